// What the selection dialog lists of each camera, against simulated GigE
// cameras served in this process; each test in a private network namespace.
#include "dialogs/camera_list.h"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "quilvex2/bus_manager.h"
#include "tests/sim/gige/sim_streaming_camera.h"

namespace {

namespace sim = Quilvex2::sim;
using Quilvex2::Dialogs::CameraRow;

// The caller owns the served camera and keeps the pointer while listing. `ip` holds the first
// octet in its top byte: 0x7F000002 is listed as 127.0.0.2.
std::unique_ptr<sim::ServedStreamingCamera> Serve(uint32_t serialNumber, uint32_t ip,
                                                  const char* model)
{
    sim::StreamingCameraOptions options;
    options.serialNumber = serialNumber;
    options.modelName = model;
    return std::make_unique<sim::ServedStreamingCamera>(options, ip);
}

TEST(CameraList, EachCameraWithItsSerialNumberModelInterfaceAndAddress)
{
    // The skip returns from the test body, so outside the namespace no camera is served and no bus
    // is created.
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
    }
    const auto first = Serve(6001, 0x7F000002, "First model");
    const auto second = Serve(6002, 0x7F000005, "Second model");
    Quilvex2::BusManager bus;
    std::vector<CameraRow> rows = Quilvex2::Dialogs::ListCameras(bus);
    // An assertion, not an expectation: it ends the test before rows[0] and rows[1] are indexed in
    // a shorter list.
    ASSERT_EQ(rows.size(), 2u);
    // The listing order is not part of the check: if 6002 came first, the swap puts 6001 in
    // rows[0].
    if (rows[0].serialNumber != 6001) {
        std::swap(rows[0], rows[1]);
    }
    EXPECT_EQ(rows[0].serialNumber, 6001u);
    EXPECT_EQ(rows[0].model, "First model");
    EXPECT_EQ(rows[0].interfaceName, "GigE");
    EXPECT_EQ(rows[0].address, "127.0.0.2");
    EXPECT_EQ(rows[1].serialNumber, 6002u);
    EXPECT_EQ(rows[1].model, "Second model");
    EXPECT_EQ(rows[1].address, "127.0.0.5");
    // The row's guid must equal the one the same bus gives for serial number 6002.
    Quilvex2::MRXGuid guid;
    ASSERT_EQ(bus.GetCameraFromSerialNumber(6002, &guid).GetType(), Quilvex2::ErrorType::Ok);
    EXPECT_EQ(rows[1].guid, guid);
}

TEST(CameraList, NoCameraNoRow)
{
    // On an ordinary network a real camera could answer and make the list non-empty.
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
    }
    Quilvex2::BusManager bus;
    EXPECT_TRUE(Quilvex2::Dialogs::ListCameras(bus).empty());
}

}  // namespace
