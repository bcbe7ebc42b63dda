#include "updater/engine/restart.h"

#include <exception>
#include <thread>
#include <vector>

#include "core/config/settings.h"
#include "quilvex2/bus_manager.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/image_header.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {
namespace {

namespace reg = monitor_register;

// The wait for a camera after a plain restart: polls, and before each a
// pause that the stage counts.
constexpr int kRestartPolls = 30;
constexpr int kRestartLongPolls = 5;
constexpr int kRestartShortWaitMs = 100;
constexpr int kRestartLongWaitMs = 300;
constexpr uint32_t kStageShortWait = 4096;
constexpr uint32_t kStageLongWait = 0x3000;

// Rediscovery: the records discovery fills, and the attempts to force the
// address back, a second apart.
constexpr unsigned kDiscoveryRecords = 255;
constexpr int kForceIpAttempts = 5;
constexpr int kForceIpPauseMs = 1000;

// End-of-run resets.
constexpr uint32_t kMicroblazeResetQuadlet = 0x02000008;
constexpr uint32_t kResetCommandQuadlet = 0xFFFF8000;
constexpr int kFlm1SettleMs = 250;

// How the jump word's write is judged.
enum class JumpAnswer {
    Required,  // a write without an answer is fatal
    // The camera is waited for afterwards, found again whether it went or
    // not: a write without an answer may have been taken.
    MayBeLost,
};

// Arms the monitor, checks the image at `imageAddress` and writes its entry
// point into the jump word: null once the camera is on its way, else the
// image's fault.
const char* StartImage(pup_device* device, uint32_t imageAddress, uint32_t base,
                       ProgressStage* stage, JumpAnswer answer)
{
    monitor_arm(device, base, stage);
    ImageBlockHeader header;
    if (!pup_read_mem(imageAddress, &header, sizeof header)) {
        fw_fatal("header rd %08X failed\n", imageAddress);
    }
    if (const char* error = header_check_entry(pup_read_mem, imageAddress, &header, stage)) {
        return error;
    }
    const uint32_t entry = cam32(header.entryPoint);
    if (answer == JumpAnswer::MayBeLost) {
        // A camera restarts right after it takes the jump word, so the answer
        // can be lost on the way or come after the wait for it. The write is
        // made once (a second one would restart the camera again, or find it
        // gone); the wait for the camera tells whether it went.
        if (pup_write_quad_once(kRegisterSpaceHigh, base + reg::kJump, entry) < 0) {
            fw_fatal("jump wr failed\n");
        }
        return nullptr;
    }
    if (!pup_write_reg(kRegisterSpaceHigh, base + reg::kJump, entry)) {
        fw_fatal("jump wr failed\n");
    }
    return nullptr;
}

bool Answers(uint32_t base)
{
    uint32_t value = 0;
    return pup_read_reg(kRegisterSpaceHigh, base + reg::kState, &value) ||
           pup_read_reg(kRegisterSpaceHigh, camera_register::kAlive, &value);
}

}  // namespace

const char* monitor_restart(pup_device* device, uint32_t imageAddress, uint32_t monitorBase,
                            ProgressStage* stage)
{
    if (const char* error =
            StartImage(device, imageAddress, monitorBase, stage, JumpAnswer::Required)) {
        return error;
    }
    for (int poll = 0; poll < kRestartPolls; ++poll) {
        const bool longWait = poll >= 1 && poll <= kRestartLongPolls;
        stage_advance(stage, longWait ? kStageLongWait : kStageShortWait);
        engine_sleep_ms(longWait ? kRestartLongWaitMs : kRestartShortWaitMs);
        if (Answers(monitorBase)) {
            break;
        }
    }
    // A camera that never answered shows itself at the caller's next access.
    return nullptr;
}

