// What one click of Update asks for, taken from the window when the button
// is pressed: the update thread works from this copy alone and never reads a
// widget, which only the window's thread may touch.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// The texts of one camera row, as the list showed them.
struct CameraRow {
    std::string node;
    std::string name;
    std::string serial;
};

struct UpdateRequest {
    std::string file;
    /// The selected rows, in list order.
    std::vector<CameraRow> rows;
    bool orbiscaHead = false;
    bool eraseMemChannels = false;
    std::string textOptions;
};

/// The most entries an update's argument vector holds.
constexpr std::size_t kMaxUpdateArguments = 30;
/// The longest firmware file name the window passes on.
constexpr std::size_t kMaxFileNameBytes = 260;

/// The argument vector the update flow gets for `row`: the program name,
/// the file, "-GUI", the camera by serial number and model name (or by node
/// when the row has no usable serial number), "-O" for the head, then the
/// text options split at spaces; at most kMaxUpdateArguments entries, the
/// text options that do not fit are left out. Empty when the row is to be
/// skipped. What the window logs on the way is appended to `log`.
std::vector<std::string> BuildUpdateArguments(const UpdateRequest& request, const CameraRow& row,
                                              std::string* log);

}  // namespace Quilvex2::Firmware
