// The synchronised capture start of the C interface: several contexts'
// cameras, all of one class, handed to the class library's static start.
#include <new>
#include <vector>

#include "capi/quilvex/context.h"
#include "quilvex2-c/context.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace {

/// Each context's image-callback record, made before the start and kept by
/// the context.
struct CallbackSet {
    // The three vectors run in parallel: entry k of each belongs to camera k.
    std::vector<ImageEventCallback> callbacks;
    // The same pointers as in records, untyped, in the form the class library takes as user data.
    std::vector<const void*> data;
    std::vector<ImageCallbackData*> records;
};

// The class's start wants an array of pointers to its own type, so the base pointers are converted
// one by one into a new array. A camera of another class would become null, which is why
// StartSyncCapture sorts out mixed classes first.
template <typename CameraClass>
Error StartSync(uint32_t numCameras, const std::vector<CameraBase*>& cameras, CallbackSet* set)
{
    std::vector<const CameraClass*> typed;
    typed.reserve(numCameras);
    for (CameraBase* camera : cameras) {
        typed.push_back(dynamic_cast<const CameraClass*>(camera));
    }
    return CameraClass::StartSyncCapture(numCameras, typed.data(),
                                         set != nullptr ? set->callbacks.data() : nullptr,
                                         set != nullptr ? set->data.data() : nullptr);
}

// Works in stages: check the contexts, settle on one camera class, add the callback records,
// start, then tell each context which record is now in use. Nothing is registered until the
// contexts and classes have passed.
qv2Error StartSyncCapture(uint32_t numCameras, qv2Context* contexts,
                          qv2ImageEventCallback* callbacks, void** callbackData, bool withCallbacks)
{
    // Comes before the pointer checks, so a count of zero succeeds even with null arrays.
    if (numCameras == 0) {
        return kOk;
    }
    // callbackData may be null even with callbacks; each record then gets null as its data.
    if (contexts == nullptr || (withCallbacks && callbacks == nullptr)) {
        return kInvalidArgument;
    }
    // The vectors can throw when memory runs out, and an exception must not leave through the C
    // functions, so it becomes an error code below.
    try {
        std::vector<CameraBase*> cameras;
        cameras.reserve(numCameras);
        bool anyGigE = false;
        bool anyIidc = false;
        for (uint32_t k = 0; k < numCameras; ++k) {
            ContextRecord* record = CompleteRecordOf(contexts[k]);
            if (record == nullptr) {
                return kInvalidArgument;
            }
            anyGigE = anyGigE || dynamic_cast<GigECamera*>(record->camera) != nullptr;
            anyIidc = anyIidc || dynamic_cast<Camera*>(record->camera) != nullptr;
            cameras.push_back(record->camera);
        }
        // One GigE and one IIDC camera set both flags; two GigE cameras set only anyGigE and pass.
        if (anyGigE == anyIidc) {
            return kInvalidArgument;  // both classes (or neither)
        }

        CallbackSet set;
        if (withCallbacks) {
            for (uint32_t k = 0; k < numCameras; ++k) {
                ImageCallbackData* record =
                    ContextOf(contexts[k])
                        ->callbacks->Add(callbacks[k],
                                         callbackData != nullptr ? callbackData[k] : nullptr);
                if (record == nullptr) {
                    return kOutOfMemory;
                }
                // Every camera gets the same C++ function; the record passed as its data is what
                // tells the calls apart.
                set.callbacks.push_back(ImageCallback);
                set.data.push_back(record);
                set.records.push_back(record);
            }
        }
        CallbackSet* handed = withCallbacks ? &set : nullptr;
        const Error result = anyGigE ? StartSync<GigECamera>(numCameras, cameras, handed)
                                     : StartSync<Camera>(numCameras, cameras, handed);
        // Replaced is called only once the start has succeeded. Without callbacks, records is
        // empty and the loop does nothing.
        if (result == ErrorType::Ok) {
            for (uint32_t k = 0; k < set.records.size(); ++k) {
                ContextOf(contexts[k])->callbacks->Replaced(set.records[k]);
            }
        }
        return CodeOf(result);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

}  // namespace

extern "C" {

// The false flag marks the missing callbacks as intended; with true, a null callback array is
// refused.
qv2Error qv2StartSyncCapture(uint32_t numCameras, qv2Context* contexts)
{
    return StartSyncCapture(numCameras, contexts, nullptr, nullptr, false);
}

qv2Error qv2StartSyncCaptureCallback(uint32_t numCameras, qv2Context* contexts,
                                     qv2ImageEventCallback* callbacks, void** callbackData)
{
    return StartSyncCapture(numCameras, contexts, callbacks, callbackData, true);
}

}  // extern "C"
