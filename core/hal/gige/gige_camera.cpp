// The camera record's life, its heartbeat, the identity from the
// configuration ROM, packet-size queries and the small fixed answers.
#include "core/hal/gige/gige_camera.h"

#include <algorithm>
#include <map>
#include <new>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/hal/gige/gvcp_packet.h"
#include "core/iidc/config_rom.h"

/// One registration of HAL_GigERegisterBusEvents.
struct GigEBusEvents_t {
    HALBusEventCallback callback = nullptr;
    void* context = nullptr;
};

namespace Quilvex2::gige {

namespace {

// Guards layerSettings and resendSettings; no other lock is taken under it.
Mutex settingsMutex;
GigELayerSettings layerSettings QV2_GUARDED_BY(settingsMutex);
// By host interface address.
std::map<uint32_t, PacketResendInfo> resendSettings QV2_GUARDED_BY(settingsMutex);

constexpr uint32_t kDefaultPacketSize = 8004;
constexpr uint32_t kTestPacketSizes[] = {9000, 7000, 1440, 576};

// Guards busEvents; held while an event is delivered, so that once a
// deregistration returns its callback is not running and never runs again.
// The locks a callback takes therefore come after it; the heartbeat thread
// raises its event with no lock of the record held.
Mutex busEventsMutex;
std::vector<GigEBusEvents_t*> busEvents QV2_GUARDED_BY(busEventsMutex);

void HAL_GigEHeartbeatThread(GigECameraInfo_t* camera)
{
    using Clock = std::chrono::steady_clock;
    uint32_t timeoutMs = 0;  // until the first read succeeds: read again at once
    // The camera drops this host's control once it has heard nothing from it
    // (heartbeat or other command) for longer than its heartbeat time-out;
    // the time counts from this thread's start at the earliest.
    uint32_t lossAfterMs = kDefaultHeartbeatTimeoutMs;
    const Clock::time_point started = Clock::now();
    UniqueLock lock(camera->heartbeatMutex);
    while (camera->heartbeatOn) {
        lock.unlock();
        uint32_t value = 0;
        // Once control is lost one attempt is enough: the read only looks out
        // for the camera's return, and a stop need not wait for retries.
        const bool lost = camera->controlLost.load();
        if (GvcpReadHeartbeat(camera, &value, lost) == kHalSuccess) {
            timeoutMs = value;
            lossAfterMs = value;
            camera->controlLost = false;
        } else if (!lost && Clock::now() - std::max(started, camera->lastAnswer.load()) >
                                std::chrono::milliseconds(lossAfterMs)) {
            // Reported once per loss, as a bus reset: the bus master's
            // rescan finds the camera gone and closes it, which ends its
            // stream, as it does for a camera that leaves another bus.
            camera->controlLost = true;
            GigERaiseBusEvent();
        }
        lock.lock();
        // Woken at once when the heartbeat is switched off, whatever the period.
        camera->heartbeatWake.wait_for(lock, std::chrono::milliseconds(timeoutMs / 3),
                                       [camera] { return !camera->heartbeatOn; });
    }
}

// The packet-size test socket, bound to the host interface at the first
// free stream port.
HALError OpenTestSocket(GigECameraInfo_t* camera, uint16_t* port)
{
    UdpSocket socket;
    if (!socket.Open()) {
        return kHalNoDevice;
    }
    if (!socket.BindFirstFree(camera->hostAddress, kFirstStreamPort,
                              kFirstStreamPort + kFurtherStreamPorts, port)) {
        return kHalFailure;
    }
    camera->stream.testSocket = std::move(socket);
    return kHalSuccess;
}

// Root directory entries searched for the unit directory; its offset counts
// from kRomUnitBase whichever of them holds it.
constexpr uint32_t kRomRootFirst = iidc::kRomRootDirectory + 4;
constexpr uint32_t kRomRootEntries = 5;
constexpr uint32_t kRomUnitBase = 0x24;
constexpr uint32_t kUnitEntries = 4;            // searched for the unit-dependent directory
constexpr uint32_t kUnitSoftwareVersionAt = 8;  // entry 2 of the unit directory
constexpr uint32_t kSubSoftwareVersionAt = 16;  // entry 4 of the unit-dependent directory
constexpr uint32_t kDependentEntries = 4;       // searched for the base and the name leaves

// A walk's end as a layer result: a failed read keeps its own result; a
// key not found or a malformed ROM is 3.
HALError WalkResult(const iidc::ConfigRomWalker& rom, iidc::RomStatus status)
{
    if (status == iidc::RomStatus::ReadFailed) {
        return rom.ReadResult();
    }
    return status == iidc::RomStatus::Ok ? kHalSuccess : kHalTransferFailure;
}

// The steps of ConfigInfoFromRom after the serial number, in their order.
// Each gives 0 when the walk goes on, else the walk's result.

// The unit directory, from the root directory entry that points to it; its
// offset counts from kRomUnitBase whichever entry holds it.
HALError FindUnitDirectory(iidc::ConfigRomWalker& rom, uint32_t* unit)
{
    iidc::RomEntry entry;
    if (const iidc::RomStatus s =
            rom.FindKey(kRomRootFirst, kRomRootEntries, iidc::kKeyUnitDirectory, &entry);
        s != iidc::RomStatus::Ok) {
        return WalkResult(rom, s);
    }
    return WalkResult(rom, rom.Follow(iidc::RomEntry{kRomUnitBase, entry.key, entry.value}, unit));
}

// The unit-dependent directory, from the unit directory entry that points to it.
HALError FindDependentDirectory(iidc::ConfigRomWalker& rom, uint32_t unit, uint32_t* dependent)
{
    iidc::RomEntry entry;
    if (const iidc::RomStatus s =
            rom.FindKey(unit + 4, kUnitEntries, iidc::kKeyUnitDependentDirectory, &entry);
        s != iidc::RomStatus::Ok) {
        return WalkResult(rom, s);
    }
    return WalkResult(rom, rom.Follow(entry, dependent));
}

// An entry at a fixed place that must carry `key`: its value.
HALError ReadKeyedEntry(iidc::ConfigRomWalker& rom, uint32_t offset, uint8_t key, uint32_t* value)
{
    iidc::RomEntry entry;
    if (const iidc::RomStatus s = rom.ReadEntry(offset, &entry); s != iidc::RomStatus::Ok) {
        return WalkResult(rom, s);
    }
    if (entry.key != key) {
        return kHalTransferFailure;
    }
    *value = entry.value;
    return kHalSuccess;
}

// The unit software version (entry 2 of the unit directory), then the unit
// sub-software version (entry 4 of the unit-dependent directory).
HALError ReadSoftwareVersions(iidc::ConfigRomWalker& rom, uint32_t unit, uint32_t dependent,
                              uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion)
{
    if (const HALError r = ReadKeyedEntry(rom, unit + kUnitSoftwareVersionAt,
                                          iidc::kKeyUnitSoftwareVersion, unitSoftwareVersion);
        r != kHalSuccess) {
        return r;
    }
    return ReadKeyedEntry(rom, dependent + kSubSoftwareVersionAt, iidc::kKeyUnitSubSoftwareVersion,
                          unitSubSoftwareVersion);
}

// Where the vendor and model names lie and how long their texts are.
struct NameLeaves {
    uint32_t vendorLeaf = 0;
    uint32_t modelLeaf = 0;
    uint32_t vendorQuadlets = 0;
    uint32_t modelQuadlets = 0;
};

// The command-register base and both name leaves, from the entries of the
// unit-dependent directory; every one of them is read, and a later one of
// a key wins. Both leaves must be there.
HALError FindBaseAndNameLeaves(iidc::ConfigRomWalker& rom, uint32_t dependent,
                               uint32_t* commandRegisterBase, NameLeaves* names)
{
    for (uint32_t i = 1; i <= kDependentEntries; ++i) {
        iidc::RomEntry entry;
        if (const iidc::RomStatus s = rom.ReadEntry(dependent + 4 * i, &entry);
            s != iidc::RomStatus::Ok) {
            return WalkResult(rom, s);
        }
        uint32_t* leaf = entry.key == iidc::kKeyVendorNameLeaf  ? &names->vendorLeaf
                         : entry.key == iidc::kKeyModelNameLeaf ? &names->modelLeaf
                                                                : nullptr;
        if (entry.key == iidc::kKeyCommandRegistersBase) {
            *commandRegisterBase = entry.value * 4;
        } else if (leaf != nullptr) {
            if (const iidc::RomStatus s = rom.Follow(entry, leaf); s != iidc::RomStatus::Ok) {
                return WalkResult(rom, s);
            }
        }
    }
    if (names->vendorLeaf == 0 || names->modelLeaf == 0) {
        return kHalTransferFailure;
    }
    return kHalSuccess;
}

// Both leaf headers: the vendor leaf's is the vendor id; each gives its
// text's length, which must not be 0.
HALError ReadNameLengths(iidc::ConfigRomWalker& rom, uint32_t* vendorId, NameLeaves* names)
{
    uint32_t modelHeader = 0;
    if (const iidc::RomStatus s =
            rom.TextLeafLength(names->vendorLeaf, vendorId, &names->vendorQuadlets);
        s != iidc::RomStatus::Ok) {
        return WalkResult(rom, s);
    }
    if (const iidc::RomStatus s =
            rom.TextLeafLength(names->modelLeaf, &modelHeader, &names->modelQuadlets);
        s != iidc::RomStatus::Ok) {
        return WalkResult(rom, s);
    }
    if (names->vendorQuadlets == 0 || names->modelQuadlets == 0) {
        return kHalTransferFailure;
    }
    return kHalSuccess;
}

// Sizes first: a missing or short buffer learns the room it needs, and the
// walk ends there with the result given; none when both buffers have room.
std::optional<HALError> NameSizes(const NameLeaves& names, const char* vendorName,
                                  const char* modelName, uint32_t* vendorNameSize,
                                  uint32_t* modelNameSize)
{
    if (vendorName == nullptr) {
        *vendorNameSize = 4 * names.vendorQuadlets + 1;
        *modelNameSize = 4 * names.modelQuadlets + 1;
        return kHalSuccess;
    }
    if (*vendorNameSize <= 4 * names.vendorQuadlets) {
        *vendorNameSize = 4 * names.vendorQuadlets + 1;
        return kHalTransferFailure;
    }
    if (modelName == nullptr) {
        *modelNameSize = 4 * names.modelQuadlets + 1;
        return kHalSuccess;
    }
    if (*modelNameSize <= 4 * names.modelQuadlets) {
        *modelNameSize = 4 * names.modelQuadlets + 1;
        return kHalTransferFailure;
    }
    return std::nullopt;
}

// Both texts, the vendor's first; each size becomes its text's length.
HALError ReadNames(iidc::ConfigRomWalker& rom, const NameLeaves& names, char* vendorName,
                   char* modelName, uint32_t* vendorNameSize, uint32_t* modelNameSize)
{
    if (const iidc::RomStatus s = rom.ReadLeafText(names.vendorLeaf, names.vendorQuadlets,
                                                   vendorName, *vendorNameSize, vendorNameSize);
        s != iidc::RomStatus::Ok) {
        return WalkResult(rom, s);
    }
    return WalkResult(rom, rom.ReadLeafText(names.modelLeaf, names.modelQuadlets, modelName,
                                            *modelNameSize, modelNameSize));
}

}  // namespace

void GigERaiseBusEvent()
{
    LockGuard lock(busEventsMutex);
    for (const GigEBusEvents_t* registration : busEvents) {
        registration->callback(kHalBusReset, registration->context, kHalBusGigE, 0, 0);
    }
}

HALError ConfigInfoFromRom(iidc::ConfigRomWalker& rom, uint32_t* commandRegisterBase,
                           uint32_t* vendorId, uint32_t* serialNumber,
                           uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                           char* vendorName, char* modelName, uint32_t* vendorNameSize,
                           uint32_t* modelNameSize)
{
    if (rom.Read(iidc::kRomUniqueIdLow, serialNumber) != iidc::RomStatus::Ok) {
        return kHalInvalidArgument;
    }
    uint32_t unit = 0;
    if (const HALError r = FindUnitDirectory(rom, &unit); r != kHalSuccess) {
        return r;
    }
    uint32_t dependent = 0;
    if (const HALError r = FindDependentDirectory(rom, unit, &dependent); r != kHalSuccess) {
        return r;
    }
    if (const HALError r =
            ReadSoftwareVersions(rom, unit, dependent, unitSoftwareVersion, unitSubSoftwareVersion);
        r != kHalSuccess) {
        return r;
    }
    NameLeaves names;
    if (const HALError r = FindBaseAndNameLeaves(rom, dependent, commandRegisterBase, &names);
        r != kHalSuccess) {
        return r;
    }
    if (const HALError r = ReadNameLengths(rom, vendorId, &names); r != kHalSuccess) {
        return r;
    }
    if (const std::optional<HALError> end =
            NameSizes(names, vendorName, modelName, vendorNameSize, modelNameSize)) {
        return *end;
    }
    return ReadNames(rom, names, vendorName, modelName, vendorNameSize, modelNameSize);
}

GigELayerSettings HAL_GigEGetLayerSettings()
{
    LockGuard lock(settingsMutex);
    return layerSettings;
}

void HAL_GigESetLayerSettings(const GigELayerSettings& settings)
{
    LockGuard lock(settingsMutex);
    layerSettings = settings;
}

void GigEResetResendSettings(uint32_t hostIp)
{
    LockGuard lock(settingsMutex);
    resendSettings[hostIp] = PacketResendInfo{false, 10, 100, 2};
}

GigECameraInfo_t* GigECreateCamera(const sockaddr_in& host, const sockaddr_in& camera)
{
    auto* record = new GigECameraInfo_t;
    sockaddr_in bindAddress = host;
    bindAddress.sin_port = htons(kVendorProtocolPort);
    record->controlSocket = HAL_GigEOpenControlSocket(bindAddress, kGigEDefaultAsyncTimeoutUs);
    if (record->controlSocket < 0) {
        delete record;
        return nullptr;
    }
    record->hostAddress = host;
    record->hostAddress.sin_port = 0;
    record->cameraAddress = camera;
    return record;
}

bool GigESetUpControlChannel(GigECameraInfo_t* camera)
{
    {
        LockGuard lock(camera->requestIdMutex);
        camera->requestId = 0;
    }
    uint32_t ccp = 0;
    if (HAL_GvcpReadRegister(camera, kCcpRegister, &ccp) == kHalSuccess) {
        camera->controlReady = true;
        {
            LockGuard lock(camera->requestIdMutex);
            camera->requestId = 0;
        }
        GigEStartHeartbeat(camera);
        return true;
    }
    if (camera->updaterMode) {
        UdpSocket::SetFlag(camera->controlSocket, SO_BROADCAST, false);
        camera->controlReady = true;
        return true;
    }
    return false;
}

void GigEStartHeartbeat(GigECameraInfo_t* camera)
{
    LockGuard lock(camera->heartbeatMutex);
    if (camera->heartbeatThread.joinable()) {
        return;
    }
    camera->heartbeatOn = true;
    camera->heartbeatThread = std::thread(HAL_GigEHeartbeatThread, camera);
}

void GigEStopHeartbeat(GigECameraInfo_t* camera)
{
    std::thread thread;
    {
        LockGuard lock(camera->heartbeatMutex);
        camera->heartbeatOn = false;
        thread = std::move(camera->heartbeatThread);
    }
    camera->heartbeatWake.notify_all();
    // No time limit: the thread is woken above and finishes its one read
    // within the control channel's time-out; the record outlives it.
    if (thread.joinable()) {
        thread.join();
    }
    // Without a heartbeat nothing would tell the camera's return: its
    // register access is no longer refused.
    camera->controlLost = false;
}

}  // namespace Quilvex2::gige

