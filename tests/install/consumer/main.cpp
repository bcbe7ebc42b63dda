// A program built against an installed SDK: it uses the core library (an
// image, converted to BGR), the video library (a recorder) and the
// synchronisation library (cycle-time arithmetic), and prints what it saw,
// for the install test to compare.

#include <cstdio>

#include "cohorta/mrx_cycle_time.h"
#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "quilvex2/video.h"

using namespace Quilvex2;

int main()
{
    constexpr unsigned int kRows = 4;
    constexpr unsigned int kCols = 6;
    Image grey(kRows, kCols, PixelFormat::Mono8, BayerTileFormat::None);
    for (unsigned int row = 0; row < kRows; ++row) {
        for (unsigned int col = 0; col < kCols; ++col) {
            *grey(row, col) = static_cast<unsigned char>(10 * row + col);
        }
    }

    Image bgr;
    const Error converted = grey.Convert(PixelFormat::BGR, &bgr);
    if (converted != ErrorType::Ok) {
        converted.PrintErrorTrace();
        return 1;
    }
    const unsigned char* pixel = bgr(2, 5);
    std::printf("converted %ux%u Mono8 to BGR %ux%u, pixel (2,5) = %u %u %u\n", kCols, kRows,
                bgr.GetCols(), bgr.GetRows(), pixel[0], pixel[1], pixel[2]);

    // An error made in the video library, read through the core library.
    Quilvex2Video video;
    const Error refused = video.Append(&bgr);
    std::printf("recorder without a file: %s\n", refused.GetDescription());

    // The synchronisation library without a bus: no SyncManager, whose bus
    // manager would look for cameras on the network.
    const MRXCycleTime cycleTime(1u, 1u, 1u);
    std::printf("cycle time 1 s, cycle 1, offset 1: %lld ticks, 0x%08X\n",
                cycleTime.getAsClockTicks(), cycleTime.getAsCycleTime().word);
    return refused != ErrorType::Ok ? 0 : 1;
}
