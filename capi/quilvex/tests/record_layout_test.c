/* Every record of the C interfaces, compiled as C: its size and member
 * offsets against the widths and order the records are defined with and
 * against the same headers compiled as C++, printed as one table. */
#include "capi/quilvex/tests/record_layout.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "quilvex2-c/image.h"
#include "quilvex2-c/records.h"
#include "quilvex2-c/video.h"

#define RECORD(type, size) {#type, "", size, sizeof(type)},
#define FIELD(type, member, offset) {#type, #member, offset, offsetof(type, member)},
/* clang-format off */
static const struct LayoutRow kRows[] = {
#include "capi/quilvex/tests/record_layout.inc"
};
/* clang-format on */
#undef RECORD
#undef FIELD

int main(void)
{
    const size_t count = sizeof(kRows) / sizeof(kRows[0]);
    size_t cppCount = 0;
    const struct LayoutRow* cpp = LayoutRowsAsCpp(&cppCount);
    size_t i;
    int failures = 0;

    if (cppCount != count) {
        printf("the C table has %zu rows, the C++ table %zu\n", count, cppCount);
        return 1;
    }
    printf("%-30s %-28s %8s %8s %8s\n", "record", "member (empty: size)", "layout", "C", "C++");
    for (i = 0; i < count; ++i) {
        const struct LayoutRow* row = &kRows[i];
        const int same = row->actual == row->expected && cpp[i].actual == row->expected &&
                         strcmp(cpp[i].record, row->record) == 0 &&
                         strcmp(cpp[i].member, row->member) == 0;
        printf("%-30s %-28s %8zu %8zu %8zu%s\n", row->record, row->member, row->expected,
               row->actual, cpp[i].actual, same ? "" : "   <-- differs");
        if (!same) {
            ++failures;
        }
    }
    printf("%zu rows, %d differ\n", count, failures);
    return failures == 0 ? 0 : 1;
}
