// The record layout table as the C++ compiler sees the C headers.
#include <cstddef>

#include "capi/quilvex/tests/record_layout.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/records.h"
#include "quilvex2-c/video.h"

namespace {

#define RECORD(type, size) {#type, "", size, sizeof(type)},
#define FIELD(type, member, offset) {#type, #member, offset, offsetof(type, member)},
/* clang-format off */
const LayoutRow kRows[] = {
#include "capi/quilvex/tests/record_layout.inc"
};
/* clang-format on */
#undef RECORD
#undef FIELD

}  // namespace

extern "C" const LayoutRow* LayoutRowsAsCpp(size_t* count)
{
    *count = sizeof(kRows) / sizeof(kRows[0]);
    return kRows;
}
