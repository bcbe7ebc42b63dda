// Finding cameras: DISCOVERY per interface with its two receivers, the
// enumeration by the maker's register broadcast, FORCEIP and the fix-up of
// cameras outside their interface's subnet.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config/settings.h"
#include "core/hal/gige/gige_camera.h"
#include "core/hal/gige/gvcp_packet.h"
#include "core/hal/platform/platform.h"

namespace Quilvex2::gige {

namespace {

constexpr uint16_t kFixedRequestId = 1;  // DISCOVERY and FORCEIP always send 1
constexpr uint32_t kRomFirstQuadlet = iidc::kConfigRomAddress;
constexpr size_t kDiscoveryBufferSize = gvcp::kHeaderSize + gvcp::kDiscoveryPayloadSize;

struct Interface {
    sockaddr_in address{};  // port 0
    uint32_t ip = 0;        // host order
    uint32_t mask = 0;
    bool hasMask = false;
};

// The IPv4 interfaces in the order the system lists them.
std::vector<Interface> Ipv4Interfaces()
{
    std::vector<Interface> interfaces;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return interfaces;
    }
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        Interface i;
        std::memcpy(&i.address, entry->ifa_addr, sizeof i.address);
        i.address.sin_port = 0;
        i.ip = ntohl(i.address.sin_addr.s_addr);
        if (entry->ifa_netmask != nullptr && entry->ifa_netmask->sa_family == AF_INET) {
            i.mask =
                ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            i.hasMask = true;
        }
        interfaces.push_back(i);
    }
    freeifaddrs(list);
    return interfaces;
}

bool IsMakersCamera(const uint8_t* datagram)
{
    const uint32_t oui =
        (uint32_t{datagram[18]} << 16) | (uint32_t{datagram[19]} << 8) | datagram[20];
    return oui == Quilvex2::Settings::kVendorOui;
}

struct ReceiverShared {
    ReceiverShared(HALDiscoveryAck* slots, uint32_t slotCount) : answers(slots), capacity(slotCount)
    {}

    Mutex mutex;  // guards count and the answers
    HALDiscoveryAck* const answers QV2_PT_GUARDED_BY(mutex);
    const uint32_t capacity;
    uint32_t count QV2_GUARDED_BY(mutex) = 0;
};

// One receiver: stores every DISCOVERY answer of the maker's cameras until
// the interface falls silent. Datagrams that are no answer to this request
// are skipped, so a stray datagram costs nothing but itself.
void HAL_GvcpDiscoveryReceiveThread(int fd, uint16_t requestId, ReceiverShared* shared,
                                    HALError* status)
{
    const uint32_t silenceUs = HAL_GigEGetLayerSettings().discoveryTimeoutUs;
    uint8_t buffer[kDiscoveryBufferSize];
    for (;;) {
        size_t size = 0;
        sockaddr_in sender{};
        switch (
            ReceiveBefore(fd, buffer, sizeof buffer, &size, &sender, DeadlineAfterUs(silenceUs))) {
        case ReceiveStatus::Timeout:
            *status = kHalSuccess;
            return;
        case ReceiveStatus::Failed:
            *status = kHalTransferFailure;
            return;
        case ReceiveStatus::Datagram:
            break;
        }
        HALDiscoveryAck answer{};
        if (!gvcp::ParseDiscoveryAck(buffer, std::min(size, sizeof buffer), requestId, &answer)) {
            continue;
        }
        LockGuard lock(shared->mutex);
        if (shared->count >= shared->capacity) {
            *status = kHalBufferTooSmall;
            return;
        }
        if (IsMakersCamera(buffer)) {
            shared->answers[shared->count++] = answer;
        }
    }
}

