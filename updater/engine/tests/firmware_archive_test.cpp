/*
 * Runs ConvertFirmwareArchive on files in a fresh directory for each test and checks the results
 * against the input bytes and the openssl command line. A name with .zim is encrypted into an .ez2
 * file beside it, while an .ez2 file is decrypted into a new .gf file in the temporary directory.
 * The fixture makes these two places the same, so counting its entries shows what a conversion
 * left behind.
 */
#include "updater/engine/firmware_archive.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <cryptopp/files.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/config/settings.h"

namespace Quilvex2::Firmware {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which the tests notice by comparing with
// the non-empty package_.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void writeFile(const fs::path& path, const std::string& bytes)
{
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the converter or openssl opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

// A private directory that is also the temporary directory, so the test
// sees every file the conversion leaves.
class ArchiveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qv2-archive-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const char* old = std::getenv("TMPDIR");
        // Copied, because the setenv below may invalidate the pointer from getenv; hadTmp_ keeps
        // an unset variable apart from an empty one.
        oldTmp_ = old != nullptr ? old : "";
        hadTmp_ = old != nullptr;
        setenv("TMPDIR", dir_.c_str(), 1);
        // Every byte value, a length that is no multiple of the block size.
        for (int i = 0; i < 5000; ++i)
            package_ += static_cast<char>((i * 131 + i / 7) & 0xFF);
    }
    void TearDown() override
    {
        if (hadTmp_)
            setenv("TMPDIR", oldTmp_.c_str(), 1);
        else
            unsetenv("TMPDIR");
        fs::remove_all(dir_);
    }
    size_t fileCount() const
    {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    // Runs `command` through the shell; its standard output.
    static std::string run(const std::string& command)
    {
        std::string out;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
            return out;
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        // The exit status is dropped, so a failed command shows up as empty or short output, which
        // the size checks in the openssl comparison catch.
        pclose(pipe);
        return out;
    }
    std::string sha256Hex(const std::string& text)
    {
        // Passing the text through a file avoids quoting it for the shell; with -r the output
        // starts with the digest, whose 64 hex digits are kept.
        fs::path file = dir_ / "phrase";
        writeFile(file, text);
        std::string digest = run("openssl dgst -sha256 -r " + file.string());
        fs::remove(file);
        return digest.substr(0, 64);
    }

    fs::path dir_;
    std::string oldTmp_;
    bool hadTmp_ = false;
    std::string package_;
};

TEST_F(ArchiveTest, RoundTripIsByteExactAndOwnerOnly)
{
    fs::path plain = dir_ / "camera-1.2.zim";
    writeFile(plain, package_);
    std::string encrypted = ConvertFirmwareArchive(plain.string());
    EXPECT_EQ(encrypted, (dir_ / "camera-1.2.ez2").string());
    std::string cipherText = readFile(encrypted);
    // The 5000 bytes are 312 AES blocks of 16 and 8 bytes more; CFB needs no padding, so the
    // length stays the same.
    EXPECT_EQ(cipherText.size(), package_.size());
    EXPECT_NE(cipherText, package_);

    std::string decrypted = ConvertFirmwareArchive(encrypted);
    EXPECT_EQ(fs::path(decrypted).parent_path(), dir_);
    EXPECT_EQ(fs::path(decrypted).extension(), ".gf");
    EXPECT_EQ(readFile(decrypted), package_);
    struct stat info {};
    ASSERT_EQ(stat(decrypted.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Each decryption gets a fresh name.
    std::string again = ConvertFirmwareArchive(encrypted);
    EXPECT_NE(again, decrypted);
    EXPECT_EQ(readFile(again), package_);
}

TEST_F(ArchiveTest, MatchesAnIndependentAesCfb)
{
    fs::path plain = dir_ / "p.zim";
    writeFile(plain, package_);
    std::string key = sha256Hex(Settings::kFirmwareArchiveKeyPhrase);
    // The IV is one 16-byte AES block, hence 32 hex digits, while the key takes the whole 32-byte
    // digest.
    std::string iv = sha256Hex(Settings::kFirmwareArchiveIvPhrase).substr(0, 32);
    ASSERT_EQ(key.size(), 64u);
    fs::path expected = dir_ / "expected";
    run("openssl enc -aes-256-cfb -K " + key + " -iv " + iv + " -in " + plain.string() + " -out " +
        expected.string());
    std::string reference = readFile(expected);
    ASSERT_EQ(reference.size(), package_.size());
    EXPECT_EQ(readFile(ConvertFirmwareArchive(plain.string())), reference);
}

TEST_F(ArchiveTest, NamesChooseTheDirection)
{
    fs::path both = dir_ / "a.zim.ez2.zim";
    writeFile(both, package_);
    // With both endings in the name .zim wins: its first occurrence becomes .ez2 and the later one
    // stays.
    EXPECT_EQ(ConvertFirmwareArchive(both.string()), (dir_ / "a.ez2.ez2.zim").string());

    fs::path neither = dir_ / "a.zip";
    writeFile(neither, package_);
    size_t before = fileCount();
    // A refused name yields this text in place of a path, not an exception, so a caller has to
    // tell the two apart.
    EXPECT_EQ(ConvertFirmwareArchive(neither.string()), "/nError : Invalid File Extension/n");
    EXPECT_EQ(fileCount(), before);
}

TEST_F(ArchiveTest, MissingInputThrowsAndLeavesNothing)
{
    EXPECT_THROW(ConvertFirmwareArchive((dir_ / "missing.ez2").string()),
                 CryptoPP::FileStore::OpenErr);
    EXPECT_THROW(ConvertFirmwareArchive((dir_ / "missing.zim").string()),
                 CryptoPP::FileStore::OpenErr);
    EXPECT_EQ(fileCount(), 0u);
}

}  // namespace
}  // namespace Quilvex2::Firmware
