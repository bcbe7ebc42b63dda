// The state behind a GigECamera: the IIDC camera core plus the GigE connect,
// which takes the control channel or, refused, listens to a multicast
// stream as a receiver, and the GigE Vision register and memory access.
#pragma once

#include "core/camera/camera_internal.h"
#include "core/common/private.h"
#include "quilvex2/gige_records.h"

namespace Quilvex2 {

class GigECameraInternal : public IidcCameraInternal {
public:
    Error Connect(MRXGuid* guid) override;
    /// Streams in Format 7 only.
    Error StartCapture(ImageEventCallback callback, const void* callbackData) override;

    Error WriteGVCPRegister(unsigned int address, unsigned int value, bool broadcast);
    Error ReadGVCPRegister(unsigned int address, unsigned int* value);
    Error WriteGVCPRegisterBlock(unsigned int address, const unsigned int* values,
                                 unsigned int count);
    Error ReadGVCPRegisterBlock(unsigned int address, unsigned int* values, unsigned int count);
    Error WriteGVCPMemory(unsigned int address, const unsigned char* data, unsigned int length);
    Error ReadGVCPMemory(unsigned int address, unsigned char* data, unsigned int length);
    Error DiscoverGigEPacketSize(unsigned int* packetSize);
    /// IEEE 1394 only: always refused.
    Error GetCycleTime(TimeStamp* timeStamp);

    Error GetGigEProperty(GigEProperty* property);
    Error SetGigEProperty(const GigEProperty* property);
    Error QueryGigEImagingMode(Mode mode, bool* supported);
    Error GetGigEImagingMode(Mode* mode);
    Error SetGigEImagingMode(Mode mode);
    Error GetGigEImageSettingsInfo(GigEImageSettingsInfo* info);
    Error GetGigEImageSettings(GigEImageSettings* settings);
    Error SetGigEImageSettings(const GigEImageSettings* settings);
    Error GetGigEImageBinningSettings(unsigned int* horizontal, unsigned int* vertical);
    Error SetGigEImageBinningSettings(unsigned int horizontal, unsigned int vertical);
    Error GetNumStreamChannels(unsigned int* count);
    Error GetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info);
    Error SetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info);
    Error GetGigEConfig(GigEConfig* config);
    Error SetGigEConfig(const GigEConfig* config);

    /// Whether an IPv4 address (first octet most significant) is a multicast group.
    static bool IsMulticast(uint32_t address);
    /// The current-video-mode register value that selects imaging mode `mode`.
    static uint32_t EncodeImagingMode(Mode mode);

private:
    /// A GVCP register read; a failure is type 28 with `failure` as text.
    Error ReadGvcp(int line, uint32_t address, uint32_t* value, const char* failure);
    /// A GVCP register write; a failure is type 29 with `failure` as text.
    Error WriteGvcp(int line, uint32_t address, uint32_t value, const char* failure);
    /// The current Format 7 configuration, mode included.
    Error CurrentFormat7(Format7ImageSettings* settings);
    /// Stream channel source port of the channel whose registers start at
    /// `block`; 0 on a camera without the source-port registers.
    uint32_t SourcePort(uint32_t block);
    /// Refuses a null record and a channel the camera does not have.
    Error CheckStreamChannel(unsigned int channel, const GigEStreamChannel* info);
    /// Control refused: listen as a receiver when stream channel 0 sends to a group.
    void BecomeReceiverIfMulticast();
};

}  // namespace Quilvex2
