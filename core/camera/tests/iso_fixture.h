// A stream engine connected to the in-process simulated camera, whose stream
// side completes buffers on its own thread as a bus layer does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera/iso.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_interface.h"

namespace iso_test {

using namespace Quilvex2;
using namespace std::chrono_literals;

constexpr uint32_t kCommandBase = 0xF0F00000;
constexpr uint32_t kRegisterSpaceBase = 0xF0000000;
constexpr uint32_t kFrameInfo = 0x12F8;
constexpr uint32_t kIsoEnable = 0x614;

/// Polls `done` for up to five seconds.
inline bool Eventually(const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

inline sim::ScriptedCompletion WithBlockId(uint32_t id)
{
    sim::ScriptedCompletion completion;
    completion.blockId = id;
    return completion;
}

class IsoTest : public ::testing::Test {
protected:
    /// A 16 x 8 Mono8 camera (128-byte images) with `buffers` buffers.
    void SetUp() override { Connect(); }

    void Connect(sim::SimInterfaceOptions options = {})
    {
        camera.DefineRegister(camera.Command(kFrameInfo), sim::RegisterBits{});
        camera.SetFrameFormat(format);
        hw = std::make_shared<sim::SimInterface>(camera, options);
        iso = std::make_shared<Iso>();
        iso->SetIO(hw, kCommandBase, kRegisterSpaceBase);
        const uint32_t size = static_cast<uint32_t>(sim::FrameBytes(format));
        ASSERT_EQ(iso->SetImageParameters(format.height, format.width, 8, PixelFormat::Mono8,
                                          BayerTileFormat::None),
                  ErrorType::Ok);
        iso->SetImageSize(size);
        iso->SetBufferSize(size);
        iso->SetPacketSize(size);
        iso->SetNumBuffers(kBuffers);
    }

    void TearDown() override
    {
        if (iso) {
            iso->StopIsochronous();
        }
    }

    /// Starts with a scripted (so far silent) stream.
    void StartScripted(ImageEventCallback callback = nullptr, const void* data = nullptr)
    {
        hw->ScriptCompletions({});
        ASSERT_EQ(iso->StartIsochronous(callback, data, iso), ErrorType::Ok);
    }

    /// Makes the completions and waits until the engine has handled them.
    void Complete(const std::vector<sim::ScriptedCompletion>& script)
    {
        const uint64_t target = hw->DeliveredCount() + script.size();
        hw->ScriptCompletions(script);
        ASSERT_TRUE(Eventually([&] { return hw->DeliveredCount() >= target; }));
    }

    void Complete(size_t n) { Complete(std::vector<sim::ScriptedCompletion>(n)); }

    /// The frame counter the simulated camera drew into an image.
    static uint32_t CounterOf(const Image& image)
    {
        const unsigned char* data = image.GetData();
        return sim::FrameCounterOf(std::vector<uint8_t>(data, data + image.GetDataSize()));
    }

    static constexpr uint32_t kBuffers = 4;
    sim::FrameFormat format{16, 8, sim::SimPixelFormat::Mono8};
    sim::SimCamera camera;
    std::shared_ptr<sim::SimInterface> hw;
    std::shared_ptr<Iso> iso;
};

}  // namespace iso_test
