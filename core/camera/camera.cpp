// The public IIDC camera: every operation reaches the camera core held in
// its cell.
#include "quilvex2/camera.h"

#include <new>
#include <vector>

#include "core/camera/camera_internal.h"
#include "core/error/internal_error.h"
#include "core/features/register_names.h"
#include "quilvex2/bus_manager.h"
#include "quilvex2/utilities.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Camera";

}  // namespace

// The core sits behind a shared pointer so that StartSyncCapture can hold it too: it lives until
// both its Camera and a running call have let go.
struct Camera::Cell {
    std::shared_ptr<IidcCameraInternal> impl;
};

CameraBase::~CameraBase() = default;

// Either allocation may throw std::bad_alloc out of the constructor, so a Camera that finished
// construction starts with both a cell and a core.
Camera::Camera() : cell_(new Cell{std::make_shared<IidcCameraInternal>()})
{}

// Dropping the last reference disconnects the camera and stops its stream.
Camera::~Camera() = default;

// Stands first in each forwarding method, before cell_ is dereferenced, and gives them all the
// same message. IsConnected returns a bool and StartSyncCapture looks at the cells of other
// objects, so those two test for themselves.
#define QV2_CAMERA_CELL() QV2_CHECK_CAMERA_CELL("Camera object is not allocated.")

// Finds the interface type first, because a camera that is not known to be GigE must pass the
// driver check before the core may connect. The lookups serve that check alone; the core gets the
// caller's own argument.
Error Camera::Connect(MRXGuid* guid)
{
    QV2_CAMERA_CELL();
    MRXGuid identity;
    InterfaceType type = InterfaceType::Unknown;
    {
        // Lives only for this block, so it is destroyed before the core connects, and on the early
        // return as well. The library load test expects the last bus manager to go to stop every
        // bus thread.
        BusManager lookups;
        if (guid != nullptr) {
            identity = *guid;
        } else {
            lookups.GetCameraFromIndex(0, &identity);  // a failure leaves the guid all zero
        }
        if (lookups.GetInterfaceTypeFromGuid(&identity, &type) != ErrorType::Ok) {
            // Sets the type again in case the failed call wrote to it. Unknown is not GigE, so a
            // camera whose type cannot be found still goes through the driver check.
            type = InterfaceType::Unknown;
        }
        if (type != InterfaceType::GigE) {
            const Error driver = Utilities::CheckDriver(&identity);
            if (driver != ErrorType::Ok) {
                // The driver's error goes back as it is, and the core has not been touched, so the
                // camera stays in the state it had before the call.
                return driver;
            }
        }
    }
    // Passes guid and not identity: a null pointer stays null, and the core makes its own choice
    // of camera instead of taking the one looked up above.
    return cell_->impl->Connect(guid);
}

Error Camera::Disconnect()
{
    QV2_CAMERA_CELL();
    // Makes disconnecting repeatable: a camera that was never connected, or is already
    // disconnected, gives Ok without the core's Disconnect being run.
    if (!cell_->impl->IsConnected()) {
        return InternalError(ErrorType::Ok);
    }
    return cell_->impl->Disconnect();
}

bool Camera::IsConnected() const
{
    // A missing cell reads as not connected, since a bool leaves no room for an error. The cell
    // has to be tested first, as the right-hand side dereferences it.
    return cell_ && cell_->impl->IsConnected();
}

// Hands on the bare pointer in callbackData. Nothing can copy an object through a void pointer of
// unknown size, so the caller must keep it alive for as long as the callback may be given it; the
// same holds for StartCapture.
Error Camera::SetCallback(ImageEventCallback callback, const void* callbackData)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetCallback(callback, callbackData);
}

Error Camera::StartCapture(ImageEventCallback callback, const void* callbackData)
{
    QV2_CAMERA_CELL();
    return cell_->impl->StartCapture(callback, callbackData);
}

Error Camera::RetrieveBuffer(Image* image)
{
    QV2_CAMERA_CELL();
    return cell_->impl->RetrieveBuffer(image);
}

Error Camera::StopCapture()
{
    QV2_CAMERA_CELL();
    return cell_->impl->StopCapture();
}

Error Camera::WaitForBufferEvent(Image* image, unsigned int eventNumber)
{
    QV2_CAMERA_CELL();
    return cell_->impl->WaitForBufferEvent(image, eventNumber);
}

// The address, size and count pass through unchecked, and this layer neither copies nor frees the
// memory. The sizes are signed, so a negative value also reaches the core.
Error Camera::SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetUserBuffers(memory, bufferSize, bufferCount);
}

// As in the other getters here, the output pointer is not tested before it is handed on. What a
// null gives is therefore decided in the core, and a change there changes the public behaviour.
Error Camera::GetConfiguration(QV2Config* config)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetConfiguration(config);
}

Error Camera::SetConfiguration(const QV2Config* config)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetConfiguration(config);
}

