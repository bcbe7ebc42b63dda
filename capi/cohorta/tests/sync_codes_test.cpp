// The synchronisation C interface's two code tables: every value the
// manager can give, named or not, and the values past the names.
#include <climits>

#include <gtest/gtest.h>

#include "capi/cohorta/sync_translate.h"

namespace {

using namespace CohortaLibrary;

TEST(SyncCodes, CommandCodes)
{
    const struct {
        int result;
        int code;
    } rows[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 5}, {6, 5}, {INT_MAX, 5}, {-1, 5}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.result);
        EXPECT_EQ(translate(static_cast<MRXSyncError>(row.result)), row.code);
    }
}

TEST(SyncCodes, StatusCodes)
{
    // Status code 1 is never produced: "created" is 2.
    const struct {
        int message;
        int code;
    } rows[] = {{0, 0}, {1, 2}, {2, 3},  {3, 4},   {4, 5},   {5, 6},        {6, 7},
                {7, 8}, {8, 9}, {9, 10}, {10, 11}, {11, 11}, {INT_MAX, 11}, {-1, 11}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        EXPECT_EQ(translate(static_cast<MRXSyncMessage>(row.message)), row.code);
    }
}

}  // namespace
