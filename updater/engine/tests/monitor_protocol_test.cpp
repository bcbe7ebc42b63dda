// The serial monitor protocol's parsing and line reading alone: replies as
// text, lines from pipes, no monitor behind them.
#include "updater/engine/monitor_protocol.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "updater/engine/engine_clock.h"
#include "updater/engine/tests/monitor_line.h"

namespace {

using namespace Quilvex2::Firmware;

std::string Reply(char letter, const std::vector<uint32_t>& words)
{
    return test_support::MonitorLine(letter, words);
}

TEST(MonitorReply, ParsesTheLetterAndHexWordsAndRefusesAnythingElse)
{
    // A result of zero or more is the number of words after the letter; -1 means nothing but
    // blanks, -2 text that does not parse and -3 more words than maxWords. The CRC counts as an
    // ordinary word here and is not verified, so the first case gives 4.
    const struct {
        const char* line;
        int maxWords;
        int result;
        char letter;
        std::vector<uint32_t> words;
    } cases[] = {
        {"R 0 4 11223344 abcd", 8, 4, 'R', {0, 4, 0x11223344, 0xABCD}},
        {"  W\t0\tFfFf  ", 8, 2, 'W', {0, 0xFFFF}},
        {"R", 8, 0, 'R', {}},
        {"", 8, -1, 0, {}},
        {" \t ", 8, -1, 0, {}},
        {"R 0 zz", 8, -2, 'R', {}},
        {"R 0 12-4", 8, -2, 'R', {}},
        {"R 123456789", 8, -2, 'R', {}},  // more than 32 bits
        {"R5 0", 8, -2, 'R', {}},
        {"FW:58:0-101", 8, -2, 'F', {}},
        {"R 1 2 3", 2, -3, 'R', {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        char letter = 0;
        // The array has 8 places, so no case may use a larger maxWords.
        uint32_t words[8] = {};
        const int result = mon_parse_reply(c.line, &letter, words, c.maxWords);
        ASSERT_EQ(result, c.result);
        // After a refusal neither the letter nor the words are compared, whatever the table lists
        // for them.
        if (result >= 0) {
            EXPECT_EQ(letter, c.letter);
            EXPECT_EQ(std::vector<uint32_t>(words, words + result), c.words);
        }
    }
}

TEST(MonitorReply, ReadReplyIsCheckedBeforeAByteOfItIsUsed)
{
    const std::string good = Reply('R', {0, 4, 0x11223344});
    std::string wrongCrc = good;
    // Only the last hex digit changes, so the line still parses and the CRC comparison alone can
    // refuse it.
    wrongCrc.back() = wrongCrc.back() == '0' ? '1' : '0';
    // A result of 0 means that the reply was well formed, not that the read worked: the monitor's
    // status 5 comes back with result 0 and no data, so a caller has to look at both. The bad
    // length cases made by Reply carry a correct CRC, which leaves the count as the reason for
    // refusal.
    const struct {
        const char* name;
        std::string line;
        uint32_t requested;
        int result;
        uint32_t status;
        std::vector<uint8_t> data;
    } cases[] = {
        // Data words become bytes least significant first.
        {"one word", good, 4, 0, 0, {0x44, 0x33, 0x22, 0x11}},
        {"fewer than asked", good, 8, 0, 0, {0x44, 0x33, 0x22, 0x11}},
        {"monitor status", Reply('R', {5, 0}), 4, 0, 5, {}},
        {"wrong CRC", wrongCrc, 4, kMonBadCrc, 0, {}},
        {"write reply", Reply('W', {0}), 4, kMonBadReply, 0, {}},
        {"not a reply", "FW:58:0-101", 4, kMonBadReply, 0, {}},
        {"more than asked", Reply('R', {0, 8, 1, 2}), 4, kMonBadLength, 0, {}},
        {"count without data", Reply('R', {0, 4}), 4, kMonBadLength, 0, {}},
        {"data beyond count", Reply('R', {0, 0, 7}), 4, kMonBadLength, 0, {}},
        {"too short", Reply('R', {0}), 4, kMonBadLength, 0, {}},
        {"letter only", "R", 4, kMonBadLength, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at 99 shows that a decoded reply sets both values, even when they are zero.
        uint32_t status = 99;
        uint32_t count = 99;
        uint8_t data[kMonPieceBytes] = {};
        ASSERT_EQ(mon_decode_read_reply(c.line.c_str(), c.requested, &status, data, &count),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(std::vector<uint8_t>(data, data + count), c.data);
        }
    }
}

TEST(MonitorReply, ReadRequestCarriesItsCrc)
{
    char request[64];
    const int length = mon_format_read_request(request, sizeof request, 0xFFFF, 0xF000040C, 4);
    const std::string expected = Reply('R', {0xFFFF, 0xF000040C, 4}) + "\n";
    EXPECT_EQ(std::string(request), expected);
    // The length returned includes the newline but not the closing NUL.
    EXPECT_EQ(length, static_cast<int>(expected.size()));
    // A buffer too small for the whole request gives an error code and not the length of a
    // shortened line.
    EXPECT_EQ(mon_format_read_request(request, 8, 0xFFFF, 0xF000040C, 4), kMonInvalid);
}

// A pipe whose write end the test feeds and may close.
class Pipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Engine waits shrink to a twentieth, so the tests that let a time-out run its full course
        // end soon. The scale outlives the test and is set back in TearDown.
        set_engine_time_scale(0.05);
        ASSERT_EQ(pipe(ends_), 0);
        // Reading an empty pipe then returns at once and does not block, which leaves the waiting
        // to the line reader and its time-out.
        fcntl(ends_[0], F_SETFL, O_NONBLOCK);
    }
    void TearDown() override
    {
        close(ends_[0]);
        CloseWriteEnd();
        set_engine_time_scale(1);
    }
    void Feed(const std::string& bytes)
    {
        // Nothing reads while this writes, so the text has to fit in the pipe's own buffer; the
        // longest here is 1104 bytes.
        ASSERT_EQ(write(ends_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void CloseWriteEnd()
    {
        // The mark of -1 lets TearDown call this again after a test has closed the end itself,
        // without closing a descriptor number that may since belong to something else.
        if (ends_[1] >= 0) {
            close(ends_[1]);
            ends_[1] = -1;
        }
    }
    int ReadEnd() const { return ends_[0]; }

private:
    int ends_[2] = {-1, -1};
};

TEST_F(Pipe, LinesSkipBlankLinesAndNulBytesAndEndAtEitherLineEnd)
{
    // The length is given because the text contains a NUL, at which a plain string literal would
    // stop; the 21 bytes include it.
    Feed(std::string("\r\n\nab\0c\r\nsecond\nthird", 21));
    TtyLink link(ReadEnd());
    char line[kMonLineBytes];
    testing::internal::CaptureStderr();
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), 3);
    EXPECT_STREQ(line, "abc");
    // The carriage return already ended the line before, so the newline after it counts as a blank
    // line and is skipped.
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), 6);
    EXPECT_STREQ(line, "second");
    // No line end: a time-out inside the line, which is kept and traced.
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), kMonTimeoutInLine);
    EXPECT_STREQ(line, "third");
    // The unfinished text was handed out with the time-out before, so this call starts with
    // nothing.
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), kMonTimeout);
    EXPECT_STREQ(line, "");
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_NE(trace.find("FW:RX:TO:\"third\" [5]\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("FW:RX:TO:\"\" [0]\n"), std::string::npos) << trace;
}

