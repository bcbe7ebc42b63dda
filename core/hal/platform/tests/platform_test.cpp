/*
 * Checks the host facts, the bus switches and the opener through their public functions. The plain
 * tests compare answers with uname, sysinfo and the system clock read directly, or with fixed
 * values. The others use the fixture's scratch directory: they write a processor file, a switch
 * file or a small shell script there, point the layer's setting at it, call the function and look
 * at the result. These settings belong to the whole process, so a test that changes one relies on
 * the fixture's teardown to restore it.
 */
#include "core/hal/platform/platform.h"

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "core/hal/platform/tests/platform_fixture.h"

namespace Quilvex2 {
namespace {

TEST(PlatformFunctions, OsInfoNamesTheKernelInFiveFields)
{
    struct utsname name;
    ASSERT_EQ(::uname(&name), 0);
    unsigned code = 0;
    char text[kHalTextSize];
    ASSERT_EQ(HAL_GetOSInfo(&code, text), kHalSuccess);

    // Built from a separate uname call, so the test holds on any Linux host without fixed strings.
    const std::string expected = std::string(name.sysname) + " " + name.nodename + " " +
                                 name.release + " " + name.version + " " + name.machine;
    EXPECT_EQ(text, expected);
    // The code is checked on x86_64 hosts only; elsewhere the test covers just the text.
    if (std::strcmp(name.machine, "x86_64") == 0) {
        EXPECT_EQ(code, kHalOsLinux64);
    }
}

TEST(PlatformFunctions, FixedAnswersOfThisPlatform)
{
    // The variables in this test start with values other than the expected ones, so a function
    // that forgets to write its result is noticed.
    unsigned code = 9;
    EXPECT_EQ(HAL_GetPlatformCode(&code), kHalSuccess);
    EXPECT_EQ(code, 0u);

    char text[kHalTextSize] = "untouched";
    EXPECT_EQ(HAL_GetPlatformText1(text, sizeof(text)), kHalNotImplemented);
    EXPECT_EQ(HAL_GetPlatformText2(text, sizeof(text)), kHalNotImplemented);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(HAL_GetPlatformText3(text), kHalSuccess);
    EXPECT_STREQ(text, "Unknown");

    uint64_t value1 = 7;
    uint64_t value2 = 7;
    EXPECT_EQ(HAL_GetPlatformValues(&value1, &value2), kHalNotImplemented);
    EXPECT_EQ(value1, 0u);
    EXPECT_EQ(value2, 0u);

    unsigned version[4] = {1, 2, 3, 4};
    EXPECT_EQ(HAL_GetDriverVersion(kHalDriverFirewireCore, version), kHalSuccess);
    // The OR is zero only if all four parts are.
    EXPECT_EQ(version[0] | version[1] | version[2] | version[3], 0u);

    EXPECT_EQ(HAL_LaunchCommand("true"), kHalNotImplemented);
}

TEST(PlatformFunctions, MemorySizeIsTotalRamInMebibytes)
{
    struct sysinfo info;
    ASSERT_EQ(::sysinfo(&info), 0);
    uint64_t megabytes = 0;
    ASSERT_EQ(HAL_GetMemorySize(&megabytes), kHalSuccess);
    EXPECT_EQ(megabytes, (static_cast<uint64_t>(info.totalram) * info.mem_unit) >> 20);
    EXPECT_EQ(HAL_GetMemorySize(nullptr), kHalInvalidArgument);
}

// The reading must lie between two readings of the system clock. This assumes that the clock is
// not set back while the test runs.
TEST(PlatformFunctions, ClockIsWallClockMicroseconds)
{
    using namespace std::chrono;
    const auto now = [] {
        // duration_cast drops the fraction of a microsecond, so a reading taken within the same
        // microsecond cannot be smaller than the first value.
        return static_cast<uint64_t>(
            duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    };
    const uint64_t before = now();
    const uint64_t reading = HAL_GetTimeMicroseconds();
    const uint64_t after = now();
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
}

// One processor file with the description, core count and two statuses it must lead to. The
// statuses are separate because both functions read the same file but are judged independently.
struct CpuCase {
    const char* name;
    const char* content;  // null: no file at all
    const char* description;
    HALError descriptionStatus;
    uint64_t cores;
    HALError coresStatus;
    // GoogleTest finds this by argument-dependent lookup and prints the case name on a failure
    // instead of the raw bytes of the struct.
    friend void PrintTo(const CpuCase& c, std::ostream* os) { *os << c.name; }
};

// PlatformTest already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CpuFacts : public PlatformTest, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(CpuFacts, DescriptionAndCoreCountFromTheProcessorFile)
{
    const CpuCase& c = GetParam();
    // Without content no file is written, and the path set below names nothing, which is the open
    // failure wanted.
    if (c.content != nullptr) {
        WriteFile("cpuinfo", c.content);
    }
    HAL_SetCpuInfoPath(Path("cpuinfo").c_str());

    char text[kHalTextSize];
    std::memset(text, 'x', sizeof(text));
    EXPECT_EQ(HAL_GetCPUDescription(text), c.descriptionStatus);
    EXPECT_STREQ(text, c.description);

    // Starts at 99 so that the zero expected after a failed open must have been written by the
    // call.
    uint64_t cores = 99;
    EXPECT_EQ(HAL_GetNumCPUCores(&cores), c.coresStatus);
    EXPECT_EQ(cores, c.cores);
}

// The first description keeps its line end because the line had one in the file; the second has
// none to keep. In ProcessorMustStartTheLine the leading blank rules out the first line, while
// "processors" matches the nine-character prefix, hence one core.
INSTANTIATE_TEST_SUITE_P(
    PlatformFunctions, CpuFacts,
    ::testing::Values(CpuCase{"TwoProcessors",
                              "processor\t: 0\nmodel name\t: Test CPU @ 3.00GHz\nflags\t: fpu\n\n"
                              "processor\t: 1\nmodel name\t: Test CPU @ 3.00GHz\n",
                              "Test CPU @ 3.00GHz\n", kHalSuccess, 2, kHalSuccess},
                      CpuCase{"NameOnLastLineWithoutLineEnd", "processor : 0\nmodel name : Last",
                              "Last", kHalSuccess, 1, kHalSuccess},
                      CpuCase{"NoModelName", "processor : 0\nvendor : x\n", "Unknown", kHalSuccess,
                              1, kHalSuccess},
                      CpuCase{"ModelNameWithoutColon", "model name here\nmodel name : later\n",
                              "Unknown", kHalSuccess, 0, kHalSuccess},
                      // Two characters after the colon lie beyond the end of the line.
                      CpuCase{"ColonAtTheVeryEnd", "model name:", "", kHalSuccess, 0, kHalSuccess},
                      CpuCase{"ProcessorMustStartTheLine", " processor : 0\nprocessors\n",
                              "Unknown", kHalSuccess, 1, kHalSuccess},
                      CpuCase{"Unreadable", nullptr, "Unknown", kHalOpenFailed, 0, kHalOpenFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is 2000 characters long, far more than the 512-byte limit. The buffer has 8 spare bytes
// filled with 'x', and the first of them must survive the call.
TEST_F(PlatformTest, LongModelNameIsCutTo511Characters)
{
    WriteFile("cpuinfo", "model name : " + std::string(2000, 'A') + "\n");
    HAL_SetCpuInfoPath(Path("cpuinfo").c_str());
    char text[kHalTextSize + 8];
    std::memset(text, 'x', sizeof(text));
    ASSERT_EQ(HAL_GetCPUDescription(text), kHalSuccess);
    EXPECT_EQ(std::strlen(text), kHalTextSize - 1);
    EXPECT_EQ(text[kHalTextSize], 'x');  // nothing written beyond the 512 bytes
}

TEST_F(PlatformTest, EachSwitchFileTurnsItsBusOffWhileItExists)
{
    HAL_SetBusSwitchDirectory(dir_.c_str());
    struct Case {
        const char* file;
        bool (*enabled)();
    };
    // Pairs each switch file with the function it controls. A new bus layer needs a row here to be
    // covered.
    const Case cases[] = {{"disable1394", &HAL_Is1394Enabled},
                          {"disableUsb", &HAL_IsUsbEnabled},
                          {"disableGigE", &HAL_IsGigEEnabled}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(c.file, "");
        for (const Case& other : cases) {
            // The loops take references into the same array, so comparing addresses tells whether
            // this is the row whose file exists. Only that bus may be off, so each file is also
            // shown to leave the other two alone.
            EXPECT_EQ(other.enabled(), &other != &c) << other.file;
        }
        // With the file gone the bus must be on at once, which fails if the answer is ever cached.
        std::filesystem::remove(Path(c.file));
        EXPECT_TRUE(c.enabled());
    }
}

TEST_F(PlatformTest, UsbIsOffWhileItsLibraryIsNotReady)
{
    // The scratch directory holds no switch files, so only the readiness flag can change the
    // answers below.
    HAL_SetBusSwitchDirectory(dir_.c_str());
    EXPECT_TRUE(HAL_IsUsbEnabled());
    HAL_SetUsbLibraryReady(false);
    EXPECT_FALSE(HAL_IsUsbEnabled());
    EXPECT_TRUE(HAL_IsGigEEnabled());
}

TEST_F(PlatformTest, OpenerGetsTheAddressAsOneUnchangedArgumentWithoutAShell)
{
    InstallRecordingOpener();
    // Holds blanks, quotes, a semicolon, command substitutions and a redirection. A shell reading
    // it would split it or create the file "injected"; passed through exec it must arrive as one
    // argument, byte for byte.
    const std::string address = "http://h/a b;touch '" + Path("injected") + "' \"q\" $(touch " +
                                Path("injected") + ") `id` & | > *";

    ASSERT_EQ(HAL_LaunchBrowser(address.c_str()), kHalSuccess);

    // The opener has finished by the time the call returns.
    EXPECT_EQ(ReadFile("opened"), "1\n" + address + "\n");
    // Neither touch command in the address may have run.
    EXPECT_FALSE(std::filesystem::exists(Path("injected")));
}

TEST_F(PlatformTest, HelpOpensOnlyAnExistingFile)
{
    InstallRecordingOpener();
    // The opener would have created "opened", so its absence shows that it was not started for the
    // missing file.
    EXPECT_EQ(HAL_LaunchHelp(Path("missing.html").c_str()), kHalNotImplemented);
    EXPECT_FALSE(std::filesystem::exists(Path("opened")));

    // The blank in the name shows that a path, too, is passed as a single argument.
    WriteFile("help file.html", "<html/>");
    EXPECT_EQ(HAL_LaunchHelp(Path("help file.html").c_str()), kHalSuccess);
    EXPECT_EQ(ReadFile("opened"), "1\n" + Path("help file.html") + "\n");
}

TEST_F(PlatformTest, OpenerOutcomeIsNotReportedButAMissingOpenerIs)
{
    // This opener starts properly and then exits with 3. That must still count as success, because
    // only a failed start is reported.
    WriteFile("failing", "#!/bin/sh\nexit 3\n");
    ::chmod(Path("failing").c_str(), 0755);
    HAL_SetOpenerProgram(Path("failing").c_str());
    EXPECT_EQ(HAL_LaunchBrowser("http://example.invalid/"), kHalSuccess);

    // A path with a slash is not searched for along PATH, so the start fails whatever is installed
    // on the host.
    HAL_SetOpenerProgram(Path("no-such-opener").c_str());
    EXPECT_EQ(HAL_LaunchBrowser("http://example.invalid/"), kHalFailure);
}

}  // namespace
}  // namespace Quilvex2
