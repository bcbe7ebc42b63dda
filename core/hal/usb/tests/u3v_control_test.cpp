// USB3 Vision control against the simulated USB3 Vision camera: register
// reads and writes through READMEM and WRITEMEM, pending acknowledges,
// refused acknowledges with their codes, the bounds on a camera that never
// answers, the bootstrap registers and the configuration read.
#include <cstring>
#include <string>

#include "core/hal/usb/tests/u3v_fixture.h"
#include "core/hal/usb/u3v.h"
#include "core/iidc/iidc_registers.h"

namespace u3v_test {
namespace {

using sim::U3VAckScript;

// The register most tests here read and write: its offset added to the command base of the
// simulated camera.
constexpr uint64_t kIsoEnable = sim::kDefaultCommandBase + Quilvex2::iidc::kIsoEnable;

using U3VControl = U3VTest;

// Two pending acknowledges come before the data. The host must keep reading acknowledges without
// sending the command again, so the device sees exactly one command.
TEST_F(U3VControl, ReadFollowsPendingAcknowledgesToTheData)
{
    // Sets the register directly in the camera model, so the read is tested without relying on a
    // write command.
    model->Poke(kIsoEnable, 0x80000000);
    device->ScriptAck(U3VAckScript::kPending);
    device->ScriptAck(U3VAckScript::kPending);
    uint32_t value = 0;
    ASSERT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalSuccess);
    EXPECT_EQ(value, 0x80000000u);
    ASSERT_EQ(device->CommandSizes().size(), 1u);
    EXPECT_EQ(device->CommandSizes()[0], kU3VReadMemCommandBytes);
}

TEST_F(U3VControl, WriteReachesTheRegisterThroughAPendingAcknowledge)
{
    device->ScriptAck(U3VAckScript::kPending);
    const uint32_t value = 0x80000000;
    ASSERT_EQ(U3VMemWrite(handle.get(), kIsoEnable, &value, 4), kHalSuccess);
    // Looks into the model instead of reading back through the handle, so a matching mistake in
    // the read path cannot hide a failed write.
    EXPECT_EQ(model->Peek(kIsoEnable), 0x80000000u);
    EXPECT_EQ(device->CommandSizes().back(), 24u);  // 20 + the 4 bytes
}

TEST_F(U3VControl, RefusedAcknowledgesGiveTheirCodesAndTheNextCommandWorks)
{
    // Each row gives one faulty answer and the codes expected for a read and for a write. They
    // differ where the fault has its own code per direction, and in the last row, where a wrong
    // written count means nothing to a read.
    const struct {
        const char* name;
        U3VAckScript script;
        HALError read;
        HALError write;
    } cases[] = {
        {"request id of the command before", U3VAckScript::kWrongRequestId, kHalUnexpectedReadAck,
         kHalUnexpectedWriteAck},
        {"cut after 10 bytes", U3VAckScript::kShort, kHalUnexpectedReadAck, kHalUnexpectedWriteAck},
        {"error status", U3VAckScript::kErrorStatus, kHalTransferFailure, kHalTransferFailure},
        {"no answer", U3VAckScript::kSilent, kHalIoFailure, kHalIoFailure},
        {"one byte less written", U3VAckScript::kFewerBytesWritten, kHalSuccess,
         kHalUnexpectedWriteAck},
    };
    // The same value that the writes below send. The last read of each row therefore expects
    // 0x80000000 whether or not a refused write reached the register.
    model->Poke(kIsoEnable, 0x80000000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t value = 0;
        device->ScriptAck(c.script);
        EXPECT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), c.read);
        // Scripted again because the write has to meet the same fault as the read before it.
        device->ScriptAck(c.script);
        const uint32_t on = 0x80000000;
        EXPECT_EQ(U3VMemWrite(handle.get(), kIsoEnable, &on, 4), c.write);
        // Cleared so that the comparison below can only pass with data from the final read, which
        // runs without a scripted fault and shows that the handle still works.
        value = 0;
        EXPECT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalSuccess);
        EXPECT_EQ(value, 0x80000000u);
    }
    // Every command attempted took the next request id.
    const std::vector<uint16_t> ids = device->RequestIds();
    // Refused commands use up an id as well, so there are no gaps or repeats. The cast makes the
    // expected id wrap as 16-bit ids do: 65535 is followed by 0.
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_EQ(ids[i], static_cast<uint16_t>(ids[i - 1] + 1)) << i;
    }
}

