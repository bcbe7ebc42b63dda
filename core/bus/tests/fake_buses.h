// Stand-ins for the IEEE 1394 and USB layers, installed through the layers'
// test tables: tests put cameras and ports on those buses, fail one camera's
// identity read, make the layers refuse, and raise bus resets. The GigE layer
// stays real (its tests run in a private network namespace).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/hal/hal_types.h"

namespace bus_test {

struct FakeCamera {
    uint32_t serialNumber = 0;
    std::string vendorName = "Fake Vendor";
    std::string modelName = "Fake Model";
    // Offset of the command registers from the register space base.
    uint32_t commandBaseOffset = 0xF00000;
    bool failIdentity = false;
    // IEEE 1394: the node number and port its self-IDs are read for.
    uint64_t node = 0;
    uint64_t port = 0;
    // USB: a USB 3 link (else USB 2).
    bool usb3 = false;
};

// One layer record handed to the bus master; kept until the test ends so
// that closes can be counted.
struct FakeRecord {
    int bus = 0;  // 0 IEEE 1394 camera, 1 USB camera, 2 IEEE 1394 port
    FakeCamera camera;
    unsigned port = 0;
    bool closed = false;
};

struct QuadletWrite {
    uint32_t addressLow;
    uint32_t value;
};

class FakeBuses {
public:
    /// Installs the tables, with empty buses.
    FakeBuses();
    /// Removes the tables.
    ~FakeBuses();

    void Set1394Cameras(std::vector<FakeCamera> cameras);
    void SetUsbCameras(std::vector<FakeCamera> cameras);
    void SetPorts(unsigned ports);
    void SetDevicesStatus(HALError status);
    void SetRegisterStatus(int bus, HALError status);
    /// Each camera listing waits this long first (a slow bus).
    void SetListDelay(std::chrono::milliseconds delay);

    /// Reports a bus reset as the IEEE 1394 layer does (both ids 0).
    void RaiseBusReset();
    /// Reports an event with the given ids on a bus.
    void RaiseEvent(int eventType, unsigned bus, int id1, int id2);

    /// Records made by the layers and not yet closed or freed.
    int OpenRecords();
    /// Registrations of the bus master with the 1394 and USB layers still in force.
    int LiveRegistrations();
    /// Registrations tried on each bus (0 IEEE 1394, 1 USB) and undone on each.
    int Registered(int bus);
    int Deregistered(int bus);
    std::vector<QuadletWrite> Writes();
    /// The serial number quadlet of every IEEE 1394 camera answers this (0:
    /// the camera's own serial number).
    void SetRomSerialOverride(uint32_t value);
    /// Every IEEE 1394 camera answers a quadlet read at `addressLow` with
    /// `value` (other addresses: the serial number quadlet or not supported).
    void SetRegister(uint32_t addressLow, uint32_t value);
    /// What the IEEE 1394 driver check answers, and its message (default:
    /// not supported, as the layer answers).
    void SetDriverCompatibility(HALError status, std::string message);
    /// IEEE 1394 camera listings done so far.
    int Listings();
    /// The topology map every IEEE 1394 camera reads (quadlets in host order;
    /// handed out in bus byte order), and what the read answers.
    void SetSelfIds(std::vector<uint32_t> quadlets, HALError status = kHalSuccess);
    /// Runs `hook` at the start of every IEEE 1394 bus-information read,
    /// outside the tables' lock, until an empty one replaces it.
    void SetBusInfoHook(std::function<void()> hook);

    // Internal to the tables.
    std::mutex mutex;
    std::vector<FakeCamera> cameras1394;
    std::vector<FakeCamera> camerasUsb;
    unsigned ports = 1;
    HALError devicesStatus = kHalSuccess;
    HALError registerStatus[2] = {kHalSuccess, kHalSuccess};
    int registered[2] = {0, 0};
    int deregistered[2] = {0, 0};
    std::chrono::milliseconds listDelay{0};
    std::vector<std::unique_ptr<FakeRecord>> records;
    std::vector<QuadletWrite> writes;
    uint32_t romSerialOverride = 0;
    std::map<uint32_t, uint32_t> registers;
    HALError driverStatus = kHalNotSupported;
    std::string driverMessage;
    int listings = 0;  // IEEE 1394 camera listings done
    std::vector<uint32_t> selfIds;
    HALError selfIdStatus = kHalSuccess;
    std::function<void()> busInfoHook;
    HALBusEventCallback callback = nullptr;
    void* context = nullptr;
};

}  // namespace bus_test
