// Builds an image, shares and copies it, converts it, and shows the error
// trace of a refused call.
//
//   image_example [output directory]

#include <cstdio>
#include <string>

#include "quilvex2/error.h"
#include "quilvex2/image.h"

using namespace Quilvex2;

namespace {

bool Check(const Error& error, const char* what)
{
    if (error != ErrorType::Ok) {
        std::printf("%s failed:\n", what);
        error.PrintErrorTrace();
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string outputDirectory = argc > 1 ? argv[1] : ".";

    // A 480 x 641 packed 12-bit image: the stride rounds 961.5 bytes up.
    Image raw(480, 641, PixelFormat::Raw12, BayerTileFormat::RGGB);
    std::printf("Raw12 image: %u x %u, stride %u, %u bytes\n", raw.GetCols(), raw.GetRows(),
                raw.GetStride(), raw.GetDataSize());

    // A horizontal ramp in a Mono8 image.
    Image ramp(256, 256, PixelFormat::Mono8, BayerTileFormat::None);
    for (unsigned int row = 0; row < ramp.GetRows(); ++row) {
        for (unsigned int col = 0; col < ramp.GetCols(); ++col) {
            *ramp(row, col) = static_cast<unsigned char>(col);
        }
    }

    // Copies share the pixels; DeepCopy duplicates them.
    Image shared(ramp);
    Image copy;
    if (!Check(copy.DeepCopy(&ramp), "DeepCopy")) {
        return 1;
    }
    std::printf("shared copy uses the same pixels: %s; deep copy has its own: %s\n",
                shared.GetData() == ramp.GetData() ? "yes" : "no",
                copy.GetData() != ramp.GetData() ? "yes" : "no");

    Image converted;
    if (Check(ramp.Convert(PixelFormat::BGR, &converted), "Convert to BGR")) {
        const std::string path = outputDirectory + "/ramp.ppm";
        if (Check(converted.Save(path.c_str(), ImageFileFormat::FileFormatPPM), "Save")) {
            std::printf("saved %s\n", path.c_str());
        }
    }

    // A refused call: a stride shorter than the row.
    std::printf("\nA refused call and its trace:\n");
    const Error refused =
        copy.SetDimensions(10, 641, 961, PixelFormat::Mono12, BayerTileFormat::None);
    refused.PrintErrorTrace();
    return refused == ErrorType::InvalidParameter ? 0 : 1;
}
