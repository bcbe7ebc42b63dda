// The fake libusb-1.0: the subset of libusb's API that the USB layer uses,
// over the simulated bus of fake_libusb.h. Asynchronous transfers complete
// only inside libusb_handle_events_timeout_completed, on the thread that
// handles events, as with the real library.
#include "tests/sim/usb/fake_libusb.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <libusb.h>

using Quilvex2::sim::FakeControlRequest;
using Quilvex2::sim::FakeUsbBus;
using Quilvex2::sim::FakeUsbDevice;
using Quilvex2::sim::FakeUsbInterface;
using Quilvex2::sim::FakeUsbStreamResult;

namespace {

// One place on the bus, with its faults and counts. Kept alive by the
// libusb_device objects that refer to it after an unplug.
struct Slot {
    // Calls that may take time copy this pointer under the state mutex and then call the device
    // with the mutex released, so an unplug meanwhile cannot destroy the device under them.
    std::shared_ptr<FakeUsbDevice> device;
    uint8_t bus = 0;
    uint8_t address = 0;
    // Cleared by RemoveLocked and not set again: a device plugged in later at the same address
    // gets a new Slot, so handles from before the unplug stay dead.
    bool present = true;
    std::map<int, int> busyClaims;  // interface -> claims left to refuse
    int failControls = 0;
    int controlError = 0;
    // Control transfers still to be answered one byte short. A transfer refused through
    // failControls does not use one up.
    int shortControls = 0;
    int failOpens = 0;
    int openError = 0;
    int failStrings = 0;
    int stringError = 0;
    std::set<int> kernelDrivers;
    std::vector<FakeControlRequest> trace;
    // Counts each LIBUSB_ERROR_BUSY given to a claim, whether a planned refusal, another handle or
    // a kernel driver caused it.
    int busyAnswered = 0;
    // Successful claims only; claiming again on a handle that already holds the interface is not
    // counted.
    int claims = 0;
    int detaches = 0;
};

}  // namespace

// Carries no state of its own: every context shares the one State, so two contexts see the same
// devices and the same pending transfers.
struct libusb_context {
    int unused = 0;
};

// A reference-counted view of a Slot. The count starts at 1 for the reference that State::devices
// holds; device lists, libusb_ref_device and open handles add theirs. Sharing the Slot keeps the
// descriptors readable after an unplug.
struct libusb_device {
    std::shared_ptr<Slot> slot;
    int references = 1;
};

// Holds one reference to its device from libusb_open to libusb_close. The claimed set belongs to
// the handle, so claims vanish with it.
struct libusb_device_handle {
    libusb_device* device = nullptr;
    std::set<int> claimed;
};

namespace {

// What the fake remembers of a submitted transfer: the moment its timeout counts from, and whether
// a cancellation was asked for. Cancelling only sets the flag; the transfer ends in the next
// CompleteRound.
struct Pending {
    std::chrono::steady_clock::time_point submitted;
    bool cancelled = false;
};

// The root hub every host controller shows, as the real library lists it:
// a bus with no device at all has no controller.
class RootHub : public FakeUsbDevice {
public:
    static constexpr uint16_t kVendorId = 0x1D6B;

    uint16_t VendorId() const override { return kVendorId; }
    uint16_t ProductId() const override { return 0x0002; }
    uint16_t UsbVersion() const override { return 0x0200; }
    std::string SerialText() const override { return "0000:00:14.0"; }
    // One interface, number 0 with alternate setting 0, and no endpoints.
    std::vector<FakeUsbInterface> Interfaces() const override { return {{0, 0, {}}}; }
    int Control(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t, unsigned) override
    {
        return LIBUSB_ERROR_PIPE;
    }
    int BulkOut(uint8_t, const uint8_t*, int, int* transferred, unsigned) override
    {
        *transferred = 0;
        return LIBUSB_ERROR_PIPE;
    }
    int BulkIn(uint8_t, uint8_t*, int, int* transferred, unsigned) override
    {
        *transferred = 0;
        return LIBUSB_ERROR_PIPE;
    }
    FakeUsbStreamResult StreamIn(uint8_t, uint8_t*, size_t) override
    {
        // A stall ends a transfer at once, whereas kNotYet would leave it pending on the hub.
        return {FakeUsbStreamResult::kStall, 0};
    }
};

struct State {
    // Needs no lock although the helper's name asks for one: the object is built inside TheState's
    // static initialisation, before another thread can reach it.
    State() { AddRootHubLocked(); }
    void AddRootHubLocked();

