// Ports, nodes and enumeration: counting the ports, reading each node's
// configuration ROM (only of nodes whose link is active, with retries for a
// ROM that does not answer), telling cameras from other nodes by the ROM,
// the local topology map, the firewire device file of a node, and the small
// operations that only read or renumber a record.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <endian.h>
#include <fcntl.h>
#include <linux/firewire-cdev.h>

#include "core/config/settings.h"
#include "core/hal/ieee1394/cdev_seam.h"
#include "core/hal/ieee1394/ieee1394_internal.h"
#include "core/hal/platform/platform.h"

namespace {

// Quadlet i of the ROM is read at this address plus 4 * i.
constexpr uint64_t kConfigRomAddress = 0xFFFFF0000400;
// 256 quadlets are the 1024 bytes a node's ROM space holds. The bound limits the read loop, the
// parser and the buffer given to the kernel alike.
constexpr uint32_t kMaxRomQuadlets = 256;
constexpr int kMaxPorts = 64;
// With the initial pause of 500 ms, a node that never answers holds up enumeration for about 20 *
// 0.5 = 10 seconds.
constexpr int kRomAttempts = 20;
// Twenty tries 10 ms apart let a bus reset settle for about 200 ms before the read is given up.
constexpr int kTopologyAttempts = 20;
constexpr auto kTopologyRetryPause = std::chrono::milliseconds(10);
constexpr uint32_t kIidcUnitSpecId = 0x00A02D;
constexpr uint32_t kBusName1394 = 0x31333934;  // "1394"

// Atomic, so that the pause can be changed while another thread is enumerating; ReadNodeRom loads
// it afresh for each wait.
std::atomic<int64_t> g_romRetryPauseMs{500};

/// A handle bound to a port: 4 when none can be made, 28 when the port is gone.
HALError OpenPort(int port, raw1394handle_t* handle)
{
    *handle = raw1394_new_handle();
    if (*handle == nullptr) {
        return kHalNoDevice;
    }
    // A handle that can't be bound is destroyed and nulled here, so the caller owns a handle only
    // on success.
    if (raw1394_set_port(*handle, port) != 0) {
        HAL_1394DestroyHandle(*handle);
        *handle = nullptr;
        return kHalNotFound;
    }
    return kHalSuccess;
}

/// Clears the first `capacity` slots and closes what a failed call made.
HALError FailEnumeration(HALError error, IEEE1394CameraInfo_t** records, uint64_t* count)
{
    // Only the *count slots filled so far hold records. EnumeratePorts has already nulled the
    // rest, so after a failure the caller finds no pointer to free.
    for (uint64_t i = 0; i < *count; ++i) {
        ieee1394::CloseCamera(records[i]);
        records[i] = nullptr;
    }
    *count = 0;
    return error;
}

/// A synchronous read of the local node with the map's retry rule: only
/// EAGAIN (a reset under way) is tried again.
bool ReadLocal(raw1394handle_t handle, uint64_t address, size_t length, quadlet_t* data)
{
    const nodeid_t local = raw1394_get_local_id(handle);
    for (int attempt = 0; attempt < kTopologyAttempts; ++attempt) {
        if (raw1394_read(handle, local, address, length, data) == 0) {
            return true;
        }
        if (errno != EAGAIN) {
            return false;
        }
        std::this_thread::sleep_for(kTopologyRetryPause);
    }
    return false;
}

/// The self-ID packets (host order) of a port's topology map; empty when the
/// map cannot be read. One read serves every node of the port.
std::vector<uint32_t> ReadSelfIds(uint32_t port)
{
    // Room for the most a map can hold, so that one read takes them all.
    uint64_t count = kMaxSelfIds;
    std::vector<uint32_t> selfIds(kMaxSelfIds);
    // count goes in as the room available and comes back as the number of packets present, which
    // the resize below relies on.
    if (HAL_1394ReadTopologyMap(port, &count, selfIds.data()) != kHalSuccess) {
        return {};
    }
    selfIds.resize(count);
    // HAL_1394ReadTopologyMap leaves the packets in the bus's big-endian order. They must be
    // swapped before HAL_1394FindSelfId or the link test shifts bits out of them.
    for (uint32_t& packet : selfIds) {
        packet = be32toh(packet);
    }
    return selfIds;
}

/// Reads node `node`'s ROM into the record, renewing the scanning handle
/// after each attempt whose first quadlet did not answer.
HALError ReadNodeRom(uint32_t port, uint32_t node, const std::vector<uint32_t>& selfIds,
                     raw1394handle_t* scan, IEEE1394CameraInfo_t* record)
{
    uint32_t packet = 0;
    // Bit 22 of a node's first self-ID packet says that its link layer is active. For example,
    // 0x82400000 belongs to node 2 and has the bit set. Leaving here spares a repeater or
    // unpowered node the full run of retries.
    if (!HAL_1394FindSelfId(selfIds, node, &packet) || (packet & (1u << 22)) == 0) {
        return kHalFailure;  // unlisted, or no active link layer to read from
    }
    // 0xFFC0 is the local bus number 1023 in the upper ten bits, and the low six bits take the
    // node: node 2 becomes 0xFFC2.
    const auto nodeId = static_cast<uint16_t>(0xFFC0 | node);
    HALError result = kHalFailure;
    for (int attempt = 0; attempt < kRomAttempts; ++attempt) {
        result = HAL_1394ReadConfigRom(*scan, nodeId, record);
        if (result == kHalSuccess) {
            break;
        }
        // The wait comes before the new handle is made, so that the handle picks up the bus
        // generation in force after the pause.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + HAL_1394RomRetryPause());
        // The handle is replaced through the pointer because the caller goes on to scan the next
        // nodes with it. It can come back null; HAL_1394ReadConfigRom counts that as a failed
        // attempt, and the next round tries to open again.
        HAL_1394DestroyHandle(*scan);
        *scan = raw1394_new_handle_on_port(static_cast<int>(port));
    }
    return result;
}

// The key is the top byte of a directory entry, with the two type bits included: 0xD1000004 gives
// 0xD1.
uint32_t KeyOf(uint32_t entry)
{
    return entry >> 24;
}

// The low 24 bits are an immediate value or, for leaves and directories, an offset in quadlets
// from the entry itself: 0xD1000004 gives 4.
uint32_t ValueOf(uint32_t entry)
{
    return entry & 0xFFFFFF;
}

// The upper half of a block's header counts the quadlets that follow it, header excluded:
// 0x0004ABCD gives 4, so the block takes up five.
uint32_t LengthOf(uint32_t header)
{
    return header >> 16;
}

// Collects the register base, the sub-version and the two names. A directory that doesn't fit is
// ignored without an error, so the camera is still accepted and those fields keep what they had.
void ReadUnitDependentDirectory(IEEE1394CameraInfo_t* record, const uint32_t* quadlets,
                                uint32_t count, uint32_t directory)
{
    // The last entry must lie inside the quadlets read. A directory at 20 with length 4 ends at 24
    // and needs a count of at least 25.
    if (directory >= count || directory + LengthOf(quadlets[directory]) >= count) {
        return;
    }
    const uint32_t last = directory + LengthOf(quadlets[directory]);
    for (uint32_t index = directory + 1; index <= last; ++index) {
        const uint32_t value = ValueOf(quadlets[index]);
        std::string text;
        switch (KeyOf(quadlets[index])) {
        // The base is kept in quadlets, as the ROM gives it; ieee1394::GetConfigInfo multiplies by
        // 4 for bytes, so 0x3C0000 here is reported as 0xF00000.
        case 0x40:
            record->commandRegsBase = value;
            break;
        case 0x38:
            record->unitSubSwVersion = value;
            break;
        // The text leaf lies `value` quadlets after this entry. When it can't be read the name
        // stays unset, which ieee1394::GetConfigInfo reports as an empty string.
        case 0x81:
            if (HAL_1394ReadTextLeaf(quadlets, count, index + value, &text)) {
                record->vendorName = text;
            }
            break;
        case 0x82:
            if (HAL_1394ReadTextLeaf(quadlets, count, index + value, &text)) {
                record->modelName = text;
            }
            break;
        default:
            break;
        }
    }
}

}  // namespace

