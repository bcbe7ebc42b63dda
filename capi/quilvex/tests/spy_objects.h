// Camera objects and a bus manager that do nothing but note each call that
// reaches them (with the arguments the tests look at) and answer
// kSpyAnswer: what the C functions call, and that they call nothing when
// they refuse. A context whose members are spies is made by
// qv2CreateContext and qv2CreateGigEContext and then given the spies, so
// the library destroys them with the context.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "capi/common/context_record.h"
#include "core/error/internal_error.h"
#include "quilvex2-c/context.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/topology_node.h"

namespace capi_test {

using Quilvex2::Error;
using Quilvex2::ErrorType;

/// What every spy operation answers: a code no refusal of the C layer gives.
constexpr ErrorType kSpyAnswer = ErrorType::IidcFailure;

/// The calls that reached the spies of one test, in order.
class SpyLog {
public:
    // Takes the string by value and moves it into the list, so a caller that passes a temporary
    // pays for no second copy.
    void Note(std::string call)
    {
        // Held until the method returns, so notes arriving from several threads are appended
        // whole, one after another, and the list keeps the order in which they got the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Hands out a copy made under the lock. A test can walk through it while spies go on noting,
    // but it must call this again to see calls that came later.
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    // Lets a test forget the calls its own preparation caused, so that the next Calls() shows just
    // what the function under test reached.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

private:
    // Guards calls_. It is not recursive, so no method of this class may call another one while it
    // holds the lock.
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

/// Notes `call` (with " broadcast" when asked to broadcast) and answers kSpyAnswer.
inline Error Answer(SpyLog* log, std::string call, bool broadcast = false)
{
    // The flag becomes part of the text: "SetProperty" with broadcast true is noted as
    // "SetProperty broadcast", with false as plain "SetProperty". A test that compares strings
    // therefore also checks that the C layer handed the right flag on.
    log->Note(broadcast ? call + " broadcast" : call);
    // The line, date and time macros expand here, so the errors of all spies carry this one place
    // as their origin. Which spy answered can be told from the log, not from the error.
    return Quilvex2::InternalError(__LINE__, "Spy", __DATE__, __TIME__, kSpyAnswer, "%s",
                                   "a spy's answer");
}

/// The operations every camera class has. Getters of a property note the
/// property type they were handed ("GetProperty 13").
template <typename Base> class SpyOf : public Base {
public:
    using Image = Quilvex2::Image;
    using MRXGuid = Quilvex2::MRXGuid;
    using ImageEventCallback = Quilvex2::ImageEventCallback;

    // The log is borrowed, not owned. It must outlive the spy, because each operation writes
    // through this pointer without checking it for null.
    explicit SpyOf(SpyLog* log) : log_(log) {}

    // The GUID is left unnamed and is never read, so the call is noted the same way for a null
    // pointer. Nothing gets connected.
    Error Connect(MRXGuid*) override { return Note("Connect"); }
    Error Disconnect() override { return Note("Disconnect"); }
    // The one operation here that returns a bool and so cannot answer kSpyAnswer. It claims a
    // connection at all times, whatever Connect or Disconnect noted before. It writes to the log
    // directly because the Note helper is not const, while this method is.
    bool IsConnected() const override
    {
        log_->Note("IsConnected");
        return true;
    }
    Error SetCallback(ImageEventCallback, const void*) override { return Note("SetCallback"); }
    // The callback and its data are dropped, so a test that starts a capture through a spy will
    // never see an image arrive.
    Error StartCapture(ImageEventCallback, const void*) override { return Note("StartCapture"); }
    // The image is not touched. What the caller finds in it afterwards comes from the C layer or
    // from the caller, not from the spy.
    Error RetrieveBuffer(Image*) override { return Note("RetrieveBuffer"); }
    Error StopCapture() override { return Note("StopCapture"); }
    Error WaitForBufferEvent(Image*, unsigned int) override { return Note("WaitForBufferEvent"); }
    Error SetUserBuffers(unsigned char*, int, int) override { return Note("SetUserBuffers"); }
    Error GetConfiguration(Quilvex2::QV2Config*) override { return Note("GetConfiguration"); }
    Error SetConfiguration(const Quilvex2::QV2Config*) override { return Note("SetConfiguration"); }
    Error GetCameraInfo(Quilvex2::CameraInfo*) override { return Note("GetCameraInfo"); }
    // Reads the type through the pointer, so info must not be null. The number in the log shows
    // whether the caller's type reached the camera before the call, which a name alone would not
    // tell.
    Error GetPropertyInfo(Quilvex2::PropertyInfo* info) override
    {
        return Note("GetPropertyInfo " + std::to_string(info->type));
    }
    // Like GetPropertyInfo this needs a valid pointer. A property whose type has the value 13 is
    // noted as "GetProperty 13"; its other members are neither read nor filled in.
    Error GetProperty(Quilvex2::Property* property) override
    {
        return Note("GetProperty " + std::to_string(property->type));
    }
    // Setters note the name and the broadcast flag but not the property, so a wrong type or value
    // handed to a setter does not show in the log.
    Error SetProperty(const Quilvex2::Property*, bool broadcast) override
    {
        return Note("SetProperty", broadcast);
    }
    Error GetGPIOPinDirection(unsigned int, unsigned int*) override
    {
        return Note("GetGPIOPinDirection");
    }
    Error SetGPIOPinDirection(unsigned int, unsigned int, bool broadcast) override
    {
        return Note("SetGPIOPinDirection", broadcast);
    }
    Error GetTriggerModeInfo(Quilvex2::TriggerModeInfo*) override
    {
        return Note("GetTriggerModeInfo");
    }
    Error GetTriggerMode(Quilvex2::TriggerMode*) override { return Note("GetTriggerMode"); }
    Error SetTriggerMode(const Quilvex2::TriggerMode*, bool broadcast) override
    {
        return Note("SetTriggerMode", broadcast);
    }
    // Broadcast is the sole argument, so the two possible notes, with and without the suffix,
    // describe the call completely.
    Error FireSoftwareTrigger(bool broadcast) override
    {
        return Note("FireSoftwareTrigger", broadcast);
    }
    // Trigger delay travels in the general PropertyInfo record. Noting its type makes visible what
    // the C layer left in or put into that member before passing it on.
    Error GetTriggerDelayInfo(Quilvex2::PropertyInfo* info) override
    {
        return Note("GetTriggerDelayInfo " + std::to_string(info->type));
    }
    // The type is noted as it was received, just as in GetProperty, so delay must point to a
    // property.
    Error GetTriggerDelay(Quilvex2::Property* delay) override
    {
        return Note("GetTriggerDelay " + std::to_string(delay->type));
    }
    Error SetTriggerDelay(const Quilvex2::Property*, bool broadcast) override
    {
        return Note("SetTriggerDelay", broadcast);
    }
    Error GetStrobeInfo(Quilvex2::StrobeInfo*) override { return Note("GetStrobeInfo"); }
    Error GetStrobe(Quilvex2::StrobeControl*) override { return Note("GetStrobe"); }
    Error SetStrobe(const Quilvex2::StrobeControl*, bool broadcast) override
    {
        return Note("SetStrobe", broadcast);
    }
    Error GetLUTInfo(Quilvex2::LUTData*) override { return Note("GetLUTInfo"); }
    Error GetLUTBankInfo(unsigned int, bool*, bool*) override { return Note("GetLUTBankInfo"); }
    Error GetActiveLUTBank(unsigned int*) override { return Note("GetActiveLUTBank"); }
    Error SetActiveLUTBank(unsigned int) override { return Note("SetActiveLUTBank"); }
    Error EnableLUT(bool) override { return Note("EnableLUT"); }
    // None of the numbers is noted and the output array is not written. Bank, channel and size can
    // be any values here, and the array needs no room for entries.
    Error GetLUTChannel(unsigned int, unsigned int, unsigned int, unsigned int*) override
    {
        return Note("GetLUTChannel");
    }
    Error SetLUTChannel(unsigned int, unsigned int, unsigned int, const unsigned int*) override
    {
        return Note("SetLUTChannel");
    }
    Error GetMemoryChannel(unsigned int*) override { return Note("GetMemoryChannel"); }
    Error SaveToMemoryChannel(unsigned int) override { return Note("SaveToMemoryChannel"); }
    Error RestoreFromMemoryChannel(unsigned int) override
    {
        return Note("RestoreFromMemoryChannel");
    }
    Error GetMemoryChannelInfo(unsigned int*) override { return Note("GetMemoryChannelInfo"); }
    Error GetEmbeddedImageInfo(Quilvex2::EmbeddedImageInfo*) override
    {
        return Note("GetEmbeddedImageInfo");
    }
    Error SetEmbeddedImageInfo(Quilvex2::EmbeddedImageInfo*) override
    {
        return Note("SetEmbeddedImageInfo");
    }
    // Address and value are dropped; the note tells only that a write arrived and whether it was a
    // broadcast.
    Error WriteRegister(unsigned int, unsigned int, bool broadcast) override
    {
        return Note("WriteRegister", broadcast);
    }
    Error ReadRegister(unsigned int, unsigned int*) override { return Note("ReadRegister"); }
    // The block write has no broadcast parameter, so its note never carries the suffix, unlike the
    // single register write above.
    Error WriteRegisterBlock(unsigned short, unsigned int, const unsigned int*,
                             unsigned int) override
    {
        return Note("WriteRegisterBlock");
    }
    Error ReadRegisterBlock(unsigned short, unsigned int, unsigned int*, unsigned int) override
    {
        return Note("ReadRegisterBlock");
    }
    Error GetCycleTime(Quilvex2::TimeStamp*) override { return Note("GetCycleTime"); }
    Error GetStats(Quilvex2::CameraStats*) override { return Note("GetStats"); }
    Error ResetStats() override { return Note("ResetStats"); }
    Error RegisterEvent(Quilvex2::EventOptions*) override { return Note("RegisterEvent"); }
    Error DeregisterEvent(Quilvex2::EventOptions*) override { return Note("DeregisterEvent"); }
    Error RegisterAllEvents(Quilvex2::EventOptions*) override { return Note("RegisterAllEvents"); }
    Error DeregisterAllEvents() override { return Note("DeregisterAllEvents"); }

protected:
    // The shared end of the operations in this class and in the camera classes derived from it: it
    // adds the log to the call text and returns the error Answer makes. Being protected, it serves
    // derived spies but cannot be called from a test.
    Error Note(std::string call, bool broadcast = false)
    {
        return Answer(log_, std::move(call), broadcast);
    }

    // Not owned and never deleted here; several spies may share one log, which then shows their
    // calls in one common order.
    SpyLog* log_;
};

// Adds the operations that only the plain camera has, video modes and Format7, to the common ones.
// The inherited constructor means it is made from a log alone, as MakeSpyContext does.
class SpyCamera : public SpyOf<Quilvex2::Camera> {
public:
    using SpyOf::SpyOf;
    using VideoMode = Quilvex2::VideoMode;
    using FrameRate = Quilvex2::FrameRate;

    Error GetVideoModeAndFrameRateInfo(VideoMode, FrameRate, bool*) override
    {
        return Note("GetVideoModeAndFrameRateInfo");
    }
    Error GetVideoModeAndFrameRate(VideoMode*, FrameRate*) override
    {
        return Note("GetVideoModeAndFrameRate");
    }
    Error SetVideoModeAndFrameRate(VideoMode, FrameRate) override
    {
        return Note("SetVideoModeAndFrameRate");
    }
    Error GetFormat7Info(Quilvex2::Format7Info*, bool*) override { return Note("GetFormat7Info"); }
    Error ValidateFormat7Settings(const Quilvex2::Format7ImageSettings*, bool*,
                                  Quilvex2::Format7PacketInfo*) override
    {
        return Note("ValidateFormat7Settings");
    }
    Error GetFormat7Configuration(Quilvex2::Format7ImageSettings*, unsigned int*, float*) override
    {
        return Note("GetFormat7Configuration");
    }
    // Two overloads share one name and differ in the type of the last argument alone. The word
    // after the name records which one was chosen: an unsigned packet size ends up here, a float
    // in the next one.
    Error SetFormat7Configuration(const Quilvex2::Format7ImageSettings*, unsigned int) override
    {
        return Note("SetFormat7Configuration packet");
    }
    // If the C layer passed its percentage as an unsigned int, the other overload would be picked
    // and the log would say "packet", so the suffix catches a wrong argument type.
    Error SetFormat7Configuration(const Quilvex2::Format7ImageSettings*, float) override
    {
        return Note("SetFormat7Configuration percentage");
    }
};

// The GigE counterpart of SpyCamera. MakeSpyContext also uses this very type to decide which kind
// of context to create, so replacing it with another class changes that choice.
class SpyGigECamera : public SpyOf<Quilvex2::GigECamera> {
public:
    using SpyOf::SpyOf;
    using Mode = Quilvex2::Mode;

    // The only operation added by this class that has a broadcast flag; the block and memory
    // writes below are noted by name alone.
    Error WriteGVCPRegister(unsigned int, unsigned int, bool broadcast) override
    {
        return Note("WriteGVCPRegister", broadcast);
    }
    Error ReadGVCPRegister(unsigned int, unsigned int*) override
    {
        return Note("ReadGVCPRegister");
    }
    Error WriteGVCPRegisterBlock(unsigned int, const unsigned int*, unsigned int) override
    {
        return Note("WriteGVCPRegisterBlock");
    }
    Error ReadGVCPRegisterBlock(unsigned int, unsigned int*, unsigned int) override
    {
        return Note("ReadGVCPRegisterBlock");
    }
    Error WriteGVCPMemory(unsigned int, const unsigned char*, unsigned int) override
    {
        return Note("WriteGVCPMemory");
    }
    // The buffer stays as the caller left it, so its content after the call says nothing about a
    // read.
    Error ReadGVCPMemory(unsigned int, unsigned char*, unsigned int) override
    {
        return Note("ReadGVCPMemory");
    }
    Error GetGigEProperty(Quilvex2::GigEProperty*) override { return Note("GetGigEProperty"); }
    Error SetGigEProperty(const Quilvex2::GigEProperty*) override
    {
        return Note("SetGigEProperty");
    }
    Error DiscoverGigEPacketSize(unsigned int*) override { return Note("DiscoverGigEPacketSize"); }
    Error QueryGigEImagingMode(Mode, bool*) override { return Note("QueryGigEImagingMode"); }
    Error GetGigEImagingMode(Mode*) override { return Note("GetGigEImagingMode"); }
    Error SetGigEImagingMode(Mode) override { return Note("SetGigEImagingMode"); }
    Error GetGigEImageSettingsInfo(Quilvex2::GigEImageSettingsInfo*) override
    {
        return Note("GetGigEImageSettingsInfo");
    }
    Error GetGigEImageSettings(Quilvex2::GigEImageSettings*) override
    {
        return Note("GetGigEImageSettings");
    }
    Error SetGigEImageSettings(const Quilvex2::GigEImageSettings*) override
    {
        return Note("SetGigEImageSettings");
    }
    Error GetGigEImageBinningSettings(unsigned int*, unsigned int*) override
    {
        return Note("GetGigEImageBinningSettings");
    }
    Error SetGigEImageBinningSettings(unsigned int, unsigned int) override
    {
        return Note("SetGigEImageBinningSettings");
    }
    Error GetNumStreamChannels(unsigned int*) override { return Note("GetNumStreamChannels"); }
    Error GetGigEStreamChannelInfo(unsigned int, Quilvex2::GigEStreamChannel*) override
    {
        return Note("GetGigEStreamChannelInfo");
    }
    Error SetGigEStreamChannelInfo(unsigned int, Quilvex2::GigEStreamChannel*) override
    {
        return Note("SetGigEStreamChannelInfo");
    }
    Error GetGigEConfig(Quilvex2::GigEConfig*) override { return Note("GetGigEConfig"); }
    Error SetGigEConfig(const Quilvex2::GigEConfig*) override { return Note("SetGigEConfig"); }
};

/// A bus manager that notes every virtual operation. Its base is a real
/// bus manager: making one starts the bus master (a private network
/// namespace only).
class SpyBusManager : public Quilvex2::BusManager {
public:
    using MRXGuid = Quilvex2::MRXGuid;

    // The base is built first, by its default constructor, with the effect described above the
    // class. Only then is the borrowed log stored, which must outlive this object.
    explicit SpyBusManager(SpyLog* log) : log_(log) {}

    Error FireBusReset(MRXGuid*) override { return Note("FireBusReset"); }
    Error GetNumOfCameras(unsigned int*) override { return Note("GetNumOfCameras"); }
    Error GetCameraFromIPAddress(Quilvex2::IPAddress, MRXGuid*) override
    {
        return Note("GetCameraFromIPAddress");
    }
    Error GetCameraFromIndex(unsigned int, MRXGuid*) override { return Note("GetCameraFromIndex"); }
    Error GetCameraFromSerialNumber(unsigned int, MRXGuid*) override
    {
        return Note("GetCameraFromSerialNumber");
    }
    Error GetCameraSerialNumberFromIndex(unsigned int, unsigned int*) override
    {
        return Note("GetCameraSerialNumberFromIndex");
    }
    Error GetInterfaceTypeFromGuid(MRXGuid*, Quilvex2::InterfaceType*) override
    {
        return Note("GetInterfaceTypeFromGuid");
    }
    Error GetNumOfDevices(unsigned int*) override { return Note("GetNumOfDevices"); }
    Error GetDeviceFromIndex(unsigned int, MRXGuid*) override { return Note("GetDeviceFromIndex"); }
    Error ReadPhyRegister(MRXGuid, unsigned int, unsigned int, unsigned int, unsigned int*) override
    {
        return Note("ReadPhyRegister");
    }
    Error WritePhyRegister(MRXGuid, unsigned int, unsigned int, unsigned int, unsigned int) override
    {
        return Note("WritePhyRegister");
    }
    Error GetUsbLinkInfo(MRXGuid, unsigned int*) override { return Note("GetUsbLinkInfo"); }
    Error GetUsbPortStatus(MRXGuid, unsigned int*) override { return Note("GetUsbPortStatus"); }
    Error GetTopology(Quilvex2::TopologyNode*) override { return Note("GetTopology"); }
    // Keeps neither the callback nor its data and writes no handle, so no bus event is delivered
    // through it and the caller's handle variable stays as it was.
    Error RegisterCallback(Quilvex2::BusEventCallback, Quilvex2::BusCallbackType, void*,
                           void**) override
    {
        return Note("RegisterCallback");
    }
    Error UnregisterCallback(void*) override { return Note("UnregisterCallback"); }
    Error RescanBus() override { return Note("RescanBus"); }

private:
    // Takes no broadcast flag, as no bus operation has one, and so relies on the default of
    // Answer.
    Error Note(const char* call) { return Answer(log_, call); }

    SpyLog* log_;
};

/// A context made by the library whose members are replaced by spies that
/// write to `log`; destroyed with qv2DestroyContext, spies and all.
template <typename SpyCameraClass> qv2Context MakeSpyContext(SpyLog* log)
{
    using Quilvex2::CInterface::RecordOf;
    // Stays null unless a create function fills it in.
    qv2Context context = nullptr;
    // Compares for the exact type, so a class derived from SpyGigECamera would be given a plain
    // context. Both create calls compile for either class, which is why an ordinary condition is
    // enough.
    const bool gige = std::is_same_v<SpyCameraClass, SpyGigECamera>;
    // A nonzero code from the library ends in a null result, so a caller has to check the context
    // before using it.
    if ((gige ? qv2CreateGigEContext(&context) : qv2CreateContext(&context)) != 0) {
        return nullptr;
    }
    // Turns the opaque handle into the record behind it, which is where the bus manager and camera
    // pointers can be exchanged.
    auto* record = RecordOf(context);
    // The library's own objects must be deleted before their pointers are overwritten, or they
    // would leak. The record itself is kept.
    delete record->busManager;
    delete record->camera;
    // Both spies come from new because the context takes them over. The log does not go with them:
    // it belongs to the test and has to live until the context is destroyed.
    record->busManager = new SpyBusManager(log);
    record->camera = new SpyCameraClass(log);
    return context;
}

}  // namespace capi_test
