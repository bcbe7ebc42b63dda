// Cameras for C callers: a context holds a bus manager and one camera
// object (IIDC registers on any bus, or GigE Vision), and every function
// here acts on one of them. Each returns the class library's result code
// (qv2ErrorToDescription gives its text); a null context, a context without
// its bus manager or camera, or a context of the other camera class is
// refused with 7 before anything is done. Records a function fills are
// filled whatever the outcome. Compiles as C99 and as C++.
#pragma once

#include <stdint.h>

#include "quilvex2-c/image.h"
#include "quilvex2-c/records.h"
#include "quilvex2-c/topology.h"
#include "quilvex2-c/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/// An image callback: runs on the camera's image-event thread, once per
/// image, in the order the images completed. `image` is a view of the
/// stream's image, valid only during the call: pass it to the image
/// functions (convert, save, copy) but keep no pointer to it or its data.
typedef void (*qv2ImageEventCallback)(qv2Image* image, void* callbackData);

/// A bus callback: runs on a thread of the bus manager with the serial
/// number of the camera that arrived or left (0 for a bus reset).
typedef void (*qv2BusEventCallback)(void* userData, uint32_t serialNumber);

/// What qv2RegisterCallback hands back for qv2UnregisterCallback.
typedef void* qv2CallbackHandle;

// Contexts.

/// A new context with a bus manager and a camera object for IIDC registers
/// on any bus, not connected; 10 when memory runs out.
QV2_API qv2Error qv2CreateContext(qv2Context* context);
/// The same with a GigE Vision camera object.
QV2_API qv2Error qv2CreateGigEContext(qv2Context* context);
/// Deletes the bus manager, then the camera (which stops its capture and
/// lets go of the camera), then the context.
QV2_API qv2Error qv2DestroyContext(qv2Context context);

// The bus manager.

QV2_API qv2Error qv2FireBusReset(qv2Context context, MRXGuid* guid);
QV2_API qv2Error qv2GetNumOfCameras(qv2Context context, uint32_t* numCameras);
QV2_API qv2Error qv2GetCameraFromIPAddress(qv2Context context, _qv2IPAddress address,
                                           MRXGuid* guid);
QV2_API qv2Error qv2GetCameraFromIndex(qv2Context context, uint32_t index, MRXGuid* guid);
QV2_API qv2Error qv2GetCameraFromSerialNumber(qv2Context context, uint32_t serialNumber,
                                              MRXGuid* guid);
QV2_API qv2Error qv2GetCameraSerialNumberFromIndex(qv2Context context, uint32_t index,
                                                   uint32_t* serialNumber);
/// 0 IEEE 1394, 1 USB 2, 2 USB 3, 3 GigE, 4 not found.
QV2_API qv2Error qv2GetInterfaceTypeFromGuid(qv2Context context, MRXGuid* guid,
                                             uint32_t* interfaceType);
QV2_API qv2Error qv2GetNumOfDevices(qv2Context context, uint32_t* numDevices);
QV2_API qv2Error qv2GetDeviceFromIndex(qv2Context context, uint32_t index, MRXGuid* guid);
QV2_API qv2Error qv2ReadPhyRegister(qv2Context context, MRXGuid guid, uint32_t page, uint32_t port,
                                    uint32_t address, uint32_t* value);
QV2_API qv2Error qv2WritePhyRegister(qv2Context context, MRXGuid guid, uint32_t page, uint32_t port,
                                     uint32_t address, uint32_t value);
QV2_API qv2Error qv2GetUsbLinkInfo(qv2Context context, MRXGuid guid, uint32_t* value);
QV2_API qv2Error qv2GetUsbPortStatus(qv2Context context, MRXGuid guid, uint32_t* value);
/// A new tree of the buses in `*root`, stored whatever the outcome; the
/// caller frees it with qv2DestroyTopologyNode.
QV2_API qv2Error qv2GetTopology(qv2Context context, qv2TopologyNodeContext* root);
/// `type`: 0 bus reset, 1 arrival, 2 removal.
QV2_API qv2Error qv2RegisterCallback(qv2Context context, qv2BusEventCallback callback,
                                     uint32_t type, void* userData, qv2CallbackHandle* handle);
QV2_API qv2Error qv2UnregisterCallback(qv2Context context, qv2CallbackHandle handle);
/// A new enumeration of every bus; returns once it is done (or after 1 s).
QV2_API qv2Error qv2RescanBus(qv2Context context);

// Bus services that need no camera.

