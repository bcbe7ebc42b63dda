// The camera's memory channels through the IIDC memory-channel registers:
// save the current settings to a channel, restore them from one, and read the
// current channel and the number of channels.
#pragma once

#include <cstdint>

#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/error.h"

namespace Quilvex2 {

class MemoryChannel : public IOBase {
public:
    /// Reads of MEMORY_SAVE, 1 ms apart, before a save counts as stuck.
    static constexpr uint32_t kSavePolls = 500;

    Error GetMemoryChannel(uint32_t* pCurrentChannel);
    Error GetMemoryChannelInfo(uint32_t* pNumChannels);
    /// Channels 0 to the number of channels; the load is not waited for.
    Error RestoreFromMemoryChannel(uint32_t channel);
    /// Waits until the camera clears MEMORY_SAVE (about half a second at most).
    Error SaveToMemoryChannel(uint32_t channel);

private:
    /// GetMemoryChannelInfo, then the channel checked against it.
    Error CheckChannel(uint32_t channel);
};

}  // namespace Quilvex2
