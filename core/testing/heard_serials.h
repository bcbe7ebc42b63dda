// A bus callback for tests: records every serial number it is called with,
// and waits for a number of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace Quilvex2::Testing {

struct HeardSerials {
    /// The bus callback; `self` is the HeardSerials.
    static void Call(void* self, unsigned serialNumber)
    {
        auto* heard = static_cast<HeardSerials*>(self);
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->serials.push_back(serialNumber);
    }

    /// The serial numbers heard, once `count` have come or ten seconds
    /// have passed.
    std::vector<unsigned> WaitFor(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (serials.size() >= count) {
                    return serials;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard<std::mutex> lock(mutex);
        return serials;
    }

    std::mutex mutex;
    std::vector<unsigned> serials;  // guarded by mutex
};

}  // namespace Quilvex2::Testing
