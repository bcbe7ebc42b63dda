// The solver behind the drift fit.
#include "sync/least_squares.h"

#include <gtest/gtest.h>

namespace {

TEST(LeastSquares, FitsALine)
{
    double a[] = {0, 1, 1, 1, 2, 1};
    double y[] = {1, 3, 5};
    double x[2] = {};
    ASSERT_EQ(leastSquares(a, y, x, 3, 2), 0);
    EXPECT_NEAR(x[0], 2.0, 1e-12);
    EXPECT_NEAR(x[1], 1.0, 1e-12);
}

TEST(LeastSquares, FitsNoisyPointsInTheLeastSquaresSense)
{
    // y = 3x - 2 with residuals +1, -1, -1, +1: the line itself is the best fit.
    double a[] = {0, 1, 1, 1, 2, 1, 3, 1};
    double y[] = {-1, 0, 3, 8};
    double x[2] = {};
    ASSERT_EQ(leastSquares(a, y, x, 4, 2), 0);
    EXPECT_NEAR(x[0], 3.0, 1e-12);
    EXPECT_NEAR(x[1], -2.0, 1e-12);
}

TEST(LeastSquares, SingularSystems)
{
    struct Case {
        const char* name;
        double matrix[4];
        int code;
    } const cases[] = {
        {"an all-zero row", {1, 2, 0, 0}, 2},
        {"singular without a zero row: tiny pivot", {1, 2, 2, 4}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double a[4] = {c.matrix[0], c.matrix[1], c.matrix[2], c.matrix[3]};
        int indx[2] = {};
        double d = 0.0;
        EXPECT_EQ(ludcmp(a, 2, indx, &d), c.code);
    }
    // A fit whose x never changes (a frozen clock) gives a zero row in AᵀA.
    double a[] = {0, 1, 0, 1, 0, 1};
    double y[] = {1, 2, 3};
    double x[2] = {};
    EXPECT_EQ(leastSquares(a, y, x, 3, 2), 2);
}

TEST(LeastSquares, DecomposesWithPivotingAndInverts)
{
    // The first pivot is zero: only a row swap solves this.
    double a[] = {0, 2, 1, 1, 1, 0, 3, 0, 1};
    double original[9];
    std::copy(a, a + 9, original);
    double inverse[9] = {};
    ASSERT_EQ(matrixInverse(a, 3, inverse), 0);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k) {
                sum += original[i * 3 + k] * inverse[k * 3 + j];
            }
            EXPECT_NEAR(sum, i == j ? 1.0 : 0.0, 1e-12) << i << "," << j;
        }
    }
    double b[] = {0, 2, 1, 1, 1, 0, 3, 0, 1};
    int indx[3] = {};
    double d = 0.0;
    ASSERT_EQ(ludcmp(b, 3, indx, &d), 0);
    EXPECT_TRUE(d == 1.0 || d == -1.0);
    double rhs[] = {3, 2, 4};  // solution 1, 1, 1
    EXPECT_EQ(lubksb(b, 3, indx, rhs), 0);
    for (double v : rhs) {
        EXPECT_NEAR(v, 1.0, 1e-12);
    }
}

TEST(LeastSquares, LargeSystemsUseAllocatedStorage)
{
    // 20 unknowns: past the fixed working storage of the solver and its scaling vector.
    constexpr int n = 20;
    double a[n * n] = {};
    double y[n];
    for (int i = 0; i < n; ++i) {
        a[i * n + i] = 2.0;
        y[i] = 2.0 * (i + 1);
    }
    double x[n] = {};
    ASSERT_EQ(leastSquares(a, y, x, n, n), 0);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(x[i], i + 1, 1e-9);
    }
}

}  // namespace