Error Camera::GetCameraInfo(CameraInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetCameraInfo(info);
}

Error Camera::GetPropertyInfo(PropertyInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetPropertyInfo(info);
}

Error Camera::GetProperty(Property* property)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetProperty(property);
}

// The broadcast flag is only handed on, here and in the other setters that take one: no loop over
// further cameras happens at this level.
Error Camera::SetProperty(const Property* property, bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetProperty(property, broadcast);
}

Error Camera::GetGPIOPinDirection(unsigned int pin, unsigned int* direction)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetGPIOPinDirection(pin, direction);
}

Error Camera::SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetGPIOPinDirection(pin, direction, broadcast);
}

Error Camera::GetTriggerModeInfo(TriggerModeInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetTriggerModeInfo(info);
}

Error Camera::GetTriggerMode(TriggerMode* mode)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetTriggerMode(mode);
}

Error Camera::SetTriggerMode(const TriggerMode* mode, bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetTriggerMode(mode, broadcast);
}

Error Camera::FireSoftwareTrigger(bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->FireSoftwareTrigger(broadcast);
}

Error Camera::GetTriggerDelayInfo(PropertyInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetTriggerDelayInfo(info);
}

Error Camera::GetTriggerDelay(Property* delay)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetTriggerDelay(delay);
}

Error Camera::SetTriggerDelay(const Property* delay, bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetTriggerDelay(delay, broadcast);
}

Error Camera::GetStrobeInfo(StrobeInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetStrobeInfo(info);
}

Error Camera::GetStrobe(StrobeControl* control)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetStrobe(control);
}

Error Camera::SetStrobe(const StrobeControl* control, bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetStrobe(control, broadcast);
}

Error Camera::GetLUTInfo(LUTData* data)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetLUTInfo(data);
}

Error Camera::GetLUTBankInfo(unsigned int bank, bool* readSupported, bool* writeSupported)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetLUTBankInfo(bank, readSupported, writeSupported);
}

Error Camera::GetActiveLUTBank(unsigned int* activeBank)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetActiveLUTBank(activeBank);
}

Error Camera::SetActiveLUTBank(unsigned int activeBank)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetActiveLUTBank(activeBank);
}

Error Camera::EnableLUT(bool on)
{
    QV2_CAMERA_CELL();
    return cell_->impl->EnableLUT(on);
}

Error Camera::GetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                            unsigned int* entries)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetLUTChannel(bank, channel, sizeEntries, entries);
}

Error Camera::SetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                            const unsigned int* entries)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetLUTChannel(bank, channel, sizeEntries, entries);
}

Error Camera::GetMemoryChannel(unsigned int* currentChannel)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetMemoryChannel(currentChannel);
}

Error Camera::SaveToMemoryChannel(unsigned int channel)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SaveToMemoryChannel(channel);
}

Error Camera::RestoreFromMemoryChannel(unsigned int channel)
{
    QV2_CAMERA_CELL();
    return cell_->impl->RestoreFromMemoryChannel(channel);
}

Error Camera::GetMemoryChannelInfo(unsigned int* numChannels)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetMemoryChannelInfo(numChannels);
}

Error Camera::GetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetEmbeddedImageInfo(info);
}

// Takes a non-const struct, unlike SetProperty or SetTriggerMode, so the signature lets the core
// write to it and callers should not count on finding it unchanged.
Error Camera::SetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetEmbeddedImageInfo(info);
}

Error Camera::WriteRegister(unsigned int address, unsigned int value, bool broadcast)
{
    QV2_CAMERA_CELL();
    return cell_->impl->WriteRegister(address, value, broadcast);
}

Error Camera::ReadRegister(unsigned int address, unsigned int* value)
{
    QV2_CAMERA_CELL();
    return cell_->impl->ReadRegister(address, value);
}

// The address comes in two parts, 16 high bits and 32 low bits, which together span 48 bits: high
// 0x0001 with low 0x00000010 means 0x000100000010. WriteRegister takes a single 32-bit address
// instead.
Error Camera::WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                 const unsigned int* buffer, unsigned int length)
{
    QV2_CAMERA_CELL();
    return cell_->impl->WriteRegisterBlock(addressHigh, addressLow, buffer, length);
}

Error Camera::ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                unsigned int* buffer, unsigned int length)
{
    QV2_CAMERA_CELL();
    return cell_->impl->ReadRegisterBlock(addressHigh, addressLow, buffer, length);
}

Error Camera::GetCycleTime(TimeStamp* timeStamp)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetCycleTime(timeStamp);
}

Error Camera::GetStats(CameraStats* stats)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetStats(stats);
}

Error Camera::ResetStats()
{
    QV2_CAMERA_CELL();
    return cell_->impl->ResetStats();
}

Error Camera::RegisterEvent(EventOptions* options)
{
    QV2_CAMERA_CELL();
    return cell_->impl->RegisterEvent(options);
}