HALError DiscoverOn(const Interface& interface, HALDiscoveryAck* answers, uint32_t* count)
{
    const uint32_t capacity = *count;
    *count = 0;
    const uint32_t silenceUs = HAL_GigEGetLayerSettings().discoveryTimeoutUs;
    UdpSocket a;
    UdpSocket b;
    const bool opened = a.Open() && b.Open();
    if (!opened || !a.SetFlag(SO_BROADCAST, true) || !a.SetFlag(SO_REUSEADDR, true) ||
        !a.SetReceiveTimeout(silenceUs) || !b.SetReceiveTimeout(silenceUs) ||
        !b.SetFlag(SO_REUSEADDR, true) || !b.SetFlag(SO_BROADCAST, true)) {
        return kHalFailure;
    }
    uint16_t port = 0;
    if (!a.BindFirstFree(interface.address, kDiscoveryPort, 0xFFFF, &port)) {
        return kHalFailure;
    }
    // The second receiver takes the answers sent to the broadcast address.
    if (!b.BindFirstFree(Ipv4Endpoint(INADDR_ANY, 0), port, port)) {
        return kHalFailure;
    }
    const HALError sent =
        GvcpSend(a.Fd(), Ipv4Endpoint(INADDR_BROADCAST, kGvcpPort), gvcp::kDiscoveryCommand,
                 gvcp::kFlagAckRequested | gvcp::kFlagBroadcastAck, kFixedRequestId, nullptr, 0);
    if (sent != kHalSuccess) {
        return sent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ReceiverShared shared(answers, capacity);
    HALError statusA = kHalSuccess;
    HALError statusB = kHalSuccess;
    std::thread receiverA(HAL_GvcpDiscoveryReceiveThread, a.Fd(), kFixedRequestId, &shared,
                          &statusA);
    std::thread receiverB(HAL_GvcpDiscoveryReceiveThread, b.Fd(), kFixedRequestId, &shared,
                          &statusB);
    receiverA.join();
    receiverB.join();
    LockGuard lock(shared.mutex);
    *count = shared.count;
    return statusA != kHalSuccess ? statusA : statusB;
}

HALError ForceIpOn(const Interface& interface, const std::vector<uint8_t>& payload)
{
    UdpSocket s;
    if (!s.Open() || !s.BindFirstFree(interface.address, kVendorProtocolPort, 0xFFFF) ||
        !s.SetFlag(SO_BROADCAST, true)) {
        return kHalFailure;
    }
    const HALError sent =
        GvcpSend(s.Fd(), Ipv4Endpoint(INADDR_BROADCAST, kGvcpPort), gvcp::kForceIpCommand,
                 gvcp::kFlagAckRequested, kFixedRequestId, payload.data(), payload.size());
    if (sent != kHalSuccess) {
        return sent;
    }
    // The first FORCEIP acknowledge decides; anything else is skipped. No
    // acknowledge within the wait is a time-out, not a success.
    const auto deadline = DeadlineAfterUs(HAL_GigEGetLayerSettings().forceIpTimeoutUs);
    uint8_t buffer[64];
    for (;;) {
        size_t size = 0;
        sockaddr_in sender{};
        if (const HALError r =
                ReceiveReply(s.Fd(), buffer, sizeof buffer, &size, &sender, deadline);
            r != kHalSuccess) {
            return r;
        }
        gvcp::AckHeader header{};
        if (!gvcp::ParseAckHeader(buffer, std::min(size, sizeof buffer), &header) ||
            header.code != gvcp::kForceIpAck || header.id != kFixedRequestId) {
            continue;
        }
        return header.status == 0 ? kHalSuccess : kHalTransferFailure;
    }
}

uint32_t NextHost(uint32_t d, uint32_t span)
{
    d = (d + 1) % span;
    return d == 0 ? 1 : d;
}

bool Collides(uint32_t candidate, uint32_t host, const HALDiscoveryAck* answers, uint32_t count,
              uint32_t self)
{
    if (candidate == host) {
        return true;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (i != self && answers[i].currentIp == candidate) {
            return true;
        }
    }
    return false;
}

// Moves on from `candidate` while it collides; false when no host number of
// the subnet is free (the search then gives up instead of going round for ever).
bool FreeCandidate(uint32_t* candidate, uint32_t* d, bool* changed, uint32_t net, uint32_t span,
                   uint32_t host, const HALDiscoveryAck* answers, uint32_t count, uint32_t self)
{
    for (uint32_t tries = 0; Collides(*candidate, host, answers, count, self); ++tries) {
        if (tries >= span) {
            return false;
        }
        *d = NextHost(*d, span);
        *candidate = net | *d;
        *changed = true;
    }
    return true;
}

void FixUpAnswer(const Interface& interface, const HALDiscoveryAck* answers, uint32_t count,
                 uint32_t i, uint32_t* d)
{
    uint32_t address = 0;
    if (GigEFixUpAddress(interface.ip, interface.mask, answers, count, i, d, &address)) {
        ForceIpOn(interface, gvcp::BuildForceIpPayload(answers[i].macHigh, answers[i].macLow,
                                                       address, interface.mask, 0));
    }
}

// Runs `fix` for every interface with a netmask on its DISCOVERY answers.
template <typename Fix> void ForEachDiscoveredInterface(Fix fix)
{
    auto answers = std::make_unique<HALDiscoveryAck[]>(kHalDiscoveryCapacity);
    for (const Interface& interface : Ipv4Interfaces()) {
        uint32_t count = kHalDiscoveryCapacity;
        if (DiscoverOn(interface, answers.get(), &count) != kHalSuccess || !interface.hasMask) {
            continue;
        }
        // A mask that leaves fewer than two host numbers has no address to give.
        if (uint32_t span = ~interface.mask; span >= 2) {
            if (fix(interface, answers.get(), count)) {
                return;
            }
        }
    }
}

// The steps of HAL_InitializeComm, in their order.

// The DISCOVERY answers serve only the updater-mode check, made once the list
// is complete: the discovery runs beside the register broadcast instead of
// before it, so that their two silence waits overlap. Without a thread to be
// had it runs at once. Joined at the latest when it goes.
class BackgroundDiscovery {
public:
    BackgroundDiscovery() : answers_(std::make_unique<HALDiscoveryAck[]>(kHalDiscoveryCapacity))
    {
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            Run();
        }
    }
    ~BackgroundDiscovery() { Join(); }
    BackgroundDiscovery(const BackgroundDiscovery&) = delete;
    BackgroundDiscovery& operator=(const BackgroundDiscovery&) = delete;

    /// The answers, once the discovery has ended.
    const HALDiscoveryAck* Answers(uint32_t* count)
    {
        Join();
        *count = count_;
        return answers_.get();
    }

private:
    void Run() { HAL_GvcpDiscovery(answers_.get(), &count_); }
    void Join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::unique_ptr<HALDiscoveryAck[]> answers_;
    uint32_t count_ = kHalDiscoveryCapacity;
    std::thread thread_;
};

