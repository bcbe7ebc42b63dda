/*
 * A server thread polls the master side of a pseudo-terminal, cuts what arrives into lines and
 * answers each one either as the camera's firmware or as its boot monitor. Which of the two speaks
 * follows from the mode last noted and from restarts the monitor has logged since. Replies pass
 * through one sending step, where a queued script may drop, damage, split or replace them. The
 * mutex guards scripts, recorded lines and mode between the test's threads and the server. The
 * server must be joined before its descriptors are closed.
 */
#include "tests/sim/monitor/sim_serial_camera.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

namespace Quilvex2::sim {

namespace {

// A line longer than this without an end is dropped, as a monitor's own
// buffer would overflow.
constexpr size_t kLongestLine = 4096;
// Most data bytes one request may carry, that is 64 quadlets. Even with every word in eight digits
// such a write line has 1 + 68 * 9 = 613 characters, well below the longest line kept.
constexpr uint32_t kLargestPiece = 256;

// CRC-16/XMODEM, bit by bit: polynomial 0x1021, initial 0, no reflection.
uint16_t CrcByte(uint16_t crc, uint8_t byte)
{
    // The byte enters at the top of the register. From crc 0, byte 0x01 gives 0x0100; seven shifts
    // make it 0x8000, and the eighth drops the top bit and leaves 0x1021.
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Over the letter, then each word most significant byte first.
uint16_t CrcOf(char letter, const std::vector<uint32_t>& words, size_t count)
{
    // Each word counts as four bytes however few digits it had on the line, so "0" and "00000000"
    // give the same CRC. `count` lets a caller leave out the trailing CRC word.
    uint16_t crc = CrcByte(0, static_cast<uint8_t>(letter));
    for (size_t i = 0; i < count; ++i) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            crc = CrcByte(crc, static_cast<uint8_t>(words[i] >> shift));
        }
    }
    return crc;
}

// "L w w ...": the letter and the hexadecimal words; false for anything else.
bool Split(const std::string& line, char* letter, std::vector<uint32_t>* words)
{
    // Exactly one space must stand before each word: a double or trailing space makes an empty
    // word and fails the line. A letter alone passes, with no words.
    size_t at = 0;
    if (line.empty()) {
        return false;
    }
    *letter = line[at++];
    while (at < line.size()) {
        if (line[at] != ' ') {
            return false;
        }
        ++at;
        const size_t start = at;
        uint64_t value = 0;
        for (; at < line.size() && line[at] != ' '; ++at) {
            const char c = line[at];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            // `at - start` is the number of digits already taken, so a ninth digit fails the line
            // and the value fits 32 bits.
            if (digit < 0 || at - start >= 8) {
                return false;
            }
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        if (at == start) {
            return false;
        }
        words->push_back(static_cast<uint32_t>(value));
    }
    return true;
}

// The reply line "L w w ... crc\n".
std::string ReplyLine(char letter, const std::vector<uint32_t>& words, bool corruptCrc)
{
    std::string line(1, letter);
    char number[16];
    for (uint32_t word : words) {
        std::snprintf(number, sizeof number, " %x", word);
        line += number;
    }
    const uint16_t crc = CrcOf(letter, words, words.size()) ^ (corruptCrc ? 1 : 0);
    std::snprintf(number, sizeof number, " %x\n", crc);
    return line + number;
}

uint32_t StatusOf(Answer answer)
{
    return answer == Answer::Ok ? 0 : SimSerialCamera::kStatusRefused;
}

bool Lost(Answer answer)
{
    // These two answers mean that the requester hears nothing, so they become silence on the line
    // rather than a refusal status.
    return answer == Answer::Timeout || answer == Answer::Unplugged;
}

}  // namespace

// Restarts the monitor logged before this point count as seen, so the mode starts as the options
// say. The thread starts last because it uses the descriptors set up before it.
SimSerialCamera::SimSerialCamera(SimCamera& camera, SimBootMonitor& monitor,
                                 SimSerialOptions options)
    : camera_(camera), monitor_(monitor), options_(std::move(options)),
      commandMode_(options_.commandMode), restartsSeen_(monitor.Jumps().size())
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    path_ = name;
    heldSlave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (heldSlave_ < 0 || tcgetattr(heldSlave_, &settings) != 0) {
        throw std::runtime_error("cannot open the pseudo-terminal's slave");
    }
    // A serial adapter echoes nothing and translates nothing until told to.
    cfmakeraw(&settings);
    // With echo left on, replies written to the master would come back to the server as if they
    // were requests.
    tcsetattr(heldSlave_, TCSANOW, &settings);
    // Non-blocking, so that a write to a side that reads nothing returns and the server can still
    // notice a stop.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    wake_ = eventfd(0, EFD_CLOEXEC);
    server_ = std::thread([this] { Serve(); });
}

SimSerialCamera::~SimSerialCamera()
{
    // Does nothing if the test has already hung up. The eventfd closes only afterwards, since the
    // server polls it until it is joined.
    Hangup();
    close(wake_);
}

