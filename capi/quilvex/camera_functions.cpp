// The camera functions of the C interface that every camera class has:
// connection, capture with its image callbacks, and the camera's features.
#include <cstring>

#include "capi/quilvex/context.h"
#include "quilvex2-c/context.h"
#include "quilvex2/camera_event.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace {

/// The property type the class library reads as "none named".
constexpr auto kUnspecifiedProperty = static_cast<PropertyType>(18);

// Builds the starting record for a read: everything but the type is value-initialised. The type is
// how the class method learns which property is asked for.
PropertyInfo PropertyInfoOfType(PropertyType type)
{
    PropertyInfo info{};
    info.type = type;
    return info;
}

// The counterpart for property values, used by qv2GetProperty with the caller's type and by
// qv2GetTriggerDelay with kUnspecifiedProperty.
Property PropertyOfType(PropertyType type)
{
    Property property{};
    property.type = type;
    return property;
}

/// What a failed registration may have left with the stream.
enum class OnFailure {
    NothingKept,  ///< SetCallback: refused before the callback is stored
    MayBeKept,    ///< StartCapture: a start that fails late keeps its callback
};

/// Registers a C image callback through `registration` (SetCallback or
/// StartCapture with ImageCallback and the new record).
template <typename Registration>
qv2Error RegisterImageCallback(qv2Context context, qv2ImageEventCallback callback,
                               void* callbackData, OnFailure onFailure, Registration registration)
{
    // OnCamera is not used because the context's callback records are needed as well as its
    // camera. The completeness check must come first, since everything below follows pointers of
    // the context without testing them.
    if (CompleteRecordOf(context) == nullptr) {
        return kInvalidArgument;
    }
    CallbackRecords& records = *ContextOf(context)->callbacks;
    // The record has to exist before the registration, which passes its address to the stream;
    // with StartCapture an image may arrive before the call returns.
    ImageCallbackData* record = records.Add(callback, callbackData);
    // The camera has not been touched at this point, so a callback registered earlier stays in
    // force.
    if (record == nullptr) {
        return kOutOfMemory;
    }
    const Error result = registration(*ContextOf(context)->shared.camera, record);
    // Three ways out. On success the new record takes the place of the earlier ones. After a
    // refusal that kept nothing, the record is given up again. After a failed StartCapture neither
    // happens: the record stays, because the stream may still call ImageCallback with its address,
    // and giving it up could leave that address dangling.
    if (result == ErrorType::Ok) {
        records.Replaced(record);
    } else if (onFailure == OnFailure::NothingKept) {
        records.Refused(record);
    }
    return CodeOf(result);
}

// The C record of event options and the class record are the same four
// words, and the class library calls the C event callback with its own
// event record: both pairs must stay alike.
static_assert(sizeof(_qv2EventOptions) == sizeof(EventOptions) &&
              offsetof(_qv2EventOptions, eventName) == offsetof(EventOptions, eventName) &&
              offsetof(_qv2EventOptions, eventUserData) == offsetof(EventOptions, eventUserData) &&
              offsetof(_qv2EventOptions, eventUserWord) == offsetof(EventOptions, eventUserWord));
// WithEventOptions only casts the callback's type, and nothing converts the event record when an
// event arrives. A member moved on one side would be read at the wrong offset in the caller's
// function; this stops the build instead.
static_assert(sizeof(_qv2EventCallbackData) == sizeof(EventCallbackData) &&
              offsetof(_qv2EventCallbackData, eventUserWord) ==
                  offsetof(EventCallbackData, eventUserWord) &&
              offsetof(_qv2EventCallbackData, eventName) ==
                  offsetof(EventCallbackData, eventName) &&
              offsetof(_qv2EventCallbackData, eventId) == offsetof(EventCallbackData, eventId) &&
              offsetof(_qv2EventCallbackData, eventData) == offsetof(EventCallbackData, eventData));

