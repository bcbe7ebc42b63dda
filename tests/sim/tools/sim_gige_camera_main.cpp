// qv2_sim_gige_camera: serves one simulated GigE Vision camera on an address
// of its own until SIGTERM or SIGINT, for the examples and scripts that need
// a camera where none exists. A development tool: run it only inside a
// private network namespace, since discovery answers broadcasts.
//
//   qv2_sim_gige_camera [--address A.B.C.D] [--port N] [--sensor mono|RGGB|GRBG|GBRG|BGGR]
//                       [--size WIDTHxHEIGHT] [--pixel-format Mono8|Raw8|Mono16|Raw12]
//                       [--frame-rate FPS]
//
// It prints one line starting with "ready" once it answers, so that a script
// can wait for it. The camera powers up in a fixed video mode, as an IIDC
// camera does; its Format 7 mode 0 offers exactly the sensor's size and the
// pixel format asked for.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include <arpa/inet.h>

#include "tests/sim/frame_source.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/gige/sim_streaming_camera.h"

namespace {

using namespace Quilvex2::sim;

constexpr uint32_t kWidthStep = kStreamingWidthStep;
constexpr uint32_t kHeightStep = kStreamingHeightStep;
constexpr uint32_t kMaxSide = 0xFFFF;  // each half of a Format 7 register
constexpr double kMaxFrameRate = 1000.0;

struct Options {
    std::string address = "127.0.0.2";
    uint16_t port = 3956;
    StreamingCameraOptions camera;
    double frameRate = 30.0;
};

struct PixelFormatName {
    const char* name;
    SimPixelFormat format;
    bool raw;
};

constexpr PixelFormatName kPixelFormats[] = {
    {"Mono8", SimPixelFormat::Mono8, false},
    {"Raw8", SimPixelFormat::Raw8, true},
    {"Mono16", SimPixelFormat::Mono16, false},
    {"Raw12", SimPixelFormat::Raw12, true},
};

struct TileName {
    const char* name;
    BayerTile tile;
};

constexpr TileName kTiles[] = {
    {"mono", BayerTile::None}, {"RGGB", BayerTile::RGGB}, {"GRBG", BayerTile::GRBG},
    {"GBRG", BayerTile::GBRG}, {"BGGR", BayerTile::BGGR},
};

// The entry of `table` that `matches`, or null.
template <typename Entry, size_t N, typename Match>
const Entry* Find(const Entry (&table)[N], Match matches)
{
    for (const Entry& entry : table) {
        if (matches(entry)) {
            return &entry;
        }
    }
    return nullptr;
}

const PixelFormatName& NameOf(SimPixelFormat format)
{
    const PixelFormatName* found = Find(
        kPixelFormats, [format](const PixelFormatName& known) { return known.format == format; });
    return found != nullptr ? *found : kPixelFormats[0];
}

const char* NameOf(BayerTile tile)
{
    const TileName* found =
        Find(kTiles, [tile](const TileName& known) { return known.tile == tile; });
    return found != nullptr ? found->name : "mono";
}

void Usage()
{
    std::fprintf(stderr,
                 "usage: qv2_sim_gige_camera [--address A.B.C.D] [--port N]\n"
                 "           [--sensor mono|RGGB|GRBG|GBRG|BGGR] [--size WIDTHxHEIGHT]\n"
                 "           [--pixel-format Mono8|Raw8|Mono16|Raw12] [--frame-rate FPS]\n");
}

bool ParseUnsigned(const std::string& text, uint32_t low, uint32_t high, uint32_t* value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9) {
        return false;
    }
    const unsigned long parsed = std::strtoul(text.c_str(), nullptr, 10);
    if (parsed < low || parsed > high) {
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

// Empty when the options hold; otherwise why not.
std::string Parse(int argc, char** argv, Options* options)
{
    std::map<std::string, std::string> given;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name != "--address" && name != "--port" && name != "--sensor" && name != "--size" &&
            name != "--pixel-format" && name != "--frame-rate") {
            return "unknown option " + name;
        }
        if (i + 1 >= argc) {
            return name + " needs a value";
        }
        given[name] = argv[i + 1];
    }
    for (const auto& [name, value] : given) {
        if (name == "--address") {
            in_addr address{};
            if (inet_pton(AF_INET, value.c_str(), &address) != 1) {
                return "not an IPv4 address: " + value;
            }
            options->address = value;
        } else if (name == "--port") {
            uint32_t port = 0;
            if (!ParseUnsigned(value, 1, 65535, &port)) {
                return "not a port: " + value;
            }
            options->port = static_cast<uint16_t>(port);
        } else if (name == "--sensor") {
            const TileName* tile =
                Find(kTiles, [&value](const TileName& known) { return value == known.name; });
            if (tile == nullptr) {
                return "unknown sensor " + value;
            }
            options->camera.tile = tile->tile;
        } else if (name == "--size") {
            const size_t cross = value.find('x');
            if (cross == std::string::npos ||
                !ParseUnsigned(value.substr(0, cross), kWidthStep, kMaxSide,
                               &options->camera.width) ||
                !ParseUnsigned(value.substr(cross + 1), kHeightStep, kMaxSide,
                               &options->camera.height)) {
                return "not a size WIDTHxHEIGHT: " + value;
            }
        } else if (name == "--pixel-format") {
            const PixelFormatName* format =
                Find(kPixelFormats,
                     [&value](const PixelFormatName& known) { return value == known.name; });
            if (format == nullptr) {
                return "unknown pixel format " + value;
            }
            options->camera.pixelFormat = format->format;
        } else if (name == "--frame-rate") {
            char* end = nullptr;
            errno = 0;
            const double rate = std::strtod(value.c_str(), &end);
            if (errno != 0 || end == value.c_str() || *end != '\0' || !(rate > 0) ||
                rate > kMaxFrameRate) {
                return "not a frame rate: " + value;
            }
            options->frameRate = rate;
        }
    }
    if (options->camera.width % kWidthStep != 0 || options->camera.height % kHeightStep != 0) {
        return "the width must be a multiple of " + std::to_string(kWidthStep) +
               " and the height of " + std::to_string(kHeightStep);
    }
    if (NameOf(options->camera.pixelFormat).raw && options->camera.tile == BayerTile::None) {
        return "a mono sensor has no raw Bayer format";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    const std::string wrong = Parse(argc, argv, &options);
    if (!wrong.empty()) {
        std::fprintf(stderr, "qv2_sim_gige_camera: %s\n", wrong.c_str());
        Usage();
        return 2;
    }

    // SIGTERM and SIGINT are taken by sigwait below and never delivered:
    // blocked before any thread exists, so that every thread inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    std::unique_ptr<ServedStreamingCamera> served;
    try {
        in_addr address{};
        inet_pton(AF_INET, options.address.c_str(), &address);
        GigEServeOptions serve;
        serve.port = options.port;
        served =
            std::make_unique<ServedStreamingCamera>(options.camera, ntohl(address.s_addr), serve);
        served->server->SetFreeRunning(options.frameRate);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "qv2_sim_gige_camera: %s\n", failure.what());
        return 1;
    }

    std::printf("ready %s:%u %s %s %ux%u %.3g frames per second, serial number %u\n",
                options.address.c_str(), served->server->Port(), NameOf(options.camera.tile),
                NameOf(options.camera.pixelFormat).name, options.camera.width,
                options.camera.height, options.frameRate, options.camera.serialNumber);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    served.reset();
    std::printf("stopped by signal %d\n", signal);
    return 0;
}
