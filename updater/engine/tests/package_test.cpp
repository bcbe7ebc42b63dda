/*
 * Checks how a firmware package, a zip archive with a "file-list" manifest and image entries,
 * becomes a list of flash targets. The ManifestMatch tests drive the line matcher alone on text in
 * memory, while the PackageTest ones write real archives into a temporary directory and pass them
 * to the collector, the architecture search or the zip reader. The fixture describes one ARM
 * camera with hardware info 1234.56.78, and the value:mask pairs in the manifests are chosen
 * against it. Its collect() turns a fatal error into its text, so one string comparison covers
 * both acceptance and refusal.
 */
#include "updater/engine/package.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <unzip.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "core/config/settings.h"
#include "updater/engine/tests/firmware_files.h"

namespace Quilvex2::Firmware {
namespace {

// The matcher takes a whole line or nothing. On success the cursor stands behind the newline and
// the line count has gone up by one; on failure neither has moved, so another format can be tried
// on the same line.
TEST(ManifestMatch, WholeLineRules)
{
    struct Case {
        const char* text;
        const char* format;
        bool matches;
        uint32_t first;
        const char* rest;  // where the cursor stands after a match
    };
    // 4294967296 is 2^32 and is refused, while ffffffff, the largest 32-bit value, is taken.
    // 0000000001 is refused although its value is 1, so the number of hex digits counts and not
    // just the value. Blanks, tabs and a carriage return at the end belong to the line, and the
    // end of the text closes a line as a newline does.
    const Case cases[] = {
        {"SyntaxVersion=100\nX", "SyntaxVersion=%u", true, 100, "X"},
        {"SyntaxVersion=100 \t\r\nX", "SyntaxVersion=%u", true, 100, "X"},
        {"SyntaxVersion=100", "SyntaxVersion=%u", true, 100, ""},
        {"SyntaxVersion=100x\n", "SyntaxVersion=%u", false, 0, nullptr},
        {"SyntaxVersion=4294967296\n", "SyntaxVersion=%u", false, 0, nullptr},
        {"SyntaxVersion=\n100", "SyntaxVersion=%u", false, 0, nullptr},
        {"ffffffff:1\n", "%x:%x", true, 0xFFFFFFFF, ""},
        {"0x1F:1\n", "%x:%x", true, 0x1F, ""},
        {"100000000:1\n", "%x:%x", false, 0, nullptr},  // wider than 32 bits
        {"0000000001:1\n", "%x:%x", false, 0, nullptr},
        {"12:ab arm\n", "%x:%x %s", true, 0x12, ""},
        {"12:abarm\n", "%x:%x %s", false, 0, nullptr},    // the blank is required
        {"12:ab \n arm", "%x:%x %s", false, 0, nullptr},  // the word is on this line
        {"[Setup]\n", "[Setup]", true, 0, ""},
        {"[Setup] extra\n", "[Setup]", false, 0, nullptr},
        {"[Set\nup]", "[Setup]", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        const char* cursor = c.text;
        // Starting at 4 tells a step of one, to 5, from a counter that is set to a fixed value
        // such as 1.
        int line = 4;
        uint32_t first = 0, second = 0;
        std::string word;
        // The outputs passed must agree with the conversions in the format, so the format's own
        // text picks the call. The test for %s has to come before the one for the colon, because
        // "%x:%x %s" contains both and needs the word as well.
        bool matched = std::strchr(c.format, '%') == nullptr
                           ? manifest_match(cursor, line, c.format)
                       : std::strstr(c.format, "%s") != nullptr
                           ? manifest_match(cursor, line, c.format, &first, &second, &word)
                       : std::strchr(c.format, ':') != nullptr
                           ? manifest_match(cursor, line, c.format, &first, &second)
                           : manifest_match(cursor, line, c.format, &first);
        EXPECT_EQ(matched, c.matches) << c.text;
        if (c.matches) {
            EXPECT_EQ(first, c.first) << c.text;
            EXPECT_STREQ(cursor, c.rest) << c.text;
            EXPECT_EQ(line, 5);
        } else {
            // EXPECT_EQ on two char pointers compares addresses, so this proves that the cursor
            // did not move; EXPECT_STREQ above compares the text it points to.
            EXPECT_EQ(cursor, c.text) << c.text;
            EXPECT_EQ(line, 4);
        }
    }
}

TEST(ManifestMatch, WordFitsTheNameBuffer)
{
    std::string word;
    // One a and kMaxImageName - 2 b's make kMaxImageName - 1 characters, which leaves a place for
    // the terminating zero. The c added further down brings the word to kMaxImageName, the first
    // length refused.
    std::string longest = "a" + std::string(kMaxImageName - 2, 'b');
    std::string text = longest + "\n";
    const char* cursor = text.c_str();
    int line = 1;
    EXPECT_TRUE(manifest_match(cursor, line, "%s", &word));
    EXPECT_EQ(word, longest);
    text = longest + "c\n";
    // The cursor points into the string's storage, so it has to be taken again after the string
    // got a new value.
    cursor = text.c_str();
    EXPECT_FALSE(manifest_match(cursor, line, "%s", &word));
}

// Packages built with minizip in a private directory.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv2-package-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and
        // dir_ is copied only after the call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        run_.programName = "refit";
        // A pair fits when these words, masked, equal its value: 1234:ffff fits, 1235:ffff does
        // not, and 0:0 fits any camera because its mask keeps no bit.
        run_.hw.hwinfo[0] = 0x1234;
        run_.hw.hwinfo[1] = 0x56;
        run_.hw.hwinfo[2] = 0x78;
        run_.chips.arch = Arch::Arm;
        run_.chips.count = 1;
        run_.chips.chips[0] = {0x00000000, 0x001F00CB};  // 1 MiB at 0
        image_.assign(kHeaderBytes + 16, 0x5A);
        const uint32_t group[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        header_build(image_.data(), 16, "DATA", 1, 1, group);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // The tests that patch an archive's bytes pass method 0, stored, so that an entry's content
    // stands in the file as it is and can be found there.
    std::string writeZip(const std::string& name, const std::map<std::string, std::string>& entries,
                         int method = Z_DEFLATED)
    {
        std::string path = dir_ + "/" + name;
        test_support::WriteZip(path, entries, method);
        return path;
    }
    // a.bin and b.bin are the same good image, so a test can tell them apart only by the address
    // or by messages. short.bin stops at 63 bytes, one less than the 64-byte header.
    std::string package(const std::string& manifest)
    {
        return writeZip("p.zim", {{"file-list", manifest},
                                  {"a.bin", imageText()},
                                  {"b.bin", imageText()},
                                  {"short.bin", imageText().substr(0, 63)}});
    }
    std::string imageText() const { return std::string(image_.begin(), image_.end()); }

    // The fatal text of collecting from `paths`, or "" when it succeeds.
    std::string collect(const std::vector<std::string>& paths)
    {
        // Several tests call this more than once, and a target left from an earlier package would
        // be counted as one of this package.
        targets_.clear();
        try {
            package_collect_all(paths, run_, targets_);
        } catch (const FatalError& e) {
            return e.what();
        }
        return "";
    }

    std::string dir_;
    PackageRun run_;
    std::vector<uint8_t> image_;
    FlashTargets targets_;
};

TEST_F(PackageTest, ManifestTable)
{
    struct Case {
        const char* name;
        const char* manifest;
        const char* fatal;  // "" when the package is accepted
        std::vector<uint32_t> addresses;
    };
    // "device miss" fails on 12.0.78:ff.ff.ff because 0x1234 & 0xff is 0x34, not 0x12. In "three
    // pairs" the second line asks for 79 where the camera has 78, so just 0x10000 remains. Address
    // 200000 lies past the chip's end at 0x100000, which is fatal on a line for this camera and
    // ignored on a line for another. In an error line underscores become blanks, while its %s
    // comes out unchanged and is not used as a format.
    const Case cases[] = {
        {"bare list", "10000 1234:ffff a.bin\n", "", {0x10000}},
        {"sections",
         "[Setup]\nSyntaxVersion=100\nUpdateVersion=100\nOther=1\n[DeviceList]\n"
         "1234:ffff\n[FileList]\n10000 1234:ffff a.bin\n20000 1234.56:ffff.ff b.bin\n",
         "",
         {0x10000, 0x20000}},
        {"update 101", "[Setup]\nSyntaxVersion=100\nUpdateVersion=101\n[FileList]\n", "", {}},
        {"update 102",
         "[Setup]\nSyntaxVersion=100\nUpdateVersion=102\n",
         "refit: unsupported firmware format\n",
         {}},
        {"syntax 99",
         "[Setup]\nSyntaxVersion=99\nUpdateVersion=100\n",
         "refit: unknown firmware format\n",
         {}},
        {"syntax 101",
         "[Setup]\nSyntaxVersion=101\nUpdateVersion=100\n",
         "refit: unsupported firmware format\n",
         {}},
        {"no versions", "[Setup]\n[FileList]\n", "refit: unknown firmware format\n", {}},
        {"device miss",
         "[DeviceList]\n1235:ffff\n12.0.78:ff.ff.ff\n",
         "unsupported device for this firmware\n",
         {}},
        {"empty device list",
         "[DeviceList]\n[FileList]\n",
         "unsupported device for this firmware\n",
         {}},
        {"device forms", "[DeviceList]\n0:0\n0.0:0.0\n1234.56.78:ffff.ff.ff\n", "", {}},
        {"device bad", "[DeviceList]\n1234\n", "bad input: line 2\n", {}},
        {"device wide hex", "[DeviceList]\n100001234:ffff\n", "bad input: line 2\n", {}},
        {"unknown section skipped",
         "[Notes]\nanything at all\n%s%s%n\n[FileList]\n"
         "10000 1234:ffff a.bin\n",
         "",
         {0x10000}},
        {"arch skipped",
         "[DeviceArch]\n1234:ffff arm\n[FileList]\n10000 1234:ffff a.bin\n",
         "",
         {0x10000}},
        {"three pairs",
         "10000 1234.56.78:ffff.ff.ff a.bin\n20000 1234.56.79:ffff.ff.ff b.bin\n",
         "",
         {0x10000}},
        {"first pair only", "10000 1234:ffff a.bin\n", "", {0x10000}},
        {"duplicate", "10000 1234:ffff a.bin\n10000 1234:ffff b.bin\n", "", {0x10000}},
        {"short line", "10000 1234\n", "bad input: line 1\n", {}},
        {"bad line number", "10000 1234:ffff a.bin\n\n", "bad input: line 2\n", {}},
        {"wide address", "110000000 1234:ffff a.bin\n", "bad input: line 1\n", {}},
        {"missing image", "10000 1234:ffff c.bin\n", "refit: missing file: c.bin\n", {}},
        {"short image", "10000 1234:ffff short.bin\n", "refit: missing file: short.bin\n", {}},
        {"error line",
         "10000 1234:ffff error:Please_update_%s_first\n",
         "refit: \"Please update %s first\"\n",
         {}},
        {"error line of another camera",
         "10000 1235:ffff error:No\n10000 1234:ffff a.bin\n",
         "",
         {0x10000}},
        {"outside flash, ours", "200000 1234:ffff a.bin\n", "invalid flash addr: 00200000\n", {}},
        {"outside flash, other", "200000 1:ffff a.bin\n", "", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(collect({package(c.manifest)}), c.fatal) << c.name;
        std::vector<uint32_t> addresses;
        for (const FlashTarget& t : targets_)
            addresses.push_back(t.address);
        // Addresses are compared only for accepted packages; after a refusal the fatal text is the
        // whole result.
        if (c.fatal[0] == '\0') {
            EXPECT_EQ(addresses, c.addresses) << c.name;
        }
    }
}

TEST_F(PackageTest, TargetCarriesTheImage)
{
    EXPECT_EQ(collect({package("10000 1234:ffff a.bin\n")}), "");
    ASSERT_EQ(targets_.size(), 1u);
    const FlashTarget& t = targets_[0];
    EXPECT_EQ(t.length, image_.size());
    EXPECT_EQ(t.data, image_);
    EXPECT_EQ(t.state, 3u);
    EXPECT_EQ(std::memcmp(&t.header, image_.data(), kHeaderBytes), 0);
    EXPECT_EQ(target_check(run_.chips, t), nullptr);
}

TEST_F(PackageTest, LongNamesAreRefused)
{
    // The word is too long for the matcher, so the line as a whole does not fit and is reported as
    // bad input, not as a missing image.
    std::string name(kMaxImageName + 10, 'n');
    EXPECT_EQ(collect({package("10000 1234:ffff " + name + "\n")}), "bad input: line 1\n");
}

TEST_F(PackageTest, VerboseReportsIgnoredLines)
{
    run_.verbose = true;
    testing::internal::CaptureStderr();
    // The last line's mask ff00.ff.f0 turns the camera's 1234.56.78 into 1200.56.70, which differs
    // from the wanted 1200.0.0. The report shows the masked values on the left, not the raw ones.
    EXPECT_EQ(collect({package("10000 1234:ffff a.bin\n10000 1234:ffff b.bin\n"
                               "20000 1200.0.0:ff00.ff.f0 b.bin\n")}),
              "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "00010000: ignored \"b.bin\" duplicate\n"
              "00020000: ignored \"b.bin\" 00001200.56.70<>00001200.0.0\n");
}

TEST_F(PackageTest, AddressFilter)
{
    std::string p = package("10000 1234:ffff a.bin\n20000 1234:ffff b.bin\n");
    run_.filterActive = true;
    run_.addressFilter = {0x20000};
    EXPECT_EQ(collect({p}), "");
    ASSERT_EQ(targets_.size(), 1u);
    EXPECT_EQ(targets_[0].address, 0x20000u);
    // 0x10000 is found, but no line gives 0x30000, so the run ends and names the address that is
    // left over.
    run_.addressFilter = {0x10000, 0x30000};
    EXPECT_EQ(collect({p}), "refit: not all targets found: 00030000\n");
}

TEST_F(PackageTest, LineCounterRestartsForEachPackage)
{
    std::string first =
        writeZip("1.zim", {{"file-list", "10000 1234:ffff a.bin\n"}, {"a.bin", imageText()}});
    std::string second = writeZip("2.zim", {{"file-list", "oops\n"}});
    EXPECT_EQ(collect({first, second}), "bad input: line 1\n");
}

TEST_F(PackageTest, UnreadablePackages)
{
    EXPECT_EQ(collect({dir_ + "/none.zim"}), "refit: bad file file: " + dir_ + "/none.zim\n");
    // Differs from the expected name only in its capitals, so the lookup must respect case.
    std::string noList = writeZip("n.zim", {{"File-List", "10000 1234:ffff a.bin\n"}});
    EXPECT_EQ(collect({noList}), "refit: missing file list: " + noList + "\n");

    // A manifest of the largest size is read (and its first line is no file
    // line); one byte more is refused for its size, not as missing.
    const std::string firstLine = "oops\n";
    const size_t cap = Settings::kFirmwareManifestMaxBytes;
    // The first line takes 5 bytes and cap - 5 newlines fill up the rest, which gives exactly cap
    // bytes once unpacked. The limit concerns that unpacked size, since a run of newlines deflates
    // to very little.
    std::string largest =
        writeZip("l.zim", {{"file-list", firstLine + std::string(cap - firstLine.size(), '\n')}});
    EXPECT_EQ(collect({largest}), "bad input: line 1\n");
    std::string tooLarge = writeZip(
        "t.zim", {{"file-list", firstLine + std::string(cap + 1 - firstLine.size(), '\n')}});
    EXPECT_EQ(collect({tooLarge}), "refit: file list too large: " + tooLarge + "\n");
}

// Rewrites bytes of a built package to forge what its directory declares.
void patchFile(const std::string& path, const std::function<void(std::string&)>& change)
{
    std::ifstream in(path, std::ios::binary);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    change(bytes);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a caller opens it again.
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(PackageTest, ZipEntriesAreReadExactlyAndIntact)
{
    const std::string content = "0123456789abcdef";
    bool tooLarge = false;
    // An empty result means the entry was refused; tooLarge tells whether the cap was the reason.
    auto read = [&tooLarge](const std::string& path, size_t cap) {
        void* zip = unzOpen64(path.c_str());
        EXPECT_NE(zip, nullptr);
        size_t length = 0;
        auto bytes = zip_read_file(zip, "x", length, cap, &tooLarge);
        unzClose(zip);
        return bytes;
    };
    std::string good = writeZip("g.zip", {{"x", content}}, 0);
    auto bytes = read(good, 16);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_FALSE(tooLarge);
    // Appending '\0' expects 17 bytes for 16 of content, as the reader adds a zero at the end. The
    // cap of 16 still suffices, so that zero does not count against it.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content + '\0');
    EXPECT_FALSE(read(good, 15).has_value());  // over the cap
    EXPECT_TRUE(tooLarge);

    std::string corrupt = writeZip("c.zip", {{"x", content}}, 0);
    patchFile(corrupt, [](std::string& b) { b[b.find("0123")] = 'X'; });
    EXPECT_FALSE(read(corrupt, 16).has_value());  // CRC error
    // The read over the cap left this flag true, so false here shows that the reader sets it anew.
    EXPECT_FALSE(tooLarge);

    // The central directory's uncompressed size (offset 24) claims more or
    // less than the entry holds.
    for (uint32_t declared : {17u, 15u, 0x7FFFFFFFu}) {
        // The entry holds 16 bytes: 17 claims one too many, 15 one too few, and 0x7FFFFFFF goes
        // far beyond the 1 MiB cap given below.
        std::string forged = writeZip("f.zip", {{"x", content}}, 0);
        patchFile(forged, [declared](std::string& b) {
            size_t central = b.find("PK\x01\x02");
            std::memcpy(&b[central + 24], &declared, 4);
        });
        EXPECT_FALSE(read(forged, 1 << 20).has_value()) << declared;
    }
}

TEST_F(PackageTest, ArchitecturePass)
{
    // The files are numbered in list order, so the packages' positions are those of the manifests.
    // Unknown is returned both for a fatal and for a search that found nothing; fatalText tells
    // the two apart.
    auto archOf = [this](const std::vector<std::string>& manifests, std::string& fatalText) {
        std::vector<std::string> paths;
        for (size_t i = 0; i < manifests.size(); ++i)
            paths.push_back(writeZip(std::to_string(i) + ".zim", {{"file-list", manifests[i]}}));
        fatalText.clear();
        try {
            return package_find_arch(paths, run_);
        } catch (const FatalError& e) {
            fatalText = e.what();
            return Arch::Unknown;
        }
    };
    std::string fatalText;
    // The first line is for another camera, so the second decides, and the spelling MicroBlaze
    // shows that case does not matter in these names.
    EXPECT_EQ(archOf({"[DeviceArch]\n1235:ffff c6x\n1234.56:ffff.ff MicroBlaze\n"}, fatalText),
              Arch::Microblaze);
    EXPECT_EQ(archOf({"[Setup]\nSyntaxVersion=100\n[DeviceArch]\n0:0 THUMB\n"}, fatalText),
              Arch::Arm);
    // Only the 1st, 3rd ... packages are asked.
    EXPECT_EQ(
        archOf({"10000 1234:ffff a.bin\n", "[DeviceArch]\n0:0 c6x\n", "[DeviceArch]\n0:0 st91x\n"},
               fatalText),
        Arch::St91x);
    // A file list ahead of the architecture section ends the search in that package, so c6x is not
    // seen and the answer is Unknown without a fatal.
    EXPECT_EQ(archOf({"[FileList]\n[DeviceArch]\n0:0 c6x\n"}, fatalText), Arch::Unknown);
    EXPECT_EQ(fatalText, "");
    // Here the section was read to its end and no line fitted the camera, which is fatal, unlike a
    // package without such a section.
    archOf({"[DeviceArch]\n1235:ffff c6x\n[FileList]\n"}, fatalText);
    EXPECT_EQ(fatalText, "unknown device architecture\n");
    archOf({"[DeviceArch]\n0:0 z80\n"}, fatalText);
    EXPECT_EQ(fatalText, "refit: -a z80: unknown arch\n");
    archOf({"[DeviceArch]\n0:0\n"}, fatalText);
    EXPECT_EQ(fatalText, "bad input: line 2\n");
}

}  // namespace
}  // namespace Quilvex2::Firmware
