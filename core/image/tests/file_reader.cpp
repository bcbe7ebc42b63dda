/*
 * Starts external programs, collects what they write, and turns PNM bytes into samples that tests
 * can compare. A path from FindProgram goes to Run with a working directory such as a TempDir's
 * root; an empty path passes straight through and comes back with started still false. ParsePnm
 * takes bytes from a RunResult or from ReadFile, hands P7 data to ParsePam and reads the other
 * headers through NextNumber. Both parsers fill a local Picture and move it out as their last
 * step, so the caller's picture is untouched when they return false.
 */
#include "core/image/tests/file_reader.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Quilvex2::FileReaders {

namespace {

// Works depth first, because rmdir succeeds only on an empty directory. Results of unlink and
// rmdir are ignored, and a directory that cannot be opened is left where it is.
void RemoveTree(const std::string& path)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string child = path + "/" + name;
        struct stat info;
        // lstat does not follow links, so a symbolic link to a directory is unlinked as an entry
        // and the files behind it stay.
        if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            RemoveTree(child);
        } else {
            unlink(child.c_str());
        }
    }
    closedir(dir);
    rmdir(path.c_str());
}

}  // namespace

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    // A TMPDIR that is set but empty counts as unset and gives /tmp.
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qv2-image-files-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so it needs a writable copy that ends in a
    // null byte.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // On failure path_ stays empty, which tells the destructor that there is nothing to remove.
    if (mkdtemp(buffer.data()) != nullptr) {
        path_ = buffer.data();
    }
}

TempDir::~TempDir()
{
    if (!path_.empty()) {
        RemoveTree(path_);
    }
}

