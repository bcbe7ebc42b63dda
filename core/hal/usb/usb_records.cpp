// The records every unit of the USB layer shares: the registry, the
// process-wide switches, the reference steps, the translation of libusb
// results and the acquiring and releasing of interfaces.
#include "core/hal/usb/usb_records.h"

#include <atomic>
#include <chrono>

#include "core/hal/kept_past_unload.h"
#include "core/hal/usb/usb_lock.h"

namespace {

// Read by every operation without a lock, so it is atomic.
std::atomic<uint8_t> g_u3vEnabled{1};

// Under the registry mutex.
uint8_t g_acceptUnprogrammed = 0;
bool g_repairUnprogrammed = false;  // kept for callers; nothing in the layer reads it

// Atomic, so the pause can be set and read from different threads without the registry mutex.
std::atomic<uint32_t> g_configRetryPauseMs{kUsbConfigRetryPauseMs};

// Five claims with a pause between them make four pauses, so an interface that stays busy costs at
// least 4 x 2 = 8 ms before the caller gets kHalBusy.
constexpr int kClaimAttempts = 5;
constexpr std::chrono::milliseconds kBusyPause{2};

}  // namespace

usb_registry_t& HAL_UsbRegistry()
{
    // Never destroyed: a monitor still registered at unload keeps using it,
    // and its event thread must not be destroyed while it runs.
    static usb_registry_t* registry = KeptPastUnload(new usb_registry_t);
    return *registry;
}

bool HAL_UsbU3VEnabled()
{
    return g_u3vEnabled.load() != 0;
}

bool HAL_UsbAcceptUnprogrammed()
{
    // The mutex is recursive, so a thread that already holds it, in the middle of registry work,
    // can ask for the switch without blocking itself.
    std::lock_guard<std::recursive_mutex> lock(HAL_UsbRegistry().registryMutex);
    return g_acceptUnprogrammed != 0;
}

bool HAL_UsbRepairUnprogrammed()
{
    std::lock_guard<std::recursive_mutex> lock(HAL_UsbRegistry().registryMutex);
    return g_repairUnprogrammed;
}

HALError HAL_UsbSetU3VEnabled(int enable)
{
    // Takes no registry mutex and leaves g_acceptUnprogrammed as it is. Only the low byte counts:
    // 1 stores 1, but 256 stores 0 and switches USB3 Vision off.
    g_u3vEnabled.store(static_cast<uint8_t>(enable));
    return kHalSuccess;
}

HALError HAL_UsbSetAcceptUnprogrammedSerial(int accept)
{
    std::lock_guard<std::recursive_mutex> lock(HAL_UsbRegistry().registryMutex);
    // An unprogrammed camera is read through vendor requests, which only
    // serve while USB3 Vision is off.
    if (HAL_UsbU3VEnabled()) {
        return kHalFailure;
    }
    g_acceptUnprogrammed = static_cast<uint8_t>(accept);
    return kHalSuccess;
}

HALError HAL_UsbSetRepairUnprogrammedSerial(bool repair)
{
    std::lock_guard<std::recursive_mutex> lock(HAL_UsbRegistry().registryMutex);
    if (g_acceptUnprogrammed == 0) {
        return kHalFailure;
    }
    if (repair) {
        g_repairUnprogrammed = true;
    }
    return kHalSuccess;
}

void HAL_UsbSetConfigRetryPause(uint32_t milliseconds)
{
    g_configRetryPauseMs.store(milliseconds);
}

uint32_t HAL_UsbConfigRetryPause()
{
    return g_configRetryPauseMs.load();
}

// The entry must not be null. The acquire load pairs with the release store in HAL_UsbMarkGone, so
// a thread that sees true also sees what the marking thread wrote before it. This lets
// HAL_UsbTakeLock test the entry while it holds a camera lock, when the registry mutex must not be
// taken.
bool HAL_UsbIsGone(const usb_device_t* entry)
{
    return __atomic_load_n(&entry->gone, __ATOMIC_ACQUIRE);
}

void HAL_UsbMarkGone(usb_device_t* entry)
{
    __atomic_store_n(&entry->gone, true, __ATOMIC_RELEASE);
}

// useCount rises with either kind, so it covers opens and streams together: one open followed by
// one stream adds 2 to useCount, 1 to openCount and 1 to streamCount. With an empty registry the
// entry is not touched, since the pointer may have outlived it.
void HAL_UsbAddReference(usb_device_t* entry, UsbReference kind)
{
    usb_registry_t& registry = HAL_UsbRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.registryMutex);
    if (entry == nullptr || registry.devices.empty()) {
        return;
    }
    ++entry->useCount;
    ++(kind == UsbReference::kOpen ? entry->openCount : entry->streamCount);
}