void SimSerialCamera::Hangup()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (hungUp_) {
            return;
        }
        // The lock is released before the join below: the server takes the same mutex while it
        // handles a line, and holding it here would deadlock.
        hungUp_ = true;
    }
    stop_.store(true);
    // The server polls without a timeout, so the stop flag alone would not wake it. Nobody reads
    // the eventfd, so it stays readable for any later poll too.
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    server_.join();
    close(master_);
    close(heldSlave_);
}

void SimSerialCamera::ScriptReply(SerialReplyScript script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(script));
}

std::vector<std::string> SimSerialCamera::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

void SimSerialCamera::ClearLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool SimSerialCamera::InCommandMode() const
{
    const std::vector<uint32_t> jumps = monitor_.Jumps();
    std::lock_guard<std::mutex> lock(mutex_);
    return CommandModeLocked(jumps);
}

bool SimSerialCamera::CommandModeLocked(const std::vector<uint32_t>& jumps) const
{
    // A restart not yet seen decides, line or no line since: the camera
    // comes back in a monitor image, or in its firmware after a jump to 0.
    return jumps.size() != restartsSeen_ ? jumps.back() == 0 : commandMode_;
}

void SimSerialCamera::Serve()
{
    std::string pending;
    char buffer[8192];
    while (!stop_.load()) {
        pollfd waits[2] = {{master_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        if (waits[1].revents != 0) {
            return;
        }
        // An interrupted poll lands here as well: the wait entries are built anew on each pass, so
        // their results are still zero.
        if ((waits[0].revents & POLLIN) == 0) {
            continue;
        }
        const ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) {
            continue;
        }
        pending.append(buffer, static_cast<size_t>(got));
        size_t start = 0;
        // Either character ends a line, and empty lines are skipped: "did\r\n" yields "did" once.
        for (size_t at = 0; at < pending.size(); ++at) {
            if (pending[at] == '\n' || pending[at] == '\r') {
                if (at > start) {
                    HandleLine(pending.substr(start, at - start));
                }
                start = at + 1;
            }
        }
        // The unfinished tail waits for the next read: "di" followed by "d\r" still makes "did".
        pending.erase(0, start);
        if (pending.size() > kLongestLine) {
            pending.clear();
        }
    }
}

std::string FirmwareVersionText(uint32_t version)
{
    char text[16];
    // No prefix and no padding: 0x0001020A reads "1020A".
    std::snprintf(text, sizeof text, "%X", version);
    return text;
}

void SimSerialCamera::HandleLine(const std::string& line)
{
    // While the camera restarts nobody listens; once back, it runs a monitor
    // image, or its firmware after a jump to 0.
    if (monitor_.Restarting()) {
        return;
    }
    const std::vector<uint32_t> jumps = monitor_.Jumps();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The mode must be worked out before the count is brought up to date, because a difference
        // between the two counts is what shows a new restart. Of several unseen restarts only the
        // last entry point matters.
        commandMode_ = CommandModeLocked(jumps);
        restartsSeen_ = jumps.size();
        if (options_.recordLines) {
            lines_.push_back(line);
        }
    }
    Send(InCommandMode() ? CommandReply(line) : MonitorReply(line));
}

std::string SimSerialCamera::CommandReply(const std::string& line)
{
    const auto text = [](const std::string& answer) { return answer + "\r\n"; };
    if (line == "did") {
        return text(std::to_string(camera_.Identity().serialNumber));
    }
    if (line == "dvn") {
        return text(options_.companyName);
    }
    if (line == "dvm") {
        return text(options_.model);
    }
    if (line == "dfv") {
        // The version of the firmware in flash, where the monitor knows it.
        if (const std::optional<uint32_t> version = monitor_.FirmwareVersion()) {
            return text(FirmwareVersionText(*version));
        }
        return text(options_.firmwareVersion);
    }
    if (line == "dbd") {
        return text(options_.buildDate);
    }
    // Switches to the monitor protocol from the next line on, without a restart; this answer still
    // goes out as command text.
    if (line == "update") {
        std::lock_guard<std::mutex> lock(mutex_);
        commandMode_ = false;
        return text("OK");
    }
    if (line == "boot") {
        // The restart is marked as seen at once, and the mode stays command mode, as entry 0 runs
        // the firmware. The "OK" still goes out, because the check for a restart came before this
        // line was handled.
        monitor_.Restart(0);
        std::lock_guard<std::mutex> lock(mutex_);
        restartsSeen_ = monitor_.Jumps().size();
        return text("OK");
    }
    return text("Command Not Supported");
}

