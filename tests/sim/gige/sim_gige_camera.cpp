/*
 * Runs the network side of a simulated GigE camera: it answers GVCP register, discovery, FORCEIP
 * and resend requests over UDP and sends GVSP image streams. A server thread polls the control
 * sockets and passes each datagram through Handle to the GVCP or vendor handler, while register
 * values and images come from the shared SimCamera model. Frames pass through TakeFrame, which
 * numbers them and keeps them so that HandleResend can send parts again. Tests bend this behaviour
 * with queued faults, loss, silence and absence, held in members under mutex_. A second thread,
 * started on demand, streams frames at a set rate under freeRunMutex_.
 */
#include "tests/sim/gige/sim_gige_camera.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Quilvex2::sim {

namespace {

// The camera's own encoding: big-endian fields written byte by byte.
void Put16(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    // Only the low 16 bits of v are written, so 0x12345 gives the bytes 23 45. The vector must
    // already reach to at + 2, as nothing here grows it.
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& out, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}
uint32_t Get16(const uint8_t* p)
{
    return (uint32_t{p[0]} << 8) | p[1];
}
uint32_t Get32(const uint8_t* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Builds an acknowledge with its 8-byte header filled in and a zeroed payload. The length field
// counts the payload alone: for three register values payload is 12, the vector 20 bytes and the
// field 12. Callers therefore write their first payload byte at offset 8.
std::vector<uint8_t> Ack(uint16_t status, uint16_t code, uint16_t id, size_t payload)
{
    std::vector<uint8_t> out(8 + payload, 0);
    Put16(out, 0, status);
    Put16(out, 2, code);
    Put16(out, 4, static_cast<uint32_t>(payload));
    Put16(out, 6, id);
    return out;
}

// Copies at most room bytes and adds no terminator, so a 16-character text fills a 16-byte field
// to the end. Shorter texts are padded by the zeros Ack put there.
void PutText(std::vector<uint8_t>& out, size_t at, const std::string& text, size_t room)
{
    std::memcpy(&out[at], text.data(), std::min(text.size(), room));
}

// Takes address and port in host byte order, the form the registers hold, and converts both here;
// callers must not convert them first.
sockaddr_in Endpoint(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// Returns a UDP socket that the caller owns and must close. Port 0 lets the kernel choose a free
// one, and a non-empty device limits the socket to that interface. On a throw no descriptor is
// left open.
int BoundSocket(uint32_t ip, uint16_t port, bool reuse, const std::string& device)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("simulated camera: no socket");
    }
    const int on = 1;
    // The unicast and broadcast sockets are bound to the same port, one at the camera's address
    // and one at the wildcard address. Without this option on both, the second bind fails.
    if (reuse) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    if (!device.empty() && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                      static_cast<socklen_t>(device.size())) != 0) {
        close(fd);
        throw std::runtime_error("simulated camera: cannot listen on " + device);
    }
    const sockaddr_in address = Endpoint(ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("simulated camera: cannot bind its port");
    }
    return fd;
}

// Writes the GVCP status for the model's answer and hands the answer back unchanged. Outcomes
// other than Ok and Busy all become 0x8003, so a caller still needs the returned value, through
// Answers, to tell a refusal from silence.
Answer ToStatus(Answer answer, uint16_t* status)
{
    *status = answer == Answer::Ok ? 0 : answer == Answer::Busy ? 0x8004 : 0x8003;
    return answer;
}

// Quadlet offset of the frame-rate feature's absolute-value block.
constexpr uint32_t kAbsFrameRateBlock = 0x3C4000;
constexpr uint32_t kGvspOverhead = 36;  // IP, UDP and GVSP headers
// Bounds the history that resends are served from. Each kept frame shares ownership of its image,
// so up to 64 images stay in memory; when the 65th frame is taken the first can no longer be
// resent.
constexpr size_t kResendFramesKept = 64;

// Tells whether the model's outcome leads to an acknowledge at all. With any other outcome
// HandleGvcp sends nothing, and the client runs into its own timeout.
bool Answers(Answer answer)
{
    return answer == Answer::Ok || answer == Answer::Busy || answer == Answer::Failed;
}

// Widens a 32-bit GVCP address to the model's 64-bit one: 0xF0F00600 becomes 0xFFFFF0F00600, while
// 0x0D00 stays as it is.
uint64_t RegisterAddress(uint32_t address)
{
    // The camera's own register space lies at 0xF0000000 and above; below it
    // are the bootstrap registers (space 0).
    return address >= 0xF0000000 ? (0xFFFF00000000ull | address) : address;
}

}  // namespace

