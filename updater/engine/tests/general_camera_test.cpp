// The updater's camera and bus wrappers over both kinds of camera: simulated
// GigE cameras on the loopback network (the core library, through the real
// bus master; each test in a private network namespace, since discovery
// broadcasts) and serial-link cameras on pseudo-terminals.
#include "updater/engine/general_camera.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/usb/fake_libusb.h"
#include "updater/engine/tests/serial_link.h"

namespace Quilvex2::Firmware {
namespace {

using test_support::SerialLinkCamera;
using test_support::SerialPorts;
namespace word = serial_descriptor;

constexpr uint32_t kGigESerial = 6101;
// A register of the camera's own space that the tests serve themselves.
constexpr uint32_t kTestRegister = 0x1F00;

// Fails the first `failures` reads, then answers 0x1234; counts every read.
class FlakyRegister final : public sim::SimWindow {
public:
    // The count goes up before the comparison takes effect on the result, so failed reads are
    // counted too: with failures 2, reads one and two fail and the third is answered.
    explicit FlakyRegister(int failures) : failures_(failures) {}
    sim::Answer Read(uint64_t, uint32_t* data, uint32_t quadlets) override
    {
        if (reads_++ < failures_) {
            return sim::Answer::Failed;
        }
        // Every quadlet of the request gets the same value, so a read of more than one register is
        // filled completely.
        for (uint32_t i = 0; i < quadlets; ++i) {
            data[i] = 0x1234;
        }
        return sim::Answer::Ok;
    }
    sim::Answer Write(uint64_t, const uint32_t*, uint32_t) override { return sim::Answer::Ok; }
    int Reads() const { return reads_.load(); }

private:
    const int failures_;
    std::atomic<int> reads_{0};
};

// Fixture that owns the simulated GigE cameras of a test. Each camera is a pair, a register model
// in models_ and a network server over it in servers_, at the same index.
class GeneralCameras : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp leaves the test body out, but TearDown still runs, then over empty
        // vectors.
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "GigE discovery broadcasts: only inside a private network namespace";
        }
        sim::FakeUsbBus::Instance().Reset();
    }
    void TearDown() override
    {
        // Each server was built over a model in models_, so the servers go first; the other order
        // would leave a server over a destroyed model.
        servers_.clear();
        models_.clear();
    }

    /// A GigE camera at 127.0.0.`host`.
    sim::SimCamera& ServeGigE(uint32_t serial, uint32_t host)
    {
        // The serial number is set twice, as a number in the model and as text in the network
        // identity, and the two have to agree for lookups by serial number to mean one camera.
        sim::CameraIdentity rom;
        rom.serialNumber = serial;
        models_.push_back(std::make_unique<sim::SimCamera>(rom));
        sim::GigEIdentity identity;
        // The host number becomes the last octet, so 2 gives 127.0.0.2. It also shifts the MAC
        // address, so two cameras in one test need different host numbers to stay distinct.
        identity.ip = 0x7F000000 | host;
        identity.macLow += host;
        identity.serialNumber = std::to_string(serial);
        servers_.push_back(std::make_unique<sim::SimGigECamera>(*models_.back(), identity));
        // The reference stays valid when more cameras are added, because growing the vector moves
        // the pointers and not the models. It ends with TearDown.
        return *models_.back();
    }

    // Looks the camera up with a bus manager of its own, so the server must already be up. The
    // check is an EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failed lookup the test goes on with the returned guid.
    MRXGuid CoreGuid(uint32_t serial)
    {
        GeneralBusManager manager;
        MRXGuid guid;
        EXPECT_EQ(manager.GetCameraFromSerialNumber(serial, &guid), ErrorType::Ok);
        return guid;
    }

    std::vector<std::unique_ptr<sim::SimCamera>> models_;
    std::vector<std::unique_ptr<sim::SimGigECamera>> servers_;
};