    // Guards every member below, every Slot and every handle's claims.
    mutable std::mutex mutex;
    std::condition_variable changed;  // a submission, cancellation or unplug
    // Has the same keys as `devices`; entries are added to and removed from both together, under
    // one lock.
    std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<Slot>> slots;
    std::map<std::pair<uint8_t, uint8_t>, libusb_device*> devices;  // the bus's own reference
    std::set<libusb_device_handle*> handles;
    std::deque<libusb_transfer*> pending;  // in submission order
    // Holds exactly the transfers in `pending`: the deque gives the order, this map the quick
    // lookup. Change both together.
    std::map<libusb_transfer*, Pending> pendingState;
    // Keyed by the address handed to the caller. The shared_ptr<void> still remembers how to
    // destroy the ConfigBlock it was made from, so erasing the entry frees the whole block.
    std::map<libusb_config_descriptor*, std::shared_ptr<void>> configs;
    int initError = 0;
    int inits = 0;
    int exits = 0;
    int freedWhilePending = 0;
};

State& TheState()
{
    static State* state = new State;  // never destroyed: exit handlers may still call in
    return *state;
}

using Key = std::pair<uint8_t, uint8_t>;

// Puts the hub at bus 1, address 1. That place must be empty, as it is in the constructor and
// after Reset's loop: overwriting an entry in `devices` would lose the bus's reference to the old
// object.
void State::AddRootHubLocked()
{
    auto slot = std::make_shared<Slot>();
    slot->device = std::make_shared<RootHub>();
    slot->bus = 1;
    slot->address = 1;
    slots[Key(1, 1)] = slot;
    auto* object = new libusb_device;
    object->slot = slot;
    devices[Key(1, 1)] = object;
}

// Under the state mutex.
std::shared_ptr<Slot> FindSlot(State& state, uint8_t bus, uint8_t address)
{
    auto found = state.slots.find(Key(bus, address));
    return found == state.slots.end() ? nullptr : found->second;
}

// Drops one reference and deletes the object at zero; null is ignored. The last reference can also
// destroy the Slot and the FakeUsbDevice while the mutex is held, so a device's destructor must
// not call back into the bus.
void UnrefLocked(libusb_device* device)
{
    if (device != nullptr && --device->references == 0) {
        delete device;
    }
}

// Unplugs a device: marks the shared Slot as gone, then drops the bus's entries. Open handles keep
// the Slot and learn of the unplug through PresentSlot. A key with nothing plugged in is left
// alone.
void RemoveLocked(State& state, Key key)  // a copy: the key may live in the erased node
{
    auto slot = state.slots.find(key);
    if (slot == state.slots.end()) {
        return;
    }
    slot->second->present = false;
    state.slots.erase(slot);
    auto device = state.devices.find(key);
    if (device != state.devices.end()) {
        UnrefLocked(device->second);
        state.devices.erase(device);
    }
    // Wakes a thread waiting for events, so that transfers orphaned by the unplug complete now and
    // not at the end of its wait.
    state.changed.notify_all();
}

// The slot of a handle's device when it is still plugged in, under the mutex.
Slot* PresentSlot(libusb_device_handle* handle)
{
    // A null handle counts as unplugged, so callers that rely on this test answer
    // LIBUSB_ERROR_NO_DEVICE for it.
    if (handle == nullptr || handle->device == nullptr || !handle->device->slot->present) {
        return nullptr;
    }
    return handle->device->slot.get();
}

// The direction is the top bit of the endpoint address: 0x81 is endpoint 1 towards the host, 0x01
// is endpoint 1 towards the device.
bool IsInEndpoint(unsigned char endpoint)
{
    return (endpoint & LIBUSB_ENDPOINT_IN) != 0;
}

// Translates a finished stream result. kNotYet is listed only to complete the switch:
// CompleteRound deals with it before it comes here.
libusb_transfer_status StatusOf(FakeUsbStreamResult::Kind kind)
{
    switch (kind) {
    case FakeUsbStreamResult::kData:
        return LIBUSB_TRANSFER_COMPLETED;
    case FakeUsbStreamResult::kTimedOut:
        return LIBUSB_TRANSFER_TIMED_OUT;
    case FakeUsbStreamResult::kStall:
        return LIBUSB_TRANSFER_STALL;
    case FakeUsbStreamResult::kOverflow:
        return LIBUSB_TRANSFER_OVERFLOW;
    case FakeUsbStreamResult::kError:
    case FakeUsbStreamResult::kNotYet:
        break;
    }
    return LIBUSB_TRANSFER_ERROR;
}

// The descriptors of one configuration, kept together so that
// libusb_free_config_descriptor can release them as one.
struct ConfigBlock {
    // The caller receives the address of this member, which is also the key in State::configs, so
    // the block must stay where it was allocated.
    libusb_config_descriptor config{};
    std::vector<libusb_interface> interfaces;
    // One inner vector for each interface, holding its alternate settings.
    std::vector<std::vector<libusb_interface_descriptor>> settings;
    // One inner vector for each alternate setting, counted across all interfaces: two interfaces
    // with 1 and 2 settings give three lists, at indexes 0, 1 and 2.
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
};

// One round of completions: every cancelled or orphaned transfer, and for
// each endpoint the pending transfers the device fills, oldest first, up to
// the first it has nothing for. Runs the callbacks outside the mutex.
int CompleteRound(State& state)
{
    // Finished transfers are collected under the lock and called back after it. A callback usually
    // submits again, which takes the same non-recursive mutex and would deadlock if called inside.
    std::vector<libusb_transfer*> done;
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        // Endpoints that had no data in this round. Later transfers on them are passed over, so
        // data cannot reach a younger transfer before an older one. The device is part of the key
        // because two devices can use the same endpoint number.
        std::set<std::pair<FakeUsbDevice*, unsigned char>> waiting;
        const auto now = std::chrono::steady_clock::now();
        for (auto it = state.pending.begin(); it != state.pending.end();) {
            libusb_transfer* transfer = *it;
            // This reference points into the map and is valid only until the erase below.
            Pending& pending = state.pendingState[transfer];
            Slot* slot = PresentSlot(transfer->dev_handle);
            bool complete = true;
            // Transfers that end without moving data, such as cancelled or timed-out ones, must
            // report 0 and not the length of an earlier use.
            transfer->actual_length = 0;
            // Tested before the unplug, so a transfer that was cancelled and then lost its device
            // reports the cancellation.
            if (pending.cancelled) {
                transfer->status = LIBUSB_TRANSFER_CANCELLED;
            } else if (slot == nullptr) {
                transfer->status = LIBUSB_TRANSFER_NO_DEVICE;
            } else {
                const auto endpointKey = std::make_pair(slot->device.get(), transfer->endpoint);
                if (waiting.count(endpointKey) != 0) {
                    // A passed-over transfer is not tested for its timeout either. If two
                    // transfers on 0x81 have both run past 100 ms, the first times out in this
                    // round and the second in the next.
                    complete = false;
                } else if (!IsInEndpoint(transfer->endpoint)) {
                    int moved = 0;
                    // BulkOut here and StreamIn below run with the state mutex held, unlike the
                    // synchronous calls. A device must not call the bus from them, and while it
                    // blocks there every other libusb call that takes the mutex waits.
                    const int result =
                        slot->device->BulkOut(transfer->endpoint, transfer->buffer,
                                              transfer->length, &moved, transfer->timeout);
                    // Every failure becomes the general error status, whatever code the device
                    // gave; the bytes it moved before failing are still reported.
                    transfer->status =
                        result == 0 ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_ERROR;
                    transfer->actual_length = moved;
                } else {
                    const FakeUsbStreamResult result =
                        slot->device->StreamIn(transfer->endpoint, transfer->buffer,
                                               static_cast<size_t>(std::max(transfer->length, 0)));
                    if (result.kind == FakeUsbStreamResult::kNotYet) {
                        waiting.insert(endpointKey);
                        // A timeout of 0 means wait without limit. With 100, a transfer submitted
                        // at 0 ms stays pending at 99 ms and completes as timed out at 100 ms or
                        // at the first round after it.
                        complete =
                            transfer->timeout != 0 &&
                            now - pending.submitted >= std::chrono::milliseconds(transfer->timeout);
                        // Only provisional while the transfer stays pending: a later round writes
                        // the status again.
                        transfer->status = LIBUSB_TRANSFER_TIMED_OUT;
                    } else {
                        transfer->status = StatusOf(result.kind);
                        // Limits the reported length to the buffer: a result of 600 bytes for a
                        // 512-byte transfer is reported as 512. The cast is sound because
                        // libusb_submit_transfer refuses negative lengths.
                        transfer->actual_length = static_cast<int>(
                            std::min(result.length, static_cast<size_t>(transfer->length)));
                    }
                }
            }
            if (complete) {
                done.push_back(transfer);
                // Forgotten before its callback runs; otherwise submitting the same transfer again
                // from the callback would be refused as busy.
                state.pendingState.erase(transfer);
                it = state.pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (libusb_transfer* transfer : done) {
        // Read before the callback, because the callback may free a transfer that does not have
        // this flag, and its memory could not be read afterwards.
        const bool freeAfter = (transfer->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (transfer->callback != nullptr) {
            transfer->callback(transfer);
        }
        if (freeAfter) {
            libusb_free_transfer(transfer);
        }
    }
    // Lets the event loop tell whether something completed and it can return without waiting.
    return static_cast<int>(done.size());
}

}  // namespace

namespace Quilvex2::sim {

// The methods below work on TheState() and not on members of this object, so the libusb functions
// see what they change.
FakeUsbBus& FakeUsbBus::Instance()
{
    static FakeUsbBus bus;
    return bus;
}

// Plugs in a device. One already at this place is unplugged first, the root hub at 1/1 included,
// and the new Slot starts with no faults and zero counts.
void FakeUsbBus::Add(uint8_t bus, uint8_t address, std::shared_ptr<FakeUsbDevice> device)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    RemoveLocked(state, Key(bus, address));
    auto slot = std::make_shared<Slot>();
    slot->device = std::move(device);
    slot->bus = bus;
    slot->address = address;
    state.slots[Key(bus, address)] = slot;
    auto* object = new libusb_device;
    object->slot = slot;
    state.devices[Key(bus, address)] = object;
}

void FakeUsbBus::Remove(uint8_t bus, uint8_t address)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    RemoveLocked(state, Key(bus, address));
}

// Unplugs everything and puts a fresh root hub back. Open handles stay open, and their pending
// transfers stay queued until event handling completes them as having no device.
void FakeUsbBus::Reset()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Takes the first entry anew each time, since RemoveLocked erases it and an iterator kept
    // across the call would be invalid.
    while (!state.slots.empty()) {
        RemoveLocked(state, state.slots.begin()->first);
    }
    state.AddRootHubLocked();
    state.initError = 0;
    state.inits = 0;
    state.exits = 0;
    state.freedWhilePending = 0;
}

namespace {

// Runs `change` on the slot at bus/address, when there is one.
template <typename Change> void WithSlot(uint8_t bus, uint8_t address, Change change)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // An empty place is passed over silently, so faults have to be set after Add. `change` runs
    // with the mutex held and must not call other bus methods.
    if (auto slot = FindSlot(state, bus, address); slot != nullptr) {
        change(*slot);
    }
}

// Gives 0 for an empty place too, so a count of 0 does not show that a device is there.
template <typename Read> int ReadSlot(uint8_t bus, uint8_t address, Read read)
{
    int value = 0;
    WithSlot(bus, address, [&](Slot& slot) { value = read(slot); });
    return value;
}

}  // namespace

