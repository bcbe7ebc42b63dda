/*
 * Solves small dense linear systems and least-squares fits over row-major double arrays.
 * leastSquares reduces a fit to a square system, ludcmp factors that in place, and lubksb turns a
 * right-hand side into the solution using the factors and the row swaps in indx. matrixInverse
 * follows the same path with one right-hand side per column. ludcmp must return 0 before lubksb
 * may use its output; code 1 means no memory, 2 a row of zeros.
 */
#include "sync/least_squares.h"

#include <cmath>
#include <memory>
#include <new>

namespace {

// Replaces a pivot of exactly zero so that no division by zero follows; a singular matrix without
// a zero row therefore still returns 0.
constexpr double kTinyPivot = 1.0e-20;
// Working storage on the stack up to these sizes: the drift fit (n = 2) never allocates.
constexpr int kFixedNormalSize = 9;
constexpr int kFixedScaleSize = 16;

}  // namespace

extern "C" {

// On return the upper triangle with the diagonal holds U, and the part below holds L, whose
// diagonal of ones is implied. d becomes 1 or -1 for an even or odd number of row swaps.
int ludcmp(double* a, int n, int* indx, double* d)
{
    double fixedScale[kFixedScaleSize];
    std::unique_ptr<double[]> allocated;
    double* vv = fixedScale;
    if (n > kFixedScaleSize) {
        allocated.reset(new (std::nothrow) double[n]);
        if (!allocated) {
            return 1;
        }
        vv = allocated.get();
    }
    *d = 1.0;
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) {
            big = std::fmax(big, std::fabs(a[i * n + j]));
        }
        if (big == 0.0) {
            return 2;
        }
        vv[i] = 1.0 / big;
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
            double sum = a[i * n + j];
            for (int k = 0; k < i; ++k) {
                sum -= a[i * n + k] * a[k * n + j];
            }
            a[i * n + j] = sum;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double sum = a[i * n + j];
            for (int k = 0; k < j; ++k) {
                sum -= a[i * n + k] * a[k * n + j];
            }
            a[i * n + j] = sum;
            // Judges a candidate relative to its row's largest entry: for rows (1, 1000) and (1,
            // 1) the merits are 0.001 and 1, so the second row becomes the pivot.
            const double merit = vv[i] * std::fabs(sum);
            if (merit >= big) {
                big = merit;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; ++k) {
                const double swap = a[imax * n + k];
                a[imax * n + k] = a[j * n + k];
                a[j * n + k] = swap;
            }
            *d = -*d;
            // Row j's old scale needs no saving: later columns look only at rows below j.
            vv[imax] = vv[j];
        }
        indx[j] = imax;
        if (a[j * n + j] == 0.0) {
            a[j * n + j] = kTinyPivot;
        }
        if (j != n - 1) {
            const double scale = 1.0 / a[j * n + j];
            for (int i = j + 1; i < n; ++i) {
                a[i * n + j] *= scale;
            }
        }
    }
    return 0;
}

int lubksb(double* a, int n, int* indx, double* b)
{
    // Skips leading zeros of b, which saves work on the unit columns of matrixInverse.
    int firstNonZero = -1;
    for (int i = 0; i < n; ++i) {
        const int ip = indx[i];
        double sum = b[ip];
        // Replays the swaps in the order ludcmp made them, so b is permuted during forward
        // substitution.
        b[ip] = b[i];
        if (firstNonZero >= 0) {
            for (int j = firstNonZero; j < i; ++j) {
                sum -= a[i * n + j] * b[j];
            }
        } else if (sum != 0.0) {
            firstNonZero = i;
        }
        b[i] = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int j = i + 1; j < n; ++j) {
            sum -= a[i * n + j] * b[j];
        }
        b[i] = sum / a[i * n + i];
    }
    return 0;
}

int leastSquares(double* A, double* y, double* x, int m, int n)
{
    double fixedNormal[kFixedNormalSize * kFixedNormalSize];
    int fixedIndex[kFixedNormalSize];
    std::unique_ptr<double[]> allocatedNormal;
    std::unique_ptr<int[]> allocatedIndex;
    double* normal = fixedNormal;
    int* indx = fixedIndex;
    if (n > kFixedNormalSize) {
        allocatedNormal.reset(new (std::nothrow) double[static_cast<size_t>(n) * n]);
        allocatedIndex.reset(new (std::nothrow) int[n]);
        if (!allocatedNormal || !allocatedIndex) {
            return 1;
        }
        normal = allocatedNormal.get();
        indx = allocatedIndex.get();
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int k = 0; k < m; ++k) {
                sum += A[k * n + i] * A[k * n + j];
            }
            normal[i * n + j] = sum;
        }
        double sum = 0.0;
        for (int k = 0; k < m; ++k) {
            sum += A[k * n + i] * y[k];
        }
        // x starts as the right-hand side and is solved in place. Rows (1,0), (1,1), (1,2) with y
        // = 1, 3, 5 give the matrix (3,3; 3,5) and x = (9, 13), solved to (1, 2).
        x[i] = sum;
    }
    double parity = 0.0;
    const int code = ludcmp(normal, n, indx, &parity);
    if (code != 0) {
        return code;
    }
    return lubksb(normal, n, indx, x);
}

// Overwrites a with its factors, so y must be separate storage.
int matrixInverse(double* a, int n, double* y)
{
    std::unique_ptr<int[]> indx(new (std::nothrow) int[n > 0 ? n : 1]);
    std::unique_ptr<double[]> column(new (std::nothrow) double[n > 0 ? n : 1]);
    if (!indx || !column) {
        return 1;
    }
    double parity = 0.0;
    const int code = ludcmp(a, n, indx.get(), &parity);
    if (code != 0) {
        return code;
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            column[i] = i == j ? 1.0 : 0.0;
        }
        lubksb(a, n, indx.get(), column.get());
        for (int i = 0; i < n; ++i) {
            y[i * n + j] = column[i];
        }
    }
    return 0;
}
}