using namespace Quilvex2::gige;
using Quilvex2::LockGuard;

HALError HAL_DeinitializeComm(GigECameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (camera->controlReady) {
        GigEStopHeartbeat(camera);
    }
    LockGuard lock(camera->registerMutex);
    if (camera->controlSocket >= 0) {
        close(camera->controlSocket);
    }
    // Marked closed with -1: a descriptor of 0 would close standard input on
    // a second call.
    camera->controlSocket = -1;
    return kHalSuccess;
}

HALError HAL_GigEFreeCamera(GigECameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalSuccess;
    }
    HAL_GigEStopIso(camera);  // no stream thread may outlive its record
    HAL_DeinitializeComm(camera);
    GigEStopHeartbeat(camera);  // also when enabled by hand without a control channel
    delete camera;              // closes a test socket left open
    return kHalSuccess;
}

HALError HAL_GigEEnableHeartbeat(GigECameraInfo_t* camera, bool on)
{
    if (camera == nullptr) {
        return kHalFailure;
    }
    if (on) {
        GigEStartHeartbeat(camera);
    } else {
        GigEStopHeartbeat(camera);
    }
    return kHalSuccess;
}

HALError HAL_GigEGetConfigInfo(GigECameraInfo_t* camera, uint32_t* commandRegisterBase,
                               uint32_t* vendorId, uint32_t* serialNumber,
                               uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                               char* vendorName, char* modelName, uint32_t* vendorNameSize,
                               uint32_t* modelNameSize)
{
    if (camera == nullptr || commandRegisterBase == nullptr || vendorId == nullptr ||
        serialNumber == nullptr || vendorNameSize == nullptr || modelNameSize == nullptr ||
        unitSoftwareVersion == nullptr || unitSubSoftwareVersion == nullptr) {
        return kHalInvalidArgument;
    }
    Quilvex2::iidc::ConfigRomWalker rom([camera](uint32_t offset, uint32_t* quadlet) {
        return HAL_GigEReadQuadlet(camera, Quilvex2::iidc::kConfigRomAddress + offset,
                                   Quilvex2::iidc::kRegisterSpaceHigh, quadlet);
    });
    return ConfigInfoFromRom(rom, commandRegisterBase, vendorId, serialNumber, unitSoftwareVersion,
                             unitSubSoftwareVersion, vendorName, modelName, vendorNameSize,
                             modelNameSize);
}

