/*
 * Replaces the IEEE 1394 and USB layers with two tables of functions that a FakeBuses installs
 * when it is constructed and takes out when it is destroyed. The functions carry no context, so
 * they find the current instance through a global pointer, and one instance serves at a time. A
 * listing turns the configured cameras into records whose addresses act as handles; closing marks
 * a record and keeps it, so tests can count what is still open. The setters, counters and table
 * functions share one mutex, which is released for delays, hooks and event callbacks.
 */
#include "core/bus/tests/fake_buses.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "core/hal/ieee1394/ieee1394_seam.h"
#include "core/hal/usb/usb_seam.h"
#include "core/iidc/iidc_registers.h"

namespace bus_test {

namespace {

FakeBuses* g_buses = nullptr;

FakeRecord* RecordOf(void* handle)
{
    return static_cast<FakeRecord*>(handle);
}

// Call with the mutex held. The handles handed out point into records that FakeBuses owns. Each
// record copies its camera, so a later change of the list does not alter a handle already open.
template <typename Handle>
HALError ListCameras(int bus, const std::vector<FakeCamera>& cameras, Handle* out,
                     uint64_t capacity, uint64_t* count)
{
    uint64_t n = 0;
    for (const FakeCamera& camera : cameras) {
        // A full output array cuts the list short and still reports success: three cameras with
        // room for two give two.
        if (n == capacity) {
            break;
        }
        auto record = std::make_unique<FakeRecord>();
        record->bus = bus;
        record->camera = camera;
        out[n++] = reinterpret_cast<Handle>(record.get());
        // Moving the pointer into the vector leaves the record where it is, so the handle taken
        // from it stays valid, also when the vector grows.
        g_buses->records.push_back(std::move(record));
    }
    *count = n;
    return kHalSuccess;
}

// Copies the delay under the lock and sleeps without it. Tests can then change cameras or read
// counters while a listing is held up.
void Delay()
{
    std::chrono::milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        delay = g_buses->listDelay;
    }
    std::this_thread::sleep_for(delay);
}

// The record is marked, not freed, so a handle used after its close still points at live memory,
// and closing twice changes no count.
HALError CloseRecord(void* handle)
{
    std::lock_guard<std::mutex> lock(g_buses->mutex);
    RecordOf(handle)->closed = true;
    return kHalSuccess;
}

HALError ConfigInfo(void* handle, uint32_t* base, uint32_t* vendorId, uint32_t* serial,
                    uint32_t* unitSoftware, uint32_t* unitSubSoftware, char* vendorName,
                    char* modelName, uint32_t* vendorSize, uint32_t* modelSize)
{
    std::lock_guard<std::mutex> lock(g_buses->mutex);
    const FakeCamera& camera = RecordOf(handle)->camera;
    // Fails before any output is written, as a camera that does not answer would.
    if (camera.failIdentity) {
        return kHalTimeout;
    }
    *base = camera.commandBaseOffset;
    *vendorId = 0;
    *serial = camera.serialNumber;
    *unitSoftware = 0;
    *unitSubSoftware = 0;
    // The sizes are read as buffer capacities and left unchanged. snprintf cuts a longer name to
    // fit and terminates it.
    std::snprintf(vendorName, *vendorSize, "%s", camera.vendorName.c_str());
    std::snprintf(modelName, *modelSize, "%s", camera.modelName.c_str());
    return kHalSuccess;
}

HALError Register(int bus, HALBusEventCallback callback, void* context)
{
    std::lock_guard<std::mutex> lock(g_buses->mutex);
    // Counted before the status is looked at, so a refused attempt counts too. The balance of
    // LiveRegistrations comes out at zero only if the caller also deregisters after a failure.
    ++g_buses->registered[bus];
    if (g_buses->registerStatus[bus] != kHalSuccess) {
        return g_buses->registerStatus[bus];
    }
    // One slot serves both buses, and the later registration replaces the earlier. A refused one
    // leaves the slot as it was.
    g_buses->callback = callback;
    g_buses->context = context;
    return kHalSuccess;
}

HALError Deregister(int bus)
{
    std::lock_guard<std::mutex> lock(g_buses->mutex);
    ++g_buses->deregistered[bus];
    return kHalSuccess;
}

// Entries are matched to the members of the seam by position, so their order has to follow its
// declaration. The lambdas capture nothing, which is what lets them convert to plain function
// pointers.
const Ieee1394Seam k1394Seam = {
    [](IEEE1394CameraInfo_t** cameras, uint64_t* count) {
        // Has to come before the lock: Delay takes the same mutex, which is not recursive.
        Delay();
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        ++g_buses->listings;
        // The count is passed twice, by value as the room in the array and by address for the
        // result.
        return ListCameras(0, g_buses->cameras1394, cameras, *count, count);
    },
    [](IEEE1394CameraInfo_t** devices, uint64_t* count) {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        if (g_buses->devicesStatus != kHalSuccess) {
            return g_buses->devicesStatus;
        }
        uint64_t n = 0;
        for (unsigned port = 0; port < g_buses->ports && n < *count; ++port) {
            auto record = std::make_unique<FakeRecord>();
            // Records of ports carry 2, those of 1394 cameras 0 and of USB cameras 1. Ports are
            // closed like cameras and count as open until then.
            record->bus = 2;
            record->port = port;
            devices[n++] = reinterpret_cast<IEEE1394CameraInfo_t*>(record.get());
            g_buses->records.push_back(std::move(record));
        }
        *count = n;
        return kHalSuccess;
    },
    [](void** registration, HALBusEventCallback callback, void* context) {
        *registration = nullptr;
        return Register(0, callback, context);
    },
    [](void*) { return Deregister(0); },
    [](IEEE1394CameraInfo_t* camera) { return CloseRecord(camera); },
    [](IEEE1394CameraInfo_t* camera) { return CloseRecord(camera); },
    [](IEEE1394CameraInfo_t* camera, uint32_t* base, uint32_t* vendorId, uint32_t* serial,
       uint32_t* unitSoftware, uint32_t* unitSubSoftware, char* vendorName, char* modelName,
       uint32_t* vendorSize, uint32_t* modelSize) {
        return ConfigInfo(camera, base, vendorId, serial, unitSoftware, unitSubSoftware, vendorName,
                          modelName, vendorSize, modelSize);
    },
    [](IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber, uint64_t* c) {
        // The hook is copied and run without the lock, so it may call the setters of FakeBuses.
        // The lock is taken again afterwards for the record.
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(g_buses->mutex);
            hook = g_buses->busInfoHook;
        }
        if (hook) {
            hook();
        }
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        *a = 0;
        *busNumber = RecordOf(camera)->port;
        *c = 0;
        return kHalSuccess;
    },
    [](IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t, uint32_t* value) {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        // Values from SetRegister win, even at the ROM address below. Apart from them, a single
        // address is answered: the quadlet at offset 0x10 of the configuration ROM, which holds
        // the serial number.
        if (const auto it = g_buses->registers.find(addressLow); it != g_buses->registers.end()) {
            *value = it->second;
            return kHalSuccess;
        }
        if (addressLow != Quilvex2::iidc::kConfigRomAddress + 0x10) {
            return kHalNotSupported;
        }
        *value = g_buses->romSerialOverride != 0 ? g_buses->romSerialOverride
                                                 : RecordOf(camera)->camera.serialNumber;
        return kHalSuccess;
    },
    [](IEEE1394CameraInfo_t*, uint32_t addressLow, uint16_t, uint32_t value, bool) {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        // Writes are logged in order and do not change what a read returns. A test that needs a
        // register to read back sets it with SetRegister.
        g_buses->writes.push_back({addressLow, value});
        return kHalSuccess;
    },
    [](IEEE1394CameraInfo_t*, HALBufferArray*, HALBufferCallback, void*) { return kHalSuccess; },
    [](IEEE1394CameraInfo_t*) { return kHalSuccess; },
    [](IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port, uint64_t* count,
       uint8_t* data) {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        if (g_buses->selfIdStatus != kHalSuccess) {
            return g_buses->selfIdStatus;
        }
        *node = RecordOf(camera)->camera.node;
        *port = RecordOf(camera)->camera.port;
        const std::vector<uint32_t>& quadlets = g_buses->selfIds;
        // A call without a buffer asks for the number of quadlets. With a buffer, the count coming
        // in limits the copy, and four bytes are needed per quadlet.
        if (data == nullptr) {
            *count = quadlets.size();
            return kHalSuccess;
        }
        *count = std::min<uint64_t>(*count, quadlets.size());
        for (uint64_t i = 0; i < *count; ++i) {
            for (int byte = 0; byte < 4; ++byte) {
                // Most significant byte first, whatever the host's byte order: 0x12345678 becomes
                // 12, 34, 56, 78.
                data[i * 4 + byte] = static_cast<uint8_t>(quadlets[i] >> (24 - 8 * byte));
            }
        }
        return kHalSuccess;
    },
    [](IEEE1394CameraInfo_t*, const Quilvex2::QV2Version*, std::string* message) {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        if (message != nullptr) {
            *message = g_buses->driverMessage;
        }
        return g_buses->driverStatus;
    },
};