// Checks run from form to CRC to ranges, and only a request that passes them all can use up a
// Status script or reach the camera. For example "R d001 4000 8 crc" reads 2 quadlets at
// 0xD00100004000 and is answered "R 0 8 w w crc".
std::string SimSerialCamera::MonitorReply(const std::string& line)
{
    char letter = 0;
    std::vector<uint32_t> words;
    const bool parsed = Split(line, &letter, &words);
    if (!parsed || (letter != 'R' && letter != 'W')) {
        return std::string(kUnknownAnswer) + "\n" + kUnknownAnswerSecond + "\n";
    }
    // A refused read still carries a byte count, 0, so its reply keeps the shape of a good one.
    const auto refuse = [letter](uint32_t status) {
        return letter == 'R' ? ReplyLine('R', {status, 0}, false) : ReplyLine('W', {status}, false);
    };
    // R: high, low, count, CRC. W: the same with the data before the CRC.
    if (words.size() < 4 || (letter == 'R' && words.size() != 4)) {
        return refuse(kStatusMalformed);
    }
    if (CrcOf(letter, words, words.size() - 1) != words.back()) {
        return refuse(kStatusBadCrc);
    }
    const uint32_t count = words[2];
    // Cannot wrap, as at least four words are present; a write with exactly four carries no data
    // and must say count 0.
    const size_t dataWords = words.size() - 4;
    if (words[0] > 0xFFFF || count % 4 != 0 || count > kLargestPiece ||
        (letter == 'W' && dataWords * 4 != count)) {
        return refuse(kStatusMalformed);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a Status script is taken here, since it must act before the access; other faults
        // stay queued for the sending step.
        if (!scripts_.empty() && scripts_.front().fault == SerialReplyFault::Status) {
            const uint32_t status = scripts_.front().status;
            scripts_.pop_front();
            return refuse(status);
        }
    }
    const uint64_t address = uint64_t{words[0]} << 32 | words[1];
    const uint32_t quadlets = count / 4;
    if (letter == 'W') {
        // A count of 0 is answered with status 0 without touching the camera.
        const Answer answer =
            quadlets == 0 ? Answer::Ok : camera_.WriteBlock(address, &words[3], quadlets);
        return Lost(answer) ? std::string() : ReplyLine('W', {StatusOf(answer)}, false);
    }
    std::vector<uint32_t> data(quadlets);
    const Answer answer =
        quadlets == 0 ? Answer::Ok : camera_.ReadBlock(address, data.data(), quadlets);
    if (Lost(answer)) {
        return std::string();
    }
    if (answer != Answer::Ok) {
        return refuse(StatusOf(answer));
    }
    std::vector<uint32_t> reply = {0, count};
    reply.insert(reply.end(), data.begin(), data.end());
    return ReplyLine('R', reply, false);
}

void SimSerialCamera::Send(std::string reply)
{
    // Silence uses up no script; the oldest one waits for the next reply that is really sent.
    if (reply.empty()) {
        return;
    }
    // Without a script the reply replaces itself, so plain sending takes the same path as a
    // scripted text.
    SerialReplyScript script(SerialReplyFault::Replace, 0, reply);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!scripts_.empty()) {
            // Copied out so that the lock is not held during the pause or a slow write.
            script = scripts_.front();
            scripts_.pop_front();
        }
    }
    switch (script.fault) {
    case SerialReplyFault::Drop:
        return;
    case SerialReplyFault::CorruptCrc: {
        // The last word of the first line is its CRC.
        const size_t end = reply.find('\n');
        const size_t last = reply.rfind(' ', end);
        // A first line without a space, such as the monitor's unknown-line answer, has no CRC word
        // and goes out unchanged.
        if (last == std::string::npos) {
            SendRaw(reply);
            return;
        }
        const uint32_t crc = static_cast<uint32_t>(std::strtoul(&reply[last + 1], nullptr, 16));
        char number[16];
        std::snprintf(number, sizeof number, " %x", crc ^ 1);
        SendRaw(reply.substr(0, last) + number + reply.substr(end));
        return;
    }
    case SerialReplyFault::Split: {
        // Capped at the reply's length: a split beyond the end sends everything first and nothing
        // after the pause.
        const size_t at =
            std::min(script.splitAt == 0 ? reply.size() / 2 : script.splitAt, reply.size());
        SendRaw(reply.substr(0, at));
        // This pause is not cut short, so a hangup meanwhile waits for it to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(script.pauseMs));
        SendRaw(reply.substr(at));
        return;
    }
    case SerialReplyFault::Replace:
        SendRaw(script.text);
        return;
    case SerialReplyFault::Status:
        SendRaw(reply);  // no request left to refuse
        return;
    }
}

void SimSerialCamera::SendRaw(const std::string& bytes)
{
    // A write may take only part of the bytes, so the loop goes on from `done`; a stop or a hard
    // error leaves the rest unsent.
    size_t done = 0;
    while (done < bytes.size() && !stop_.load()) {
        const ssize_t put = write(master_, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        // The other side reads nothing: wait for room, but stop when told to.
        pollfd waits[2] = {{master_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        poll(waits, 2, 100);
    }
}

}  // namespace Quilvex2::sim
