/*
 * Shared groundwork for the simulated-camera programs: it lays out a flash, builds the images that
 * go into it, packs an update and handles shutdown. A program builds its monitor from the options
 * made here, then loads the factory images at the addresses those options hold. One block builder
 * makes the factory firmware, the update image and the monitor images alike. The stop signals must
 * be blocked before a program starts threads and waits for them; the end line is read from the
 * flash while the monitor still exists.
 */
#include "tests/sim/tools/sim_tool_support.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <zip.h>

#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/image_header.h"

namespace Quilvex2::sim::tools {
namespace {

// The largest serial number the updater takes.
constexpr uint32_t kLargestSerialNumber = 900000000;
constexpr uint32_t kFirmwareBytes = 8000;
constexpr uint32_t kMonitorImageBytes = 512;

// A block with its header; `entry` makes it a monitor image that can be started.
std::vector<uint8_t> Block(uint32_t address, uint32_t version, uint32_t dataLength, bool entry)
{
    std::vector<uint8_t> block(Firmware::kHeaderBytes + dataLength);
    for (uint32_t i = 0; i < dataLength; ++i) {
        // The pattern depends on the version, so two firmwares differ in their data as well as
        // their header: byte 20 is 260 + 0x0100, cut to 4, in the factory image, and 260 + 0x0201,
        // cut to 5, in the update.
        block[Firmware::kHeaderBytes + i] = static_cast<uint8_t>(i * 13 + version);
    }
    const uint32_t group[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    Firmware::header_build(block.data(), dataLength, "DATA", 1000, version, group);
    if (entry) {
        Firmware::ImageBlockHeader header;
        std::memcpy(&header, block.data(), Firmware::kHeaderBytes);
        // Execution starts at the first byte after the header.
        header.entryPoint = Firmware::cam32(address + Firmware::kHeaderBytes);
        std::memcpy(block.data(), &header, Firmware::kHeaderBytes);
    }
    return block;
}

}  // namespace

bool ParseSerialNumber(const std::string& text, uint32_t* serial)
{
    // Nine digits at most keep the conversion below from overflowing; a sign or space is refused
    // too. 900000001 passes here and fails the range check. On failure `*serial` keeps its value.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long number = std::strtoul(text.c_str(), nullptr, 10);
    if (number == 0 || number > kLargestSerialNumber) {
        return false;
    }
    *serial = static_cast<uint32_t>(number);
    return true;
}

SimBootMonitorOptions ProgramMonitorOptions()
{
    SimBootMonitorOptions options;
    // The default chip addresses are offsets, so this must run exactly once on fresh options.
    for (SimFlashChip& chip : options.chips) {
        chip.address += kFlashBase;
    }
    // The boot addresses and where the code runs, as offsets into the flash.
    options.hardwareInfo[6] += kFlashBase;
    options.hardwareInfo[7] += kFlashBase;
    options.execAddress += kFlashBase;
    options.firmwareAddress = kFirmwareAddress;
    return options;
}

void LoadFactoryFlash(SimBootMonitor& monitor)
{
    const SimBootMonitorOptions& options = monitor.Options();
    for (uint32_t address : {options.hardwareInfo[6], options.hardwareInfo[7]}) {
        monitor.PokeMemory(address, Block(address, 1, kMonitorImageBytes, true));
    }
    monitor.PokeMemory(kFirmwareAddress,
                       Block(kFirmwareAddress, kFactoryVersion, kFirmwareBytes, false));
}

std::vector<uint8_t> UpdateFirmwareImage()
{
    return Block(kFirmwareAddress, kPackageVersion, kFirmwareBytes, false);
}

bool WriteUpdatePackage(const std::string& path, uint32_t hardware,
                        const std::vector<uint8_t>& firmware)
{
    char line[32];
    std::snprintf(line, sizeof line, "%x:ffffffff", hardware);
    char address[16];
    std::snprintf(address, sizeof address, "%x", kFirmwareAddress);
    const std::string manifest = std::string("[Setup]\nSyntaxVersion=100\nUpdateVersion=100\n") +
                                 "[DeviceList]\n" + line + "\n[DeviceArch]\n" + line +
                                 " arm\n[FileList]\n" + address + " " + line + " firmware.bin\n";
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        return false;
    }
    bool ok = true;
    const auto add = [&](const char* name, const void* data, size_t size) {
        zip_fileinfo info{};
        // After one failure `ok` stays false and short-circuits the later zip calls.
        ok = ok &&
             zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION) == ZIP_OK &&
             zipWriteInFileInZip(zip, data, static_cast<unsigned>(size)) == ZIP_OK &&
             zipCloseFileInZip(zip) == ZIP_OK;
    };
    add("file-list", manifest.data(), manifest.size());
    add("firmware.bin", firmware.data(), firmware.size());
    // zipClose stands first so that it runs, and releases the handle, even when an entry failed.
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

namespace {

sigset_t StopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

}  // namespace

void BlockStopSignals()
{
    // Taken by sigwait and never delivered, so no thread is interrupted.
    const sigset_t signals = StopSignals();
    // Threads inherit the mask of the thread that creates them, so this must come before the
    // camera's are started.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

int AwaitStopSignal()
{
    const sigset_t signals = StopSignals();
    int signal = 0;
    // A signal that arrived since the blocking is still pending and is returned at once.
    sigwait(&signals, &signal);
    return signal;
}

std::string EndLine(const SimBootMonitor& monitor, bool inBootMonitor)
{
    // Empty when the monitor reports no firmware version, which prints as "unknown".
    const std::optional<uint32_t> version = monitor.FirmwareVersion();
    return "firmware version " + (version ? FirmwareVersionText(*version) : "unknown") +
           (inBootMonitor ? ", in its boot monitor" : ", running its firmware");
}

}  // namespace Quilvex2::sim::tools