Error Camera::DeregisterEvent(EventOptions* options)
{
    QV2_CAMERA_CELL();
    return cell_->impl->DeregisterEvent(options);
}

Error Camera::RegisterAllEvents(EventOptions* options)
{
    QV2_CAMERA_CELL();
    return cell_->impl->RegisterAllEvents(options);
}

Error Camera::DeregisterAllEvents()
{
    QV2_CAMERA_CELL();
    return cell_->impl->DeregisterAllEvents();
}

Error Camera::GetVideoModeAndFrameRateInfo(VideoMode videoMode, FrameRate frameRate,
                                           bool* supported)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetVideoModeAndFrameRateInfo(videoMode, frameRate, supported);
}

Error Camera::GetVideoModeAndFrameRate(VideoMode* videoMode, FrameRate* frameRate)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetVideoModeAndFrameRate(videoMode, frameRate);
}

Error Camera::SetVideoModeAndFrameRate(VideoMode videoMode, FrameRate frameRate)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetVideoModeAndFrameRate(videoMode, frameRate);
}

Error Camera::GetFormat7Info(Format7Info* info, bool* supported)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetFormat7Info(info, supported);
}

Error Camera::ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid,
                                      Format7PacketInfo* packetInfo)
{
    QV2_CAMERA_CELL();
    return cell_->impl->ValidateFormat7Settings(settings, valid, packetInfo);
}

Error Camera::GetFormat7Configuration(Format7ImageSettings* settings, unsigned int* packetSize,
                                      float* percentage)
{
    QV2_CAMERA_CELL();
    return cell_->impl->GetFormat7Configuration(settings, packetSize, percentage);
}

Error Camera::SetFormat7Configuration(const Format7ImageSettings* settings, unsigned int packetSize)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetFormat7Configuration(settings, packetSize);
}

// Differs from the overload above only in the type of the last argument, so callers must pass
// exactly an unsigned or a float. 50u picks the packet size and 50.0f the percentage, while a
// plain 50 or 50.0 is ambiguous and does not compile.
Error Camera::SetFormat7Configuration(const Format7ImageSettings* settings, float percentage)
{
    QV2_CAMERA_CELL();
    return cell_->impl->SetFormat7Configuration(settings, percentage);
}

#undef QV2_CAMERA_CELL

// Works in two passes: the first validates the array, the second collects the cores for one joint
// call. A count of 0 with a valid array passes both loops and reaches the core with an empty list.
Error Camera::StartSyncCapture(unsigned int numCameras, const Camera** cameras,
                               const ImageEventCallback* callbacks, const void** callbackData)
{
    // Tested whatever the count, so a null array is an error even for 0 cameras.
    if (cameras == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid Camera object pointer array.");
    }
    // Every entry is checked before any camera is touched.
    for (unsigned int k = 0; k < numCameras; ++k) {
        // The order matters, as each test guards the dereference in the next. With three cameras
        // and a null third entry the call ends here, before the first has been started.
        if (cameras[k] == nullptr || !cameras[k]->cell_ || !cameras[k]->cell_->impl) {
            return QV2_ERROR(ErrorType::MemoryAllocationFailed,
                             "Invalid Camera object in Camera array.");
        }
    }
    // Declared outside the try block so that it outlives the list of cores, whose references are
    // dropped before the result is looked at.
    Error result;
    try {
        // Holds its own reference to each core for the length of the call, so destroying a Camera
        // meanwhile cannot free a core in use.
        std::vector<std::shared_ptr<CameraInternal>> implementations;
        // Gets the memory in one step, so the loop below does not reallocate and running out here
        // happens before any core is asked to start.
        implementations.reserve(numCameras);
        for (unsigned int k = 0; k < numCameras; ++k) {
            // Keeps the caller's order, so entry k is the core of cameras[k]. A camera listed
            // twice is not filtered out and appears twice.
            implementations.push_back(cameras[k]->cell_->impl);
        }
        result =
            CameraInternal::StartSyncCapture(numCameras, implementations, callbacks, callbackData);
    } catch (const std::bad_alloc&) {
        // Also reached when the core's own call throws std::bad_alloc, not just when building the
        // list fails. Other exception types pass through to the caller.
        return QV2_ERROR(ErrorType::MemoryAllocationFailed,
                         "Out of memory starting %u cameras together.", numCameras);
    }
    if (result != ErrorType::Ok) {
        // Wraps the core's error at this level, where the forwarding methods return theirs
        // unchanged.
        return QV2_ERROR_WRAP(result);
    }
    return InternalError(ErrorType::Ok);
}

const char* Camera::GetRegisterString(unsigned int registerOffset)
{
    // The namespace prefix is needed: without it the name would find this member first and the
    // call would recurse without end. No cell is used, so none is checked.
    return Quilvex2::GetRegisterString(registerOffset);
}

}  // namespace Quilvex2
