// The resend budget from the camera's frame-rate maximum.
#include "core/hal/gige/gvsp_resend.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace Quilvex2::gige;

TEST(GvspResendBudget, FollowsTheShareOfAGigabitLink)
{
    struct Case {
        const char* name;
        uint32_t imageSize;
        float maxFrameRate;
        uint32_t expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"QuarterOfTheLink", 625000, 50.0f, 200},
        {"HalfTheLink", 1250000, 50.0f, 90},
        {"NinetyPercent", 2250000, 50.0f, 10},
        // Values a camera must not report: the stream is not limited on a guess.
        {"NotANumber", 1250000, nan, 200},
        {"Infinite", 1250000, inf, 200},
        {"Zero", 1250000, 0.0f, 200},
        {"Negative", 1250000, -30.0f, 200},
        // More than the whole gigabit: a faster link, no shrinking.
        {"AboveTheLink", 5000000, 50.0f, 200},
        // Just below the whole link: never below one packet.
        {"AlmostTheWholeLink", 2499000, 50.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GigEResendBudget(c.imageSize, c.maxFrameRate, 200), c.expected);
    }
}

}  // namespace
