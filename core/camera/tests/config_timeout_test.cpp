// The capture configuration against a simulated GigE camera over UDP: a
// freshly made configuration must leave register access with a time-out.
// Each test runs in a private network namespace.
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/camera/tests/camera_fixture.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"

namespace camera_test {
namespace {

using Quilvex2::Camera;
using Quilvex2::Error;
using Quilvex2::ErrorType;

constexpr unsigned kIsoEnable = 0x614;

TEST_F(CameraTest, FreshConfigurationKeepsRegisterReadsOfASilentCameraBounded)
{
    ServedCamera served(3201, 0x7F000002);
    auto camera = std::make_shared<Camera>();
    ASSERT_EQ(camera->Connect(nullptr).GetType(), ErrorType::Ok);
    Quilvex2::QV2Config before;
    ASSERT_EQ(camera->GetConfiguration(&before).GetType(), ErrorType::Ok);

    // Its time-out and retries of 0 mean "leave as they are".
    const Quilvex2::QV2Config fresh;
    ASSERT_EQ(camera->SetConfiguration(&fresh).GetType(), ErrorType::Ok);
    Quilvex2::QV2Config after;
    ASSERT_EQ(camera->GetConfiguration(&after).GetType(), ErrorType::Ok);
    EXPECT_NE(after.asyncTimeout, 0u);
    EXPECT_EQ(after.asyncTimeout, before.asyncTimeout);
    EXPECT_EQ(after.asyncRetries, before.asyncRetries);
    unsigned value = 0;
    ASSERT_EQ(camera->ReadRegister(kIsoEnable, &value).GetType(), ErrorType::Ok);

    // A camera that stops answering: the read ends with a time-out after the
    // retries. Run apart so that a read that never ends fails the test
    // instead of hanging it.
    served.server->SetSilent(true);
    auto result = std::make_shared<std::promise<Error>>();
    std::future<Error> done = result->get_future();
    std::thread reader([camera, result] {
        unsigned silent = 0;
        result->set_value(camera->ReadRegister(kIsoEnable, &silent));
    });
    if (done.wait_for(30s) != std::future_status::ready) {
        reader.detach();  // holds its own references to the camera
        FAIL() << "a register read of a silent camera did not end";
    }
    reader.join();
    const Error timedOut = done.get();
    EXPECT_EQ(timedOut.GetType(), ErrorType::Timeout) << timedOut.GetDescription();
    served.server->SetSilent(false);
    EXPECT_EQ(camera->ReadRegister(kIsoEnable, &value).GetType(), ErrorType::Ok);
}

}  // namespace
}  // namespace camera_test
