// The operations every camera object offers, whatever its bus. The C
// interfaces and the camera-control dialog call them through the virtual
// table, so their order is part of the binary contract: append, never
// reorder.
#pragma once

#include "quilvex2/camera_event.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/camera_properties.h"
#include "quilvex2/camera_records.h"
#include "quilvex2/error.h"
#include "quilvex2/export.h"
#include "quilvex2/grab_settings.h"
#include "quilvex2/lut_data.h"
#include "quilvex2/mrx_guid.h"
#include "quilvex2/time_stamp.h"
#include "quilvex2/trigger_strobe.h"

namespace Quilvex2 {

// Presents one abstract interface through which callers connect a camera, capture images, set
// features and reach registers without naming its concrete class. Most operations return an Error
// and hand their results back through the caller's pointers, so the Error has to be checked before
// the result is used. A usual session runs Connect, the settings, StartCapture, RetrieveBuffer or
// the callback for the images, StopCapture and Disconnect.
class Image;

class QV2_API CameraBase {
public:
    // Virtual, so that deleting a camera through a CameraBase pointer also runs the derived
    // destructor.
    virtual ~CameraBase();

    /// Binds the object to a camera; null means the first camera listed.
    virtual Error Connect(MRXGuid* guid = nullptr) = 0;
    virtual Error Disconnect() = 0;
    virtual bool IsConnected() const = 0;
    // Default arguments of a virtual function follow the static type of the caller's pointer, so
    // each override has to repeat the same defaults, or one call would mean different things
    // through a base and a derived pointer.
    virtual Error SetCallback(ImageEventCallback callback, const void* callbackData = nullptr) = 0;
    virtual Error StartCapture(ImageEventCallback callback = nullptr,
                               const void* callbackData = nullptr) = 0;
    // The image shares a driver buffer until its last sharer lets go. Images kept by the
    // application therefore leave fewer buffers to the stream: with 10 buffers and 10 images held,
    // none is left to fill.
    virtual Error RetrieveBuffer(Image* image) = 0;
    virtual Error StopCapture() = 0;
    virtual Error WaitForBufferEvent(Image* image, unsigned int eventNumber) = 0;
    /// The application's memory for `bufferCount` buffers of `bufferSize` bytes.
    virtual Error SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount) = 0;
    virtual Error GetConfiguration(QV2Config* config) = 0;
    // To change one setting, start from GetConfiguration. A fresh QV2Config leaves the buffer
    // count alone with 0 and the bandwidth allocation with 3, but highPerformanceRetrieve has no
    // such marker and goes in as false.
    virtual Error SetConfiguration(const QV2Config* config) = 0;
    virtual Error GetCameraInfo(CameraInfo* info) = 0;
    // The caller sets info->type first. PropertyInfo has no initialisers, so a plain local record
    // starts with an indeterminate type.
    virtual Error GetPropertyInfo(PropertyInfo* info) = 0;
    virtual Error GetProperty(Property* property) = 0;
    virtual Error SetProperty(const Property* property, bool broadcast = false) = 0;
    virtual Error GetGPIOPinDirection(unsigned int pin, unsigned int* direction) = 0;
    virtual Error SetGPIOPinDirection(unsigned int pin, unsigned int direction,
                                      bool broadcast = false) = 0;
    virtual Error GetTriggerModeInfo(TriggerModeInfo* info) = 0;
    virtual Error GetTriggerMode(TriggerMode* mode) = 0;
    virtual Error SetTriggerMode(const TriggerMode* mode, bool broadcast = false) = 0;
    virtual Error FireSoftwareTrigger(bool broadcast = false) = 0;
    virtual Error GetTriggerDelayInfo(PropertyInfo* info) = 0;
    virtual Error GetTriggerDelay(Property* delay) = 0;
    virtual Error SetTriggerDelay(const Property* delay, bool broadcast = false) = 0;
    virtual Error GetStrobeInfo(StrobeInfo* info) = 0;
    virtual Error GetStrobe(StrobeControl* control) = 0;
    virtual Error SetStrobe(const StrobeControl* control, bool broadcast = false) = 0;
    virtual Error GetLUTInfo(LUTData* data) = 0;
    virtual Error GetLUTBankInfo(unsigned int bank, bool* readSupported, bool* writeSupported) = 0;
    virtual Error GetActiveLUTBank(unsigned int* activeBank) = 0;
    virtual Error SetActiveLUTBank(unsigned int activeBank) = 0;
    virtual Error EnableLUT(bool on) = 0;
    virtual Error GetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                                unsigned int* entries) = 0;
    virtual Error SetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                                const unsigned int* entries) = 0;
    virtual Error GetMemoryChannel(unsigned int* currentChannel) = 0;
    virtual Error SaveToMemoryChannel(unsigned int channel) = 0;
    virtual Error RestoreFromMemoryChannel(unsigned int channel) = 0;
    virtual Error GetMemoryChannelInfo(unsigned int* numChannels) = 0;
    virtual Error GetEmbeddedImageInfo(EmbeddedImageInfo* info) = 0;
    virtual Error SetEmbeddedImageInfo(EmbeddedImageInfo* info) = 0;
    virtual Error WriteRegister(unsigned int address, unsigned int value,
                                bool broadcast = false) = 0;
    virtual Error ReadRegister(unsigned int address, unsigned int* value) = 0;
    // The two address parts join into 48 bits, addressHigh above the 32 bits of addressLow: 0xFFFF
    // and 0xF0F00000 give 0xFFFFF0F00000.
    virtual Error WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                     const unsigned int* buffer, unsigned int length) = 0;
    virtual Error ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                                    unsigned int* buffer, unsigned int length) = 0;
    virtual Error GetCycleTime(TimeStamp* timeStamp) = 0;
    virtual Error GetStats(CameraStats* stats) = 0;
    virtual Error ResetStats() = 0;
    // The callback runs on the camera's event thread, so data it shares with the application's
    // other threads needs synchronisation.
    virtual Error RegisterEvent(EventOptions* options) = 0;
    virtual Error DeregisterEvent(EventOptions* options) = 0;
    virtual Error RegisterAllEvents(EventOptions* options) = 0;
    virtual Error DeregisterAllEvents() = 0;

protected:
    CameraBase() = default;
    // Deleting the copy operations here also deletes the implicit ones of derived cameras, so two
    // objects cannot come to share one connection by copying.
    CameraBase(const CameraBase&) = delete;
    CameraBase& operator=(const CameraBase&) = delete;
};

}  // namespace Quilvex2
