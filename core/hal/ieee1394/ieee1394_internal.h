// The IEEE 1394 layer's own functions between its units: the event-loop step
// and transactions, configuration-ROM reading and parsing, the topology map,
// and the settings tests use to shorten the layer's long waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <libraw1394/raw1394.h>

#include "core/common/private.h"
#include "core/hal/ieee1394/ieee1394_records.h"

// Asynchronous access.

/// Transaction kinds of HAL_1394AsyncTransaction.
constexpr int kAsync1394Read = 1;
constexpr int kAsync1394Write = 2;

/// One transaction of at most this many bytes; longer blocks go in pieces.
constexpr size_t kAsync1394PieceBytes = 64;

/// One event-loop step or an endless loop (timeoutMs -1) until `running` is
/// seen false at an idle step. Returns the last raw1394_loop_iterate result,
/// 0 when the time ran out or the stop was seen, -1 when timeoutMs is below
/// 100, and the poll result when polling fails. The flag is atomic because
/// another thread clears it while this one polls.
int HAL_1394PollEvents(raw1394handle_t handle, int timeoutMs, const std::atomic<bool>* running);
/// Completes the transaction the tag names, if the layer still knows it.
int HAL_1394TagHandler(raw1394handle_t handle, unsigned long tag, raw1394_errcode_t errcode);
/// One transaction: 0 or -1.
int HAL_1394AsyncTransaction(raw1394handle_t handle, uint16_t nodeId, uint64_t address,
                             size_t length, void* buffer, int kind);
/// A block in 64-byte pieces; `source` in host order goes out big-endian.
int HAL_1394AsyncWrite(raw1394handle_t handle, uint16_t nodeId, uint64_t address, size_t length,
                       const uint32_t* source);
/// A block in 64-byte pieces; `destination` is in host order on success.
int HAL_1394AsyncRead(raw1394handle_t handle, uint16_t nodeId, uint64_t address, size_t length,
                      uint32_t* destination);
/// Transactions given up while their completion is still due (kept alive
/// until libraw1394 hands them back or the handle is destroyed).
size_t HAL_1394AbandonedTransactions();
/// Destroys a handle and forgets the transactions given up on it.
void HAL_1394DestroyHandle(raw1394handle_t handle);

// Nodes and enumeration.

/// The local node's topology map, and the most self-IDs its kilobyte holds
/// after the three head quadlets: both readers of the map keep to it.
constexpr uint64_t kTopologyMapAddress = 0xFFFFF0001000;
constexpr uint32_t kMaxSelfIds = 253;

/// The node counts of the host's ports (0 to 63 each): 0; 4 when no handle
/// can be made; 28 when the port list cannot be read.
HALError HAL_1394ReadPorts(std::vector<int>* nodeCounts);

/// Reads the local topology map of a port: the self-ID count, and the
/// self-ID quadlets in bus byte order when `data` is given. 0; 2 null count;
/// 4 no handle; 1 read failure; 23 `data` too small (count = needed).
HALError HAL_1394ReadTopologyMap(uint32_t port, uint64_t* count, void* data);
/// The node's self-ID packet 0 among host-order packets in bus order (its
/// extra packets follow it), if the map lists the node.
bool HAL_1394FindSelfId(const std::vector<uint32_t>& selfIds, uint32_t node, uint32_t* packet);
/// Parses a configuration ROM (host order) into the record: 0 or 1.
HALError HAL_1394ParseConfigRom(IEEE1394CameraInfo_t* record, const uint32_t* quadlets,
                                uint32_t count);
/// The text of the leaf at `index`, or false when the leaf lies outside.
bool HAL_1394ReadTextLeaf(const uint32_t* quadlets, uint32_t count, uint32_t index,
                          std::string* text);
/// Reads a node's ROM quadlet by quadlet into the record; 0 when the first
/// quadlet was read.
HALError HAL_1394ReadConfigRom(raw1394handle_t handle, uint16_t nodeId,
                               IEEE1394CameraInfo_t* record);
/// The firewire device file whose ROM quadlet 4 is `guidLow` ("none" when
/// none is); 16 when "/dev" cannot be listed.
HALError HAL_1394FindDeviceFile(uint32_t guidLow, std::string* path);
/// The record's Iso1394Mode.
uint32_t HAL_1394DetectIsoMode(const IEEE1394CameraInfo_t* record);
/// Cameras of an extra pass: not offered on this platform (20).
HALError HAL_1394GetAdditionalCameras(IEEE1394CameraInfo_t** cameras, uint64_t* count);

// Settings.

/// The pause before another attempt at an unreadable ROM (500 ms unless a
/// test shortens it).
void HAL_1394SetRomRetryPause(std::chrono::milliseconds pause);
std::chrono::milliseconds HAL_1394RomRetryPause();

/// While a test table (ieee1394_seam.h) is installed, records come from it
/// and are not the layer's: the record operations it does not replace answer
/// 4 (no device) without touching them.
bool HAL_1394RecordsFromSeam();

// The layer's own answers behind the functions a test table can replace
// (ieee1394_seam.h): the public functions call these when no table is set.
namespace ieee1394 {

HALError GetCameras(IEEE1394CameraInfo_t** cameras, uint64_t* count);
HALError GetDevices(IEEE1394CameraInfo_t** devices, uint64_t* count);
HALError RegisterBusEvents(void** registration, HALBusEventCallback callback, void* context);
HALError DeregisterBusEvents(void* registration);
HALError CloseCamera(IEEE1394CameraInfo_t* camera);
HALError FreeHandle(IEEE1394CameraInfo_t* camera);
HALError GetConfigInfo(IEEE1394CameraInfo_t* camera, uint32_t* registerBase, uint32_t* vendorId,
                       uint32_t* serialNumber, uint32_t* unitSoftwareVersion,
                       uint32_t* unitSubSoftwareVersion, char* vendorName, char* modelName,
                       uint32_t* vendorNameSize, uint32_t* modelNameSize);
HALError GetBusInfo(IEEE1394CameraInfo_t* camera, uint64_t* a, uint64_t* busNumber, uint64_t* c);
HALError ReadQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                     uint32_t* value);
HALError WriteQuadlet(IEEE1394CameraInfo_t* camera, uint32_t addressLow, uint16_t addressHigh,
                      uint32_t value, bool broadcast);
HALError GetSelfIds(IEEE1394CameraInfo_t* camera, uint64_t* node, uint64_t* port, uint64_t* count,
                    uint8_t* data);

}  // namespace ieee1394
