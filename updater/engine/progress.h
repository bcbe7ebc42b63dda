// Progress of an engine run: the run's total of work units, the stages that
// make it up ("check", "reboot", "erase", "write", "verify", "restart"), and
// the front end's progress callback, which hears of each step while the
// run's callbacks are on.
#pragma once

#include <cstdint>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// The front end's progress sink: the stage's name, the address it works on,
/// the run's percentage and the stage's percentage.
using ProgressCallback = void (*)(const char* stage, uint32_t address, int global, int stage_);
/// Process-wide; set by the front end before a run, null allowed.
extern ProgressCallback fw_progress_callback;

/// The run's account of work units.
struct Progress {
    uint32_t total = 0;
    uint32_t done = 0;
    /// The callback is called only while this is set (option -P).
    bool callbacksOn = false;
};

/// One stage of a run. A stage that belongs to no run (no `progress`) only
/// counts.
struct ProgressStage {
    const char* name = "";
    uint32_t total = 0;
    uint32_t current = 0;
    uint32_t address = 0;
    /// The run's done count when the stage started.
    uint32_t startCount = 0;
    bool savedCallbacks = false;
    Progress* progress = nullptr;
};

/// Starts `stage` of `progress` at 0 and reports it.
void stage_start(ProgressStage& stage, Progress& progress, const char* name, uint32_t total,
                 uint32_t address);
/// Sets the stage's current count and reports it; a null stage is ignored.
void stage_update(ProgressStage* stage, uint32_t current);
/// Moves the stage's current count on by `units`.
void stage_advance(ProgressStage* stage, uint32_t units);
/// Adds the stage's total to the run's done count, reports 100% of the
/// stage and restores the callbacks switch as it was at the start.
void stage_end(ProgressStage& stage);

/// The stage's percentage: current x 100 / (total + 2) while current < total + 1.
int stage_percent(const ProgressStage& stage);
/// The run's percentage with `done` units behind it.
int run_percent(const Progress& progress, uint64_t done);

}  // namespace Quilvex2::Firmware
