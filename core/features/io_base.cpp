/*
 * Carries the register, block, GVCP and bus-setting calls of a camera object to one shared
 * hardware interface and turns the layer's status codes into Error values. The interface and two
 * register bases are shared state behind a mutex, installed by SetIO and dropped by ReleaseIO.
 * Quadlet, block, configuration and PHY calls go through Connect, which copies that state and
 * checks it; GVCP, speed, cycle timer and async calls take just a share of the interface and test
 * it for null. Bus calls run on these copies with the mutex free, so a slow camera does not block
 * SetIO or ReleaseIO.
 */
#include "core/features/io_base.h"

#include <algorithm>
#include <utility>

#include "core/error/internal_error.h"
#include "core/features/cycle_time.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

static constexpr char kErrorSource[] = "IOBase";

namespace {

constexpr char kNotConnected[] = "Camera object is not connected to a camera.";

// The text goes through "%s" because QV2_ERROR takes a format; a percent sign in the message would
// otherwise be read as a conversion.
InternalError NotConnected()
{
    return QV2_ERROR(ErrorType::NotConnected, "%s", kNotConnected);
}

// Both USB generations count alike here, as TransferBlock has to split blocks for either of them.
bool IsUsb(InterfaceType type)
{
    return type == InterfaceType::Usb2 || type == InterfaceType::Usb3;
}

/// Public bus speed to the layer's speed code, for BUSSPEED_S100 to BUSSPEED_S5000.
constexpr uint32_t kSpeedCodes[] = {kHalSpeedS100,    kHalSpeedS200,    kHalSpeedS400,
                                    kHalSpeedUsbHigh, kHalSpeedS800,    kHalSpeedS1600,
                                    kHalSpeedS3200,   kHalSpeedUsbSuper};

}  // namespace

IOBase::IOBase() = default;

// Gives up this object's share. Calling it after an earlier ReleaseIO is harmless, since the
// pointer is then already empty. An interface that other holders still share lives on.
IOBase::~IOBase()
{
    ReleaseIO();
}

// Installs interface and bases under one lock, so that Connect cannot pair a new interface with an
// old base. Nothing is validated here; a null interface or a kReleasedBase value is stored and
// refused later by Connect.
void IOBase::SetIO(std::shared_ptr<HardwareInterface> hardwareInterface, uint32_t registerBase,
                   uint32_t baseRegisterBase)
{
    LockGuard lock(mutex_);
    hardwareInterface_ = std::move(hardwareInterface);
    registerBase_ = registerBase;
    baseRegisterBase_ = baseRegisterBase;
    // Counts SetIO calls, not live connections: ReleaseIO leaves the number alone. Connecting,
    // releasing and connecting again raises it by 2, even if the same interface object comes back.
    ++connectionCount_;
}

void IOBase::ReleaseIO()
{
    // Declared outside the inner block so that it outlives the lock guard; declared inside, it
    // could run the interface's destructor with mutex_ held.
    std::shared_ptr<HardwareInterface> dropped;
    {
        LockGuard lock(mutex_);
        dropped = std::move(hardwareInterface_);
        // Marks both bases as unusable, so the getters return kReleasedBase after a release
        // instead of the address of the former camera.
        registerBase_ = kReleasedBase;
        baseRegisterBase_ = kReleasedBase;
    }
    // The last share (if this is it) goes outside the lock: the interface's
    // destructor may take locks of its own.
}

// Runs the checks of Connect on a copy that is then thrown away. The answer is a snapshot: another
// thread may release the interface right after it, so the register calls do not rely on an earlier
// CheckConnected but connect for themselves.
Error IOBase::CheckConnected()
{
    Connection connection;
    return Connect(&connection);
}

