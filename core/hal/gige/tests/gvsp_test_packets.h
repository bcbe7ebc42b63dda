// GVSP datagrams for the assembler tests, encoded here byte by byte (not
// with the layer's own code), and a sink that plays the stream engine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/hal/gige/gvsp_frame_assembler.h"

namespace gvsp_test {

using namespace Quilvex2::gige;

constexpr uint8_t kLeader = 1;
constexpr uint8_t kTrailer = 2;
constexpr uint8_t kPayload = 3;

/// The image byte at `offset` of block `block`.
inline uint8_t ImageByte(uint16_t block, uint64_t offset)
{
    // The offset >> 8 term keeps the pattern from repeating every 256 bytes, so data placed 256
    // bytes off still shows: in block 1, offset 0 gives 13 and offset 256 gives 14.
    return static_cast<uint8_t>(offset * 7 + block * 13 + (offset >> 8));
}

inline std::vector<uint8_t> Datagram(uint16_t block, uint8_t format, uint32_t id,
                                     std::vector<uint8_t> payload = {}, uint16_t status = 0)
{
    // Eight header bytes come first, with status, block and the 24-bit id in big-endian order;
    // bits of `id` above the low 24 are dropped.
    std::vector<uint8_t> d(8 + payload.size());
    d[0] = static_cast<uint8_t>(status >> 8);
    d[1] = static_cast<uint8_t>(status);
    d[2] = static_cast<uint8_t>(block >> 8);
    d[3] = static_cast<uint8_t>(block);
    d[4] = format;
    d[5] = static_cast<uint8_t>(id >> 16);
    d[6] = static_cast<uint8_t>(id >> 8);
    d[7] = static_cast<uint8_t>(id);
    std::copy(payload.begin(), payload.end(), d.begin() + 8);
    return d;
}

/// Packet `id` of an image of `imageSize` bytes cut in `perPacket` bytes:
/// 0 leader, 1..N payload, N + 1 trailer.
inline std::vector<uint8_t> Packet(uint16_t block, uint32_t id, uint32_t imageSize,
                                   uint32_t perPacket, uint16_t status = 0)
{
    // Rounds up, so a short last packet counts: 1000 bytes at 400 per packet make 3 payload
    // packets, and id 4 is the trailer. `perPacket` must not be 0.
    const uint32_t count = (imageSize + perPacket - 1) / perPacket;
    if (id == 0) {
        return Datagram(block, kLeader, 0, std::vector<uint8_t>(36, 0), status);
    }
    if (id == count + 1) {
        return Datagram(block, kTrailer, id, std::vector<uint8_t>(8, 0), status);
    }
    // Widened before the multiplication so that a large id can't overflow 32 bits. With 1000 bytes
    // at 400, id 3 starts at 800 and carries the remaining 200. For an id past the trailer the
    // subtraction below wraps, and the packet carries `perPacket` bytes.
    const uint64_t offset = uint64_t{id - 1} * perPacket;
    const uint64_t bytes = std::min<uint64_t>(perPacket, imageSize - offset);
    std::vector<uint8_t> payload(bytes);
    for (uint64_t i = 0; i < bytes; ++i) {
        payload[i] = ImageByte(block, offset + i);
    }
    return Datagram(block, kPayload, id, payload, status);
}

struct Delivery {
    HALBuffer* buffer;
    HALError status;
    uint32_t receivedSize;
    uint32_t blockId;
};

struct ResendAsk {
    uint16_t block;
    uint32_t first;
    uint32_t last;
    bool operator==(const ResendAsk& o) const
    {
        return block == o.block && first == o.first && last == o.last;
    }
};

/// Buffers of `capacity` bytes with guard bytes behind them; deliveries and
/// resend requests are recorded.
class Sink : public gvsp::AssemblerSink {
public:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;

    // `buffers_` gets its full size here and must not be resized later, since `free_` points into
    // it. Growing `memory_` moves the inner vectors but not their bytes, so each `data` pointer
    // holds.
    Sink(size_t buffers, size_t capacity) : buffers_(buffers)
    {
        for (HALBuffer& b : buffers_) {
            memory_.push_back(std::vector<uint8_t>(capacity + kGuard, kGuardByte));
            b.data = memory_.back().data();
            // The guard bytes are left out of the size the assembler sees.
            b.size = capacity;
            free_.push_back(&b);
        }
    }
    HALBuffer* TakeBuffer() override
    {
        if (free_.empty()) {
            return nullptr;
        }
        // Oldest first, so a recycled buffer is handed out again only after those already waiting.
        HALBuffer* b = free_.front();
        free_.erase(free_.begin());
        return b;
    }
    void Deliver(HALBuffer* buffer, HALError status) override
    {
        // Size and block id are copied now, because a recycled buffer may be refilled before the
        // test looks.
        deliveries.push_back({buffer, status, buffer->receivedSize, buffer->blockId});
        if (recycle) {
            free_.push_back(buffer);
        }
    }
    bool SendResend(uint16_t block, uint32_t first, uint32_t last) override
    {
        // Recorded even when `sendWorks` is false, so a test sees failed attempts too.
        asks.push_back({block, first, last});
        return sendWorks;
    }
    uint64_t NowUs() override { return nowUs; }
    bool GuardsIntact() const
    {
        for (const auto& m : memory_) {
            // The guard starts at `capacity`, the first byte past the buffer's stated size.
            for (size_t i = m.size() - kGuard; i < m.size(); ++i) {
                if (m[i] != kGuardByte) {
                    return false;
                }
            }
        }
        return true;
    }
    std::vector<HALError> Statuses() const
    {
        std::vector<HALError> s;
        for (const Delivery& d : deliveries) {
            s.push_back(d.status);
        }
        return s;
    }

    std::vector<Delivery> deliveries;
    std::vector<ResendAsk> asks;
    bool sendWorks = true;
    // When false, delivered buffers stay out of `free_`, and TakeBuffer returns null once the rest
    // are taken.
    bool recycle = true;
    uint64_t nowUs = 0;  // the clock requests go out by

private:
    std::vector<HALBuffer> buffers_;
    std::vector<std::vector<uint8_t>> memory_;
    std::vector<HALBuffer*> free_;
};

}  // namespace gvsp_test
