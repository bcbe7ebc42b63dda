// The USB layer: the registry's scan, open, close and hand-out, the bus
// monitor and the libusb event thread, and the operations on a handle, each
// of which chooses between USB3 Vision and vendor requests.
#include "core/hal/usb/usb_layer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "core/hal/platform/platform.h"
#include "core/hal/usb/u3v.h"
#include "core/hal/usb/usb_lock.h"
#include "core/hal/usb/usb_records.h"
#include "core/hal/usb/usb_seam.h"
#include "core/hal/usb/usb_stream.h"
#include "core/hal/usb/usb_vendor.h"

/// The bus monitor started by HAL_UsbRegisterBusEvents.
struct usb_monitor_t {
    bool running QV2_GUARDED_BY(mutex) = false;
    HALBusEventCallback callback = nullptr;
    void* callbackContext = nullptr;
    Quilvex2::Mutex mutex;         // guards running
    std::condition_variable wake;  // ends the pause between two scans
    std::thread thread;
};

namespace {

// The installed test table, or null (production).
std::atomic<const UsbSeam*> g_seam{nullptr};

constexpr uint16_t kMaxProductId = 0x3FFF;
constexpr char kUnprogrammedSerial[] = "12345678";
constexpr size_t kSerialBufferBytes = 64;
constexpr uint32_t kNameBufferBytes = 512;
constexpr std::chrono::milliseconds kMonitorPeriod{100};
constexpr struct timeval kEventSlice = {0, 10000};
constexpr uint8_t kStreamEndpoint = 0x81;
constexpr uint8_t kControlInEndpoint = 0x82;
constexpr uint8_t kControlOutEndpoint = 0x02;
constexpr uint32_t kDefaultStreamInterface = 2;
constexpr uint32_t kConfigRomQuadlets = 256;  // what HAL_UsbReadConfigRom reads
constexpr uint32_t kIsoEnableLow = 0xF0F00614;
constexpr uint16_t kRegisterSpaceHigh = 0xFFFF;
constexpr uint32_t kU3VProbeBytes = 8;
// A USB3 Vision transfer length is 16 bits.
constexpr uint32_t kMaxU3VBlockQuadlets = 0xFFFF / 4;

// Under the registry mutex: running monitors, and the monitors that use the
// event thread.
int g_monitors = 0;
int g_eventThreadUsers = 0;
// An event thread runs while the generation it was started in is current.
// A stop moves the generation on, so that a thread being stopped keeps its
// stop even when another monitor starts the next thread before it looked.
std::atomic<uint64_t> g_eventThreadGeneration{0};

bool SameCamera(const usb_device_t& entry, uint32_t vendorId, const std::string& serial)
{
    return entry.vendorId == vendorId && entry.serial == serial;
}

// The libusb context lives while the registry holds a camera or a monitor
// runs. libusb runs a hot-plug thread of its own for each context, so an
// idle layer keeps none: loading the library starts no thread. Under the
// registry mutex.
bool EnsureContext(usb_registry_t& registry)
{
    if (registry.context != nullptr) {
        return true;
    }
    return libusb_init(&registry.context) == LIBUSB_SUCCESS;
}

void ReleaseContextIfIdle(usb_registry_t& registry) QV2_REQUIRES(registry.registryMutex)
{
    if (registry.context == nullptr || !registry.devices.empty() || g_monitors > 0) {
        return;
    }
    Quilvex2::RecursiveLockGuard contextLock(registry.contextMutex);
    libusb_exit(registry.context);
    registry.context = nullptr;
}

// Step O5: the stream and control interfaces of configuration 0.
void DiscoverInterfaces(private_handle_t* handle, libusb_device* device)
{
    libusb_device_descriptor descriptor{};
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
        libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS || config == nullptr) {
        return;
    }
    handle->interfaceCount = config->bNumInterfaces;
    bool streamFound = false;
    int inInterface = -1;
    int outInterface = -1;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                switch (setting.endpoint[e].bEndpointAddress) {
                case kStreamEndpoint:
                    handle->streamInterface = setting.bInterfaceNumber;
                    streamFound = true;
                    break;
                case kControlInEndpoint:
                    inInterface = setting.bInterfaceNumber;
                    break;
                case kControlOutEndpoint:
                    outInterface = setting.bInterfaceNumber;
                    break;
                default:
                    break;
                }
            }
        }
    }
    handle->controlInterface =
        inInterface >= 0 && inInterface == outInterface ? static_cast<uint32_t>(inInterface) : 0;
    if (!streamFound) {
        handle->streamInterface = kDefaultStreamInterface;
    }
    libusb_free_config_descriptor(config);
}