// Copies the three shared values together, then tests them in order: interface present, device
// handle valid, bases set. The copy is filled in even when a test fails, so callers must look at
// the Error before using it.
Error IOBase::Connect(Connection* connection)
{
    {
        LockGuard lock(mutex_);
        connection->hardwareInterface = hardwareInterface_;
        connection->registerBase = registerBase_;
        connection->baseRegisterBase = baseRegisterBase_;
    }
    // The checks run on the copy: the share keeps the interface alive for
    // the caller's bus call even when a ReleaseIO comes in between.
    if (!connection->hardwareInterface) {
        return NotConnected();
    }
    if (!connection->hardwareInterface->HasValidHandle()) {
        return QV2_ERROR(ErrorType::NotConnected,
                         "Hardware Interface does not have a valid device handle.");
    }
    // Either base being unset refuses the connection, whichever one the caller needs. This holds
    // for block transfers and PHY reads too, although they use neither base.
    if (connection->registerBase == kReleasedBase ||
        connection->baseRegisterBase == kReleasedBase) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid value parameter.");
    }
    return InternalError(ErrorType::Ok);
}

// Returns a share that may be null and whose device handle is not checked. Callers must test the
// pointer and keep the share for as long as they use the interface or a raw pointer taken from it.
std::shared_ptr<HardwareInterface> IOBase::CurrentInterface()
{
    LockGuard lock(mutex_);
    return hardwareInterface_;
}

uint32_t IOBase::GetRegisterBase()
{
    LockGuard lock(mutex_);
    return registerBase_;
}

uint32_t IOBase::GetBaseRegisterBase()
{
    LockGuard lock(mutex_);
    return baseRegisterBase_;
}

std::shared_ptr<HardwareInterface> IOBase::GetInterface()
{
    return CurrentInterface();
}

// Two equal readings mean that no SetIO came in between; they do not show that the camera is still
// connected, because a release does not change the count.
uint64_t IOBase::GetConnectionCount()
{
    LockGuard lock(mutex_);
    return connectionCount_;
}

// The offset counts from registerBase_. With a base of 0xF00000, offset 0x1F0 reads address
// 0xF001F0.
Error IOBase::ReadRegister(uint32_t offset, uint32_t* value)
{
    return ReadQuadletAt(Base::Command, offset, value);
}

Error IOBase::WriteRegister(uint32_t offset, uint32_t value, bool broadcast)
{
    return WriteQuadletAt(Base::Command, offset, value, broadcast);
}

// The offset counts from baseRegisterBase_, so the same offset can reach a different register than
// it does through ReadRegister.
Error IOBase::ReadBaseRegister(uint32_t offset, uint32_t* value)
{
    return ReadQuadletAt(Base::RegisterSpace, offset, value);
}

Error IOBase::WriteBaseRegister(uint32_t offset, uint32_t value)
{
    return WriteQuadletAt(Base::RegisterSpace, offset, value, false);
}

// Common path of both quadlet reads. The connection is tested before the pointer, so a null
// `value` on a disconnected object is reported as a connection error.
Error IOBase::ReadQuadletAt(Base base, uint32_t offset, uint32_t* value)
{
    Connection connection;
    const Error connected = Connect(&connection);
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    if (value == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid value parameter.");
    }
    const uint32_t address =
        (base == Base::Command ? connection.registerBase : connection.baseRegisterBase) + offset;
    // The layer writes into a local variable, so the caller's value stays unchanged on any
    // failure.
    unsigned read = 0;
    const HALError status =
        connection.hardwareInterface->ReadQuadlet(address, iidc::kRegisterSpaceHigh, &read);
    if (status == kHalSuccess) {
        *value = read;
        return InternalError(ErrorType::Ok);
    }
    // Counts failed bus accesses; refused connections and bad arguments return earlier and do not
    // count. The counter is atomic because mutex_ is not held here.
    readFailureCount_.fetch_add(1);
    if (status == kHalTimeout) {
        // The message names the offset the caller passed, not the full address that went to the
        // bus.
        return QV2_ERROR(ErrorType::Timeout, "Timeout reading register 0x%x. Error: 0x%x.", offset,
                         status);
    }
    return QV2_ERROR(ErrorType::LowLevelFailure,
                     "Low level failure reading register 0x%x. Error: 0x%x.", offset, status);
}

