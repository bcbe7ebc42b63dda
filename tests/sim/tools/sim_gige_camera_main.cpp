// qv2_sim_gige_camera: serves one simulated GigE Vision camera on an address
// of its own until SIGTERM or SIGINT, for the examples and scripts that need
// a camera where none exists, and for trying the firmware updater against a
// GigE camera. A development tool: run it only inside a private network
// namespace, since discovery answers broadcasts.
//
//   qv2_sim_gige_camera [--address A.B.C.D] [--port N] [--sensor mono|RGGB|GRBG|GBRG|BGGR]
//                       [--size WIDTHxHEIGHT] [--pixel-format Mono8|Raw8|Mono16|Raw12]
//                       [--frame-rate FPS] [--serial N] [--boot-monitor default|other]
//                       [--package FILE]
//
// It prints one line starting with "ready" once it answers, so that a script
// can wait for it. The camera powers up in a fixed video mode, as an IIDC
// camera does; its Format 7 mode 0 offers exactly the sensor's size and the
// pixel format asked for. --serial gives its serial number (1 to 900000000).
//
// --boot-monitor gives the camera a flash and a boot monitor, with its
// registers at the usual base (default, 0xF3000000) or at 0xFFFF0000
// (other, the base the updater's engine option -O selects): firmware version
// 100 (the version word 0x0100) in flash and a monitor image at each boot
// address. Every restart takes the camera off the network for a while, as a
// restarting camera goes: into a monitor image it comes back at its address;
// into its firmware, at another one, answering only discovery and Force IP
// until its address is forced back, as the updater's restart wait does. At
// SIGTERM or SIGINT it then ends with one line, the version of the firmware
// its flash holds and whether it runs that firmware or sits in its boot
// monitor (armed, or restarted into a monitor image):
//
//   firmware version 201, running its firmware
//   firmware version 100, in its boot monitor
//
// Without a boot monitor it ends with "stopped by signal N". --package
// writes a firmware package for the camera's hardware that takes it from
// version 100 to 201, as qv2_sim_serial_camera's does.
#include <cerrno>
#include <chrono>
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
#include "tests/sim/gige/sim_streaming_camera.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/tools/sim_tool_support.h"