QV2_API qv2Error qv2IsCameraControlable(qv2Context context, MRXGuid* guid, BOOL* controlable);
QV2_API qv2Error qv2ForceIPAddressToCamera(qv2Context context, _qv2MACAddress macAddress,
                                           _qv2IPAddress ipAddress, _qv2IPAddress subnetMask,
                                           _qv2IPAddress defaultGateway);
QV2_API qv2Error qv2ForceAllIPAddressesAutomatically(void);
QV2_API qv2Error qv2ForceIPAddressAutomatically(uint32_t serialNumber);
/// Fills up to `*count` records, one per answering GigE camera, and stores
/// their number; 40 (and `cameras` untouched) when there are more.
QV2_API qv2Error qv2DiscoverGigECameras(qv2Context context, _qv2CameraInfo* cameras,
                                        uint32_t* count);

// Cameras of either class.

/// A null guid connects the first camera found.
QV2_API qv2Error qv2Connect(qv2Context context, MRXGuid* guid);
QV2_API qv2Error qv2Disconnect(qv2Context context);
/// Not a code: non-zero while connected; 0 also for a null context.
QV2_API BOOL qv2IsConnected(qv2Context context);
/// Sets the image callback the next capture delivers to (refused while
/// capturing). The context keeps what it needs for the callback until the
/// callback is replaced or the context is destroyed.
QV2_API qv2Error qv2SetCallback(qv2Context context, qv2ImageEventCallback callback,
                                void* callbackData);
QV2_API qv2Error qv2StartCapture(qv2Context context);
QV2_API qv2Error qv2StartCaptureCallback(qv2Context context, qv2ImageEventCallback callback,
                                         void* callbackData);
/// The next image into the record's image (made by qv2CreateImage); the
/// record describes it afterwards, whatever the outcome.
QV2_API qv2Error qv2RetrieveBuffer(qv2Context context, qv2Image* image);
QV2_API qv2Error qv2StopCapture(qv2Context context);
QV2_API qv2Error qv2WaitForBufferEvent(qv2Context context, qv2Image* image, uint32_t eventNumber);
/// The caller's memory for `bufferCount` buffers of `bufferSize` bytes.
QV2_API qv2Error qv2SetUserBuffers(qv2Context context, unsigned char* memory, int32_t bufferSize,
                                   int32_t bufferCount);
QV2_API qv2Error qv2GetConfiguration(qv2Context context, _qv2Config* config);
QV2_API qv2Error qv2SetConfiguration(qv2Context context, const _qv2Config* config);
QV2_API qv2Error qv2GetCameraInfo(qv2Context context, _qv2CameraInfo* info);
/// The property whose type `info` names.
QV2_API qv2Error qv2GetPropertyInfo(qv2Context context, _qv2PropertyInfo* info);
/// The property whose type `property` names.
QV2_API qv2Error qv2GetProperty(qv2Context context, _Property* property);
QV2_API qv2Error qv2SetProperty(qv2Context context, const _Property* property);
QV2_API qv2Error qv2SetPropertyBroadcast(qv2Context context, const _Property* property);
QV2_API qv2Error qv2GetGPIOPinDirection(qv2Context context, uint32_t pin, uint32_t* direction);
QV2_API qv2Error qv2SetGPIOPinDirection(qv2Context context, uint32_t pin, uint32_t direction);
QV2_API qv2Error qv2SetGPIOPinDirectionBroadcast(qv2Context context, uint32_t pin,
                                                 uint32_t direction);
QV2_API qv2Error qv2GetTriggerModeInfo(qv2Context context, _qv2TriggerModeInfo* info);
QV2_API qv2Error qv2GetTriggerMode(qv2Context context, _qv2TriggerMode* mode);
QV2_API qv2Error qv2SetTriggerMode(qv2Context context, const _qv2TriggerMode* mode);
QV2_API qv2Error qv2SetTriggerModeBroadcast(qv2Context context, const _qv2TriggerMode* mode);
QV2_API qv2Error qv2FireSoftwareTrigger(qv2Context context);
QV2_API qv2Error qv2FireSoftwareTriggerBroadcast(qv2Context context);
/// The trigger delay's limits; the type in `info` is not read.
QV2_API qv2Error qv2GetTriggerDelayInfo(qv2Context context, _qv2PropertyInfo* info);
/// The trigger delay; the type in `delay` is not read.
QV2_API qv2Error qv2GetTriggerDelay(qv2Context context, _Property* delay);
QV2_API qv2Error qv2SetTriggerDelay(qv2Context context, const _Property* delay);
QV2_API qv2Error qv2SetTriggerDelayBroadcast(qv2Context context, const _Property* delay);
/// The strobe output `info->source` names.
QV2_API qv2Error qv2GetStrobeInfo(qv2Context context, _qv2StrobeInfo* info);
/// The strobe output `control->source` names.
QV2_API qv2Error qv2GetStrobe(qv2Context context, _qv2StrobeControl* control);
QV2_API qv2Error qv2SetStrobe(qv2Context context, const _qv2StrobeControl* control);
QV2_API qv2Error qv2SetStrobeBroadcast(qv2Context context, const _qv2StrobeControl* control);
QV2_API qv2Error qv2GetLUTInfo(qv2Context context, _qv2LUTData* data);
QV2_API qv2Error qv2GetLUTBankInfo(qv2Context context, uint32_t bank, BOOL* readSupported,
                                   BOOL* writeSupported);
