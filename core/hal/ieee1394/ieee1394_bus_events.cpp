// What the layer knows of a bus as a whole: one event thread per port that
// reports bus resets, the self-IDs and the bus speed read from the local
// topology map, the cycle timer, bus resets on demand, a look for listed
// nodes, and the bandwidth-allocation flag.
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include <endian.h>

#include "core/hal/ieee1394/ieee1394_internal.h"
#include "core/hal/platform/platform.h"

/// One watched port.
struct IEEE1394BusEventPort_t {
    raw1394handle_t handle = nullptr;
    // Cleared by StopPort on another thread; HAL_1394PollEvents looks at it only after a 100 ms
    // step without an event.
    std::atomic<bool> running{true};
    HALBusEventCallback callback = nullptr;
    void* context = nullptr;
    std::thread thread;
};

/// The registration handed to the caller.
struct IEEE1394BusEvents_t {
    std::vector<std::unique_ptr<IEEE1394BusEventPort_t>> ports;
};

namespace {

// The ROM starts at 0xFFFFF0000400; its header quadlet and the four-quadlet bus information block
// take 20 bytes (0x14) before the root directory.
constexpr uint64_t kRootDirectoryAddress = 0xFFFFF0000414;
constexpr uint32_t kMaxRootEntries = 255;
constexpr auto kFailedStepPause = std::chrono::milliseconds(10);

/// Vendor values whose nodes HAL_1394ScanNodes looks for.
constexpr uint32_t kListedVendorValues[] = {0x000199, 0x000409, 0x0050F2, 0x009027,
                                            0x010050, 0x013E23, 0x081443};

// Runs inside raw1394_loop_iterate on the port's event thread, with the event mutex held. The
// callback must therefore not start a transaction of this layer, whose polling would take the same
// mutex again.
int HAL_1394BusResetHandler(raw1394handle_t handle, unsigned int generation)
{
    auto* port = static_cast<IEEE1394BusEventPort_t*>(raw1394_get_userdata(handle));
    // libraw1394 checks requests against the handle's generation, so without this update later
    // requests on the handle would count as stale.
    raw1394_update_generation(handle, generation);
    if (port != nullptr && port->callback != nullptr) {
        port->callback(kHalBusReset, port->context, kHalBus1394, 0, 0);
    }
    return 0;
}

void HAL_1394BusEventThread(IEEE1394BusEventPort_t* port)
{
    // The user data is set before the handler is installed, because the handler finds its port
    // through it.
    raw1394_set_userdata(port->handle, port);
    raw1394_set_bus_reset_handler(port->handle, HAL_1394BusResetHandler);
    raw1394_busreset_notify(port->handle, RAW1394_NOTIFY_ON);
    while (port->running.load()) {
        if (HAL_1394PollEvents(port->handle, -1, &port->running) < 0) {
            // A descriptor that keeps failing must not spin a core.
            std::this_thread::sleep_for(kFailedStepPause);
        }
    }
}

void StopPort(IEEE1394BusEventPort_t* port, HALError* result)
{
    // The flag is cleared before the wake-up. The woken loop handles that event and then normally
    // sees the flag at its next idle step, so stopping a quiet port takes about 100 ms.
    port->running.store(false);
    raw1394_wake_up(port->handle);
    if (port->thread.joinable()) {
        if (port->thread.get_id() == std::this_thread::get_id()) {
            *result = kHalFailure;  // a thread cannot join itself
            port->thread.detach();
        } else {
            // The thread polls the handle, so it has to end before the handle is destroyed below.
            port->thread.join();
        }
    }
    HAL_1394DestroyHandle(port->handle);
    port->handle = nullptr;
}

uint32_t SpeedOf(const std::vector<uint32_t>& selfIds, uint32_t node)
{
    uint32_t packet = 0;
    // Bits 15 and 14 of packet 0 hold the speed: 0x8000 >> 14 gives 2, which is S400. A node the
    // map does not list counts as S400 too.
    return HAL_1394FindSelfId(selfIds, node, &packet) ? (packet >> 14) & 3 : kHalSpeedS400;
}

/// Whether the node carries a listed vendor value: 1 found, 0 not, -1 no answer.
int NodeIsListed(int port, uint32_t node)
{
    // A handle of its own keeps the search off the camera's handle and lock.
    raw1394handle_t handle = raw1394_new_handle_on_port(port);
    if (handle == nullptr) {
        return -1;
    }
    const auto nodeId = static_cast<nodeid_t>(0xFFC0 | node);
    int listed = -1;
    quadlet_t header = 0;
    if (raw1394_read(handle, nodeId, kRootDirectoryAddress, 4, &header) == 0) {
        listed = 0;
        // The upper half of the header counts the entries, so 0x0006xxxx means six, at offsets 4
        // to 24. The cap bounds the loop when a node answers with nonsense.
        const uint32_t entries = std::min(be32toh(header) >> 16, kMaxRootEntries);
        for (uint32_t entry = 1; entry <= entries; ++entry) {
            quadlet_t raw = 0;
            if (raw1394_read(handle, nodeId, kRootDirectoryAddress + 4 * entry, 4, &raw) != 0) {
                // The header was readable, so a failure here ends the search as "not listed"
                // rather than "no answer".
                break;
            }
            const uint32_t value = be32toh(raw);
            if (((value >> 24) & 0xCF) == 0x03) {
                // The low 24 bits are the value: entry 0x030050F2 gives 0x0050F2, which is listed.
                // The first matching entry decides, listed or not.
                const uint32_t id = value & 0xFFFFFF;
                listed = std::find(std::begin(kListedVendorValues), std::end(kListedVendorValues),
                                   id) != std::end(kListedVendorValues);
                break;
            }
        }
    }
    HAL_1394DestroyHandle(handle);
    return listed;
}

}  // namespace