TEST_F(Pipe, EveryLineReadIsBoundedByItsBuffer)
{
    const std::string longLine(1100, 'x');
    Feed(longLine + "\nok\n");
    TtyLink link(ReadEnd());
    // The buffer's size, not a size the reader assumes, bounds the line.
    char small[8];
    // The filling makes a missing NUL visible: the 8 bytes have to hold 7 characters and the
    // terminator.
    std::memset(small, '#', sizeof small);
    EXPECT_EQ(tty_getline(link, small, sizeof small, 1000), kMonInvalid);
    EXPECT_EQ(std::string(small), std::string(7, 'x'));
    // The usual buffer cuts a line at 1023 characters.
    char line[kMonLineBytes];
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), kMonInvalid);
    EXPECT_EQ(std::strlen(line), kMonLineBytes - 1);
    // A line that is too long is not thrown away but continues in the next call. After 7 and 1023
    // characters, 70 are left, and they end at the newline like any normal line.
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), 1100 - 7 - 1023);
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), 2);
    EXPECT_STREQ(line, "ok");
    // A buffer of one byte has room for the NUL alone and is refused.
    EXPECT_EQ(tty_getline(link, line, 1, 1000), kMonInvalid);
}

TEST_F(Pipe, EndOfFileAndReadErrorsComeBackAsCodes)
{
    Feed("partial");
    CloseWriteEnd();
    TtyLink link(ReadEnd());
    char line[kMonLineBytes];
    testing::internal::CaptureStderr();
    // The end of the file inside a line is reported as a failure, not as a finished line, but the
    // text read so far stays in the buffer.
    EXPECT_EQ(tty_getline(link, line, sizeof line, 1000), kMonLineFailed);
    EXPECT_STREQ(line, "partial");
    EXPECT_EQ(tty_getraw(link, 1000), kMonLineFailed);

    // A descriptor that cannot be read: an error code, and the process lives on.
    const int directory = open("/", O_RDONLY | O_DIRECTORY);
    // Opening a directory for reading succeeds, while read() on it fails, which gives a real read
    // error on a valid descriptor.
    ASSERT_GE(directory, 0);
    TtyLink unreadable(directory);
    EXPECT_EQ(tty_getraw(unreadable, 1000), kMonLineFailed);
    close(directory);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("tty_getraw(): read failed\n"), std::string::npos) << errors;
    TtyLink none;
    // A link made without a descriptor fails with the same code.
    EXPECT_EQ(tty_getraw(none, 1000), kMonLineFailed);
}

TEST(MonitorTrace, QuotesTheTextWithEscapesAndTheLength)
{
    // A length of 2 prints just the first two characters, and -1 prints the text up to its NUL.
    // Control characters without a short escape become three octal digits, so 0x7F is 177, and a
    // null text prints as NULL without quotes.
    const struct {
        const char* text;
        int length;
        const char* tag;
        const char* expected;
    } cases[] = {
        {"a\"b\t\n\r\x01\x7F~", 9, "TO", "FW:RX:TO:\"a\\\"b\\t\\n\\r\\001\\177~\" [9]\n"},
        {"abc", 2, nullptr, "FW:RX:\"ab\"\n"},
        {"abc", -1, nullptr, "FW:RX:\"abc\" [-1]\n"},
        {nullptr, 0, "FLUSH", "FW:RX:FLUSH:NULL [0]\n"},
    };
    for (const auto& c : cases) {
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        mon_trace(stream, c.text, c.length, c.tag);
        // The stream has to be closed before buffer and size are used, since they are only valid
        // after a flush or close. The memory then belongs to the test, which frees it.
        std::fclose(stream);
        EXPECT_EQ(std::string(buffer, size), c.expected);
        std::free(buffer);
    }
}

}  // namespace