// Must be paired with an earlier HAL_UsbAddReference of the same kind, or the separate counts no
// longer add up to useCount. Reaching zero frees nothing here.
void HAL_UsbReleaseReference(usb_device_t* entry, UsbReference kind)
{
    usb_registry_t& registry = HAL_UsbRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.registryMutex);
    if (entry == nullptr || registry.devices.empty()) {
        return;
    }
    --entry->useCount;
    --(kind == UsbReference::kOpen ? entry->openCount : entry->streamCount);
}

HALError HAL_UsbTranslateError(int libusbResult)
{
    switch (libusbResult) {
    case LIBUSB_SUCCESS:
        return kHalSuccess;
    case LIBUSB_ERROR_IO:
        return kHalIoFailure;
    case LIBUSB_ERROR_INVALID_PARAM:
        return kHalInvalidArgument;
    case LIBUSB_ERROR_ACCESS:
        return kHalAccessDenied;
    case LIBUSB_ERROR_NO_DEVICE:
        return kHalNoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
        return kHalNotFound;
    case LIBUSB_ERROR_BUSY:
        return kHalBusy;
    case LIBUSB_ERROR_TIMEOUT:
        return kHalTimeout;
    case LIBUSB_ERROR_OVERFLOW:
        return kHalBufferTooSmall;
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return kHalNotSupported;
    case LIBUSB_ERROR_INTERRUPTED:
        return kHalNotImplemented;
    case LIBUSB_ERROR_NO_MEM:
        return kHalOutOfMemory;
    default:
        // Positive values land here too, so a transfer's byte count must not be passed in as if it
        // were a result.
        return kHalUsbError;
    }
}

HALError HAL_UsbAcquireInterface(libusb_device_handle* handle, int interfaceNumber, bool* detached)
{
    if (handle == nullptr) {
        return kHalInvalidArgument;
    }
    if (detached != nullptr) {
        *detached = false;
    }
    const int active = libusb_kernel_driver_active(handle, interfaceNumber);
    if (active == 1) {
        if (detached != nullptr) {
            *detached = true;
        }
        const int result = libusb_detach_kernel_driver(handle, interfaceNumber);
        // Not found means the driver left between the query and the detach; the interface is free
        // either way, so the claim goes ahead.
        if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND) {
            return HAL_UsbTranslateError(result);
        }
    } else if (active != 0) {
        // A failed query ends the call before any claim is tried.
        return HAL_UsbTranslateError(active);
    }
    for (int attempt = 1;; ++attempt) {
        const HALError result =
            HAL_UsbTranslateError(libusb_claim_interface(handle, interfaceNumber));
        // Only a busy interface is worth another try; success and other errors return at once, and
        // the fifth busy answer is returned as it is.
        if (result != kHalBusy || attempt == kClaimAttempts) {
            return result;
        }
        std::this_thread::sleep_for(kBusyPause);
    }
}

HALError HAL_UsbReleaseInterface(libusb_device_handle* handle, int interfaceNumber, bool reattach)
{
    if (handle == nullptr) {
        return kHalInvalidArgument;
    }
    const int result = libusb_release_interface(handle, interfaceNumber);
    if (result != LIBUSB_SUCCESS && result != LIBUSB_ERROR_NOT_FOUND) {
        return HAL_UsbTranslateError(result);
    }
    // The kernel driver can only come back once the claim is dropped, hence the order. A failed
    // reattach is reported even though the interface has been released.
    return reattach ? HAL_UsbTranslateError(libusb_attach_kernel_driver(handle, interfaceNumber))
                    : kHalSuccess;
}

HALError HAL_UsbAcquireInterfaces(HALUsbDevice camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    for (int number = 0; number < camera->interfaceCount; ++number) {
        if (HAL_UsbAcquireInterface(camera->usbHandle, number, nullptr) != kHalSuccess) {
            // Also covers interfaces not yet claimed: if number 1 of 3 fails, 0 is given back,
            // while libusb answers not found for 1 and 2, which HAL_UsbReleaseInterface accepts.
            HAL_UsbReleaseInterfaces(camera);
            return kHalFailure;
        }
    }
    return kHalSuccess;
}

HALError HAL_UsbReleaseInterfaces(HALUsbDevice camera)
{
    if (camera == nullptr) {
        return kHalInvalidArgument;
    }
    for (int number = 0; number < camera->interfaceCount; ++number) {
        // The result is dropped so that one failing interface does not keep the rest claimed.
        HAL_UsbReleaseInterface(camera->usbHandle, number, false);
    }
    return kHalSuccess;
}