// Common path of both quadlet writes, with a single attempt. `broadcast` goes to the layer as
// given; WriteBaseRegister passes false.
Error IOBase::WriteQuadletAt(Base base, uint32_t offset, uint32_t value, bool broadcast)
{
    Connection connection;
    const Error connected = Connect(&connection);
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    const uint32_t address =
        (base == Base::Command ? connection.registerBase : connection.baseRegisterBase) + offset;
    const HALError status = connection.hardwareInterface->WriteQuadlet(
        address, iidc::kRegisterSpaceHigh, value, broadcast);
    if (status == kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    writeFailureCount_.fetch_add(1);
    if (status == kHalTimeout) {
        return QV2_ERROR(ErrorType::Timeout,
                         "Timeout writing register 0x%x with value 0x%x. Error: 0x%x.", offset,
                         value, status);
    }
    return QV2_ERROR(ErrorType::LowLevelFailure,
                     "Low level failure writing register 0x%x with value 0x%x. Error: 0x%x.",
                     offset, value, status);
}

// Takes a full address in two halves; unlike ReadRegister, it adds no register base. The lambda
// receives the low half first, the order in which TransferBlock passes it and the layer's
// ReadBlock expects it.
Error IOBase::ReadRegisterBlock(uint16_t addressHigh, uint32_t addressLow, uint32_t* quadlets,
                                uint32_t count)
{
    return TransferBlock(false, addressHigh, addressLow, quadlets, count,
                         [](HardwareInterface& hw, uint32_t low, uint16_t high, uint32_t* data,
                            uint32_t n) { return hw.ReadBlock(low, high, data, n); });
}

Error IOBase::WriteRegisterBlock(uint16_t addressHigh, uint32_t addressLow,
                                 const uint32_t* quadlets, uint32_t count)
{
    return TransferBlock(true, addressHigh, addressLow, quadlets, count,
                         [](HardwareInterface& hw, uint32_t low, uint16_t high,
                            const uint32_t* data,
                            uint32_t n) { return hw.WriteBlock(low, high, data, n); });
}

// One body for both directions. `Data` is a plain or a const quadlet pointer, so a write keeps its
// source const, and `transfer` does the actual bus call. `write` just selects the failure counter
// and the message texts, so it must agree with the lambda passed in.
template <typename Data, typename Transfer>
Error IOBase::TransferBlock(bool write, uint16_t addressHigh, uint32_t addressLow, Data quadlets,
                            uint32_t count, Transfer transfer)
{
    Connection connection;
    const Error connected = Connect(&connection);
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    // A null pointer is accepted with a count of 0, as there is nothing to copy then.
    if (quadlets == nullptr && count > 0) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid value parameter.");
    }
    // The reference stays valid to the end of the method because `connection` holds a share of the
    // interface.
    HardwareInterface& hw = *connection.hardwareInterface;
    std::atomic<uint32_t>& failures = write ? writeFailureCount_ : readFailureCount_;
    const char* const failedText = write ? "Block register write failed. Error: 0x%x."
                                         : "Block register read failed. Error: 0x%x.";

    if (IsUsb(hw.GetInterfaceType())) {
        // A USB camera takes at most 256 bytes per request. A time-out of one
        // chunk is reported like any other failure, as the whole block failed.
        for (uint32_t done = 0; done < count; done += kUsbBlockQuadlets) {
            // `done` counts quadlets, so the address moves by 4 * done bytes while the pointer
            // moves by `done` elements. With chunks of 64 quadlets, a count of 150 becomes 64, 64
            // and 22 quadlets at byte offsets 0, 256 and 512.
            const uint32_t chunk = std::min(kUsbBlockQuadlets, count - done);
            const HALError status =
                transfer(hw, addressLow + 4 * done, addressHigh, quadlets + done, chunk);
            if (status != kHalSuccess) {
                // The remaining chunks are skipped, but the earlier ones have already taken
                // effect: a failed write may leave the camera partly written, and a failed read
                // may leave the front of the buffer filled. One failed block adds one to the
                // counter, whatever its number of chunks.
                failures.fetch_add(1);
                return QV2_ERROR(ErrorType::LowLevelFailure, failedText, status);
            }
        }
        // Also reached with a count of 0, in which case the loop made no bus call.
        return InternalError(ErrorType::Ok);
    }

    // Other interfaces get the whole block as one request, whatever its length, and here a
    // time-out keeps its own error type.
    const HALError status = transfer(hw, addressLow, addressHigh, quadlets, count);
    if (status == kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    failures.fetch_add(1);
    if (status == kHalTimeout) {
        return QV2_ERROR(ErrorType::Timeout,
                         write ? "Timeout during block register write. Error: 0x%x."
                               : "Timeout during block register read. Error: 0x%x.",
                         status);
    }
    return QV2_ERROR(ErrorType::LowLevelFailure, failedText, status);
}

// Gives the GVCP methods a GigEInterface. `gige` is a raw pointer into the object that `holder`
// shares, so the caller must keep `holder` until its last use of `gige`. The device handle is not
// checked here, unlike in Connect.
Error IOBase::GigEAdapter(std::shared_ptr<HardwareInterface>* holder, GigEInterface** gige)
{
    *holder = CurrentInterface();
    if (!*holder) {
        return NotConnected();
    }
    if ((*holder)->GetInterfaceType() != InterfaceType::GigE) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "This function is only valid for GigE cameras.");
    }
    *gige = dynamic_cast<GigEInterface*>(holder->get());
    // The reported type and the C++ class are separate facts: an object may report GigE without
    // deriving from GigEInterface, and the cast then yields null.
    if (*gige == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Failed to determine if this is a GigE interface.");
    }
    return InternalError(ErrorType::Ok);
}

