/*
 * Encrypts a package or decrypts an archive, choosing the direction from the path text alone.
 * ConvertFirmwareArchive derives one key and initialisation vector from two fixed phrases, then
 * hands a cipher and a sink factory to transform, which streams the file through. Encryption
 * writes beside the input, decryption into a fresh temporary file. CFB mode needs no padding, so
 * output and input have the same length.
 */
#include "updater/engine/firmware_archive.h"

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <system_error>

#include <cryptopp/aes.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <ext/stdio_filebuf.h>
#include <stdlib.h>
#include <unistd.h>

#include "core/config/settings.h"

namespace Quilvex2::Firmware {
namespace {

constexpr size_t kPassPhraseLength = 34;
// sizeof counts the closing null, hence the minus one. deriveKey hashes exactly this many bytes,
// so a phrase of another length has to stop the build.
static_assert(sizeof(Settings::kFirmwareArchiveKeyPhrase) - 1 == kPassPhraseLength,
              "the key pass phrase has 34 characters");
static_assert(sizeof(Settings::kFirmwareArchiveIvPhrase) - 1 == kPassPhraseLength,
              "the initialisation-vector pass phrase has 34 characters");

constexpr const char* kPlainExtension = ".zim";
constexpr const char* kEncryptedExtension = ".ez2";
constexpr const char* kInvalidExtension = "/nError : Invalid File Extension/n";
constexpr const char* kTemporaryPrefix = "ed";
constexpr const char* kTemporarySuffix = ".gf";

struct CipherKey {
    CryptoPP::byte key[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::byte iv[CryptoPP::AES::BLOCKSIZE];
};

// The key is a whole 32-byte SHA-256 digest, which selects AES-256; the vector is the first 16
// bytes of the second phrase's digest. Changing either phrase stops existing archives from
// decrypting correctly.
CipherKey deriveKey()
{
    CipherKey k{};
    CryptoPP::SHA256().CalculateDigest(
        k.key, reinterpret_cast<const CryptoPP::byte*>(Settings::kFirmwareArchiveKeyPhrase),
        kPassPhraseLength);
    CryptoPP::byte digest[CryptoPP::SHA256::DIGESTSIZE];
    CryptoPP::SHA256().CalculateDigest(
        digest, reinterpret_cast<const CryptoPP::byte*>(Settings::kFirmwareArchiveIvPhrase),
        kPassPhraseLength);
    std::copy(digest, digest + sizeof k.iv, k.iv);
    return k;
}

// Pumps the whole input through `cipher` into the sink `makeSink` makes
// once the input is open, so a missing input creates no output.
void transform(const std::string& inputPath, CryptoPP::StreamTransformation& cipher,
               const std::function<CryptoPP::BufferedTransformation*()>& makeSink)
{
    CryptoPP::FileSource source(inputPath.c_str(), false);
    // The source owns the filter and the filter owns the sink, so both are freed with it; the
    // cipher is only referenced and must outlive the pumping.
    source.Attach(new CryptoPP::StreamTransformationFilter(cipher, makeSink()));
    source.PumpAll();
}

// The decrypted package is a plain copy of the firmware and the updater
// often runs as root: it goes to a file only its owner can open, created
// under a name nobody could have planted beforehand.
std::string decryptToTemporary(const std::string& inputPath, const CipherKey& k)
{
    std::string path = (std::filesystem::temp_directory_path() /
                        (std::string(kTemporaryPrefix) + "XXXXXX" + kTemporarySuffix))
                           .string();
    int fd = mkstemps(path.data(), static_cast<int>(std::strlen(kTemporarySuffix)));
    if (fd < 0)
        throw CryptoPP::FileSink::OpenErr(path);
    try {
        // The buffer takes over the descriptor and closes it, even when an exception unwinds this
        // block, before the handler unlinks the file.
        __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary);
        std::ostream out(&buffer);
        CryptoPP::CFB_Mode<CryptoPP::AES>::Decryption cipher(k.key, sizeof k.key, k.iv);
        transform(inputPath, cipher, [&out] { return new CryptoPP::FileSink(out); });
        out.flush();
        // A full disk may show only when buffered bytes are flushed or the file is closed, so both
        // are checked before the path is returned.
        if (!out || buffer.close() == nullptr)
            throw CryptoPP::FileSink::WriteErr();
    } catch (...) {
        unlink(path.c_str());
        throw;
    }
    return path;
}

}  // namespace

std::string ConvertFirmwareArchive(const std::string& inputPath)
{
    size_t plain = inputPath.find(kPlainExtension);
    if (plain == std::string::npos && inputPath.find(kEncryptedExtension) == std::string::npos)
        return kInvalidExtension;
    CipherKey k = deriveKey();
    if (plain == std::string::npos)
        return decryptToTemporary(inputPath, k);
    std::string outputPath = inputPath;
    outputPath.replace(plain, std::strlen(kPlainExtension), kEncryptedExtension);
    CryptoPP::CFB_Mode<CryptoPP::AES>::Encryption cipher(k.key, sizeof k.key, k.iv);
    transform(inputPath, cipher,
              [&outputPath] { return new CryptoPP::FileSink(outputPath.c_str(), true); });
    return outputPath;
}

}  // namespace Quilvex2::Firmware
