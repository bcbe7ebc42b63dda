// The argument vector the window hands the update flow for each selected
// row, built from what the window showed when Update was pressed.
#include "updater/gui/update_request.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace Quilvex2::Firmware {
namespace {

// Runs BuildUpdateArguments over a table: an entry pairs a request and a camera row with the exact
// vector and the exact log text expected, and one loop compares both, naming the entry in the
// failure trace. An empty expected vector stands for a row that is skipped, in which case the log
// holds the reason.
struct Case {
    const char* what;
    UpdateRequest request;
    CameraRow row;
    std::vector<std::string> arguments;
    std::string log;
};

UpdateRequest Request(const std::string& file, bool head = false, const std::string& options = "")
{
    UpdateRequest request;
    request.file = file;
    request.orbiscaHead = head;
    request.textOptions = options;
    return request;
}

// Expected when the serial text is "0" or holds a non-digit such as "12a": the vector then carries
// -N with the row's node and no -PTN entry.
const std::string kNodeLog =
    "Failed to get serial number from camera\nAttempting to program by node Number\n";

TEST(UpdateArguments, FollowTheRowTheFileAndTheOptions)
{
    // The limit is inclusive: this name passes whole, and the same name with one "x" more gives no
    // vector at all.
    const std::string longest(kMaxFileNameBytes, 'f');
    std::string many;
    // Five entries precede the options, so 40 of them overrun the vector only while
    // kMaxUpdateArguments is below 45; a larger limit needs a larger count here.
    for (int i = 0; i < 40; ++i) {
        many += "-x" + std::to_string(i) + " ";
    }
    std::vector<std::string> filled = {"RefitGUI2", "p.zim", "-GUI", "-SNR7", "-PTNM"};
    // The five entries above count towards the limit, so the last option kept is number
    // kMaxUpdateArguments - 6.
    for (int i = 0; filled.size() < kMaxUpdateArguments; ++i) {
        filled.push_back("-x" + std::to_string(i));
    }
    const std::vector<Case> cases = {
        {"serial number, model name and the head",
         Request("f", true),
         {"0", "M", "12345"},
         {"RefitGUI2", "f", "-GUI", "-SNR12345", "-PTNM", "-O"},
         ""},
        {"serial 0: by node, no model name",
         Request("f"),
         {"3", "M", "0"},
         {"RefitGUI2", "f", "-GUI", "-N3"},
         kNodeLog},
        {"a serial text that is no number: by node",
         Request("f"),
         {"1", "M", "12a"},
         {"RefitGUI2", "f", "-GUI", "-N1"},
         kNodeLog},
        {"an empty serial text counts as digits",
         Request("f"),
         {"2", "Comm. error", ""},
         {"RefitGUI2", "f", "-GUI", "-SNR", "-PTNComm. error"},
         ""},
        {"two spaces between options give no empty entry",
         Request("f", false, "a  b"),
         {"0", "M", "9"},
         {"RefitGUI2", "f", "-GUI", "-SNR9", "-PTNM", "a", "b"},
         ""},
        {"options pass unchanged, format characters too",
         Request("f", false, " %s%n -q "),
         {"0", "M", "9"},
         {"RefitGUI2", "f", "-GUI", "-SNR9", "-PTNM", "%s%n", "-q"},
         ""},
        {"options beyond the vector's room are left out",
         Request("p.zim", false, many),
         {"0", "M", "7"},
         filled,
         ""},
        {"a file name of the largest length passes whole",
         Request(longest),
         {"0", "M", "5"},
         {"RefitGUI2", longest, "-GUI", "-SNR5", "-PTNM"},
         ""},
        {"a longer file name skips the row",
         Request(longest + "x"),
         {"0", "M", "5"},
         {},
         "\nPlease Select a file\n"},
        {"no file skips the row", Request(""), {"0", "M", "5"}, {}, "\nPlease Select a file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, as the comparison is with that case's messages alone.
        std::string log;
        EXPECT_EQ(BuildUpdateArguments(c.request, c.row, &log), c.arguments);
        EXPECT_EQ(log, c.log);
    }
}

}  // namespace
}  // namespace Quilvex2::Firmware