// Step E5 for a camera whose serial number was never programmed: the
// serial number of its configuration ROM, as eight hexadecimal digits.
std::string ProgrammedSerial(usb_device_t key, libusb_device* device, bool* opened)
{
    *opened = HAL_UsbOpenCamera(&key, device, false) == kHalSuccess;
    if (!*opened) {
        return {};
    }
    uint32_t commandBase = 0;
    uint32_t vendorId = 0;
    uint32_t serialNumber = 0;
    uint32_t software = 0;
    uint32_t subSoftware = 0;
    std::vector<char> vendorName(kNameBufferBytes);
    std::vector<char> modelName(kNameBufferBytes);
    uint32_t vendorNameSize = kNameBufferBytes;
    uint32_t modelNameSize = kNameBufferBytes;
    if (HAL_UsbVendorGetConfigInfo(key.handle, &commandBase, &vendorId, &serialNumber, &software,
                                   &subSoftware, vendorName.data(), modelName.data(),
                                   &vendorNameSize, &modelNameSize) != kHalSuccess) {
        serialNumber = 0;
    }
    HAL_UsbFreeHandle(key.handle);
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", serialNumber);
    return text;
}

// The registry entry that a device at this bus number and address became
// when it was found, when it is still known and present. Under the
// registry mutex.
const usb_device_t* EntryAt(const usb_registry_t& registry, uint8_t bus, uint8_t address)
    QV2_REQUIRES(registry.registryMutex)
{
    for (const usb_device_t& entry : registry.devices) {
        if (!entry.gone && entry.busNumber == bus && entry.deviceAddress == address) {
            return &entry;
        }
    }
    return nullptr;
}

// Step E4 for one device: true when the scan found a camera, with its key
// in `found`, or counts a new one in `changes`. Under the registry mutex.
void ScanDevice(usb_registry_t& registry, libusb_device* device,
                std::vector<std::pair<uint32_t, std::string>>* found, uint32_t* changes)
    QV2_REQUIRES(registry.registryMutex)
{
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS ||
        descriptor.idVendor != Quilvex2::Settings::kUsbVendorId ||
        descriptor.idProduct > kMaxProductId) {
        return;
    }
    const uint8_t bus = libusb_get_bus_number(device);
    const uint8_t address = libusb_get_device_address(device);
    // A device that cannot be opened or read now is not an absent one: the
    // camera it was keeps its entry.
    auto unreadable = [&]() QV2_REQUIRES(registry.registryMutex) {
        if (const usb_device_t* known = EntryAt(registry, bus, address); known != nullptr) {
            found->emplace_back(known->vendorId, known->serial);
        }
    };
    libusb_device_handle* temporary = nullptr;
    if (libusb_open(device, &temporary) != LIBUSB_SUCCESS) {
        unreadable();
        return;
    }
    unsigned char serial[kSerialBufferBytes] = {};
    const int read = libusb_get_string_descriptor_ascii(temporary, descriptor.iSerialNumber, serial,
                                                        sizeof(serial) - 1);
    libusb_close(temporary);
    if (read < 1) {
        unreadable();
        return;
    }
    usb_device_t entry;
    entry.vendorId = descriptor.idVendor;
    entry.serial = reinterpret_cast<const char*>(serial);
    entry.deviceAddress = address;
    entry.busNumber = bus;
    if (entry.serial == kUnprogrammedSerial) {
        if (!HAL_UsbAcceptUnprogrammed()) {
            return;
        }
        bool opened = false;
        std::string programmed = ProgrammedSerial(entry, device, &opened);
        if (!opened) {
            return;
        }
        entry.serial = std::move(programmed);
    }
    const auto key = std::make_pair(entry.vendorId, entry.serial);
    for (const usb_removed_t& removed : registry.recentlyRemoved) {
        if (removed.vendorId == key.first && removed.serial == key.second) {
            return;
        }
    }
    for (usb_device_t& known : registry.devices) {
        if (SameCamera(known, key.first, key.second)) {
            found->push_back(key);
            return;
        }
    }
    if (HAL_UsbOpenCamera(&entry, device, true) != kHalSuccess) {
        return;  // tried again at the next scan
    }
    ++*changes;
    found->push_back(key);
    usb_device_t& added = registry.devices.back();
    added.handle->usbVersion = descriptor.bcdUSB;
    HAL_UsbAddReference(&added, UsbReference::kOpen);
}