HALError HAL_GigEGetPacketSize(GigECameraInfo_t* camera, uint32_t* size)
{
    if (camera == nullptr || size == nullptr) {
        return kHalInvalidArgument;
    }
    if (!camera->controlReady) {
        *size = kDefaultPacketSize;
        return kHalSuccess;
    }
    *size = 0;
    uint32_t value = 0;
    if (const HALError r = HAL_GvcpReadRegister(camera, kScps0Register, &value); r != kHalSuccess) {
        return r;
    }
    const uint32_t low = value & 0xFFFF;
    *size = low >= 576 && low <= 9000 ? low : kDefaultPacketSize;
    return kHalSuccess;
}

HALError HAL_GigEDiscoverPacketSize(GigECameraInfo_t* camera, uint32_t* packetSize)
{
    if (camera == nullptr || packetSize == nullptr) {
        return kHalInvalidArgument;
    }
    *packetSize = 0;
    if (!camera->controlReady || camera->updaterMode) {
        return kHalNotAvailable;
    }
    uint32_t original = 0;
    if (const HALError r = HAL_GvcpReadRegister(camera, kScps0Register, &original);
        r != kHalSuccess) {
        return r;
    }
    uint16_t port = 0;
    if (const HALError r = OpenTestSocket(camera, &port); r != kHalSuccess) {
        return r;
    }
    const uint32_t destination = ntohl(camera->hostAddress.sin_addr.s_addr);
    const uint32_t portValue = port;
    HALError result = HAL_GvcpWriteRegister(camera, kScda0Register, &destination);
    if (result == kHalSuccess) {
        result = HAL_GvcpWriteRegister(camera, kScp0Register, &portValue);
    }
    if (result != kHalSuccess) {
        camera->stream.testSocket.Close();
        return result;
    }
    const uint32_t waitUs = HAL_GigEGetLayerSettings().testPacketTimeoutUs;
    std::vector<uint8_t> buffer(9000);
    for (const uint32_t size : kTestPacketSizes) {
        const uint32_t fire = (original & 0xFFFF0000) | size | 0x80000000;
        if (HAL_GvcpWriteRegister(camera, kScps0Register, &fire) != kHalSuccess) {
            break;
        }
        size_t got = 0;
        sockaddr_in sender{};
        if (camera->stream.testSocket.ReceiveBefore(buffer.data(), size, &got, &sender,
                                                    DeadlineAfterUs(waitUs)) ==
            ReceiveStatus::Datagram) {
            *packetSize = size;
            break;
        }
    }
    camera->stream.testSocket.Close();
    return HAL_GvcpWriteRegister(camera, kScps0Register, &original);
}