HALError ieee1394::RegisterBusEvents(void** registration, HALBusEventCallback callback,
                                     void* context)
{
    if (registration == nullptr) {
        return kHalInvalidArgument;
    }
    *registration = nullptr;
    if (!HAL_Is1394Enabled()) {
        // The registration stays null, and DeregisterBusEvents accepts null, so callers need no
        // special case.
        return kHalSuccess;
    }
    uint64_t ports = 0;
    if (const HALError result = HAL_1394GetNumPorts(&ports); result != kHalSuccess) {
        return result;
    }
    if (ports == 0) {
        return kHalSuccess;  // nothing to watch: the empty registration is null
    }
    auto events = std::make_unique<IEEE1394BusEvents_t>();
    for (uint64_t index = 0; index < ports; ++index) {
        // Each port is allocated separately because its thread keeps a raw pointer to it, which
        // must stay valid while the vector grows.
        auto port = std::make_unique<IEEE1394BusEventPort_t>();
        port->callback = callback;
        port->context = context;
        port->handle = raw1394_new_handle_on_port(static_cast<int>(index));
        if (port->handle == nullptr) {
            // Stops the threads already started for lower ports and frees them. The current port
            // has no thread or handle yet and goes with its unique_ptr.
            DeregisterBusEvents(events.release());
            return kHalNoDevice;
        }
        // The callback can run from here on, before this function returns, so the context must be
        // ready beforehand.
        port->thread = std::thread(HAL_1394BusEventThread, port.get());
        events->ports.push_back(std::move(port));
    }
    *registration = events.release();
    return kHalSuccess;
}

HALError ieee1394::DeregisterBusEvents(void* registration)
{
    auto* events = static_cast<IEEE1394BusEvents_t*>(registration);
    if (events == nullptr) {
        return kHalSuccess;
    }
    HALError result = kHalSuccess;
    // Ports are stopped one after another, so three quiet ones can take about 300 ms.
    for (auto& port : events->ports) {
        StopPort(port.get(), &result);
    }
    delete events;
    return result;
}