void HAL_1394SetRomRetryPause(std::chrono::milliseconds pause)
{
    g_romRetryPauseMs.store(pause.count());
}

std::chrono::milliseconds HAL_1394RomRetryPause()
{
    return std::chrono::milliseconds(g_romRetryPauseMs.load());
}

// The node number is in bits 24 to 29. A node can have several packets with the same number; the
// earliest is returned, the one that carries the link bit. The packets must be in host order, and
// *packet is left alone when nothing matches.
bool HAL_1394FindSelfId(const std::vector<uint32_t>& selfIds, uint32_t node, uint32_t* packet)
{
    for (const uint32_t value : selfIds) {
        if (((value >> 24) & 0x3F) == node) {
            *packet = value;
            return true;
        }
    }
    return false;
}

// Gives one entry per port, the index being the port number used everywhere else. The list is
// replaced only on success.
HALError HAL_1394ReadPorts(std::vector<int>* nodeCounts)
{
    raw1394handle_t handle = raw1394_new_handle();
    if (handle == nullptr) {
        return kHalNoDevice;
    }
    raw1394_portinfo ports[kMaxPorts] = {};
    const int count = raw1394_get_port_info(handle, ports, kMaxPorts);
    // The handle is needed only for the query and goes before the result is tested, so both
    // outcomes release it.
    HAL_1394DestroyHandle(handle);
    if (count < 0) {
        return kHalNotFound;
    }
    nodeCounts->clear();
    // The library returns the number of ports that exist, which can be larger than the array it
    // was given; the loop must not run past the entries actually filled.
    for (int port = 0; port < std::min(count, kMaxPorts); ++port) {
        nodeCounts->push_back(std::clamp(ports[port].nodes, 0, 63));
    }
    return kHalSuccess;
}

