#include "capi/cohorta/sync_translate.h"

int translate(CohortaLibrary::MRXSyncError error)
{
    // 0 done, 1 failed, 2 start refused, 3 stop refused; 4 is the C
    // interface's own "invalid context", so every other result is 5.
    static constexpr int kCodes[] = {0, 1, 2, 3};
    constexpr int kOther = 5;
    const auto value = static_cast<unsigned int>(error);
    return value < sizeof(kCodes) / sizeof(kCodes[0]) ? kCodes[value] : kOther;
}

int translate(CohortaLibrary::MRXSyncMessage message)
{
    // Status 1 of the C interface is never produced: "created" is 2.
    static constexpr int kCodes[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    constexpr int kOther = 11;
    const auto value = static_cast<unsigned int>(message);
    return value < sizeof(kCodes) / sizeof(kCodes[0]) ? kCodes[value] : kOther;
}