/// The caller's four words, unchanged, handed to `call`.
template <typename Call>
qv2Error WithEventOptions(qv2Context context, const _qv2EventOptions* options, Call call)
{
    // The lambda reads through `options` without testing it, so the pointer is listed after the
    // lambda for OnCamera.
    return OnCamera<CameraBase>(
        context,
        [&](CameraBase& camera) {
            // Lives only for the length of the call. The name and the user data are copied as
            // pointers, so what they point to remains the caller's memory. Each member is assigned
            // by hand, so one added to the record needs a line here as well as in the layout
            // checks.
            EventOptions converted;
            converted.eventCallback = reinterpret_cast<EventCallback>(options->eventCallback);
            converted.eventName = options->eventName;
            converted.eventUserData = options->eventUserData;
            converted.eventUserWord = options->eventUserWord;
            return call(camera, &converted);
        },
        options);
}

}  // namespace

namespace Quilvex2::CInterface {

// Stands between the class library and a C callback. The library knows only this function and the
// record given at registration; the record holds the caller's function and the caller's own data
// pointer, which are unpacked here for each image.
void ImageCallback(Image* image, const void* callbackData)
{
    const auto* record = static_cast<const ImageCallbackData*>(callbackData);
    // RegisterImageCallback does not test the callback for null, so a record may hold none; its
    // images are then dropped here without a call.
    if (image == nullptr || record == nullptr || record->callback == nullptr) {
        return;
    }
    // The view is on the stack and ends with this call, so the C callback must not keep its
    // address. It is zeroed first so that no member holds leftover stack contents.
    qv2Image view;
    std::memset(&view, 0, sizeof view);
    MakeImageView(image, &view);
    record->callback(&view, record->callbackData);
}

}  // namespace Quilvex2::CInterface

extern "C" {

qv2Error qv2Connect(qv2Context context, MRXGuid* guid)
{
    // The GUID type is shared by both interfaces and needs no conversion. The pointer is passed on
    // untested, so the meaning of a null one is up to the class's Connect.
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) { return camera.Connect(guid); });
}

qv2Error qv2Disconnect(qv2Context context)
{
    return OnCamera<CameraBase>(context, [](CameraBase& camera) { return camera.Disconnect(); });
}

BOOL qv2IsConnected(qv2Context context)
{
    ContextRecord* record = CompleteRecordOf(context);
    // The result is a flag and not an error code, so a null or incomplete context and a camera
    // that is not connected all look the same: 0. The test on the left keeps the camera from being
    // reached through a missing record.
    return record != nullptr && record->camera->IsConnected() ? 1 : 0;
}

qv2Error qv2SetCallback(qv2Context context, qv2ImageEventCallback callback, void* callbackData)
{
    // A refused SetCallback has stored nothing, so the new record can be dropped at once. The
    // caller's function never reaches the camera class directly: it gets ImageCallback, with the
    // record as its data.
    return RegisterImageCallback(context, callback, callbackData, OnFailure::NothingKept,
                                 [](CameraBase& camera, const ImageCallbackData* record) {
                                     return camera.SetCallback(ImageCallback, record);
                                 });
}

qv2Error qv2StartCapture(qv2Context context)
{
    // Starts without a callback, so no record is added here and the bookkeeping of
    // RegisterImageCallback is not involved.
    return OnCamera<CameraBase>(context, [](CameraBase& camera) { return camera.StartCapture(); });
}

qv2Error qv2StartCaptureCallback(qv2Context context, qv2ImageEventCallback callback,
                                 void* callbackData)
{
    // MayBeKept is the difference from qv2SetCallback: a start can fail after the stream has taken
    // the callback, so the record must outlive the failure. It then stays with the context until
    // later bookkeeping lets go of it.
    return RegisterImageCallback(context, callback, callbackData, OnFailure::MayBeKept,
                                 [](CameraBase& camera, const ImageCallbackData* record) {
                                     return camera.StartCapture(ImageCallback, record);
                                 });
}

qv2Error qv2RetrieveBuffer(qv2Context context, qv2Image* image)
{
    // The class method fills the class image behind the C record, not the C record itself.
    // `target` is what the lambda hands to the camera, so `target` and not `image` is listed after
    // it.
    Image* target = ImageOf(image);
    return OnCamera<CameraBase>(
        context,
        [&](CameraBase& camera) {
            const Error result = camera.RetrieveBuffer(target);
            // Brings the C record in line with the class image. It runs whatever the result, since
            // a failed retrieval may have changed the image too.
            RefreshImageRecord(image);
            return result;
        },
        target);
}