// Sets up in a fixed order: registers, the write hook, the sockets, then the server thread. The
// thread comes last because it uses the sockets and registers as soon as it runs.
SimGigECamera::SimGigECamera(SimCamera& camera, GigEIdentity identity, GigEServeOptions options)
    : camera_(camera), identity_(std::move(identity))
{
    using namespace bootstrap;
    camera_.DefineRegister(kVersion, {0x00020000, 0, 0, 1});
    camera_.DefineRegister(kDeviceMode, {0x80000000, 0, 0, 1});
    camera_.DefineRegister(kMacHigh, {identity_.macHigh, 0, 0, 1});
    camera_.DefineRegister(kMacLow, {identity_.macLow, 0, 0, 1});
    camera_.DefineRegister(kCurrentIp, {identity_.ip, 0, 0, 1});
    camera_.DefineRegister(kCurrentMask, {identity_.mask, 0, 0, 1});
    camera_.DefineRegister(kCurrentGateway, {identity_.gateway, 0, 0, 1});
    camera_.DefineRegister(kHeartbeatTimeout, {3000, 0xFFFFFFFF, 0, 1});
    camera_.DefineRegister(kCcp, {0, 0x00000003, 0, 1});
    camera_.DefineRegister(kScp0, {0, 0x0000FFFF, 0, 1});
    // Bit 31 fires one test packet and reads back clear.
    camera_.DefineRegister(kScps0, {0x40000000 | 1500, 0xFFFFFFFF, 0x80000000, 1});
    camera_.DefineRegister(kScda0, {0, 0xFFFFFFFF, 0, 1});
    // Capabilities, the heartbeat switch (GVCP configuration bit 0) and
    // the other registers of each stream channel.
    camera_.DefineRegister(kStreamChannelCount, {options.streamChannels, 0, 0, 1});
    camera_.DefineRegister(kGvspCapability, {options.gvspCapability, 0, 0, 1});
    camera_.DefineRegister(kGvcpCapability, {options.gvcpCapability, 0, 0, 1});
    camera_.DefineRegister(kGvcpConfiguration, {0, 0x0000000F, 0, 1});
    camera_.DefineRegister(kScpd0, {0, 0xFFFFFFFF, 0, 1});
    // Starts at 1 because channel 0 is defined above; three channels give blocks 1 and 2 here. The
    // source port register of channel 0 is missing so far, since its value is known only once the
    // stream socket is bound.
    for (uint32_t channel = 1; channel < options.streamChannels; ++channel) {
        const uint32_t block = kStreamChannelStride * channel;
        camera_.DefineRegister(kScp0 + block, {0, 0x0000FFFF, 0, 1});
        camera_.DefineRegister(kScps0 + block, {0x40000000 | 1500, 0x4000FFFF, 0, 1});
        camera_.DefineRegister(kScpd0 + block, {0, 0xFFFFFFFF, 0, 1});
        camera_.DefineRegister(kScda0 + block, {0, 0xFFFFFFFF, 0, 1});
        camera_.DefineRegister(kScsp0 + block, {0, 0, 0, 1});
    }
    // Packet resend reads the frame-rate feature's absolute maximum (a
    // single-precision number in a block the camera locates itself) and the
    // retransmit register.
    auto defineIfAbsent = [this](uint64_t address, uint32_t value) {
        // A register the camera model already defines keeps its own definition; the value given
        // here is just a fallback.
        if (!camera_.IsDefined(address)) {
            camera_.DefineRegister(address, {value, 0xFFFFFFFF, 0, 1});
        }
    };
    defineIfAbsent(camera_.Command(iidc::kAbsoluteValueInquiry + 4 * iidc::kFrameRate),
                   kAbsFrameRateBlock);
    float maxFrameRate = 30.0f;
    uint32_t rateBits = 0;
    // Copies the bits of the float rather than converting its value, so the register holds the
    // single-precision pattern: 30.0 becomes 0x41F00000.
    std::memcpy(&rateBits, &maxFrameRate, sizeof rateBits);
    // The block offset counts quadlets, so it is multiplied by 4 to give a byte offset: 0x3C4000
    // becomes 0xF10000.
    defineIfAbsent(0xFFFF00000000ull | ((kAbsFrameRateBlock * 4) | iidc::kRegisterSpaceBase |
                                        iidc::kAbsoluteMaximum),
                   rateBits);
    defineIfAbsent(0xFFFFF0F012E8ull, 0);
    defineIfAbsent(camera_.Command(kBinningRegister), 0);
    defineIfAbsent(camera_.Command(kGigEMemoryChannelRegister), 0);
    if (options.packetDelayLimits) {
        defineIfAbsent(camera_.Command(kPacketDelayMinimumRegister), options.packetDelayMinimum);
        defineIfAbsent(camera_.Command(kPacketDelayMaximumRegister), options.packetDelayMaximum);
    }
    // A write that sets bit 31 sends the test packet from within the write itself. The hook passes
    // on the written value, whose low 16 bits give the packet size.
    camera_.OnWrite(RegisterAddress(kScps0), [this](uint32_t value) {
        if (value & 0x80000000) {
            SendTestPacket(value);
        }
    });

    // Sockets are made in the namespace the camera lives in; they keep it
    // when the thread that made them returns to its own.
    auto open = [&] {
        if (!options.netns.empty()) {
            // The leading :: is needed, because inside this lambda the plain name open means the
            // lambda itself.
            const int ns = ::open(options.netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
                throw std::runtime_error("simulated camera: cannot enter " + options.netns);
            }
            close(ns);
        }
        // With port 0 the kernel picks a port, so the real number is read back into port_. No
        // broadcast socket is opened in that case.
        unicast_ = BoundSocket(identity_.ip, options.port, true, "");
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(unicast_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
        if (options.port != 0) {
            broadcast_ = BoundSocket(INADDR_ANY, options.port, true, options.device);
        }
        // Same address as the control socket but a port of its own, so that an acknowledge sent
        // from here comes from the wrong source. The ForeignAck fault uses it.
        foreign_ = BoundSocket(identity_.ip, 0, false, "");
        stream_ = BoundSocket(identity_.ip, 0, false, "");
        // Test packets must not be fragmented: one larger than the path
        // allows does not arrive.
        const int dontFragment = IP_PMTUDISC_DO;
        setsockopt(stream_, IPPROTO_IP, IP_MTU_DISCOVER, &dontFragment, sizeof dontFragment);
        // A stream to a multicast group leaves through the camera's own
        // interface, as on a camera, with no multicast route needed.
        in_addr own{};
        own.s_addr = htonl(identity_.ip);
        setsockopt(stream_, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own);
    };
    std::exception_ptr failure;
    // setns moves only the calling thread, so a short-lived thread enters the namespace and the
    // constructor's caller stays where it was. An exception that left the thread function would
    // end the program; it is carried over in failure and rethrown after the join.
    std::thread opener([&] {
        try {
            open();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    opener.join();
    if (failure) {
        // The destructor does not run for an object whose constructor throws, so the sockets
        // opened before the failure are closed here.
        for (int fd : {unicast_, broadcast_, foreign_, stream_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        std::rethrow_exception(failure);
    }
    // The camera's source port of stream channel 0.
    sockaddr_in source{};
    socklen_t sourceLength = sizeof source;
    getsockname(stream_, reinterpret_cast<sockaddr*>(&source), &sourceLength);
    camera_.DefineRegister(kScsp0, {ntohs(source.sin_port), 0, 0, 1});
    server_ = std::thread([this] { Serve(); });
}

SimGigECamera::~SimGigECamera()
{
    {
        // stop_ is set under the mutex that FreeRun waits with. Otherwise the change could fall
        // between its check of the condition and its going to sleep, and the wake-up would be
        // lost.
        std::lock_guard<std::mutex> lock(freeRunMutex_);
        stop_ = true;
    }
    freeRunWake_.notify_all();
    if (freeRunner_.joinable()) {
        freeRunner_.join();
    }
    // Both threads must have ended before the sockets are closed below, since they still send and
    // receive on them. This join can take as long as the poll timeout or a fault's sleep that is
    // under way.
    server_.join();
    // The hook set in the constructor captures this. It is replaced by an empty one, as a later
    // write to the register would otherwise call into a destroyed object.
    camera_.OnWrite(RegisterAddress(bootstrap::kScps0), [](uint32_t) {});
    for (int fd : {unicast_, broadcast_, foreign_, stream_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// Reads the register rather than identity_, so an address set by FORCEIP or by coming back after
// DropOff shows here.
uint32_t SimGigECamera::CurrentIp() const
{
    return camera_.Peek(bootstrap::kCurrentIp);
}

// Faults are used up in the order queued, one for each register or memory command that the model
// answers. Discovery, FORCEIP, resend and vendor requests take none, nor does a command that ends
// in silence.
void SimGigECamera::QueueFault(const GigEFaultPlan& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

// Requests are dropped before they are logged, but streaming goes on, because TakeFrame does not
// look at this flag. SetVanished stops both.
void SimGigECamera::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

void SimGigECamera::SetVanished(bool vanished)
{
    std::lock_guard<std::mutex> lock(mutex_);
    vanished_ = vanished;
}

// The longest duration is treated apart because adding it to the current time would overflow; it
// means away for good. The address in comeBackAt takes effect with the first datagram handled
// after the absence, not when the time runs out.
void SimGigECamera::DropOff(std::chrono::milliseconds away, std::optional<uint32_t> comeBackAt)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    awayUntil_ = away == std::chrono::milliseconds::max()
                     ? std::chrono::steady_clock::time_point::max()
                     : now + away;
    comeBackAt_ = comeBackAt;
}

bool SimGigECamera::Away() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return GoneLocked();
}

// The caller must hold mutex_. Code that already holds it must use this and not Away, which locks
// the same non-recursive mutex and would deadlock.
bool SimGigECamera::GoneLocked() const
{
    return vanished_ || std::chrono::steady_clock::now() < awayUntil_;
}

void SimGigECamera::SetStrayBeforeDiscovery(bool stray)
{
    std::lock_guard<std::mutex> lock(mutex_);
    strayBeforeDiscovery_ = stray;
}

void SimGigECamera::SetForceIpAnswer(bool answer, uint16_t status)
{
    std::lock_guard<std::mutex> lock(mutex_);
    forceIpAnswer_ = answer;
    forceIpStatus_ = status;
}

std::vector<GvcpLogEntry> SimGigECamera::Log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void SimGigECamera::ClearLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

// Takes the oldest fault off the queue. With none queued it returns false and leaves *fault
// untouched.
bool SimGigECamera::NextFault(GigEFaultPlan* fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_.empty()) {
        return false;
    }
    *fault = faults_.front();
    faults_.pop_front();
    return true;
}

// One thread handles all requests in turn, so a sleep in a fault or a delayed resend also holds up
// the requests behind it. The 20 ms poll timeout bounds how long an idle loop takes to notice
// stop_.
void SimGigECamera::Serve()
{
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        pollfd fds[2] = {{unicast_, POLLIN, 0}, {broadcast_, POLLIN, 0}};
        const int n = poll(fds, broadcast_ >= 0 ? 2 : 1, 20);
        if (n <= 0) {
            continue;
        }
        for (const pollfd& fd : fds) {
            if (fd.fd < 0 || !(fd.revents & POLLIN)) {
                continue;
            }
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // MSG_DONTWAIT keeps the loop from hanging when poll reports a datagram that the
            // kernel then discards, for instance for a bad checksum.
            const ssize_t got = recvfrom(fd.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // Empty datagrams stop here, so Handle can rely on at least one byte.
            if (got > 0) {
                Handle(fd.fd, buffer.data(), static_cast<size_t>(got), from);
            }
        }
    }
}

// The result of sendto is ignored: a datagram the kernel refuses, such as one too large to go
// unfragmented, is simply lost to the receiver.
void SimGigECamera::SendTo(int socket, const std::vector<uint8_t>& packet, const sockaddr_in& to)
{
    sendto(socket, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
}

// Sends zeros to the channel 0 destination. A size of 1500 gives 1472 bytes of UDP payload; 28 or
// less leaves no payload and sends nothing.
void SimGigECamera::SendTestPacket(uint32_t scps)
{
    // The size counts the IP and UDP headers (28 bytes).
    const uint32_t size = scps & 0xFFFF;
    if (size <= 28) {
        return;
    }
    std::vector<uint8_t> packet(size - 28, 0);
    const sockaddr_in to = Endpoint(camera_.Peek(bootstrap::kScda0),
                                    static_cast<uint16_t>(camera_.Peek(bootstrap::kScp0)));
    SendTo(stream_, packet, to);
}

// The receiving socket is ignored because replies leave through the unicast socket, so even a
// broadcast request is answered from the camera's own address and port.
void SimGigECamera::Handle(int, const uint8_t* data, size_t size, const sockaddr_in& from)
{
    std::optional<uint32_t> cameBackAt;
    bool elsewhere = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (silent_ || GoneLocked()) {
            return;
        }
        // The come-back address is taken once, by the first datagram that gets this far. If it
        // differs from the home address, elsewhere_ stays set until a FORCEIP to the home address
        // or another come-back there.
        cameBackAt = comeBackAt_;
        comeBackAt_.reset();
        if (cameBackAt) {
            elsewhere_ = *cameBackAt != identity_.ip;
        }
        elsewhere = elsewhere_;
    }
    if (cameBackAt) {
        camera_.Poke(bootstrap::kCurrentIp, *cameBackAt);
    }
    // At a foreign address the camera is reachable only by broadcast.
    const uint32_t command = size >= 8 ? Get16(data + 2) : 0;
    // Lets just discovery (2) and FORCEIP (4) through while the camera is elsewhere. A datagram
    // shorter than the header was given command 0 above, so it is dropped here too.
    if (elsewhere && !(data[0] == 0x42 && (command == 0x0002 || command == 0x0004))) {
        return;
    }
    if (size >= 8 && data[0] == 0x42) {
        HandleGvcp(data, size, from);
    } else if (size >= 8 && (data[0] == 0xC0 || data[0] == 0x40)) {
        HandleVendor(data, size, from);
    }
}

// Needs at least 8 bytes, which Handle has checked; with fewer, size - 8 would wrap round.
// Discovery, resend and FORCEIP are finished in their own branches, while register and memory
// commands share the logging and fault handling after the switch.
void SimGigECamera::HandleGvcp(const uint8_t* data, size_t size, const sockaddr_in& from)
{
    const uint16_t command = static_cast<uint16_t>(Get16(data + 2));
    // The length in the header is capped by what really arrived: a 20-byte datagram that claims
    // 100 payload bytes counts as 12. The checks on length below thus also keep reads inside the
    // datagram.
    const uint32_t length = std::min<uint32_t>(Get16(data + 4), static_cast<uint32_t>(size - 8));
    const uint16_t id = static_cast<uint16_t>(Get16(data + 6));
    const uint8_t* payload = data + 8;
    GvcpLogEntry entry{std::chrono::steady_clock::now(), command, id, 0, 0};

    if (command == 0x0002) {  // DISCOVERY
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(entry);
            if (strayBeforeDiscovery_) {
                SendTo(unicast_, {0x00, 0x01, 0x02}, from);
            }
        }
        // The offsets below count from the start of the datagram, header included. The last field
        // ends at 240 + 16 = 256, which is the header's 8 plus the payload's 248 bytes.
        std::vector<uint8_t> ack = Ack(0, 0x0003, id, 248);
        Put16(ack, 8, 2);
        Put16(ack, 10, 0);
        Put32(ack, 12, camera_.Peek(bootstrap::kDeviceMode));
        Put16(ack, 18, identity_.macHigh);
        Put32(ack, 20, identity_.macLow);
        Put32(ack, 24, 0x00000007);
        Put32(ack, 28, 0x00000006);
        // The addresses come from the registers, so a discovery after FORCEIP reports the new
        // ones.
        Put32(ack, 44, camera_.Peek(bootstrap::kCurrentIp));
        Put32(ack, 60, camera_.Peek(bootstrap::kCurrentMask));
        Put32(ack, 76, camera_.Peek(bootstrap::kCurrentGateway));
        PutText(ack, 80, identity_.manufacturerName, 32);
        PutText(ack, 112, identity_.modelName, 32);
        PutText(ack, 144, identity_.deviceVersion, 32);
        PutText(ack, 176, identity_.manufacturerInfo, 48);
        PutText(ack, 224, identity_.serialNumber, 16);
        PutText(ack, 240, identity_.userDefinedName, 16);
        SendTo(unicast_, ack, from);
        return;
    }
    if (command == 0x0040) {  // PACKETRESEND: no acknowledge
        HandleResend(payload, length, entry);
        return;
    }
    if (command == 0x0004) {  // FORCEIP
        // The request may reach several cameras by broadcast, so one meant for another MAC address
        // is ignored and not logged. The 56 bytes are needed because the gateway is read from
        // payload bytes 52 to 55.
        if (length < 56 || Get16(payload + 2) != identity_.macHigh ||
            Get32(payload + 4) != identity_.macLow) {
            return;
        }
        bool answer = false;
        uint16_t status = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log_.push_back(entry);
            answer = forceIpAnswer_;
            status = forceIpStatus_;
        }
        if (status == 0 && Get32(payload + 20) == identity_.ip) {
            std::lock_guard<std::mutex> lock(mutex_);
            elsewhere_ = false;
        }
        // A refusal set through SetForceIpAnswer leaves the address registers alone. Whether an
        // acknowledge goes out is a separate setting, so the address can also change without any
        // reply.
        if (status == 0) {
            camera_.Poke(bootstrap::kCurrentIp, Get32(payload + 20));
            camera_.Poke(bootstrap::kCurrentMask, Get32(payload + 36));
            camera_.Poke(bootstrap::kCurrentGateway, Get32(payload + 52));
        }
        if (answer) {
            SendTo(unicast_, Ack(status, 0x0005, id, 0), from);
        }
        return;
    }

    // Register and memory commands.
    std::vector<uint8_t> reply;
    // The cases report through these two: answers false means no reply at all, and a non-zero
    // status replaces the prepared reply with a bare error acknowledge.
    uint16_t status = 0;
    bool answers = true;
    switch (command) {
    case 0x0080: {  // READREG
        // Each address takes 4 bytes and a remainder is ignored, so 10 payload bytes read two
        // registers. The loop stops at the first register that fails, and the values read up to
        // then are not sent.
        const uint32_t n = length / 4;
        entry.firstAddress = n ? Get32(payload) : 0;
        entry.count = n;
        reply = Ack(0, 0x0081, id, 4 * n);
        for (uint32_t i = 0; i < n && answers && status == 0; ++i) {
            uint32_t value = 0;
            const Answer a = ToStatus(
                camera_.ReadQuadlet(RegisterAddress(Get32(payload + 4 * i)), &value), &status);
            answers = Answers(a);
            Put32(reply, 8 + 4 * i, value);
        }
        break;
    }
    case 0x0082: {  // WRITEREG
        // Each entry is an address and a value, 8 bytes together. Entries ahead of a failing one
        // have already been written to the model and are not undone.
        const uint32_t n = length / 8;
        entry.firstAddress = n ? Get32(payload) : 0;
        entry.count = n;
        uint32_t written = 0;
        for (uint32_t i = 0; i < n && answers && status == 0; ++i) {
            const Answer a = ToStatus(camera_.WriteQuadlet(RegisterAddress(Get32(payload + 8 * i)),
                                                           Get32(payload + 8 * i + 4)),
                                      &status);
            answers = Answers(a);
            written += status == 0 ? 1 : 0;
        }
        reply = Ack(0, 0x0083, id, 4);
        Put32(reply, 8, written);
        break;
    }
    case 0x0084: {  // READMEM
        if (length < 8) {
            return;
        }
        const uint32_t address = Get32(payload);
        // The count is in bytes, but whole quadlets are read. A count of 6 reads one quadlet, and
        // the last two bytes of the reply stay zero.
        const uint32_t bytes = Get16(payload + 6);
        entry.firstAddress = address;
        entry.count = bytes;
        std::vector<uint32_t> quadlets(bytes / 4);
        const Answer a = ToStatus(camera_.ReadBlock(RegisterAddress(address), quadlets.data(),
                                                    static_cast<uint32_t>(quadlets.size())),
                                  &status);
        answers = Answers(a);
        reply = Ack(0, 0x0085, id, 4 + bytes);
        Put32(reply, 8, address);
        for (size_t i = 0; i < quadlets.size(); ++i) {
            Put32(reply, 12 + 4 * i, quadlets[i]);
        }
        break;
    }
    case 0x0086: {  // WRITEMEM
        if (length < 4) {
            return;
        }
        const uint32_t address = Get32(payload);
        // The check above keeps length - 4 from wrapping round. A length of 12 is the address and
        // two quadlets.
        std::vector<uint32_t> quadlets((length - 4) / 4);
        for (size_t i = 0; i < quadlets.size(); ++i) {
            quadlets[i] = Get32(payload + 4 + 4 * i);
        }
        entry.firstAddress = address;
        entry.count = length - 4;
        const Answer a = ToStatus(camera_.WriteBlock(RegisterAddress(address), quadlets.data(),
                                                     static_cast<uint32_t>(quadlets.size())),
                                  &status);
        answers = Answers(a);
        reply = Ack(0, 0x0087, id, 4);
        break;
    }
    default:
        return;
    }
    {
        // Commands that will meet silence, an error or a fault are logged as well; unknown
        // commands and memory commands too short to parse have already returned.
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(entry);
    }
    if (!answers) {
        return;  // the model timed out or is unplugged: silence
    }
    if (status != 0) {
        // The acknowledge code is the command plus one, as with 0x0080 and 0x0081. The payload is
        // dropped, so an error reply is just the 8-byte header.
        reply = Ack(status, static_cast<uint16_t>(command + 1), id, 0);
    }

    GigEFaultPlan fault{};
    if (!NextFault(&fault)) {
        SendTo(unicast_, reply, from);
        return;
    }
    switch (fault.fault) {
    case GigEFault::Silence:
        return;
    case GigEFault::Pending:
        for (uint32_t i = 0; i < fault.repeat; ++i) {
            // The pending notice carries the request's own id, with the announced time in the last
            // two of its four payload bytes. The real reply follows after delayMs, which is
            // independent of the announced time.
            std::vector<uint8_t> pending = Ack(0, 0x0089, id, 4);
            Put16(pending, 10, fault.pendingMs);
            SendTo(unicast_, pending, from);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        SendTo(unicast_, reply, from);
        return;
    case GigEFault::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        SendTo(unicast_, reply, from);
        return;
    case GigEFault::StaleAck: {
        std::vector<uint8_t> stale = reply;
        // Carries the id before the current one and a payload of 0xEE bytes, so a client that
        // takes it for the answer reads plainly wrong values. The right reply follows at once.
        Put16(stale, 6, static_cast<uint16_t>(id - 1));
        std::fill(stale.begin() + 8, stale.end(), 0xEE);
        SendTo(unicast_, stale, from);
        SendTo(unicast_, reply, from);
        return;
    }
    case GigEFault::ForeignAck: {
        std::vector<uint8_t> forged = reply;
        std::fill(forged.begin() + 8, forged.end(), 0xEE);
        // Here the id is right and only the source port is wrong. The pause gives the forged reply
        // a head start, as the two leave through different sockets.
        SendTo(foreign_, forged, from);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        SendTo(unicast_, reply, from);
        return;
    }
    case GigEFault::ErrorStatus:
        SendTo(unicast_, Ack(fault.status, static_cast<uint16_t>(command + 1), id, 0), from);
        return;
    case GigEFault::Truncate:
        // Only the datagram is cut; the length field in the header still states the full payload.
        // A size at or above the reply's own changes nothing.
        reply.resize(std::min<size_t>(reply.size(), fault.size));
        SendTo(unicast_, reply, from);
        return;
    case GigEFault::FewerValues:
        // Unlike Truncate, this keeps the header consistent: a reply with three values shrinks
        // from 20 to 16 bytes and its length field from 12 to 8. A bare header is sent unchanged.
        if (reply.size() >= 12) {
            reply.resize(reply.size() - 4);
            Put16(reply, 4, static_cast<uint32_t>(reply.size() - 8));
        }
        SendTo(unicast_, reply, from);
        return;
    }
}

// Serves block reads (0xC0) and writes (0x40) whose second byte selects the upper part of the
// address: 0x7F with 0xF0F00600 means 0xFFFFF0F00600. The reply starts with a copy of the
// request's 8-byte header. Errors get no reply, and neither the log nor the fault queue is
// touched.
void SimGigECamera::HandleVendor(const uint8_t* data, size_t size, const sockaddr_in& from)
{
    const bool read = data[0] == 0xC0;
    uint64_t high = 0;
    switch (data[1]) {
    case 0x7F:
        high = 0xFFFF;
        break;
    case 0x80:
        high = 0xD000;
        break;
    case 0x81:
        high = 0xD001;
        break;
    default:
        return;
    }
    const uint32_t low = Get32(data + 2);
    const uint32_t length = Get16(data + 6);
    const uint64_t address = (high << 32) | low;
    std::vector<uint32_t> quadlets(length / 4);
    std::vector<uint8_t> reply(data, data + 8);
    if (read) {
        if (camera_.ReadBlock(address, quadlets.data(), static_cast<uint32_t>(quadlets.size())) !=
            Answer::Ok) {
            return;
        }
        // Data go least significant byte first.
        for (uint32_t q : quadlets) {
            // The quadlet 0x12345678 goes out as 78 56 34 12, although the address and length in
            // the header are big-endian.
            for (int b = 0; b < 4; ++b) {
                reply.push_back(static_cast<uint8_t>(q >> (8 * b)));
            }
        }
    } else {
        // Without this check a request that claims more data than it brings would have the loop
        // below read beyond the datagram.
        if (size < 8 + length) {
            return;
        }
        for (size_t i = 0; i < quadlets.size(); ++i) {
            const uint8_t* p = data + 8 + 4 * i;
            quadlets[i] = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
                          (uint32_t{p[3]} << 24);
        }
        if (camera_.WriteBlock(address, quadlets.data(), static_cast<uint32_t>(quadlets.size())) !=
            Answer::Ok) {
            return;
        }
    }
    SendTo(unicast_, reply, from);
}

sockaddr_in SimGigECamera::StreamDestination() const
{
    return Endpoint(camera_.Peek(bootstrap::kScda0),
                    static_cast<uint16_t>(camera_.Peek(bootstrap::kScp0)));
}

// Counts payload packets alone, rounding up. A 307200-byte frame at packet size 1500 has 1464
// image bytes per packet and needs 210; the leader and trailer bring the ids to 0 to 211. A size
// with no room for image bytes gives 0.
uint32_t SimGigECamera::PacketsPerFrame() const
{
    const uint32_t packetSize = camera_.Peek(bootstrap::kScps0) & 0xFFFF;
    const size_t bytes = FrameBytes(camera_.CurrentFrameFormat());
    if (packetSize <= kGvspOverhead) {
        return 0;
    }
    const uint32_t payload = packetSize - kGvspOverhead;
    return static_cast<uint32_t>((bytes + payload - 1) / payload);
}

void SimGigECamera::SetNextBlockId(uint16_t id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Block id 0 is kept free because PrepareGvspFrame and SendGvspFrame return 0 when no frame
    // was taken.
    nextBlockId_ = id == 0 ? 1 : id;
}

// The share is a probability from 0 to 1, drawn for each packet in SendGvspFrame; resent packets
// and those of SendGvspPackets are not subject to it. Seeding makes the same run of draws lose the
// same packets.
void SimGigECamera::SetRandomLoss(double share, uint32_t seed)
{
    std::lock_guard<std::mutex> lock(mutex_);
    lossShare_ = share;
    random_.seed(seed);
}

void SimGigECamera::SetResendAnswer(bool answer, uint32_t delayMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    resendAnswer_ = answer;
    resendDelayMs_ = delayMs;
}

// The stored image is dropped on each call, so the next frame is generated afresh and then
// repeated while the mode is on.
void SimGigECamera::SetRepeatFrame(bool repeat)
{
    std::lock_guard<std::mutex> lock(mutex_);
    repeatFrame_ = repeat;
    repeated_.reset();
}

void SimGigECamera::SendStreamDatagram(const std::vector<uint8_t>& datagram)
{
    SendTo(stream_, datagram, StreamDestination());
}

// One GVSP packet, encoded here byte by byte: leader (id 0), payload
// (1..N, the packet size less 36 bytes of the image each) or trailer (N + 1).
void SimGigECamera::SendGvspPacket(const SentFrame& frame, uint32_t packetId, uint16_t status,
                                   std::vector<uint8_t>* scratch)
{
    const std::vector<uint8_t>& image = *frame.image;
    // Relies on a packet size above 36, which TakeFrame ensures; otherwise the subtraction would
    // wrap round or the division below would be by zero.
    const uint32_t payloadSize = frame.packetSize - kGvspOverhead;
    const uint32_t count = static_cast<uint32_t>((image.size() + payloadSize - 1) / payloadSize);
    std::vector<uint8_t>& out = *scratch;
    uint8_t format = 3;
    if (packetId == 0) {
        format = 1;
        out.assign(8 + 36, 0);
        Put16(out, 10, 0x0001);  // payload type: image
        const FrameFormat f = camera_.CurrentFrameFormat();
        Put32(out, 24, f.width);
        Put32(out, 28, f.height);
    } else if (packetId == count + 1) {
        format = 2;
        out.assign(8 + 8, 0);
        Put16(out, 10, 0x0001);
        Put32(out, 12, camera_.CurrentFrameFormat().height);
    } else if (packetId >= 1 && packetId <= count) {
        out.assign(8, 0);
    } else {
        // An id beyond the trailer is ignored, so scripts and resend requests may name packets the
        // frame does not have.
        return;
    }
    Put16(out, 0, status);
    Put16(out, 2, frame.blockId);
    out[4] = format;
    out[5] = static_cast<uint8_t>(packetId >> 16);
    out[6] = static_cast<uint8_t>(packetId >> 8);
    out[7] = static_cast<uint8_t>(packetId);
    iovec parts[2] = {{out.data(), out.size()}, {nullptr, 0}};
    if (format == 3) {
        // The image bytes go out from the frame itself, as a camera's DMA would.
        const size_t offset = size_t(packetId - 1) * payloadSize;
        // iovec wants a non-const pointer, but sendmsg only reads from it. Packet 1 starts at
        // offset 0. With 1464 bytes per packet, packet 210 of a 307200-byte image starts at 305976
        // and carries the remaining 1224.
        parts[1].iov_base = const_cast<uint8_t*>(image.data() + offset);
        parts[1].iov_len = std::min<size_t>(payloadSize, image.size() - offset);
    }
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&frame.destination);
    message.msg_namelen = sizeof frame.destination;
    message.msg_iov = parts;
    message.msg_iovlen = format == 3 ? 2 : 1;
    sendmsg(stream_, &message, 0);
}

// Gets the next image, gives it a block id and records it for resends, without sending anything.
// It returns false when the channel is closed, the camera is gone, the model has no frame or the
// packet size leaves no room for image bytes.
bool SimGigECamera::TakeFrame(const std::vector<uint32_t>& neverResend, SentFrame* frame)
{
    if ((camera_.Peek(bootstrap::kScp0) & 0xFFFF) == 0) {
        return false;  // the channel is closed
    }
    std::shared_ptr<const std::vector<uint8_t>> image;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (GoneLocked()) {
            return false;
        }
        if (repeatFrame_) {
            image = repeated_;
        }
    }
    if (!image) {
        auto fresh = std::make_shared<std::vector<uint8_t>>();
        if (!camera_.NextFrame(fresh.get())) {
            return false;
        }
        image = fresh;
        // The lock was released while the image was made, so repeatFrame_ is checked again in case
        // it was switched off meanwhile.
        std::lock_guard<std::mutex> lock(mutex_);
        if (repeatFrame_) {
            repeated_ = image;
        }
    }
    *frame = SentFrame{0, image, camera_.Peek(bootstrap::kScps0) & 0xFFFF, neverResend,
                       StreamDestination()};
    if (frame->packetSize <= kGvspOverhead) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    frame->blockId = nextBlockId_;
    // Ids run from 1 to 0xFFFF and then go back to 1, passing over 0.
    nextBlockId_ = nextBlockId_ == 0xFFFF ? 1 : static_cast<uint16_t>(nextBlockId_ + 1);
    sentFrames_.push_back(*frame);
    if (sentFrames_.size() > kResendFramesKept) {
        sentFrames_.pop_front();
    }
    return true;
}

// Takes a frame without sending any of it, so that a test can send chosen packets with
// SendGvspPackets. Returns its block id, or 0 if no frame was available.
uint16_t SimGigECamera::PrepareGvspFrame()
{
    SentFrame frame{};
    return TakeFrame({}, &frame) ? frame.blockId : 0;
}

void SimGigECamera::SendGvspPackets(const std::vector<std::pair<uint16_t, uint32_t>>& packets)
{
    std::vector<uint8_t> scratch;
    for (const auto& [blockId, packetId] : packets) {
        SentFrame frame{};
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The search runs on to the end so that the newest frame wins if a block id occurs
            // twice. The copy shares the image, which stays valid even if the frame drops out of
            // the history before it is sent.
            for (const SentFrame& f : sentFrames_) {
                if (f.blockId == blockId) {
                    frame = f;
                    found = true;
                }
            }
        }
        if (found) {
            SendGvspPacket(frame, packetId, 0, &scratch);
        }
    }
}

uint16_t SimGigECamera::SendGvspFrame(const GvspFrameScript& script)
{
    SentFrame frame{};
    if (!TakeFrame(script.neverResend, &frame)) {
        return 0;
    }
    double loss = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loss = lossShare_;
    }
    const std::shared_ptr<const std::vector<uint8_t>>& image = frame.image;
    // The whole block is withheld, yet it has used up a block id and is in the history, so the
    // client can still ask for it.
    if (script.loseBlock) {
        return frame.blockId;
    }
    const uint32_t payloadSize = frame.packetSize - kGvspOverhead;
    const uint32_t count = static_cast<uint32_t>((image->size() + payloadSize - 1) / payloadSize);
    std::vector<uint32_t> order = script.order;
    // Without a script the ids go out in sequence, leader 0, payload 1 to count and trailer count
    // + 1. A scripted order may leave out, repeat or rearrange them.
    if (order.empty()) {
        for (uint32_t id = 0; id <= count + 1; ++id) {
            order.push_back(id);
        }
    }
    std::vector<uint8_t> scratch;
    scratch.reserve(frame.packetSize);
    for (const uint32_t id : order) {
        bool lost = false;
        if (loss > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            // Draws lie from 0 up to but not including 1, so a share of 1 loses all packets. The
            // lock guards random_, which SetRandomLoss may reseed from another thread.
            lost = std::uniform_real_distribution<double>(0, 1)(random_) < loss;
        }
        if (!lost) {
            SendGvspPacket(frame, id, 0, &scratch);
        }
        // The gap follows lost packets too, so losses do not change the timing of the rest.
        if (script.packetGapUs > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(script.packetGapUs));
        }
    }
    return frame.blockId;
}

// A negative rate pauses the stream, 0 sends frames back to back and a positive rate paces them.
// The thread starts with the first rate that is not negative and then lives until the destructor.
// Call this from one thread at a time, since freeRunner_ is checked and set outside the lock.
void SimGigECamera::SetFreeRunning(double framesPerSecond)
{
    {
        std::lock_guard<std::mutex> lock(freeRunMutex_);
        freeRunRate_ = framesPerSecond;
    }
    freeRunWake_.notify_all();
    if (framesPerSecond >= 0 && !freeRunner_.joinable()) {
        freeRunner_ = std::thread([this] { FreeRun(); });
    }
}

void SimGigECamera::FreeRun()
{
    // ISO_EN, bit 31: transmission on.
    const uint64_t isoEnable = camera_.Command(iidc::kIsoEnable);
    constexpr uint32_t kTransmitting = 0x80000000;
    constexpr auto kIdlePoll = std::chrono::milliseconds(1);
    auto next = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(freeRunMutex_);
    while (!stop_) {
        const double rate = freeRunRate_;
        if (rate < 0) {
            freeRunWake_.wait(lock, [&] { return stop_ || freeRunRate_ >= 0; });
            next = std::chrono::steady_clock::now();
            continue;
        }
        // The lock is released while a frame goes out, so that SetFreeRunning and the destructor
        // need not wait for its last packet.
        lock.unlock();
        const bool sent = (camera_.Peek(isoEnable) & kTransmitting) != 0 && SendGvspFrame() != 0;
        lock.lock();
        const auto now = std::chrono::steady_clock::now();
        if (!sent) {
            // With transmission off or no frame to send, it tries again after about a millisecond.
            // Moving next to now keeps the idle time from being made up with a burst later.
            freeRunWake_.wait_for(lock, kIdlePoll);
            next = now;
            continue;
        }
        if (rate > 0) {
            // Adding to the planned time rather than to the current one keeps the time spent
            // sending from lowering the rate: at 30 frames per second the start times lie 33.3 ms
            // apart.
            next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / rate));
            // After a stall the camera keeps its rate; it does not catch up.
            if (next < now) {
                next = now;
            }
            freeRunWake_.wait_until(lock, next, [&] { return stop_.load(); });
        }
    }
}

