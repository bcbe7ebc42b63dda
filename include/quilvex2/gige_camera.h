// A GigE Vision camera: the operations of every camera, its GigE Vision
// register and memory access and its GigE settings.
#pragma once

#include <memory>

#include "quilvex2/camera_base.h"
#include "quilvex2/gige_records.h"
#include "quilvex2/video_mode.h"

namespace Quilvex2 {

// Carries out the common camera operations for GigE Vision devices and adds those that only such
// devices have. Code with a CameraBase pointer reaches the overrides, while the GVCP, imaging,
// packet and stream-channel calls need a GigECamera. The working state sits behind cell_, which
// keeps its layout out of the class. The virtual functions new to this class take table slots
// after the inherited ones, so a function appended to CameraBase moves them as well.
class QV2_API GigECamera : public CameraBase {
public:
    GigECamera();
    // Needs its definition where Cell is complete, because unique_ptr cannot delete an incomplete
    // type.
    ~GigECamera() override;

    /// No driver check; a camera that is not GigE Vision is refused.
    Error Connect(MRXGuid* guid = nullptr) override;
    /// Always reaches the implementation: NotConnected when not connected.
    Error Disconnect() override;
    bool IsConnected() const override;
    // With override, a signature that drifts from CameraBase stops the build instead of quietly
    // declaring a second function that base callers never reach.
    Error SetCallback(ImageEventCallback callback, const void* callbackData = nullptr) override;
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
    Error SetEmbeddedImageInfo(EmbeddedImageInfo* info) override;
    Error WriteRegister(unsigned int address, unsigned int value, bool broadcast = false) override;
    Error ReadRegister(unsigned int address, unsigned int* value) override;
    Error WriteRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                             const unsigned int* buffer, unsigned int length) override;
    Error ReadRegisterBlock(unsigned short addressHigh, unsigned int addressLow,
                            unsigned int* buffer, unsigned int length) override;
    Error GetCycleTime(TimeStamp* timeStamp) override;
    // The resendPacketsRequested and resendPacketsReceived counts in the record belong with the
    // packetResend switch of GigEConfig.
    Error GetStats(CameraStats* stats) override;
    Error ResetStats() override;
    Error RegisterEvent(EventOptions* options) override;
    Error DeregisterEvent(EventOptions* options) override;
    Error RegisterAllEvents(EventOptions* options) override;
    Error DeregisterAllEvents() override;

    // Unlike WriteRegister, this has no default for broadcast, so the caller has to state it on
    // each call.
    virtual Error WriteGVCPRegister(unsigned int address, unsigned int value, bool broadcast);
    virtual Error ReadGVCPRegister(unsigned int address, unsigned int* value);
    virtual Error WriteGVCPRegisterBlock(unsigned int address, const unsigned int* values,
                                         unsigned int count);
    virtual Error ReadGVCPRegisterBlock(unsigned int address, unsigned int* values,
                                        unsigned int count);
    /// GigE Vision device memory; `length` counts quadlets (4 bytes each).
    virtual Error WriteGVCPMemory(unsigned int address, const unsigned char* data,
                                  unsigned int length);
    // The caller's buffer is addressed in bytes while the length is in quadlets: a length of 128
    // needs 512 bytes at data.
    virtual Error ReadGVCPMemory(unsigned int address, unsigned char* data, unsigned int length);
    // Set property->propertyCode before the call; a fresh record names HEARTBEAT_DISABLE, so a
    // forgotten code asks for that property.
    virtual Error GetGigEProperty(GigEProperty* property);
    virtual Error SetGigEProperty(const GigEProperty* property);
    // The size comes back through the pointer; the setting for the stream's packet size is the
    // STREAM_PACKET_SIZE property.
    virtual Error DiscoverGigEPacketSize(unsigned int* packetSize);
    // Gives two separate answers: the Error tells whether the query worked, and *supported whether
    // the camera has the mode. Read the second only after the first is Ok.
    virtual Error QueryGigEImagingMode(Mode mode, bool* supported);
    virtual Error GetGigEImagingMode(Mode* mode);
    virtual Error SetGigEImagingMode(Mode mode);
    virtual Error GetGigEImageSettingsInfo(GigEImageSettingsInfo* info);
    virtual Error GetGigEImageSettings(GigEImageSettings* settings);
    // A fresh record has zero width and height, so fill in every field or start from
    // GetGigEImageSettings. GetGigEImageSettingsInfo reports the largest size and the steps: with
    // an offsetStepX of 8, an offsetX of 16 lies on a step and 12 does not.
    virtual Error SetGigEImageSettings(const GigEImageSettings* settings);
    virtual Error GetGigEImageBinningSettings(unsigned int* horizontal, unsigned int* vertical);
    virtual Error SetGigEImageBinningSettings(unsigned int horizontal, unsigned int vertical);
    // The count bounds the channel argument of the two stream-channel calls that follow.
    virtual Error GetNumStreamChannels(unsigned int* count);
    virtual Error GetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info);
    virtual Error SetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info);
    virtual Error GetGigEConfig(GigEConfig* config);
    // No field of GigEConfig has a marker for leaving it unchanged. Read the current record with
    // GetGigEConfig first, or a fresh one asks for no packet resend and for zero retries and
    // time-out.
    virtual Error SetGigEConfig(const GigEConfig* config);

    /// Not offered for GigE cameras: always NotSupported.
    static Error StartSyncCapture(unsigned int numCameras, const GigECamera** cameras,
                                  const ImageEventCallback* callbacks, const void** callbackData);
    // Static, so it can be called without a camera object.
    static const char* GetRegisterString(unsigned int registerOffset);

    // Declared in the public part so that code outside the class can name the type, yet its fields
    // can be used only where its definition is visible.
    struct Cell;

private:
    // Sole owner of the state, which is freed with the camera object.
    std::unique_ptr<Cell> cell_;
};

}  // namespace Quilvex2