const char* monitor_restart_gige(RediscoveryRecord* rediscovery, pup_device* device,
                                 uint32_t imageAddress, uint32_t monitorBase, ProgressStage* stage)
{
    if (const char* error =
            StartImage(device, imageAddress, monitorBase, stage, JumpAnswer::MayBeLost)) {
        return error;
    }
    bool success = false;
    // A fatal report on the waiting thread ends the run on this one.
    std::exception_ptr failure;
    std::thread waiter([&] {
        try {
            gige_rediscover(device, monitorBase, &success, rediscovery);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    waiter.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if (!success) {
        fw_fatal("Failed to connect to camera after a restart.\n");
    }
    return nullptr;
}

void gige_rediscover(pup_device* device, uint32_t monitorBase, bool* success,
                     RediscoveryRecord* rediscovery)
{
    *success = false;
    BusManager manager;
    std::vector<CameraInfo> cameras(kDiscoveryRecords);
    rediscovery->found = 0;
    const EngineTime start = engine_now();
    for (;;) {
        unsigned count = kDiscoveryRecords;
        if (BusManager::DiscoverGigECameras(cameras.data(), &count).GetType() == ErrorType::Ok) {
            for (unsigned i = 0; i < count && rediscovery->found == 0; ++i) {
                if (cameras[i].serialNumber == rediscovery->serial) {
                    rediscovery->found = 1;
                }
            }
        }
        if (rediscovery->found != 0) {
            break;
        }
        uint32_t state = 0;
        if (pup_read_reg(kRegisterSpaceHigh, monitorBase + monitor_register::kState, &state)) {
            *success = true;
            return;
        }
        if (engine_elapsed_ms(start) > kRediscoveryLimitMs) {
            return;
        }
    }
    // Seen, perhaps at another address: the recorded one is forced back.
    for (int attempt = 0; attempt < kForceIpAttempts; ++attempt) {
        if (attempt > 0) {
            engine_sleep_ms(kForceIpPauseMs);
        }
        if (BusManager::ForceIPAddressToCamera(rediscovery->mac, rediscovery->ip,
                                               rediscovery->subnetMask, rediscovery->gateway)
                .GetType() == ErrorType::Ok) {
            *success = true;
            return;
        }
    }
}

void end_of_run_reset(pup_device* device, uint32_t monitorBase, InterfaceType interfaceKind,
                      Arch arch)
{
    const uint32_t jump = monitorBase + monitor_register::kJump;
    uint32_t value = 0;
    switch (arch) {
    case Arch::C6x:
        fw_warn("don't known how to reset 6cx arch\n");
        return;
    case Arch::Cm1:
        fw_warn("don't known how to reset cm1 arch\n");
        return;
    case Arch::Microblaze:
        if (!pup_write_reg(kRegisterSpaceHigh, jump, 0)) {
            fw_warn("not sure how to reset microblaze arch\n");
            pup_write_mem_quad(kMicroblazeResetQuadlet, 0xFFFFFFFF);
            pup_write_mem_quad(kMicroblazeResetQuadlet, 0);
        }
        return;
    case Arch::Flm1:
        pup_write_reg(kRegisterSpaceHigh, jump, 0);
        if (interfaceKind == InterfaceType::Usb2 || interfaceKind == InterfaceType::Usb3) {
            return;
        }
        engine_sleep_ms(kFlm1SettleMs);
        if (pup_read_reg(kRegisterSpaceHigh, monitorBase + monitor_register::kState, &value) &&
            value == Settings::kMonitorIdleMarker) {
            fw_warn("flm1: in factory image\n");
            return;
        }
        monitor_arm(device, monitorBase, nullptr);
        pup_write_reg(kRegisterSpaceHigh, jump, 0);
        return;
    default:
        if (pup_read_reg(kRegisterSpaceHigh, monitorBase + monitor_register::kFlags, &value)) {
            pup_write_reg(kRegisterSpaceHigh, jump, 0);
        } else {
            pup_write_mem_quad(kResetCommandQuadlet, Settings::kMonitorResetCommand);
        }
        return;
    }
}

}  // namespace Quilvex2::Firmware