// Runs one GVCP call and maps its status. Both formats receive the status as their sole argument,
// so each must hold exactly one matching conversion. Methods whose messages also name an address
// do the mapping themselves. The read and write failure counters are not touched.
Error IOBase::GigECall(const std::function<HALError(GigEInterface&)>& call,
                       const char* timeoutFormat, const char* failureFormat)
{
    std::shared_ptr<HardwareInterface> holder;
    GigEInterface* gige = nullptr;
    const Error adapter = GigEAdapter(&holder, &gige);
    if (adapter != ErrorType::Ok) {
        return adapter;
    }
    const HALError status = call(*gige);
    if (status == kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    if (status == kHalTimeout) {
        return QV2_ERROR(ErrorType::Timeout, timeoutFormat, status);
    }
    return QV2_ERROR(ErrorType::LowLevelFailure, failureFormat, status);
}

// Written out instead of using GigECall because it repeats the write after a time-out and names
// address and value in its message.
Error IOBase::WriteGVCPRegister(uint32_t address, uint32_t value, bool broadcast)
{
    std::shared_ptr<HardwareInterface> holder;
    GigEInterface* gige = nullptr;
    const Error adapter = GigEAdapter(&holder, &gige);
    if (adapter != ErrorType::Ok) {
        return adapter;
    }
    HALError status = gige->WriteGVCPRegister(address, value, broadcast);
    if (status == kHalTimeout) {
        // One more attempt after a time-out; its answer alone decides.
        status = gige->WriteGVCPRegister(address, value, broadcast);
    }
    if (status == kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    // A time-out of the second attempt also ends here, so this method reports LowLevelFailure and
    // not Timeout; the status in the message still tells the two apart.
    return QV2_ERROR(ErrorType::LowLevelFailure,
                     "Low level failure writing GVCP register 0x%x with value 0x%x. Error: 0x%x.",
                     address, value, status);
}

// Makes a single attempt and, unlike WriteGVCPRegister, reports a time-out as Timeout. `value`
// goes straight to the adapter without a null check here.
Error IOBase::ReadGVCPRegister(uint32_t address, uint32_t* value)
{
    std::shared_ptr<HardwareInterface> holder;
    GigEInterface* gige = nullptr;
    const Error adapter = GigEAdapter(&holder, &gige);
    if (adapter != ErrorType::Ok) {
        return adapter;
    }
    const HALError status = gige->ReadGVCPRegister(address, value);
    if (status == kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    if (status == kHalTimeout) {
        return QV2_ERROR(ErrorType::Timeout, "Timeout reading GVCP register 0x%x. Error: 0x%x.",
                         address, status);
    }
    return QV2_ERROR(ErrorType::LowLevelFailure,
                     "Low level failure reading GVCP register 0x%x. Error: 0x%x.", address, status);
}

// The lambda may capture its arguments by reference because GigECall runs it before returning and
// does not store it. The block and memory methods below rely on the same.
Error IOBase::WriteGVCPRegisterBlock(uint32_t address, const uint32_t* values, uint32_t count)
{
    return GigECall(
        [&](GigEInterface& gige) { return gige.WriteGVCPRegisterBlock(address, values, count); },
        "Timeout during GVCP block register write. Error: 0x%x.",
        "GVCP block register write failed. Error: 0x%x.");
}

Error IOBase::ReadGVCPRegisterBlock(uint32_t address, uint32_t* values, uint32_t count)
{
    return GigECall(
        [&](GigEInterface& gige) { return gige.ReadGVCPRegisterBlock(address, values, count); },
        "Timeout during GVCP block register read. Error: 0x%x.",
        "GVCP block register read failed. Error: 0x%x.");
}

Error IOBase::WriteGVCPMemory(uint32_t address, const uint8_t* data, uint32_t length)
{
    return GigECall(
        [&](GigEInterface& gige) { return gige.WriteGVCPMemory(address, data, length); },
        "Timeout of GVCP block register write. Error: 0x%x.",
        "GVCP block register write failed. Error: 0x%x.");
}

Error IOBase::ReadGVCPMemory(uint32_t address, uint8_t* data, uint32_t length)
{
    return GigECall([&](GigEInterface& gige) { return gige.ReadGVCPMemory(address, data, length); },
                    "Timeout during GVCP block register read. Error: 0x%x.",
                    "GVCP block register read failed. Error: 0x%x.");
}

Error IOBase::DiscoverGigEPacketSize(uint32_t* packetSize)
{
    return GigECall([&](GigEInterface& gige) { return gige.DiscoverGigEPacketSize(packetSize); },
                    "Timeout during discover GigE packet size. Error: 0x%x.",
                    "Error discovering GigE packet size. Error: 0x%x.");
}

// Uses the enum value itself as the table index, so BUSSPEED_S100 must be 0 and the rows of
// kSpeedCodes must follow the enum's order. The range test guards the index; on false, `code` is
// left as it was.
bool IOBase::SpeedCode(BusSpeed speed, uint32_t* code)
{
    if (speed < BUSSPEED_S100 || speed > BUSSPEED_S5000) {
        return false;
    }
    *code = kSpeedCodes[speed];
    return true;
}

// The order of the tests decides the error when no interface is set: BUSSPEED_S_FASTEST gives
// LowLevelFailure, a speed outside the table gives InvalidParameter, and a valid speed gives
// NotConnected.
Error IOBase::SetBusSpeed(BusSpeed speed)
{
    const std::shared_ptr<HardwareInterface> hw = CurrentInterface();
    uint32_t code = 0;
    if (speed == BUSSPEED_S_FASTEST) {
        if (!hw) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "No Hardware Interface present.");
        }
        unsigned fastest = 0;
        if (hw->GetMaxBusSpeed(&fastest) != kHalSuccess) {
            return QV2_ERROR(ErrorType::LowLevelFailure, "Failed to read fastest Bus Speed.");
        }
        // The layer already answers in its own speed code, so this value must not go through
        // SpeedCode, which expects the public enum.
        code = fastest;
    } else if (!SpeedCode(speed, &code)) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The 1394 speed is invalid.");
    }
    if (!hw) {
        // Nothing can take the speed: saying it was set would be untrue.
        return NotConnected();
    }
    if (hw->SetBusSpeed(code) != kHalSuccess) {
        return QV2_ERROR(ErrorType::LowLevelFailure,
                         "There was an error writing speed to the HAL.");
    }
    return InternalError(ErrorType::Ok);
}

