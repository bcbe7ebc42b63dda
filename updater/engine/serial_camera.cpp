/*
 * Talks to a camera over a serial port with one-line text requests and finds such cameras by
 * trying port after port. Connect opens the port and tries the command mode, then the boot
 * monitor; the mode it settles on is kept in monitorMode_ and decides how later calls behave.
 * Requests go through SendCommand, which pairs SendLine with ReadLine, so one reply is taken in
 * before the next request leaves. The bus manager keeps no list: each lookup walks the ports
 * again, connecting and disconnecting a temporary camera at each, and so costs real time on the
 * line.
 */
#include "updater/engine/serial_camera.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/config/settings.h"
#include "updater/engine/device.h"
#include "updater/engine/general_camera.h"
#include "updater/engine/monitor_protocol.h"
#include "updater/engine/monitor_registers.h"

namespace Quilvex2::Firmware {
namespace {

namespace word = serial_descriptor;

// The read budget of one reply: polls before the first byte and bytes
// received together, so that a silent or babbling device costs a bounded time.
constexpr int kReadUnits = 101;
// Slept after each empty poll while no byte has come, so a silent device costs up to 101 of these
// pauses besides the time of the reads themselves.
constexpr auto kFirstBytePoll = std::chrono::milliseconds(1);
constexpr auto kLineEndPoll = std::chrono::milliseconds(16);
// Empty polls after the first byte that end the line.
constexpr int kLineEndPolls = 3;
constexpr auto kMonitorWake = std::chrono::milliseconds(20);

// Both are read in monitor mode: the first reply must contain the maker's number, the second
// carries the serial number.
constexpr uint32_t kVendorRegister = 0xF000040C;
constexpr uint32_t kSerialRegister = 0xF0000410;

// General error codes this class answers with.
constexpr int kOk = 0;
constexpr int kNotImplemented = 2;
constexpr int kNotConnected = 4;
constexpr int kConnectionFailed = 5;
constexpr int kNullArgument = 7;
constexpr int kNotFound = 12;
constexpr int kReadFailed = 28;
constexpr int kWriteFailed = 29;

// Accepts a whole string as an unsigned 32-bit number and leaves the value untouched on failure.
// In base 10, "12a" fails because parsing stops at the a, and "4294967296" fails because it is one
// past the 32-bit limit.
bool ParseNumber(const char* text, int base, uint32_t* value)
{
    // strtoull itself would skip leading blanks and take a sign, turning "-1" into a huge value,
    // so these are refused beforehand.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' ||
        std::isspace(static_cast<unsigned char>(*text))) {
        return false;
    }
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would otherwise look like a failure here.
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, base);
    if (errno != 0 || *end != '\0' || parsed > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<uint32_t>(parsed);
    return true;
}

bool ContainsIgnoringCase(const char* text, const char* part)
{
    std::string haystack(text);
    std::string needle(part);
    for (char& c : haystack) {
        // The cast to unsigned char matters: toupper is undefined for negative values other than
        // EOF, and line noise can hold bytes above 0x7F.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (char& c : needle) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return haystack.find(needle) != std::string::npos;
}

}  // namespace

void CopyCameraText(char (&field)[512], const char* text)
{
    // The camera's text goes in as an argument, not as the format, so a percent sign in it is
    // copied literally. A null text gives an empty field.
    std::snprintf(field, sizeof field, "%s", text != nullptr ? text : "");
}

bool IsSerialDescriptor(const MRXGuid& descriptor)
{
    return descriptor.value[word::kKind] == word::kKindSerial ||
           descriptor.value[word::kKind] == word::kKindSerialSecond;
}

SerialCamera::SerialCamera() = default;

// The port is released by Disconnect; a camera destroyed while connected
// still closes it, through the port's own destructor.
SerialCamera::~SerialCamera() = default;

bool SerialCamera::SendLine(const char* text, size_t length)
{
    if (serialPort_ == nullptr) {
        return false;
    }
    serialPort_->flush();
    return serialPort_->writePort(text, length) >= 0 && serialPort_->writePort("\n", 1) >= 0;
}

// Collects one reply without looking for a line end: the reply is over when the line falls quiet
// after at least one byte. Returns false with an empty reply if the budget runs out first.
bool SerialCamera::ReadLine(char* reply, size_t size)
{
    if (serialPort_ == nullptr || reply == nullptr || size == 0) {
        return false;
    }
    size_t length = 0;
    int units = kReadUnits;
    int emptyPolls = 0;
    for (;;) {
        char byte = 0;
        if (serialPort_->ReadCommBlock(&byte, 1) == 1) {
            // Bytes draw on the same budget as the polls spent waiting for the first one. After 40
            // empty polls, 61 bytes may still come; the next one makes the read fail.
            if (--units < 0) {
                reply[0] = '\0';
                return false;
            }
            // The quiet polls must follow one another, so a short gap inside a reply does not add
            // to a later one.
            emptyPolls = 0;
            // Bytes beyond the buffer are read and dropped, inside the budget.
            if (length + 1 < size) {
                reply[length++] = byte;
            }
            continue;
        }
        if (length == 0) {
            if (--units < 0) {
                reply[0] = '\0';
                return false;
            }
            std::this_thread::sleep_for(kFirstBytePoll);
            continue;
        }
        // The third empty poll ends the reply without a pause, so the quiet time takes two 16 ms
        // pauses, not three.
        if (++emptyPolls == kLineEndPolls) {
            break;
        }
        std::this_thread::sleep_for(kLineEndPoll);
    }
    reply[length] = '\0';
    for (size_t i = 0; i < length; ++i) {
        // Turning control characters into terminators cuts the reply at its first CR or LF for
        // every string function used on it. A reply that begins with one therefore reads as empty.
        if (static_cast<unsigned char>(reply[i]) <= 0x1F) {
            reply[i] = '\0';
        }
    }
    return true;
}

// Sends a command and waits for its reply, repeating it once if the camera refuses it. Silence or
// an empty reply ends the call at once, with no second try. After two refusals the buffer is
// cleared, so the refusal text does not reach the caller.
bool SerialCamera::SendCommand(const char* command, char* reply, size_t size)
{
    if (serialPort_ == nullptr || command == nullptr || reply == nullptr || size == 0) {
        return false;
    }
    std::memset(reply, 0, size);
    if (monitorMode_) {
        // In monitor mode an empty line and a pause go ahead of the command; the result of this
        // line is not looked at, since the command that follows shows whether the port works.
        SendLine("", 0);
        std::this_thread::sleep_for(kMonitorWake);
    }
    const size_t length = std::strlen(command);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!SendLine(command, length) || !ReadLine(reply, size) || reply[0] == '\0') {
            return false;
        }
        // The match is case-sensitive and covers the whole reply, so a valid answer containing
        // "Err" would count as a refusal too.
        if (std::strstr(reply, "Command Not Supported") == nullptr &&
            std::strstr(reply, "Err") == nullptr) {
            return true;
        }
        std::memset(reply, 0, size);
    }
    return false;
}

