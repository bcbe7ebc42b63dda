// Register access for the function objects of one connected camera
// (properties, trigger, strobe, memory channels, ...): turns register offsets
// into bus addresses, performs quadlet and block transfers with one set of
// error rules, and counts failed reads and writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/hal/adapters/hardware_interface.h"
#include "quilvex2/bus_speed.h"
#include "quilvex2/error.h"
#include "quilvex2/time_stamp.h"

namespace Quilvex2 {

class GigEInterface;

class IOBase {
public:
    /// Both bases hold this while no interface is held.
    static constexpr uint32_t kReleasedBase = 0xDEADBEEF;
    /// USB block transfers go in chunks of at most this many quadlets.
    static constexpr uint32_t kUsbBlockQuadlets = 64;

    IOBase();
    virtual ~IOBase();
    IOBase(const IOBase&) = delete;
    IOBase& operator=(const IOBase&) = delete;

    /// Takes a share of `hardwareInterface` (dropping any previous one) and both bases.
    void SetIO(std::shared_ptr<HardwareInterface> hardwareInterface, uint32_t registerBase,
               uint32_t baseRegisterBase);
    /// Drops the interface and marks both bases released; the counters stay.
    void ReleaseIO();
    Error CheckConnected();

    // Quadlets relative to a base; messages quote the caller's offset.
    Error ReadRegister(uint32_t offset, uint32_t* value);
    Error WriteRegister(uint32_t offset, uint32_t value, bool broadcast = false);
    Error ReadBaseRegister(uint32_t offset, uint32_t* value);
    Error WriteBaseRegister(uint32_t offset, uint32_t value);

    // Blocks at absolute addresses; no base is added.
    Error ReadRegisterBlock(uint16_t addressHigh, uint32_t addressLow, uint32_t* quadlets,
                            uint32_t count);
    Error WriteRegisterBlock(uint16_t addressHigh, uint32_t addressLow, const uint32_t* quadlets,
                             uint32_t count);

    // GigE Vision only, at absolute GVCP addresses.
    Error WriteGVCPRegister(uint32_t address, uint32_t value, bool broadcast = false);
    Error ReadGVCPRegister(uint32_t address, uint32_t* value);
    Error WriteGVCPRegisterBlock(uint32_t address, const uint32_t* values, uint32_t count);
    Error ReadGVCPRegisterBlock(uint32_t address, uint32_t* values, uint32_t count);
    Error WriteGVCPMemory(uint32_t address, const uint8_t* data, uint32_t length);
    Error ReadGVCPMemory(uint32_t address, uint8_t* data, uint32_t length);
    Error DiscoverGigEPacketSize(uint32_t* packetSize);

    // Bus services.
    /// The layer's speed code of a fixed public speed (BUSSPEED_S100 to
    /// BUSSPEED_S5000); false for any other value.
    static bool SpeedCode(BusSpeed speed, uint32_t* code);
    Error SetBusSpeed(BusSpeed speed);
    /// IEEE 1394 only: the cycle fields of `timeStamp` from the cycle timer.
    Error GetCycleTime(TimeStamp* timeStamp);
    Error GetAsyncTimeout(uint32_t* timeout);
    Error GetAsyncRetries(uint32_t* retries);
    /// 0 leaves the bus's value unchanged (so register access cannot end up
    /// without a time-out or without retries).
    Error SetAsyncTimeout(uint32_t timeout);
    Error SetAsyncRetries(uint32_t retries);
    Error GetConfigInfo(uint32_t* commandRegisterOffset, uint32_t* vendorId, uint32_t* serialNumber,
                        uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                        char* vendorName, char* modelName, uint32_t* vendorNameLength,
                        uint32_t* modelNameLength);
    /// Adds the error counters of the connected PHY ports to `*sum`.
    Error GetPhyPortCounterSum(uint32_t* sum);

    /// The bus of the interface held now; Unknown while released.
    InterfaceType GetInterfaceType();

    uint32_t GetReadFailureCount() const { return readFailureCount_.load(); }
    uint32_t GetWriteFailureCount() const { return writeFailureCount_.load(); }
    void ResetReadFailureCount() { readFailureCount_.store(0); }
    void ResetWriteFailureCount() { writeFailureCount_.store(0); }

protected:
    /// The command-register base now held (kReleasedBase while released).
    uint32_t GetRegisterBase();
    /// The second base now held (kReleasedBase while released).
    uint32_t GetBaseRegisterBase();
    /// A share of the interface held now, or none: for the bus queries that
    /// IOBase does not wrap.
    std::shared_ptr<HardwareInterface> GetInterface();
    /// Counts the calls of SetIO: what an object learned of the camera holds
    /// only while this number stays the same.
    uint64_t GetConnectionCount();

private:
    /// What one call works with: a share of the interface, so that a
    /// concurrent ReleaseIO cannot free it during the call.
    struct Connection {
        std::shared_ptr<HardwareInterface> hardwareInterface;
        uint32_t registerBase = kReleasedBase;
        uint32_t baseRegisterBase = kReleasedBase;
    };
    enum class Base { Command, RegisterSpace };

    /// CheckConnected, handing out the connection it checked.
    Error Connect(Connection* connection);
    /// The interface held now, or none; without any check.
    std::shared_ptr<HardwareInterface> CurrentInterface();
    Error ReadQuadletAt(Base base, uint32_t offset, uint32_t* value);
    Error WriteQuadletAt(Base base, uint32_t offset, uint32_t value, bool broadcast);
    template <typename Data, typename Transfer>
    Error TransferBlock(bool write, uint16_t addressHigh, uint32_t addressLow, Data quadlets,
                        uint32_t count, Transfer transfer);
    /// One GigE adapter call with the usual answer mapping (11: time-out).
    Error GigECall(const std::function<HALError(GigEInterface&)>& call, const char* timeoutFormat,
                   const char* failureFormat);
    /// Both asynchronous values of the bus; `failure` is the message when it cannot say.
    Error ReadAsync(uint32_t* timeout, uint32_t* retries, const char* failure);
    /// Sets the given value (the other null) and keeps the bus's other one;
    /// a value of 0 changes nothing.
    Error WriteAsync(const uint32_t* timeout, const uint32_t* retries, const char* failure);
    /// The GigE adapter behind the interface, or the error that refuses the call.
    Error GigEAdapter(std::shared_ptr<HardwareInterface>* holder, GigEInterface** gige);

    // Guards hardwareInterface_, registerBase_, baseRegisterBase_ and
    // connectionCount_; never held across a bus call.
    Mutex mutex_;
    std::shared_ptr<HardwareInterface> hardwareInterface_ QV2_GUARDED_BY(mutex_);
    uint32_t registerBase_ QV2_GUARDED_BY(mutex_) = kReleasedBase;
    uint32_t baseRegisterBase_ QV2_GUARDED_BY(mutex_) = kReleasedBase;
    uint64_t connectionCount_ QV2_GUARDED_BY(mutex_) = 0;
    // Statistics, updated without the lock.
    std::atomic<uint32_t> readFailureCount_{0};
    std::atomic<uint32_t> writeFailureCount_{0};
};

}  // namespace Quilvex2
