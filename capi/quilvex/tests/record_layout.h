/* One row of the record layout table: a record's size (member "") or one
 * member's offset, as the layout lays it down and as a compiler gave it. */
#pragma once

#include <stddef.h>

struct LayoutRow {
    const char* record;
    const char* member;
    size_t expected;
    size_t actual;
};

#ifdef __cplusplus
extern "C" {
#endif

/* The rows as the C++ compiler lays the same headers out. */
const struct LayoutRow* LayoutRowsAsCpp(size_t* count);

#ifdef __cplusplus
}
#endif
