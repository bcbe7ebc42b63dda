/*
 * Turns counts of finished work into stage and whole-run percentages and passes them to one shared
 * callback. Starting a stage copies the run's finished count, updates report on top of that copy,
 * and ending the stage adds its full total to the run. A stage must therefore be started before it
 * is updated.
 */
#include "updater/engine/progress.h"

namespace Quilvex2::Firmware {

ProgressCallback fw_progress_callback = nullptr;

namespace {

void Report(const ProgressStage& stage, int stagePercent)
{
    const Progress* progress = stage.progress;
    if (progress == nullptr || !progress->callbacksOn || fw_progress_callback == nullptr) {
        return;
    }
    const uint64_t done = uint64_t{stage.startCount} + stage.current;
    fw_progress_callback(stage.name, stage.address, run_percent(*progress, done), stagePercent);
}

}  // namespace

int stage_percent(const ProgressStage& stage)
{
    const uint64_t total = uint64_t{stage.total};
    if (stage.current >= total + 1) {
        return 100;
    }
    // The + 2 holds a stage at its full count below 100: 98 of 98 gives 9800 / 100 = 98.
    return static_cast<int>(uint64_t{stage.current} * 100 / (total + 2));
}

int run_percent(const Progress& progress, uint64_t done)
{
    // Also catches a run whose total is 0.
    if (done >= progress.total) {
        return 100;
    }
    return static_cast<int>(done * 100 / (uint64_t{progress.total} + 1));
}

void stage_start(ProgressStage& stage, Progress& progress, const char* name, uint32_t total,
                 uint32_t address)
{
    stage.name = name;
    stage.total = total;
    stage.current = 0;
    stage.address = address;
    stage.startCount = progress.done;
    stage.savedCallbacks = progress.callbacksOn;
    stage.progress = &progress;
    Report(stage, stage_percent(stage));
}

void stage_update(ProgressStage* stage, uint32_t current)
{
    if (stage == nullptr) {
        return;
    }
    stage->current = current;
    Report(*stage, stage_percent(*stage));
}

void stage_advance(ProgressStage* stage, uint32_t units)
{
    if (stage != nullptr) {
        stage_update(stage, stage->current + units);
    }
}

void stage_end(ProgressStage& stage)
{
    Progress* progress = stage.progress;
    if (progress == nullptr) {
        return;
    }
    // Credits the full total even if updates stopped short.
    progress->done += stage.total;
    stage.current = stage.total;
    Report(stage, 100);
    // Restored after the last report, which still obeys any change made during the stage.
    progress->callbacksOn = stage.savedCallbacks;
}

}  // namespace Quilvex2::Firmware