namespace {

using namespace Quilvex2::sim;

constexpr uint32_t kWidthStep = kStreamingWidthStep;
constexpr uint32_t kHeightStep = kStreamingHeightStep;
constexpr uint32_t kMaxSide = 0xFFFF;  // each half of a Format 7 register
constexpr double kMaxFrameRate = 1000.0;

// How long a restart keeps the camera off the network: well inside the 20 s
// the updater's rediscovery gives a restarting GigE camera.
constexpr std::chrono::milliseconds kMonitorImageRestart{1500};
constexpr std::chrono::milliseconds kFirmwareRestart{3000};
// A restart into the firmware brings the camera back this far on in the last
// octet of its address (within its /24).
constexpr uint32_t kElsewhereStep = 7;

struct Options {
    std::string address = "127.0.0.2";
    uint16_t port = 3956;
    StreamingCameraOptions camera;
    double frameRate = 30.0;
    /// Where the boot monitor's registers lie; none without --boot-monitor.
    std::optional<uint32_t> monitorBase;
    std::string package;
};

struct MonitorBaseName {
    const char* name;
    uint32_t base;
};

constexpr MonitorBaseName kMonitorBases[] = {
    {"default", Quilvex2::Firmware::kMonitorBase},
    {"other", Quilvex2::Firmware::kMonitorBaseAlternate},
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

// The entry of `table` named `name`, or null.
template <typename Entry, size_t N>
const Entry* FindNamed(const Entry (&table)[N], const std::string& name)
{
    return Find(table, [&name](const Entry& known) { return name == known.name; });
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
                 "           [--pixel-format Mono8|Raw8|Mono16|Raw12] [--frame-rate FPS]\n"
                 "           [--serial N] [--boot-monitor default|other] [--package FILE]\n");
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
            name != "--pixel-format" && name != "--frame-rate" && name != "--serial" &&
            name != "--boot-monitor" && name != "--package") {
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
            const TileName* tile = FindNamed(kTiles, value);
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
            const PixelFormatName* format = FindNamed(kPixelFormats, value);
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
        } else if (name == "--serial") {
            if (!tools::ParseSerialNumber(value, &options->camera.serialNumber)) {
                return "not a serial number (1 to 900000000): " + value;
            }
        } else if (name == "--boot-monitor") {
            const MonitorBaseName* base = FindNamed(kMonitorBases, value);
            if (base == nullptr) {
                return "unknown boot monitor " + value;
            }
            options->monitorBase = base->base;
        } else if (name == "--package") {
            if (value.empty()) {
                return "--package needs a file name";
            }
            options->package = value;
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

// Gives the served camera at `home` (host order) a flash and a boot monitor
// at `base`. The monitor itself is back at once from a restart: it is the
// network that keeps the camera away for a while, as it does a restarting
// camera.
std::unique_ptr<SimBootMonitor> AddBootMonitor(ServedStreamingCamera& served, uint32_t home,
                                               uint32_t base)
{
    SimBootMonitorOptions options = tools::ProgramMonitorOptions();
    options.base = base;
    options.restartMs = 0;
    const uint32_t elsewhere = (home & 0xFFFFFF00) | ((home + kElsewhereStep) & 0xFF);
    SimGigECamera& server = *served.server;
    // Runs under the model's locks: DropOff takes only the server's own.
    options.onRestart = [&server, elsewhere](uint32_t entry) {
        if (entry == 0) {
            server.DropOff(kFirmwareRestart, elsewhere);
        } else {
            server.DropOff(kMonitorImageRestart);
        }
    };
    auto monitor = std::make_unique<SimBootMonitor>(*served.model, options);
    // A camera on a bus acknowledges the jump-word write before it leaves.
    monitor->AnswerJump(true);
    tools::LoadFactoryFlash(*monitor);
    return monitor;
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

    if (!options.package.empty() &&
        !tools::WriteUpdatePackage(options.package,
                                   tools::ProgramMonitorOptions().hardwareInfo[1])) {
        std::fprintf(stderr, "qv2_sim_gige_camera: cannot write %s\n", options.package.c_str());
        return 1;
    }

    tools::BlockStopSignals();
    std::unique_ptr<ServedStreamingCamera> served;
    std::unique_ptr<SimBootMonitor> monitor;
    try {
        in_addr address{};
        inet_pton(AF_INET, options.address.c_str(), &address);
        GigEServeOptions serve;
        serve.port = options.port;
        served =
            std::make_unique<ServedStreamingCamera>(options.camera, ntohl(address.s_addr), serve);
        if (options.monitorBase) {
            monitor = AddBootMonitor(*served, ntohl(address.s_addr), *options.monitorBase);
        }
        served->server->SetFreeRunning(options.frameRate);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "qv2_sim_gige_camera: %s\n", failure.what());
        return 1;
    }

    std::printf("ready %s:%u %s %s %ux%u %.3g frames per second, serial number %u",
                options.address.c_str(), served->server->Port(), NameOf(options.camera.tile),
                NameOf(options.camera.pixelFormat).name, options.camera.width,
                options.camera.height, options.frameRate, options.camera.serialNumber);
    if (monitor != nullptr) {
        std::printf(", boot monitor at 0x%08X", monitor->Options().base);
    }
    std::printf("\n");
    std::fflush(stdout);

    const int signal = tools::AwaitStopSignal();
    if (monitor == nullptr) {
        served.reset();
        std::printf("stopped by signal %d\n", signal);
        return 0;
    }
    const std::string end = tools::EndLine(*monitor, monitor->InBootMonitor());
    // The server goes first, so that nothing reaches the monitor's windows
    // while they go, and the model last.
    served->server.reset();
    monitor.reset();
    served.reset();
    std::printf("%s\n", end.c_str());
    return 0;
}
