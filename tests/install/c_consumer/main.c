/* A plain C program built against an installed SDK: it uses the core C
 * interface (an image, converted to BGR, a result text, and the camera
 * functions without a context, so that no bus is searched), the video C
 * interface (a recorder), the synchronisation C interface (without a
 * context) and the dialog C interface (dialogs that are never shown), and
 * prints what it saw, for the install test to compare. */
#include <stdio.h>

#include "cohorta-c/sync.h"
#include "quilvex2-c/context.h"
#include "quilvex2-c/error.h"
#include "quilvex2-c/gui.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/video.h"

int main(void)
{
    const uint32_t rows = 4;
    const uint32_t cols = 6;
    const uint32_t mono8 = 0x80000000u;
    const uint32_t bgr = 0x80000008u;
    qv2Image grey;
    qv2Image colour;
    qv2VideoContext video = NULL;
    qv2GuiContext dialogs = NULL;
    BOOL visible;
    const unsigned char* pixel;
    uint32_t row;
    uint32_t col;
    qv2Error result;

    if (qv2CreateImage(&grey) != 0 || qv2CreateImage(&colour) != 0 ||
        qv2SetImageDimensions(&grey, rows, cols, cols, mono8, 0) != 0) {
        return 1;
    }
    for (row = 0; row < rows; ++row) {
        for (col = 0; col < cols; ++col) {
            grey.pData[row * grey.stride + col] = (unsigned char)(10 * row + col);
        }
    }
    result = qv2ConvertImageTo(bgr, &grey, &colour);
    if (result != 0) {
        printf("conversion failed: %s\n", qv2ErrorToDescription(result));
        return 1;
    }
    pixel = colour.pData + 2 * colour.stride + 5 * 3;
    printf("converted %ux%u Mono8 to BGR %ux%u, pixel (2,5) = %u %u %u\n", (unsigned)cols,
           (unsigned)rows, (unsigned)colour.cols, (unsigned)colour.rows, pixel[0], pixel[1],
           pixel[2]);

    if (qv2VideoCreate(&video) != 0) {
        return 1;
    }
    printf("recorder without a file, closed: %s\n", qv2ErrorToDescription(qv2VideoClose(video)));
    printf("no recorder: %s\n", qv2ErrorToDescription(qv2VideoClose(NULL)));
    qv2VideoDestroy(video);

    printf("synchronisation without a context: status %d\n", syncGetStatus(NULL));
    printf("camera without a context: %s, connected %d\n",
           qv2ErrorToDescription(qv2Connect(NULL, NULL)), (int)qv2IsConnected(NULL));
    if (qv2CreateGUIContext(&dialogs) != 0) {
        return 1;
    }
    visible = qv2IsVisible(dialogs);
    printf("dialogs not shown: visible %d, destroyed %d\n", (int)visible,
           qv2DestroyGUIContext(dialogs));
    qv2DestroyImage(&colour);
    qv2DestroyImage(&grey);
    return 0;
}
