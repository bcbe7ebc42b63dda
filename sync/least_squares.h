// The small dense solver behind the drift fit: normal equations of a
// least-squares problem, solved by LU decomposition with implicit partial
// pivoting. Exported with C linkage for the library's C users.
#pragma once

#include "core/common/private.h"
#include "quilvex2/export.h"

extern "C" {

/// Least-squares solution x (n values) of A x ~ y, A of m rows and n columns,
/// row-major; 0 on success, else the code of ludcmp.
QV2_API int leastSquares(double* A, double* y, double* x, int m, int n);
/// LU decomposition of the n x n matrix a in place; 0 success, 1 no memory,
/// 2 a row is all zero.
QV2_API int ludcmp(double* a, int n, int* indx, double* d);
/// Solves with a decomposition from ludcmp; b is the right-hand side on entry
/// and the solution on return. Always 0.
QV2_API int lubksb(double* a, int n, int* indx, double* b);
/// Inverse of the n x n matrix a into y (row-major); a is decomposed in place.
QV2_API int matrixInverse(double* a, int n, double* y);
}
