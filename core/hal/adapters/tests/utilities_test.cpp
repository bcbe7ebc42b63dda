/*
 * Tests the Utilities calls, the mapping from operating-system codes to public kinds, and the bus
 * layers' answers when they find no devices. Tests that need no prepared host are plain TEST
 * cases. Those on UtilitiesTest, an alias of PlatformTest, point the platform layer at files or
 * programs under a test path before they call Utilities. Many checks first put a marker value into
 * the output, so that an output the call wrote can be told from one it left alone. Error
 * descriptions are compared as whole strings, status code included, so rewording a message breaks
 * these tests.
 */
#include "quilvex2/utilities.h"

#include <cstring>
#include <functional>
#include <string>

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "core/hal/adapters/utilities_internal.h"
#include "core/hal/gige/gige_layer.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/platform/tests/platform_fixture.h"
#include "core/hal/usb/usb_layer.h"

namespace Quilvex2 {
namespace {

TEST(Utilities, LibraryVersion)
{
    QV2Version version{};
    ASSERT_EQ(Utilities::GetLibraryVersion(&version).GetType(), ErrorType::Ok);
    EXPECT_EQ(version.major, 2u);
    EXPECT_EQ(version.minor, 13u);
    EXPECT_EQ(version.type, 3u);
    EXPECT_EQ(version.build, 31u);
}

TEST(Utilities, OperatingSystemKindOfEveryCode)
{
    // The index is the code, so the table covers 0 to 16: code 11 expects 2, code 12 expects 3,
    // and 15 and 16 already fall in the range that gives 5.
    const uint32_t expected[] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 2, 3, 4, 4, 5, 5};
    for (unsigned code = 0; code < sizeof(expected) / sizeof(expected[0]); ++code) {
        EXPECT_EQ(PublicOsType(code), expected[code]) << code;
    }
    EXPECT_EQ(PublicOsType(0xFFFFFFFF), 5u);
}

// Until the bus layers are built, each finds nothing, so the bus master makes
// no interface on them.
TEST(DefaultBusLayers, FindNoDevices)
{
    // Starts at 7 so that the 0 checked below must have been written by the call.
    uint64_t count = 7;
    EXPECT_EQ(HAL_1394GetNumPorts(&count), kHalSuccess);
    EXPECT_EQ(count, 0u);
    IEEE1394CameraInfo_t* nodes[4] = {};
    // Set again before each query, since the previous one left 0 here and the check would then
    // pass even if nothing were written.
    count = 4;
    EXPECT_EQ(HAL_1394GetCameras(nodes, &count), kHalSuccess);
    EXPECT_EQ(count, 0u);
    count = 4;
    EXPECT_EQ(HAL_1394GetDevices(nodes, &count), kHalSuccess);
    EXPECT_EQ(count, 0u);

    GigECameraInfo_t* cameras[4] = {};
    count = 4;
    EXPECT_EQ(HAL_GigEGetCameras(cameras, &count), kHalSuccess);
    EXPECT_EQ(count, 0u);

    HALUsbDevice devices[4] = {};
    uint32_t usbCount = 4;
    EXPECT_EQ(HAL_UsbGetCameras(devices, &usbCount), kHalSuccess);
    EXPECT_EQ(usbCount, 0u);

    // Starts non-null, so the null seen afterwards was stored by the registration call.
    void* registration = &count;
    EXPECT_EQ(HAL_1394RegisterBusEvents(&registration, nullptr, nullptr), kHalSuccess);
    EXPECT_EQ(registration, nullptr);
    usb_monitor_t* monitor = nullptr;
    // A real callback is passed, so the monitor does not stay null merely for want of one.
    EXPECT_EQ(HAL_UsbRegisterBusEvents(
                  &monitor, [](int, void*, unsigned, int, int) {}, nullptr),
              kHalSuccess);
    EXPECT_EQ(monitor, nullptr);
}

TEST(Utilities, NullArgumentsAreRefused)
{
    struct Case {
        std::function<Error()> call;
        const char* message;
    };
    // Each message names the parameter as the public API spells it, such as pSystemInfo, not as
    // the definition does. The message is also streamed on a type mismatch, to tell which case
    // failed.
    const Case cases[] = {
        {[] { return Utilities::GetSystemInfo(nullptr); }, "pSystemInfo cannot be equal to NULL."},
        {[] { return Utilities::GetLibraryVersion(nullptr); }, "pVersion cannot be equal to NULL."},
        {[] { return Utilities::LaunchBrowser(nullptr); }, "pAddress cannot be equal to NULL."},
        {[] { return Utilities::LaunchHelp(nullptr); }, "pFileName cannot be equal to NULL."},
        {[] { return Utilities::LaunchCommand(nullptr); }, "pCommand cannot be equal to NULL."},
    };
    for (const Case& c : cases) {
        const Error error = c.call();
        EXPECT_EQ(error.GetType(), ErrorType::InvalidParameter) << c.message;
        EXPECT_STREQ(error.GetDescription(), c.message);
        EXPECT_STREQ(error.GetFilename(), "Utilities");
    }
}

TEST(Utilities, CommandsAreNotAvailableHere)
{
    // Status 5 is let through by GetSystemInfo, but a launch accepts nothing except success, so
    // here it comes out as error 0x5.
    Error error = Utilities::LaunchCommand("true");
    EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(error.GetDescription(), "Low level failure Launching the Command. Error: 0x5.");

    // Null arguments still give NotImplemented, not InvalidParameter, because the call looks at
    // none of them.
    error = Utilities::LaunchCommandAsync(nullptr, nullptr, nullptr);
    EXPECT_EQ(error.GetType(), ErrorType::NotImplemented);
    EXPECT_STREQ(error.GetDescription(), "This method has not been implemented yet. ");
}

using UtilitiesTest = PlatformTest;

TEST_F(UtilitiesTest, SystemInfoOfThisHost)
{
    // Three processor lines and one model name: the core count below must be 3, and the
    // description is the text after the colon with its line end kept.
    WriteFile("cpuinfo", "processor : 0\nmodel name : Sim CPU\nprocessor : 1\nprocessor : 2\n");
    HAL_SetCpuInfoPath(Path("cpuinfo").c_str());
    SystemInfo info;
    // The fill makes untouched fields recognisable. platformText1 gets a proper string on top, so
    // that it can be compared later.
    std::memset(&info, 0x11, sizeof(info));
    std::strcpy(info.platformText1, "kept");

    ASSERT_EQ(Utilities::GetSystemInfo(&info).GetType(), ErrorType::Ok);

    struct utsname name;
    ASSERT_EQ(::uname(&name), 0);
    // The kind is checked on this machine type only. Kind 3 is what PublicOsType gives for OS code
    // 12.
    if (std::strcmp(name.machine, "x86_64") == 0) {
        EXPECT_EQ(info.osType, 3u);
    }
    EXPECT_EQ(std::string(info.osDescription), std::string(name.sysname) + " " + name.nodename +
                                                   " " + name.release + " " + name.version + " " +
                                                   name.machine);
    EXPECT_EQ(info.platformCode, 0u);
    EXPECT_GT(info.memorySizeMB, 0u);
    EXPECT_STREQ(info.cpuDescription, "Sim CPU\n");
    EXPECT_EQ(info.numCpuCores, 3u);
    // GetSystemInfo succeeded, yet this text is still the caller's own: success does not mean that
    // every field was written.
    EXPECT_STREQ(info.platformText1, "kept");
    EXPECT_STREQ(info.platformText3, "Unknown");
    EXPECT_EQ(info.platformValue1, 0u);
    EXPECT_EQ(info.platformValue2, 0u);
}

TEST_F(UtilitiesTest, UnreadableProcessorFileEndsSystemInfoAtTheDescription)
{
    // With no file to read, the processor description is the step that fails. It comes before the
    // core count, so the fields after it must still hold the 0x11 fill, which reads as
    // 0x1111111111111111 in a 64-bit field.
    HAL_SetCpuInfoPath(Path("missing").c_str());
    SystemInfo info;
    std::memset(&info, 0x11, sizeof(info));

    const Error error = Utilities::GetSystemInfo(&info);

    EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(error.GetDescription(), "Low level failure reading the system Info. Error: 0x10.");
    // The description is set to a fallback even though its step reports failure.
    EXPECT_STREQ(info.cpuDescription, "Unknown");
    EXPECT_EQ(info.numCpuCores, 0x1111111111111111u);  // later steps did not run
    EXPECT_EQ(info.platformValue1, 0x1111111111111111u);
}

TEST_F(UtilitiesTest, LaunchesGoThroughTheOpener)
{
    InstallRecordingOpener();
    EXPECT_EQ(Utilities::LaunchBrowser("http://example.invalid/a b").GetType(), ErrorType::Ok);
    // The space in the address must survive: the opener has to receive the address whole, not
    // split in two.
    EXPECT_EQ(ReadFile("opened"), "1\nhttp://example.invalid/a b\n");

    // The opener is still installed here, so the 0x5 comes from the help file that does not exist.
    const Error error = Utilities::LaunchHelp(Path("missing.chm").c_str());
    EXPECT_EQ(error.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(error.GetDescription(), "Low level failure Launching the Help. Error: 0x5.");

    // An opener that cannot be found gives 0x1, a different status from the missing help file's
    // 0x5.
    HAL_SetOpenerProgram(Path("no-such-opener").c_str());
    const Error missing = Utilities::LaunchBrowser("http://example.invalid/");
    EXPECT_EQ(missing.GetType(), ErrorType::LowLevelFailure);
    EXPECT_STREQ(missing.GetDescription(), "Low level failure Launching the browser. Error: 0x1.");
}

}  // namespace
}  // namespace Quilvex2
