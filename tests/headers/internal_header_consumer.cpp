// A program that uses the public headers and reaches for an internal one, as
// a public header that included it would. Compiled by the tests of
// CMakeLists.txt beside it, once for each header of their table (named by
// QV2_INTERNAL_HEADER): refused without QV2_BUILDING_LIBRARY, accepted with
// it.
#include QV2_INTERNAL_HEADER
#include "quilvex2/error.h"

int main()
{
    Quilvex2::Error error;
    return error == Quilvex2::ErrorType::Ok ? 0 : 1;
}
