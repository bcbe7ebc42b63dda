// Every error type's text, exactly as errors and the C interface give it,
// and values that are no error type at all: the table the error tests and
// the C interface's tests share.
#pragma once

#include <climits>
#include <cstdint>

namespace Quilvex2::ErrorTexts {

// One expected pair: a number handed to ErrorTypeText and the exact text it must return.
struct Row {
    // A plain integer and not an ErrorType, so that rows can also hold numbers outside the
    // enumeration.
    int32_t value;
    const char* text;
};

// Written out separately from the table in ErrorTypeText, so a text changed or moved there alone
// makes the test fail. A new type needs a text there and a row here, and the 43 row must then move
// to the next free value. The rows for 43 and -2 sit just outside the valid range of -1 to 42.
// INT_MAX and INT_MIN check that the range is tested before the index is computed, since INT_MAX
// minus -1 does not fit in an int32_t.
inline constexpr Row kRows[] = {
    {-1, "Undefined."},
    {0, "Function returned with no errors."},
    {1, "General failure."},
    {2, "Function has not been implemented."},
    {3, "Could not connect to Bus Manager."},
    {4, "Camera has not been connected."},
    {5, "Initialization failed."},
    {6, "Camera has not been initialized."},
    {7, "Parameter passed to function is invalid."},
    {8, "Setting set to camera is invalid."},
    {9, "Invalid BusManager object."},
    {10, "Could not allocate memory."},
    {11, "Low level error."},
    {12, "could not find device."},
    {13, "GUID failure."},
    {14, "Packet size set to camera is invalid."},
    {15, "Invalid mode has been passed to function."},
    {16, "Error due to not being in format7."},
    {17, "This feature is unsupported."},
    {18, "Timeout error."},
    {19, "Bus Master Failure."},
    {20, "Invalid generation error."},
    {21, "Look up table failure."},
    {22, "IIDC failure."},
    {23, "Accessing strobe failure."},
    {24, "Accessing trigger failed."},
    {25, "Accessing properties failed."},
    {26, "Property not present."},
    {27, "Accessing a register failed."},
    {28, "Reading register failed."},
    {29, "Writing register failed."},
    {30, "Isoch failure."},
    {31, "Isochronous transfer has already been started."},
    {32, "Isochronous transfer has not been started."},
    {33, "Isochronous start failed."},
    {34, "Isochronous retrieve buffer failed."},
    {35, "Isochronous stop failed."},
    {36, "Isochronous image synchronization failed."},
    {37, "Isochronous bandwidth exceeded."},
    {38, "Image conversion failed."},
    {39, "Image library failure."},
    {40, "Buffer is too small."},
    {41, "Image consistency error."},
    {42, "Incompatible driver error."},
    // Values that are no error type.
    {43, "Unknown error."},
    {-2, "Unknown error."},
    {INT_MAX, "Unknown error."},
    {INT_MIN, "Unknown error."},
};

}  // namespace Quilvex2::ErrorTexts