// Sets the number of refusals for one interface and does not add to what is left; 0 ends them.
void FakeUsbBus::FailClaims(uint8_t bus, uint8_t address, int interfaceNumber, int times)
{
    WithSlot(bus, address, [&](Slot& slot) { slot.busyClaims[interfaceNumber] = times; });
}

// Makes the next `times` control transfers return `error` without reaching the device. They still
// appear in the control trace.
void FakeUsbBus::FailControls(uint8_t bus, uint8_t address, int times, int error)
{
    WithSlot(bus, address, [&](Slot& slot) {
        slot.failControls = times;
        slot.controlError = error;
    });
}

// Planned failures go first: with FailControls for 2 and ShortenControls for 1, transfers one and
// two fail and the third comes back short.
void FakeUsbBus::ShortenControls(uint8_t bus, uint8_t address, int times)
{
    WithSlot(bus, address, [&](Slot& slot) { slot.shortControls = times; });
}

void FakeUsbBus::FailOpens(uint8_t bus, uint8_t address, int times, int error)
{
    WithSlot(bus, address, [&](Slot& slot) {
        slot.failOpens = times;
        slot.openError = error;
    });
}

// Counts reads of any string index, so a read of the vendor or product text also uses one up.
void FakeUsbBus::FailStringReads(uint8_t bus, uint8_t address, int times, int error)
{
    WithSlot(bus, address, [&](Slot& slot) {
        slot.failStrings = times;
        slot.stringError = error;
    });
}

