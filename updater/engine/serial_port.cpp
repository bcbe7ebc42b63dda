/*
 * Drives one serial port through a working copy of its termios settings. The setters edit that
 * copy and send the whole of it through Apply, so changes add up from call to call. init must open
 * the port first; it also keeps the settings it found, which the destructor puts back before
 * closing. Failures go through Fail, which prints the message if reporting is on and returns -1.
 */
#include "updater/engine/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

namespace Quilvex2::Firmware {
namespace {

// Practically a poll: input has to be there already, or arrive at once, for ReadCommBlock to
// succeed.
constexpr int kWaitForInputUs = 1;

}  // namespace

SerialPortLinux::SerialPortLinux(const std::string& path) : path_(path)
{}

SerialPortLinux::~SerialPortLinux()
{
    if (fd_ < 0) {
        return;
    }
    // The settings go back while the descriptor is still open; after close there would be nothing
    // to apply them to.
    const bool restored = tcsetattr(fd_, TCSANOW, &savedSettings_) == 0;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    if (restored && closed) {
        path_.clear();
    } else {
        Fail("SerialPortLinux::~SerialPortLinux - Unable to close serial port.\n");
    }
}

// perror prints the text for the current errno, so call this before anything else can change it.
// The constant -1 lets callers write "return Fail(...)".
int SerialPortLinux::Fail(const char* message) const
{
    if (reportErrors_) {
        std::perror(message);
    }
    return -1;
}

// tcsetattr reports success if it could make even one of the requested changes, so 1 does not
// prove that the port took them all.
int SerialPortLinux::Apply(const char* message)
{
    if (fd_ < 0 || tcsetattr(fd_, TCSANOW, &workingSettings_) != 0) {
        return Fail(message);
    }
    return 1;
}

int SerialPortLinux::init()
{
    constexpr const char* kMessage = "SerialPortLinux::init - Unable to initialize serial port.\n";
    // A second init would overwrite savedSettings_ with already modified settings and lose the
    // open descriptor.
    if (fd_ >= 0) {
        return Fail(kMessage);
    }
    // Never the controlling terminal, and no wait for a carrier the adapter
    // may never raise; then blocking again for the reads.
    const int fd = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NDELAY | O_CLOEXEC);
    if (fd < 0) {
        return Fail(kMessage);
    }
    // Only O_NONBLOCK is removed and the other status flags stay. With it set, a read without
    // input would fail at once with EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        tcgetattr(fd, &savedSettings_) != 0) {
        // close may change errno; the saved value makes the message show the original cause.
        const int saved = errno;
        close(fd);
        errno = saved;
        return Fail(kMessage);
    }
    // The object owns the port from here on. If a later step fails, fd_ stays set and the
    // destructor restores and closes.
    fd_ = fd;
    workingSettings_ = savedSettings_;
    workingSettings_.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
    workingSettings_.c_oflag |= ONLCR;
    workingSettings_.c_lflag = ICANON;
    if (Apply(kMessage) < 0 || SetBaudRate(B9600) < 0 || SetParityDataStop(false, 2, 8) < 0 ||
        SetReadTimeouts(0, 1) < 0) {
        return Fail(kMessage);
    }
    // CREAD enables the receiver and CLOCAL ignores the modem control lines. The earlier calls
    // have already sent the copy without this edit, so it needs an Apply of its own.
    workingSettings_.c_cflag |= CREAD | CLOCAL;
    return Apply(kMessage);
}

// Replaces the whole working copy: anything set earlier through the other setters is lost unless
// `settings` contains it.
int SerialPortLinux::SetOptions(const termios& settings)
{
    workingSettings_ = settings;
    return Apply("SerialPortLinux::SetOptions - Unable to set options.\n");
}

int SerialPortLinux::SetBaudRate(speed_t speed)
{
    constexpr const char* kMessage =
        "SerialPortLinux::SetBaudRate - Unable to set baud rate on serial port.\n";
    // These calls edit only the copy. A speed code they reject therefore never reaches the port.
    if (cfsetispeed(&workingSettings_, speed) != 0 || cfsetospeed(&workingSettings_, speed) != 0) {
        return Fail(kMessage);
    }
    return Apply(kMessage);
}

