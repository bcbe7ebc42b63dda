// Feeds arbitrary datagrams (0 to 64 bytes each, any status, format, block and
// packet id) to the GVSP and updater-mode assemblers over buffers of exactly
// the image size: nothing may be read or written outside them.
#include <cstring>
#include <memory>
#include <vector>

#include "core/hal/gige/gvsp_frame_assembler.h"
#include "core/hal/gige/updater_stream.h"

namespace {

using namespace Quilvex2::gige;

class FuzzSink : public gvsp::AssemblerSink {
public:
    FuzzSink(size_t count, size_t size) : records_(count)
    {
        for (HALBuffer& b : records_) {
            memory_.push_back(std::make_unique<uint8_t[]>(size));
            b.data = memory_.back().get();
            b.size = size;
            free_.push_back(&b);
        }
    }
    HALBuffer* TakeBuffer() override
    {
        if (free_.empty()) {
            return nullptr;
        }
        HALBuffer* b = free_.back();
        free_.pop_back();
        return b;
    }
    void Deliver(HALBuffer* buffer, HALError) override { free_.push_back(buffer); }
    bool SendResend(uint16_t, uint32_t first, uint32_t) override { return first % 3 != 0; }

private:
    std::vector<HALBuffer> records_;
    std::vector<std::unique_ptr<uint8_t[]>> memory_;
    std::vector<HALBuffer*> free_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    gvsp::AssemblerConfig config;
    config.resend = data[0] & 1;
    config.maxResendPackets = 1 + (data[0] >> 1) % 8;
    config.maxBlockLag = data[0] >> 4;
    config.payloadPerPacket = 1 + data[1] % 48;
    config.imageSize = 1 + data[2] * 3u;
    config.resendTimeoutUs = 50;
    FuzzSink sink(3, config.imageSize);
    gvsp::FrameAssembler assembler(config, sink);
    FuzzSink updaterSink(2, config.imageSize);
    gvsp::UpdaterAssembler updater(config.imageSize, updaterSink);

    uint64_t nowUs = 0;
    size_t at = 3;
    while (at < size) {
        const size_t length = std::min<size_t>(data[at] % 65, size - at - 1);
        ++at;
        // An exact-size copy, so that any read past the datagram is caught.
        std::vector<uint8_t> datagram(data + at, data + at + length);
        at += length;
        assembler.Accept(datagram.data(), datagram.size(), nowUs);
        updater.Accept(datagram.data(), datagram.size());
        nowUs += 20;
        assembler.Expire(nowUs);
    }
    assembler.Abandon();
    updater.Abandon();
    return 0;
}