QV2_API qv2Error qv2GetActiveLUTBank(qv2Context context, uint32_t* activeBank);
QV2_API qv2Error qv2SetActiveLUTBank(qv2Context context, uint32_t activeBank);
QV2_API qv2Error qv2EnableLUT(qv2Context context, BOOL on);
QV2_API qv2Error qv2GetLUTChannel(qv2Context context, uint32_t bank, uint32_t channel,
                                  uint32_t sizeEntries, uint32_t* entries);
QV2_API qv2Error qv2SetLUTChannel(qv2Context context, uint32_t bank, uint32_t channel,
                                  uint32_t sizeEntries, const uint32_t* entries);
QV2_API qv2Error qv2GetMemoryChannel(qv2Context context, uint32_t* currentChannel);
QV2_API qv2Error qv2SaveToMemoryChannel(qv2Context context, uint32_t channel);
QV2_API qv2Error qv2RestoreFromMemoryChannel(qv2Context context, uint32_t channel);
QV2_API qv2Error qv2GetMemoryChannelInfo(qv2Context context, uint32_t* numChannels);
QV2_API qv2Error qv2GetEmbeddedImageInfo(qv2Context context, _qv2EmbeddedImageInfo* info);
QV2_API qv2Error qv2SetEmbeddedImageInfo(qv2Context context, const _qv2EmbeddedImageInfo* info);
/// `address` is an offset from the camera's register base.
QV2_API qv2Error qv2WriteRegister(qv2Context context, uint32_t address, uint32_t value);
QV2_API qv2Error qv2WriteRegisterBroadcast(qv2Context context, uint32_t address, uint32_t value);
QV2_API qv2Error qv2ReadRegister(qv2Context context, uint32_t address, uint32_t* value);
/// `length` quadlets at the full address (addressHigh:addressLow).
QV2_API qv2Error qv2WriteRegisterBlock(qv2Context context, uint16_t addressHigh,
                                       uint32_t addressLow, const uint32_t* buffer,
                                       uint32_t length);
QV2_API qv2Error qv2ReadRegisterBlock(qv2Context context, uint16_t addressHigh, uint32_t addressLow,
                                      uint32_t* buffer, uint32_t length);
/// IEEE 1394 cameras only (7 for a GigE camera object).
QV2_API qv2Error qv2GetCycleTime(qv2Context context, _qv2TimeStamp* timeStamp);
QV2_API qv2Error qv2GetStats(qv2Context context, _qv2CameraStats* stats);
QV2_API qv2Error qv2RegisterEvent(qv2Context context, _qv2EventOptions* options);
QV2_API qv2Error qv2DeregisterEvent(qv2Context context, _qv2EventOptions* options);
QV2_API qv2Error qv2RegisterAllEvents(qv2Context context, _qv2EventOptions* options);
QV2_API qv2Error qv2DeregisterAllEvents(qv2Context context);

// IIDC video modes and Format 7: contexts made by qv2CreateContext only.

/// `videoMode` and `frameRate` are VideoMode and FrameRate values.
QV2_API qv2Error qv2GetVideoModeAndFrameRateInfo(qv2Context context, uint32_t videoMode,
                                                 uint32_t frameRate, BOOL* supported);
QV2_API qv2Error qv2GetVideoModeAndFrameRate(qv2Context context, uint32_t* videoMode,
                                             uint32_t* frameRate);
QV2_API qv2Error qv2SetVideoModeAndFrameRate(qv2Context context, uint32_t videoMode,
                                             uint32_t frameRate);