void SimGigECamera::HandleResend(const uint8_t* payload, uint32_t length, const GvcpLogEntry& entry)
{
    // Block id, first and last packet id take up the first 12 bytes.
    if (length < 12) {
        return;
    }
    const uint16_t blockId = static_cast<uint16_t>(Get16(payload + 2));
    const uint32_t first = Get32(payload + 4) & 0xFFFFFF;
    const uint32_t last = Get32(payload + 8) & 0xFFFFFF;
    GvcpLogEntry logged = entry;
    logged.firstAddress = first;
    // Both ends are included, so packets 5 to 7 count as 3; a reversed range is logged with 0.
    logged.count = last >= first ? last - first + 1 : 0;
    logged.blockId = blockId;
    SentFrame frame{};
    bool found = false;
    uint32_t delayMs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is logged before the decision to answer, so tests see it even when resends
        // are off or the block is no longer kept.
        log_.push_back(logged);
        if (!resendAnswer_) {
            return;
        }
        delayMs = resendDelayMs_;
        for (const SentFrame& f : sentFrames_) {
            if (f.blockId == blockId) {
                frame = f;
                found = true;
            }
        }
    }
    // The limit on the range bounds the loop below, since 24-bit ids could otherwise ask for
    // millions of turns.
    if (!found || last < first || last - first > 100000) {
        return;
    }
    if (delayMs > 0) {
        // Sleeps with mutex_ released, so other threads can go on streaming, though the server
        // thread takes no further requests meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    }
    std::vector<uint8_t> scratch;
    for (uint32_t id = first; id <= last; ++id) {
        if (std::find(frame.neverResend.begin(), frame.neverResend.end(), id) ==
            frame.neverResend.end()) {
            // The status 0x0100 sets a resent packet apart from the first sending, which uses 0.
            // It goes to the destination stored when the frame was taken, even if the registers
            // have changed since.
            SendGvspPacket(frame, id, 0x0100, &scratch);
        }
    }
}

}  // namespace Quilvex2::sim