// While a driver is active on an interface, claims of it are answered busy until it is detached or
// switched off here.
void FakeUsbBus::SetKernelDriver(uint8_t bus, uint8_t address, int interfaceNumber, bool active)
{
    WithSlot(bus, address, [&](Slot& slot) {
        if (active) {
            slot.kernelDrivers.insert(interfaceNumber);
        } else {
            slot.kernelDrivers.erase(interfaceNumber);
        }
    });
}

// Unlike the counted faults, this one lasts: each libusb_init fails until it is set to 0 or the
// bus is reset.
void FakeUsbBus::FailInit(int error)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.initError = error;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on sending
// requests.
std::vector<FakeControlRequest> FakeUsbBus::ControlTrace(uint8_t bus, uint8_t address) const
{
    std::vector<FakeControlRequest> trace;
    WithSlot(bus, address, [&](Slot& slot) { trace = slot.trace; });
    return trace;
}

void FakeUsbBus::ClearControlTrace(uint8_t bus, uint8_t address)
{
    WithSlot(bus, address, [&](Slot& slot) { slot.trace.clear(); });
}

int FakeUsbBus::BusyClaims(uint8_t bus, uint8_t address) const
{
    return ReadSlot(bus, address, [](const Slot& slot) { return slot.busyAnswered; });
}

int FakeUsbBus::Claims(uint8_t bus, uint8_t address) const
{
    return ReadSlot(bus, address, [](const Slot& slot) { return slot.claims; });
}

int FakeUsbBus::Detaches(uint8_t bus, uint8_t address) const
{
    return ReadSlot(bus, address, [](const Slot& slot) { return slot.detaches; });
}