// The scan, under the registry mutex.
HALError ScanLocked(usb_registry_t& registry, uint32_t* changes)
    QV2_REQUIRES(registry.registryMutex)
{
    *changes = 0;
    if (!EnsureContext(registry)) {
        return kHalFailure;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(registry.context, &list);
    if (count < 0) {
        ReleaseContextIfIdle(registry);
        return kHalFailure;
    }
    std::vector<std::pair<uint32_t, std::string>> found;
    for (ssize_t i = 0; i < count; ++i) {
        ScanDevice(registry, list[i], &found, changes);
    }
    registry.recentlyRemoved.clear();
    for (usb_device_t& entry : registry.devices) {
        const bool seen = std::any_of(found.begin(), found.end(), [&](const auto& key) {
            return SameCamera(entry, key.first, key.second);
        });
        if (!seen && !entry.gone) {
            HAL_UsbMarkGone(&entry);
            ++*changes;
        }
    }
    libusb_free_device_list(list, 1);
    ReleaseContextIfIdle(registry);
    return kHalSuccess;
}

void EventThread(libusb_context* context, uint64_t generation)
{
    usb_registry_t& registry = HAL_UsbRegistry();
    while (g_eventThreadGeneration.load() == generation) {
        struct timeval slice = kEventSlice;
        int completed = 0;
        int result;
        {
            Quilvex2::RecursiveLockGuard lock(registry.contextMutex);
            result = libusb_handle_events_timeout_completed(context, &slice, &completed);
        }
        if (result != LIBUSB_SUCCESS) {
            std::this_thread::yield();
        }
    }
}

// The monitors share one event thread: the first starts it, the last stops it.
void StartEventThread()
{
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    if (g_eventThreadUsers++ == 0 && EnsureContext(registry)) {
        try {
            registry.eventThread =
                std::thread(EventThread, registry.context, g_eventThreadGeneration.load());
        } catch (const std::system_error&) {
            // No event thread: the monitor still follows the bus, and streams
            // get no completions until a later monitor starts one.
        }
    }
}

void StopEventThread()
{
    usb_registry_t& registry = HAL_UsbRegistry();
    std::thread thread;
    {
        Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
        if (--g_eventThreadUsers == 0) {
            ++g_eventThreadGeneration;
            thread = std::move(registry.eventThread);
        }
    }
    if (thread.joinable()) {
        thread.join();
    }
}

bool Running(usb_monitor_t* monitor)
{
    Quilvex2::LockGuard lock(monitor->mutex);
    return monitor->running;
}

void MonitorThread(usb_monitor_t* monitor)
{
    if (!HAL_IsUsbEnabled()) {
        return;
    }
    StartEventThread();
    // Every scan counts its changes, the first one too: a camera that left
    // between the caller's enumeration and this thread's start is reported.
    while (Running(monitor)) {
        uint32_t changes = 0;
        const HALError scan = HAL_UsbEnumerate(&changes);
        if (scan == kHalSuccess && changes > 0 && Running(monitor)) {
            for (uint32_t i = 0; i < changes; ++i) {
                monitor->callback(kHalBusReset, monitor->callbackContext, kHalBusUsb, 0, 0);
            }
        }
        // Also after a failed scan, so that a bus that cannot be listed does
        // not keep a processor busy.
        Quilvex2::UniqueLock lock(monitor->mutex);
        monitor->wake.wait_for(lock, kMonitorPeriod,
                               [&]() QV2_REQUIRES(monitor->mutex) { return !monitor->running; });
    }
    StopEventThread();
}

// The handles of the registry's entries, for the check every operation
// makes. Kept apart from the registry mutex, which a scan holds through
// device I/O (opens, lock probes, ROM reads), so that register access on a
// running camera never waits behind a scan.
Quilvex2::Mutex g_registryHandlesMutex;
std::unordered_set<HALUsbDevice> g_registryHandles QV2_GUARDED_BY(g_registryHandlesMutex);

void SetRegistryHandle(HALUsbDevice camera, bool listed)
{
    Quilvex2::LockGuard lock(g_registryHandlesMutex);
    if (listed) {
        g_registryHandles.insert(camera);
    } else {
        g_registryHandles.erase(camera);
    }
}

// Whether `camera` is a handle of the registry. A stand-in that a test
// gives the adapters in place of one (a record of the seam's table, a
// placeholder) reaches no device of this layer: it answers as a layer
// without cameras does, and is never read as a handle record.
bool IsRegistryHandle(HALUsbDevice camera)
{
    Quilvex2::LockGuard lock(g_registryHandlesMutex);
    return g_registryHandles.count(camera) != 0;
}

// The USB3 Vision probe of a handle the layer has just opened.
bool ProbeU3V(HALUsbDevice camera)
{
    if (!HAL_UsbU3VEnabled()) {
        return false;
    }
    uint8_t bootstrap[kU3VProbeBytes] = {};
    return U3VMemRead(camera, 0, bootstrap, kU3VProbeBytes) == kHalSuccess;
}

bool UsesU3V(HALUsbDevice camera)
{
    return camera->isU3V && HAL_UsbU3VEnabled();
}

uint64_t MemoryAddress(uint32_t addressLow, uint16_t addressHigh)
{
    return (static_cast<uint64_t>(addressHigh) << 32) | addressLow;
}

// The checks both block operations make, then the handle's path.
template <typename Data, typename Vendor, typename U3V>
HALError BlockOperation(HALUsbDevice camera, Data* data, uint32_t count, Vendor vendor, U3V u3v)
{
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    if (data == nullptr) {
        return kHalTransferFailure;
    }
    if (!UsesU3V(camera)) {
        return vendor();
    }
    // A USB3 Vision length is 16 bits: a larger count is refused, not cut.
    if (count == 0 || count > kMaxU3VBlockQuadlets) {
        return kHalInvalidArgument;
    }
    return u3v(static_cast<uint16_t>(count * 4));
}

// Loads the registry with the library and tears it down at unload.
struct UsbLayerLifetime {
    UsbLayerLifetime() { HAL_UsbInitialize(); }
    ~UsbLayerLifetime() { HAL_UsbExit(); }
};
const UsbLayerLifetime g_lifetime;

}  // namespace