bool HAL_GigEIsInUpdaterMode(GigECameraInfo_t* camera)
{
    return camera != nullptr && camera->updaterMode;
}

bool HAL_GigEIsControlLost(GigECameraInfo_t* camera)
{
    return camera != nullptr && camera->controlLost.load();
}

HALError HAL_GigEGetConnectionState(GigECameraInfo_t* camera, uint8_t* state)
{
    if (state == nullptr || camera == nullptr) {
        return kHalInvalidArgument;
    }
    *state = camera->controlReady ? 0 : 1;
    return kHalSuccess;
}

HALError HAL_GigEGetLocalPort(GigECameraInfo_t* camera, uint32_t* port)
{
    if (camera == nullptr || port == nullptr) {
        return kHalInvalidArgument;
    }
    *port = camera->controlReady ? ntohs(camera->hostAddress.sin_port) : 0;
    return kHalSuccess;
}

HALError HAL_GigEGetLocalIPAddress(GigECameraInfo_t* camera, uint32_t* address)
{
    if (camera == nullptr || address == nullptr) {
        return kHalInvalidArgument;
    }
    *address = camera->controlReady ? ntohl(camera->hostAddress.sin_addr.s_addr) : 0;
    return kHalSuccess;
}

HALError HAL_GigEGetIPAddress(GigECameraInfo_t* camera, uint32_t* address)
{
    if (camera == nullptr || address == nullptr) {
        return kHalInvalidArgument;
    }
    *address = ntohl(camera->cameraAddress.sin_addr.s_addr);
    return kHalSuccess;
}

