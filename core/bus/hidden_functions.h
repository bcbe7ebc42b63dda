// The table behind Internal::GetInternal: ten entries that reach services of
// the bus layers which the public classes do not offer (GigE heartbeat and
// packet capture, IEEE 1394 host-adapter statistics and cycle time, the USB
// layer's process-wide switches). Callers find an entry by key, kKeyBase plus
// its index, and convert the address to the function type of that index.
//
// The entries that act on one camera look its interface up in the bus
// master's registry and hold a shared reference to it for the whole call, so
// a rescan that drops the camera meanwhile cannot free it under them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/common/private.h"
#include "core/config/settings.h"
#include "quilvex2/error.h"
#include "quilvex2/mrx_guid.h"

struct OriginalPacket;

namespace Quilvex2 {

class CameraBase;
struct CameraInfo;
struct HostAdapterStats;
struct TimeStamp;

namespace HiddenFunctions {

/// Key of entry 0; a configuration constant shared with the callers.
constexpr uint32_t kKeyBase = Settings::kVendorOui;
constexpr uint32_t kEntryCount = 10;

/// Indexes of the entries (key = kKeyBase + index).
enum Index : uint32_t {
    kSetGigEHeartbeatForCameraIndex = 0,
    kSet1394SwitchAIndex = 1,
    kSet1394SwitchBIndex = 2,
    kGetHostAdapterStatsIndex = 3,
    kGetHostCycleTimeIndex = 4,
    kSetGigEPacketCaptureIndex = 5,
    kSetUsb3VisionEnabledIndex = 6,
    kSetGigEHeartbeatBySerialIndex = 7,
    kSetAcceptUnprogrammedSerialIndex = 8,
    kSetRepairUnprogrammedSerialIndex = 9,
};

/// The function type of each entry, in index order.
using SetGigEHeartbeatForCameraFunction = Error (*)(CameraBase* camera, bool enable);
using Set1394SwitchFunction = Error (*)();  // entries 1 and 2
using GetHostAdapterStatsFunction = Error (*)(const MRXGuid* guid, HostAdapterStats* stats);
using GetHostCycleTimeFunction = Error (*)(const MRXGuid* guid, TimeStamp* time);
using SetGigEPacketCaptureFunction =
    Error (*)(CameraBase* camera, std::shared_ptr<std::vector<OriginalPacket>>* capture,
              const std::vector<unsigned>* packetIds);
using SetUsb3VisionEnabledFunction = Error (*)(int enable);
using SetGigEHeartbeatBySerialFunction = Error (*)(unsigned serialNumber, bool enable);
using SetAcceptUnprogrammedSerialFunction = Error (*)(int accept);
using SetRepairUnprogrammedSerialFunction = Error (*)(bool repair);

/// Entry 0: the heartbeat of a connected camera's GigE interface on or off.
Error SetGigEHeartbeatForCamera(CameraBase* camera, bool enable);
/// Entries 1 and 2: IEEE 1394 layer switches this system does not offer.
Error Set1394SwitchA();
Error Set1394SwitchB();
/// Entry 3: statistics of the IEEE 1394 host adapter that holds the device.
Error GetHostAdapterStats(const MRXGuid* guid, HostAdapterStats* stats);
/// Entry 4: the IEEE 1394 host adapter's cycle time.
Error GetHostCycleTime(const MRXGuid* guid, TimeStamp* time);
/// Entry 5: installs the GigE packet-capture hook of a connected camera; a
/// null `capture` address is taken as an empty reference.
Error SetGigEPacketCapture(CameraBase* camera,
                           std::shared_ptr<std::vector<OriginalPacket>>* capture,
                           const std::vector<unsigned>* packetIds);
/// Entry 6: the USB layer's USB3 Vision switch.
Error SetUsb3VisionEnabled(int enable);
/// Entry 7: entry 0 for the GigE camera with this serial number.
Error SetGigEHeartbeatBySerial(unsigned serialNumber, bool enable);
/// Entry 8: whether USB enumeration keeps cameras with an unprogrammed serial.
Error SetAcceptUnprogrammedSerial(int accept);
/// Entry 9: the USB layer's repair flag for such cameras.
Error SetRepairUnprogrammedSerial(bool repair);

/// How entries 0 and 5 read a camera's information (CameraBase::GetCameraInfo).
/// The camera layer installs it, so that this layer does not depend on the
/// camera classes; until then those entries find no camera information.
using CameraInfoQuery = Error (*)(CameraBase* camera, CameraInfo* info);
void SetCameraInfoQuery(CameraInfoQuery query);

}  // namespace HiddenFunctions
}  // namespace Quilvex2
