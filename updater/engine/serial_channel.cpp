// The serial channel: the boot monitor's text protocol on a raw serial port.
#include <cstdint>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "updater/engine/device_channel.h"
#include "updater/engine/monitor_protocol.h"

namespace Quilvex2::Firmware {
namespace {

constexpr int kMonitorBaud = 115200;

struct BaudRate {
    int baud;
    speed_t speed;
};
// termios takes speed codes rather than plain numbers, so this table is also the list of accepted
// rates. A rate missing here, such as 14400, makes tty_open return -1.
constexpr BaudRate kBaudRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {576000, B576000}, {921600, B921600},
};

// Owns the descriptor it is given and closes it on destruction, so nobody else may close it.
// Transfers hand the monitor protocol's result codes back unchanged.
class SerialChannel final : public DeviceChannel {
public:
    explicit SerialChannel(int fd) : link_(fd) {}
    ~SerialChannel() override { close(link_.fd); }

    int ReadBlock(uint16_t high, uint32_t low, void* buffer, uint32_t count) override
    {
        return mon_read_block(&link_, high, low, buffer, count);
    }
    int WriteBlock(uint16_t high, uint32_t low, const void* buffer, uint32_t count) override
    {
        return mon_write_block(&link_, high, low, buffer, count);
    }
    // The base code itself counts as a refusal; codes above it do not.
    bool Refuses(int code) const override { return code <= kMonStatusBase; }
    // The protocol splits any block into its own pieces.
    uint32_t MaxBlockBytes() const override { return 0xFFFFFFFC; }
    int TtyFd() const override { return link_.fd; }

private:
    TtyLink link_;
};

}  // namespace

int tty_open(const char* path, int baud)
{
    // The rate is looked up before the port is opened, so an unsupported one leaves the device
    // untouched.
    const BaudRate* rate = nullptr;
    for (const BaudRate& candidate : kBaudRates) {
        if (candidate.baud == baud) {
            rate = &candidate;
        }
    }
    if (path == nullptr || rate == nullptr) {
        return -1;
    }
    // Never the controlling terminal; non-blocking, because every wait on the
    // line has a time-out of its own.
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // Starts from the port's current settings, because cfmakeraw changes only some flags; the
    // others, such as CSTOPB, stay as found.
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        close(fd);
        return -1;
    }
    cfmakeraw(&settings);
    if (cfsetispeed(&settings, rate->speed) != 0 || cfsetospeed(&settings, rate->speed) != 0 ||
        tcsetattr(fd, TCSANOW, &settings) != 0) {
        // No channel owns the descriptor yet, so each failure path has to close it here.
        close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<DeviceChannel> open_serial_channel(const std::string& path)
{
    const int fd = tty_open(path.c_str(), kMonitorBaud);
    if (fd < 0) {
        return nullptr;
    }
    // From here the channel owns the descriptor.
    return std::make_unique<SerialChannel>(fd);
}

}  // namespace Quilvex2::Firmware
