// A simulated USB3 Vision camera behind the fake libusb: the register model
// SimCamera served over the USB3 Vision control protocol (READMEM and
// WRITEMEM on bulk endpoints 0x02 and 0x82) with the bootstrap registers in
// front of the IIDC register space, and images on bulk endpoint 0x81 as
// leader, payload and trailer while the stream interface is enabled. It
// encodes with its own small encoder, never the layer's, so that a parsing
// fault cannot hide on both sides.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/sim_camera.h"
#include "tests/sim/usb/fake_usb_device.h"

namespace Quilvex2::sim {

/// How the camera answers the next command(s) in place of a plain acknowledge.
enum class U3VAckScript {
    kPlain,              // the answer as it would be without a script
    kPending,            // one pending acknowledge before the answer (several add up)
    kWrongRequestId,     // the answer carries the request id before the command's
    kShort,              // the answer is cut after 10 bytes
    kSilent,             // no answer at all: the read times out
    kErrorStatus,        // the answer has an error status
    kFewerBytesWritten,  // a WRITEMEM answer reports one byte less than sent
};

struct SimU3VOptions {
    std::string serial = "12345";
    uint16_t productId = 0x1000;
    uint16_t usbVersion = 0x0300;
    std::string manufacturer = "Sim Vendor";
    std::string model = "Sim U3V Camera";
};

class SimU3VDevice : public FakeUsbDevice {
public:
    // Addresses of the bootstrap registers in the camera's memory.
    static constexpr uint64_t kSbrmAddress = 0x10000;
    static constexpr uint64_t kSirmAddress = 0x20000;
    static constexpr uint64_t kEirmAddress = 0x30000;
    static constexpr uint64_t kSirmControl = kSirmAddress + 0x04;
    static constexpr uint64_t kSirmFinalTransfer1 = kSirmAddress + 0x24;

    explicit SimU3VDevice(SimCamera& camera, SimU3VOptions options = SimU3VOptions());

    uint16_t VendorId() const override;
    uint16_t ProductId() const override { return options_.productId; }
    uint16_t UsbVersion() const override { return options_.usbVersion; }
    std::string SerialText() const override { return options_.serial; }
    std::vector<FakeUsbInterface> Interfaces() const override;

    int Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, uint8_t* data,
                uint16_t length, unsigned timeoutMs) override;
    int BulkOut(uint8_t endpoint, const uint8_t* data, int length, int* transferred,
                unsigned timeoutMs) override;
    int BulkIn(uint8_t endpoint, uint8_t* data, int length, int* transferred,
               unsigned timeoutMs) override;
    FakeUsbStreamResult StreamIn(uint8_t endpoint, uint8_t* data, size_t length) override;

    // Scenario.
    /// Appends one answer of the script; each command takes what it needs
    /// from the front (every leading kPending, then one other entry).
    void ScriptAck(U3VAckScript script);
    /// Answers every command with pending acknowledges only.
    void SetEndlessPending(bool endless);
    /// The next trailer ends as `kind` (kTimedOut, kStall ...); its image is lost.
    void FailNextTrailer(FakeUsbStreamResult::Kind kind);
    /// Sets the stream-enable bit as the camera's own memory, without a command.
    void SetStreamEnabled(bool enabled);
    /// While held, trailer transfers stay pending (kNotYet).
    void HoldTrailers(bool hold);

    // What went on the wire.
    /// Request ids of the commands received, in order.
    std::vector<uint16_t> RequestIds() const;
    /// Every time-out the layer gave a control-endpoint transfer.
    std::vector<unsigned> ControlTimeouts() const;
    /// Bytes of each command received.
    std::vector<size_t> CommandSizes() const;
    /// One stream transfer the camera answered: where it went and how long it was.
    struct StreamOffer {
        const uint8_t* data;
        size_t length;
    };
    /// The stream transfers answered, in order (leader, payload, trailer ...).
    std::vector<StreamOffer> StreamOffers() const;
    /// Images whose trailer went out.
    uint32_t ImagesSent() const;
    bool StreamEnabled() const;
    /// Processor time spent answering stream transfers (drawing and copying
    /// images), so that a measurement can leave the camera's own work out.
    double StreamCpuUs() const;
    /// A 32-bit bootstrap register (SIRM and the like).
    uint32_t Bootstrap32(uint64_t address) const;

private:
    enum class Phase { kLeader, kPayload, kTrailer };

    FakeUsbStreamResult Stream(uint8_t endpoint, uint8_t* data, size_t length);
    // Under mutex_.
    bool StreamEnabledLocked() const;
    void HandleCommand(const uint8_t* command, size_t length);
    uint16_t ReadMemory(uint64_t address, uint8_t* data, uint16_t length);
    uint16_t WriteMemory(uint64_t address, const uint8_t* data, uint16_t length);
    void PushAck(uint16_t status, uint16_t commandId, uint16_t requestId,
                 const std::vector<uint8_t>& body, size_t cutAt);

    SimCamera& camera_;
    const SimU3VOptions options_;
    // Guards everything below: commands come on user threads, stream
    // transfers on the libusb event thread.
    mutable std::mutex mutex_;
    std::vector<uint8_t> bootstrap_;         // the memory below the IIDC register space
    std::deque<std::vector<uint8_t>> acks_;  // answers waiting for a read of 0x82
    std::deque<U3VAckScript> script_;
    bool endlessPending_ = false;
    std::vector<uint16_t> requestIds_;
    std::vector<unsigned> controlTimeouts_;
    std::vector<size_t> commandSizes_;
    std::vector<StreamOffer> streamOffers_;
    Phase phase_ = Phase::kLeader;
    std::vector<uint8_t> frame_;  // the image whose leader went out
    uint32_t frameCounter_ = 0;
    uint32_t imagesSent_ = 0;
    FakeUsbStreamResult::Kind trailerFault_ = FakeUsbStreamResult::kData;
    bool holdTrailers_ = false;
    std::atomic<uint64_t> streamCpuNs_{0};  // StreamIn's processor time
};

}  // namespace Quilvex2::sim