// False means that the leaf runs past the quadlets read, and *text is then untouched. A leaf with
// no characters is a success with an empty text.
bool HAL_1394ReadTextLeaf(const uint32_t* quadlets, uint32_t count, uint32_t index,
                          std::string* text)
{
    if (index >= count || index + LengthOf(quadlets[index]) >= count) {
        return false;
    }
    text->clear();
    const uint32_t last = index + LengthOf(quadlets[index]);
    // The header and the two quadlets that describe the text's type and language are skipped.
    // Characters are packed from the most significant byte down: 0x41424300 yields "ABC" and one
    // padding byte.
    for (uint32_t i = index + 3; i <= last; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            text->push_back(static_cast<char>((quadlets[i] >> shift) & 0xFF));
        }
    }
    text->resize(std::strlen(text->c_str()));  // the padding ends the text
    return true;
}

// Walks the root directory and, for each unit directory, fills the record. A ROM without a unit
// directory also succeeds, with unitSpecId untouched, which is why ieee1394::GetCameras tests that
// field again. Every offset is checked against count, because the contents come from the device.
HALError HAL_1394ParseConfigRom(IEEE1394CameraInfo_t* record, const uint32_t* quadlets,
                                uint32_t count)
{
    count = std::min(count, kMaxRomQuadlets);
    // The top byte of quadlet 0 is the length of the bus information block, 4 for a 1394 node.
    // That puts the root directory's header at quadlet 5, and a count above 6 leaves room for at
    // least one entry after it.
    if (count <= 6 || KeyOf(quadlets[0]) != 4 || quadlets[1] != kBusName1394) {
        return kHalFailure;
    }
    const uint32_t rootLength = LengthOf(quadlets[5]);
    // A root directory of length 4 has its last entry at quadlet 9 and so needs at least 10
    // quadlets.
    if (rootLength + 5 >= count) {
        return kHalFailure;
    }
    uint32_t vendorId = 0;
    for (uint32_t index = 6; index <= 5 + rootLength; ++index) {
        const uint32_t key = KeyOf(quadlets[index]);
        if (key == 0x03) {
            // Held back until a unit directory turns up, so the vendor entry has to precede the
            // unit entry to reach the record.
            vendorId = ValueOf(quadlets[index]);
            continue;
        }
        if (key != 0xD1) {
            continue;
        }
        // The offset counts from the entry, not from the start of the ROM: value 4 in entry 8 puts
        // the unit directory at quadlet 12.
        const uint32_t unit = index + ValueOf(quadlets[index]);
        if (unit >= count || unit + LengthOf(quadlets[unit]) >= count) {
            return kHalFailure;
        }
        record->moduleVendorId = vendorId;
        // The low half of the node's 64-bit GUID. HAL_1394FindDeviceFile compares the same quadlet
        // to pair a node with its device file.
        record->guidLow = quadlets[4];
        uint32_t specId = 0;
        bool dependent = false;
        uint32_t dependentIndex = 0;
        for (uint32_t entry = unit + 1; entry <= unit + LengthOf(quadlets[unit]); ++entry) {
            const uint32_t value = ValueOf(quadlets[entry]);
            switch (KeyOf(quadlets[entry])) {
            case 0x12:
                specId = value;
                break;
            case 0x13:
                record->unitSwVersion = value;
                break;
            case 0xD4:
                // Only noted here: the specifier may come later in the directory, and the
                // dependent directory is read only once it is known to be the camera kind.
                dependent = true;
                dependentIndex = entry + value;
                break;
            default:
                break;
            }
        }
        record->unitSpecId = specId;
        // A unit of another kind, or one without a dependent directory, ends the parse with a
        // failure, and the caller drops the record.
        if (specId != kIidcUnitSpecId || !dependent) {
            return kHalFailure;
        }
        ReadUnitDependentDirectory(record, quadlets, count, dependentIndex);
    }
    return kHalSuccess;
}