// Gathers the claims of all open handles on the device now at this place, in ascending order.
// Handles left from an unplugged device at the same address do not count.
std::vector<int> FakeUsbBus::ClaimedInterfaces(uint8_t bus, uint8_t address) const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    std::set<int> claimed;
    for (libusb_device_handle* handle : state.handles) {
        const Slot& slot = *handle->device->slot;
        if (slot.present && slot.bus == bus && slot.address == address) {
            claimed.insert(handle->claimed.begin(), handle->claimed.end());
        }
    }
    return {claimed.begin(), claimed.end()};
}

// Includes handles whose device is gone, which the count for one place leaves out; a handle not
// closed after an unplug shows up only here.
int FakeUsbBus::OpenHandles() const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<int>(state.handles.size());
}

int FakeUsbBus::OpenHandles(uint8_t bus, uint8_t address) const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<int>(std::count_if(
        state.handles.begin(), state.handles.end(), [&](libusb_device_handle* handle) {
            const Slot& slot = *handle->device->slot;
            return slot.present && slot.bus == bus && slot.address == address;
        }));
}

int FakeUsbBus::Inits() const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.inits;
}

int FakeUsbBus::Exits() const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.exits;
}

// A cancelled transfer still counts until event handling has taken it off the queue.
int FakeUsbBus::PendingTransfers() const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return static_cast<int>(state.pending.size());
}

int FakeUsbBus::TransfersFreedWhilePending() const
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.freedWhilePending;
}

}  // namespace Quilvex2::sim

// The libusb API. Every function keeps the signature of libusb.h.

int LIBUSB_CALL libusb_init(libusb_context** context)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // Fails before counting, so Inits() tells only the successful calls.
    if (state.initError != 0) {
        return state.initError;
    }
    ++state.inits;
    // A null pointer asks for the default context. Nothing is allocated for it, and libusb_exit
    // with null then deletes nothing.
    if (context != nullptr) {
        *context = new libusb_context;
    }
    return LIBUSB_SUCCESS;
}

// Only counts the call and frees the context. Devices, handles and pending transfers belong to the
// shared State and stay.
void LIBUSB_CALL libusb_exit(libusb_context* context)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.exits;
    delete context;
}

// Each listed device carries a reference for the caller, so it outlives an unplug until
// libusb_free_device_list is called with unrefDevices set or it is released singly.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    if (list == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // One entry more than there are devices: calloc leaves it null, and libusb_free_device_list
    // walks until it finds that null.
    auto** devices =
        static_cast<libusb_device**>(std::calloc(state.devices.size() + 1, sizeof(libusb_device*)));
    if (devices == nullptr) {
        return LIBUSB_ERROR_NO_MEM;
    }
    size_t count = 0;
    // The map is ordered by bus and then address, so devices are listed as 1/1, 1/5, 2/3, whatever
    // order they were plugged in.
    for (auto& [key, device] : state.devices) {
        ++device->references;
        devices[count++] = device;
    }
    *list = devices;
    return static_cast<ssize_t>(count);
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unrefDevices)
{
    if (list == nullptr) {
        return;
    }
    // With 0 only the array is freed, and the references stay with the caller.
    if (unrefDevices != 0) {
        std::lock_guard<std::mutex> lock(TheState().mutex);
        for (libusb_device** device = list; *device != nullptr; ++device) {
            UnrefLocked(*device);
        }
    }
    std::free(list);
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* device)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    ++device->references;
    return device;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* device)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    UnrefLocked(device);
}