// A camera that answers pending forever must not hold the caller forever. Both directions give up
// with an I/O failure.
TEST_F(U3VControl, CameraThatOnlyAnswersPendingIsGivenUpWithinTheBound)
{
    device->SetEndlessPending(true);
    uint32_t value = 0;
    EXPECT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalIoFailure);
    EXPECT_EQ(U3VMemWrite(handle.get(), kIsoEnable, &value, 4), kHalIoFailure);
    // One send and at most the allowed pending acknowledges plus one read per
    // command, each with a bounded time-out.
    const std::vector<unsigned> timeouts = device->ControlTimeouts();
    // For each of the two commands: one send, kU3VMaxPendingAcks reads that find a pending
    // acknowledge, and the one further read after which it gives up. A change to the retry loop
    // changes this sum.
    EXPECT_EQ(timeouts.size(), 2 * (1 + kU3VMaxPendingAcks + 1));
    for (unsigned timeoutMs : timeouts) {
        EXPECT_GT(timeoutMs, 0u);
        EXPECT_LE(timeoutMs, kU3VTransferTimeoutMs);
    }
    // Once the camera answers normally the same handle must work again, so giving up may not leave
    // it in a failed state.
    device->SetEndlessPending(false);
    EXPECT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalSuccess);
}

// Once the entry is marked gone, both directions report no device. The empty list of request ids
// shows that no command reached the simulated camera.
TEST_F(U3VControl, GoneCameraAnswersFourWithoutTraffic)
{
    HAL_UsbMarkGone(&entry);
    uint32_t value = 0;
    EXPECT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalNoDevice);
    EXPECT_EQ(U3VMemWrite(handle.get(), kIsoEnable, &value, 4), kHalNoDevice);
    EXPECT_TRUE(device->RequestIds().empty());
}

TEST_F(U3VControl, ControlInterfaceHeldOnlyDuringACommand)
{
    uint32_t value = 0;
    ASSERT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalSuccess);
    // The command has succeeded, and no interface may still be claimed after it.
    EXPECT_TRUE(sim::FakeUsbBus::Instance().ClaimedInterfaces(kBus, kAddress).empty());
    // From here claiming the interface fails, and the read must report busy rather than send
    // without holding it.
    sim::FakeUsbBus::Instance().FailClaims(kBus, kAddress, 0, 5);
    EXPECT_EQ(U3VMemRead(handle.get(), kIsoEnable, &value, 4), kHalBusy);
    EXPECT_EQ(device->RequestIds().size(), 1u);  // the busy command never went out
}

TEST_F(U3VControl, BootstrapAddressesReadOnceAndStreamEnableWritesSirmControl)
{
    uint32_t sirm = 0;
    ASSERT_EQ(U3VGetSIRMAddress(handle.get(), &sirm), kHalSuccess);
    EXPECT_EQ(sirm, sim::SimU3VDevice::kSirmAddress);
    uint64_t eirm = 0;
    ASSERT_EQ(U3VGetEIRMAddress(handle.get(), &eirm), kHalSuccess);
    EXPECT_EQ(eirm, sim::SimU3VDevice::kEirmAddress);
    // Taken after both addresses are known. Asking for the SIRM address again must leave this
    // number unchanged, so the answer has to come from what the handle remembers.
    const size_t commands = device->RequestIds().size();
    EXPECT_EQ(commands, 3u);  // SBRM, SIRM, EIRM
    ASSERT_EQ(U3VGetSIRMAddress(handle.get(), &sirm), kHalSuccess);
    EXPECT_EQ(device->RequestIds().size(), commands);

    // The control register is inspected in the simulated device itself: 1 after enabling, 0 after
    // disabling.
    ASSERT_EQ(U3VSetStreamEnable(handle.get(), true), kHalSuccess);
    EXPECT_EQ(device->Bootstrap32(sim::SimU3VDevice::kSirmControl), 1u);
    ASSERT_EQ(U3VSetStreamEnable(handle.get(), false), kHalSuccess);
    EXPECT_EQ(device->Bootstrap32(sim::SimU3VDevice::kSirmControl), 0u);
}

