// The small termios port class under the serial-link cameras: open and
// configure a USB serial adapter, change its settings one at a time, write
// and read with short, bounded waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <termios.h>

#include "core/common/private.h"

namespace Quilvex2::Firmware {

/// One serial port. Operations return 1 on success and -1 on failure unless
/// noted; while error reporting is on, a failure prints its message with the
/// system's error text on standard error.
class SerialPortLinux {
public:
    explicit SerialPortLinux(const std::string& path);
    /// Restores the settings found at opening and closes the port.
    ~SerialPortLinux();
    SerialPortLinux(const SerialPortLinux&) = delete;
    SerialPortLinux& operator=(const SerialPortLinux&) = delete;

    /// Opens the port and configures it: 9600 baud, no parity, two stop
    /// bits, 8 data bits, raw input with reads returning after 0.1 s.
    int init();
    int SetOptions(const termios& settings);
    int SetBaudRate(speed_t speed);
    /// Character size 5 to 8 bits (any other value: 8); two stop bits when
    /// `stopBits` is 2, else one.
    int SetParityDataStop(bool parity, int stopBits, int dataBits);
    /// VMIN and VTIME (tenths of a second).
    int SetReadTimeouts(int minimumCharacters, int timeoutTenths);
    int SetBufferSizes(const termios& settings);
    int SetFlowControl(const termios& settings);
    int SetWriteTimeouts(const termios& settings);
    /// Writes `count` bytes: the count, or -1.
    int writePort(const void* bytes, size_t count);
    /// Writes the text followed by CR LF.
    int writePort(const char* text);
    /// Reads up to 8 bytes into the port's own buffer: the count, or -1.
    int ReadPort();
    /// Waits at most a microsecond for input, then reads: `n` only when
    /// exactly `n` bytes came, else -1.
    int ReadCommBlock(void* buffer, size_t n);
    /// Discards pending input and output.
    void flush();

    void SetReportErrors(bool on) { reportErrors_ = on; }
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

private:
    int Fail(const char* message) const;
    int Apply(const char* message);

    // -1 while closed (0 is a descriptor like any other).
    int fd_ = -1;
    std::string path_;
    termios savedSettings_{};
    termios workingSettings_{};
    bool reportErrors_ = true;
    uint8_t readBuffer_[8] = {};
};

}  // namespace Quilvex2::Firmware
