#include "updater/engine/device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "core/config/settings.h"
#include "updater/engine/engine_clock.h"

namespace Quilvex2::Firmware {
namespace {

constexpr uint32_t kInitialTransferSize = 128;
constexpr const char* kDefaultSerialPortPattern = "/dev/ttyUSB%u";
// Serial ports 63 and above (the default node 64 among them) mean port 0.
constexpr uint32_t kFirstSharedNode = 63;
// The node number that names no camera index.
constexpr uint32_t kNoNode = 64;

// Waits of the memory functions and of arming, in engine milliseconds.
constexpr int kShortWriteRetryMs = 10;
constexpr int kMonitorWordsRetryMs = 100;
constexpr int kIdleArmMs = 500;
constexpr int kTransitionalArmMs = 100;
constexpr int kMonitorWordsReadAttempts = 52;
// How far a stage moves for each wait of arming.
constexpr uint32_t kStageMonitorWordsRetry = 4096;
constexpr uint32_t kStageIdleArm = 0x8000;
constexpr uint32_t kStageTransitionalArm = 1024;

std::atomic<uint32_t> g_maxTransferSize{kInitialTransferSize};

// Guards g_serialPortPattern and g_busChannelOpener.
std::mutex g_settingsMutex;
std::string g_serialPortPattern = kDefaultSerialPortPattern;

// The current device. The engine's thread and, while that thread waits for
// it, a restart's rediscovery thread use it, one after the other.
std::unique_ptr<pup_device> g_device;

// Guarded by g_settingsMutex: a test bed's own link to bus cameras.
BusChannelOpener g_busChannelOpener;

// The link to a camera on the regular buses: the core C interface, unless a
// test bed set its own opener.
std::unique_ptr<DeviceChannel> OpenBusChannel(pup_device& device, uint32_t node, uint32_t serial)
{
    BusChannelOpener opener;
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        opener = g_busChannelOpener;
    }
    if (opener) {
        return opener(device, node, serial);
    }
    return open_c_interface_channel(device, node, serial);
}

// A decimal serial number that fits 32 bits.
bool ParseSerial(const char* text, uint32_t* serial)
{
    if (*text == '\0') {
        return false;
    }
    uint64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        if (value > 0xFFFFFFFFu) {
            return false;
        }
    }
    *serial = static_cast<uint32_t>(value);
    return true;
}

// The largest aligned block the memory functions move at once through
// `device`: asked once per call of theirs, not once per transfer.
uint32_t BlockLimit(const pup_device& device)
{
    return std::max<uint32_t>(4, device.channel->MaxBlockBytes() & ~3u);
}

// One transfer with the healing the channel allows: a link that can be
// reopened is reopened when the device is not connected or the transfer
// comes up short, and the transfer is made once more. Every kind of
// transfer (quadlet reads included) goes through here.
template <typename Move> int Heal(pup_device* device, uint32_t count, Move move)
{
    if (!device->connected && !pup_reconnect()) {
        return -1;
    }
    int moved = move(*device->channel);
    if (moved != static_cast<int>(count) && pup_reconnect()) {
        moved = move(*device->channel);
    }
    return moved < 0 ? -1 : moved;
}

bool ValidTransfer(const pup_device* device, uint16_t high, uint32_t low, const void* buffer,
                   uint32_t count)
{
    return device != nullptr && device->channel != nullptr && high != 0 && low != 0 &&
           buffer != nullptr && count != 0 && count % 4 == 0 && count <= 0x7FFFFFFC;
}

int ReadBlock(pup_device* device, uint16_t high, uint32_t low, void* buffer, uint32_t count)
{
    if (!ValidTransfer(device, high, low, buffer, count)) {
        return -1;
    }
    return Heal(device, count, [&](DeviceChannel& channel) {
        return channel.ReadBlock(high, low, buffer, count);
    });
}

int WriteBlock(pup_device* device, uint16_t high, uint32_t low, const void* buffer, uint32_t count)
{
    if (!ValidTransfer(device, high, low, buffer, count)) {
        return -1;
    }
    return Heal(device, count, [&](DeviceChannel& channel) {
        return channel.WriteBlock(high, low, buffer, count);
    });
}

bool ReadRegister(pup_device* device, uint16_t high, uint32_t low, uint32_t* value)
{
    return ReadBlock(device, high, low, value, 4) == 4;
}

bool WriteRegister(pup_device* device, uint16_t high, uint32_t low, uint32_t value)
{
    return WriteBlock(device, high, low, &value, 4) == 4;
}

// The quadlet of monitor memory that holds `address`, as its bytes.
bool ReadMemoryQuadlet(pup_device* device, uint32_t aligned, uint8_t bytes[4])
{
    uint32_t quadlet = 0;
    if (!ReadRegister(device, kMemorySpaceHigh, aligned, &quadlet)) {
        return false;
    }
    std::memcpy(bytes, &quadlet, 4);
    return true;
}

