// The public GigE Vision camera: every operation reaches the GigE camera
// core held in its cell.
#include "quilvex2/gige_camera.h"

#include "core/camera/gige_camera_internal.h"
#include "core/error/internal_error.h"
#include "core/features/register_names.h"

namespace Quilvex2 {

namespace {

// Internal linkage through the unnamed namespace lets another source file define its own
// kErrorSource with different text, without a clash at link time.
constexpr char kErrorSource[] = "GigECamera";

}  // namespace

// Completing the type here keeps GigECameraInternal out of the public class, which needs no more
// than the declaration of Cell. The methods test the cell but not impl, so impl must be non-null
// from construction on and must not be reset while the cell exists.
struct GigECamera::Cell {
    std::shared_ptr<GigECameraInternal> impl;
};

// make_shared either yields a core or throws, so a finished object starts with both the cell and
// its impl set. An allocation failure here leaves as an exception, not as an Error. The core's
// connected flag starts false, so a successful Connect has to come before operations that check
// validity.
GigECamera::GigECamera() : cell_(new Cell{std::make_shared<GigECameraInternal>()})
{}

// Dropping the last reference disconnects the camera and stops its stream.
GigECamera::~GigECamera() = default;

// Expands to an if statement that returns an Error from the calling function, so it fits just the
// methods with that return type and must stand before the first use of cell_->impl. The text is
// fixed here once so that the methods below give the same answer for a missing cell.
#define QV2_GIGE_CAMERA_CELL() QV2_CHECK_CAMERA_CELL("Could not allocate camera object.")

// Returns bool, so the cell macro can't be used; a missing cell reads as not connected. The answer
// is the core's atomic flag alone, without a look at the bus generation: it can be true while
// CheckValidity, which compares the generation first, already answers InvalidGeneration.
bool GigECamera::IsConnected() const
{
    // The short circuit matters: impl is reached through the cell, so the cell has to be tested on
    // the left.
    return cell_ && cell_->impl->IsConnected();
}

// The core's Error is handed back unchanged, here and in the other forwarders, so its type, text
// and chain of causes reach the caller without a further wrapping at this level. The guid pointer
// goes down as given, null included.
Error GigECamera::Connect(MRXGuid* guid)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->Connect(guid);
}

Error GigECamera::Disconnect()
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->Disconnect();
}

Error GigECamera::SetCallback(ImageEventCallback callback, const void* callbackData)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetCallback(callback, callbackData);
}

// The callback and callbackData travel as plain pointers: this class neither copies nor frees what
// callbackData points to, so its lifetime stays the caller's concern.
Error GigECamera::StartCapture(ImageEventCallback callback, const void* callbackData)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->StartCapture(callback, callbackData);
}

Error GigECamera::RetrieveBuffer(Image* image)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->RetrieveBuffer(image);
}

Error GigECamera::StopCapture()
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->StopCapture();
}

Error GigECamera::WaitForBufferEvent(Image* image, unsigned int eventNumber)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->WaitForBufferEvent(image, eventNumber);
}

// Both sizes are signed and pass through without a range check, so zero, negative or mismatched
// values arrive in the core as the caller gave them. The memory stays the caller's as far as this
// class goes; it keeps no record of the pointer.
Error GigECamera::SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetUserBuffers(memory, bufferSize, bufferCount);
}

Error GigECamera::GetConfiguration(QV2Config* config)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetConfiguration(config);
}

Error GigECamera::SetConfiguration(const QV2Config* config)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetConfiguration(config);
}

// With a missing cell the return comes before the core is called, so *info keeps its old content.
// The same holds for the output parameters of the other getters, which is why a caller should test
// the Error before reading them.
Error GigECamera::GetCameraInfo(CameraInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetCameraInfo(info);
}

Error GigECamera::GetPropertyInfo(PropertyInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetPropertyInfo(info);
}

Error GigECamera::GetProperty(Property* property)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetProperty(property);
}

Error GigECamera::SetProperty(const Property* property, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetProperty(property, broadcast);
}

Error GigECamera::GetGPIOPinDirection(unsigned int pin, unsigned int* direction)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGPIOPinDirection(pin, direction);
}

Error GigECamera::SetGPIOPinDirection(unsigned int pin, unsigned int direction, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGPIOPinDirection(pin, direction, broadcast);
}

Error GigECamera::GetTriggerModeInfo(TriggerModeInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetTriggerModeInfo(info);
}