void HAL_UsbSetSeam(const UsbSeam* seam)
{
    g_seam.store(seam);
}

HALError HAL_UsbInitialize()
{
    usb_registry_t& registry = HAL_UsbRegistry();
    {
        Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
        if (!EnsureContext(registry)) {
            HAL_SetUsbLibraryReady(false);
            return kHalFailure;
        }
        // Every host controller shows at least its root hub: a system whose
        // list holds no device at all has no USB bus to serve or watch.
        libusb_device** list = nullptr;
        const ssize_t devices = libusb_get_device_list(registry.context, &list);
        if (devices >= 0) {
            libusb_free_device_list(list, 1);
        }
        if (devices <= 0) {
            ReleaseContextIfIdle(registry);
            HAL_SetUsbLibraryReady(false);
            return kHalFailure;
        }
    }
    const HALError result = HAL_UsbEnumerate(nullptr);
    // A scan that did not run (USB switched off) leaves the context to release.
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    ReleaseContextIfIdle(registry);
    return result;
}

void HAL_UsbExit()
{
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    registry.recentlyRemoved.clear();
    for (usb_device_t& entry : registry.devices) {
        SetRegistryHandle(entry.handle, false);
        HAL_UsbFreeHandle(entry.handle);
    }
    registry.devices.clear();
    if (registry.context != nullptr && g_monitors == 0) {
        Quilvex2::RecursiveLockGuard contextLock(registry.contextMutex);
        libusb_exit(registry.context);
        registry.context = nullptr;
    }
}

HALError HAL_UsbEnumerate(uint32_t* changes)
{
    if (!HAL_IsUsbEnabled()) {
        return kHalFailure;
    }
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    uint32_t count = 0;
    const HALError result = ScanLocked(registry, &count);
    if (changes != nullptr) {
        *changes = count;
    }
    return result;
}

HALError HAL_UsbOpenCamera(usb_device_t* record, libusb_device* device, bool registerIt)
{
    if (record == nullptr) {
        return kHalNoDevice;
    }
    if (device == nullptr) {
        return kHalTransferFailure;
    }
    auto* handle = new (std::nothrow) private_handle_t;
    if (handle == nullptr) {
        return kHalFailure;
    }
    record->handle = handle;
    handle->device = record;
    if (libusb_open(device, &handle->usbHandle) != LIBUSB_SUCCESS ||
        HAL_UsbOpenLock(handle) != kHalSuccess) {
        HAL_UsbFreeHandle(handle);
        record->handle = nullptr;
        return kHalFailure;
    }
    DiscoverInterfaces(handle, device);
    if (registerIt) {
        usb_registry_t& registry = HAL_UsbRegistry();
        Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
        registry.devices.push_back(*record);
        handle->device = &registry.devices.back();
        SetRegistryHandle(handle, true);
    }
    handle->isU3V = ProbeU3V(handle);
    return kHalSuccess;
}

