// Both stream assemblers for the stream fuzzers, over buffers of exactly the
// image size that the stream engine's part hands straight back on delivery,
// with resend requests of which some fail to go out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/hal/gige/gvsp_frame_assembler.h"
#include "core/hal/gige/updater_stream.h"

namespace gvsp_fuzz {

class FuzzSink : public Quilvex2::gige::gvsp::AssemblerSink {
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

/// The GVSP and the updater-mode assembler side by side, set up from three
/// bytes of the fuzzer's input, taking the same datagrams 20 us apart.
class Streams {
public:
    explicit Streams(const uint8_t (&setting)[3])
        : config_(Config(setting)), sink_(3, config_.imageSize), assembler_(config_, sink_),
          updaterSink_(2, config_.imageSize), updater_(config_.imageSize, updaterSink_)
    {}
    ~Streams()
    {
        assembler_.Abandon();
        updater_.Abandon();
    }
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    void Accept(const uint8_t* datagram, size_t size)
    {
        assembler_.Accept(datagram, size, nowUs_);
        updater_.Accept(datagram, size);
        nowUs_ += 20;
        assembler_.Expire(nowUs_);
    }

private:
    static Quilvex2::gige::gvsp::AssemblerConfig Config(const uint8_t (&setting)[3])
    {
        Quilvex2::gige::gvsp::AssemblerConfig config;
        config.resend = setting[0] & 1;
        config.maxResendPackets = 1 + (setting[0] >> 1) % 8;
        config.maxBlockLag = setting[0] >> 4;
        config.payloadPerPacket = 1 + setting[1] % 48;
        config.imageSize = 1 + setting[2] * 3u;
        config.resendTimeoutUs = 50;
        return config;
    }

    Quilvex2::gige::gvsp::AssemblerConfig config_;
    FuzzSink sink_;
    Quilvex2::gige::gvsp::FrameAssembler assembler_;
    FuzzSink updaterSink_;
    Quilvex2::gige::gvsp::UpdaterAssembler updater_;
    uint64_t nowUs_ = 0;
};

}  // namespace gvsp_fuzz