// Only an unanswered first quadlet is a failure, and the one ReadNodeRom retries. A ROM that stops
// answering later is kept as far as it was read.
HALError HAL_1394ReadConfigRom(raw1394handle_t handle, uint16_t nodeId,
                               IEEE1394CameraInfo_t* record)
{
    record->configRomQuadlets = 0;
    if (handle == nullptr ||
        HAL_1394AsyncRead(handle, nodeId, kConfigRomAddress, 4, &record->configRom[0]) != 0) {
        return kHalFailure;
    }
    uint32_t held = 1;
    // Reading goes one quadlet at a time until the first that doesn't answer, so the length need
    // not be known beforehand. The parser bounds itself by the number held.
    while (held < kMaxRomQuadlets && HAL_1394AsyncRead(handle, nodeId, kConfigRomAddress + 4 * held,
                                                       4, &record->configRom[held]) == 0) {
        ++held;
    }
    record->configRomQuadlets = held;
    return kHalSuccess;
}

// count is both the room in quadlets and the answer. Null data only asks for the number; too
// little room gives kHalBufferTooSmall with the number needed. The packets are delivered in bus
// order, not host order.
HALError HAL_1394ReadTopologyMap(uint32_t port, uint64_t* count, void* data)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    raw1394handle_t handle = raw1394_new_handle_on_port(static_cast<int>(port));
    if (handle == nullptr) {
        return kHalNoDevice;
    }
    HALError result = kHalSuccess;
    quadlet_t head[3] = {};
    for (int i = 0; i < 3 && result == kHalSuccess; ++i) {
        if (!ReadLocal(handle, kTopologyMapAddress + 4 * i, 4, &head[i])) {
            result = kHalFailure;
        }
    }
    if (result == kHalSuccess) {
        // The third quadlet holds the node count in its upper half and the self-ID count in its
        // lower half: 0x00030004 means three nodes and four packets.
        const uint64_t selfIds = be32toh(head[2]) & 0xFFFF;
        if (selfIds > kMaxSelfIds) {
            result = kHalFailure;  // more than the map's kilobyte can hold
        } else if (data == nullptr) {
            *count = selfIds;
        } else if (*count < selfIds) {
            *count = selfIds;
            result = kHalBufferTooSmall;
        } else {
            // The packets go to a buffer of our own first, so a read that fails leaves the
            // caller's memory and count as they were.
            std::vector<quadlet_t> packets(selfIds);
            // The packets begin after the three header quadlets, 12 bytes in. An empty map skips
            // the read, since there is nothing to ask for.
            if (selfIds > 0 &&
                !ReadLocal(handle, kTopologyMapAddress + 12, selfIds * 4, packets.data())) {
                result = kHalFailure;
            } else {
                std::memcpy(data, packets.data(), selfIds * 4);
                *count = selfIds;
            }
        }
    }
    HAL_1394DestroyHandle(handle);
    return result;
}

