// What the two simulated-camera programs share: the flash a camera leaves
// the factory with (monitor images at both boot addresses, firmware version
// 100), the package that brings version 201, the serial numbers they take,
// how they wait for their stop signal and the line they end with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/sim/monitor/sim_boot_monitor.h"

namespace Quilvex2::sim::tools {

/// Where the camera's flash lies in its monitor's memory: what its monitor
/// answers at the flash-base register, and what the engine would otherwise
/// work out from the boot addresses.
constexpr uint32_t kFlashBase = 0x01000000;
/// Where the camera's own firmware lies in flash.
constexpr uint32_t kFirmwareAddress = kFlashBase + 0x100000;
/// The version word of the factory firmware, and of the package's.
constexpr uint32_t kFactoryVersion = 0x0100;
constexpr uint32_t kPackageVersion = 0x0201;

/// A decimal serial number from 1 to 900000000, digits only; false otherwise.
bool ParseSerialNumber(const std::string& text, uint32_t* serial);

/// The monitor options of a program's camera: its flash at kFlashBase (the
/// boot addresses and the running code in it), its firmware at
/// kFirmwareAddress.
SimBootMonitorOptions ProgramMonitorOptions();

/// Fills `monitor`'s flash as the camera leaves the factory: a monitor image
/// at each boot address (hardware information words 6 and 7), so that the
/// updater can restart into either bank, and the firmware of kFactoryVersion.
void LoadFactoryFlash(SimBootMonitor& monitor);

/// The package's firmware image: version kPackageVersion, for kFirmwareAddress.
std::vector<uint8_t> UpdateFirmwareImage();

/// Writes to `path` a package for the hardware `hardware` (hardware
/// information word 1) that puts `firmware` at kFirmwareAddress; false when
/// the file cannot be written.
bool WriteUpdatePackage(const std::string& path, uint32_t hardware,
                        const std::vector<uint8_t>& firmware = UpdateFirmwareImage());

/// Blocks SIGTERM and SIGINT for AwaitStopSignal: call it before any thread
/// starts, so that every thread inherits the mask and none takes them.
void BlockStopSignals();
/// Waits for SIGTERM or SIGINT and returns which came.
int AwaitStopSignal();

/// The line a program ends with: "firmware version 201, running its
/// firmware" or "firmware version 100, in its boot monitor", the version as
/// the camera's "dfv" answers it.
std::string EndLine(const SimBootMonitor& monitor, bool inBootMonitor);

}  // namespace Quilvex2::sim::tools