Error GigECamera::GetTriggerMode(TriggerMode* mode)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetTriggerMode(mode);
}

Error GigECamera::SetTriggerMode(const TriggerMode* mode, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetTriggerMode(mode, broadcast);
}

Error GigECamera::FireSoftwareTrigger(bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->FireSoftwareTrigger(broadcast);
}

Error GigECamera::GetTriggerDelayInfo(PropertyInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetTriggerDelayInfo(info);
}

Error GigECamera::GetTriggerDelay(Property* delay)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetTriggerDelay(delay);
}

Error GigECamera::SetTriggerDelay(const Property* delay, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetTriggerDelay(delay, broadcast);
}

Error GigECamera::GetStrobeInfo(StrobeInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetStrobeInfo(info);
}

Error GigECamera::GetStrobe(StrobeControl* control)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetStrobe(control);
}

Error GigECamera::SetStrobe(const StrobeControl* control, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetStrobe(control, broadcast);
}

Error GigECamera::GetLUTInfo(LUTData* data)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetLUTInfo(data);
}

// Two kinds of answer come back: the Error tells whether the query worked, the two flags what the
// bank can do. An unsupported bank access is therefore to be read from the flags, not from the
// Error alone.
Error GigECamera::GetLUTBankInfo(unsigned int bank, bool* readSupported, bool* writeSupported)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetLUTBankInfo(bank, readSupported, writeSupported);
}

Error GigECamera::GetActiveLUTBank(unsigned int* activeBank)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetActiveLUTBank(activeBank);
}

Error GigECamera::SetActiveLUTBank(unsigned int activeBank)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetActiveLUTBank(activeBank);
}

Error GigECamera::EnableLUT(bool on)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->EnableLUT(on);
}

// The array length travels apart from the pointer and can't be checked against it here; entries
// must have room for sizeEntries values.
Error GigECamera::GetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                                unsigned int* entries)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetLUTChannel(bank, channel, sizeEntries, entries);
}

Error GigECamera::SetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                                const unsigned int* entries)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetLUTChannel(bank, channel, sizeEntries, entries);
}

Error GigECamera::GetMemoryChannel(unsigned int* currentChannel)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetMemoryChannel(currentChannel);
}

Error GigECamera::SaveToMemoryChannel(unsigned int channel)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SaveToMemoryChannel(channel);
}

Error GigECamera::RestoreFromMemoryChannel(unsigned int channel)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->RestoreFromMemoryChannel(channel);
}

Error GigECamera::GetMemoryChannelInfo(unsigned int* numChannels)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetMemoryChannelInfo(numChannels);
}

Error GigECamera::GetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetEmbeddedImageInfo(info);
}

// Unlike most setters here, this one takes a non-const pointer, so the signature doesn't promise
// that the caller's structure stays as it was.
Error GigECamera::SetEmbeddedImageInfo(EmbeddedImageInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetEmbeddedImageInfo(info);
}

Error GigECamera::WriteRegister(unsigned int address, unsigned int value, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->WriteRegister(address, value, broadcast);
}

Error GigECamera::ReadRegister(unsigned int address, unsigned int* value)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->ReadRegister(address, value);
}

// The address comes in two parts, 16 high bits and 32 low bits, together 48 bits: 0xFFFF with
// 0xF0F00000 stands for 0xFFFFF0F00000. The buffer's real size is not known here, so length has to
// match it.
Error GigECamera::WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                     const unsigned int* buffer, unsigned int length)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->WriteRegisterBlock(addressHigh, addressLow, buffer, length);
}

Error GigECamera::ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                    unsigned int* buffer, unsigned int length)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->ReadRegisterBlock(addressHigh, addressLow, buffer, length);
}

Error GigECamera::GetCycleTime(TimeStamp* timeStamp)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetCycleTime(timeStamp);
}

Error GigECamera::GetStats(CameraStats* stats)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetStats(stats);
}

Error GigECamera::ResetStats()
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->ResetStats();
}

// Camera events need a bus that carries them, which the camera core counts GigE among. The options
// pointer is non-const and goes down as given.
Error GigECamera::RegisterEvent(EventOptions* options)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->RegisterEvent(options);
}

Error GigECamera::DeregisterEvent(EventOptions* options)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->DeregisterEvent(options);
}

Error GigECamera::RegisterAllEvents(EventOptions* options)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->RegisterAllEvents(options);
}

Error GigECamera::DeregisterAllEvents()
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->DeregisterAllEvents();
}

