// The IEEE 1394 bus layer: plain functions on a node record, over libraw1394
// (ports, configuration ROMs, asynchronous access, bus resets, the cycle
// timer) and the kernel's firewire character devices (device lookup and
// isochronous receive).
#pragma once

#include <cstdint>
#include <string>

#include "core/common/private.h"
#include "core/hal/hal_types.h"

namespace Quilvex2 {
struct QV2Version;
}

/// One enumerated node (a camera) or port (a host adapter); made by enumeration only.
struct IEEE1394CameraInfo_t;

// Ports, enumeration and bus events.
HALError HAL_1394GetNumPorts(uint64_t* count);
// The bus side's enumeration, ieee1394::GetCameras, takes the room in the array through count and
// hands back the number of records stored. A full array is still a success, so the count doesn't
// tell whether more cameras are present.
HALError HAL_1394GetCameras(IEEE1394CameraInfo_t** cameras, uint64_t* count);
// ieee1394::GetDevices makes one record for each port without reading a ROM, so the fields that
// come from parsing a ROM keep their initial values.
HALError HAL_1394GetDevices(IEEE1394CameraInfo_t** devices, uint64_t* count);
HALError HAL_1394RegisterBusEvents(void** registration, HALBusEventCallback callback,
                                   void* context);
HALError HAL_1394DeregisterBusEvents(void* registration);

// Record life and queries.
HALError HAL_1394CloseCamera(IEEE1394CameraInfo_t* camera);
// ieee1394::FreeHandle detaches the receive thread where ieee1394::CloseCamera stops the stream
// and joins it. Both delete the record, so the pointer is dead after either one.
HALError HAL_1394FreeHandle(IEEE1394CameraInfo_t* camera);
// Meant for two calls: ieee1394::GetConfigInfo with a null name buffer only reports both sizes,
// terminator included, and a second call with enough room fills everything.
HALError HAL_1394GetConfigInfo(IEEE1394CameraInfo_t* camera, uint32_t* registerBase,
                               uint32_t* vendorId, uint32_t* serialNumber,
                               uint32_t* unitSoftwareVersion, uint32_t* unitSubSoftwareVersion,
                               char* vendorName, char* modelName, uint32_t* vendorNameSize,
                               uint32_t* modelNameSize);
// ieee1394::GetBusInfo puts the record's port index in busNumber and zero in the other two
// outputs; all three pointers are required.
HALError HAL_1394GetBusInfo(IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber,
                            uint64_t* c);
// The number is the index of the host adapter's port held in the record, not the bus field of a
// 1394 node address.
HALError HAL_1394GetBusNumber(IEEE1394CameraInfo_t* camera, uint16_t* bus);
// More than a getter: it also replaces the record's handle with one opened on the stored port.
// Call it after a bus reset or after a change of port, before the next access.
HALError HAL_1394GetNodeNumber(IEEE1394CameraInfo_t* camera, uint16_t* node);
// Changes only the number in the record, cut to 16 bits. Nothing is sent on the bus, and the open
// handle stays as it is.
HALError HAL_1394SetNodeNumber(IEEE1394CameraInfo_t* camera, uint32_t node);
// Changes only the stored port, cut to 16 bits. The existing handle remains bound to the port it
// was opened on until HAL_1394GetNodeNumber opens another.
HALError HAL_1394SetBusNumber(IEEE1394CameraInfo_t* camera, uint32_t bus);
// The answer follows from the isochronous mode that enumeration put in the record, so a firewire
// device file that appears later doesn't change it.
HALError HAL_1394GetDriverType(IEEE1394CameraInfo_t* camera, uint32_t* code);
HALError HAL_1394UsesMultipleTransfers(IEEE1394CameraInfo_t* camera, bool* multiple);
HALError HAL_1394CheckDriverCompatibility(IEEE1394CameraInfo_t* camera,
                                          const Quilvex2::QV2Version* libraryVersion,
                                          std::string* message);
HALError HAL_1394GetDriverDeviceName(IEEE1394CameraInfo_t* camera, std::string& name);
HALError HAL_1394GetTopologyInfo(IEEE1394CameraInfo_t* camera, void* info);
HALError HAL_1394GetHostLinkSpeed(IEEE1394CameraInfo_t* camera, uint32_t* code);
HALError HAL_1394GetMaxTransferSize(IEEE1394CameraInfo_t* camera, uint32_t* bytes);
HALError HAL_1394SetBusSpeed(IEEE1394CameraInfo_t* camera, uint32_t speed);
/// Two process-wide switches this bus does not offer: each answers 20.
HALError HAL_1394SwitchA();
HALError HAL_1394SwitchB();
HALError HAL_1394ReadPhyRegister(IEEE1394CameraInfo_t* camera, uint32_t page, uint32_t port,
                                 uint32_t reg, uint32_t* value);
HALError HAL_1394WritePhyRegister(IEEE1394CameraInfo_t* camera, uint32_t page, uint32_t port,
                                  uint32_t reg, uint32_t value);

// Asynchronous register access.
HALError HAL_1394WriteQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                              uint16_t addressHigh, uint32_t value, bool broadcast);
HALError HAL_1394ReadQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow,
                             uint16_t addressHigh, uint32_t* value);
HALError HAL_1394WriteBlock(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                            const uint32_t* data, uint32_t count);
HALError HAL_1394ReadBlock(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                           uint32_t* data, uint32_t count);
HALError HAL_1394GetAsyncTimeoutRetries(IEEE1394CameraInfo_t* camera, uint32_t* timeout,
                                        uint32_t* retries);
HALError HAL_1394SetAsyncTimeoutRetries(IEEE1394CameraInfo_t* camera, uint32_t timeout,
                                        uint32_t retries);
/// Writes the camera's isochronous channel and speed register (legacy or
/// 1394b layout by the speed code); 1 when channel > 64.
HALError HAL_1394SetIsoChannelAndSpeed(IEEE1394CameraInfo_t* camera, uint32_t channel, int speed);

// Bus services.
HALError HAL_1394GetSelfIds(IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port,
                            uint64_t* count, uint8_t* data);
HALError HAL_1394GetMaxBusSpeed(IEEE1394CameraInfo_t* camera, uint32_t* speed);
HALError HAL_1394ReadCycleTimer(IEEE1394CameraInfo_t* camera, uint32_t* cycleTimer);
HALError HAL_1394FireBusReset(IEEE1394CameraInfo_t* camera);
HALError HAL_1394ScanNodes(IEEE1394CameraInfo_t* camera, bool* found);
HALError HAL_1394SetBandwidthAllocation(IEEE1394CameraInfo_t* camera, bool on);
HALError HAL_1394GetBandwidthAllocation(IEEE1394CameraInfo_t* camera, bool* on);

// Isochronous receive.
HALError HAL_1394InitializeIso(IEEE1394CameraInfo_t* camera, const HALIsoSettings* settings);
HALError HAL_1394StartIso(IEEE1394CameraInfo_t* camera, HALBufferArray* buffers,
                          HALBufferCallback callback, void* userData);
HALError HAL_1394QueueBuffer(IEEE1394CameraInfo_t* camera, HALBuffer* buffer);
HALError HAL_1394StopIso(IEEE1394CameraInfo_t* camera);
HALError HAL_1394CleanupIso(IEEE1394CameraInfo_t* camera);