qv2Error qv2StopCapture(qv2Context context)
{
    if (CompleteRecordOf(context) == nullptr) {
        return kInvalidArgument;
    }
    CallbackRecords& records = *ContextOf(context)->callbacks;
    // Taken before the stop, so that a callback registered from another thread while StopCapture
    // runs is not counted as old. With A and B registered, then the mark, then C during the stop,
    // only A and B are released. A mark taken afterwards would include C, which the stream may
    // still use.
    const CallbackRecords::Mark before = records.Now();
    const Error result = ContextOf(context)->shared.camera->StopCapture();
    // A stop clears the stream's callback: what was registered before it is
    // no longer held.
    if (result == ErrorType::Ok) {
        records.Released(before);
    }
    return CodeOf(result);
}

qv2Error qv2WaitForBufferEvent(qv2Context context, qv2Image* image, uint32_t eventNumber)
{
    Image* target = ImageOf(image);
    return OnCamera<CameraBase>(
        context,
        [&](CameraBase& camera) {
            // Same path as qv2RetrieveBuffer, including the refresh after a failure; only the
            // event number is added.
            const Error result = camera.WaitForBufferEvent(target, eventNumber);
            RefreshImageRecord(image);
            return result;
        },
        target);
}

qv2Error qv2SetUserBuffers(qv2Context context, unsigned char* memory, int32_t bufferSize,
                           int32_t bufferCount)
{
    // Size and count are signed and go on as given, so a zero or negative value is for the class
    // method to judge.
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) {
        return camera.SetUserBuffers(memory, bufferSize, bufferCount);
    });
}

qv2Error qv2GetConfiguration(qv2Context context, _qv2Config* config)
{
    // The class record starts empty and is converted into the caller's C record by the helper, so
    // the lambda never sees the C type. Most of the record getters below work the same way.
    return ReadRecord<CameraBase>(context, QV2Config{}, config, [](CameraBase& c, QV2Config* r) {
        return c.GetConfiguration(r);
    });
}

qv2Error qv2SetConfiguration(qv2Context context, const _qv2Config* config)
{
    return WriteRecord<CameraBase>(context, QV2Config{}, config, [](CameraBase& c, QV2Config* r) {
        return c.SetConfiguration(r);
    });
}

qv2Error qv2GetCameraInfo(qv2Context context, _qv2CameraInfo* info)
{
    return ReadRecord<CameraBase>(context, CameraInfo{}, info,
                                  [](CameraBase& c, CameraInfo* r) { return c.GetCameraInfo(r); });
}

// The null test is here because info->type is read while the arguments are being built, before
// ReadRecord has a chance to look at the pointer. A null record is refused even when the context
// is bad too.
qv2Error qv2GetPropertyInfo(qv2Context context, _qv2PropertyInfo* info)
{
    // Only the type is taken from the caller's record.
    return info == nullptr
               ? kInvalidArgument
               : ReadRecord<CameraBase>(
                     context, PropertyInfoOfType(static_cast<PropertyType>(info->type)), info,
                     [](CameraBase& c, PropertyInfo* r) { return c.GetPropertyInfo(r); });
}

qv2Error qv2GetProperty(qv2Context context, _Property* property)
{
    // Needs its own null test for the same reason as qv2GetPropertyInfo: the type is read from the
    // record to build the starting value.
    return property == nullptr
               ? kInvalidArgument
               : ReadRecord<CameraBase>(
                     context, PropertyOfType(static_cast<PropertyType>(property->type)), property,
                     [](CameraBase& c, Property* r) { return c.GetProperty(r); });
}

qv2Error qv2SetProperty(qv2Context context, const _Property* property)
{
    // No null test is needed here, since the pointer is only handed on and not followed while the
    // arguments are built.
    return WriteRecord<CameraBase>(context, Property{}, property,
                                   [](CameraBase& c, Property* r) { return c.SetProperty(r); });
}

qv2Error qv2SetPropertyBroadcast(qv2Context context, const _Property* property)
{
    return WriteRecord<CameraBase>(context, Property{}, property, [](CameraBase& c, Property* r) {
        // The extra true is the broadcast switch. The plain setters leave the argument out and
        // rely on the default of the class method, so a change to that default would change them
        // and not the broadcast functions.
        return c.SetProperty(r, true);
    });
}