// Pairs a node with its /dev/fw file by the low half of the GUID. Finding none is a success with
// the path "none", so callers must test the path. Files that can't be opened are passed over, for
// instance for want of permission.
HALError HAL_1394FindDeviceFile(uint32_t guidLow, std::string* path)
{
    *path = "none";
    const CdevSeam& cdev = HAL_1394Cdev();
    std::vector<std::string> names;
    if (!cdev.listDevices(&names)) {
        return kHalOpenFailed;
    }
    for (const std::string& name : names) {
        // Accepts "fw" followed by a digit, as in "fw0"; other entries that merely start with the
        // same letters are not opened.
        if (name.size() < 3 || name.compare(0, 2, "fw") != 0 ||
            std::isdigit(static_cast<unsigned char>(name[2])) == 0) {
            continue;
        }
        const std::string device = "/dev/" + name;
        if (device.size() > 31) {
            continue;
        }
        const int fd = cdev.open(device.c_str(), O_RDWR);
        if (fd < 0) {
            continue;
        }
        uint32_t rom[kMaxRomQuadlets] = {};
        fw_cdev_get_info info = {};
        info.version = 3;
        info.rom_length = sizeof rom;
        // The kernel interface takes the buffer's address as an integer and writes at most
        // rom_length bytes of the ROM there.
        info.rom = reinterpret_cast<uintptr_t>(rom);
        const int asked = cdev.ioctl(fd, FW_CDEV_IOC_GET_INFO, &info);
        // Closed before the answer is judged, so no path leaks the descriptor. The length test
        // after it is in bytes: 20 covers the five quadlets up to rom[4].
        cdev.close(fd);
        // The kernel reports the ROM's full length, which may exceed the room given.
        if (asked == 0 && info.rom_length >= 20 && rom[4] == guidLow) {
            *path = device;
        }
    }
    return kHalSuccess;
}

uint32_t HAL_1394DetectIsoMode(const IEEE1394CameraInfo_t* record)
{
    std::string path;
    // The result code can be dropped: the path is "none" after a failed listing as well as when no
    // file matches.
    HAL_1394FindDeviceFile(record->configRom[4], &path);
    return path == "none" ? kIso1394Unsupported : kIso1394Cdev;
}

HALError HAL_1394GetAdditionalCameras(IEEE1394CameraInfo_t**, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_1394GetNumPorts(uint64_t* count)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    *count = 0;
    // With the bus switched off there are no ports, which is a success and not an error; no handle
    // is opened.
    if (!HAL_Is1394Enabled()) {
        return kHalSuccess;
    }
    std::vector<int> nodeCounts;
    const HALError result = HAL_1394ReadPorts(&nodeCounts);
    if (result == kHalSuccess) {
        *count = nodeCounts.size();
    }
    return result;
}

namespace {

/// The frame both enumerations share: the argument and switch checks, the
/// caller's slots cleared, the ports read, then `perPort(port, nodes,
/// capacity)` for each port; a failing port ends the call with its code.
template <typename PerPort>
HALError EnumeratePorts(IEEE1394CameraInfo_t** records, uint64_t* count, PerPort perPort)
{
    // A null array is allowed only together with a count of zero.
    if (count == nullptr || (records == nullptr && *count > 0)) {
        return kHalInvalidArgument;
    }
    if (!HAL_Is1394Enabled()) {
        *count = 0;
        return kHalSuccess;
    }
    const uint64_t capacity = *count;
    // Nulling all slots first means that those beyond the final count never hold stale pointers,
    // whatever way the call ends.
    std::fill(records, records + capacity, nullptr);
    *count = 0;
    std::vector<int> nodeCounts;
    if (const HALError result = HAL_1394ReadPorts(&nodeCounts); result != kHalSuccess) {
        return result;
    }
    for (size_t port = 0; port < nodeCounts.size(); ++port) {
        const HALError result = perPort(static_cast<int>(port), nodeCounts[port], capacity);
        if (result != kHalSuccess) {
            return FailEnumeration(result, records, count);
        }
    }
    return kHalSuccess;
}

}  // namespace

