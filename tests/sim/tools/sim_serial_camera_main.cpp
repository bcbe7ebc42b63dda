// qv2_sim_serial_camera: serves one simulated serial-link camera (its
// firmware's command mode and its boot monitor) on a pseudo-terminal until
// SIGTERM or SIGINT, so that the console updater can be tried where no camera
// exists. A development tool.
//
//   qv2_sim_serial_camera [--serial N] [--link PATH] [--package FILE]
//
// --link makes PATH a symbolic link to the camera's line (say
// /tmp/qv2-ports/ttyUSB0, for a serial-port path setting that names it, or
// /dev/ttyUSB0); --package writes a firmware package for the camera's
// hardware that updates its firmware from version 1.0 to 2.1. It prints one
// line "ready <line>" once it answers, and at the end the version of the
// firmware its flash holds.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>
#include <zip.h>

#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/image_header.h"

namespace {

using namespace Quilvex2;

constexpr uint32_t kFirmwareAddress = 0x100000;
constexpr uint32_t kOldVersion = 0x0100;
constexpr uint32_t kNewVersion = 0x0201;

volatile std::sig_atomic_t g_stop = 0;

void Stop(int)
{
    g_stop = 1;
}

// A block with its header; `entry` makes it a monitor image that can be started.
std::vector<uint8_t> Block(uint32_t address, uint32_t version, uint32_t dataLength, bool entry)
{
    std::vector<uint8_t> block(Firmware::kHeaderBytes + dataLength);
    for (uint32_t i = 0; i < dataLength; ++i) {
        block[Firmware::kHeaderBytes + i] = static_cast<uint8_t>(i * 13 + version);
    }
    const uint32_t group[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    Firmware::header_build(block.data(), dataLength, "DATA", 1000, version, group);
    if (entry) {
        Firmware::ImageBlockHeader header;
        std::memcpy(&header, block.data(), Firmware::kHeaderBytes);
        header.entryPoint = Firmware::cam32(address + Firmware::kHeaderBytes);
        std::memcpy(block.data(), &header, Firmware::kHeaderBytes);
    }
    return block;
}

bool WritePackage(const std::string& path, uint32_t hardware)
{
    char line[32];
    std::snprintf(line, sizeof line, "%x:ffffffff", hardware);
    const std::string manifest = std::string("[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n") +
                                 "[DeviceList]\n" + line + "\n[DeviceArch]\n" + line +
                                 " arm\n[FileList]\n100000 " + line + " firmware.bin\n";
    const std::vector<uint8_t> firmware = Block(kFirmwareAddress, kNewVersion, 8000, false);
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        return false;
    }
    bool ok = true;
    const auto add = [&](const char* name, const void* data, size_t size) {
        zip_fileinfo info{};
        ok = ok &&
             zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION) == ZIP_OK &&
             zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    };
    add("file-list", manifest.data(), manifest.size());
    add("firmware.bin", firmware.data(), firmware.size());
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: qv2_sim_serial_camera [--serial N] [--link PATH] [--package FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    uint32_t serial = 5150;
    std::string link;
    std::string package;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const char* value = argv[++i];
        if (option == "--serial") {
            char* end = nullptr;
            const unsigned long number = std::strtoul(value, &end, 10);
            if (*value == '\0' || *end != '\0' || number == 0 || number > 900000000) {
                return Usage();
            }
            serial = static_cast<uint32_t>(number);
        } else if (option == "--link") {
            link = value;
        } else if (option == "--package") {
            package = value;
        } else {
            return Usage();
        }
    }

    sim::CameraIdentity identity;
    identity.serialNumber = serial;
    sim::SimCamera camera(identity);
    sim::SimBootMonitorOptions options;
    options.firmwareAddress = kFirmwareAddress;
    sim::SimBootMonitor monitor(camera, options);
    monitor.AnswerJump(false);
    for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
        monitor.PokeMemory(address, Block(address, 1, 512, true));
    }
    monitor.PokeMemory(kFirmwareAddress, Block(kFirmwareAddress, kOldVersion, 8000, false));
    sim::SimSerialOptions serialOptions;
    serialOptions.commandMode = true;
    serialOptions.recordLines = false;
    sim::SimSerialCamera line(camera, monitor, serialOptions);

    if (!package.empty() && !WritePackage(package, options.hardwareInfo[1])) {
        std::fprintf(stderr, "qv2_sim_serial_camera: cannot write %s\n", package.c_str());
        return 1;
    }
    if (!link.empty()) {
        unlink(link.c_str());
        if (symlink(line.Path().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "qv2_sim_serial_camera: cannot link %s: %s\n", link.c_str(),
                         std::strerror(errno));
            return 1;
        }
    }
    std::signal(SIGTERM, Stop);
    std::signal(SIGINT, Stop);
    std::printf("ready %s serial %u\n", line.Path().c_str(), serial);
    std::fflush(stdout);
    while (g_stop == 0) {
        pause();
    }
    if (!link.empty()) {
        unlink(link.c_str());
    }
    const std::optional<uint32_t> version = monitor.FirmwareVersion();
    std::printf("firmware version %s\n",
                version ? sim::FirmwareVersionText(*version).c_str() : "unknown");
    return 0;
}
