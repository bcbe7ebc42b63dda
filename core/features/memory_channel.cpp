/*
 * Reads, restores and saves a camera's stored settings by channel number. Both changing operations
 * first go through CheckChannel, which asks the camera for its channel count each time, so no
 * state is kept here. A restore is a single register write, while a save is two ordered writes
 * followed by polling until the camera reports completion.
 */
#include "core/features/memory_channel.h"

#include <chrono>
#include <thread>

#include "core/error/internal_error.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "MemoryChannel";

// The channel number occupies the top four bits of its registers: channel 2 is written as
// 0x20000000.
constexpr unsigned kChannelShift = 28;
constexpr uint32_t kSaveBit = 0x80000000;
constexpr auto kSavePollInterval = std::chrono::milliseconds(1);

}  // namespace

// The shift leaves only the four channel bits, so no mask is needed. The output is untouched on
// failure.
Error MemoryChannel::GetMemoryChannel(uint32_t* pCurrentChannel)
{
    if (pCurrentChannel == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The pCurrentChannel parameter was NULL.");
    }
    uint32_t value = 0;
    const Error read = ReadRegister(iidc::kCurrentMemoryChannel, &value);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "Read Register Failure.");
    }
    *pCurrentChannel = value >> kChannelShift;
    return InternalError(ErrorType::Ok);
}

// The count leaves out channel 0, so it is also the highest valid channel number.
Error MemoryChannel::GetMemoryChannelInfo(uint32_t* pNumChannels)
{
    if (pNumChannels == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "The pNumChannels parameter was NULL.");
    }
    uint32_t value = 0;
    const Error read = ReadRegister(iidc::kBasicFunctionInquiry, &value);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read, "Register read failed.");
    }
    *pNumChannels = value & iidc::kMemoryChannelCountMask;
    return InternalError(ErrorType::Ok);
}

// With a count of 2, channels 0, 1 and 2 pass and 3 is refused.
Error MemoryChannel::CheckChannel(uint32_t channel)
{
    uint32_t channels = 0;
    const Error info = GetMemoryChannelInfo(&channels);
    if (info != ErrorType::Ok) {
        return QV2_ERROR_WRAP(info);
    }
    // Channel 0 holds the factory settings; 1 to the count are the user's.
    if (channel > channels) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "The specified channel is not supported by this camera.");
    }
    return InternalError(ErrorType::Ok);
}

Error MemoryChannel::RestoreFromMemoryChannel(uint32_t channel)
{
    Error result = CheckChannel(channel);
    if (result != ErrorType::Ok) {
        return result;
    }
    // Writes the register that GetMemoryChannel reads, so the restored channel is also the one
    // reported as current afterwards.
    result = WriteRegister(iidc::kCurrentMemoryChannel, channel << kChannelShift);
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result, "Register write failed.");
    }
    return InternalError(ErrorType::Ok);
}

Error MemoryChannel::SaveToMemoryChannel(uint32_t channel)
{
    Error result = CheckChannel(channel);
    if (result != ErrorType::Ok) {
        return result;
    }
    // The target channel has to be in place before the save bit starts the save. If this write
    // fails, the save is not started, as it could go to whichever channel was set before.
    result = WriteRegister(iidc::kMemorySaveChannel, channel << kChannelShift);
    if (result == ErrorType::Ok) {
        result = WriteRegister(iidc::kMemorySave, kSaveBit);
    }
    if (result != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, result, "Register write failed.");
    }
    // Any bit left set, not only the save bit, means the camera is not done.
    for (uint32_t poll = 0; poll < kSavePolls; ++poll) {
        uint32_t value = 0;
        result = ReadRegister(iidc::kMemorySave, &value);
        if (result != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, result, "Register read failed.");
        }
        if (value == 0) {
            return InternalError(ErrorType::Ok);
        }
        // Waits at least a millisecond after each unfinished poll, so the loop gives up no sooner
        // than kSavePolls milliseconds. The steady clock keeps changes of the system time out of
        // the wait.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + kSavePollInterval);
    }
    // Reached only after the save was started: the error says that completion was not seen in
    // time, not that the channel is unchanged.
    return QV2_ERROR(ErrorType::Failed, "The memory save bit never self-cleared.");
}

}  // namespace Quilvex2