// Takes the camera at `i` out of the list and releases its record.
void RemoveCameraAt(std::vector<GigECameraInfo_t*>* list, size_t i)
{
    HAL_GigEFreeCamera((*list)[i]);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
}

// Releases every listed camera, the last first.
void ReleaseCameras(std::vector<GigECameraInfo_t*>* list)
{
    for (size_t i = list->size(); i > 0; --i) {
        RemoveCameraAt(list, i - 1);
    }
}

// One answer to the register broadcast on `interface`: a listed camera at
// the sender's address is taken out and the answer dropped; otherwise a
// record for the sender joins the list while it holds fewer than `capacity`.
void TakeAnswer(const Interface& interface, const sockaddr_in& sender, uint64_t capacity,
                std::vector<GigECameraInfo_t*>* list)
{
    for (size_t i = 0; i < list->size(); ++i) {
        if ((*list)[i]->cameraAddress.sin_addr.s_addr == sender.sin_addr.s_addr) {
            RemoveCameraAt(list, i);
            return;
        }
    }
    if (list->size() >= capacity) {
        return;
    }
    GigECameraInfo_t* camera = GigECreateCamera(interface.address, sender);
    if (camera == nullptr) {
        return;
    }
    GigEResetResendSettings(interface.ip);
    camera->stream.resendRequested = 0;
    camera->stream.resendReceived = 0;
    list->push_back(camera);
}

