// Serial-link cameras and misbehaving serial devices for the updater's
// tests, each on a pseudo-terminal that the serial-port path setting names:
// the setting points at links named like the ports in a directory of the
// test, so nothing goes under /dev.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/monitor/sim_serial_camera.h"
#include "updater/engine/device.h"

namespace Quilvex2::Firmware::test_support {

/// A serial-link camera's answer to one command-mode line, read from its
/// line at `path`.
inline std::string AskCommandMode(const std::string& path, const std::string& command)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::string line = command + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    std::string answer;
    char c = 0;
    pollfd ready{fd, POLLIN, 0};
    while (answer.find('\n') == std::string::npos && poll(&ready, 1, 5000) == 1 &&
           read(fd, &c, 1) == 1) {
        answer += c;
    }
    close(fd);
    return answer.substr(0, answer.find_first_of("\r\n"));
}

/// The serial-port path setting pointed at a directory of the test.
class SerialPorts {
public:
    SerialPorts()
    {
        char pattern[] = "/tmp/qv2-ports-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            dir_ = pattern;
        }
        set_serial_port_pattern(dir_ + "/ttyUSB%u");
    }
    ~SerialPorts()
    {
        set_serial_port_pattern("/dev/ttyUSB%u");
        std::system(("rm -rf " + dir_).c_str());
    }
    /// Makes port `number` the device at `path`.
    void Link(uint32_t number, const std::string& path)
    {
        const std::string port = serial_port_path(number);
        unlink(port.c_str());
        EXPECT_EQ(symlink(path.c_str(), port.c_str()), 0) << port;
    }
    const std::string& Dir() const { return dir_; }
    std::string Pattern() const { return dir_ + "/ttyUSB%u"; }

private:
    std::string dir_;
};

/// What a misbehaving device answers to each line it is sent.
enum class Misbehaviour {
    Silent,   // nothing, ever
    Garbage,  // a burst of bytes that are no reply, several lines long
    Half,     // the first half of a monitor reply, never the rest
    Babble,   // an endless stream of bytes, lines or not
};

/// A device on a pseudo-terminal that is no camera.
class MisbehavingDevice {
public:
    explicit MisbehavingDevice(Misbehaviour how) : how_(how)
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(grantpt(master_), 0);
        EXPECT_EQ(unlockpt(master_), 0);
        path_ = ptsname(master_);
        // Keeps the line up while the code under test opens and closes it.
        held_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        thread_ = std::thread([this] { Serve(); });
    }
    ~MisbehavingDevice()
    {
        stop_ = true;
        thread_.join();
        close(held_);
        close(master_);
    }
    const std::string& Path() const { return path_; }
    /// Lines the device was sent.
    int LinesSeen() const { return lines_.load(); }

private:
    void Serve()
    {
        std::string garbage;
        for (int i = 0; i < 300; ++i) {
            garbage += static_cast<char>(i % 7 == 6 ? '\n' : 0x21 + (i * 37) % 90);
        }
        while (!stop_) {
            pollfd ready{master_, POLLIN, 0};
            if (how_ == Misbehaviour::Babble) {
                ssize_t ignored = write(master_, garbage.data(), 64);
                (void)ignored;
            }
            if (poll(&ready, 1, 5) != 1 || (ready.revents & POLLIN) == 0) {
                continue;
            }
            char buffer[256];
            const ssize_t got = read(master_, buffer, sizeof buffer);
            for (ssize_t i = 0; i < got; ++i) {
                if (buffer[i] != '\n') {
                    continue;
                }
                ++lines_;
                std::string reply;
                if (how_ == Misbehaviour::Garbage) {
                    reply = garbage;
                } else if (how_ == Misbehaviour::Half) {
                    reply = "R 0 4 2d5";
                }
                if (!reply.empty()) {
                    ssize_t ignored = write(master_, reply.data(), reply.size());
                    (void)ignored;
                }
            }
        }
    }

    Misbehaviour how_;
    int master_ = -1;
    int held_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::atomic<int> lines_{0};
    std::thread thread_;
};

/// A serial-link camera with its boot monitor.
struct SerialLinkCamera {
    static sim::SimBootMonitorOptions QuickMonitor()
    {
        sim::SimBootMonitorOptions options;
        options.restartMs = 5;
        options.erasePolls = 1;
        return options;
    }

    explicit SerialLinkCamera(uint32_t serial, bool commandMode = true,
                              sim::SimSerialOptions options = {},
                              sim::SimBootMonitorOptions monitorOptions = QuickMonitor())
    {
        sim::CameraIdentity identity;
        identity.serialNumber = serial;
        camera = std::make_unique<sim::SimCamera>(identity);
        monitor = std::make_unique<sim::SimBootMonitor>(*camera, monitorOptions);
        monitor->AnswerJump(false);
        options.commandMode = commandMode;
        line = std::make_unique<sim::SimSerialCamera>(*camera, *monitor, options);
    }
    ~SerialLinkCamera()
    {
        line.reset();
        monitor.reset();
        camera.reset();
    }
    std::unique_ptr<sim::SimCamera> camera;
    std::unique_ptr<sim::SimBootMonitor> monitor;
    std::unique_ptr<sim::SimSerialCamera> line;
};

}  // namespace Quilvex2::Firmware::test_support
