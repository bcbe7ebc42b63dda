// The serial boot monitor's line protocol: read ("R") and write ("W")
// commands protected by CRC-16/XMODEM, and the resynchronisation that brings
// the line back to a known state after any error. Whatever the monitor sends
// is untrusted: every read is bounded, every text terminated, every reply's
// CRC and length fields checked before a byte of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// Result codes of the protocol functions; zero or more is bytes transferred.
constexpr int kMonTimeout = -1;         // time-out, nothing received
constexpr int kMonTimeoutInLine = -2;   // time-out inside a line
constexpr int kMonInvalid = -3;         // invalid request, or a reply line too long
constexpr int kMonRequestTooLong = -4;  // write request longer than kMonRequestMax
constexpr int kMonShortWrite = -5;      // the request was not written completely
constexpr int kMonBadReply = -6;        // reply not parseable, or the wrong letter
constexpr int kMonBadCrc = -7;
constexpr int kMonBadLength = -8;  // reply length fields inconsistent
/// A read or write error, or end of file: the line is closed or gone.
constexpr int kMonLineFailed = -9;
constexpr int kMonResyncFailed = -98;
constexpr int kMonNoPort = -99;
/// The monitor's status n (not 0) comes back as kMonStatusBase - n.
constexpr int kMonStatusBase = -1000;

/// Largest transfer of one "R" or "W" command.
constexpr uint32_t kMonPieceBytes = 256;
/// Size of a reply line buffer; a line is cut one below.
constexpr size_t kMonLineBytes = 1024;
/// Longest write request, in characters.
constexpr size_t kMonRequestMax = 1022;
/// Words a read reply may carry: status, count, a piece of data, CRC, and room.
constexpr int kMonReadReplyWords = 70;

/// The serial line to a boot monitor: its descriptor (not owned) and the
/// bytes read ahead of the current position.
struct TtyLink {
    explicit TtyLink(int fd = -1) : fd(fd) {}
    int fd;
    uint8_t ahead[4096] = {};
    size_t aheadStart = 0;
    size_t aheadEnd = 0;
};

/// The next byte (0..255), kMonTimeout when none comes within `timeoutMs`
/// of engine time, or kMonLineFailed.
int tty_getraw(TtyLink& link, int timeoutMs);
/// One line without its end into `buffer` (always terminated): its length,
/// kMonTimeout, kMonTimeoutInLine, kMonInvalid when it reaches size - 1
/// characters (cut there), or kMonLineFailed. Empty lines and NUL bytes are
/// skipped; `firstTimeoutMs` applies while the line is shorter than 5.
int tty_getline(TtyLink& link, char* buffer, size_t size, int firstTimeoutMs);
/// Writes all of `data`: its length, fewer bytes when the line stays full,
/// or kMonLineFailed.
int tty_write(TtyLink& link, const void* data, size_t length);

/// One diagnostic line: "FW:RX:", the tag, the text quoted with escapes;
/// `length` < 0 takes the text up to its terminator.
void mon_trace(FILE* stream, const char* text, int length, const char* tag);
/// Splits "L w0 w1 ..." into the letter and hexadecimal words: the word
/// count, or -1 empty, -2 a bad number, -3 more than `maxWords` words.
int mon_parse_reply(const char* line, char* letter, uint32_t* words, int maxWords);
/// Parses a reply, checks its letter and its CRC (the last word): the word
/// count including the CRC, or kMonBadReply or kMonBadCrc.
int mon_decode_reply(const char* line, char letter, uint32_t* words, int maxWords);
/// Checks a read reply of at most `requested` bytes and unpacks its data
/// (least significant byte of each word first): 0, or kMonBadReply,
/// kMonBadCrc or kMonBadLength. `data` takes up to `requested` bytes.
int mon_decode_read_reply(const char* line, uint32_t requested, uint32_t* status, uint8_t* data,
                          uint32_t* count);
/// Formats "R high low count crc\n" into `out`: its length, or kMonInvalid
/// when `size` is too small.
int mon_format_read_request(char* out, size_t size, uint16_t high, uint32_t low, uint32_t count);

/// Brings the line back to a known state: `code` once it is, else `code`
/// when negative or kMonResyncFailed (kMonNoPort without a line).
int mon_resync(TtyLink* link, int code);
/// One read of at most kMonPieceBytes (a multiple of 4): bytes read or a code.
int mon_read(TtyLink* link, uint16_t high, uint32_t low, void* buffer, uint32_t count);
/// One write of at most kMonPieceBytes (a multiple of 4): bytes written or a code.
int mon_write(TtyLink* link, uint16_t high, uint32_t low, const void* buffer, uint32_t count);
/// Transfers of any size in pieces of kMonPieceBytes, each retried once
/// after a resynchronisation: bytes done, or a code when none were.
int mon_read_block(TtyLink* link, uint16_t high, uint32_t low, void* buffer, uint32_t count);
int mon_write_block(TtyLink* link, uint16_t high, uint32_t low, const void* buffer, uint32_t count);

}  // namespace Quilvex2::Firmware
