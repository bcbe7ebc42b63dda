// Camera information over the real IEEE 1394 adapter, whose layer is the
// recording stand-in: the bus and node numbers and their failures, which
// only that adapter reports.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/features/info.h"
#include "core/hal/adapters/ieee1394_interface.h"
#include "core/hal/adapters/tests/recording_layers.h"

namespace Quilvex2 {
namespace {

int s_cameraRecord;  // stands in for the layer's record: only its address is used

struct StepCase {
    const char* name;
    std::vector<const char*> succeeding;  // layer functions that answer 0
    const char* message;                  // nullptr: GetCameraInfo succeeds
};

class InfoOverIeee1394 : public ::testing::TestWithParam<StepCase> {
protected:
    void SetUp() override { recording::Reset(); }
    void TearDown() override
    {
        info.ReleaseIO();
        recording::Reset();
    }

    Info info;
};

TEST_P(InfoOverIeee1394, BusAndNodeNumbersComeFromTheAdapter)
{
    const StepCase& c = GetParam();
    for (const char* function : c.succeeding) {
        recording::SetAnswer(function, kHalSuccess);
    }
    info.SetIO(std::make_shared<IEEE1394Interface>(
                   reinterpret_cast<IEEE1394CameraInfo_t*>(&s_cameraRecord)),
               0xF0F00000, 0xF0000000);
    CameraInfo record;
    std::snprintf(record.modelName, sizeof record.modelName, "Sim IIDC Camera");
    record.busNumber = 7;
    record.nodeNumber = 9;
    const Error error = info.GetCameraInfo(&record);
    if (c.message == nullptr) {
        EXPECT_EQ(error, ErrorType::Ok);
        EXPECT_EQ(record.interfaceType, InterfaceType::Ieee1394);
        return;
    }
    EXPECT_EQ(error.GetType(), ErrorType::IidcFailure);
    EXPECT_STREQ(error.GetDescription(), c.message);
    EXPECT_EQ(error.GetCause().GetType(), ErrorType::Undefined);  // no cause
}

INSTANTIATE_TEST_SUITE_P(
    Info, InfoOverIeee1394,
    ::testing::Values(StepCase{"BusNumber", {"HAL_1394GetConfigInfo"}, "Could not get bus number."},
                      StepCase{"NodeNumber",
                               {"HAL_1394GetConfigInfo", "HAL_1394GetBusNumber"},
                               "Could not get node number."},
                      StepCase{"MaximumBusSpeed",
                               {"HAL_1394GetConfigInfo", "HAL_1394GetBusNumber",
                                "HAL_1394GetNodeNumber"},
                               "Could not get maximum bus speed."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quilvex2
