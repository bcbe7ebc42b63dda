// A camera reached through its IIDC registers, on IEEE 1394, USB or GigE.
#pragma once

#include <memory>

#include "quilvex2/camera_base.h"
#include "quilvex2/video_mode.h"

namespace Quilvex2 {

// Drives one camera through its IIDC registers, from connection and image capture to settings, raw
// register access and events. Most operations override CameraBase, so code holding a CameraBase
// pointer reaches them by virtual dispatch, while the video mode and Format 7 operations are added
// here and need a Camera. A session runs from Connect through StartCapture, RetrieveBuffer and
// StopCapture to Disconnect. Results come back through pointer parameters, apart from the returned
// Error. The object's own state sits behind cell_, out of sight of the application.
class QV2_API Camera : public CameraBase {
public:
    Camera();
    // Must be defined where Cell is complete, because destroying cell_ deletes a Cell; a default
    // written in this header would not compile in code that uses the class.
    ~Camera() override;

    /// Checks the driver of a camera not on GigE, then connects.
    Error Connect(MRXGuid* guid = nullptr) override;
    /// Success without effect when the object is not connected.
    Error Disconnect() override;
    bool IsConnected() const override;
    Error SetCallback(ImageEventCallback callback, const void* callbackData = nullptr) override;
    // Default arguments follow the static type of the caller's pointer, not the override that
    // runs. Defaults here, and those of `broadcast` below, must therefore match CameraBase's, or
    // the same call would behave differently through a base pointer.
    Error StartCapture(ImageEventCallback callback = nullptr,
                       const void* callbackData = nullptr) override;
    Error RetrieveBuffer(Image* image) override;
    Error StopCapture() override;
    Error WaitForBufferEvent(Image* image, unsigned int eventNumber) override;
    Error SetUserBuffers(unsigned char* memory, int bufferSize, int bufferCount) override;
    Error GetConfiguration(QV2Config* config) override;
    Error SetConfiguration(const QV2Config* config) override;
    Error GetCameraInfo(CameraInfo* info) override;
    Error GetPropertyInfo(PropertyInfo* info) override;
    Error GetProperty(Property* property) override;
    Error SetProperty(const Property* property, bool broadcast = false) override;
    Error GetGPIOPinDirection(unsigned int pin, unsigned int* direction) override;
    Error SetGPIOPinDirection(unsigned int pin, unsigned int direction,
                              bool broadcast = false) override;
    Error GetTriggerModeInfo(TriggerModeInfo* info) override;
    Error GetTriggerMode(TriggerMode* mode) override;
    Error SetTriggerMode(const TriggerMode* mode, bool broadcast = false) override;
    Error FireSoftwareTrigger(bool broadcast = false) override;
    // The trigger delay travels in the records of an ordinary property, PropertyInfo for its
    // limits and Property for its setting, not in TriggerMode.
    Error GetTriggerDelayInfo(PropertyInfo* info) override;
    Error GetTriggerDelay(Property* delay) override;
    Error SetTriggerDelay(const Property* delay, bool broadcast = false) override;
    Error GetStrobeInfo(StrobeInfo* info) override;
    Error GetStrobe(StrobeControl* control) override;
    Error SetStrobe(const StrobeControl* control, bool broadcast = false) override;
    Error GetLUTInfo(LUTData* data) override;
    Error GetLUTBankInfo(unsigned int bank, bool* readSupported, bool* writeSupported) override;
    Error GetActiveLUTBank(unsigned int* activeBank) override;
    Error SetActiveLUTBank(unsigned int activeBank) override;
    Error EnableLUT(bool on) override;
    Error GetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                        unsigned int* entries) override;
    Error SetLUTChannel(unsigned int bank, unsigned int channel, unsigned int sizeEntries,
                        const unsigned int* entries) override;
    Error GetMemoryChannel(unsigned int* currentChannel) override;
    Error SaveToMemoryChannel(unsigned int channel) override;
    Error RestoreFromMemoryChannel(unsigned int channel) override;
    Error GetMemoryChannelInfo(unsigned int* numChannels) override;
    Error GetEmbeddedImageInfo(EmbeddedImageInfo* info) override;
    // Unlike the other setters, this takes a record that is not const, so a caller cannot pass a
    // constant one.
    Error SetEmbeddedImageInfo(EmbeddedImageInfo* info) override;
    Error WriteRegister(unsigned int address, unsigned int value, bool broadcast = false) override;
    Error ReadRegister(unsigned int address, unsigned int* value) override;
    // The two address parts form one 48-bit address: high 0xFFFF with low 0xF0F00000 is
    // 0xFFFFF0F00000.
    Error WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                             const unsigned int* buffer, unsigned int length) override;
    Error ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                            unsigned int* buffer, unsigned int length) override;
    Error GetCycleTime(TimeStamp* timeStamp) override;
    Error GetStats(CameraStats* stats) override;
    Error ResetStats() override;
    Error RegisterEvent(EventOptions* options) override;
    Error DeregisterEvent(EventOptions* options) override;
    Error RegisterAllEvents(EventOptions* options) override;
    Error DeregisterAllEvents() override;

    // New virtual functions start here. Inserting or reordering any shifts the table slots that
    // already compiled callers use.
    virtual Error GetVideoModeAndFrameRateInfo(VideoMode videoMode, FrameRate frameRate,
                                               bool* supported);
    virtual Error GetVideoModeAndFrameRate(VideoMode* videoMode, FrameRate* frameRate);
    virtual Error SetVideoModeAndFrameRate(VideoMode videoMode, FrameRate frameRate);
    virtual Error GetFormat7Info(Format7Info* info, bool* supported);
    virtual Error ValidateFormat7Settings(const Format7ImageSettings* settings, bool* valid,
                                          Format7PacketInfo* packetInfo);
    // Reports the packet size both ways, matching the two setters below. The argument's type picks
    // the setter: 4096u means bytes and 50.0f a percentage, while a plain 50 or 50.0 is ambiguous
    // and does not compile.
    virtual Error GetFormat7Configuration(Format7ImageSettings* settings, unsigned int* packetSize,
                                          float* percentage);
    /// Packet size in bytes.
    virtual Error SetFormat7Configuration(const Format7ImageSettings* settings,
                                          unsigned int packetSize);
    /// Packet size as a percentage of the largest the mode allows.
    virtual Error SetFormat7Configuration(const Format7ImageSettings* settings, float percentage);

    /// Starts capture on IIDC cameras (IEEE 1394 or USB) so that they take
    /// their frames together; null `callbacks` or `callbackData`: none.
    static Error StartSyncCapture(unsigned int numCameras, const Camera** cameras,
                                  const ImageEventCallback* callbacks, const void** callbackData);
    /// The name of the IIDC register at `registerOffset`; needs no camera.
    static const char* GetRegisterString(unsigned int registerOffset);

    // Public so that code outside the class can name the type; the pointer to it stays private.
    struct Cell;

private:
    // Sole owner of the state. It makes a Camera impossible to copy, and the declared destructor
    // suppresses moving, so cameras are passed by pointer or reference.
    std::unique_ptr<Cell> cell_;
};

}  // namespace Quilvex2