HALError HAL_GigESetReceiverMode(GigECameraInfo_t* camera, bool listenOnly)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    camera->receiverMode = listenOnly;
    return kHalSuccess;
}

HALError HAL_GigESetMulticastAddress(GigECameraInfo_t* camera, uint32_t address)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    camera->multicastAddress = address;
    return kHalSuccess;
}

HALError HAL_GigEGetDriverType(GigECameraInfo_t*, uint32_t* code)
{
    if (code == nullptr) {
        return kHalInvalidArgument;
    }
    *code = kHalDriverGigENoFilter;
    return kHalSuccess;
}

HALError HAL_GigERegisterBusEvents(void** registration, HALBusEventCallback callback, void* context)
{
    if (registration == nullptr) {
        return kHalInvalidArgument;
    }
    *registration = nullptr;
    if (callback == nullptr) {
        return kHalSuccess;  // nothing to tell: the empty registration is null
    }
    auto* made = new (std::nothrow) GigEBusEvents_t{callback, context};
    if (made == nullptr) {
        return kHalOutOfMemory;
    }
    LockGuard lock(busEventsMutex);
    busEvents.push_back(made);
    *registration = made;
    return kHalSuccess;
}

HALError HAL_GigEDeregisterBusEvents(void* registration)
{
    if (registration == nullptr) {
        return kHalSuccess;
    }
    LockGuard lock(busEventsMutex);
    const auto found = std::find(busEvents.begin(), busEvents.end(), registration);
    if (found == busEvents.end()) {
        return kHalInvalidArgument;
    }
    delete *found;
    busEvents.erase(found);
    return kHalSuccess;
}