const UsbSeam kUsbSeam = {
    [](HALUsbDevice* cameras, uint32_t* count) {
        Delay();
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        // The USB interface counts in 32 bits and ListCameras in 64, so the result goes through a
        // local variable.
        uint64_t n = 0;
        const HALError status = ListCameras(1, g_buses->camerasUsb, cameras, *count, &n);
        *count = static_cast<uint32_t>(n);
        return status;
    },
    [](HALUsbDevice camera) { return CloseRecord(camera); },
    [](usb_monitor_t** monitor, HALBusEventCallback callback, void* context) {
        *monitor = nullptr;
        return Register(1, callback, context);
    },
    [](usb_monitor_t*) { return Deregister(1); },
    [](HALUsbDevice camera, uint32_t* base, uint32_t* vendorId, uint32_t* serial,
       uint32_t* unitSoftware, uint32_t* unitSubSoftware, char* vendorName, char* modelName,
       uint32_t* vendorSize, uint32_t* modelSize) {
        return ConfigInfo(camera, base, vendorId, serial, unitSoftware, unitSubSoftware, vendorName,
                          modelName, vendorSize, modelSize);
    },
    [](HALUsbDevice camera, uint32_t* code) {
        std::lock_guard<std::mutex> lock(g_buses->mutex);
        *code = RecordOf(camera)->camera.usb3 ? kHalSpeedUsbSuper : kHalSpeedUsbHigh;
        return kHalSuccess;
    },
};

}  // namespace