// Each port is scanned node by node through one shared handle, and each accepted camera gets a
// handle of its own. A node that fails any test is skipped; a port that can't be opened fails the
// whole call and closes the cameras already found.
HALError ieee1394::GetCameras(IEEE1394CameraInfo_t** cameras, uint64_t* count)
{
    return EnumeratePorts(cameras, count, [&](int port, int nodes, uint64_t capacity) {
        raw1394handle_t scan = nullptr;
        if (const HALError result = OpenPort(port, &scan); result != kHalSuccess) {
            return result;
        }
        const auto p = static_cast<uint32_t>(port);
        const std::vector<uint32_t> selfIds = ReadSelfIds(p);
        for (int node = 0; node < nodes; ++node) {
            // Owned here until it is stored, so each `continue` below frees the rejected record.
            auto record = std::make_unique<IEEE1394CameraInfo_t>();
            const auto n = static_cast<uint32_t>(node);
            // The order matters: the parser works on the quadlets the ROM read has just stored,
            // and the last two tests use fields that the parser fills.
            if (ReadNodeRom(p, n, selfIds, &scan, record.get()) != kHalSuccess ||
                HAL_1394ParseConfigRom(record.get(), record->configRom,
                                       record->configRomQuadlets) != kHalSuccess ||
                record->unitSpecId != kIidcUnitSpecId ||
                record->moduleVendorId != Quilvex2::Settings::kVendorOui) {
                continue;
            }
            // Tested only after a camera has been recognised. Breaking out, rather than returning,
            // lets the scanning handle be destroyed below.
            if (*count >= capacity) {
                break;  // full: the next port may still be looked at
            }
            record->node = n;
            record->port = p;
            record->bandwidthAllocation = true;
            // The record can't share the scanning handle, which ReadNodeRom may replace and which
            // is destroyed when the port is done.
            record->handle = raw1394_new_handle_on_port(port);
            if (record->handle == nullptr) {
                continue;  // the port went away under the scan
            }
            record->isoMode = HAL_1394DetectIsoMode(record.get());
            // Ownership passes to the caller's array; ieee1394::CloseCamera or
            // ieee1394::FreeHandle ends it.
            cameras[(*count)++] = record.release();
        }
        HAL_1394DestroyHandle(scan);
        return kHalSuccess;
    });
}

HALError ieee1394::GetDevices(IEEE1394CameraInfo_t** devices, uint64_t* count)
{
    return EnumeratePorts(devices, count, [&](int port, int, uint64_t capacity) {
        // A full array ends the work quietly with a success: an error here would make
        // EnumeratePorts close the records already stored.
        if (*count >= capacity) {
            return kHalSuccess;
        }
        auto record = std::make_unique<IEEE1394CameraInfo_t>();
        // The handle is opened straight into the record, since no scan needs a separate one. If it
        // fails, the record goes with the scope.
        if (const HALError result = OpenPort(port, &record->handle); result != kHalSuccess) {
            return result;
        }
        record->port = static_cast<uint32_t>(port);
        record->bandwidthAllocation = true;
        record->isoMode = HAL_1394DetectIsoMode(record.get());
        devices[(*count)++] = record.release();
        return kHalSuccess;
    });
}

HALError ieee1394::CloseCamera(IEEE1394CameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalSuccess;
    }
    // A stream still initialised keeps its receive thread waiting for
    // buffers until told to stop: it ends, and its ring and reservation go,
    // before the join below and the record.
    HAL_1394CleanupIso(camera);
    HAL_1394DestroyHandle(camera->handle);
    // A record that never streamed has no thread, and joining it would throw. One that did must be
    // joined, because destroying a joinable std::thread terminates the process.
    if (camera->isoThread.joinable()) {
        camera->isoThread.join();
    }
    delete camera;
    return kHalSuccess;
}

HALError ieee1394::FreeHandle(IEEE1394CameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalSuccess;
    }
    HAL_1394DestroyHandle(camera->handle);
    // Detaching also satisfies std::thread, whose destructor ends the process if the thread is
    // still joinable when the record is deleted.
    if (camera->isoThread.joinable()) {
        camera->isoThread.detach();  // freeing never waits for a stream
    }
    delete camera;
    return kHalSuccess;
}