std::string FindProgram(const std::string& name)
{
    for (const char* dir : {"/usr/bin", "/bin"}) {
        const std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

std::string ReadFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workDir)
{
    RunResult result;
    if (program.empty()) {
        return result;
    }
    // The process id separates test processes that share a directory, and the atomic counter
    // separates calls within one process, including calls from several threads.
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
    const std::string outPath = workDir + "/.stdout-" + tag;
    const std::string errPath = workDir + "/.stderr-" + tag;
    // The argument list is built before fork because allocating memory in the child is not
    // async-signal-safe. The pointers borrow from program and args, and the null pointer marks the
    // end for execv.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t child = fork();
    if (child < 0) {
        return result;
    }
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        // Both output files are opened before chdir, so a relative workDir means the same place
        // here as it does when the parent reads them back.
        if (out < 0 || err < 0 || in < 0 || chdir(workDir.c_str()) != 0) {
            _exit(127);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the parent; the parent sees exit code 127 with started set to true.
        _exit(127);
    }
    int status = 0;
    // A signal can interrupt the wait with EINTR while the child still runs, so the call is
    // repeated.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    result.started = true;
    // A child ended by a signal has no exit status and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The child has ended by now, so its files are complete. Collecting through files instead of
    // pipes lets the parent wait first without a full pipe blocking the child.
    result.output = ReadFile(outPath);
    result.errors = ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return result;
}

namespace {

// Reads the next header number of a PNM file, skipping white space and
// comments.
bool NextNumber(const std::string& bytes, size_t* at, unsigned int* value)
{
    // White space and comments may alternate, so the loop runs until it meets something else. The
    // comment branch stops on the newline, which the next pass skips as white space.
    while (*at < bytes.size()) {
        const char c = bytes[*at];
        if (c == '#') {
            while (*at < bytes.size() && bytes[*at] != '\n') {
                ++*at;
            }
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++*at;
        } else {
            break;
        }
    }
    if (*at >= bytes.size() || bytes[*at] < '0' || bytes[*at] > '9') {
        return false;
    }
    // The 64-bit accumulator lets the limit be checked after each digit: 429496729 followed by 6
    // becomes 4294967296 and is refused before it could wrap.
    uint64_t number = 0;
    // The position is left on the byte after the last digit, which ParsePnm relies on to find the
    // binary samples.
    while (*at < bytes.size() && bytes[*at] >= '0' && bytes[*at] <= '9') {
        number = number * 10 + static_cast<unsigned int>(bytes[*at] - '0');
        if (number > 0xFFFFFFFFu) {
            return false;
        }
        ++*at;
    }
    *value = static_cast<unsigned int>(number);
    return true;
}

// The arbitrary-map form (P7) that some readers write for pictures with an
// alpha channel: a header of keyword lines up to ENDHDR, then binary samples.
bool ParsePam(const std::string& bytes, Picture* picture, std::string* why)
{
    std::istringstream header(bytes);
    std::string line;
    std::getline(header, line);  // P7
    Picture p;
    // Keywords not listed here are skipped. A missing DEPTH or MAXVAL leaves zero, which the check
    // after the loop refuses, as it does a header that ends without ENDHDR.
    while (std::getline(header, line) && line != "ENDHDR") {
        std::istringstream words(line);
        std::string key;
        unsigned int value = 0;
        words >> key;
        if (key == "WIDTH" && words >> value) {
            p.width = value;
        } else if (key == "HEIGHT" && words >> value) {
            p.height = value;
        } else if (key == "DEPTH" && words >> value) {
            p.channels = value;
        } else if (key == "MAXVAL" && words >> value) {
            p.maxValue = value;
        }
    }
    if (line != "ENDHDR" || p.channels == 0 || p.channels > 4 || p.maxValue == 0 ||
        p.maxValue > 65535) {
        *why = "bad PAM header";
        return false;
    }
    const uint64_t count = uint64_t{p.width} * p.height * p.channels;
    const unsigned int sampleBytes = p.maxValue > 255 ? 2 : 1;
    // getline has consumed the newline after ENDHDR, so the stream position is the offset of the
    // first sample byte.
    const auto at = static_cast<size_t>(header.tellg());
    if (count > (uint64_t{1} << 28) || bytes.size() < at + count * sampleBytes) {
        *why = "short PAM data";
        return false;
    }
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
    p.samples.resize(count);
    for (uint64_t i = 0; i < count; ++i) {
        // Two-byte samples have the high byte first: 0x01 0x02 becomes 258. Reading through
        // uint8_t keeps bytes above 127 from turning negative.
        p.samples[i] = sampleBytes == 2 ? (uint32_t{data[2 * i]} << 8) | data[2 * i + 1] : data[i];
    }
    *picture = std::move(p);
    return true;
}

}  // namespace

bool ParsePnm(const std::string& bytes, Picture* picture, std::string* why)
{
    if (bytes.size() < 2 || bytes[0] != 'P') {
        *why = "not a PNM file";
        return false;
    }
    const char kind = bytes[1];
    if (kind == '7') {
        return ParsePam(bytes, picture, why);
    }
    const bool plain = kind == '2' || kind == '3';
    const unsigned int channels = (kind == '2' || kind == '5')   ? 1
                                  : (kind == '3' || kind == '6') ? 3
                                                                 : 0;
    if (channels == 0) {
        *why = std::string("unexpected PNM kind P") + kind;
        return false;
    }
    size_t at = 2;
    Picture p;
    p.channels = channels;
    // The || operators run left to right, so width, height and maximum are read in file order,
    // each call moving the position on.
    if (!NextNumber(bytes, &at, &p.width) || !NextNumber(bytes, &at, &p.height) ||
        !NextNumber(bytes, &at, &p.maxValue) || p.maxValue == 0 || p.maxValue > 65535) {
        *why = "bad PNM header";
        return false;
    }
    const uint64_t count = uint64_t{p.width} * p.height * channels;
    // The limit of 268435456 samples, four bytes each in memory, comes before the resize so that a
    // few header bytes cannot ask for more than 1 GiB.
    if (count > (uint64_t{1} << 28)) {
        *why = "PNM picture too large";
        return false;
    }
    p.samples.resize(count);
    if (plain) {
        for (uint64_t i = 0; i < count; ++i) {
            unsigned int v = 0;
            if (!NextNumber(bytes, &at, &v)) {
                *why = "short plain PNM data";
                return false;
            }
            p.samples[i] = v;
        }
    } else {
        ++at;  // the single white-space byte after the header
        const unsigned int sampleBytes = p.maxValue > 255 ? 2 : 1;
        // A header with P5, 2 1 and 255 on three lines takes 11 bytes; NextNumber stops on the
        // last newline at offset 10, so the samples start at 11. Bytes after the last sample are
        // accepted.
        if (bytes.size() < at + count * sampleBytes) {
            *why = "short PNM data";
            return false;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        for (uint64_t i = 0; i < count; ++i) {
            p.samples[i] =
                sampleBytes == 2 ? (uint32_t{data[2 * i]} << 8) | data[2 * i + 1] : data[i];
        }
    }
    *picture = std::move(p);
    return true;
}

}  // namespace Quilvex2::FileReaders
