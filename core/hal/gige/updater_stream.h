// The stream of a camera without a control channel (updater firmware): each
// datagram is a 2-byte packet index and image bytes; index 0 starts an image
// and sets the bytes every datagram carries. Socket-free like the GVSP
// assembler; the receiver feeds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/common/private.h"
#include "core/hal/gige/gvsp_frame_assembler.h"

namespace Quilvex2::gige::gvsp {

class UpdaterAssembler {
public:
    UpdaterAssembler(uint32_t imageSize, AssemblerSink& sink);
    UpdaterAssembler(const UpdaterAssembler&) = delete;
    UpdaterAssembler& operator=(const UpdaterAssembler&) = delete;

    void Accept(const uint8_t* datagram, size_t size);
    /// Forgets the held buffer without delivering it.
    void Abandon();

    const AssemblerStats& Stats() const { return stats_; }

private:
    void Finish(HALError status);

    uint32_t imageSize_;
    AssemblerSink& sink_;
    HALBuffer* buffer_ = nullptr;
    bool started_ = false;
    uint64_t chunk_ = 0;          // image bytes per datagram, from index 0
    uint32_t count_ = 0;          // datagrams of the image
    uint32_t missing_ = 0;        // distinct datagrams still to come
    uint64_t copied_ = 0;         // bytes placed
    std::vector<uint64_t> seen_;  // bit per index, so a repeat is not counted twice
    AssemblerStats stats_;
};

}  // namespace Quilvex2::gige::gvsp