bool SerialCamera::MonitorRead(uint32_t address, char* reply, size_t size)
{
    char request[64];
    const int length =
        mon_format_read_request(request, sizeof request, kRegisterSpaceHigh, address, 4);
    // The next step writes at length - 1, so a failed or empty format has to stop here.
    if (length <= 0) {
        return false;
    }
    // SendLine adds the line end.
    request[length - 1] = '\0';
    return SendCommand(request, reply, size);
}

// Returns true when the search is over, not when it succeeded: a camera of another maker gives
// true with the port released, and Connect tells the cases apart by serialPort_. False leaves the
// port open for the monitor probe.
bool SerialCamera::ConnectInCommandMode(MRXGuid* descriptor)
{
    monitorMode_ = false;
    char reply[kReplyBytes];
    uint32_t serial = 0;
    // Only a reply that is a decimal number throughout counts as an answer; anything else sends
    // Connect on to the monitor probe.
    if (!SendCommand("did", reply, sizeof reply) || !ParseNumber(reply, 10, &serial)) {
        return false;
    }
    if (!SendCommand("dvn", reply, sizeof reply) ||
        std::strcmp(reply, Settings::kMakerCompanyName) != 0) {
        // A camera answered, but not one of the maker's: no monitor probe.
        serialPort_.reset();
        return true;
    }
    serial_ = serial;
    baud_ = kCommandBaud;
    descriptor->value[word::kBaud] = kCommandBaud;
    return true;
}

