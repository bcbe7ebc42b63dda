// The check capture tests make of the images a camera hands out: each one is
// the simulated camera's frame for the counter it carries, and the counters
// rise. For test programs (GoogleTest assertions).
#pragma once

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "quilvex2/error.h"
#include "quilvex2/image.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// Retrieves `count` images from `camera` (anything with
/// `Error RetrieveBuffer(Image*)`) and checks each against `model`.
template <typename CameraLike>
void ExpectSimFrames(CameraLike& camera, const SimCamera& model, int count)
{
    uint32_t previous = 0;
    for (int i = 0; i < count; ++i) {
        Image image;
        const Error retrieved = camera.RetrieveBuffer(&image);
        ASSERT_EQ(retrieved.GetType(), ErrorType::Ok) << retrieved.GetDescription();
        const FrameFormat format = model.CurrentFrameFormat();
        ASSERT_EQ(image.GetCols(), format.width);
        ASSERT_EQ(image.GetRows(), format.height);
        ASSERT_EQ(image.GetDataSize(), FrameBytes(format));
        const std::vector<uint8_t> received(image.GetData(), image.GetData() + image.GetDataSize());
        const uint32_t counter = FrameCounterOf(received);
        EXPECT_GT(counter, previous);
        previous = counter;
        std::vector<uint8_t> expected;
        FillFrame(format, counter, &expected);
        EXPECT_TRUE(received == expected) << "frame " << counter << " differs";
    }
}

}  // namespace Quilvex2::sim