HALError HAL_GigECheckDriverCompatibility(GigECameraInfo_t*, const Quilvex2::QV2Version*,
                                          std::string*)
{
    return kHalNotSupported;
}

HALError HAL_GigEGetHostLinkSpeed(GigECameraInfo_t*, uint32_t*)
{
    return kHalNotSupported;
}

HALError HAL_GigEOpenEventChannel(GigECameraInfo_t*, void**)
{
    return kHalNotSupported;
}

HALError HAL_GigECloseEventChannel(GigECameraInfo_t*, void**)
{
    return kHalNotSupported;
}

HALError HAL_GigEWaitForEvent(void*, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_GigEReadEvent(void*, void*, uint64_t*, int32_t)
{
    return kHalNotSupported;
}

HALError HAL_GigEGetEventId(const void*, uint64_t, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_GigEGetEventData(const void*, uint64_t, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_GigEFlushEvents(void*)
{
    return kHalNotSupported;
}

HALError HAL_GigECancelEventWait(void*)
{
    return kHalNotSupported;
}

HALError HAL_GigEGetPacketResendInfo(GigECameraInfo_t* camera, PacketResendInfo* info)
{
    if (camera == nullptr || info == nullptr) {
        return kHalInvalidArgument;
    }
    LockGuard lock(settingsMutex);
    *info = resendSettings[ntohl(camera->hostAddress.sin_addr.s_addr)];
    return kHalSuccess;
}

HALError HAL_GigESetPacketResendInfo(GigECameraInfo_t* camera, const PacketResendInfo* info)
{
    if (camera == nullptr || info == nullptr) {
        return kHalInvalidArgument;
    }
    LockGuard lock(settingsMutex);
    resendSettings[ntohl(camera->hostAddress.sin_addr.s_addr)] = *info;
    return kHalSuccess;
}

// Each count has its own getter and reset.
HALError HAL_GigEGetPacketResendRequestedCount(GigECameraInfo_t* camera, uint32_t* count)
{
    if (camera == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = camera->stream.resendRequested;
    return kHalSuccess;
}

HALError HAL_GigEGetPacketResendReceivedCount(GigECameraInfo_t* camera, uint32_t* count)
{
    if (camera == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = camera->stream.resendReceived;
    return kHalSuccess;
}

HALError HAL_GigEResetPacketResendRequestedCount(GigECameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    camera->stream.resendRequested = 0;
    return kHalSuccess;
}

HALError HAL_GigEResetPacketResendReceivedCount(GigECameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    camera->stream.resendReceived = 0;
    return kHalSuccess;
}
