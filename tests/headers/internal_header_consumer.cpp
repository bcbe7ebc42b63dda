// A program that uses the public headers and reaches for an internal one, as
// a public header that included it would. Compiled by the tests of
// CMakeLists.txt beside it: refused without QV2_BUILDING_LIBRARY, accepted
// with it.
#include "core/error/internal_error.h"
#include "quilvex2/error.h"

int main()
{
    Quilvex2::Error error;
    return error == Quilvex2::ErrorType::Ok ? 0 : 1;
}