void HAL_UsbFreeHandle(private_handle_t* handle)
{
    if (handle == nullptr) {
        return;
    }
    if (handle->usbHandle != nullptr) {
        libusb_close(handle->usbHandle);
    }
    HAL_UsbCloseLock(handle);
    delete handle;
}

HALError HAL_UsbGetCameras(HALUsbDevice* cameras, uint32_t* count)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getCameras(cameras, count);
    }
    if (count == nullptr || (cameras == nullptr && *count > 0)) {
        return kHalInvalidArgument;
    }
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    HAL_UsbEnumerate(nullptr);
    uint32_t stored = 0;
    for (usb_device_t& entry : registry.devices) {
        if (stored == *count) {
            break;  // the caller's list is full
        }
        if (!entry.gone) {
            HAL_UsbAddReference(&entry, UsbReference::kOpen);
            cameras[stored++] = entry.handle;
        }
    }
    *count = stored;
    return kHalSuccess;
}

HALError HAL_UsbGetCameraCount(uint32_t* count)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    HAL_UsbEnumerate(nullptr);
    *count = static_cast<uint32_t>(std::count_if(registry.devices.begin(), registry.devices.end(),
                                                 [](const usb_device_t& e) { return !e.gone; }));
    return kHalSuccess;
}

HALError HAL_UsbCloseCamera(HALUsbDevice camera)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->closeCamera(camera);
    }
    if (camera == nullptr) {
        return kHalNoDevice;
    }
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    // Only a handle of the registry is closed here: one that is no longer in
    // it (freed, or torn down at unload) is not touched.
    auto entry = std::find_if(registry.devices.begin(), registry.devices.end(),
                              [&](const usb_device_t& e) { return e.handle == camera; });
    if (entry == registry.devices.end()) {
        return kHalNoDevice;
    }
    HAL_UsbReleaseReference(&*entry, UsbReference::kOpen);
    if (entry->useCount <= 1 && entry->gone) {
        registry.recentlyRemoved.push_back({entry->vendorId, entry->serial});
        SetRegistryHandle(entry->handle, false);
        HAL_UsbFreeHandle(entry->handle);
        registry.devices.erase(entry);
        ReleaseContextIfIdle(registry);
    }
    return kHalSuccess;
}

HALError HAL_UsbRegisterBusEvents(usb_monitor_t** monitor, HALBusEventCallback callback,
                                  void* context)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->registerBusEvents(monitor, callback, context);
    }
    if (monitor == nullptr || callback == nullptr) {
        return kHalInvalidArgument;
    }
    if (*monitor != nullptr) {
        return kHalBusy;
    }
    if (!HAL_IsUsbEnabled()) {
        return kHalSuccess;
    }
    auto* made = new (std::nothrow) usb_monitor_t;
    if (made == nullptr) {
        return kHalOutOfMemory;
    }
    made->callback = callback;
    made->callbackContext = context;
    {
        Quilvex2::LockGuard lock(made->mutex);  // before the thread that reads it exists
        made->running = true;
    }
    {
        usb_registry_t& registry = HAL_UsbRegistry();
        Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
        ++g_monitors;
    }
    // The layer polls whether or not libusb reports hot-plug events.
    libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG);
    try {
        made->thread = std::thread(MonitorThread, made);
    } catch (const std::system_error&) {
        delete made;
        usb_registry_t& registry = HAL_UsbRegistry();
        Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
        --g_monitors;
        ReleaseContextIfIdle(registry);
        return kHalOutOfMemory;
    }
    *monitor = made;
    return kHalSuccess;
}

HALError HAL_UsbDeregisterBusEvents(usb_monitor_t* monitor)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->deregisterBusEvents(monitor);
    }
    // A monitor is stopped also when USB was disabled after it started, so
    // that its threads do not outlive their record.
    if (monitor == nullptr) {
        return kHalSuccess;
    }
    {
        Quilvex2::LockGuard lock(monitor->mutex);
        monitor->running = false;
    }
    monitor->wake.notify_all();
    monitor->thread.join();
    delete monitor;
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    --g_monitors;
    ReleaseContextIfIdle(registry);
    return kHalSuccess;
}