HALError ieee1394::GetSelfIds(IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port,
                              uint64_t* count, uint8_t* data)
{
    if (camera == nullptr || node == nullptr || port == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    uint32_t portNumber = 0;
    {
        // The lock covers only the copy of node and port; the map is read by port number, without
        // the record.
        Quilvex2::LockGuard lock(camera->lock);
        *node = camera->node;
        portNumber = camera->port;
    }
    *port = portNumber;
    return HAL_1394ReadTopologyMap(portNumber, count, data);
}

// The result is the slower of the local node's and the camera's self-ID speeds.
HALError HAL_1394GetMaxBusSpeed(IEEE1394CameraInfo_t* camera, uint32_t* speed)
{
    if (camera == nullptr || speed == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    if (camera->handle == nullptr) {
        return kHalNoDevice;
    }
    // Held over all the reads, because a transaction relies on its thread being the only one that
    // iterates the handle.
    Quilvex2::LockGuard lock(camera->lock);
    const nodeid_t local = raw1394_get_local_id(camera->handle);
    uint32_t header = 0;
    uint32_t counts = 0;
    if (HAL_1394AsyncRead(camera->handle, local, kTopologyMapAddress, 4, &header) != 0 ||
        HAL_1394AsyncRead(camera->handle, local, kTopologyMapAddress + 8, 4, &counts) != 0) {
        return kHalIoFailure;
    }
    const uint32_t length = header >> 16;
    // The low half of this quadlet is the self-ID count; with none to compare, S400 is the answer.
    if ((counts & 0xFFFF) == 0) {
        *speed = kHalSpeedS400;
        return kHalSuccess;
    }
    // The length counts the generation and count quadlets before the self-IDs.
    if (length < 2 || length - 2 > kMaxSelfIds) {
        // Testing for less than 2 first keeps the unsigned subtraction from wrapping. A length of
        // 5 means three self-IDs, 255 is the largest accepted, and 300 is refused.
        return kHalIoFailure;
    }
    std::vector<uint32_t> selfIds(length - 2);
    // An empty list skips the read, and both lookups then fall back to S400.
    if (!selfIds.empty() && HAL_1394AsyncRead(camera->handle, local, kTopologyMapAddress + 12,
                                              selfIds.size() * 4, selfIds.data()) != 0) {
        return kHalIoFailure;
    }
    *speed = std::min(SpeedOf(selfIds, local & 0x3F), SpeedOf(selfIds, camera->node));
    return kHalSuccess;
}

HALError HAL_1394ReadCycleTimer(IEEE1394CameraInfo_t* camera, uint32_t* cycleTimer)
{
    if (camera == nullptr || cycleTimer == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->lock);
    uint64_t localTime = 0;  // not wanted
    if (camera->handle == nullptr ||
        raw1394_read_cycle_timer(camera->handle, cycleTimer, &localTime) != 0) {
        return kHalFailure;
    }
    return kHalSuccess;
}

HALError HAL_1394FireBusReset(IEEE1394CameraInfo_t* camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->lock);
    // Registered callbacks hear of this reset on their port's event thread, possibly while the
    // camera's lock is still held here.
    if (camera->handle == nullptr || raw1394_reset_bus(camera->handle) != 0) {
        return kHalFailure;
    }
    return kHalSuccess;
}

// Succeeds with `found` false for no listed node and true for exactly one; a second one gives a
// failure with `found` left true.
HALError HAL_1394ScanNodes(IEEE1394CameraInfo_t* camera, bool* found)
{
    if (camera == nullptr || found == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    *found = false;
    std::vector<int> nodeCounts;
    const HALError ports = HAL_1394ReadPorts(&nodeCounts);
    if (ports == kHalNoDevice) {
        return kHalFailure;
    }
    // A port list that cannot be read lists no port to look at.
    if (ports != kHalSuccess || camera->port >= nodeCounts.size()) {
        return kHalSuccess;
    }
    const auto port = static_cast<int>(camera->port);
    raw1394handle_t onPort = raw1394_new_handle_on_port(port);
    if (onPort == nullptr) {
        return kHalFailure;
    }
    const uint32_t local = raw1394_get_local_id(onPort) & 0x3F;
    HAL_1394DestroyHandle(onPort);
    const auto nodes = static_cast<uint32_t>(nodeCounts[camera->port]);
    // Node numbers run without gaps from 0, so with three nodes and local node 2, nodes 0 and 1
    // are asked.
    for (uint32_t node = 0; node < nodes; ++node) {
        // A node that gives no answer (-1) is passed over like an unlisted one, so it does not
        // fail the scan.
        if (node == local || NodeIsListed(port, node) != 1) {
            continue;
        }
        if (*found) {
            return kHalFailure;  // a second listed node
        }
        *found = true;
    }
    return kHalSuccess;
}

HALError HAL_1394SetBandwidthAllocation(IEEE1394CameraInfo_t* camera, bool on)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    if (HAL_1394RecordsFromSeam()) {
        return kHalNoDevice;
    }
    Quilvex2::LockGuard lock(camera->lock);
    // Only the record changes here; nothing is sent on the bus.
    camera->bandwidthAllocation = on;
    return kHalSuccess;
}