/// The Format 7 mode `info->mode` names.
QV2_API qv2Error qv2GetFormat7Info(qv2Context context, _qv2Format7Info* info, BOOL* supported);
QV2_API qv2Error qv2ValidateFormat7Settings(qv2Context context,
                                            const _qv2Format7ImageSettings* settings, BOOL* valid,
                                            _qv2Format7PacketInfo* packetInfo);
QV2_API qv2Error qv2GetFormat7Configuration(qv2Context context, _qv2Format7ImageSettings* settings,
                                            uint32_t* packetSize, float* percentage);
/// With the packet size in bytes.
QV2_API qv2Error qv2SetFormat7ConfigurationPacket(qv2Context context,
                                                  const _qv2Format7ImageSettings* settings,
                                                  uint32_t packetSize);
/// With the packet size as a percentage of the largest (100 or more: the largest).
QV2_API qv2Error qv2SetFormat7Configuration(qv2Context context,
                                            const _qv2Format7ImageSettings* settings,
                                            float percentage);

// GigE Vision: contexts made by qv2CreateGigEContext only.

QV2_API qv2Error qv2WriteGVCPRegister(qv2Context context, uint32_t address, uint32_t value);
QV2_API qv2Error qv2WriteGVCPRegisterBroadcast(qv2Context context, uint32_t address,
                                               uint32_t value);
QV2_API qv2Error qv2ReadGVCPRegister(qv2Context context, uint32_t address, uint32_t* value);
QV2_API qv2Error qv2WriteGVCPRegisterBlock(qv2Context context, uint32_t address,
                                           const uint32_t* values, uint32_t count);
QV2_API qv2Error qv2ReadGVCPRegisterBlock(qv2Context context, uint32_t address, uint32_t* values,
                                          uint32_t count);
QV2_API qv2Error qv2WriteGVCPMemory(qv2Context context, uint32_t address, const unsigned char* data,
                                    uint32_t count);
QV2_API qv2Error qv2ReadGVCPMemory(qv2Context context, uint32_t address, unsigned char* data,
                                   uint32_t count);
/// The setting `property->propertyCode` names.
QV2_API qv2Error qv2GetGigEProperty(qv2Context context, _qv2GigEProperty* property);
QV2_API qv2Error qv2SetGigEProperty(qv2Context context, const _qv2GigEProperty* property);
QV2_API qv2Error qv2DiscoverGigEPacketSize(qv2Context context, uint32_t* packetSize);
QV2_API qv2Error qv2QueryGigEImagingMode(qv2Context context, uint32_t mode, BOOL* supported);
QV2_API qv2Error qv2GetGigEImagingMode(qv2Context context, uint32_t* mode);
QV2_API qv2Error qv2SetGigEImagingMode(qv2Context context, uint32_t mode);
QV2_API qv2Error qv2GetGigEImageSettingsInfo(qv2Context context, _qv2GigEImageSettingsInfo* info);
QV2_API qv2Error qv2GetGigEImageSettings(qv2Context context, _qv2GigEImageSettings* settings);
QV2_API qv2Error qv2SetGigEImageSettings(qv2Context context, const _qv2GigEImageSettings* settings);
QV2_API qv2Error qv2GetGigEImageBinningSettings(qv2Context context, uint32_t* horizontal,
                                                uint32_t* vertical);
QV2_API qv2Error qv2SetGigEImageBinningSettings(qv2Context context, uint32_t horizontal,
                                                uint32_t vertical);
QV2_API qv2Error qv2GetNumStreamChannels(qv2Context context, uint32_t* count);
QV2_API qv2Error qv2GetGigEStreamChannelInfo(qv2Context context, uint32_t channel,
                                             _qv2GigEStreamChannel* info);
QV2_API qv2Error qv2SetGigEStreamChannelInfo(qv2Context context, uint32_t channel,
                                             const _qv2GigEStreamChannel* info);
QV2_API qv2Error qv2GetGigEConfig(qv2Context context, _qv2GigEConfig* config);
QV2_API qv2Error qv2SetGigEConfig(qv2Context context, const _qv2GigEConfig* config);

// Capture started on several cameras together: contexts all of one class
// (7 for a mix); GigE cameras are refused (17). 0 cameras: 0.

QV2_API qv2Error qv2StartSyncCapture(uint32_t numCameras, qv2Context* contexts);
/// The same with an image callback and its data for each camera (a null
/// `callbackData` gives each callback null).
QV2_API qv2Error qv2StartSyncCaptureCallback(uint32_t numCameras, qv2Context* contexts,
                                             qv2ImageEventCallback* callbacks, void** callbackData);

#ifdef __cplusplus
}
#endif