// Without an interface the answer is Unknown and not an error, so callers can compare the type
// without a connection check first.
InterfaceType IOBase::GetInterfaceType()
{
    const std::shared_ptr<HardwareInterface> hw = CurrentInterface();
    return hw ? hw->GetInterfaceType() : InterfaceType::Unknown;
}

// Valid for IEEE 1394 alone, as the cycle timer is read through IEEE1394Interface. The stamp is
// filled after every test has passed, so it keeps its old content on any error.
Error IOBase::GetCycleTime(TimeStamp* timeStamp)
{
    const std::shared_ptr<HardwareInterface> hw = CurrentInterface();
    if (!hw) {
        return NotConnected();
    }
    if (hw->GetInterfaceType() != InterfaceType::Ieee1394) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "This function is only valid for IEEE1394 cameras.");
    }
    auto* ieee1394 = dynamic_cast<IEEE1394Interface*>(hw.get());
    if (ieee1394 == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Failed to determine if this is a IEEE1394 interface.");
    }
    unsigned timer = 0;
    const HALError status = ieee1394->GetCycleTimer(&timer);
    if (status != kHalSuccess) {
        // A stale stamp must not pass for a fresh one.
        return QV2_ERROR(ErrorType::LowLevelFailure,
                         "Low level failure reading the cycle timer. Error: 0x%x.", status);
    }
    FillCycleTime(timer, timeStamp);
    return InternalError(ErrorType::Ok);
}

