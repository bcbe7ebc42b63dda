/*
 * Exchanges text commands with a boot monitor over a serial descriptor and turns whatever comes
 * back into byte counts or negative codes. Bytes enter through a read-ahead buffer in the link,
 * are gathered into lines, then split into hexadecimal words whose last one must match a CRC of
 * the rest. A single transfer resynchronises the line after a failed exchange, but not after a
 * well-formed reply that reports a status. The block transfers cut larger sizes into pieces and
 * try a failed piece once more. Every layer shares the link's read-ahead state, so one link must
 * not be used by two threads at once.
 */
#include "updater/engine/monitor_protocol.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <poll.h>
#include <unistd.h>

#include "updater/engine/crc16.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/monitor_registers.h"

namespace Quilvex2::Firmware {
namespace {

using Clock = std::chrono::steady_clock;

// Waits of the protocol, in engine milliseconds.
constexpr int kLaterCharacterMs = 100;
constexpr int kReplyMs = 1000;
// Used for writes at or just after a jump word, where the reply may come late.
constexpr int kJumpReplyMs = 4000;
constexpr int kResyncPauseMs = 100;
// During the flush this is also the silence that counts as a quiet line.
constexpr int kResyncLineMs = 250;
// Applies to each stall separately: every time the line fills up, tty_write waits this long
// afresh.
constexpr int kWriteStallMs = 1000;
// A line shorter than this waits the caller's first-character time-out.
constexpr size_t kShortLine = 5;
constexpr int kResyncAttempts = 3;
// A monitor that keeps talking cannot hold the flush forever.
constexpr int kFlushLinesMax = 256;
// Compared as a whole line, without its line end, because tty_getline has already removed that.
constexpr const char* kResyncAnswer = "FW:58:0-101";
constexpr const char kBlankLines[] = "\n\n\n\n";
constexpr const char kResyncCommand[] = "X\n";
// The block functions resynchronise with this code and ignore the result.
constexpr int kBlockResyncCode = 1234;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Appends " %x" of `value` at `out`.
char* AppendWord(char* out, uint32_t value)
{
    // The digits come out lowest first and are then copied backwards: 0x1a0 is collected as '0',
    // 'a', '1' and written as " 1a0". At most 9 characters are written and no terminator, so the
    // caller must provide the room.
    static constexpr char kDigits[] = "0123456789abcdef";
    char digits[8];
    int n = 0;
    // The body runs before the test so that zero still yields one digit, "0".
    do {
        digits[n++] = kDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    *out++ = ' ';
    while (n > 0) {
        *out++ = digits[--n];
    }
    return out;
}

// Least significant byte first whatever the host order: 78 56 34 12 becomes 0x12345678. It mirrors
// the unpacking in mon_decode_read_reply, so data written and read back keeps its byte order.
uint32_t WordOf(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

// The status a monitor reports, as a result code that cannot overflow.
int StatusCode(uint32_t status)
{
    // Status 5 becomes -1005. The cap is 0x7FFFFFFF - 1000, so the lowest result is -0x7FFFFFFF,
    // which still fits an int; larger statuses all share that code.
    constexpr uint32_t kLargest = 0x7FFFFFFF + kMonStatusBase;
    return kMonStatusBase - static_cast<int>(std::min(status, kLargest));
}

bool HasPort(const TtyLink* link)
{
    return link != nullptr && link->fd >= 0;
}

int MillisecondsLeft(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Never negative, because poll takes a negative time-out as "wait for ever". A remainder below
    // one millisecond is cut to 0, which makes poll just look once.
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

int tty_getraw(TtyLink& link, int timeoutMs)
{
    // Bytes already read are handed out first, even if the descriptor has been closed since.
    if (link.aheadStart < link.aheadEnd) {
        return link.ahead[link.aheadStart++];
    }
    if (link.fd < 0) {
        return kMonLineFailed;
    }
    // The deadline is fixed once, so signals and empty reads that restart the loop do not lengthen
    // the wait.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(engine_wait_ms(timeoutMs));
    for (;;) {
        pollfd wait{link.fd, POLLIN, 0};
        const int ready = poll(&wait, 1, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return kMonTimeout;
        }
        // When poll itself failed, read is skipped so that errno still holds poll's error for the
        // tests below. A hang-up also makes poll return above 0, and the read then tells what
        // happened.
        const ssize_t got = ready < 0 ? -1 : read(link.fd, link.ahead, sizeof link.ahead);
        if (got > 0) {
            // Byte 0 is returned right here, so the next call continues at index 1.
            link.aheadStart = 1;
            link.aheadEnd = static_cast<size_t>(got);
            return link.ahead[0];
        }
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (MillisecondsLeft(deadline) == 0) {
                return kMonTimeout;
            }
            continue;
        }
        if (got == 0) {
            return kMonLineFailed;  // end of file: the other side is gone
        }
        // A serial adapter that is unplugged fails its reads: the caller
        // hears of it by its result, and the program decides what follows.
        std::fprintf(stderr, "tty_getraw(): read failed\n");
        return kMonLineFailed;
    }
}

int tty_getline(TtyLink& link, char* buffer, size_t size, int firstTimeoutMs)
{
    // A line needs room for at least one character and the terminator.
    if (buffer == nullptr || size < 2) {
        return kMonInvalid;
    }
    size_t length = 0;
    for (;;) {
        // The wait applies to each character, not to the line: with a first time-out of 1000, each
        // of the first five characters may take up to 1000 ms, and later ones 100 ms each.
        const int c = tty_getraw(link, length < kShortLine ? firstTimeoutMs : kLaterCharacterMs);
        if (c == kMonTimeout) {
            buffer[length] = '\0';
            mon_trace(stderr, buffer, static_cast<int>(length), "TO");
            return length == 0 ? kMonTimeout : kMonTimeoutInLine;
        }
        if (c < 0) {
            buffer[length] = '\0';
            return c;
        }
        // A NUL kept in the buffer would end the text early for strcmp, strlen and the parser.
        if (c == 0) {
            continue;
        }
        if (c == '\r' || c == '\n') {
            // This also absorbs the second half of a CR LF pair: the line ends at the CR, and the
            // LF is skipped by the next call.
            if (length == 0) {
                continue;
            }
            buffer[length] = '\0';
            return static_cast<int>(length);
        }
        buffer[length++] = static_cast<char>(c);
        // With a 1024-byte buffer the cut comes at the 1023rd character, before it is known
        // whether a line end follows. The rest stays in the link and is returned as the next line,
        // which the flush in mon_resync clears.
        if (length == size - 1) {
            buffer[length] = '\0';
            return kMonInvalid;
        }
    }
}

int tty_write(TtyLink& link, const void* data, size_t length)
{
    if (link.fd < 0) {
        return kMonLineFailed;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < length) {
        const ssize_t put = write(link.fd, bytes + done, length - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno == EAGAIN) {
            // The line is full: wait for room, but not for ever.
            pollfd wait{link.fd, POLLOUT, 0};
            const int ready = poll(&wait, 1, engine_wait_ms(kWriteStallMs));
            // Waking without POLLOUT means an error or hang-up, and that falls through to
            // kMonLineFailed.
            if (ready > 0 && (wait.revents & POLLOUT) != 0) {
                continue;
            }
            // A short count, not an error code, tells the caller that the line is alive but stuck;
            // mon_read and mon_write turn it into kMonShortWrite.
            if (ready == 0 || (ready < 0 && errno == EINTR)) {
                return static_cast<int>(done);
            }
        }
        return kMonLineFailed;
    }
    return static_cast<int>(done);
}

void mon_trace(FILE* stream, const char* text, int length, const char* tag)
{
    std::fputs("FW:RX:", stream);
    if (tag != nullptr) {
        std::fprintf(stream, "%s:", tag);
    }
    if (text == nullptr) {
        std::fputs("NULL", stream);
    } else {
        const size_t count = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
        std::fputc('"', stream);
        for (size_t i = 0; i < count; ++i) {
            // Through unsigned char, a byte such as 0xFF prints as \377 instead of a sign-extended
            // number.
            const auto c = static_cast<unsigned char>(text[i]);
            switch (c) {
            case '"':
                std::fputs("\\\"", stream);
                break;
            case '\t':
                std::fputs("\\t", stream);
                break;
            case '\n':
                std::fputs("\\n", stream);
                break;
            case '\r':
                std::fputs("\\r", stream);
                break;
            default:
                if (c >= 0x20 && c <= 0x7E) {
                    std::fputc(c, stream);
                } else {
                    std::fprintf(stream, "\\%03o", c);
                }
            }
        }
        std::fputc('"', stream);
    }
    // The length is printed as passed in, so a negative one shows as itself and not as the
    // measured length.
    if (tag != nullptr || length < 0) {
        std::fprintf(stream, " [%d]", length);
    }
    std::fputc('\n', stream);
}

// "W 0 1f2e" gives the letter 'W', the words 0 and 0x1f2e, and the result 2. Blanks before,
// between and after the words are accepted. On a negative result, the letter and some words may
// already have been stored.
int mon_parse_reply(const char* line, char* letter, uint32_t* words, int maxWords)
{
    const char* p = line;
    while (IsBlank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return -1;
    }
    *letter = *p++;
    int count = 0;
    for (;;) {
        // Only the first pass can fail here, as in "R5"; later passes start where a number ended,
        // at a blank or the terminator.
        if (*p != '\0' && !IsBlank(*p)) {
            return -2;  // a number must stand apart from what goes before it
        }
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            return count;
        }
        // Tested before the next number is parsed, so nothing is stored beyond `maxWords`.
        if (count == maxWords) {
            return -3;
        }
        uint32_t value = 0;
        int digits = 0;
        for (; *p != '\0' && !IsBlank(*p); ++p, ++digits) {
            const int digit = HexValue(*p);
            // A ninth digit is refused even after leading zeros, so the shift below never pushes
            // out a significant bit.
            if (digit < 0 || digits == 8) {
                return -2;
            }
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        words[count++] = value;
    }
}

int mon_decode_reply(const char* line, char letter, uint32_t* words, int maxWords)
{
    char seen = 0;
    const int count = mon_parse_reply(line, &seen, words, maxWords);
    // Too many words also end up here, as kMonBadReply.
    if (count < 0 || seen != letter) {
        return kMonBadReply;
    }
    if (count == 0) {
        return kMonBadLength;
    }
    // The CRC covers the letter and the word values, not the characters, so "0" and "00" count the
    // same. The comparison uses all 32 bits of the last word, so a CRC word above 0xFFFF never
    // matches.
    uint16_t crc = crc16_byte(kCrc16MonitorInit, static_cast<uint8_t>(letter));
    for (int i = 0; i + 1 < count; ++i) {
        crc = crc16_word(crc, words[i]);
    }
    return words[count - 1] == crc ? count : kMonBadCrc;
}

int mon_decode_read_reply(const char* line, uint32_t requested, uint32_t* status, uint8_t* data,
                          uint32_t* count)
{
    uint32_t words[kMonReadReplyWords];
    const int n = mon_decode_reply(line, 'R', words, kMonReadReplyWords);
    if (n < 0) {
        return n;
    }
    // The words are status, count, data and CRC, so 256 bytes make 64 data words and n = 67, and 4
    // * (67 - 3) = 256. The n < 3 test must come first, since words[1] is not filled for a
    // one-word reply. The limit on `requested` keeps the copy below inside `data`.
    if (n < 3 || words[1] != 4u * static_cast<uint32_t>(n - 3) || words[1] > requested) {
        return kMonBadLength;
    }
    *status = words[0];
    *count = words[1];
    for (uint32_t i = 0; i < *count; ++i) {
        // The word 0x44332211 unpacks to 11 22 33 44.
        data[i] = static_cast<uint8_t>(words[2 + i / 4] >> (8 * (i % 4)));
    }
    return 0;
}

int mon_format_read_request(char* out, size_t size, uint16_t high, uint32_t low, uint32_t count)
{
    uint16_t crc = crc16_byte(kCrc16MonitorInit, 'R');
    crc = crc16_word(crc16_word(crc16_word(crc, high), low), count);
    const int length = std::snprintf(out, size, "R %x %x %x %x\n", high, low, count, crc);
    // snprintf returns the length it would have needed, so a result of `size` or more means the
    // request was cut.
    return length > 0 && static_cast<size_t>(length) < size ? length : kMonInvalid;
}

int mon_resync(TtyLink* link, int code)
{
    // A caller passing a negative code gets that code back whatever happens; only a code of zero
    // or more lets it tell success from failure by the result.
    const int failed = code < 0 ? code : kMonResyncFailed;
    if (!HasPort(link)) {
        return code < 0 ? code : kMonNoPort;
    }
    // A line that is gone cannot come back: say so at once.
    const int gone = code < 0 ? code : kMonLineFailed;
    char line[kMonLineBytes];
    for (int attempt = 0; attempt < kResyncAttempts; ++attempt) {
        if (tty_write(*link, kBlankLines, sizeof kBlankLines - 1) == kMonLineFailed) {
            return gone;
        }
        engine_sleep_ms(kResyncPauseMs);
        // Old output is dropped until the line stays quiet. Cut lines and lines broken off by a
        // time-out do not end the flush, since more may follow them.
        for (int flushed = 0; flushed < kFlushLinesMax; ++flushed) {
            const int got = tty_getline(*link, line, sizeof line, kResyncLineMs);
            if (got == kMonTimeout) {
                break;
            }
            if (got == kMonLineFailed) {
                return gone;
            }
            // The length is measured anew because `got` may be a negative code here, while the
            // buffer is terminated in each case.
            mon_trace(stderr, line, static_cast<int>(std::strlen(line)), "FLUSH");
        }
        engine_sleep_ms(kResyncPauseMs);
        if (tty_write(*link, kResyncCommand, sizeof kResyncCommand - 1) == kMonLineFailed) {
            return gone;
        }
        const int got = tty_getline(*link, line, sizeof line, kResyncLineMs);
        if (got >= 0 && std::strcmp(line, kResyncAnswer) == 0) {
            // One more line is read and dropped after the answer, and another after the blank
            // lines, so that leftovers are not taken for the next command's reply. Silence is fine
            // in both places, which is why the results are ignored.
            tty_getline(*link, line, sizeof line, kResyncLineMs);
            if (tty_write(*link, kBlankLines, sizeof kBlankLines - 1) == kMonLineFailed) {
                return gone;
            }
            tty_getline(*link, line, sizeof line, kResyncLineMs);
            return code;
        }
        if (got == kMonLineFailed) {
            return gone;
        }
        char tag[] = "ERRRC0";
        // A single digit, which holds only while kResyncAttempts is at most 10.
        tag[5] = static_cast<char>('0' + attempt);
        mon_trace(stderr, line, static_cast<int>(std::strlen(line)), tag);
    }
    return failed;
}

int mon_read(TtyLink* link, uint16_t high, uint32_t low, void* buffer, uint32_t count)
{
    if (!HasPort(link) || count % 4 != 0 || count > kMonPieceBytes ||
        (buffer == nullptr && count != 0)) {
        return kMonInvalid;
    }
    char request[64];
    // The longest request is 30 characters, well within the 64 bytes, so the length is positive
    // here.
    const int length = mon_format_read_request(request, sizeof request, high, low, count);
    const int sent = tty_write(*link, request, static_cast<size_t>(length));
    if (sent != length) {
        return mon_resync(link, sent < 0 ? sent : kMonShortWrite);
    }
    char line[kMonLineBytes];
    const int got = tty_getline(*link, line, sizeof line, kReplyMs);
    if (got < 0) {
        return mon_resync(link, got);
    }
    uint32_t status = 0;
    uint32_t moved = 0;
    // Decoded into a local array first, so the caller's buffer stays untouched unless CRC, lengths
    // and status are all good.
    uint8_t data[kMonPieceBytes];
    const int decoded = mon_decode_read_reply(line, count, &status, data, &moved);
    if (decoded < 0) {
        return mon_resync(link, decoded);
    }
    // The reply was well formed, so the line is in step and needs no resynchronisation.
    if (status != 0) {
        return StatusCode(status);
    }
    std::memcpy(buffer, data, moved);
    // May be less than `count`, as the monitor can return fewer bytes than requested;
    // mon_read_block treats that as a failed piece.
    return static_cast<int>(moved);
}

int mon_write(TtyLink* link, uint16_t high, uint32_t low, const void* buffer, uint32_t count)
{
    if (!HasPort(link) || count % 4 != 0 || count > kMonPieceBytes ||
        (buffer == nullptr && count != 0)) {
        return kMonInvalid;
    }
    // "W" and three numbers, then up to one number per four bytes and the
    // CRC: at most 9 characters each, and the line end.
    char request[2 + 9 * (3 + kMonPieceBytes / 4 + 1) + 1];
    char* p = request;
    *p++ = 'W';
    uint16_t crc = crc16_byte(kCrc16MonitorInit, 'W');
    // Each word goes into the text and the CRC in the same step and order, which keeps the two in
    // agreement.
    for (uint32_t word : {uint32_t{high}, low, count}) {
        p = AppendWord(p, word);
        crc = crc16_word(crc, word);
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; i += 4) {
        const uint32_t word = WordOf(bytes + i);
        p = AppendWord(p, word);
        crc = crc16_word(crc, word);
    }
    p = AppendWord(p, crc);
    *p++ = '\n';
    const size_t length = static_cast<size_t>(p - request);
    // With 256-byte pieces the longest request is 1 + 9 * 68 + 1 = 614 characters; the limit
    // matters if kMonPieceBytes grows.
    if (length > kMonRequestMax) {
        return kMonRequestTooLong;
    }
    const int sent = tty_write(*link, request, length);
    if (sent != static_cast<int>(length)) {
        return mon_resync(link, sent < 0 ? sent : kMonShortWrite);
    }
    // The jump word makes the monitor leave: its answer, if any, comes late,
    // and a line that comes back clean afterwards means the write was taken.
    const bool registers = high == kRegisterSpaceHigh;
    // A write starting 4 bytes after a jump word gets the long wait too, but only one starting at
    // the jump word itself may count as done without a reply.
    const bool nearJump = registers && (IsJumpWord(low) || IsJumpWord(low - 4));
    char line[kMonLineBytes];
    const int got = tty_getline(*link, line, sizeof line, nearJump ? kJumpReplyMs : kReplyMs);
    if (got < 0) {
        const bool jump = registers && IsJumpWord(low);
        // For a jump, `count` serves as the resynchronisation code: it comes back as success if
        // the line recovers, and an error code comes back if it does not.
        return mon_resync(link, jump ? static_cast<int>(count) : got);
    }
    uint32_t words[4];
    const int n = mon_decode_reply(line, 'W', words, 4);
    if (n < 0) {
        return mon_resync(link, n);
    }
    // A good reply is exactly the status and the CRC.
    if (n != 2) {
        return mon_resync(link, kMonBadLength);
    }
    if (words[0] != 0) {
        return StatusCode(words[0]);
    }
    return static_cast<int>(count);
}

int mon_read_block(TtyLink* link, uint16_t high, uint32_t low, void* buffer, uint32_t count)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        // 600 bytes go as 256, 256 and 88. A total that is not a multiple of 4 fails on its last
        // piece: 258 bytes end with a refused piece of 2 and the result 256.
        const uint32_t piece = std::min(kMonPieceBytes, count - done);
        int result = mon_read(link, high, low + done, bytes + done, piece);
        if (result != static_cast<int>(piece)) {
            mon_resync(link, kBlockResyncCode);
            result = mon_read(link, high, low + done, bytes + done, piece);
            if (result != static_cast<int>(piece)) {
                // Progress hides the error: once a piece has gone through, the result is the byte
                // count, so callers must compare it with `count` to notice a failure.
                return done > 0 ? static_cast<int>(done) : (result < 0 ? result : kMonBadLength);
            }
        }
        done += piece;
    }
    return static_cast<int>(done);
}

int mon_write_block(TtyLink* link, uint16_t high, uint32_t low, const void* buffer, uint32_t count)
{
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t piece = std::min(kMonPieceBytes, count - done);
        const uint32_t at = low + done;
        int result = mon_write(link, high, at, bytes + done, piece);
        if (result != static_cast<int>(piece)) {
            // Only a lone word at the jump address counts as a jump; a larger piece is retried
            // like ordinary data.
            const bool jump = piece == 4 && high == kRegisterSpaceHigh && IsJumpWord(at);
            if (jump && result <= kMonStatusBase) {
                // The monitor answered that it refuses the jump: it stays.
                return done > 0 ? static_cast<int>(done) : result;
            }
            // Unlike in mon_read_block, the result matters here: getting the code back shows that
            // the monitor answers again.
            const bool back = mon_resync(link, kBlockResyncCode) == kBlockResyncCode;
            // Writing the jump word again would restart the monitor twice.
            result = jump && back ? static_cast<int>(piece)
                                  : mon_write(link, high, at, bytes + done, piece);
            if (result != static_cast<int>(piece)) {
                return done > 0 ? static_cast<int>(done) : (result < 0 ? result : kMonBadLength);
            }
        }
        done += piece;
    }
    return static_cast<int>(done);
}

}  // namespace Quilvex2::Firmware
