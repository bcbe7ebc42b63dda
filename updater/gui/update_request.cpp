#include "updater/gui/update_request.h"

#include <algorithm>

namespace Quilvex2::Firmware {

namespace {

// A serial number the flow can look the camera up by: decimal digits only,
// and not "0", which a camera reports when it has none. An empty text passes,
// as the flow then treats the camera as named by nothing and says so.
bool UsableSerial(const std::string& text)
{
    return text != "0" &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<std::string> BuildUpdateArguments(const UpdateRequest& request, const CameraRow& row,
                                              std::string* log)
{
    std::vector<std::string> arguments;
    if (request.file.empty() || request.file.size() > kMaxFileNameBytes) {
        log->append("\nPlease Select a file\n");
        return arguments;
    }
    arguments = {"RefitGUI2", request.file, "-GUI"};
    if (UsableSerial(row.serial)) {
        arguments.push_back("-SNR" + row.serial);
        arguments.push_back("-PTN" + row.name);
    } else {
        log->append("Failed to get serial number from camera\n");
        log->append("Attempting to program by node Number\n");
        arguments.push_back("-N" + row.node);
    }
    if (request.orbiscaHead) {
        arguments.push_back("-O");
    }
    // Single spaces separate the options; the empty pieces between two
    // spaces in a row are no options.
    std::string::size_type start = 0;
    while (start <= request.textOptions.size() && arguments.size() < kMaxUpdateArguments) {
        std::string::size_type end = request.textOptions.find(' ', start);
        if (end == std::string::npos) {
            end = request.textOptions.size();
        }
        if (end > start) {
            arguments.push_back(request.textOptions.substr(start, end - start));
        }
        start = end + 1;
    }
    return arguments;
}

}  // namespace Quilvex2::Firmware