TEST_F(GeneralCameras, StatesFollowTheConnectedKind)
{
    SerialPorts ports;
    SerialLinkCamera serial(77);
    ports.Link(4, serial.line->Path());
    ServeGigE(kGigESerial, 2);

    GeneralCamera camera;
    EXPECT_EQ(camera.State(), kGeneralNone);
    EXPECT_EQ(camera.Connect(nullptr), ErrorType::InvalidParameter);
    EXPECT_EQ(camera.Disconnect(), ErrorType::NotConnected);
    uint32_t value = 0;
    EXPECT_EQ(camera.ReadRegister(kTestRegister, &value), ErrorType::NotConnected);

    MRXGuid core = CoreGuid(kGigESerial);
    ASSERT_EQ(camera.Connect(&core), ErrorType::Ok);
    EXPECT_EQ(camera.State(), kGeneralCore);
    EXPECT_TRUE(camera.IsConnected());
    uint32_t number = 0;
    EXPECT_EQ(camera.GetSerialNumber(&number), ErrorType::Ok);
    EXPECT_EQ(number, kGigESerial);
    // Core cameras go into their monitor through the engine.
    EXPECT_EQ(camera.EnterUpdateMode(), ErrorType::NotImplemented);

    // A serial connection replaces the core one; register access is not
    // served and nothing goes on the line.
    MRXGuid descriptor;
    descriptor.value[word::kPort] = 4;
    descriptor.value[word::kKind] = word::kKindSerialSecond;
    ASSERT_EQ(camera.Connect(&descriptor), ErrorType::Ok);
    EXPECT_EQ(camera.State(), kGeneralSerialSecond);
    // Connecting itself exchanges lines with the camera, so the record is emptied first; what is
    // in it afterwards can come only from the two register calls.
    serial.line->ClearLines();
    EXPECT_EQ(camera.ReadRegister(kTestRegister, &value), ErrorType::NotImplemented);
    EXPECT_EQ(camera.WriteRegisterBlock(0xFFFF, 0xF3000060, &value, 1), ErrorType::NotImplemented);
    EXPECT_TRUE(serial.line->Lines().empty());

    // A failed connect keeps the state.
    MRXGuid nowhere;
    // No line is linked to port 30 in this test, so there is nothing to answer the connect.
    nowhere.value[word::kPort] = 30;
    nowhere.value[word::kKind] = word::kKindSerial;
    EXPECT_EQ(camera.Connect(&nowhere), ErrorType::NotConnected);
    EXPECT_EQ(camera.State(), kGeneralSerialSecond);

    EXPECT_EQ(camera.Disconnect(), ErrorType::Ok);
    EXPECT_EQ(camera.State(), kGeneralNone);
    EXPECT_FALSE(camera.IsConnected());
}

TEST_F(GeneralCameras, KindTwoConnectedOnTheSecondAttemptIsStateThree)
{
    SerialPorts ports;
    SerialLinkCamera serial(78);
    ports.Link(1, serial.line->Path());
    // The first "did" goes unanswered: the first connect fails.
    serial.line->ScriptReply({sim::SerialReplyFault::Drop});
    GeneralCamera camera;
    MRXGuid descriptor;
    descriptor.value[word::kPort] = 1;
    descriptor.value[word::kKind] = word::kKindSerial;
    // The caller sees one successful connect although the first attempt failed. The state tells
    // which attempt worked: the descriptor asks for kKindSerial, yet the camera ends up as
    // kGeneralSerialSecond.
    ASSERT_EQ(camera.Connect(&descriptor), ErrorType::Ok);
    EXPECT_EQ(camera.State(), kGeneralSerialSecond);

    // Without the fault the first attempt succeeds.
    camera.Disconnect();
    ASSERT_EQ(camera.Connect(&descriptor), ErrorType::Ok);
    EXPECT_EQ(camera.State(), kGeneralSerial);
    camera.Disconnect();
}

