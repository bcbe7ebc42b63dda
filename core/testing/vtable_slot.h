// Reads the virtual-table slot of a virtual member function, for tests that
// pin the binary layout of public classes.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace Quilvex2::test_support {

// Under the Itanium C++ ABI a pointer to a virtual member function holds
// 1 + the byte offset of its slot. Slots count from the first entry after the
// offset-to-top and type-info words; destructors take two entries.
template <typename MemberFunction> int VirtualSlot(MemberFunction function)
{
    static_assert(sizeof(MemberFunction) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t words[2];
    std::memcpy(words, &function, sizeof(words));
    if ((words[0] & 1u) == 0) {
        return -1;  // not virtual
    }
    return static_cast<int>((words[0] - 1) / sizeof(void*));
}

/// The position of the first of `slots` that does not follow its
/// predecessor in the table (the first must be `first`); -1 when all are
/// consecutive.
inline int FirstOutOfOrder(const std::vector<int>& slots, int first)
{
    for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] != first + static_cast<int>(i)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace Quilvex2::test_support