// Merges `count` bytes at `address` into the quadlet that holds them.
bool MergeMemoryQuadlet(pup_device* device, uint32_t address, const uint8_t* data, uint32_t count)
{
    const uint32_t aligned = address & ~3u;
    uint8_t bytes[4];
    if (!ReadMemoryQuadlet(device, aligned, bytes)) {
        return false;
    }
    std::memcpy(bytes + (address - aligned), data, count);
    uint32_t quadlet = 0;
    std::memcpy(&quadlet, bytes, 4);
    return WriteRegister(device, kMemorySpaceHigh, aligned, quadlet);
}

}  // namespace

uint32_t max_transfer_size()
{
    return g_maxTransferSize.load();
}

void set_max_transfer_size(uint32_t bytes)
{
    g_maxTransferSize.store(bytes);
}

void set_serial_port_pattern(const std::string& pattern)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_serialPortPattern = pattern;
}

std::string serial_port_path(uint32_t number)
{
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        path = g_serialPortPattern;
    }
    // Replaced here rather than used as a format, so that no setting can
    // ever be read as conversions.
    const size_t at = path.find("%u");
    if (at != std::string::npos) {
        path.replace(at, 2, std::to_string(number));
    }
    return path;
}

void set_bus_channel_opener(BusChannelOpener opener)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_busChannelOpener = std::move(opener);
}

pup_device* pup_current()
{
    return g_device.get();
}

void pup_close()
{
    pup_device* device = g_device.get();
    if (device == nullptr) {
        return;
    }
    device->channel.reset();
    device->connected = false;
}

pup_device* pup_init(uint32_t node, const char* text)
{
    // One record at a time: the one before is closed and freed, not left behind.
    pup_close();
    g_device.reset(new (std::nothrow) pup_device);
    pup_device* device = g_device.get();
    if (device == nullptr) {
        std::fprintf(stderr, "pup_init:  malloc error.\n");
        return nullptr;
    }
    if (text != nullptr && std::strstr(text, "COM") != nullptr) {
        device->channel = open_serial_channel(serial_port_path(node < kFirstSharedNode ? node : 0));
        if (device->channel == nullptr) {
            std::fprintf(stderr, "Error: invalid COM port\n");
            return nullptr;
        }
        device->connected = true;
        return device;
    }
    uint32_t serial = 0;
    if (text != nullptr && !ParseSerial(text, &serial)) {
        std::fprintf(stderr, "Error: Invalid non-Numeric serial\n");
        return nullptr;
    }
    device->channel = OpenBusChannel(*device, node, serial);
    if (device->channel == nullptr) {
        return nullptr;
    }
    device->connected = true;
    return pup_negotiate_transfer_size() ? device : nullptr;
}

bool pup_negotiate_transfer_size()
{
    pup_device* device = g_device.get();
    uint32_t value = 0;
    // A failure closes the device through pup_close, which drops the link and
    // the connected flag together, so nothing is left for a second close.
    if (!ReadRegister(device, kRegisterSpaceHigh, camera_register::kMaxWriteSize, &value)) {
        pup_close();
        return false;
    }
    const uint32_t size = 2u << ((value >> 12) & 15);
    const uint32_t current = g_maxTransferSize.load();
    if (size < current) {
        if (size == 2) {
            pup_close();
            return false;
        }
        g_maxTransferSize.store(size);
    }
    return true;
}

bool pup_reconnect()
{
    pup_device* device = g_device.get();
    if (device == nullptr || device->channel == nullptr || device->serial == 0) {
        return false;
    }
    return device->channel->Reconnect(*device);
}

int pup_read_quad(uint16_t high, uint32_t low, uint32_t* value)
{
    return ReadBlock(g_device.get(), high, low, value, 4);
}

int pup_write_quad(uint16_t high, uint32_t low, uint32_t value)
{
    return WriteBlock(g_device.get(), high, low, &value, 4);
}

int pup_write_quad_once(uint16_t high, uint32_t low, uint32_t value)
{
    pup_device* device = g_device.get();
    if (!ValidTransfer(device, high, low, &value, 4) || (!device->connected && !pup_reconnect())) {
        return -1;
    }
    const int moved = device->channel->WriteBlock(high, low, &value, 4);
    if (moved == 4) {
        return 4;
    }
    return device->channel->Refuses(moved) ? kWriteRefused : 0;
}

int pup_read_block(uint16_t high, uint32_t low, void* buffer, uint32_t count)
{
    return ReadBlock(g_device.get(), high, low, buffer, count);
}

int pup_write_block(uint16_t high, uint32_t low, const void* buffer, uint32_t count)
{
    return WriteBlock(g_device.get(), high, low, buffer, count);
}