bool SerialCamera::ConnectInMonitorMode(MRXGuid* descriptor)
{
    // Set before the first read, because SendCommand sends its waking line only in this mode.
    monitorMode_ = true;
    descriptor->value[word::kBaud] = kMonitorBaud;
    char reply[kReplyBytes];
    char oui[16];
    std::snprintf(oui, sizeof oui, "%04X", Settings::kVendorOui);
    // The monitor writes its numbers in lower case.
    if (!MonitorRead(kVendorRegister, reply, sizeof reply) || !ContainsIgnoringCase(reply, oui)) {
        return false;
    }
    if (!MonitorRead(kSerialRegister, reply, sizeof reply)) {
        return false;
    }
    // Splits the reply at blanks, a run of them counting as one separator. Five words such as "R a
    // b 00bc614e c" are accepted, and the fourth, read as hexadecimal, gives serial number
    // 12345678.
    std::vector<std::string> parts;
    for (const char* at = reply; *at != '\0';) {
        while (*at == ' ') {
            ++at;
        }
        const char* end = at;
        while (*end != ' ' && *end != '\0') {
            ++end;
        }
        if (end != at) {
            parts.emplace_back(at, end);
        }
        at = end;
    }
    uint32_t serial = 0;
    if (parts.size() != 5 || parts[0] != "R" || !ParseNumber(parts[3].c_str(), 16, &serial)) {
        return false;
    }
    serial_ = serial;
    baud_ = kMonitorBaud;
    return true;
}

// The descriptor supplies the port and gets the baud word of the mode being tried. That word is
// written before the outcome is known, so it means nothing after a failure.
int SerialCamera::Connect(MRXGuid* descriptor)
{
    if (descriptor == nullptr) {
        return kNullArgument;
    }
    port_ = descriptor->value[word::kPort];
    serialPort_ = std::make_unique<SerialPortLinux>(serial_port_path(port_));
    serialPort_->SetReportErrors(false);
    descriptor->value[word::kBaud] = kCommandBaud;
    // The chain stops at the first setting that fails, and init has to come first because the
    // others work on the opened port.
    if (serialPort_->init() < 0 || serialPort_->SetBaudRate(B9600) < 0 ||
        serialPort_->SetParityDataStop(false, 1, 8) < 0 || serialPort_->SetReadTimeouts(0, 1) < 0) {
        serialPort_.reset();
        return kConnectionFailed;
    }
    if (ConnectInCommandMode(descriptor)) {
        // A true result with no port left means a camera of another maker, which is reported like
        // no camera at all.
        return serialPort_ != nullptr ? kOk : kConnectionFailed;
    }
    if (ConnectInMonitorMode(descriptor)) {
        return kOk;
    }
    serialPort_.reset();
    return kConnectionFailed;
}

int SerialCamera::GetCameraInfo(CameraInfo* info)
{
    if (serialPort_ == nullptr) {
        return kNotConnected;
    }
    if (info == nullptr) {
        return kNullArgument;
    }
    info->modelName[0] = '\0';
    info->vendorName[0] = '\0';
    info->sensorInfo[0] = '\0';
    info->firmwareVersion[0] = '\0';
    info->firmwareBuildTime[0] = '\0';
    info->iidcVersion = 0;
    info->serialNumber = serial_;
    if (monitorMode_) {
        CopyCameraText(info->modelName, "TPH-");
        CopyCameraText(info->firmwareBuildTime, "Unknown");
        return kReadFailed;
    }
    char reply[kReplyBytes];
    // The three texts are asked for in turn and the first failure ends the call. If "dfv" fails,
    // the model name stays filled in while the version and build time are empty.
    if (!SendCommand("dvm", reply, sizeof reply)) {
        return kReadFailed;
    }
    CopyCameraText(info->modelName, reply);
    if (!SendCommand("dfv", reply, sizeof reply)) {
        return kReadFailed;
    }
    CopyCameraText(info->firmwareVersion, reply);
    if (!SendCommand("dbd", reply, sizeof reply)) {
        return kReadFailed;
    }
    CopyCameraText(info->firmwareBuildTime, reply);
    info->bayerTileFormat = BayerTileFormat::None;
    info->isColorCamera = false;
    return kOk;
}

int SerialCamera::EnterUpdateMode()
{
    if (monitorMode_) {
        return kOk;
    }
    char reply[kReplyBytes];
    if (!SendCommand("update", reply, sizeof reply)) {
        return kWriteFailed;
    }
    // Changed only after the camera has accepted the command. From here on SendCommand sends the
    // waking line first, and Reboot answers 2.
    monitorMode_ = true;
    return kOk;
}

int SerialCamera::Reboot()
{
    if (monitorMode_) {
        return kNotImplemented;
    }
    char reply[kReplyBytes];
    return SendCommand("boot", reply, sizeof reply) ? kOk : kWriteFailed;
}

// Answers from the value stored by Connect, without using the line. It is 0 until a connection
// succeeds and again after Disconnect.
int SerialCamera::GetSerialNumber(uint32_t* serial) const
{
    if (serial == nullptr) {
        return kNullArgument;
    }
    *serial = serial_;
    return kOk;
}

int SerialCamera::Disconnect()
{
    serialPort_.reset();
    port_ = 0;
    serial_ = 0;
    baud_ = 0;
    monitorMode_ = false;
    return kOk;
}