// Uses a handle from HAL_UsbGetCameras, since the fixture's own handle is not known to the
// registry and is expected to be turned down at the end.
TEST_F(U3VControl, ProbeAnswersForRegistryHandlesWhileTheSwitchIsOn)
{
    HALUsbDevice handles[4] = {};
    uint32_t count = 4;
    ASSERT_EQ(HAL_UsbGetCameras(handles, &count), kHalSuccess);
    ASSERT_EQ(count, 1u);
    HALUsbDevice camera = handles[0];
    EXPECT_TRUE(camera->isU3V);  // probed at open
    EXPECT_TRUE(HAL_UsbIsU3VDevice(camera));
    // With the switch off the answer is no, even for a camera already recognised at open. It is
    // switched on again so that the next check fails for its own reason.
    HAL_UsbSetU3VEnabled(0);
    EXPECT_FALSE(HAL_UsbIsU3VDevice(camera));
    HAL_UsbSetU3VEnabled(1);
    // The probe asks the camera again instead of trusting the flag set at open, so one error
    // status is enough for a no.
    device->ScriptAck(U3VAckScript::kErrorStatus);
    EXPECT_FALSE(HAL_UsbIsU3VDevice(camera));
    // A handle the registry never made is no camera of the layer.
    EXPECT_FALSE(HAL_UsbIsU3VDevice(handle.get()));
    EXPECT_EQ(HAL_UsbCloseCamera(camera), kHalSuccess);
}

// The arguments of one configuration read, with fresh defaults for each object. The two sizes go
// in as buffer capacities and come back as text lengths, so an object should not be used for a
// second read without resetting them.
struct ConfigInfo {
    uint32_t base = 0, vendorId = 0, serial = 0, software = 0, subSoftware = 0;
    char vendor[64] = {};
    char model[80] = {};
    uint32_t vendorSize = sizeof(vendor);
    uint32_t modelSize = sizeof(model);

    HALError Read(HALUsbDevice camera)
    {
        return U3VGetConfigInfo(camera, &base, &vendorId, &serial, &software, &subSoftware, vendor,
                                model, &vendorSize, &modelSize);
    }
};

TEST_F(U3VControl, ConfigurationReadsIdentityFromTheBootstrapRegisters)
{
    ConfigInfo info;
    ASSERT_EQ(info.Read(handle.get()), kHalSuccess);
    EXPECT_EQ(info.base, 0xF00000u);
    EXPECT_EQ(info.software, 0x102u);
    EXPECT_EQ(info.subSoftware, 0x20u);
    EXPECT_EQ(info.vendorId, Quilvex2::Settings::kUsbVendorId);
    EXPECT_EQ(info.serial, 12345u);  // decimal, not hexadecimal
    EXPECT_STREQ(info.vendor, "Sim Vendor");
    // The returned size is the text length without the terminator.
    EXPECT_EQ(info.vendorSize, strlen("Sim Vendor"));
    EXPECT_STREQ(info.model, "Sim U3V Camera");
    EXPECT_EQ(info.modelSize, strlen("Sim U3V Camera"));

    ConfigInfo small;
    // A model buffer of 63 bytes is refused before any shortening is tried, whereas the 64-byte
    // vendor buffer was accepted above. The next call has proper sizes but no place for the base
    // address, and is refused as well.
    small.modelSize = 63;
    EXPECT_EQ(small.Read(handle.get()), kHalInvalidArgument);
    EXPECT_EQ(U3VGetConfigInfo(handle.get(), nullptr, &small.vendorId, &small.serial,
                               &small.software, &small.subSoftware, small.vendor, small.model,
                               &small.vendorSize, &small.modelSize),
              kHalInvalidArgument);
}

TEST_F(U3VControl, SixtyFourByteTextsWithoutTerminatorEndInsideTheBuffer)
{
    // The fixture's camera is replaced, because the identity texts are given when a camera is
    // plugged in.
    Unplug();
    sim::SimU3VOptions options;
    options.manufacturer = std::string(64, 'V');
    options.model = std::string(64, 'M');
    // Far too many digits for the 32-bit serial field. The test asks only that the read succeeds,
    // not which number comes out.
    options.serial = std::string(64, '7');
    Plug(options);
    ConfigInfo info;
    ASSERT_EQ(info.Read(handle.get()), kHalSuccess);
    // The vendor buffer holds 64 bytes: the text is cut to 63 and ends.
    EXPECT_EQ(info.vendorSize, 63u);
    // Building the string reads up to the first terminator, so equality also shows that the text
    // ended at character 63, within the buffer.
    EXPECT_EQ(std::string(info.vendor), std::string(63, 'V'));
    // The model buffer has room: all 64 bytes and a terminator.
    EXPECT_EQ(info.modelSize, 64u);
    EXPECT_EQ(std::string(info.model), std::string(64, 'M'));
}

}  // namespace
}  // namespace u3v_test
