// Puts the GigE streams of a test program on the path QV2_GIGE_STREAM_RECEIVE
// names: "ring" (a packet ring, which the start then fails without) or "udp"
// (the UDP socket alone). qv2_add_netns_test registers the stream tests once
// per path; without the variable the layer picks as in production.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/hal/gige/gige_camera.h"

namespace {

using Quilvex2::gige::StreamReceive;

class StreamReceiveEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* path = std::getenv("QV2_GIGE_STREAM_RECEIVE");
        if (path == nullptr) {
            return;
        }
        Quilvex2::gige::GigELayerSettings settings = Quilvex2::gige::HAL_GigEGetLayerSettings();
        if (std::strcmp(path, "ring") == 0) {
            settings.streamReceive = StreamReceive::PacketRing;
        } else if (std::strcmp(path, "udp") == 0) {
            settings.streamReceive = StreamReceive::UdpSocket;
        } else {
            FAIL() << "QV2_GIGE_STREAM_RECEIVE is \"ring\" or \"udp\", not \"" << path << "\"";
        }
        Quilvex2::gige::HAL_GigESetLayerSettings(settings);
    }
};

::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new StreamReceiveEnvironment);

}  // namespace
