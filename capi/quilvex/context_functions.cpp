// Contexts, the bus manager functions and the bus services of the C
// interface, and the records that keep C image callbacks alive.
#include <algorithm>
#include <memory>
#include <new>

#include "capi/common/new_or_null.h"
#include "capi/quilvex/context.h"
#include "quilvex2-c/context.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/topology_node.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace Quilvex2::CInterface {

// Takes ownership of a new record and numbers it with the current `next_`. The caller gets a plain
// pointer to hand to the class library; it stays usable until Replaced, Refused or Released frees
// the entry, or the whole collection is destroyed.
ImageCallbackData* CallbackRecords::Add(qv2ImageEventCallback callback, void* callbackData)
{
    std::unique_ptr<ImageCallbackData> record(
        NewOrNull<ImageCallbackData>(ImageCallbackData{callback, callbackData}));
    if (!record) {
        return nullptr;
    }
    // Taken before the move below, which leaves `record` empty.
    ImageCallbackData* added = record.get();
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        // If the vector can't grow, the record is still owned by a smart pointer here and is freed
        // during unwinding. The list and `next_` are then unchanged, and no exception crosses into
        // the C interface.
        entries_.push_back(Entry{next_, std::move(record)});
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // Raised under the same lock as the insertion, so marks are unique and the entries stay in
    // ascending order of `added`.
    ++next_;
    return added;
}

// Looks up the record's mark and frees the entries with a lower one. With marks 0, 1 and 2 held,
// replacing with record 1 frees 0 and keeps 1 and also 2, which a later registration may be about
// to hand over.
void CallbackRecords::Replaced(const ImageCallbackData* record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.record.get() == record;
    });
    // The record can be gone already: if A (mark 0) and B (mark 1) are added and B is reported
    // first, A is freed then, and the later report for A finds nothing and must leave B alone.
    if (found != entries_.end()) {
        // A copy, because the erasure moves entries within the vector while it scans, so
        // `found->added` could change under the predicate.
        const Mark mark = found->added;
        EraseIf([&](const Entry& entry) { return entry.added < mark; });
    }
}

// Matches by address, not by mark, so records before and after the refused one stay: they may
// belong to the callback still in place or to another registration.
void CallbackRecords::Refused(const ImageCallbackData* record)
{
    std::lock_guard<std::mutex> lock(mutex_);
    EraseIf([&](const Entry& entry) { return entry.record.get() == record; });
}

// Returns the number the next record will get, so the mark lies above every record added so far.
// It has to be taken before the stop whose success is then reported to Released.
CallbackRecords::Mark CallbackRecords::Now()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_;
}

// The comparison is strict: with records 0 to 2 held, Now gives 3; a record added during the stop
// gets mark 3 and survives Released(3), while 0 to 2 are freed.
void CallbackRecords::Released(Mark mark)
{
    std::lock_guard<std::mutex> lock(mutex_);
    EraseIf([&](const Entry& entry) { return entry.added < mark; });
}

}  // namespace Quilvex2::CInterface

namespace {

// Builds the three members, then the context that points to them, and writes the caller's handle
// only once everything exists. `CameraClass` fixes the camera's class for the life of the context,
// which is what OnCamera later tests.
template <typename CameraClass> qv2Error CreateContext(qv2Context* handle)
{
    if (handle == nullptr) {
        return kInvalidArgument;
    }
    // Smart pointers own the members until the context is allocated, so a return on any failed
    // allocation frees those already made.
    std::unique_ptr<CallbackRecords> callbacks(NewOrNull<CallbackRecords>());
    std::unique_ptr<BusManager> busManager(NewOrNull<BusManager>());
    std::unique_ptr<CameraClass> camera(NewOrNull<CameraClass>());
    if (!callbacks || !busManager || !camera) {
        return kOutOfMemory;
    }
    Context* context =
        NewOrNull<Context>(Context{{busManager.get(), camera.get()}, callbacks.get()});
    if (context == nullptr) {
        return kOutOfMemory;
    }
    // From here the context's raw pointers are the owners, and qv2DestroyContext deletes what they
    // point to.
    busManager.release();
    camera.release();
    callbacks.release();
    *handle = reinterpret_cast<qv2Context>(context);
    return kOk;
}

}  // namespace