// The pointer is set before the seams go in, so a call through them finds an instance.
FakeBuses::FakeBuses()
{
    g_buses = this;
    HAL_1394SetSeam(&k1394Seam);
    HAL_UsbSetSeam(&kUsbSeam);
}

// Reverse order of construction. The bus master has to be gone by now, because its shutdown still
// closes handles through the seams.
FakeBuses::~FakeBuses()
{
    HAL_1394SetSeam(nullptr);
    HAL_UsbSetSeam(nullptr);
    g_buses = nullptr;
}

// Takes effect at the next listing and raises no event. A test that wants the change noticed asks
// for a rescan or raises a reset.
void FakeBuses::Set1394Cameras(std::vector<FakeCamera> cameras)
{
    std::lock_guard<std::mutex> lock(mutex);
    cameras1394 = std::move(cameras);
}

void FakeBuses::SetUsbCameras(std::vector<FakeCamera> cameras)
{
    std::lock_guard<std::mutex> lock(mutex);
    camerasUsb = std::move(cameras);
}

void FakeBuses::SetPorts(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex);
    ports = count;
}

void FakeBuses::SetDevicesStatus(HALError status)
{
    std::lock_guard<std::mutex> lock(mutex);
    devicesStatus = status;
}

void FakeBuses::SetRegisterStatus(int bus, HALError status)
{
    std::lock_guard<std::mutex> lock(mutex);
    registerStatus[bus] = status;
}

void FakeBuses::SetListDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(mutex);
    listDelay = delay;
}

// Zero means no override, and reads then return the serial number of the camera behind the handle.
void FakeBuses::SetRomSerialOverride(uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex);
    romSerialOverride = value;
}

void FakeBuses::SetDriverCompatibility(HALError status, std::string message)
{
    std::lock_guard<std::mutex> lock(mutex);
    driverStatus = status;
    driverMessage = std::move(message);
}

void FakeBuses::SetRegister(uint32_t addressLow, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex);
    registers[addressLow] = value;
}

void FakeBuses::RaiseBusReset()
{
    RaiseEvent(kHalBusReset, kHalBus1394, 0, 0);
}

// The callback runs on the caller's thread and without the mutex, since it may call back into the
// fake, which would lock again. Before the first successful registration there is none, and the
// event is dropped.
void FakeBuses::RaiseEvent(int eventType, unsigned bus, int id1, int id2)
{
    HALBusEventCallback cb;
    void* ctx;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cb = callback;
        ctx = context;
    }
    if (cb != nullptr) {
        cb(eventType, ctx, bus, id1, id2);
    }
}

int FakeBuses::OpenRecords()
{
    std::lock_guard<std::mutex> lock(mutex);
    int open = 0;
    for (const auto& record : records) {
        open += record->closed ? 0 : 1;
    }
    return open;
}

// Sums both buses: a successful start gives 1 + 1 = 2, and after shutdown 2 - 2 = 0.
int FakeBuses::LiveRegistrations()
{
    std::lock_guard<std::mutex> lock(mutex);
    return registered[0] + registered[1] - deregistered[0] - deregistered[1];
}

int FakeBuses::Registered(int bus)
{
    std::lock_guard<std::mutex> lock(mutex);
    return registered[bus];
}

int FakeBuses::Deregistered(int bus)
{
    std::lock_guard<std::mutex> lock(mutex);
    return deregistered[bus];
}

// With a status other than success, a read reports that status and returns none of the quadlets.
void FakeBuses::SetSelfIds(std::vector<uint32_t> quadlets, HALError status)
{
    std::lock_guard<std::mutex> lock(mutex);
    selfIds = std::move(quadlets);
    selfIdStatus = status;
}

void FakeBuses::SetBusInfoHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex);
    busInfoHook = std::move(hook);
}

int FakeBuses::Listings()
{
    std::lock_guard<std::mutex> lock(mutex);
    return listings;
}

// Returns a copy, so a test can look through it while further writes are being logged.
std::vector<QuadletWrite> FakeBuses::Writes()
{
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
}

}  // namespace bus_test
