// Reads arbitrary bytes as a BMP file: whatever its headers claim, the reader
// must answer without reading or writing past a buffer; a file it refuses
// leaves the 1 x 1, 1-bit bitmap, and one it accepts holds every pixel it
// says it has. The bytes go into an anonymous in-memory file, opened by name
// as the reader asks, so nothing is left behind on disk.
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "quilvex2/mrx_bmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("qv2_bmp_fuzz", 0);
    static const std::string name = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    Quilvex2::MRXBMP bmp;
    if (bmp.ReadFromFile(name.c_str())) {
        // The far corner lies inside the pixels (AddressSanitizer watches).
        if (!bmp.SetPixel(bmp.TellWidth() - 1, bmp.TellHeight() - 1, bmp.GetPixel(0, 0))) {
            __builtin_trap();
        }
    } else if (bmp.TellWidth() != 1 || bmp.TellHeight() != 1 || bmp.TellBitDepth() != 1) {
        __builtin_trap();
    }
    return 0;
}
