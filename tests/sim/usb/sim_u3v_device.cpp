/*
 * Plays the camera's side of the USB3 Vision bulk protocol on top of the SimCamera register model.
 * A command written by BulkOut is decoded and carried out at once, and its acknowledges wait in a
 * queue until BulkIn fetches them, so an answer exists before the host asks for it. Images leave
 * through StreamIn, which steps through leader, payload and trailer as transfers are offered. Both
 * paths meet in the bootstrap memory, whose stream-enable bit gates the images, and one mutex
 * guards that memory, the queue, the script and the records.
 */
#include "tests/sim/usb/sim_u3v_device.h"

#include <algorithm>
#include <cstring>

#include <time.h>

#include <libusb.h>

#include "core/config/settings.h"

namespace Quilvex2::sim {

namespace {

// The camera's own encoder: little-endian fields written byte by byte.
void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t bytes)
{
    // Writing past the end grows the vector with zeros, so packets are built by offset and skipped
    // fields read as zero. On bootstrap_, which has its full size from the start, the same call
    // overwrites in place.
    if (out.size() < at + bytes) {
        out.resize(at + bytes, 0);
    }
    for (size_t i = 0; i < bytes; ++i) {
        out[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Little-endian inverse of Put, at most 8 bytes. It has no length to check against, so the caller
// must make sure that `bytes` bytes can be read.
uint64_t Get(const uint8_t* in, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        value |= static_cast<uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

constexpr uint8_t kCommandOut = 0x02;
constexpr uint8_t kAckIn = 0x82;
constexpr uint8_t kStreamIn = 0x81;

constexpr uint16_t kStatusInvalidAddress = 0x8003;
constexpr uint16_t kStatusBusy = 0x8006;
constexpr uint16_t kStatusError = 0x8FFF;
// HandleCommand drops the answer when it sees this value, so it must differ from every status that
// may go on the wire.
constexpr uint16_t kStatusNoAnswer = 0xFFFF;  // internal: send nothing

// Covers the highest block, at kEirmAddress 0x30000, plus 0x100 bytes. Accesses that end within
// this size are served from bootstrap_, the others go to the camera model.
constexpr size_t kBootstrapBytes = 0x30100;
constexpr uint64_t kAbrmManufacturer = 0x0004;
constexpr uint64_t kAbrmModel = 0x0044;
constexpr uint64_t kAbrmSerial = 0x0144;
constexpr uint64_t kAbrmSbrm = 0x01D8;
/// A camera register the stream start clears; this camera has no use for it.
constexpr uint64_t kStreamResetRegister = 0xFFFFF0F04028;

// These sizes are written into the packets' own size fields and must match the last Put of each
// packet: 48 + 4 = 52 for the leader, 28 + 4 = 32 for the trailer.
constexpr size_t kLeaderBytes = 52;
constexpr size_t kTrailerBytes = 32;

uint32_t PixelFormatCode(SimPixelFormat format)
{
    switch (format) {
    case SimPixelFormat::Mono8:
        return 0x01080001;
    case SimPixelFormat::Mono16:
        return 0x01100007;
    case SimPixelFormat::RGB8:
        return 0x02180014;
    default:
        return 0;  // no code of its own here: the leader says "unknown"
    }
}

}  // namespace

// Keeps a reference to the camera, which must outlive the device. bootstrap_ is sized here, before
// the body copies text straight into it.
SimU3VDevice::SimU3VDevice(SimCamera& camera, SimU3VOptions options)
    : camera_(camera), options_(std::move(options)), bootstrap_(kBootstrapBytes, 0)
{
    Put(bootstrap_, 0, 0x00010000, 4);  // GenCP version 1.0
    // Text is cut at 64 bytes so that it cannot run into the next field: the manufacturer at
    // 0x0004 ends where the model starts, 0x0004 + 64 = 0x0044. Shorter text is followed by the
    // zeros already there.
    auto putText = [this](uint64_t at, const std::string& text) {
        memcpy(bootstrap_.data() + at, text.data(), std::min<size_t>(text.size(), 64));
    };
    putText(kAbrmManufacturer, options_.manufacturer);
    putText(kAbrmModel, options_.model);
    putText(kAbrmSerial, options_.serial);
    // These pointers form the chain a host follows: the ABRM leads to the SBRM, which leads to the
    // SIRM and the EIRM.
    Put(bootstrap_, kAbrmSbrm, kSbrmAddress, 8);
    Put(bootstrap_, kSbrmAddress + 0x20, kSirmAddress, 8);
    Put(bootstrap_, kSbrmAddress + 0x2C, kEirmAddress, 8);
    // The camera may already have this register, for example from an earlier device on the same
    // SimCamera; its definition is then left alone.
    if (!camera_.IsDefined(kStreamResetRegister)) {
        camera_.DefineRegister(kStreamResetRegister, RegisterBits());
    }
}

uint16_t SimU3VDevice::VendorId() const
{
    return Settings::kUsbVendorId;
}

std::vector<FakeUsbInterface> SimU3VDevice::Interfaces() const
{
    return {{0, 0, {kCommandOut, kAckIn}}, {1, 0, {kStreamIn}}};
}

int SimU3VDevice::Control(uint8_t, uint8_t, uint16_t, uint16_t, uint8_t*, uint16_t, unsigned)
{
    return LIBUSB_ERROR_PIPE;  // no vendor requests on this camera
}

int SimU3VDevice::BulkOut(uint8_t endpoint, const uint8_t* data, int length, int* transferred,
                          unsigned timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before any check, so calls that fail on the endpoint or an unplugged camera are
    // listed too.
    controlTimeouts_.push_back(timeoutMs);
    *transferred = 0;
    if (endpoint != kCommandOut) {
        return LIBUSB_ERROR_PIPE;
    }
    if (!camera_.IsPlugged()) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    *transferred = length;
    // Runs under the lock taken above, so the whole answer, pending acknowledges included, is
    // queued before the write returns. The write itself succeeds even when the command is refused
    // or ignored.
    HandleCommand(data, static_cast<size_t>(length));
    return 0;
}

int SimU3VDevice::BulkIn(uint8_t endpoint, uint8_t* data, int length, int* transferred,
                         unsigned timeoutMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    controlTimeouts_.push_back(timeoutMs);
    *transferred = 0;
    if (endpoint != kAckIn) {
        return LIBUSB_ERROR_PIPE;
    }
    if (!camera_.IsPlugged()) {
        return LIBUSB_ERROR_NO_DEVICE;
    }
    // Each read makes a fresh pending acknowledge and throws away whatever real answers are
    // queued. The last Put, at 14, brings it to 16 bytes: a 12-byte header and a 4-byte body
    // asking for 100 ms.
    if (endlessPending_) {
        acks_.clear();  // the answer never comes
        std::vector<uint8_t> ack;
        Put(ack, 0, 0x41563355, 4);
        Put(ack, 6, 0x0805, 2);
        Put(ack, 8, 4, 2);
        Put(ack, 14, 100, 2);
        acks_.push_back(ack);
    }
    if (acks_.empty()) {
        return LIBUSB_ERROR_TIMEOUT;  // answered at once: nothing here waits for real
    }
    // Taken off the queue before the size check, so an acknowledge too long for the buffer is lost
    // and the next read gets the one after it.
    std::vector<uint8_t> ack = std::move(acks_.front());
    acks_.pop_front();
    if (ack.size() > static_cast<size_t>(length)) {
        return LIBUSB_ERROR_OVERFLOW;
    }
    memcpy(data, ack.data(), ack.size());
    *transferred = static_cast<int>(ack.size());
    return 0;
}

void SimU3VDevice::HandleCommand(const uint8_t* command, size_t length)
{
    // The header is 12 bytes: prefix at 0, command id at 6, body length at 8, request id at 10.
    // Anything shorter could not be decoded, and leaves no trace in the records.
    if (length < 12 || Get(command, 4) != 0x43563355) {
        return;  // not a command: no answer
    }
    const uint16_t commandId = static_cast<uint16_t>(Get(command + 6, 2));
    const uint16_t bodyLength = static_cast<uint16_t>(Get(command + 8, 2));
    const uint16_t requestId = static_cast<uint16_t>(Get(command + 10, 2));
    requestIds_.push_back(requestId);
    commandSizes_.push_back(length);
    // The body must have arrived whole and hold at least the 8-byte address. A body length of 12
    // thus needs 24 bytes in all. This check comes before the script, so a malformed command uses
    // up no script entry.
    if (length < 12u + bodyLength || bodyLength < 8) {
        PushAck(kStatusError, static_cast<uint16_t>(commandId + 1), requestId, {}, 0);
        return;
    }
    const uint64_t address = Get(command + 12, 8);

    // Pending acknowledges are queued ahead of the final answer. With the script kPending,
    // kPending, kShort, one command yields two pending acknowledges and then the cut answer, and
    // the script is empty again.
    while (!script_.empty() && script_.front() == U3VAckScript::kPending) {
        script_.pop_front();
        std::vector<uint8_t> body;
        Put(body, 0, 0, 2);
        Put(body, 2, 100, 2);  // time-out the camera asks for, in ms
        PushAck(0, 0x0805, requestId, body, 0);
    }
    U3VAckScript modifier = U3VAckScript::kPlain;
    if (!script_.empty()) {
        modifier = script_.front();
        script_.pop_front();
    }
    // Returns before memory is touched, so a silenced WRITEMEM has no effect on the camera.
    // kErrorStatus differs: the access is carried out and only the reported status changes.
    if (modifier == U3VAckScript::kSilent) {
        return;
    }
    // The subtraction wraps in 16 bits, so request id 0 is answered with 65535 and still
    // mismatches.
    const uint16_t answerId = modifier == U3VAckScript::kWrongRequestId
                                  ? static_cast<uint16_t>(requestId - 1)
                                  : requestId;
    // Ten bytes end just before the request id, so the host gets an incomplete header. Zero tells
    // PushAck not to cut.
    const size_t cutAt = modifier == U3VAckScript::kShort ? 10 : 0;

    std::vector<uint8_t> body;
    uint16_t status = 0;
    uint16_t answer = 0;
    // A READMEM body is the 8-byte address, 2 bytes skipped here and the 2-byte read length, which
    // puts that length at 12 + 10 = 22.
    if (commandId == 0x0800 && bodyLength == 12) {
        const uint16_t readLength = static_cast<uint16_t>(Get(command + 22, 2));
        body.assign(readLength, 0);
        status = ReadMemory(address, body.data(), readLength);
        if (status != 0) {
            body.clear();
        }
        answer = 0x0801;
    } else if (commandId == 0x0802) {
        // What follows the address is data, so a body length of 12 writes 4 bytes, starting at
        // command + 20.
        const uint16_t writeLength = static_cast<uint16_t>(bodyLength - 8);
        status = WriteMemory(address, command + 20, writeLength);
        uint16_t written = status == 0 ? writeLength : 0;
        if (modifier == U3VAckScript::kFewerBytesWritten) {
            --written;
        }
        Put(body, 0, 0, 2);
        Put(body, 2, written, 2);
        answer = 0x0803;
    } else {
        status = 0x8001;  // not implemented
        answer = static_cast<uint16_t>(commandId + 1);
    }
    // Comes before the kErrorStatus override, so a model time-out stays silent whatever the script
    // says. Pending acknowledges queued above remain readable.
    if (status == kStatusNoAnswer) {
        return;
    }
    if (modifier == U3VAckScript::kErrorStatus) {
        status = kStatusError;
    }
    PushAck(status, answer, answerId, body, cutAt);
}

void SimU3VDevice::PushAck(uint16_t status, uint16_t commandId, uint16_t requestId,
                           const std::vector<uint8_t>& body, size_t cutAt)
{
    std::vector<uint8_t> ack;
    Put(ack, 0, 0x41563355, 4);  // "U3VA"
    Put(ack, 4, status, 2);
    Put(ack, 6, commandId, 2);
    // The length field is set from the full body before the cut below, so a shortened acknowledge
    // still announces its whole body.
    Put(ack, 8, body.size(), 2);
    Put(ack, 10, requestId, 2);
    ack.insert(ack.end(), body.begin(), body.end());
    if (cutAt != 0 && cutAt < ack.size()) {
        ack.resize(cutAt);
    }
    acks_.push_back(std::move(ack));
}

namespace {

/// The status of a model answer; kStatusNoAnswer for a time-out.
uint16_t StatusOf(Answer answer)
{
    switch (answer) {
    case Answer::Ok:
        return 0;
    case Answer::Timeout:
    case Answer::Unplugged:
        return kStatusNoAnswer;
    case Answer::Busy:
        return kStatusBusy;
    default:
        return kStatusInvalidAddress;
    }
}

}  // namespace

uint16_t SimU3VDevice::ReadMemory(uint64_t address, uint8_t* data, uint16_t length)
{
    // The range must end inside the bootstrap memory; there, address and length need no alignment.
    // Past it, only whole aligned quadlets are accepted, and addresses below kRegisterSpace must
    // also be mapped by the camera.
    if (address + length <= bootstrap_.size()) {
        memcpy(data, bootstrap_.data() + address, length);
        return 0;
    }
    if ((address < kRegisterSpace && !camera_.IsMapped(address)) || address % 4 != 0 ||
        length % 4 != 0 || length == 0) {
        return kStatusInvalidAddress;
    }
    // One quadlet goes through ReadQuadlet and more through ReadBlock, so the model sees the two
    // kinds of access apart: 4 bytes make a quadlet read, 8 bytes a block of two.
    std::vector<uint32_t> quadlets(length / 4);
    const Answer answer =
        quadlets.size() == 1
            ? camera_.ReadQuadlet(address, quadlets.data())
            : camera_.ReadBlock(address, quadlets.data(), static_cast<uint32_t>(quadlets.size()));
    for (size_t i = 0; i < quadlets.size(); ++i) {
        // Encoded through Put so that the wire order does not depend on the host: 0x01020304 goes
        // out as 04 03 02 01.
        std::vector<uint8_t> bytes;
        Put(bytes, 0, quadlets[i], 4);
        memcpy(data + 4 * i, bytes.data(), 4);
    }
    return StatusOf(answer);
}

uint16_t SimU3VDevice::WriteMemory(uint64_t address, const uint8_t* data, uint16_t length)
{
    if (address + length <= bootstrap_.size()) {
        // The ABRM up to the SBRM pointer is read-only.
        if (address < kSbrmAddress) {
            return 0x8004;  // write protect
        }
        memcpy(bootstrap_.data() + address, data, length);
        // Tested after the copy, so StreamEnabledLocked sees the new value. A 4-byte write at
        // 0x20004 matches, as 0x20004 lies within 0x20004 to 0x20007. An image cut off by the
        // disable is not resumed.
        if (address <= kSirmControl && kSirmControl < address + length && !StreamEnabledLocked()) {
            phase_ = Phase::kLeader;  // a disabled stream starts again with a leader
        }
        return 0;
    }
    if ((address < kRegisterSpace && !camera_.IsMapped(address)) || address % 4 != 0 ||
        length % 4 != 0 || length == 0) {
        return kStatusInvalidAddress;
    }
    std::vector<uint32_t> quadlets(length / 4);
    for (size_t i = 0; i < quadlets.size(); ++i) {
        quadlets[i] = static_cast<uint32_t>(Get(data + 4 * i, 4));
    }
    const Answer answer =
        quadlets.size() == 1
            ? camera_.WriteQuadlet(address, quadlets[0])
            : camera_.WriteBlock(address, quadlets.data(), static_cast<uint32_t>(quadlets.size()));
    return StatusOf(answer);
}

// Bit 0 of the SIRM control register is the only record of the stream state. The caller holds
// mutex_, which is not recursive, so code already under the lock must use this and not
// StreamEnabled.
bool SimU3VDevice::StreamEnabledLocked() const
{
    return (Get(bootstrap_.data() + kSirmControl, 4) & 1) != 0;
}

namespace {

// Counts only time this thread spends running, so waiting for mutex_ in Stream adds next to
// nothing to the figure.
uint64_t ThreadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

// Measures around Stream and outside its lock; the counter is atomic for that reason and
// StreamCpuUs reads it without mutex_.
FakeUsbStreamResult SimU3VDevice::StreamIn(uint8_t endpoint, uint8_t* data, size_t length)
{
    const uint64_t startNs = ThreadCpuNs();
    const FakeUsbStreamResult result = Stream(endpoint, data, length);
    streamCpuNs_ += ThreadCpuNs() - startNs;
    return result;
}

double SimU3VDevice::StreamCpuUs() const
{
    return static_cast<double>(streamCpuNs_.load()) / 1000.0;
}

// Answers one offered transfer and moves phase_ on. A kNotYet answer leaves phase_ and the offer
// list unchanged, so the same transfer can be asked about again without being recorded twice.
FakeUsbStreamResult SimU3VDevice::Stream(uint8_t endpoint, uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (endpoint != kStreamIn || !StreamEnabledLocked()) {
        return {FakeUsbStreamResult::kNotYet, 0};
    }
    switch (phase_) {
    case Phase::kLeader: {
        // The frame and its counter are kept in members because the payload and trailer, sent by
        // later calls, must belong to the image this leader announces.
        if (!camera_.NextFrame(&frame_, &frameCounter_)) {
            return {FakeUsbStreamResult::kNotYet, 0};
        }
        streamOffers_.push_back({data, length});
        const FrameFormat format = camera_.CurrentFrameFormat();
        std::vector<uint8_t> leader;
        Put(leader, 0, 0x4C563355, 4);  // "U3VL"
        Put(leader, 6, kLeaderBytes, 2);
        Put(leader, 8, frameCounter_, 8);  // block id
        Put(leader, 18, 1, 2);             // payload type: image
        Put(leader, 28, PixelFormatCode(format.pixelFormat), 4);
        Put(leader, 32, format.width, 4);
        Put(leader, 36, format.height, 4);
        // Also stretches the leader to its full 52 bytes.
        Put(leader, 48, 0, 4);  // padding x and reserved
        if (leader.size() > length) {
            return {FakeUsbStreamResult::kOverflow, 0};
        }
        memcpy(data, leader.data(), leader.size());
        phase_ = Phase::kPayload;
        return {FakeUsbStreamResult::kData, leader.size()};
    }
    case Phase::kPayload:
        streamOffers_.push_back({data, length});
        // Advances before the size check, so an image too large for its transfer ends in kOverflow
        // and is still followed by its trailer.
        phase_ = Phase::kTrailer;
        if (frame_.size() > length) {
            return {FakeUsbStreamResult::kOverflow, 0};
        }
        memcpy(data, frame_.data(), frame_.size());
        return {FakeUsbStreamResult::kData, frame_.size()};
    default: {
        // phase_ stays at the trailer while held, so no further leader goes out until the hold is
        // released or the stream is restarted.
        if (holdTrailers_) {
            return {FakeUsbStreamResult::kNotYet, 0};
        }
        streamOffers_.push_back({data, length});
        // Set before the fault and size checks: a trailer that fails is not repeated, the next
        // transfer starts a new image, and imagesSent_ does not count the lost one.
        phase_ = Phase::kLeader;
        // kData stands for no fault. Any other kind is used once and then put back to kData.
        if (trailerFault_ != FakeUsbStreamResult::kData) {
            const auto fault = trailerFault_;
            trailerFault_ = FakeUsbStreamResult::kData;
            return {fault, 0};
        }
        std::vector<uint8_t> trailer;
        Put(trailer, 0, 0x54563355, 4);  // "U3VT"
        Put(trailer, 6, kTrailerBytes, 2);
        Put(trailer, 8, frameCounter_, 8);
        Put(trailer, 16, 0, 2);  // status
        Put(trailer, 20, frame_.size(), 8);
        Put(trailer, 28, camera_.CurrentFrameFormat().height, 4);
        if (trailer.size() > length) {
            return {FakeUsbStreamResult::kOverflow, 0};
        }
        memcpy(data, trailer.data(), trailer.size());
        ++imagesSent_;
        return {FakeUsbStreamResult::kData, trailer.size()};
    }
    }
}

void SimU3VDevice::ScriptAck(U3VAckScript script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(script);
}

void SimU3VDevice::SetEndlessPending(bool endless)
{
    std::lock_guard<std::mutex> lock(mutex_);
    endlessPending_ = endless;
    // Cleared in both directions, so that switching the mode off leaves no stale pending
    // acknowledge for the next command to read.
    acks_.clear();
}

void SimU3VDevice::FailNextTrailer(FakeUsbStreamResult::Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    trailerFault_ = kind;
}

void SimU3VDevice::SetStreamEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the whole 32-bit register, clearing its other bits. Unlike a WRITEMEM, which
    // restarts only when the stream ends up disabled, this returns to the leader phase in either
    // case.
    Put(bootstrap_, kSirmControl, enabled ? 1 : 0, 4);
    phase_ = Phase::kLeader;
}

void SimU3VDevice::HoldTrailers(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdTrailers_ = hold;
}

std::vector<uint16_t> SimU3VDevice::RequestIds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requestIds_;
}

std::vector<unsigned> SimU3VDevice::ControlTimeouts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return controlTimeouts_;
}

std::vector<size_t> SimU3VDevice::CommandSizes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return commandSizes_;
}

// The copy holds the buffer addresses of past transfers, not their contents. The device does not
// own those buffers, so a pointer may outlive what it pointed to.
std::vector<SimU3VDevice::StreamOffer> SimU3VDevice::StreamOffers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return streamOffers_;
}

uint32_t SimU3VDevice::ImagesSent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return imagesSent_;
}

bool SimU3VDevice::StreamEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return StreamEnabledLocked();
}

uint32_t SimU3VDevice::Bootstrap32(uint64_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A register that does not fit wholly inside the bootstrap memory reads as 0, which looks the
    // same as a register holding 0.
    return address + 4 <= bootstrap_.size() ? static_cast<uint32_t>(Get(&bootstrap_[address], 4))
                                            : 0;
}

}  // namespace Quilvex2::sim