qv2Error qv2GetGPIOPinDirection(qv2Context context, uint32_t pin, uint32_t* direction)
{
    // The direction is a plain word on both sides, so the class method writes into the caller's
    // variable directly.
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.GetGPIOPinDirection(pin, direction); });
}

qv2Error qv2SetGPIOPinDirection(qv2Context context, uint32_t pin, uint32_t direction)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.SetGPIOPinDirection(pin, direction); });
}

qv2Error qv2SetGPIOPinDirectionBroadcast(qv2Context context, uint32_t pin, uint32_t direction)
{
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) {
        // Differs from qv2SetGPIOPinDirection only in the final true, the broadcast switch.
        return camera.SetGPIOPinDirection(pin, direction, true);
    });
}

qv2Error qv2GetTriggerModeInfo(qv2Context context, _qv2TriggerModeInfo* info)
{
    return ReadRecord<CameraBase>(
        context, TriggerModeInfo{}, info,
        [](CameraBase& c, TriggerModeInfo* r) { return c.GetTriggerModeInfo(r); });
}

qv2Error qv2GetTriggerMode(qv2Context context, _qv2TriggerMode* mode)
{
    return ReadRecord<CameraBase>(context, TriggerMode{}, mode, [](CameraBase& c, TriggerMode* r) {
        return c.GetTriggerMode(r);
    });
}

qv2Error qv2SetTriggerMode(qv2Context context, const _qv2TriggerMode* mode)
{
    // The caller's record is const and of the C type; the class method receives a converted
    // record. The broadcast function below repeats this with the switch set, so the two should be
    // changed together.
    return WriteRecord<CameraBase>(context, TriggerMode{}, mode, [](CameraBase& c, TriggerMode* r) {
        return c.SetTriggerMode(r);
    });
}

qv2Error qv2SetTriggerModeBroadcast(qv2Context context, const _qv2TriggerMode* mode)
{
    return WriteRecord<CameraBase>(context, TriggerMode{}, mode, [](CameraBase& c, TriggerMode* r) {
        return c.SetTriggerMode(r, true);
    });
}

qv2Error qv2FireSoftwareTrigger(qv2Context context)
{
    return OnCamera<CameraBase>(context,
                                [](CameraBase& camera) { return camera.FireSoftwareTrigger(); });
}

qv2Error qv2FireSoftwareTriggerBroadcast(qv2Context context)
{
    // A trigger has no record to convert, so the broadcast switch is the only argument.
    return OnCamera<CameraBase>(
        context, [](CameraBase& camera) { return camera.FireSoftwareTrigger(true); });
}

qv2Error qv2GetTriggerDelayInfo(qv2Context context, _qv2PropertyInfo* info)
{
    // The caller's type is not read: the operation knows its property.
    return ReadRecord<CameraBase>(
        context, PropertyInfoOfType(kUnspecifiedProperty), info,
        [](CameraBase& c, PropertyInfo* r) { return c.GetTriggerDelayInfo(r); });
}

qv2Error qv2GetTriggerDelay(qv2Context context, _Property* delay)
{
    // Starts from the same "none named" type as the information call above. As nothing is read
    // from `delay` here, the null test of qv2GetProperty is not needed.
    return ReadRecord<CameraBase>(context, PropertyOfType(kUnspecifiedProperty), delay,
                                  [](CameraBase& c, Property* r) { return c.GetTriggerDelay(r); });
}

qv2Error qv2SetTriggerDelay(qv2Context context, const _Property* delay)
{
    // Here the caller's record is the source, so the start is an empty Property and not one of
    // type kUnspecifiedProperty.
    return WriteRecord<CameraBase>(context, Property{}, delay,
                                   [](CameraBase& c, Property* r) { return c.SetTriggerDelay(r); });
}

qv2Error qv2SetTriggerDelayBroadcast(qv2Context context, const _Property* delay)
{
    return WriteRecord<CameraBase>(context, Property{}, delay, [](CameraBase& c, Property* r) {
        return c.SetTriggerDelay(r, true);
    });
}