// The cameras of one interface: a read of the first configuration-ROM
// quadlet to its directed broadcast address, and the answers until the
// first receive that fails or carries another address. False when the
// probe's control socket cannot be opened.
bool CollectCameras(const Interface& interface, uint64_t capacity,
                    std::vector<GigECameraInfo_t*>* list)
{
    GigECameraInfo_t probe;
    sockaddr_in bindAddress = interface.address;
    bindAddress.sin_port = htons(kVendorProtocolPort);
    probe.controlSocket = HAL_GigEOpenControlSocket(bindAddress, kGigEDefaultAsyncTimeoutUs);
    if (probe.controlSocket < 0) {
        return false;
    }
    const uint32_t broadcast = interface.ip | ~interface.mask;
    if (VendorSendRead(probe.controlSocket, Ipv4Endpoint(broadcast, kGvcpPort),
                       Quilvex2::iidc::kRegisterSpaceHigh, kRomFirstQuadlet, 4) == kHalSuccess) {
        uint8_t reply[16];
        for (;;) {
            size_t size = 0;
            sockaddr_in sender{};
            if (ReceiveBefore(probe.controlSocket, reply, sizeof reply, &size, &sender,
                              DeadlineAfterUs(kGigEDefaultAsyncTimeoutUs)) !=
                    ReceiveStatus::Datagram ||
                size < 8 || gvcp::LoadBe32(&reply[2]) != kRomFirstQuadlet) {
                break;
            }
            TakeAnswer(interface, sender, capacity, list);
        }
    }
    close(probe.controlSocket);
    probe.controlSocket = -1;
    return true;
}

// A listed camera is in updater mode when a DISCOVERY answer from its
// address says so.
void MarkUpdaterCameras(const std::vector<GigECameraInfo_t*>& list, BackgroundDiscovery* discovery)
{
    uint32_t count = 0;
    const HALDiscoveryAck* answers = discovery->Answers(&count);
    for (GigECameraInfo_t* camera : list) {
        for (uint32_t i = 0; i < count; ++i) {
            if (answers[i].currentIp == ntohl(camera->cameraAddress.sin_addr.s_addr) &&
                HAL_GigEIsUpdaterDevice(&answers[i])) {
                camera->updaterMode = true;
                break;
            }
        }
    }
}

// The control channel of each listed camera, in list order; a camera whose
// channel cannot be set up leaves the list.
void SetUpControlChannels(std::vector<GigECameraInfo_t*>* list)
{
    for (size_t i = 0; i < list->size();) {
        if (GigESetUpControlChannel((*list)[i])) {
            ++i;
        } else {
            RemoveCameraAt(list, i);
        }
    }
}

}  // namespace

bool GigEFixUpAddress(uint32_t hostIp, uint32_t mask, const HALDiscoveryAck* answers,
                      uint32_t count, uint32_t i, uint32_t* d, uint32_t* address)
{
    const uint32_t net = hostIp & mask;
    const uint32_t span = ~mask;
    if (span < 2) {
        return false;  // no host number to give
    }
    uint32_t candidate = answers[i].currentIp;
    bool changed = false;
    if ((candidate & mask) != net) {
        *d = NextHost(*d, span);
        candidate = net | *d;
        changed = true;
    }
    if (!FreeCandidate(&candidate, d, &changed, net, span, hostIp, answers, count, i)) {
        return false;
    }
    *address = candidate;
    return changed;
}

}  // namespace Quilvex2::gige

using namespace Quilvex2::gige;

HALError HAL_GvcpDiscoveryOnInterface(const ifaddrs* entry, HALDiscoveryAck* answers,
                                      uint32_t* count)
{
    if (entry == nullptr || answers == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
        *count = 0;
        return kHalNotAvailable;
    }
    Interface interface;
    std::memcpy(&interface.address, entry->ifa_addr, sizeof interface.address);
    interface.address.sin_port = 0;
    return DiscoverOn(interface, answers, count);
}

