// The texts of the C interface's result codes: every code's exact sentence,
// values that are no code, and callers on several threads at once.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error/tests/error_type_texts.h"
#include "quilvex2-c/error.h"

namespace {

TEST(ErrorDescription, EveryCodeHasItsSentenceAndOtherValuesAreUnknown)
{
    for (const Quilvex2::ErrorTexts::Row& row : Quilvex2::ErrorTexts::kRows) {
        SCOPED_TRACE(row.value);
        const char* text = qv2ErrorToDescription(row.value);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, row.text);
    }
}

TEST(ErrorDescription, AnEarlierTextSurvivesLaterCalls)
{
    const char* invalid = qv2ErrorToDescription(7);
    const char* ok = qv2ErrorToDescription(0);
    EXPECT_STREQ(invalid, "Parameter passed to function is invalid.");
    EXPECT_STREQ(ok, "Function returned with no errors.");
}

// Two threads describe different codes over and over; each text it was
// handed must stay what it was while the other thread goes on.
TEST(ErrorDescription, ThreadsDescribingAtOnceKeepTheirOwnTexts)
{
    constexpr int kCalls = 20000;
    std::atomic<bool> go{false};
    std::atomic<int> changed{0};
    auto describe = [&](qv2Error code) {
        while (!go.load()) {
            std::this_thread::yield();
        }
        const std::string expected = qv2ErrorToDescription(code);
        for (int i = 0; i < kCalls; ++i) {
            const char* text = qv2ErrorToDescription(code);
            if (std::strcmp(text, expected.c_str()) != 0) {
                changed.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (const qv2Error code : {7, 37, 12, 100}) {
        threads.emplace_back(describe, code);
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(changed.load(), 0) << "a caller's text changed under it";
}

}  // namespace
