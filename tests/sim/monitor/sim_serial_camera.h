// A serial-link camera on a pseudo-terminal: a thread of the test bed serves
// the master side; the code under test opens the slave path as it would a
// USB serial port. In camera-command mode (the camera's firmware runs) the
// camera answers its short text commands; in monitor mode its boot monitor
// speaks the "R"/"W" line protocol with CRC-16/XMODEM and answers the
// resynchronisation. Requests go to a SimCamera carrying a SimBootMonitor.
// The protocol is encoded and checked here by code of its own, never the
// engine's, so that a fault cannot hide on both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "tests/sim/monitor/sim_boot_monitor.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// What the camera does to one of its replies, instead of sending it plainly.
enum class SerialReplyFault {
    Drop,        // nothing is sent
    CorruptCrc,  // the reply's last word is one off
    Split,       // the first splitAt bytes (half when 0), a pause of pauseMs, the rest
    Replace,     // `text` goes out instead, as it stands
    Status,      // a monitor reply with status `status` and no data; nothing is accessed
};

struct SerialReplyScript {
    SerialReplyScript(SerialReplyFault fault = SerialReplyFault::Drop, uint32_t pauseMs = 50,
                      std::string text = {}, uint32_t status = 0, size_t splitAt = 0)
        : fault(fault), pauseMs(pauseMs), text(std::move(text)), status(status), splitAt(splitAt)
    {}
    SerialReplyFault fault;
    uint32_t pauseMs;
    std::string text;
    uint32_t status;
    size_t splitAt;
};

/// How "dfv" tells the version word of the firmware in flash (when the
/// monitor has a firmware address): upper-case hexadecimal.
std::string FirmwareVersionText(uint32_t version);

struct SimSerialOptions {
    /// Start with the camera's firmware running (command mode) instead of
    /// its boot monitor.
    bool commandMode = false;
    std::string companyName = Settings::kMakerCompanyName;
    std::string model = "Sim Serial Camera";
    /// Answered to "dfv" unless the monitor knows the firmware in flash.
    std::string firmwareVersion = "1.0.0";
    std::string buildDate = "Jan  1 2024";
    /// Keep every line received (Lines()); off for long runs.
    bool recordLines = true;
};

class SimSerialCamera {
public:
    /// Monitor statuses of refused requests: the access was refused, the
    /// request's CRC was wrong, the request was malformed.
    static constexpr uint32_t kStatusRefused = 1;
    static constexpr uint32_t kStatusBadCrc = 2;
    static constexpr uint32_t kStatusMalformed = 3;
    /// The monitor's two-line answer to a line it does not know ("X" among them).
    static constexpr const char* kUnknownAnswer = "FW:58:0-101";
    static constexpr const char* kUnknownAnswerSecond = "FW:58:1-ready";

    SimSerialCamera(SimCamera& camera, SimBootMonitor& monitor, SimSerialOptions options = {});
    ~SimSerialCamera();
    SimSerialCamera(const SimSerialCamera&) = delete;
    SimSerialCamera& operator=(const SimSerialCamera&) = delete;

    /// The slave side of the pseudo-terminal, for the code under test to open.
    const std::string& Path() const { return path_; }
    /// Appends one script for a coming reply; each reply takes the oldest.
    void ScriptReply(SerialReplyScript script);
    /// The line vanishes: both sides of the pseudo-terminal are closed.
    void Hangup();
    /// Every non-empty line received, in order (with recordLines).
    std::vector<std::string> Lines() const;
    void ClearLines();
    /// Whether the camera's firmware runs: command mode, which a restart
    /// sets (entry 0) or ends (a monitor image) before any line comes.
    bool InCommandMode() const;

private:
    void Serve();
    void HandleLine(const std::string& line);
    // Under mutex_: the mode once the restarts in `jumps` (the monitor's) are heard of.
    bool CommandModeLocked(const std::vector<uint32_t>& jumps) const;
    std::string MonitorReply(const std::string& line);
    std::string CommandReply(const std::string& line);
    void Send(std::string reply);
    void SendRaw(const std::string& bytes);

    SimCamera& camera_;
    SimBootMonitor& monitor_;
    const SimSerialOptions options_;
    std::string path_;
    int master_ = -1;
    int heldSlave_ = -1;  // keeps the line up while the code under test reopens it
    int wake_ = -1;       // eventfd that stops the server
    std::atomic<bool> stop_{false};
    std::thread server_;

    // Guards everything below.
    mutable std::mutex mutex_;
    std::deque<SerialReplyScript> scripts_;
    std::vector<std::string> lines_;
    bool commandMode_;
    size_t restartsSeen_ = 0;
    bool hungUp_ = false;
};

}  // namespace Quilvex2::sim