TEST_F(GeneralCameras, RegisterAccessIsTriedThreeTimes)
{
    sim::SimCamera& model = ServeGigE(kGigESerial, 2);
    // MapWindow takes the full address and ReadRegister the offset, so both forms of the same
    // register are needed.
    const uint64_t address = model.Command(kTestRegister);
    GeneralCamera camera;
    MRXGuid core = CoreGuid(kGigESerial);
    ASSERT_EQ(camera.Connect(&core), ErrorType::Ok);

    struct Case {
        int failures;
        bool succeeds;
        int reads;
    };
    // With 2 failures the third read still brings the value. With 3 the attempts are used up just
    // before the register would answer, and with 5 the count stays at 3, which shows that the
    // limit and not the register ends the tries.
    for (const Case& c :
         {Case{0, true, 1}, Case{2, true, 3}, Case{3, false, 3}, Case{5, false, 3}}) {
        SCOPED_TRACE(c.failures);
        // A new window for each case starts its read count at zero, and the pointer kept here lets
        // the test read that count after the call.
        auto window = std::make_shared<FlakyRegister>(c.failures);
        model.MapWindow(address, 4, window);
        uint32_t value = 0;
        const GeneralError result = camera.ReadRegister(kTestRegister, &value);
        EXPECT_EQ(result == ErrorType::Ok, c.succeeds) << result.Code();
        EXPECT_EQ(window->Reads(), c.reads);
        if (c.succeeds) {
            EXPECT_EQ(value, 0x1234u);
        }
        model.UnmapWindow(address);
    }
    camera.Disconnect();
}

// Positions count the core cameras first, then each serial camera once per
// kind the serial bus manager finds it as.
TEST_F(GeneralCameras, IndexesCountCoreCamerasThenSerialCameras)
{
    SerialPorts ports;
    SerialLinkCamera first(81);
    SerialLinkCamera second(82, /*commandMode=*/false);
    ports.Link(1, first.line->Path());
    ports.Link(4, second.line->Path());
    ServeGigE(kGigESerial, 2);
    ServeGigE(kGigESerial + 1, 3);

    GeneralBusManager manager;
    manager.RescanBus();
    uint32_t count = 0;
    ASSERT_EQ(manager.GetNumOfCameras(&count), ErrorType::Ok);
    // Two core cameras count once each and two serial cameras twice each, so 2 + 2 * 2 = 6
    // positions, numbered 0 to 5.
    EXPECT_EQ(count, 2u + 4u);

    struct Case {
        uint32_t index;
        uint32_t port;  // 99: a core camera
        uint32_t kind;
    };
    // Positions 2 and 3 are the camera on port 1 under its two kinds, 4 and 5 the one on port 4.
    // For positions 0 and 1 the test asks only for a core guid, so the order of the two core
    // cameras is left open.
    for (const Case& c : {Case{0, 99, 0}, Case{1, 99, 0}, Case{2, 1, word::kKindSerial},
                          Case{3, 1, word::kKindSerialSecond}, Case{4, 4, word::kKindSerial},
                          Case{5, 4, word::kKindSerialSecond}}) {
        SCOPED_TRACE(c.index);
        MRXGuid guid;
        ASSERT_EQ(manager.GetCameraFromIndex(c.index, &guid, nullptr), ErrorType::Ok);
        if (c.port == 99) {
            EXPECT_FALSE(IsSerialDescriptor(guid));
        } else {
            EXPECT_EQ(guid.value[word::kPort], c.port);
            EXPECT_EQ(guid.value[word::kKind], c.kind);
        }
    }
    MRXGuid guid;
    // Position 6 is the first one past the end.
    EXPECT_EQ(manager.GetCameraFromIndex(6, &guid, nullptr), 12);

    // This camera was created with commandMode false and is still found by its number. Only the
    // port is checked, not which of its two kinds the lookup picks.
    ASSERT_EQ(manager.GetCameraFromSerialNumber(82, &guid), ErrorType::Ok);
    EXPECT_EQ(guid.value[word::kPort], 4u);
    ASSERT_EQ(manager.GetCameraFromSerialNumber(kGigESerial + 1, &guid), ErrorType::Ok);
    EXPECT_FALSE(IsSerialDescriptor(guid));
    EXPECT_EQ(manager.GetCameraFromSerialNumber(9999, &guid), 12);
}

}  // namespace
}  // namespace Quilvex2::Firmware
