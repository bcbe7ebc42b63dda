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
#include <optional>
#include <string>

#include <arpa/inet.h>

#include "tests/sim/frame_source.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace {

using namespace Quilvex2::sim;

constexpr uint32_t kSerialNumber = 12345;
// A model of a family that names its sensor in its own registers and tells
// colour by its sensor-type register, so that the camera information
// describes the sensor the options give.
constexpr char kModelName[] = "Pirnak3 GigE (simulated)";
// Format 7 units the SDK's checks and the Bayer tile both need.
constexpr uint32_t kWidthStep = 8;
constexpr uint32_t kHeightStep = 2;
constexpr uint32_t kMaxSide = 0xFFFF;  // each half of a Format 7 register
constexpr double kMaxFrameRate = 1000.0;
constexpr uint32_t kFrameInfo = 0x12F8;  // command-register offset
// Sensor-type register: bit 0 set says monochrome, clear colour.
constexpr uint32_t kSensorTypeBase = 0x0230FFF8;

struct Options {
    std::string address = "127.0.0.2";
    uint16_t port = 3956;
    BayerTile tile = BayerTile::None;
    uint32_t width = 1280;
    uint32_t height = 960;
    SimPixelFormat pixelFormat = SimPixelFormat::Mono8;
    double frameRate = 30.0;
};

struct PixelFormatName {
    const char* name;
    SimPixelFormat format;
    uint32_t coding;  // Format 7 colour coding ID
    bool raw;
};

constexpr PixelFormatName kPixelFormats[] = {
    {"Mono8", SimPixelFormat::Mono8, kCodingMono8, false},
    {"Raw8", SimPixelFormat::Raw8, kCodingRaw8, true},
    {"Mono16", SimPixelFormat::Mono16, kCodingMono16, false},
    {"Raw12", SimPixelFormat::Raw12, 12, true},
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
            options->tile = tile->tile;
        } else if (name == "--size") {
            const size_t cross = value.find('x');
            if (cross == std::string::npos ||
                !ParseUnsigned(value.substr(0, cross), kWidthStep, kMaxSide, &options->width) ||
                !ParseUnsigned(value.substr(cross + 1), kHeightStep, kMaxSide, &options->height)) {
                return "not a size WIDTHxHEIGHT: " + value;
            }
        } else if (name == "--pixel-format") {
            const PixelFormatName* format =
                Find(kPixelFormats,
                     [&value](const PixelFormatName& known) { return value == known.name; });
            if (format == nullptr) {
                return "unknown pixel format " + value;
            }
            options->pixelFormat = format->format;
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
    if (options->width % kWidthStep != 0 || options->height % kHeightStep != 0) {
        return "the width must be a multiple of " + std::to_string(kWidthStep) +
               " and the height of " + std::to_string(kHeightStep);
    }
    if (NameOf(options->pixelFormat).raw && options->tile == BayerTile::None) {
        return "a mono sensor has no raw Bayer format";
    }
    return "";
}

uint32_t TileCharacters(BayerTile tile)
{
    switch (tile) {
    case BayerTile::RGGB:
        return FourCharacters("RGGB");
    case BayerTile::GRBG:
        return FourCharacters("GRBG");
    case BayerTile::GBRG:
        return FourCharacters("GBRG");
    case BayerTile::BGGR:
        return FourCharacters("BGGR");
    case BayerTile::None:
        break;
    }
    return FourCharacters("Y800");
}

// The register model of the camera the options describe.
std::unique_ptr<SimCamera> BuildCamera(const Options& options)
{
    CameraIdentity rom;
    rom.serialNumber = kSerialNumber;
    rom.modelName = kModelName;
    auto camera = std::make_unique<SimCamera>(rom);

    const PixelFormatName& format = NameOf(options.pixelFormat);
    VideoModeRegisterOptions modes;
    Format7ModeOptions mode0;
    mode0.maxWidth = options.width;
    mode0.maxHeight = options.height;
    mode0.widthStep = kWidthStep;
    mode0.heightStep = kHeightStep;
    mode0.leftStep = kWidthStep;
    mode0.topStep = kHeightStep;
    mode0.codings = 0x80000000u >> format.coding;
    modes.format7Modes = {{0, mode0}};
    DefineVideoModeRegisters(*camera, modes);

    IdentityRegisters identity;
    const bool colour = options.tile != BayerTile::None;
    identity.sensorType = kSensorTypeBase | (colour ? 0u : 1u);
    identity.bayerTileMapping = TileCharacters(options.tile);
    identity.sensorName = std::string("Sim sensor ") + NameOf(options.tile) + " " +
                          std::to_string(options.width) + "x" + std::to_string(options.height);
    identity.sensorNameMostSignificantFirst = true;  // as a GigE camera keeps it
    // Format 7 mode 0's block, with the sensor's size, is the video modes'.
    identity.format7MaxSize = std::nullopt;
    DefineIdentityRegisters(*camera, identity);

    // The embedded image information the stream start reads: none embedded.
    camera->DefineRegister(camera->Command(kFrameInfo), RegisterBits{});

    // The frames: the whole sensor with its Bayer mosaic, which the
    // video-mode registers cannot describe. Format 7 mode 0 offers only this
    // size and coding, so the registers and the frames agree. 16-bit samples
    // go least significant byte first, as a GigE Vision stream carries them
    // and as the host's images hold them.
    FrameFormat frame;
    frame.width = options.width;
    frame.height = options.height;
    frame.pixelFormat = options.pixelFormat;
    frame.tile = options.tile;
    frame.bigEndian16 = false;
    camera->SetFrameFormat(frame);
    return camera;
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

    std::unique_ptr<SimCamera> camera;
    std::unique_ptr<SimGigECamera> server;
    try {
        camera = BuildCamera(options);
        GigEIdentity network;
        in_addr address{};
        inet_pton(AF_INET, options.address.c_str(), &address);
        network.ip = ntohl(address.s_addr);
        network.macLow = (network.macLow & 0xFF000000) | kSerialNumber;
        network.serialNumber = std::to_string(kSerialNumber);
        network.modelName = kModelName;
        GigEServeOptions serve;
        serve.port = options.port;
        server = std::make_unique<SimGigECamera>(*camera, network, serve);
        DefineGigEBootstrapIdentity(*camera);
        server->SetFreeRunning(options.frameRate);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "qv2_sim_gige_camera: %s\n", failure.what());
        return 1;
    }

    std::printf("ready %s:%u %s %s %ux%u %.3g frames per second, serial number %u\n",
                options.address.c_str(), server->Port(), NameOf(options.tile),
                NameOf(options.pixelFormat).name, options.width, options.height, options.frameRate,
                kSerialNumber);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    server.reset();
    std::printf("stopped by signal %d\n", signal);
    return 0;
}