HALError ieee1394::GetConfigInfo(IEEE1394CameraInfo_t* camera, uint32_t* registerBase,
                                 uint32_t* vendorId, uint32_t* serialNumber,
                                 uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                                 char* vendorName, char* modelName, uint32_t* vendorNameSize,
                                 uint32_t* modelNameSize)
{
    if (camera == nullptr || vendorNameSize == nullptr || modelNameSize == nullptr) {
        return kHalInvalidArgument;
    }
    const std::string vendor = camera->vendorName.value_or("");
    const std::string model = camera->modelName.value_or("");
    // The sizes include the terminating zero: a name of 8 characters needs 9 bytes, and a missing
    // name needs 1.
    const auto vendorNeeded = static_cast<uint32_t>(vendor.size() + 1);
    const auto modelNeeded = static_cast<uint32_t>(model.size() + 1);
    // Worked out before the caller's sizes are overwritten with the needed ones, which are handed
    // back even when the call then fails.
    const bool roomy = *vendorNameSize >= vendorNeeded && *modelNameSize >= modelNeeded;
    *vendorNameSize = vendorNeeded;
    *modelNameSize = modelNeeded;
    // If either buffer is null this is a size query: the numeric outputs stay untouched, and their
    // pointers may be null too, as they are checked only further down.
    if (vendorName == nullptr || modelName == nullptr) {
        return kHalSuccess;
    }
    if (!roomy) {
        return kHalBufferTooSmall;
    }
    if (registerBase == nullptr || vendorId == nullptr || serialNumber == nullptr ||
        unitSoftwareVersion == nullptr || unitSubSoftwareVersion == nullptr) {
        return kHalInvalidArgument;
    }
    *registerBase = camera->commandRegsBase * 4;
    *vendorId = camera->moduleVendorId;
    *serialNumber = camera->guidLow;
    *unitSoftwareVersion = camera->unitSwVersion;
    *unitSubSoftwareVersion = camera->unitSubSwVersion;
    std::memcpy(vendorName, vendor.c_str(), vendorNeeded);
    std::memcpy(modelName, model.c_str(), modelNeeded);
    return kHalSuccess;
}

HALError ieee1394::GetBusInfo(IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber,
                              uint64_t* c)
{
    if (camera == nullptr || a == nullptr || busNumber == nullptr || c == nullptr) {
        return kHalInvalidArgument;
    }
    *a = 0;
    *busNumber = camera->port;
    *c = 0;
    return kHalSuccess;
}

HALError HAL_1394GetBusNumber(IEEE1394CameraInfo_t* camera, uint16_t* bus)
{
    if (camera == nullptr || bus == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    // Taken by the setters as well, so the port can't change halfway through the read.
    Quilvex2::LockGuard lock(camera->lock);
    *bus = static_cast<uint16_t>(camera->port);
    return kHalSuccess;
}

HALError HAL_1394GetNodeNumber(IEEE1394CameraInfo_t* camera, uint16_t* node)
{
    if (camera == nullptr || node == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    // Held over the exchange of the handle too, so that others who take this lock never see the
    // destroyed one.
    Quilvex2::LockGuard lock(camera->lock);
    *node = static_cast<uint16_t>(camera->node);
    // A new handle carries the bus's current generation, so the next access
    // after a reset reaches the renumbered node.
    HAL_1394DestroyHandle(camera->handle);
    camera->handle = raw1394_new_handle_on_port(static_cast<int>(camera->port));
    return kHalSuccess;
}

HALError HAL_1394SetNodeNumber(IEEE1394CameraInfo_t* camera, uint32_t node)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->lock);
    // Cut to the 16 bits HAL_1394GetNodeNumber can return: 0x10002 is stored as 2.
    camera->node = node & 0xFFFF;
    return kHalSuccess;
}

HALError HAL_1394SetBusNumber(IEEE1394CameraInfo_t* camera, uint32_t bus)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->lock);
    // The handle isn't reopened here; HAL_1394GetNodeNumber uses this port when it next makes one.
    camera->port = bus & 0xFFFF;
    return kHalSuccess;
}

HALError HAL_1394GetDriverType(IEEE1394CameraInfo_t* camera, uint32_t* code)
{
    if (camera == nullptr || code == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    // Without a firewire device file the record counts as the older video1394 driver, with one as
    // the kernel's firewire core. Any other mode has no code to report, and *code is left alone.
    switch (camera->isoMode) {
    case kIso1394Unsupported:
        *code = kHalDriverVideo1394;
        return kHalSuccess;
    case kIso1394Cdev:
        *code = kHalDriverFirewireCore;
        return kHalSuccess;
    default:
        return kHalFailure;
    }
}
