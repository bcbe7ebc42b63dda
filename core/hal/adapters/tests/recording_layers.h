// A stand-in for the three bus layers that records which layer function an
// adapter called, with which handle, and whether the adapter held its object
// lock at that moment. Linked into the adapter tests instead of the layers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/hal/hal_types.h"

namespace recording {

/// What every recorded function answers unless told otherwise: no fixed
/// answer of an adapter has this value, so a forwarded answer shows.
constexpr HALError kLayerAnswer = 0x5A;

struct Call {
    std::string function;
    const void* handle;  // the record or handle passed, null for none
    bool lockHeld;       // the watched lock was held by someone during the call
};

/// Clears calls, answers, outputs and hooks.
void Reset();
/// The lock whose state each call records (the adapter's object lock).
void WatchLock(std::mutex* lock);
std::vector<Call> Calls();
/// Whether `lock` is held by any thread, found out from another thread.
bool IsHeld(std::mutex* lock);

void SetAnswer(const std::string& function, HALError answer);
/// Runs inside `function`, after the call was recorded.
void SetHook(const std::string& function, std::function<void()> hook);

/// Values the query functions write when they succeed.
struct Outputs {
    uint8_t connectionState = 0;     // HAL_GigEGetConnectionState
    uint32_t linkSpeed = 6;          // HAL_UsbGetLinkSpeed
    uint32_t cycleTimer = 0;         // HAL_1394ReadCycleTimer
    uint64_t busNumber = 0;          // HAL_1394GetBusInfo, second output
    bool scanFound = false;          // HAL_1394ScanNodes
    bool multipleTransfers = false;  // HAL_1394UsesMultipleTransfers
    // HAL_1394ReadPhyRegister: (page, port, register) -> value; others answer
    // the function's answer.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> phyRegisters;
};
void SetOutputs(const Outputs& outputs);

}  // namespace recording
