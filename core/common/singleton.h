// The reference-counted process-wide instance of a class: created by the first
// GetInstance, deleted by the ReleaseInstance that drops the last user.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/common/private.h"

namespace Quilvex2 {

template <typename T> class Singleton {
public:
    /// Creates the instance on first use and counts one more user.
    static T* GetInstance()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_instance == nullptr) {
            s_instance = new T();
        }
        ++s_userCount;
        return s_instance;
    }

    /// Counts one user less; the last one deletes the instance. A release
    /// without a matching GetInstance does nothing.
    static void ReleaseInstance()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (s_userCount <= 0) {
            return;
        }
        if (--s_userCount == 0) {
            delete s_instance;
            s_instance = nullptr;
        }
    }

    /// Users counted now; for tests and diagnostics.
    static int32_t UserCount()
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return s_userCount;
    }

protected:
    Singleton() = default;
    ~Singleton() = default;

private:
    static T* s_instance;        // guarded by s_mutex
    static int32_t s_userCount;  // guarded by s_mutex
    static std::mutex s_mutex;   // constant-initialised, so usable during static init
};

template <typename T> T* Singleton<T>::s_instance = nullptr;
template <typename T> int32_t Singleton<T>::s_userCount = 0;
template <typename T> std::mutex Singleton<T>::s_mutex;

}  // namespace Quilvex2
