// The firmware engine's run: one camera, programmed from firmware packages
// and from blocks its options describe, as a command line in the classic
// option form asks.
#pragma once

#include "core/common/private.h"
#include "quilvex2/interface_type.h"
#include "updater/engine/restart.h"

namespace Quilvex2::Firmware {

/// The options fw_main takes, in the form of a getopt option string.
constexpr const char* kEngineOptions = "@:W:BZCPFUX1QOr:M:S:E:A:a:T:D:R:N:J:p:X?";

/// Opens the camera its options name (argv[0] is the program name used in
/// messages; the arguments after the options are firmware packages), checks
/// what its flash holds, programs what must change and restarts it.
/// `rediscovery` (GigE cameras, else null) lets a restarted camera be found
/// again; `interfaceKind` is the camera's bus. Returns 0 after a completed
/// run, 1 when the camera cannot be opened, 2 after the usage text for an
/// unknown option; every other failure is a fatal report, which closes the
/// device and throws FatalError with its text.
int fw_main(int argc, char** argv, RediscoveryRecord* rediscovery, InterfaceType interfaceKind);

/// Where a run with these arguments looks for the boot monitor's register
/// window: the base option -O selects, else the usual one. The options are
/// read as fw_main reads them, and nothing is printed or changed.
uint32_t engine_monitor_base(int argc, char** argv);

}  // namespace Quilvex2::Firmware
