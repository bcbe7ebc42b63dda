// Objects of the bus layers that are never destroyed, on purpose: a thread or
// a late completion may still reach them while the library is unloaded. They
// are left behind when it goes, and since the leak checker of an
// AddressSanitizer build no longer sees the static that pointed at them once
// the library is unmapped, it is told that they are meant to stay.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QV2_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV2_LEAK_CHECKER 1
#endif
#endif
#ifdef QV2_LEAK_CHECKER
#include <sanitizer/lsan_interface.h>
#endif

/// `object`, marked as kept on purpose after the library is unloaded.
template <typename T> T* KeptPastUnload(T* object)
{
#ifdef QV2_LEAK_CHECKER
    __lsan_ignore_object(object);
#endif
    return object;
}