int SerialPortLinux::SetParityDataStop(bool parity, int stopBits, int dataBits)
{
    tcflag_t& flags = workingSettings_.c_cflag;
    // PARODD is left alone, so enabling parity gives odd or even according to what the working
    // copy already holds.
    if (parity) {
        flags |= PARENB;
    } else {
        flags &= ~static_cast<tcflag_t>(PARENB);
    }
    if (stopBits == 2) {
        flags |= CSTOPB;
    } else {
        flags &= ~static_cast<tcflag_t>(CSTOPB);
    }
    // The size is a field of several bits, so it is cleared first. On Linux CS8 | CS7 is still
    // CS8, and a change from 8 to 7 bits would have no effect.
    flags &= ~static_cast<tcflag_t>(CSIZE);
    switch (dataBits) {
    case 5:
        flags |= CS5;
        break;
    case 6:
        flags |= CS6;
        break;
    case 7:
        flags |= CS7;
        break;
    default:
        flags |= CS8;
        break;
    }
    return Apply(
        "SerialPortLinux::SetParityDataStop - Unable to set parity data on serial port.\n");
}

int SerialPortLinux::SetReadTimeouts(int minimumCharacters, int timeoutTenths)
{
    // Both values must fit in 0 to 255, since the control characters are single bytes.
    workingSettings_.c_cc[VMIN] = static_cast<cc_t>(minimumCharacters);
    workingSettings_.c_cc[VTIME] = static_cast<cc_t>(timeoutTenths);
    return Apply(
        "SerialPortLinux::SetReadTimeouts - Unable to set read timeouts on serial port.\n");
}

int SerialPortLinux::SetBufferSizes(const termios& settings)
{
    // Like SetOptions, this replaces every setting, baud rate and parity included.
    workingSettings_ = settings;
    return Apply("SerialPortLinux::SetBufferSizes - Unable to set buffer sizes on serial port.\n");
}

int SerialPortLinux::SetFlowControl(const termios& settings)
{
    workingSettings_ = settings;
    return Apply("SerialPortLinux::SetFlowControl - Unable to set baud rate on serial port.\n");
}

int SerialPortLinux::SetWriteTimeouts(const termios& settings)
{
    workingSettings_ = settings;
    return Apply(
        "SerialPortLinux::SetWriteTimeouts - Unable to set write timeouts on serial port.\n");
}

int SerialPortLinux::writePort(const void* bytes, size_t count)
{
    constexpr const char* kMessage =
        "SerialPortLinux::writePort - Unable to write to serial port.\n";
    // A null pointer is accepted with a count of zero; the loop is then skipped and 0 returned.
    if (fd_ < 0 || (bytes == nullptr && count != 0)) {
        return Fail(kMessage);
    }
    const auto* at = static_cast<const uint8_t*>(bytes);
    size_t left = count;
    // write may take only part of the data: if it takes 6 of 10 bytes, the next round sends the
    // remaining 4. An interrupted call is repeated, while a result of 0 ends in failure instead of
    // looping forever.
    while (left > 0) {
        const ssize_t written = write(fd_, at, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return Fail(kMessage);
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return static_cast<int>(count);
}

int SerialPortLinux::writePort(const char* text)
{
    if (text == nullptr || writePort(text, std::strlen(text)) < 0) {
        return -1;
    }
    // The line ending is a separate write, so on failure here the text has already gone out. Empty
    // text sends just the ending.
    return writePort("\r\n", 2) < 0 ? -1 : 1;
}

int SerialPortLinux::ReadPort()
{
    // A closed port is treated as a failed read. A result of 0 is no error and is returned as the
    // count.
    const ssize_t got = fd_ < 0 ? -1 : read(fd_, readBuffer_, sizeof readBuffer_);
    if (got < 0) {
        return Fail("SerialPortLinux::ReadPort - Unable to read serial port.\n");
    }
    return static_cast<int>(got);
}

int SerialPortLinux::ReadCommBlock(void* buffer, size_t n)
{
    // FD_SET on a descriptor of FD_SETSIZE or more would write outside the set.
    if (fd_ < 0 || buffer == nullptr || fd_ >= FD_SETSIZE) {
        return Fail("SerialPortLinux::ReadCommBlock - Unable to select to serial port.\n");
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(fd_, &ready);
    timeval wait{0, kWaitForInputUs};
    // select returns 0 on time-out, which counts as failure just like -1.
    if (select(fd_ + 1, &ready, nullptr, nullptr, &wait) <= 0) {
        return Fail("SerialPortLinux::ReadCommBlock - Unable to select to serial port.\n");
    }
    // One read only, with no second try for the rest: if 5 of 8 bytes come, the result is -1, yet
    // those 5 are consumed and lie in `buffer`.
    const ssize_t got = read(fd_, buffer, n);
    if (got < 0 || static_cast<size_t>(got) != n) {
        return Fail("SerialPortLinux::ReadCommBlock - Unable to read to serial port.\n");
    }
    return static_cast<int>(n);
}

void SerialPortLinux::flush()
{
    // Output not yet transmitted is dropped too, so a flush right after a write can cut off what
    // was just written.
    if (fd_ >= 0) {
        tcflush(fd_, TCIOFLUSH);
    }
}

}  // namespace Quilvex2::Firmware
