// Reading saved image files back with independent programs (netpbm, libtiff,
// libjpeg, OpenJPEG and ImageMagick tools), started with fork/exec on files
// in a per-test temporary directory; no shell sees a path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quilvex2::FileReaders {

/// A directory of its own under the system's temporary directory, removed
/// with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Root() const { return path_; }

private:
    std::string path_;
};

/// The absolute path of an installed program in the system directories
/// (never one earlier on PATH); empty when it is not installed.
std::string FindProgram(const std::string& name);

struct RunResult {
    bool started = false;  ///< false when the program is missing or could not start
    int exitCode = -1;
    std::string output;  ///< everything it wrote to standard output
    std::string errors;  ///< everything it wrote to standard error
};

/// Runs `program` (an absolute path) with `args`, in `workDir`; its standard
/// output and error are collected through files there.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir);

/// A decoded picture: samples row by row from the top, channel by channel.
struct Picture {
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int channels = 0;  ///< 1 grey, 3 red-green-blue, 4 with alpha
    unsigned int maxValue = 0;  ///< 255 or 65535
    std::vector<uint32_t> samples;
};

/// Parses a PNM file (P2, P3, P5, P6, or P7 with up to four channels; 16-bit
/// samples most significant byte first, as the formats define); false with a
/// reason on anything else.
bool ParsePnm(const std::string& bytes, Picture* picture, std::string* why);

std::string ReadFile(const std::string& path);

}  // namespace Quilvex2::FileReaders
