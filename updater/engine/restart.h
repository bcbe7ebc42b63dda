// Restarting the camera's boot monitor from an image in its flash: the plain
// restart, which waits until the camera answers again, and the restart of a
// GigE camera, which drops off the network meanwhile and may come back with
// another address, so it is found again by discovery and given its address
// back. Also the reset at the end of a run.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/ip_address.h"
#include "updater/engine/device.h"
#include "updater/engine/flash_geometry.h"
#include "updater/engine/progress.h"

namespace Quilvex2::Firmware {

/// What the update flow knows of a GigE camera, so that the engine can find
/// it again after a restart and force its address back.
struct RediscoveryRecord {
    /// Cleared when a rediscovery starts; set once discovery sees the camera.
    uint8_t found = 0;
    uint32_t serial = 0;
    MACAddress mac;
    /// The IP configuration to force back.
    IPAddress ip;
    IPAddress subnetMask;
    IPAddress gateway;
};

/// How long, in engine milliseconds, a restarted GigE camera may stay away.
constexpr int kRediscoveryLimitMs = 20000;

/// Arms the monitor at `monitorBase`, checks the image at `imageAddress`
/// (which must have an entry point) and starts it through the jump word, then
/// waits until the camera answers again or its time is up. Null, or the
/// image's fault as text (nothing is written then); a header that cannot be
/// read and a jump word that cannot be written are fatal.
const char* monitor_restart(pup_device* device, uint32_t imageAddress, uint32_t monitorBase,
                            ProgressStage* stage);
/// The same for a GigE camera: once the jump word is written, a thread of
/// its own waits for the camera (gige_rediscover). A camera that does not
/// come back is fatal.
const char* monitor_restart_gige(RediscoveryRecord* rediscovery, pup_device* device,
                                 uint32_t imageAddress, uint32_t monitorBase, ProgressStage* stage);
/// Waits for a restarted GigE camera: either it answers through the device
/// again, or discovery sees it (then its address is forced back). `success`
/// tells which way it ended.
void gige_rediscover(pup_device* device, uint32_t monitorBase, bool* success,
                     RediscoveryRecord* rediscovery);
/// The reset of option -B, as the architecture allows it.
void end_of_run_reset(pup_device* device, uint32_t monitorBase, InterfaceType interfaceKind,
                      Arch arch);

}  // namespace Quilvex2::Firmware