// The layer hands out time-out and retries together; the one not asked for lands in a local
// variable and is dropped.
Error IOBase::GetAsyncTimeout(uint32_t* timeout)
{
    uint32_t retries = 0;
    return ReadAsync(timeout, &retries, "Failed to get async timeout.");
}

Error IOBase::GetAsyncRetries(uint32_t* retries)
{
    uint32_t timeout = 0;
    return ReadAsync(&timeout, retries, "Failed to get async retries.");
}

// A null pointer tells WriteAsync which of the two values is not being set.
Error IOBase::SetAsyncTimeout(uint32_t timeout)
{
    return WriteAsync(&timeout, nullptr, "Failed to set async timeout.");
}

Error IOBase::SetAsyncRetries(uint32_t retries)
{
    return WriteAsync(nullptr, &retries, "Failed to set async retries.");
}

// Both pointers must be valid, which is why the getters pass a local for the value they do not
// need. Neither is written when the call fails.
Error IOBase::ReadAsync(uint32_t* timeout, uint32_t* retries, const char* failure)
{
    const std::shared_ptr<HardwareInterface> hw = CurrentInterface();
    if (!hw) {
        return NotConnected();
    }
    // Preset: some layers answer success without writing either value.
    unsigned t = 0;
    // With this preset, a layer that reports success but writes nothing yields 0 for both values.
    unsigned r = 0;
    if (hw->GetAsyncTimeoutRetries(&t, &r) != kHalSuccess) {
        return QV2_ERROR(ErrorType::Failed, "%s", failure);
    }
    *timeout = t;
    *retries = r;
    return InternalError(ErrorType::Ok);
}

// Changes one of two values that the layer accepts only as a pair, by reading the pair first. If
// the bus has time-out 1000 and retries 1, SetAsyncRetries(3) sends 1000 and 3.
Error IOBase::WriteAsync(const uint32_t* timeout, const uint32_t* retries, const char* failure)
{
    const std::shared_ptr<HardwareInterface> hw = CurrentInterface();
    if (!hw) {
        return NotConnected();
    }
    // 0 leaves the bus's value as it is: it is what a freshly made capture
    // configuration carries, and a time-out of 0 would fail every register
    // access at once (or, as a socket time-out, wait for ever), while no
    // retries would drop the bus's own defence against lost answers.
    if ((timeout != nullptr && *timeout == 0) || (retries != nullptr && *retries == 0)) {
        return InternalError(ErrorType::Ok);
    }
    // The layer takes both values: the one not given stays as the bus has
    // it, or becomes 0 when the bus cannot say.
    uint32_t currentTimeout = 0;
    uint32_t currentRetries = 0;
    // A failed read does not stop the write: the value the caller did give is still sent, and just
    // the write's own status decides the result.
    if (ReadAsync(&currentTimeout, &currentRetries, failure) != ErrorType::Ok) {
        currentTimeout = 0;
        currentRetries = 0;
    }
    if (hw->SetAsyncTimeoutRetries(timeout != nullptr ? *timeout : currentTimeout,
                                   retries != nullptr ? *retries : currentRetries) != kHalSuccess) {
        return QV2_ERROR(ErrorType::Failed, "%s", failure);
    }
    return InternalError(ErrorType::Ok);
}

