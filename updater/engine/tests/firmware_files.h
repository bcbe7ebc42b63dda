// Firmware files for tests: image blocks with their header, and packages
// written with minizip.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zip.h>

#include <gtest/gtest.h>

#include "updater/engine/image_header.h"

namespace Quilvex2::Firmware::test_support {

/// What a test block carries beside its data.
struct BlockPlan {
    uint32_t dataLength = 256;
    uint32_t version = 1;
    uint32_t timestamp = 1000;
    /// The entry point's offset from the block's start (0: none).
    uint32_t entryOffset = 0;
    /// Where the block goes (the entry point is absolute).
    uint32_t address = 0;
    /// The data's pattern.
    uint8_t seed = 1;
    uint32_t group[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    /// The flash space it owns; 0 keeps what the header builder gives.
    uint32_t totalLength = 0;
};

/// A block with its header in the current camera byte order.
inline std::vector<uint8_t> BuildBlock(const BlockPlan& plan)
{
    std::vector<uint8_t> block(kHeaderBytes + plan.dataLength);
    for (uint32_t i = 0; i < plan.dataLength; ++i) {
        block[kHeaderBytes + i] = static_cast<uint8_t>(plan.seed + i * 13 + (i >> 8));
    }
    header_build(block.data(), plan.dataLength, "DATA", plan.timestamp, plan.version, plan.group);
    // Neither field is covered by the CRC.
    ImageBlockHeader header;
    std::memcpy(&header, block.data(), kHeaderBytes);
    if (plan.entryOffset != 0) {
        header.entryPoint = cam32(plan.address + plan.entryOffset);
    }
    if (plan.totalLength != 0) {
        header.totalLength = cam32(plan.totalLength);
    }
    std::memcpy(block.data(), &header, kHeaderBytes);
    return block;
}

inline std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

/// A zip archive at `path` holding `entries` (name -> content).
inline void WriteZip(const std::string& path, const std::map<std::string, std::string>& entries,
                     int method = Z_DEFLATED)
{
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& [entry, content] : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip(zip, entry.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      method, Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        EXPECT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
                  ZIP_OK);
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
}

}  // namespace Quilvex2::Firmware::test_support