qv2Error qv2GetStrobeInfo(qv2Context context, _qv2StrobeInfo* info)
{
    // Exchanged and not only read: no other parameter says which strobe is meant, so the record
    // has to bring that in before it carries the answer out.
    return ExchangeRecord<CameraBase>(
        context, StrobeInfo{}, info,
        [](CameraBase& c, StrobeInfo* r) { return c.GetStrobeInfo(r); });
}

qv2Error qv2GetStrobe(qv2Context context, _qv2StrobeControl* control)
{
    // Exchanged for the same reason as in qv2GetStrobeInfo. With ReadRecord and an empty start,
    // the caller's choice of strobe would not reach the camera.
    return ExchangeRecord<CameraBase>(
        context, StrobeControl{}, control,
        [](CameraBase& c, StrobeControl* r) { return c.GetStrobe(r); });
}

qv2Error qv2SetStrobe(qv2Context context, const _qv2StrobeControl* control)
{
    return WriteRecord<CameraBase>(context, StrobeControl{}, control,
                                   [](CameraBase& c, StrobeControl* r) { return c.SetStrobe(r); });
}

qv2Error qv2SetStrobeBroadcast(qv2Context context, const _qv2StrobeControl* control)
{
    return WriteRecord<CameraBase>(
        context, StrobeControl{}, control,
        [](CameraBase& c, StrobeControl* r) { return c.SetStrobe(r, true); });
}

qv2Error qv2GetLUTInfo(qv2Context context, _qv2LUTData* data)
{
    return ReadRecord<CameraBase>(context, LUTData{}, data,
                                  [](CameraBase& c, LUTData* r) { return c.GetLUTInfo(r); });
}

qv2Error qv2GetLUTBankInfo(qv2Context context, uint32_t bank, BOOL* readSupported,
                           BOOL* writeSupported)
{
    // There are two answers and ReadValue carries one, so the conversion from bool to BOOL is done
    // by hand. The lambda writes through both pointers, so both are listed after it.
    return OnCamera<CameraBase>(
        context,
        [&](CameraBase& camera) {
            // Both start as false and are copied out whatever the result, so a failure without an
            // answer reports 0 and 0. A bank that can be read but not written gives 1 and 0.
            bool readable = false;
            bool writable = false;
            const Error result = camera.GetLUTBankInfo(bank, &readable, &writable);
            *readSupported = readable ? 1 : 0;
            *writeSupported = writable ? 1 : 0;
            return result;
        },
        readSupported, writeSupported);
}

qv2Error qv2GetActiveLUTBank(qv2Context context, uint32_t* activeBank)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.GetActiveLUTBank(activeBank); });
}

qv2Error qv2SetActiveLUTBank(qv2Context context, uint32_t activeBank)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.SetActiveLUTBank(activeBank); });
}

qv2Error qv2EnableLUT(qv2Context context, BOOL on)
{
    // Any nonzero value switches the table on: 2 does the same as 1.
    return OnCamera<CameraBase>(context,
                                [&](CameraBase& camera) { return camera.EnableLUT(on != 0); });
}

qv2Error qv2GetLUTChannel(qv2Context context, uint32_t bank, uint32_t channel, uint32_t sizeEntries,
                          uint32_t* entries)
{
    // The room in `entries` is known only from `sizeEntries`, so the caller must pass a matching
    // pair; both go on unchanged.
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) {
        return camera.GetLUTChannel(bank, channel, sizeEntries, entries);
    });
}

qv2Error qv2SetLUTChannel(qv2Context context, uint32_t bank, uint32_t channel, uint32_t sizeEntries,
                          const uint32_t* entries)
{
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) {
        return camera.SetLUTChannel(bank, channel, sizeEntries, entries);
    });
}

qv2Error qv2GetMemoryChannel(qv2Context context, uint32_t* currentChannel)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.GetMemoryChannel(currentChannel); });
}

qv2Error qv2SaveToMemoryChannel(qv2Context context, uint32_t channel)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.SaveToMemoryChannel(channel); });
}

qv2Error qv2RestoreFromMemoryChannel(qv2Context context, uint32_t channel)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.RestoreFromMemoryChannel(channel); });
}

qv2Error qv2GetMemoryChannelInfo(qv2Context context, uint32_t* numChannels)
{
    // Gives the number of channels, while qv2GetMemoryChannel gives the current one; both results
    // are single words written directly by the class method.
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.GetMemoryChannelInfo(numChannels); });
}