bool pup_read_reg(uint16_t high, uint32_t low, uint32_t* value)
{
    return ReadRegister(g_device.get(), high, low, value);
}

bool pup_write_reg(uint16_t high, uint32_t low, uint32_t value)
{
    return WriteRegister(g_device.get(), high, low, value);
}

bool pup_read_mem(uint32_t address, void* buffer, uint32_t count)
{
    pup_device* device = g_device.get();
    if (device == nullptr || device->channel == nullptr || buffer == nullptr) {
        return false;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    const uint32_t limit = BlockLimit(*device);
    while (count > 0) {
        if (address % 4 != 0 || count < 4) {
            const uint32_t aligned = address & ~3u;
            uint8_t bytes[4];
            if (!ReadMemoryQuadlet(device, aligned, bytes)) {
                return false;
            }
            const uint32_t offset = address - aligned;
            const uint32_t take = std::min(4 - offset, count);
            std::memcpy(out, bytes + offset, take);
            out += take;
            address += take;
            count -= take;
            continue;
        }
        const uint32_t block = std::min(limit, count & ~3u);
        if (ReadBlock(device, kMemorySpaceHigh, address, out, block) != static_cast<int>(block)) {
            return false;
        }
        out += block;
        address += block;
        count -= block;
    }
    return true;
}

bool pup_write_mem(uint32_t address, const void* buffer, uint32_t count)
{
    pup_device* device = g_device.get();
    if (device == nullptr || device->channel == nullptr || buffer == nullptr) {
        return false;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    if (address % 4 != 0 && count > 0) {
        const uint32_t head = std::min(4 - address % 4, count);
        if (!MergeMemoryQuadlet(device, address, in, head)) {
            return false;
        }
        in += head;
        address += head;
        count -= head;
    }
    const uint32_t limit = BlockLimit(*device);
    while (count >= 4) {
        uint32_t block = std::min(limit, count & ~3u);
        if (WriteBlock(device, kMemorySpaceHigh, address, in, block) != static_cast<int>(block)) {
            // Short: go on a quadlet at a time from here, two tries each.
            block = 4;
            bool written = false;
            for (int attempt = 0; attempt < 2 && !written; ++attempt) {
                engine_sleep_ms(kShortWriteRetryMs);
                written = WriteBlock(device, kMemorySpaceHigh, address, in, 4) == 4;
            }
            if (!written) {
                return false;
            }
        }
        in += block;
        address += block;
        count -= block;
    }
    return count == 0 || MergeMemoryQuadlet(device, address, in, count);
}

bool pup_write_mem_quad(uint32_t address, uint32_t value)
{
    return pup_write_reg(kMemorySpaceHigh, address, value);
}

void monitor_arm(pup_device* device, uint32_t base, ProgressStage* stage)
{
    for (int writes = 0;; ++writes) {
        uint32_t state = 0;
        uint32_t maker = 0;
        uint32_t version = 0;
        for (int failures = 0;;) {
            if (ReadRegister(device, kRegisterSpaceHigh, base + monitor_register::kState, &state) &&
                ReadRegister(device, kRegisterSpaceHigh, base + monitor_register::kMaker, &maker) &&
                ReadRegister(device, kRegisterSpaceHigh, base + monitor_register::kVersion,
                             &version)) {
                break;
            }
            if (++failures == kMonitorWordsReadAttempts) {
                fw_fatal("can't read monitor spec\n");
            }
            stage_advance(stage, kStageMonitorWordsRetry);
            engine_sleep_ms(kMonitorWordsRetryMs);
        }
        if (maker != Settings::kVendorOui || version != kMonitorVersion) {
            fw_fatal("unsupported monitor: %06X/%06X\n", maker, version);
        }
        if (state == Settings::kMonitorArmValue) {
            return;
        }
        const bool idle = state == Settings::kMonitorIdleMarker;
        const bool transitional = (state >> 16) == (Settings::kMonitorArmValue >> 16);
        if (!idle && !transitional) {
            fw_fatal("device in unknown state: %08X\n", state);
        }
        if (writes == kMaxArmWrites) {
            fw_fatal("monitor won't arm: %08X\n", state);
        }
        if (!WriteRegister(device, kRegisterSpaceHigh, base + monitor_register::kState,
                           Settings::kMonitorArmValue)) {
            fw_fatal("monitor arm cmd failed\n");
        }
        stage_advance(stage, idle ? kStageIdleArm : kStageTransitionalArm);
        engine_sleep_ms(idle ? kIdleArmMs : kTransitionalArmMs);
    }
}

int pup_arm_monitor(uint32_t serial, uint32_t base)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u", serial);
    pup_device* device = pup_init(kNoNode, text);
    if (device == nullptr) {
        pup_close();
        return 1;
    }
    monitor_arm(device, base, nullptr);
    return 0;
}

}  // namespace Quilvex2::Firmware