// A probe counts only if the camera both connects and gives its serial number.
bool SerialBusManager::ProbePort(uint32_t port, MRXGuid* descriptor)
{
    if (descriptor == nullptr || port == skipPort) {
        return false;
    }
    descriptor->value[word::kPort] = port;
    GeneralCamera camera;
    uint32_t serial = 0;
    const bool found = camera.Connect(descriptor) == ErrorType::Ok &&
                       camera.GetSerialNumber(&serial) == ErrorType::Ok;
    // Runs before the result is judged, so a failed probe lets go of the camera just as a
    // successful one does.
    camera.Disconnect();
    if (!found) {
        *descriptor = MRXGuid{};
        return false;
    }
    descriptor->value[word::kPort] = port;
    descriptor->value[word::kSerial] = serial;
    return true;
}

namespace {

// Calls `visit` with each successful probe, port by port and kind 2 before
// kind 3, from `firstPort` on, until it answers true: the port of that
// probe, or kPortCount.
template <typename Visit>
uint32_t WalkProbes(SerialBusManager& manager, uint32_t firstPort, MRXGuid* descriptor, Visit visit)
{
    for (uint32_t port = firstPort; port < word::kPortCount; ++port) {
        // The descriptor is cleared for each kind, so nothing of one probe carries over to the
        // next. A port that answers to both kinds is visited twice.
        for (uint32_t kind : {word::kKindSerial, word::kKindSerialSecond}) {
            *descriptor = MRXGuid{};
            descriptor->value[word::kKind] = kind;
            if (manager.ProbePort(port, descriptor)) {
                // Connect and the probe had write access to the descriptor, so the kind is set
                // again before the visitor sees it.
                descriptor->value[word::kKind] = kind;
                if (visit(*descriptor)) {
                    return port;
                }
            }
        }
    }
    return word::kPortCount;
}

}  // namespace

int SerialBusManager::GetNumOfCameras(uint32_t* count)
{
    if (count == nullptr) {
        return kNullArgument;
    }
    uint32_t found = 0;
    MRXGuid descriptor;
    // The visitor never stops the walk, so each port is tried. One camera that answers to both
    // kinds adds 2 to the count.
    WalkProbes(*this, 0, &descriptor, [&](const MRXGuid&) {
        ++found;
        return false;
    });
    *count = found;
    return kOk;
}

int SerialBusManager::GetCameraFromSerialNumber(uint32_t serial, MRXGuid* descriptor)
{
    if (descriptor == nullptr) {
        return kNullArgument;
    }
    const uint32_t port = WalkProbes(*this, 0, descriptor, [&](const MRXGuid& probed) {
        return probed.value[word::kSerial] == serial;
    });
    // The walk leaves its last probe in the descriptor; for example, a skipped last port still
    // leaves the kind word set. Clearing it keeps a miss from looking like a camera.
    if (port == word::kPortCount) {
        *descriptor = MRXGuid{};
        return kNotFound;
    }
    return kOk;
}

// Works in two ways. With nextPort the index is ignored and each call resumes where the last one
// stopped: starting at 0 with a camera at port 3, it returns that camera and writes back 4.
// Without it, the walk starts at port 0 and counts successful probes up to the index, so the order
// matches GetNumOfCameras.
int SerialBusManager::GetCameraFromIndex(uint32_t index, MRXGuid* descriptor, uint32_t* nextPort)
{
    if (descriptor == nullptr) {
        return kNullArgument;
    }
    // A caller that has been handed port 63 gets 64 back, and its next call ends here with no
    // probing. On a miss nextPort keeps its value.
    if (nextPort != nullptr && *nextPort >= word::kPortCount) {
        return kNotFound;
    }
    uint32_t seen = 0;
    const uint32_t port =
        WalkProbes(*this, nextPort != nullptr ? *nextPort : 0, descriptor,
                   [&](const MRXGuid&) { return nextPort != nullptr || seen++ == index; });
    if (port == word::kPortCount) {
        *descriptor = MRXGuid{};
        return kNotFound;
    }
    if (nextPort != nullptr) {
        *nextPort = port + 1;
    }
    return kOk;
}

int SerialBusManager::GetCameraSerialNumberFromIndex(uint32_t index, uint32_t* serial)
{
    if (serial == nullptr) {
        return kNullArgument;
    }
    MRXGuid descriptor;
    const int result = GetCameraFromIndex(index, &descriptor, nullptr);
    // On failure the caller's serial number is left as it was.
    if (result == kOk) {
        *serial = descriptor.value[word::kSerial];
    }
    return result;
}

}  // namespace Quilvex2::Firmware