Error IOBase::GetConfigInfo(uint32_t* commandRegisterOffset, uint32_t* vendorId,
                            uint32_t* serialNumber, uint32_t* unitSoftwareVersion,
                            uint32_t* unitSubSoftwareVersion, char* vendorName, char* modelName,
                            uint32_t* vendorNameLength, uint32_t* modelNameLength)
{
    Connection connection;
    const Error connected = Connect(&connection);
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    if (commandRegisterOffset == nullptr || vendorId == nullptr || serialNumber == nullptr ||
        vendorName == nullptr || modelName == nullptr || vendorNameLength == nullptr ||
        modelNameLength == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter.");
    }
    // The layer writes directly into the caller's buffers, without local copies as in
    // ReadQuadletAt, so their content must not be used after an error.
    const HALError status = connection.hardwareInterface->GetConfigInfo(
        commandRegisterOffset, vendorId, serialNumber, unitSoftwareVersion, unitSubSoftwareVersion,
        vendorName, modelName, vendorNameLength, modelNameLength);
    if (status == kHalSuccess) {
        return InternalError(ErrorType::Ok);
    }
    if (status == kHalTimeout) {
        return QV2_ERROR(ErrorType::Timeout,
                         "Timeout getting configuration information. Error: 0x%x.", status);
    }
    return QV2_ERROR(ErrorType::LowLevelFailure,
                     "Low level failure getting configuration information. Error: 0x%x.", status);
}

// Walks the ports of the local PHY and skips those with nothing connected. The first register read
// that fails ends the walk with LowLevelFailure, time-outs included.
Error IOBase::GetPhyPortCounterSum(uint32_t* sum)
{
    // PHY register map (page 0): register 2 holds the port count in its low
    // five bits; per port, register 8 is the status (bit 2 connected) and
    // register 12 the error counter.
    constexpr unsigned kPortCountRegister = 2;
    constexpr unsigned kPortStatusRegister = 8;
    constexpr unsigned kPortErrorRegister = 12;
    constexpr unsigned kConnected = 1u << 2;

    Connection connection;
    const Error connected = Connect(&connection);
    if (connected != ErrorType::Ok) {
        return QV2_ERROR_WRAP(connected);
    }
    HardwareInterface& hw = *connection.hardwareInterface;
    const auto phyFailed = [](HALError status) {
        return QV2_ERROR(ErrorType::LowLevelFailure, "Unable to read phy register. Error 0x%x",
                         status);
    };
    unsigned value = 0;
    HALError status = hw.ReadPhyRegister(0, 0, kPortCountRegister, &value);
    if (status != kHalSuccess) {
        return phyFailed(status);
    }
    // The mask drops the upper bits that share the register with the port count: a value of 0x23
    // gives 3, so ports 0, 1 and 2 are visited.
    const unsigned ports = value & 0x1F;
    for (unsigned port = 0; port < ports; ++port) {
        status = hw.ReadPhyRegister(0, port, kPortStatusRegister, &value);
        if (status != kHalSuccess) {
            return phyFailed(status);
        }
        // `value` holds the status register at this point and is reused for the error counter
        // below, so this test has to come before the next read.
        if ((value & kConnected) == 0) {
            continue;
        }
        status = hw.ReadPhyRegister(0, port, kPortErrorRegister, &value);
        if (status != kHalSuccess) {
            return phyFailed(status);
        }
        *sum += value;
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