// Reads without the lock: the bus number and address are set before the object can be found and do
// not change afterwards. The caller must hold a reference to the device.
uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* device)
{
    return device->slot->bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* device)
{
    return device->slot->address;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* device,
                                             libusb_device_descriptor* descriptor)
{
    if (device == nullptr || descriptor == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Answers for an unplugged device as well, since the libusb_device keeps its Slot alive.
    const FakeUsbDevice& fake = *device->slot->device;
    *descriptor = libusb_device_descriptor{};
    descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor->bcdUSB = fake.UsbVersion();
    descriptor->bMaxPacketSize0 = 64;
    descriptor->idVendor = fake.VendorId();
    descriptor->idProduct = fake.ProductId();
    // These three indexes are the ones libusb_get_string_descriptor_ascii answers; change them
    // together.
    descriptor->iManufacturer = 1;
    descriptor->iProduct = 2;
    descriptor->iSerialNumber = 3;
    descriptor->bNumConfigurations = 1;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* device, uint8_t configIndex,
                                             libusb_config_descriptor** config)
{
    if (device == nullptr || config == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // Agrees with the single configuration that the device descriptor announces.
    if (configIndex != 0) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    auto block = std::make_shared<ConfigBlock>();
    // Group the alternate settings by interface number, in descriptor order.
    std::vector<uint8_t> numbers;
    // groups[i] holds the settings of interface numbers[i]. Settings numbered 0, 1, 1, 2 give the
    // numbers 0, 1, 2 and groups of 1, 2 and 1.
    std::vector<std::vector<FakeUsbInterface>> groups;
    for (const FakeUsbInterface& setting : device->slot->device->Interfaces()) {
        auto found = std::find(numbers.begin(), numbers.end(), setting.number);
        if (found == numbers.end()) {
            numbers.push_back(setting.number);
            groups.emplace_back();
            // push_back may have moved the vector's storage, so the iterator has to be taken
            // again.
            found = numbers.end() - 1;
        }
        groups[static_cast<size_t>(found - numbers.begin())].push_back(setting);
    }
    block->settings.resize(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        for (const FakeUsbInterface& setting : groups[i]) {
            std::vector<libusb_endpoint_descriptor> endpoints;
            for (uint8_t address : setting.endpoints) {
                libusb_endpoint_descriptor endpoint{};
                endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
                endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
                endpoint.bEndpointAddress = address;
                // Every endpoint is described as bulk with 1024-byte packets, whatever USB version
                // the device reports.
                endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
                endpoint.wMaxPacketSize = 1024;
                endpoints.push_back(endpoint);
            }
            // Stored even when empty, so that there is one list for each setting and the index
            // used below stays in step.
            block->endpoints.push_back(std::move(endpoints));
            libusb_interface_descriptor descriptor{};
            descriptor.bLength = LIBUSB_DT_INTERFACE_SIZE;
            descriptor.bDescriptorType = LIBUSB_DT_INTERFACE;
            descriptor.bInterfaceNumber = setting.number;
            descriptor.bAlternateSetting = setting.alternate;
            descriptor.bNumEndpoints = static_cast<uint8_t>(setting.endpoints.size());
            block->settings[i].push_back(descriptor);
        }
    }
    // Point the records at each other only once every vector has its size.
    size_t endpointList = 0;
    // Visits the settings in the order in which the endpoint lists were stored, which is what lets
    // one running index match them.
    for (auto& settings : block->settings) {
        for (auto& descriptor : settings) {
            descriptor.endpoint = block->endpoints[endpointList++].data();
        }
        libusb_interface interface {};
        interface.altsetting = settings.data();
        interface.num_altsetting = static_cast<int>(settings.size());
        block->interfaces.push_back(interface);
    }
    block->config.bLength = LIBUSB_DT_CONFIG_SIZE;
    block->config.bDescriptorType = LIBUSB_DT_CONFIG;
    block->config.bNumInterfaces = static_cast<uint8_t>(block->interfaces.size());
    block->config.bConfigurationValue = 1;
    // Taken after the last push_back, since growing the vector would leave this pointer dangling.
    block->config.interface = block->interfaces.data();
    *config = &block->config;
    std::lock_guard<std::mutex> lock(TheState().mutex);
    // This entry is what keeps the block alive once the function returns; without it the caller's
    // pointer would dangle.
    TheState().configs[&block->config] = block;
    return LIBUSB_SUCCESS;
}

// Frees the descriptor with everything it points to. Null or a pointer not in the map erases
// nothing.
void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    TheState().configs.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device* device, libusb_device_handle** handle)
{
    if (device == nullptr || handle == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    Slot& slot = *device->slot;
    // Comes before the planned failures, so opening an unplugged device does not use one up.
    if (!slot.present) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (slot.failOpens > 0) {
        --slot.failOpens;
        return slot.openError;
    }
    auto* opened = new libusb_device_handle;
    opened->device = device;
    // Lets the caller free its device list right after opening: the handle keeps the device alive.
    ++device->references;
    state.handles.insert(opened);
    *handle = opened;
    return LIBUSB_SUCCESS;
}

// Ends the handle's claims with it, since claims are looked up through state.handles. Transfers on
// the handle must have completed before this call: they are not taken off the queue here, and
// CompleteRound still reads their handle.
void LIBUSB_CALL libusb_close(libusb_device_handle* handle)
{
    if (handle == nullptr) {
        return;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.handles.erase(handle);
    UnrefLocked(handle->device);
    delete handle;
}

// The pointer is borrowed: no reference is added, so a caller that wants it beyond the handle's
// life must take its own.
libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle)
{
    return handle->device;
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle,
                                                   uint8_t descriptorIndex, unsigned char* data,
                                                   int length)
{
    std::shared_ptr<FakeUsbDevice> device;
    {
        std::lock_guard<std::mutex> lock(TheState().mutex);
        Slot* slot = PresentSlot(handle);
        if (slot == nullptr) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        if (slot->failStrings > 0) {
            --slot->failStrings;
            return slot->stringError;
        }
        // Copied so that SerialText can run after the mutex is released.
        device = slot->device;
    }
    if (data == nullptr || length <= 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    std::string text;
    switch (descriptorIndex) {
    case 1:
        text = "Sim Vendor";
        break;
    case 2:
        text = "Sim USB Camera";
        break;
    case 3:
        text = device->SerialText();
        break;
    default:
        return LIBUSB_ERROR_PIPE;
    }
    // Leaves room for the closing zero, which the result does not count: with length 8, "Sim USB
    // Camera" is cut to "Sim USB" and the answer is 7.
    const size_t copied = std::min(text.size(), static_cast<size_t>(length - 1));
    std::memcpy(data, text.data(), copied);
    data[copied] = 0;
    return static_cast<int>(copied);
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    Slot* slot = PresentSlot(handle);
    if (slot == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    return slot->kernelDrivers.count(interfaceNumber) != 0 ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    Slot* slot = PresentSlot(handle);
    if (slot == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // erase tells how many entries it removed, so finding and detaching the driver are one step;
    // only a real detach is counted.
    if (slot->kernelDrivers.erase(interfaceNumber) == 0) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    ++slot->detaches;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    Slot* slot = PresentSlot(handle);
    if (slot == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // The insertion itself shows whether a driver was already there.
    if (!slot->kernelDrivers.insert(interfaceNumber).second) {
        return LIBUSB_ERROR_BUSY;
    }
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int interfaceNumber)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    Slot* slot = PresentSlot(handle);
    if (slot == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Tested before every reason for refusal, so a repeated claim neither uses up a planned
    // refusal nor changes the counts.
    if (handle->claimed.count(interfaceNumber) != 0) {
        return LIBUSB_SUCCESS;  // claiming again is allowed, as with the real library
    }
    auto busy = slot->busyClaims.find(interfaceNumber);
    // Looks at handles of this very Slot only, so a handle left from an earlier device at the same
    // address does not block the claim.
    const bool claimedElsewhere =
        std::any_of(state.handles.begin(), state.handles.end(), [&](libusb_device_handle* other) {
            return other != handle && other->device->slot.get() == slot &&
                   other->claimed.count(interfaceNumber) != 0;
        });
    if ((busy != slot->busyClaims.end() && busy->second > 0) || claimedElsewhere ||
        slot->kernelDrivers.count(interfaceNumber) != 0) {
        // A planned refusal is used up even when another holder or a driver would have refused
        // anyway. After FailClaims with 2 on an otherwise free interface, two claims are busy and
        // the third succeeds.
        if (busy != slot->busyClaims.end() && busy->second > 0) {
            --busy->second;
        }
        ++slot->busyAnswered;
        return LIBUSB_ERROR_BUSY;
    }
    handle->claimed.insert(interfaceNumber);
    ++slot->claims;
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int interfaceNumber)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    if (handle == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    // The claim is dropped before the device is looked for, so after an unplug the call answers no
    // device but the handle no longer holds the interface.
    if (handle->claimed.erase(interfaceNumber) == 0) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    return PresentSlot(handle) == nullptr ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

// Only checks that the device is there: the setting is neither checked nor remembered, and a claim
// is not required.
int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int, int)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return PresentSlot(handle) == nullptr ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* handle, unsigned char)
{
    std::lock_guard<std::mutex> lock(TheState().mutex);
    return PresentSlot(handle) == nullptr ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t requestType,
                                        uint8_t request, uint16_t value, uint16_t index,
                                        unsigned char* data, uint16_t length, unsigned int timeout)
{
    std::shared_ptr<FakeUsbDevice> device;
    bool shorten = false;
    {
        std::lock_guard<std::mutex> lock(TheState().mutex);
        Slot* slot = PresentSlot(handle);
        if (slot == nullptr) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        FakeControlRequest record{requestType, request, value, index, length, timeout, {}};
        // Only data sent to the device is kept. For a read the buffer holds nothing meaningful
        // yet, so the record's data stays empty.
        if ((requestType & LIBUSB_ENDPOINT_IN) == 0 && data != nullptr) {
            record.data.assign(data, data + length);
        }
        // Recorded before the planned failures, so the trace shows every attempt on a present
        // device, retries included.
        slot->trace.push_back(std::move(record));
        if (slot->failControls > 0) {
            --slot->failControls;
            return slot->controlError;
        }
        if (slot->shortControls > 0) {
            --slot->shortControls;
            shorten = true;
        }
        device = slot->device;
    }
    if (length != 0 && data == nullptr) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    const int result = device->Control(requestType, request, value, index, data, length, timeout);
    // Only a positive result is shortened: 4 bytes become 3, while 0 and error codes pass
    // unchanged.
    return shorten && result > 0 ? result - 1 : result;
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                     unsigned char* data, int length, int* transferred,
                                     unsigned int timeout)
{
    std::shared_ptr<FakeUsbDevice> device;
    {
        std::lock_guard<std::mutex> lock(TheState().mutex);
        Slot* slot = PresentSlot(handle);
        if (slot == nullptr) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        device = slot->device;
    }
    // Stays 0 if the device sets nothing, so the caller's count is defined after a failure too.
    int moved = 0;
    // Goes straight to the device, past the queue of pending transfers, and without the mutex, so
    // a device that blocks until its timeout does not hold up other threads.
    const int result = IsInEndpoint(endpoint)
                           ? device->BulkIn(endpoint, data, length, &moved, timeout)
                           : device->BulkOut(endpoint, data, length, &moved, timeout);
    if (transferred != nullptr) {
        *transferred = moved;
    }
    return result;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets)
{
    // The isochronous packet records follow the transfer in the same allocation, as libusb lays
    // them out. calloc clears the flags too, so nothing is freed automatically unless the caller
    // asks for it.
    const size_t size = sizeof(libusb_transfer) + sizeof(libusb_iso_packet_descriptor) *
                                                      static_cast<size_t>(std::max(isoPackets, 0));
    return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer)
{
    if (transfer == nullptr) {
        return;
    }
    {
        State& state = TheState();
        std::lock_guard<std::mutex> lock(state.mutex);
        // A transfer freed too early is counted for the tests and taken off the queue, so that
        // CompleteRound does not touch freed memory.
        if (state.pendingState.erase(transfer) != 0) {
            ++state.freedWhilePending;
            state.pending.erase(std::find(state.pending.begin(), state.pending.end(), transfer));
        }
    }
    // The buffer is released with std::free, so a caller that sets this flag must have allocated
    // it with malloc or its kin.
    if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) {
        std::free(transfer->buffer);
    }
    std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer)
{
    if (transfer == nullptr || transfer->dev_handle == nullptr || transfer->length < 0) {
        return LIBUSB_ERROR_INVALID_PARAM;
    }
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    // A transfer can be queued only once at a time; it may be submitted again from its own
    // callback, because the round has forgotten it by then.
    if (state.pendingState.count(transfer) != 0) {
        return LIBUSB_ERROR_BUSY;
    }
    if (PresentSlot(transfer->dev_handle) == nullptr) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    state.pending.push_back(transfer);
    state.pendingState[transfer] = Pending{std::chrono::steady_clock::now(), false};
    // Ends a wait that began with nothing pending, which may otherwise last the caller's full
    // timeout.
    state.changed.notify_all();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.pendingState.find(transfer);
    // Only the first cancellation of a pending transfer succeeds. The pointer is merely looked up
    // and not read, so null or a finished transfer gets the same answer.
    if (found == state.pendingState.end() || found->second.cancelled) {
        return LIBUSB_ERROR_NOT_FOUND;
    }
    found->second.cancelled = true;
    state.changed.notify_all();
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context*, struct timeval* tv,
                                                       int* completed)
{
    State& state = TheState();
    // Tries a round without waiting first. `completed` is read after that round, because a
    // callback in it may be what sets it.
    if (CompleteRound(state) > 0 || (completed != nullptr && *completed != 0)) {
        return LIBUSB_SUCCESS;
    }
    // Without a timeval the wait is at most 60 seconds; a timeval of 1 s and 500000 us gives
    // 1500000 us.
    auto wait = tv == nullptr
                    ? std::chrono::microseconds(60'000'000)
                    : std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        // A device may have data for a pending transfer at any time, so with
        // transfers pending the slice is short.
        if (!state.pending.empty()) {
            // With a timeval of 100 ms and a transfer pending, the call therefore returns after
            // about 200 us even if nothing completed, so callers must call again in a loop.
            wait = std::min<std::chrono::microseconds>(wait, std::chrono::microseconds(200));
        }
        // Waits without a condition: any wake-up, even a spurious one, just leads to the next
        // round. A submission made since the first round is not missed, because the queue was
        // examined under this same lock.
        state.changed.wait_for(lock, wait);
    }
    CompleteRound(state);
    return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* context, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(context, tv, nullptr);
}

// Returns after one wait even if *completed is still 0, so the caller has to test it and call
// again.
int LIBUSB_CALL libusb_handle_events_completed(libusb_context* context, int* completed)
{
    struct timeval tv = {60, 0};
    return libusb_handle_events_timeout_completed(context, &tv, completed);
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    // The fake has no hot-plug notification: the layer polls.
    return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

const char* LIBUSB_CALL libusb_error_name(int errorCode)
{
    switch (errorCode) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    // Any code not listed, positive numbers included, gets this name, so the result is never null.
    default:
        return "LIBUSB_ERROR_OTHER";
    }
}

// Gives the constant's name where the real library gives a sentence, so tests should not expect
// descriptive text.
const char* LIBUSB_CALL libusb_strerror(int errorCode)
{
    return libusb_error_name(errorCode);
}