HALError HAL_UsbReadQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                            uint32_t* value)
{
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    if (value == nullptr) {
        return kHalTransferFailure;
    }
    return UsesU3V(camera)
               ? U3VMemRead(camera, MemoryAddress(addressLow, addressHigh), value, sizeof(*value))
               : HAL_UsbVendorReadQuadlet(camera, addressLow, addressHigh, value);
}

HALError HAL_UsbWriteQuadlet(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                             uint32_t value)
{
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    return UsesU3V(camera)
               ? U3VMemWrite(camera, MemoryAddress(addressLow, addressHigh), &value, sizeof(value))
               : HAL_UsbVendorWriteQuadlet(camera, addressLow, addressHigh, value);
}

HALError HAL_UsbReadBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                          uint32_t* data, uint32_t count)
{
    return BlockOperation(
        camera, data, count,
        [&] { return HAL_UsbVendorReadBlock(camera, addressLow, addressHigh, data, count); },
        [&](uint16_t bytes) {
            return U3VMemRead(camera, MemoryAddress(addressLow, addressHigh), data, bytes);
        });
}

HALError HAL_UsbWriteBlock(HALUsbDevice camera, uint32_t addressLow, uint16_t addressHigh,
                           const uint32_t* data, uint32_t count)
{
    return BlockOperation(
        camera, data, count,
        [&] { return HAL_UsbVendorWriteBlock(camera, addressLow, addressHigh, data, count); },
        [&](uint16_t bytes) {
            return U3VMemWrite(camera, MemoryAddress(addressLow, addressHigh), data, bytes);
        });
}

HALError HAL_UsbGetConfigInfo(HALUsbDevice camera, uint32_t* commandRegisterBase,
                              uint32_t* vendorId, uint32_t* serialNumber,
                              uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                              char* vendorName, char* modelName, uint32_t* vendorNameSize,
                              uint32_t* modelNameSize)
{
    if (const auto* seam = g_seam.load(); seam != nullptr) {
        return seam->getConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                   unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                   modelName, vendorNameSize, modelNameSize);
    }
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    return UsesU3V(camera)
               ? U3VGetConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                  unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                  modelName, vendorNameSize, modelNameSize)
               : HAL_UsbVendorGetConfigInfo(camera, commandRegisterBase, vendorId, serialNumber,
                                            unitSoftwareVersion, unitSubSoftwareVersion, vendorName,
                                            modelName, vendorNameSize, modelNameSize);
}

HALError HAL_UsbGetAsyncTimeoutRetries(HALUsbDevice, uint32_t*, uint32_t*)
{
    return kHalSuccess;  // nothing is kept, nothing is written
}

HALError HAL_UsbSetAsyncTimeoutRetries(HALUsbDevice, uint32_t, uint32_t)
{
    return kHalSuccess;
}

HALError HAL_UsbInitializeIso(HALUsbDevice, const HALIsoSettings*)
{
    return kHalSuccess;
}

HALError HAL_UsbCleanupIso(HALUsbDevice, HALIsoSettings)
{
    return kHalSuccess;
}

HALError HAL_UsbStartIso(HALUsbDevice camera, HALBufferArray* buffers, HALBufferCallback callback,
                         void* userData)
{
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    HAL_UsbAddReference(camera->device, UsbReference::kStream);
    const HALError result = UsesU3V(camera)
                                ? U3VIsoStart(camera, buffers, callback, userData)
                                : HAL_UsbBulkStreamStart(camera, buffers, callback, userData);
    if (result != kHalSuccess) {
        HAL_UsbReleaseReference(camera->device, UsbReference::kStream);
    }
    return result;
}

HALError HAL_UsbFlushIso(HALUsbDevice)
{
    return kHalSuccess;
}