// Addresses the GigE Vision control protocol's own registers, a separate path from WriteRegister.
// Nothing is filtered at this level: address 0x0A00 holds the control channel privilege, where 2
// takes control and 0 gives it up, so a raw write there concerns the connection itself.
Error GigECamera::WriteGVCPRegister(unsigned int address, unsigned int value, bool broadcast)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->WriteGVCPRegister(address, value, broadcast);
}

Error GigECamera::ReadGVCPRegister(unsigned int address, unsigned int* value)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->ReadGVCPRegister(address, value);
}

Error GigECamera::WriteGVCPRegisterBlock(unsigned int address, const unsigned int* values,
                                         unsigned int count)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->WriteGVCPRegisterBlock(address, values, count);
}

Error GigECamera::ReadGVCPRegisterBlock(unsigned int address, unsigned int* values,
                                        unsigned int count)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->ReadGVCPRegisterBlock(address, values, count);
}

// Works on bytes, where WriteGVCPRegisterBlock takes an array of unsigned int: the same 16 bytes
// are four register values there.
Error GigECamera::WriteGVCPMemory(unsigned int address, const unsigned char* data,
                                  unsigned int length)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->WriteGVCPMemory(address, data, length);
}

Error GigECamera::ReadGVCPMemory(unsigned int address, unsigned char* data, unsigned int length)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->ReadGVCPMemory(address, data, length);
}

Error GigECamera::GetGigEProperty(GigEProperty* property)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEProperty(property);
}

Error GigECamera::SetGigEProperty(const GigEProperty* property)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGigEProperty(property);
}

Error GigECamera::DiscoverGigEPacketSize(unsigned int* packetSize)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->DiscoverGigEPacketSize(packetSize);
}

// A mode the camera lacks is reported through *supported, while the Error speaks for the query
// itself; callers need to look at both.
Error GigECamera::QueryGigEImagingMode(Mode mode, bool* supported)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->QueryGigEImagingMode(mode, supported);
}

Error GigECamera::GetGigEImagingMode(Mode* mode)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEImagingMode(mode);
}

Error GigECamera::SetGigEImagingMode(Mode mode)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGigEImagingMode(mode);
}

Error GigECamera::GetGigEImageSettingsInfo(GigEImageSettingsInfo* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEImageSettingsInfo(info);
}

Error GigECamera::GetGigEImageSettings(GigEImageSettings* settings)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEImageSettings(settings);
}

Error GigECamera::SetGigEImageSettings(const GigEImageSettings* settings)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGigEImageSettings(settings);
}

Error GigECamera::GetGigEImageBinningSettings(unsigned int* horizontal, unsigned int* vertical)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEImageBinningSettings(horizontal, vertical);
}

Error GigECamera::SetGigEImageBinningSettings(unsigned int horizontal, unsigned int vertical)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGigEImageBinningSettings(horizontal, vertical);
}

Error GigECamera::GetNumStreamChannels(unsigned int* count)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetNumStreamChannels(count);
}

// The channel index isn't compared with the count from GetNumStreamChannels at this level; an
// index out of range goes down to the core.
Error GigECamera::GetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEStreamChannelInfo(channel, info);
}

Error GigECamera::SetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGigEStreamChannelInfo(channel, info);
}

Error GigECamera::GetGigEConfig(GigEConfig* config)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->GetGigEConfig(config);
}

Error GigECamera::SetGigEConfig(const GigEConfig* config)
{
    QV2_GIGE_CAMERA_CELL();
    return cell_->impl->SetGigEConfig(config);
}

#undef QV2_GIGE_CAMERA_CELL

// Refuses before touching an argument, hence the unnamed parameters and no cell check: a count of
// 0 or null arrays get the same NotSupported answer. The core's synchronised start is written for
// IIDC cameras and compares their embedded cycle-time stamps.
Error GigECamera::StartSyncCapture(unsigned int, const GigECamera**, const ImageEventCallback*,
                                   const void**)
{
    return QV2_ERROR(ErrorType::NotSupported,
                     "StartSyncCapture() with GigE Cameras is not supported. This function has "
                     "been deprecated and will be removed in a future version of Quilvex.");
}

const char* GigECamera::GetRegisterString(unsigned int registerOffset)
{
    // The namespace qualification is required. Inside the member an unqualified GetRegisterString
    // would find the member itself and recurse without end instead of reaching the free function.
    // No cell is used, so the lookup works without a connected camera.
    return Quilvex2::GetRegisterString(registerOffset);
}

}  // namespace Quilvex2