extern "C" {

qv2Error qv2CreateContext(qv2Context* context)
{
    return CreateContext<Camera>(context);
}

qv2Error qv2CreateGigEContext(qv2Context* context)
{
    return CreateContext<GigECamera>(context);
}

qv2Error qv2DestroyContext(qv2Context handle)
{
    // An incomplete context is refused before anything is deleted.
    if (CompleteRecordOf(handle) == nullptr) {
        return kInvalidArgument;
    }
    Context* context = ContextOf(handle);
    delete context->shared.busManager;
    // Cleared before the camera goes, so that a call made through this handle while the camera's
    // destructor runs meets an incomplete context and gets 7, not a deleted bus manager.
    context->shared.busManager = nullptr;
    // The camera's destructor stops its stream: no callback runs after it,
    // so the callback records can go.
    delete context->shared.camera;
    context->shared.camera = nullptr;
    delete context->callbacks;
    delete context;
    return kOk;
}

// --- The bus manager ---

qv2Error qv2FireBusReset(qv2Context context, MRXGuid* guid)
{
    // `guid` isn't listed as a required pointer, so a null one reaches the bus manager instead of
    // being refused with 7 here.
    return OnBusManager(context, [&](BusManager& bus) { return bus.FireBusReset(guid); });
}

qv2Error qv2GetNumOfCameras(qv2Context context, uint32_t* numCameras)
{
    return OnBusManager(context, [&](BusManager& bus) { return bus.GetNumOfCameras(numCameras); });
}

qv2Error qv2GetCameraFromIPAddress(qv2Context context, _qv2IPAddress address, MRXGuid* guid)
{
    // The address is converted inside the callable, so this happens only once the context has been
    // accepted.
    return OnBusManager(context, [&](BusManager& bus) {
        IPAddress converted;
        Translate().ToCpp(&address, &converted);
        return bus.GetCameraFromIPAddress(converted, guid);
    });
}

qv2Error qv2GetCameraFromIndex(qv2Context context, uint32_t index, MRXGuid* guid)
{
    return OnBusManager(context,
                        [&](BusManager& bus) { return bus.GetCameraFromIndex(index, guid); });
}

qv2Error qv2GetCameraFromSerialNumber(qv2Context context, uint32_t serialNumber, MRXGuid* guid)
{
    return OnBusManager(context, [&](BusManager& bus) {
        return bus.GetCameraFromSerialNumber(serialNumber, guid);
    });
}

qv2Error qv2GetCameraSerialNumberFromIndex(qv2Context context, uint32_t index,
                                           uint32_t* serialNumber)
{
    return OnBusManager(context, [&](BusManager& bus) {
        return bus.GetCameraSerialNumberFromIndex(index, serialNumber);
    });
}

qv2Error qv2GetInterfaceTypeFromGuid(qv2Context context, MRXGuid* guid, uint32_t* interfaceType)
{
    return OnBusManager(
        context,
        [&](BusManager& bus) {
            // The enum gets a variable of its own and is copied out whatever the outcome: if the
            // call fails without setting it, the caller reads the number of `Unknown`. Only
            // `interfaceType` is checked for null; `guid` is passed on.
            InterfaceType type = InterfaceType::Unknown;
            const Error result = bus.GetInterfaceTypeFromGuid(guid, &type);
            *interfaceType = static_cast<uint32_t>(type);
            return result;
        },
        interfaceType);
}

qv2Error qv2GetNumOfDevices(qv2Context context, uint32_t* numDevices)
{
    return OnBusManager(context, [&](BusManager& bus) { return bus.GetNumOfDevices(numDevices); });
}

qv2Error qv2GetDeviceFromIndex(qv2Context context, uint32_t index, MRXGuid* guid)
{
    return OnBusManager(context,
                        [&](BusManager& bus) { return bus.GetDeviceFromIndex(index, guid); });
}

qv2Error qv2ReadPhyRegister(qv2Context context, MRXGuid guid, uint32_t page, uint32_t port,
                            uint32_t address, uint32_t* value)
{
    return OnBusManager(context, [&](BusManager& bus) {
        return bus.ReadPhyRegister(guid, page, port, address, value);
    });
}

qv2Error qv2WritePhyRegister(qv2Context context, MRXGuid guid, uint32_t page, uint32_t port,
                             uint32_t address, uint32_t value)
{
    return OnBusManager(context, [&](BusManager& bus) {
        return bus.WritePhyRegister(guid, page, port, address, value);
    });
}

qv2Error qv2GetUsbLinkInfo(qv2Context context, MRXGuid guid, uint32_t* value)
{
    return OnBusManager(context, [&](BusManager& bus) { return bus.GetUsbLinkInfo(guid, value); });
}

qv2Error qv2GetUsbPortStatus(qv2Context context, MRXGuid guid, uint32_t* value)
{
    return OnBusManager(context,
                        [&](BusManager& bus) { return bus.GetUsbPortStatus(guid, value); });
}

// Doesn't use OnBusManager, since an allocation failure has to return its own code between the
// checks and the call.
qv2Error qv2GetTopology(qv2Context context, qv2TopologyNodeContext* root)
{
    ContextRecord* record = CompleteRecordOf(context);
    if (record == nullptr || root == nullptr) {
        return kInvalidArgument;
    }
    TopologyNode* tree = NewOrNull<TopologyNode>();
    if (tree == nullptr) {
        return kOutOfMemory;
    }
    // The root is handed over even when this call fails, so the caller holds a node to release in
    // either case.
    const Error result = record->busManager->GetTopology(tree);
    *root = reinterpret_cast<qv2TopologyNodeContext>(tree);
    return CodeOf(result);
}

qv2Error qv2RegisterCallback(qv2Context context, qv2BusEventCallback callback, uint32_t type,
                             void* userData, qv2CallbackHandle* handle)
{
    // The caller's function itself: the two function types are one.
    static_assert(std::is_same_v<qv2BusEventCallback, BusEventCallback>);
    // Function and user data go straight to the bus manager, so no CallbackRecords entry is needed
    // to keep a wrapper record alive.
    return OnBusManager(context, [&](BusManager& bus) {
        return bus.RegisterCallback(callback, static_cast<BusCallbackType>(type), userData, handle);
    });
}

qv2Error qv2UnregisterCallback(qv2Context context, qv2CallbackHandle handle)
{
    return OnBusManager(context, [&](BusManager& bus) { return bus.UnregisterCallback(handle); });
}

qv2Error qv2RescanBus(qv2Context context)
{
    return OnBusManager(context, [&](BusManager& bus) { return bus.RescanBus(); });
}

// --- Bus services ---

qv2Error qv2IsCameraControlable(qv2Context context, MRXGuid* guid, BOOL* controlable)
{
    return OnBusManager(
        context,
        [&](BusManager& bus) {
            // The class library writes a C++ `bool`, which differs in type from the caller's
            // `BOOL`, hence the local and the conversion to 1 or 0. It starts false, so a failure
            // that leaves it alone reports 0.
            bool answer = false;
            const Error result = bus.IsCameraControlable(guid, &answer);
            *controlable = answer ? 1 : 0;
            return result;
        },
        guid, controlable);
}

qv2Error qv2ForceIPAddressToCamera(qv2Context context, _qv2MACAddress macAddress,
                                   _qv2IPAddress ipAddress, _qv2IPAddress subnetMask,
                                   _qv2IPAddress defaultGateway)
{
    // The operation is static, so the bus manager goes unused; OnBusManager serves here to refuse
    // an incomplete context.
    return OnBusManager(context, [&](BusManager&) {
        MACAddress mac;
        IPAddress ip;
        IPAddress mask;
        IPAddress gateway;
        Translate().ToCpp(&macAddress, &mac);
        Translate().ToCpp(&ipAddress, &ip);
        Translate().ToCpp(&subnetMask, &mask);
        Translate().ToCpp(&defaultGateway, &gateway);
        return BusManager::ForceIPAddressToCamera(mac, ip, mask, gateway);
    });
}

qv2Error qv2ForceAllIPAddressesAutomatically(void)
{
    // Takes no context, so there is nothing to check first; only the class library's error is
    // turned into a code.
    return CodeOf(BusManager::ForceAllIPAddressesAutomatically());
}

qv2Error qv2ForceIPAddressAutomatically(uint32_t serialNumber)
{
    return CodeOf(BusManager::ForceAllIPAddressesAutomatically(serialNumber));
}

qv2Error qv2DiscoverGigECameras(qv2Context context, _qv2CameraInfo* cameras, uint32_t* count)
{
    // `count` is tested before it is read. A null array is accepted only together with a count of
    // 0.
    if (CompleteRecordOf(context) == nullptr || count == nullptr ||
        (cameras == nullptr && *count != 0)) {
        return kInvalidArgument;
    }
    // Default records, as many as the caller has room for (none for a count
    // of 0: the discovery answers that itself).
    std::unique_ptr<CameraInfo[]> found(new (std::nothrow) CameraInfo[*count]);
    // The non-throwing `new` gives null when memory runs out, while an array of zero elements
    // still gives a non-null pointer, so a count of 0 passes this test.
    if (!found) {
        return kOutOfMemory;
    }
    const Error result = BusManager::DiscoverGigECameras(found.get(), count);
    // Records are converted only on success; after a failure the caller's array keeps its
    // contents, unlike the getters that convert back whatever the outcome.
    if (result == ErrorType::Ok) {
        for (uint32_t i = 0; i < *count; ++i) {
            Translate().ToC(&found[i], &cameras[i]);
        }
    }
    return CodeOf(result);
}

}  // extern "C"