HALError HAL_UsbStopIso(HALUsbDevice camera)
{
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    // The camera stops sending whether or not this process started it.
    HAL_UsbWriteQuadlet(camera, kIsoEnableLow, kRegisterSpaceHigh, 0);
    const HALError result =
        HAL_UsbStreamIsU3V(camera) ? U3VIsoStop(camera) : HAL_UsbBulkStreamStop(camera);
    // Only a started stream holds a reference: a stop without a start must
    // not take one of the hand-outs' away.
    usb_registry_t& registry = HAL_UsbRegistry();
    Quilvex2::RecursiveLockGuard lock(registry.registryMutex);
    if (camera->device != nullptr && camera->device->streamCount > 0) {
        HAL_UsbReleaseReference(camera->device, UsbReference::kStream);
    }
    return result;
}

HALError HAL_UsbQueueBuffer(HALUsbDevice camera, HALBuffer* buffer)
{
    if (camera == nullptr || buffer == nullptr) {
        return kHalNoDevice;
    }
    return HAL_UsbStreamIsU3V(camera) ? U3VQueueBuffer(camera, buffer)
                                      : HAL_UsbBulkQueueBuffer(camera, buffer);
}

HALError HAL_UsbNotifyIsoStop(HALUsbDevice camera, bool)
{
    return camera == nullptr ? kHalInvalidArgument : kHalSuccess;
}

HALError HAL_UsbCheckDriverCompatibility(HALUsbDevice, const Quilvex2::QV2Version*, std::string*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetDriverDeviceName(HALUsbDevice, std::string&)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetSelfIds(HALUsbDevice, UsbSelfId*)
{
    return kHalNotSupported;
}

HALError HAL_UsbOpenEventChannel(HALUsbDevice, void**)
{
    return kHalNotSupported;
}

HALError HAL_UsbCloseEventChannel(HALUsbDevice, void**)
{
    return kHalNotSupported;
}

HALError HAL_UsbWaitForEvent(void*, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbReadEvent(void*, void*, uint64_t*, int32_t)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetEventId(const void*, uint64_t, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetEventData(const void*, uint64_t, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbFlushEvents(void*)
{
    return kHalNotSupported;
}

HALError HAL_UsbCancelEventWait(void*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetDriverType(HALUsbDevice, uint32_t* code)
{
    if (code == nullptr) {
        return kHalInvalidArgument;
    }
    *code = kHalDriverUsbNoKernelDriver;
    return kHalSuccess;
}

HALError HAL_UsbGetHostLinkSpeed(HALUsbDevice, uint32_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbReservedOperation(HALUsbDevice)
{
    return kHalNotImplemented;
}

HALError HAL_UsbGetLinkSpeed(HALUsbDevice camera, uint32_t* code)
{
    if (const auto* seam = g_seam.load(); seam != nullptr && seam->getLinkSpeed != nullptr) {
        return seam->getLinkSpeed(camera, code);
    }
    if (camera == nullptr || !IsRegistryHandle(camera)) {
        return kHalNoDevice;
    }
    if (code == nullptr) {
        return kHalInvalidArgument;
    }
    *code = camera->usbVersion >= 0x0300 ? kHalSpeedUsbSuper : kHalSpeedUsbHigh;
    return kHalSuccess;
}

HALError HAL_UsbGetLinkInfo(HALUsbDevice, uint32_t*)
{
    return kHalNotImplemented;
}

HALError HAL_UsbGetPortStatus(HALUsbDevice, uint32_t*)
{
    return kHalNotImplemented;
}

bool HAL_UsbIsU3VDevice(HALUsbDevice camera)
{
    return camera != nullptr && IsRegistryHandle(camera) && ProbeU3V(camera);
}

// Entries the layer offers beside those of the adapter's table; nothing in
// the library calls them.

HALError HAL_UsbGetEventCount(void*, uint64_t*)
{
    return kHalNotSupported;
}

HALError HAL_UsbGetReservedCounter(HALUsbDevice, uint64_t* value)
{
    if (value == nullptr) {
        return kHalInvalidArgument;
    }
    *value = 0;
    return kHalSuccess;
}

HALError HAL_UsbGetReservedFlags(HALUsbDevice, uint64_t* value)
{
    if (value != nullptr) {
        *value = 0;
    }
    return kHalSuccess;
}

HALError HAL_UsbReservedReset(HALUsbDevice)
{
    return kHalSuccess;
}

int HAL_UsbReadConfigRom(HALUsbDevice camera, uint32_t* rom)
{
    if (rom == nullptr || HAL_UsbReadBlock(camera, kUsbConfigRomLow, kUsbRegisterSpaceHigh, rom,
                                           kConfigRomQuadlets) != kHalSuccess) {
        return -1;
    }
    return static_cast<int>(kConfigRomQuadlets);
}
