// The context behind a qv2Context handle and the calling pattern every
// context function follows: refuse a null context, a missing member, a
// camera of the wrong class or a null required pointer with 7 before
// anything is called; convert the caller's record in, call one operation,
// convert the class record back whatever the outcome, return the code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "capi/common/context_record.h"
#include "capi/quilvex/image_record.h"
#include "capi/quilvex/translate.h"
#include "core/common/private.h"
#include "quilvex2-c/context.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"

namespace Quilvex2::CInterface {

/// The caller's image callback and its data, as the class library's image
/// callback receives them.
struct ImageCallbackData {
    qv2ImageEventCallback callback;
    void* callbackData;
};

/// The class library's image callback behind every C one: hands a view of
/// the image (valid during the call) to the record's function. A record
/// without a function receives nothing.
void ImageCallback(Image* image, const void* callbackData);

/// The image-callback records of one context that its camera's stream may
/// still hold. The class library keeps one callback at a time and replaces
/// it under its callback lock, so once a registration has succeeded no
/// earlier record is in use; once a stop has cleared the callback none is.
/// A refused SetCallback never stored its record; a failed start keeps its
/// record until then, since a start that fails late may leave the stream
/// running with it.
class CallbackRecords {
public:
    using Mark = uint64_t;

    /// A new record, kept from now on; null when memory ran out.
    ImageCallbackData* Add(qv2ImageEventCallback callback, void* callbackData);
    /// The class library holds `record` now: frees every record added before it.
    void Replaced(const ImageCallbackData* record);
    /// The class library never took `record`: frees it.
    void Refused(const ImageCallbackData* record);
    /// Where the records stand now, for Released.
    Mark Now();
    /// The stream dropped its callback after `mark` was taken: frees the
    /// records added before it.
    void Released(Mark mark);

private:
    struct Entry {
        Mark added;
        std::unique_ptr<ImageCallbackData> record;
    };
    /// Frees the records `doomed` picks; the lock is held.
    template <typename Predicate> void EraseIf(Predicate doomed)
    {
        entries_.erase(std::remove_if(entries_.begin(), entries_.end(), doomed), entries_.end());
    }

    std::mutex mutex_;
    Mark next_ = 0;
    std::vector<Entry> entries_;
};

/// What a qv2Context handle points to: the shared record first (the handle
/// is its address), then what only this library uses.
struct Context {
    ContextRecord shared;
    CallbackRecords* callbacks;
};
static_assert(std::is_standard_layout_v<Context> && offsetof(Context, shared) == 0,
              "a handle is the address of the shared record");

inline Context* ContextOf(qv2Context handle)
{
    return reinterpret_cast<Context*>(handle);
}

/// Whether every pointer is non-null.
template <typename... Pointers> bool AllSet(const Pointers*... pointers)
{
    return ((pointers != nullptr) && ...);
}

/// Calls `call` with the context's bus manager; 7 for an incomplete context
/// or a null required pointer.
template <typename Call, typename... Required>
qv2Error OnBusManager(qv2Context context, Call call, const Required*... required)
{
    ContextRecord* record = CompleteRecordOf(context);
    if (record == nullptr || !AllSet(required...)) {
        return kInvalidArgument;
    }
    return CodeOf(call(*record->busManager));
}

/// Calls `call` with the context's camera when it is a `CameraClass`
/// (CameraBase: any camera); 7 for an incomplete context, a camera of the
/// other class or a null required pointer.
template <typename CameraClass, typename Call, typename... Required>
qv2Error OnCamera(qv2Context context, Call call, const Required*... required)
{
    ContextRecord* record = CompleteRecordOf(context);
    if (record == nullptr) {
        return kInvalidArgument;
    }
    CameraClass* camera = nullptr;
    if constexpr (std::is_same_v<CameraClass, CameraBase>) {
        camera = record->camera;
    } else {
        camera = dynamic_cast<CameraClass*>(record->camera);
    }
    if (camera == nullptr || !AllSet(required...)) {
        return kInvalidArgument;
    }
    return CodeOf(call(*camera));
}

/// A getter: `read` fills `start`, which goes into the caller's record
/// whatever the outcome.
template <typename CameraClass, typename Record, typename CRecord, typename Read>
qv2Error ReadRecord(qv2Context context, Record start, CRecord* out, Read read)
{
    return OnCamera<CameraClass>(
        context,
        [&](CameraClass& camera) {
            const Error result = read(camera, &start);
            Translate().ToC(&start, out);
            return result;
        },
        out);
}

/// A setter: the caller's record is converted into `start`, which `write`
/// hands to the camera.
template <typename CameraClass, typename Record, typename CRecord, typename Write>
qv2Error WriteRecord(qv2Context context, Record start, const CRecord* in, Write write)
{
    return OnCamera<CameraClass>(
        context,
        [&](CameraClass& camera) {
            Translate().ToCpp(in, &start);
            return write(camera, &start);
        },
        in);
}

/// A getter whose record says what to get: converted in, read, converted back.
template <typename CameraClass, typename Record, typename CRecord, typename Read>
qv2Error ExchangeRecord(qv2Context context, Record start, CRecord* io, Read read)
{
    return OnCamera<CameraClass>(
        context,
        [&](CameraClass& camera) {
            Translate().ToCpp(io, &start);
            const Error result = read(camera, &start);
            Translate().ToC(&start, io);
            return result;
        },
        io);
}

/// A value the class operation returns through a variable of the wrapper's
/// own type, copied to the caller's after the call whatever its outcome.
template <typename CameraClass, typename Value, typename CValue, typename Read>
qv2Error ReadValue(qv2Context context, Value start, CValue* out, Read read)
{
    return OnCamera<CameraClass>(
        context,
        [&](CameraClass& camera) {
            const Error result = read(camera, &start);
            *out = static_cast<CValue>(start);
            return result;
        },
        out);
}

}  // namespace Quilvex2::CInterface