HALError HAL_GvcpDiscovery(HALDiscoveryAck* answers, uint32_t* count)
{
    if (answers == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    const uint32_t capacity = *count;
    uint32_t kept = 0;
    for (const Interface& interface : Ipv4Interfaces()) {
        uint32_t found = capacity - kept;
        if (DiscoverOn(interface, answers + kept, &found) == kHalSuccess) {
            kept += found;
        }
    }
    *count = kept;
    return kHalSuccess;
}

bool HAL_GigEIsUpdaterDevice(const HALDiscoveryAck* answer)
{
    if (answer == nullptr) {
        return false;
    }
    char mark[32];
    std::snprintf(mark, sizeof mark, "%04X%08X_Updater", answer->macHigh, answer->macLow);
    const std::string info(answer->manufacturerInfo, sizeof answer->manufacturerInfo);
    return info.find(mark) != std::string::npos;
}

HALError HAL_InitializeComm(GigECameraInfo_t** cameras, uint64_t* count)
{
    if (cameras == nullptr || count == nullptr) {
        return kHalInvalidArgument;
    }
    const uint64_t capacity = *count;
    *count = 0;
    BackgroundDiscovery discovery;
    std::vector<GigECameraInfo_t*> list;
    for (const Interface& interface : Ipv4Interfaces()) {
        if (interface.hasMask && !CollectCameras(interface, capacity, &list)) {
            ReleaseCameras(&list);
            return kHalFailure;
        }
    }
    if (list.empty()) {
        return kHalFailure;
    }
    MarkUpdaterCameras(list, &discovery);
    SetUpControlChannels(&list);
    std::copy(list.begin(), list.end(), cameras);
    *count = list.size();
    return kHalSuccess;
}

HALError HAL_GigEGetCameras(GigECameraInfo_t** cameras, uint64_t* count)
{
    if (count == nullptr) {
        return kHalInvalidArgument;
    }
    if (cameras == nullptr || !HAL_IsGigEEnabled() || HAL_InitializeComm(cameras, count) != 0) {
        *count = 0;
    }
    return kHalSuccess;
}

HALError HAL_GvcpForceIPOnInterface(const ifaddrs* entry, uint16_t macHigh, uint32_t macLow,
                                    uint32_t ip, uint32_t mask, uint32_t gateway)
{
    if (entry == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
        return kHalNotAvailable;
    }
    Interface interface;
    std::memcpy(&interface.address, entry->ifa_addr, sizeof interface.address);
    interface.address.sin_port = 0;
    return ForceIpOn(interface, gvcp::BuildForceIpPayload(macHigh, macLow, ip, mask, gateway));
}

HALError HAL_GvcpForceIP(uint16_t macHigh, uint32_t macLow, uint32_t ip, uint32_t mask,
                         uint32_t gateway)
{
    // The camera answers on one interface only; silence on the others is
    // expected, so a time-out counts only when no interface answered.
    const std::vector<uint8_t> payload =
        gvcp::BuildForceIpPayload(macHigh, macLow, ip, mask, gateway);
    HALError result = kHalTimeout;
    for (const Interface& interface : Ipv4Interfaces()) {
        const HALError r = ForceIpOn(interface, payload);
        if (r == kHalSuccess) {
            result = kHalSuccess;
        } else if (r != kHalTimeout) {
            return r;
        }
    }
    return result;
}

HALError HAL_GvcpForceAllIPAddresses()
{
    ForEachDiscoveredInterface(
        [](const Interface& interface, const HALDiscoveryAck* answers, uint32_t count) {
            uint32_t d = 0;  // runs on across the answers of one interface
            for (uint32_t i = 0; i < count; ++i) {
                FixUpAnswer(interface, answers, count, i, &d);
            }
            return false;
        });
    return kHalSuccess;
}

HALError HAL_GvcpForceIPAddressBySerial(uint32_t serialNumber)
{
    ForEachDiscoveredInterface(
        [serialNumber](const Interface& interface, const HALDiscoveryAck* answers, uint32_t count) {
            for (uint32_t i = 0; i < count; ++i) {
                const std::string text(
                    answers[i].serialNumber,
                    strnlen(answers[i].serialNumber, sizeof answers[i].serialNumber));
                if (std::strtoul(text.c_str(), nullptr, 10) == serialNumber) {
                    uint32_t d = 0;
                    FixUpAnswer(interface, answers, count, i, &d);
                    return true;
                }
            }
            return false;
        });
    return kHalSuccess;
}