qv2Error qv2GetEmbeddedImageInfo(qv2Context context, _qv2EmbeddedImageInfo* info)
{
    return ReadRecord<CameraBase>(
        context, EmbeddedImageInfo{}, info,
        [](CameraBase& c, EmbeddedImageInfo* r) { return c.GetEmbeddedImageInfo(r); });
}

qv2Error qv2SetEmbeddedImageInfo(qv2Context context, const _qv2EmbeddedImageInfo* info)
{
    // Takes the whole converted record, not single changes, so a caller who wants to alter one
    // setting reads the record with qv2GetEmbeddedImageInfo first.
    return WriteRecord<CameraBase>(
        context, EmbeddedImageInfo{}, info,
        [](CameraBase& c, EmbeddedImageInfo* r) { return c.SetEmbeddedImageInfo(r); });
}

qv2Error qv2WriteRegister(qv2Context context, uint32_t address, uint32_t value)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.WriteRegister(address, value); });
}

qv2Error qv2WriteRegisterBroadcast(qv2Context context, uint32_t address, uint32_t value)
{
    // The final true is the broadcast switch and the only difference from qv2WriteRegister.
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.WriteRegister(address, value, true); });
}

qv2Error qv2ReadRegister(qv2Context context, uint32_t address, uint32_t* value)
{
    return OnCamera<CameraBase>(
        context, [&](CameraBase& camera) { return camera.ReadRegister(address, value); });
}

qv2Error qv2WriteRegisterBlock(qv2Context context, uint16_t addressHigh, uint32_t addressLow,
                               const uint32_t* buffer, uint32_t length)
{
    // The address comes in two parts, 16 and 32 bits wide, and goes on in the same two parts;
    // nothing is joined or checked here. `length` is all that tells the size of the buffer, as in
    // the read function below.
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) {
        return camera.WriteRegisterBlock(addressHigh, addressLow, buffer, length);
    });
}

qv2Error qv2ReadRegisterBlock(qv2Context context, uint16_t addressHigh, uint32_t addressLow,
                              uint32_t* buffer, uint32_t length)
{
    return OnCamera<CameraBase>(context, [&](CameraBase& camera) {
        return camera.ReadRegisterBlock(addressHigh, addressLow, buffer, length);
    });
}

qv2Error qv2GetCycleTime(qv2Context context, _qv2TimeStamp* timeStamp)
{
    return ReadRecord<CameraBase>(context, TimeStamp{}, timeStamp,
                                  [](CameraBase& c, TimeStamp* r) { return c.GetCycleTime(r); });
}

qv2Error qv2GetStats(qv2Context context, _qv2CameraStats* stats)
{
    return ReadRecord<CameraBase>(context, CameraStats{}, stats,
                                  [](CameraBase& c, CameraStats* r) { return c.GetStats(r); });
}

qv2Error qv2RegisterEvent(qv2Context context, _qv2EventOptions* options)
{
    // The caller's options are converted into a temporary class record, so anything the class
    // method wrote into it would not come back to the caller.
    return WithEventOptions(context, options, [](CameraBase& camera, EventOptions* converted) {
        return camera.RegisterEvent(converted);
    });
}

qv2Error qv2DeregisterEvent(qv2Context context, _qv2EventOptions* options)
{
    // Uses the same conversion as the registration, so the same C callback turns into the same
    // class callback pointer and can be compared with the registered one.
    return WithEventOptions(context, options, [](CameraBase& camera, EventOptions* converted) {
        return camera.DeregisterEvent(converted);
    });
}

qv2Error qv2RegisterAllEvents(qv2Context context, _qv2EventOptions* options)
{
    return WithEventOptions(context, options, [](CameraBase& camera, EventOptions* converted) {
        return camera.RegisterAllEvents(converted);
    });
}

qv2Error qv2DeregisterAllEvents(qv2Context context)
{
    // Takes no options, so there is nothing to convert and OnCamera is called directly.
    return OnCamera<CameraBase>(context,
                                [](CameraBase& camera) { return camera.DeregisterAllEvents(); });
}

}  // extern "C"
