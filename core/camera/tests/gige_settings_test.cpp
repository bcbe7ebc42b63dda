// The GigE-only settings of a GigECamera against the simulated GigE camera
// over GVCP: the four GigE properties and their limits, imaging modes and
// their register encoding, Format 7 regions, binning, stream channels, the
// packet-resend and register-access settings, and the statistics of a lossy
// capture; each test in a private network namespace.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera/gige_camera_internal.h"
#include "core/camera/tests/camera_fixture.h"
#include "core/iidc/iidc_registers.h"
#include "quilvex2/camera.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/image.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/sim_diagnostic_registers.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace camera_test {
namespace {

using Quilvex2::Error;
using Quilvex2::ErrorType;
using Quilvex2::GigEConfig;
using Quilvex2::GigEProperty;
using Quilvex2::GigEStreamChannel;
using Quilvex2::Mode;
namespace iidc = Quilvex2::iidc;
namespace sim = Quilvex2::sim;
namespace bootstrap = Quilvex2::sim::bootstrap;

// Fills both halves of the Format 7 byte-per-packet register in the test that changes settings
// while streaming, giving 0x08000800 there. The lossy capture uses its own 1024 instead.
constexpr uint32_t kPacketBytes = 2048;

// Pairs one simulated camera with the GigECamera under test. A test calls Serve first, because
// Model() and the helpers built on it dereference `served`, which is null until then. Tests
// prepare registers behind the camera's back with Poke, call the camera, then compare what Peek,
// the trace or the server log shows. The trace and log start empty after Serve, so connecting
// leaves nothing in them.
class GigESettings : public CameraTest {
protected:
    /// Serves one camera with `options` and connects to it.
    void Serve(const sim::GigEServeOptions& options = {})
    {
        // The extra registers are defined before Connect runs, so whatever connecting or a later
        // setting reads is already in place. Tests that need other options fill in `options`
        // beforehand, since the camera is built from them here.
        served = std::make_unique<ServedCamera>(4201, 0x7F000002, options);
        sim::SimCamera& model = *served->model;
        sim::DefineVideoModeRegisters(model, modes);
        sim::DefineDiagnosticRegisters(model);
        const Error connected = camera.Connect(nullptr);
        // A fatal assertion returns from the function it stands in, which is why Serve returns
        // void. It ends Serve, not the test body that called it.
        ASSERT_EQ(connected.GetType(), ErrorType::Ok) << connected.GetDescription();
        // Connecting makes accesses of its own. Clearing both records here lets a test expect an
        // exact list of writes, or no traffic, without allowing for them.
        model.ClearTrace();
        served->server->ClearLog();
    }

    void TearDown() override
    {
        // The results are ignored because many tests start no capture, one never connects the
        // fixture's camera and another has already disconnected it. Capture ends before the
        // connection does, and the server still exists at this point because `served` goes away
        // later with the fixture.
        camera.StopCapture();
        camera.Disconnect();
    }

    sim::SimCamera& Model() { return *served->model; }
    // Reads the simulated register directly, not through the camera under test, so a wrong read in
    // GigECamera cannot hide a wrong write.
    uint32_t Bootstrap(uint32_t address) { return Model().Peek(address); }

    /// The values written to bootstrap register `address`, in order.
    std::vector<uint32_t> WritesOf(uint64_t address)
    {
        std::vector<uint32_t> values;
        for (const sim::Access& access : Model().Trace()) {
            // Counts accepted single-quadlet writes. A block write or a write the camera refused
            // is left out, so an empty result means that no quadlet write took effect since the
            // last ClearTrace.
            if (access.kind == sim::AccessKind::WriteQuadlet && access.address == address &&
                access.answer == sim::Answer::Ok) {
                values.push_back(access.firstValue);
            }
        }
        return values;
    }

    /// Accesses of any kind between `first` and `last` (inclusive).
    size_t AccessesBetween(uint64_t first, uint64_t last)
    {
        size_t count = 0;
        for (const sim::Access& access : Model().Trace()) {
            // The whole range test is the condition of the ?: operator, so an access adds 1 or 0.
            // The answer is not looked at, so refused accesses count too. An access is judged by
            // its start address, so a block that begins below `first` is not counted even if it
            // reaches into the range.
            count += access.address >= first && access.address <= last ? 1 : 0;
        }
        return count;
    }

    /// Format 7 with `mode` current.
    void InFormat7Mode(uint32_t mode)
    {
        // The format number sits in the top three bits of its register, hence the shift by 29.
        // Both registers are poked, so getting into the mode does not depend on the camera's own
        // setters and adds no camera call to the test.
        Model().Poke(Model().Command(iidc::kCurrentVideoFormat), iidc::kFormat7 << 29);
        // Uses the library's own encoding, which the GigEImagingModeEncoding test checks against
        // literal values. Mode 9, for example, is stored as 0x21000000.
        Model().Poke(Model().Command(iidc::kCurrentVideoMode),
                     Quilvex2::GigECameraInternal::EncodeImagingMode(static_cast<Mode>(mode)));
    }

    // Reads one property and hands it back. A function that returns a value cannot use ASSERT, so
    // a failed read is reported with EXPECT and the test goes on with whatever the property then
    // holds.
    GigEProperty Property(Quilvex2::GigEPropertyCode code)
    {
        GigEProperty property;
        property.propertyCode = code;
        const Error read = camera.GetGigEProperty(&property);
        EXPECT_EQ(read.GetType(), ErrorType::Ok) << read.GetDescription();
        return property;
    }

    // Describes the Format 7 modes given to the simulated camera. Tests take their expected limits
    // and register block addresses from this same object, so a change to its defaults carries over
    // to both sides of those comparisons.
    sim::VideoModeRegisterOptions modes;
    std::unique_ptr<ServedCamera> served;
    // Declared after `served`, so it is destroyed first and the server outlives the camera object
    // that talks to it.
    Quilvex2::GigECamera camera;
};

// --- Raw registers ---

TEST_F(GigESettings, RegistersAndBlocksGoThroughTheGigECamera)
{
    Serve();
    // The camera's register calls take an offset, while the model is addressed by full address.
    // Command() turns the one into the other.
    const uint64_t binning = Model().Command(sim::kBinningRegister);
    ASSERT_EQ(camera.WriteRegister(sim::kBinningRegister, 0x00010001).GetType(), ErrorType::Ok);
    EXPECT_EQ(Model().Peek(binning), 0x00010001u);
    uint32_t value = 0;
    ASSERT_EQ(camera.ReadRegister(sim::kPacketDelayMaximumRegister, &value).GetType(),
              ErrorType::Ok);
    EXPECT_EQ(value, 8000u);

    // Blocks at the full address: the two packet-delay limits in one read.
    constexpr uint32_t kCommandBase = 0xF0F00000;
    // One read of two quadlets can return both limits because the maximum register directly
    // follows the minimum register. The order in the array is the address order: 10, then 8000.
    uint32_t limits[2] = {};
    // The first argument holds the upper 16 bits of the 48-bit address and the second the lower
    // 32, so the command base has to be added to the offset here. The last argument counts
    // quadlets, not bytes.
    ASSERT_EQ(
        camera.ReadRegisterBlock(0xFFFF, kCommandBase + sim::kPacketDelayMinimumRegister, limits, 2)
            .GetType(),
        ErrorType::Ok);
    EXPECT_EQ(limits[0], 10u);
    EXPECT_EQ(limits[1], 8000u);
    const uint32_t written[] = {0x00030003};
    ASSERT_EQ(camera.WriteRegisterBlock(0xFFFF, kCommandBase + sim::kBinningRegister, written, 1)
                  .GetType(),
              ErrorType::Ok);
    EXPECT_EQ(Model().Peek(binning), 0x00030003u);

    // A register the camera does not have fails, wrapped once.
    const Error failed = camera.ReadRegister(0x4FF0, &value);
    // The outer error and its cause carry the same type: the wrapper adds context but does not
    // change what kind of failure the caller sees.
    EXPECT_NE(failed.GetType(), ErrorType::Ok);
    EXPECT_EQ(failed.GetCause().GetType(), failed.GetType());
}

// --- Properties ---

TEST_F(GigESettings, PropertiesGiveFixedLimitsAndTheCamerasValues)
{
    Serve();
    // 0x5 sets bit 0 and bit 2. The property has to come back as 1, which shows that the other
    // configuration bits are masked off instead of being returned as 5.
    Model().Poke(bootstrap::kGvcpConfiguration, 0x5);
    Model().Poke(bootstrap::kScpd0, 250);

    GigEProperty heartbeat = Property(Quilvex2::HEARTBEAT_DISABLE);
    EXPECT_TRUE(heartbeat.readable);
    EXPECT_TRUE(heartbeat.writable);
    EXPECT_EQ(heartbeat.lowerLimit, 0u);
    EXPECT_EQ(heartbeat.upperLimit, 1u);
    EXPECT_EQ(heartbeat.propertyValue, 1u);

    const GigEProperty timeout = Property(Quilvex2::HEARTBEAT_TIMEOUT);
    EXPECT_TRUE(timeout.readable && timeout.writable);
    EXPECT_EQ(timeout.lowerLimit, 500u);
    EXPECT_EQ(timeout.upperLimit, 10000u);
    // Compared with the register and not with a literal, so the check holds whatever time-out the
    // simulated camera starts with.
    EXPECT_EQ(timeout.propertyValue, Bootstrap(bootstrap::kHeartbeatTimeout));

    const GigEProperty size = Property(Quilvex2::STREAM_PACKET_SIZE);
    EXPECT_EQ(size.lowerLimit, 576u);
    EXPECT_EQ(size.upperLimit, 9000u);
    EXPECT_EQ(size.propertyValue, 1500u);  // without the don't-fragment bit

    const GigEProperty delay = Property(Quilvex2::STREAM_PACKET_DELAY);
    EXPECT_EQ(delay.lowerLimit, 10u);  // the camera's own limits
    EXPECT_EQ(delay.upperLimit, 8000u);
    EXPECT_EQ(delay.propertyValue, 250u);

    // An unknown property: success, nothing read or written.
    GigEProperty unknown;
    // A code that belongs to none of the four properties. The value 77 is a marker: if either call
    // filled the structure in, it would be gone.
    unknown.propertyCode = static_cast<Quilvex2::GigEPropertyCode>(4);
    unknown.propertyValue = 77;
    // Emptied again because the property reads above did send commands. The log checked below
    // therefore covers just the Get and the Set of the unknown property.
    served->server->ClearLog();
    ASSERT_EQ(camera.GetGigEProperty(&unknown).GetType(), ErrorType::Ok);
    ASSERT_EQ(camera.SetGigEProperty(&unknown).GetType(), ErrorType::Ok);
    EXPECT_FALSE(unknown.readable);
    EXPECT_EQ(unknown.propertyValue, 77u);
    EXPECT_TRUE(served->server->Log().empty());

    // Without the heartbeat capability only `readable` is written.
    Model().Poke(bootstrap::kGvcpCapability, 0);
    // A fresh structure clears what the earlier read filled in. `writable` and the upper limit of
    // 42 are then set to values that a normal read would replace or that a reset would clear, so
    // finding them unchanged proves that these fields were left alone.
    heartbeat = GigEProperty{};
    heartbeat.writable = true;
    heartbeat.upperLimit = 42;
    ASSERT_EQ(camera.GetGigEProperty(&heartbeat).GetType(), ErrorType::Ok);
    EXPECT_FALSE(heartbeat.readable);
    EXPECT_TRUE(heartbeat.writable);
    EXPECT_EQ(heartbeat.upperLimit, 42u);

    EXPECT_STREQ(camera.GetGigEProperty(nullptr).GetDescription(), "Property parameter is NULL");
    EXPECT_STREQ(camera.SetGigEProperty(nullptr).GetDescription(), "Property parameter is NULL");
}

TEST_F(GigESettings, PacketDelayLimitsDefaultWithoutTheCamerasRegisters)
{
    sim::GigEServeOptions options;
    // Takes the two limit registers away from the simulated camera. The read of the property still
    // succeeds and reports 0 to 6250 in place of the camera's 10 to 8000.
    options.packetDelayLimits = false;
    Serve(options);
    const GigEProperty delay = Property(Quilvex2::STREAM_PACKET_DELAY);
    EXPECT_EQ(delay.lowerLimit, 0u);
    EXPECT_EQ(delay.upperLimit, 6250u);
}

TEST_F(GigESettings, HeartbeatSwitchKeepsTheOtherConfigurationBits)
{
    Serve();
    // Starts with bits 1 and 2 set and the heartbeat bit clear. Writing 1 must give 0x7. Writing 2
    // must then give 0x6: 2 has bit 0 clear, so the switch goes off, and its bit 1 must not reach
    // the register as a configuration bit.
    Model().Poke(bootstrap::kGvcpConfiguration, 0x6);
    GigEProperty property;
    property.propertyCode = Quilvex2::HEARTBEAT_DISABLE;
    property.propertyValue = 1;
    ASSERT_EQ(camera.SetGigEProperty(&property).GetType(), ErrorType::Ok);
    EXPECT_EQ(Bootstrap(bootstrap::kGvcpConfiguration), 0x7u);
    property.propertyValue = 2;  // only bit 0 counts
    ASSERT_EQ(camera.SetGigEProperty(&property).GetType(), ErrorType::Ok);
    EXPECT_EQ(Bootstrap(bootstrap::kGvcpConfiguration), 0x6u);
}

TEST_F(GigESettings, HeartbeatTimeoutIsCheckedAgainstTheFixedLimits)
{
    Serve();
    struct Case {
        uint32_t value;
        uint32_t lowerLimit;  // what the caller claims
        uint32_t upperLimit;
        bool accepted;
    };
    // The values on both sides of each limit are here: 499 and 500, 10000 and 10001. The claimed
    // limits are chosen to contradict the expected result in most rows, so a check that trusted
    // the caller's structure would fail the test.
    const Case cases[] = {
        {20000, 0, 30000, false},  // the caller's wider limits do not count
        {0, 0, 10000, false},      // would lose control at once
        {1, 0, 1, false},         {499, 0, 100000, false},
        {500, 0, 0, true},  // the caller's narrower limits do not count either
        {10000, 0, 0, true},      {10001, 0, 20000, false},
        {2500, 500, 10000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // 3000 is valid but is not a value under test. After a refusal it must still be there, and
        // after an accepted call it must have been replaced, so neither result can be left over
        // from the row before.
        Model().Poke(bootstrap::kHeartbeatTimeout, 3000);
        GigEProperty property;
        property.propertyCode = Quilvex2::HEARTBEAT_TIMEOUT;
        property.propertyValue = c.value;
        property.lowerLimit = c.lowerLimit;
        property.upperLimit = c.upperLimit;
        const Error set = camera.SetGigEProperty(&property);
        if (c.accepted) {
            EXPECT_EQ(set.GetType(), ErrorType::Ok) << set.GetDescription();
            EXPECT_EQ(Bootstrap(bootstrap::kHeartbeatTimeout), c.value);
        } else {
            EXPECT_EQ(set.GetType(), ErrorType::InvalidParameter);
            EXPECT_STREQ(set.GetDescription(), "Heartbeat Timeout is outside of min/max range");
            EXPECT_EQ(Bootstrap(bootstrap::kHeartbeatTimeout), 3000u);
        }
    }
}

TEST_F(GigESettings, PacketSizeIsRangeCheckedAndKeepsTheOtherBits)
{
    Serve();
    struct Case {
        uint32_t value;
        uint32_t written;  // 0: refused, the register keeps its value
    };
    // An accepted size goes into the low bits while bit 30, set beforehand, survives: 1500 is
    // 0x5DC, so 0x400005DC is written. The range check has to see the full 32-bit value. Cut to
    // sixteen bits first, 0x10000 | 1500 would pass as 1500, although it is really 67036.
    const Case cases[] = {
        {1500, 0x400005DC},     {576, 0x40000240}, {9000, 0x40002328}, {575, 0}, {9001, 0},
        {0x10000 | 1500, 0},     // would set bit 16 and leave 1500
        {0x80000000 | 1500, 0},  // would fire a test packet
        {0x40000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // The starting value is bit 30 plus 9000, which is also what the 9000 row writes. Peeking
        // at the register could not tell that write from no write, so accepted rows are checked
        // through the trace, cleared just after this.
        Model().Poke(bootstrap::kScps0, 0x40002328);
        Model().ClearTrace();
        GigEProperty property;
        property.propertyCode = Quilvex2::STREAM_PACKET_SIZE;
        property.propertyValue = c.value;
        const Error set = camera.SetGigEProperty(&property);
        if (c.written != 0) {
            EXPECT_EQ(set.GetType(), ErrorType::Ok) << set.GetDescription();
            EXPECT_EQ(WritesOf(bootstrap::kScps0), std::vector<uint32_t>{c.written});
        } else {
            EXPECT_EQ(set.GetType(), ErrorType::InvalidParameter);
            // A refused size must not cause a write at all, not even one that puts the old value
            // back, since writing this register can have effects beyond storing it.
            EXPECT_TRUE(WritesOf(bootstrap::kScps0).empty());
            EXPECT_EQ(Bootstrap(bootstrap::kScps0), 0x40002328u);
        }
    }
    GigEProperty delay;
    delay.propertyCode = Quilvex2::STREAM_PACKET_DELAY;
    // Far above the camera's reported maximum of 8000. The limits that a read of this property
    // returns are information for the caller; the setter writes the value as it is.
    delay.propertyValue = 123456;  // no limits apply
    ASSERT_EQ(camera.SetGigEProperty(&delay).GetType(), ErrorType::Ok);
    EXPECT_EQ(Bootstrap(bootstrap::kScpd0), 123456u);
}

TEST_F(GigESettings, RegisterFailuresSayWhichRegisterAndKeepTheCause)
{
    Serve();
    InFormat7Mode(0);
    // One failing register and the call that must run into it. The call is stored as a function
    // and not as a result because the fault has to be in place before it runs.
    struct Case {
        const char* what;
        uint64_t address;
        // Needed for setters that read the register before they write it. The heartbeat switch,
        // for one, keeps the other bits and so must read first; a fault on every access would stop
        // it there and give the read message instead of the write message.
        bool writeOnly;  // only writes of the register fail
        std::function<Error()> call;
        ErrorType type;
        const char* message;
    };
    const auto get = [this](Quilvex2::GigEPropertyCode code) {
        GigEProperty property;
        property.propertyCode = code;
        return camera.GetGigEProperty(&property);
    };
    // The values passed in below, such as 1000 for the time-out and 1400 for the packet size, lie
    // within the fixed limits. The range check lets them through and the failure can come from the
    // register.
    const auto set = [this](Quilvex2::GigEPropertyCode code, uint32_t value) {
        GigEProperty property;
        property.propertyCode = code;
        property.propertyValue = value;
        return camera.SetGigEProperty(&property);
    };
    // Captured by reference in the table's lambdas, so both must outlive the loop. They are shared
    // between rows, and what a partly failed read leaves in `channel` is carried into the next
    // call that uses it.
    GigEStreamChannel channel;
    unsigned int count = 0;
    const Case cases[] = {
        {"heartbeat switch read", bootstrap::kGvcpConfiguration, false,
         [&] { return get(Quilvex2::HEARTBEAT_DISABLE); }, ErrorType::RegisterReadFailed,
         "Failed to read GVCP Configuration register"},
        {"heartbeat switch write", bootstrap::kGvcpConfiguration, true,
         [&] { return set(Quilvex2::HEARTBEAT_DISABLE, 1); }, ErrorType::RegisterWriteFailed,
         "Failed to write GVCP Configuration register"},
        {"heartbeat time-out write", bootstrap::kHeartbeatTimeout, true,
         [&] { return set(Quilvex2::HEARTBEAT_TIMEOUT, 1000); }, ErrorType::RegisterWriteFailed,
         "Failed to write heartbeat timeout register"},
        {"packet size read", bootstrap::kScps0, false,
         [&] { return get(Quilvex2::STREAM_PACKET_SIZE); }, ErrorType::RegisterReadFailed,
         "Failed to read SCPS0 register"},
        {"packet size write", bootstrap::kScps0, true,
         [&] { return set(Quilvex2::STREAM_PACKET_SIZE, 1400); }, ErrorType::RegisterWriteFailed,
         "Failed to write SCPS0 register"},
        {"packet delay read", bootstrap::kScpd0, false,
         [&] { return get(Quilvex2::STREAM_PACKET_DELAY); }, ErrorType::RegisterReadFailed,
         "Failed to read SCPD0 register"},
        {"packet delay write", bootstrap::kScpd0, true,
         [&] { return set(Quilvex2::STREAM_PACKET_DELAY, 10); }, ErrorType::RegisterWriteFailed,
         "Failed to write SCPD0 register"},
        {"channel count", bootstrap::kStreamChannelCount, false,
         [&] { return camera.GetNumStreamChannels(&count); }, ErrorType::RegisterReadFailed,
         "Failed to get the number of stream channels."},
        {"channel address read", bootstrap::kScda0, false,
         [&] { return camera.GetGigEStreamChannelInfo(0, &channel); },
         ErrorType::RegisterReadFailed, "Failed to read SCDAx register"},
        {"channel delay write", bootstrap::kScpd0, true,
         [&] { return camera.SetGigEStreamChannelInfo(0, &channel); },
         ErrorType::RegisterWriteFailed, "Failed to write SCPDx register"},
        {"imaging mode write", Model().Command(iidc::kCurrentVideoMode), true,
         [&] { return camera.SetGigEImagingMode(Mode::Mode1); }, ErrorType::RegisterWriteFailed,
         "Failed to set GigE imaging mode."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.writeOnly) {
            // Busy is the answer used to make the register fail. The model takes the fault for one
            // address, so the other registers the call needs still answer as usual.
            Model().SetWriteFault(c.address, sim::Answer::Busy);
        } else {
            Model().SetAddressFault(c.address, sim::Answer::Busy);
        }
        const Error failed = c.call();
        EXPECT_EQ(failed.GetType(), c.type);
        EXPECT_STREQ(failed.GetDescription(), c.message);
        // The outer error names the register, and its cause must still hold the underlying
        // failure. Without the cause a caller could not tell why the access failed.
        EXPECT_NE(failed.GetCause().GetType(), ErrorType::Ok);
        // Both kinds of fault are lifted, whichever was set, because several rows use the same
        // address and a fault left behind would break the next one.
        Model().SetWriteFault(c.address, sim::Answer::Ok);
        Model().SetAddressFault(c.address, sim::Answer::Ok);
    }
    // The fields read before the failing register are filled; the writes
    // made before the failing one stay.
    channel = GigEStreamChannel{};
    Model().Poke(bootstrap::kScpd0, 55);
    Model().SetAddressFault(bootstrap::kScda0, sim::Answer::Busy);
    EXPECT_NE(camera.GetGigEStreamChannelInfo(0, &channel).GetType(), ErrorType::Ok);
    EXPECT_EQ(channel.packetDelay, 55u);
    Model().SetAddressFault(bootstrap::kScda0, sim::Answer::Ok);
    // The host port is written before the packet delay. When the delay write fails, the call
    // reports an error but does not roll back, so the port register keeps 40000. Callers must
    // expect a partly applied channel after a failure.
    channel.hostPort = 40000;
    Model().SetWriteFault(bootstrap::kScpd0, sim::Answer::Busy);
    EXPECT_NE(camera.SetGigEStreamChannelInfo(0, &channel).GetType(), ErrorType::Ok);
    EXPECT_EQ(Bootstrap(bootstrap::kScp0), 40000u);
}

// --- Imaging modes, regions and binning ---

TEST(GigEImagingModeEncoding, ModeBitsGoToTheCurrentModeRegister)
{
    struct Case {
        uint32_t mode;
        uint32_t value;
    };
    // The low three bits of the mode go to the top of the register, at bit 29, and the rest start
    // at bit 24. Mode 9 is 8 + 1, giving 1 << 29 | 1 << 24 = 0x21000000. Mode 31 is 3 * 8 + 7,
    // giving 7 << 29 | 3 << 24 = 0xE3000000. Modes 7 and 8 mark the point where the second field
    // comes into use.
    const Case cases[] = {{0, 0x00000000}, {1, 0x20000000},  {7, 0xE0000000},  {8, 0x01000000},
                          {9, 0x21000000}, {16, 0x02000000}, {24, 0x03000000}, {31, 0xE3000000}};
    for (const Case& c : cases) {
        EXPECT_EQ(Quilvex2::GigECameraInternal::EncodeImagingMode(static_cast<Mode>(c.mode)),
                  c.value)
            << "mode " << c.mode;
    }
}

TEST_F(GigESettings, ImagingModesAreTheFormat7Modes)
{
    Serve();
    InFormat7Mode(0);
    // The simulated camera has modes 0, 1 and 9. Modes 2 and 31 are valid numbers it does not
    // offer, so the query succeeds and answers false; that is different from mode 32 below, where
    // the query itself fails.
    for (uint32_t mode : {0u, 1u, 2u, 9u, 31u}) {
        bool supported = false;
        ASSERT_EQ(camera.QueryGigEImagingMode(static_cast<Mode>(mode), &supported).GetType(),
                  ErrorType::Ok);
        EXPECT_EQ(supported, mode == 0 || mode == 1 || mode == 9) << "mode " << mode;
    }
    bool supported = false;
    // The first number past the encodable range of 0 to 31. It gets the same message as the null
    // pointer that follows.
    Error failed = camera.QueryGigEImagingMode(static_cast<Mode>(32), &supported);
    EXPECT_EQ(failed.GetType(), ErrorType::Failed);
    EXPECT_STREQ(failed.GetDescription(), "Failed to query mode validity.");
    failed = camera.QueryGigEImagingMode(Mode::Mode0, nullptr);
    EXPECT_STREQ(failed.GetDescription(), "Failed to query mode validity.");

    ASSERT_EQ(camera.SetGigEImagingMode(Mode::Mode9).GetType(), ErrorType::Ok);
    // The whole list is compared, so the setter must write the mode register once with the final
    // value. The read after it decodes 0x21000000 back to mode 9.
    EXPECT_EQ(WritesOf(Model().Command(iidc::kCurrentVideoMode)),
              std::vector<uint32_t>{0x21000000});
    Mode mode = Mode::Mode0;
    ASSERT_EQ(camera.GetGigEImagingMode(&mode).GetType(), ErrorType::Ok);
    EXPECT_EQ(mode, Mode::Mode9);

    failed = camera.SetGigEImagingMode(Mode::Mode2);
    EXPECT_EQ(failed.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(failed.GetDescription(), "This imaging mode is not supported.");
    // The unsupported mode was turned down before any change reached the camera, so mode 9 is
    // still current.
    EXPECT_EQ(Model().Peek(Model().Command(iidc::kCurrentVideoMode)), 0x21000000u);

    // A camera in a fixed mode has no imaging mode.
    Model().Poke(Model().Command(iidc::kCurrentVideoFormat), 0);
    failed = camera.GetGigEImagingMode(&mode);
    EXPECT_EQ(failed.GetType(), ErrorType::Failed);
    EXPECT_STREQ(failed.GetDescription(), "Failed to get GigE imaging mode.");
}

TEST_F(GigESettings, RegionLimitsAndSettingsComeFromTheCurrentMode)
{
    Serve();
    InFormat7Mode(9);
    Quilvex2::GigEImageSettingsInfo info;
    ASSERT_EQ(camera.GetGigEImageSettingsInfo(&info).GetType(), ErrorType::Ok);
    // The expected limits come from the options that built the simulated mode. at() throws if mode
    // 9 is not defined, instead of quietly adding an empty mode as operator[] would.
    const sim::Format7ModeOptions& mode9 = modes.format7Modes.at(9);
    EXPECT_EQ(info.maxWidth, mode9.maxWidth);
    EXPECT_EQ(info.maxHeight, mode9.maxHeight);
    EXPECT_EQ(info.offsetStepX, mode9.leftStep);
    EXPECT_EQ(info.offsetStepY, mode9.topStep);
    EXPECT_EQ(info.sizeStepX, mode9.widthStep);
    EXPECT_EQ(info.sizeStepY, mode9.heightStep);
    EXPECT_EQ(info.pixelFormats, mode9.codings);
    EXPECT_EQ(info.vendorPixelFormats, mode9.vendorCodings);

    // Offset and size differ in each field, so a swap of x and y or of offset and size would show
    // up when the settings are read back into the fresh `got`.
    Quilvex2::GigEImageSettings wanted;
    wanted.offsetX = 64;
    wanted.offsetY = 8;
    wanted.imageWidth = 512;
    wanted.imageHeight = 256;
    wanted.pixelFormat = Quilvex2::PixelFormat::Mono16;
    const Error set = camera.SetGigEImageSettings(&wanted);
    ASSERT_EQ(set.GetType(), ErrorType::Ok) << set.GetDescription();
    Quilvex2::GigEImageSettings got;
    ASSERT_EQ(camera.GetGigEImageSettings(&got).GetType(), ErrorType::Ok);
    EXPECT_EQ(got.offsetX, 64u);
    EXPECT_EQ(got.offsetY, 8u);
    EXPECT_EQ(got.imageWidth, 512u);
    EXPECT_EQ(got.imageHeight, 256u);
    EXPECT_EQ(got.pixelFormat, Quilvex2::PixelFormat::Mono16);
    // The mode stays, at its largest packet size.
    EXPECT_EQ(Model().Peek(Model().Command(iidc::kCurrentVideoMode)), 0x21000000u);
    const uint64_t block = sim::Format7BlockAddress(modes, 9);
    // The upper half of the register holds the packet size in use, hence the shift by 16. Setting
    // a region is expected to raise it to the mode's maximum.
    EXPECT_EQ(Model().Peek(block + iidc::kFormat7BytePerPacket) >> 16, mode9.maxPacketSize);

    // Outside Format 7 there are no limits to report.
    Model().Poke(Model().Command(iidc::kCurrentVideoFormat), 0);
    EXPECT_NE(camera.GetGigEImageSettingsInfo(&info).GetType(), ErrorType::Ok);
}

TEST_F(GigESettings, BinningAcceptsFivePairs)
{
    Serve();
    InFormat7Mode(0);
    struct Case {
        unsigned int horizontal;
        unsigned int vertical;
        uint32_t written;  // 0xFFFFFFFF: refused
    };
    // Zero cannot mark a refusal here as it does in the packet-size test, because 1 x 1 binning is
    // accepted and writes exactly 0.
    constexpr uint32_t kRefused = 0xFFFFFFFF;
    // The register holds each factor minus one, the horizontal one in the upper half and the
    // vertical one in the lower: 2 x 1 becomes 0x00010000 and 4 x 4 becomes 0x00030003. The pair
    // is checked as a whole, so 4 x 2 is refused even though 4 and 2 each occur in accepted pairs.
    const Case cases[] = {
        {1, 1, 0x00000000}, {2, 2, 0x00010001}, {4, 4, 0x00030003}, {1, 2, 0x00000001},
        {2, 1, 0x00010000}, {4, 2, kRefused},   {3, 3, kRefused},   {0, 0, kRefused},
        {2, 4, kRefused},   {8, 8, kRefused},
    };
    const uint64_t binning = Model().Command(sim::kBinningRegister);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.horizontal) + " x " + std::to_string(c.vertical));
        // No row writes this value. It shows that 1 x 1 really stores 0 and that a refused pair
        // leaves the register as it was.
        Model().Poke(binning, 0x00050005);
        const Error set = camera.SetGigEImageBinningSettings(c.horizontal, c.vertical);
        if (c.written == kRefused) {
            EXPECT_EQ(set.GetType(), ErrorType::InvalidParameter);
            EXPECT_STREQ(set.GetDescription(), "This binning mode is not supported.");
            EXPECT_EQ(Model().Peek(binning), 0x00050005u);
            continue;
        }
        ASSERT_EQ(set.GetType(), ErrorType::Ok) << set.GetDescription();
        EXPECT_EQ(Model().Peek(binning), c.written);
        unsigned int horizontal = 0;
        unsigned int vertical = 0;
        ASSERT_EQ(camera.GetGigEImageBinningSettings(&horizontal, &vertical).GetType(),
                  ErrorType::Ok);
        EXPECT_EQ(horizontal, c.horizontal);
        EXPECT_EQ(vertical, c.vertical);
    }
    // Binning needs an imaging mode.
    Model().Poke(Model().Command(iidc::kCurrentVideoFormat), 0);
    // The pair itself is valid. The setter looks up the imaging mode first and passes on that
    // failure, so the message is the one of GetGigEImagingMode.
    EXPECT_STREQ(camera.SetGigEImageBinningSettings(2, 2).GetDescription(),
                 "Failed to get GigE imaging mode.");
}

// --- Stream channels ---

TEST_F(GigESettings, StreamChannelsRoundTripThroughTheirRegisters)
{
    sim::GigEServeOptions options;
    options.streamChannels = 2;
    Serve(options);
    unsigned int count = 0;
    ASSERT_EQ(camera.GetNumStreamChannels(&count).GetType(), ErrorType::Ok);
    EXPECT_EQ(count, 2u);

    // Channel 1's registers lie one stride after those of channel 0, so adding this to a channel 0
    // address gives its counterpart.
    constexpr uint32_t kChannel1 = bootstrap::kStreamChannelStride;
    GigEStreamChannel channel;
    channel.interfaceIndex = 5;  // two bits
    channel.hostPort = 0x1C350;  // sixteen bits
    channel.doNotFragment = true;
    channel.packetSize = 0x10578;  // sixteen bits: nothing spills into bit 16 or 30
    channel.packetDelay = 77;
    channel.destinationAddress.octets[0] = 192;
    channel.destinationAddress.octets[1] = 168;
    channel.destinationAddress.octets[2] = 1;
    channel.destinationAddress.octets[3] = 10;
    channel.sourcePort = 1234;
    ASSERT_EQ(camera.SetGigEStreamChannelInfo(1, &channel).GetType(), ErrorType::Ok);
    // Index 5 is binary 101, and its low two bits leave 1, which lands in bit 16. The port 0x1C350
    // is cut to 0xC350. Bit 16 of the result thus belongs to the interface index, not to the
    // oversized port.
    EXPECT_EQ(WritesOf(bootstrap::kScp0 + kChannel1), std::vector<uint32_t>{0x0001C350});
    // 0x10578 is cut to 0x578, which is 1400, and the don't-fragment flag adds bit 30.
    EXPECT_EQ(WritesOf(bootstrap::kScps0 + kChannel1), std::vector<uint32_t>{0x40000578});
    EXPECT_EQ(Bootstrap(bootstrap::kScpd0 + kChannel1), 77u);
    // The first octet goes into the top byte: 192, 168, 1, 10 become C0, A8, 01, 0A.
    EXPECT_EQ(Bootstrap(bootstrap::kScda0 + kChannel1), 0xC0A8010Au);
    // The caller's 1234 is not a setting. The setter replaces it in the caller's structure, so the
    // pointer passed in is both input and output.
    EXPECT_EQ(channel.sourcePort, 0u);  // read back from the camera

    GigEStreamChannel got;
    ASSERT_EQ(camera.GetGigEStreamChannelInfo(1, &got).GetType(), ErrorType::Ok);
    EXPECT_EQ(got.interfaceIndex, 0u);  // the camera has one network interface
    EXPECT_EQ(got.hostPort, 0xC350u);
    EXPECT_TRUE(got.doNotFragment);
    EXPECT_EQ(got.packetSize, 0x578u);
    EXPECT_EQ(got.packetDelay, 77u);
    EXPECT_EQ(
        std::vector<uint8_t>(got.destinationAddress.octets, got.destinationAddress.octets + 4),
        (std::vector<uint8_t>{192, 168, 1, 10}));

    // Channel 0's source port is the camera's stream socket; a camera
    // without the source-port registers reports 0.
    ASSERT_EQ(camera.GetGigEStreamChannelInfo(0, &got).GetType(), ErrorType::Ok);
    EXPECT_NE(got.sourcePort, 0u);
    EXPECT_EQ(got.sourcePort, Bootstrap(bootstrap::kScsp0));
    // With the capability word cleared, the port must be reported as 0 without a look at the
    // register. The trace is cleared next so that the earlier read of the same register does not
    // count.
    Model().Poke(bootstrap::kGvspCapability, 0);
    Model().ClearTrace();
    ASSERT_EQ(camera.GetGigEStreamChannelInfo(0, &got).GetType(), ErrorType::Ok);
    EXPECT_EQ(got.sourcePort, 0u);
    EXPECT_EQ(AccessesBetween(bootstrap::kScsp0, bootstrap::kScsp0), 0u);
}

TEST_F(GigESettings, ChannelSetOnACameraWithoutSourcePortRegisters)
{
    // The camera says it has no source-port registers, and reading one
    // would fail: the settings written are not reported as a failure.
    sim::GigEServeOptions options;
    options.streamChannels = 2;
    options.gvspCapability = 0;
    Serve(options);
    const uint32_t scsp1 = bootstrap::kScsp0 + bootstrap::kStreamChannelStride;
    // Makes a read of channel 1's source port fail if one is tried. The setter must go by the
    // capability and skip it, so the call succeeds and the access count for this address stays 0.
    Model().SetAddressFault(scsp1, sim::Answer::Timeout);
    GigEStreamChannel channel;
    channel.hostPort = 0xC350;
    channel.packetSize = 1400;
    channel.sourcePort = 1234;
    const Error set = camera.SetGigEStreamChannelInfo(1, &channel);
    ASSERT_EQ(set.GetType(), ErrorType::Ok) << set.GetDescription();
    EXPECT_EQ(channel.sourcePort, 0u);
    EXPECT_EQ(AccessesBetween(scsp1, scsp1), 0u);
    // The interface index was left at its default, so the register receives the bare port with no
    // bits above it.
    EXPECT_EQ(WritesOf(bootstrap::kScp0 + bootstrap::kStreamChannelStride),
              std::vector<uint32_t>{0xC350});
}

TEST_F(GigESettings, ChannelIndexEqualToTheCountIsRefused)
{
    sim::GigEServeOptions options;
    options.streamChannels = 2;
    Serve(options);
    // With two channels the valid indexes are 0 and 1. Index 2 catches a comparison that lets the
    // count itself through, and 3 lies clearly beyond.
    for (unsigned int index : {2u, 3u}) {
        SCOPED_TRACE(index);
        Model().ClearTrace();
        GigEStreamChannel channel;
        // Both calls run, the getter first, while the list is built and before the first check.
        // The access count after the loop therefore covers the two of them.
        for (const Error& refused : {camera.GetGigEStreamChannelInfo(index, &channel),
                                     camera.SetGigEStreamChannelInfo(index, &channel)}) {
            EXPECT_EQ(refused.GetType(), ErrorType::InvalidParameter);
            EXPECT_STREQ(refused.GetDescription(),
                         "Specified channel is larger than number of channels");
        }
        // Nothing past the last channel's block was touched.
        EXPECT_EQ(AccessesBetween(bootstrap::kScp0 + 2 * bootstrap::kStreamChannelStride,
                                  bootstrap::kScp0 + 4 * bootstrap::kStreamChannelStride),
                  0u);
    }
    EXPECT_STREQ(camera.GetGigEStreamChannelInfo(0, nullptr).GetDescription(),
                 "GigEStreamChannel parameter is NULL");
    EXPECT_STREQ(camera.GetNumStreamChannels(nullptr).GetDescription(),
                 "Channel parameter is NULL");
}

// --- Packet resend and register access ---

TEST_F(GigESettings, ConfigurationWithAndWithoutPacketResend)
{
    Serve();
    GigEConfig set;
    set.packetResend = true;
    set.asyncRetries = 4;
    set.asyncTimeout = 1500;
    ASSERT_EQ(camera.SetGigEConfig(&set).GetType(), ErrorType::Ok);
    GigEConfig got;
    ASSERT_EQ(camera.GetGigEConfig(&got).GetType(), ErrorType::Ok);
    EXPECT_TRUE(got.packetResend);
    EXPECT_EQ(got.asyncRetries, 4u);
    EXPECT_EQ(got.asyncTimeout, 1500u);

    // A camera without resend refuses it and changes nothing else ...
    Model().Poke(bootstrap::kGvcpCapability, bootstrap::kHeartbeatDisableCapability);
    GigEConfig refused;
    refused.packetResend = true;
    refused.asyncRetries = 2;
    refused.asyncTimeout = 800;
    const Error failed = camera.SetGigEConfig(&refused);
    EXPECT_EQ(failed.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(failed.GetDescription(), "Packet resend is not supported.");
    ASSERT_EQ(camera.GetGigEConfig(&got).GetType(), ErrorType::Ok);
    // The getter reports the stored setting, not the camera's present capability, so resend still
    // reads as on. Retries and time-out keep 4 and 1500, which shows that the refusal came before
    // any field was taken over.
    EXPECT_TRUE(got.packetResend);
    EXPECT_EQ(got.asyncRetries, 4u);
    EXPECT_EQ(got.asyncTimeout, 1500u);

    // ... but switching resend off always gets through.
    refused.packetResend = false;
    // The same structure as before with resend off. Its 2 retries and 800 time-out are now applied
    // along with the switch.
    ASSERT_EQ(camera.SetGigEConfig(&refused).GetType(), ErrorType::Ok);
    ASSERT_EQ(camera.GetGigEConfig(&got).GetType(), ErrorType::Ok);
    EXPECT_FALSE(got.packetResend);
    EXPECT_EQ(got.asyncRetries, 2u);
    EXPECT_EQ(got.asyncTimeout, 800u);

    EXPECT_STREQ(camera.GetGigEConfig(nullptr).GetDescription(), "Invalid argument == NULL.");
    EXPECT_STREQ(camera.SetGigEConfig(nullptr).GetDescription(), "Invalid argument == NULL.");
}

TEST_F(GigESettings, RegionAndResendAreRefusedWhileStreaming)
{
    Serve();
    InFormat7Mode(0);
    const uint64_t block = sim::Format7BlockAddress(modes, 0);
    // Width in the upper half, height in the lower: 96 x 64. The region is poked so that
    // StartCapture finds a usable image size without going through the setter under test.
    Model().Poke(block + iidc::kFormat7ImageSize, 96u << 16 | 64);
    Model().Poke(block + iidc::kFormat7BytePerPacket, kPacketBytes << 16 | kPacketBytes);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);
    Quilvex2::GigEImageSettings settings;
    settings.imageWidth = 32;
    settings.imageHeight = 32;
    // These two settings are the ones that need a stopped capture. TearDown stops the stream that
    // this test leaves running.
    EXPECT_EQ(camera.SetGigEImageSettings(&settings).GetType(), ErrorType::IsochAlreadyStarted);
    const GigEConfig config;
    EXPECT_EQ(camera.SetGigEConfig(&config).GetType(), ErrorType::IsochAlreadyStarted);
    // The rest is not refused.
    EXPECT_EQ(camera.SetGigEImageBinningSettings(2, 2).GetType(), ErrorType::Ok);
    EXPECT_EQ(Property(Quilvex2::STREAM_PACKET_SIZE).propertyValue, 1500u);
}

TEST_F(GigESettings, CameraThatIsNotConnectedRefusesEverySetting)
{
    // A camera object of its own, and Serve is not called, so there is no simulated camera either.
    // Model() must not be used in this test.
    Quilvex2::GigECamera unconnected;
    GigEProperty property;
    bool supported = false;
    Mode mode = Mode::Mode0;
    Quilvex2::GigEImageSettingsInfo info;
    Quilvex2::GigEImageSettings settings;
    unsigned int a = 0;
    unsigned int b = 0;
    GigEStreamChannel channel;
    GigEConfig config;
    // The pointers are valid and the arguments plain, so a refusal can come only from the missing
    // connection and not from an argument check.
    const Error refusals[] = {
        unconnected.GetGigEProperty(&property),
        unconnected.SetGigEProperty(&property),
        unconnected.QueryGigEImagingMode(Mode::Mode0, &supported),
        unconnected.GetGigEImagingMode(&mode),
        unconnected.SetGigEImagingMode(Mode::Mode0),
        unconnected.GetGigEImageSettingsInfo(&info),
        unconnected.GetGigEImageSettings(&settings),
        unconnected.SetGigEImageSettings(&settings),
        unconnected.GetGigEImageBinningSettings(&a, &b),
        unconnected.SetGigEImageBinningSettings(1, 1),
        unconnected.GetNumStreamChannels(&a),
        unconnected.GetGigEStreamChannelInfo(0, &channel),
        unconnected.SetGigEStreamChannelInfo(0, &channel),
        unconnected.GetGigEConfig(&config),
        unconnected.SetGigEConfig(&config),
    };
    for (const Error& refused : refusals) {
        // Which of the two types appears depends on the path a setting takes to the camera, so
        // both count as a refusal.
        EXPECT_TRUE(refused.GetType() == ErrorType::NotConnected ||
                    refused.GetType() == ErrorType::InvalidGeneration)
            << refused.GetDescription();
    }
}

// --- Statistics of a GigE camera ---

TEST_F(GigESettings, LossyCaptureCountsResendsAndResetClearsThem)
{
    Serve();
    // Resend is switched on before StartCapture, because SetGigEConfig is refused once streaming
    // has begun.
    GigEConfig config;
    config.packetResend = true;
    ASSERT_EQ(camera.SetGigEConfig(&config).GetType(), ErrorType::Ok);
    Quilvex2::QV2Config capture;
    // Read first and written back after two changes, so the other capture settings keep their
    // values. Keeping all frames stops a newer frame from replacing one that is still waiting for
    // its resent packets.
    ASSERT_EQ(camera.GetConfiguration(&capture).GetType(), ErrorType::Ok);
    capture.grabTimeout = 3000;
    capture.grabMode = Quilvex2::GRABMODE_KEEP_ALL;
    ASSERT_EQ(camera.SetConfiguration(&capture).GetType(), ErrorType::Ok);

    // Frames with their time stamp and frame counter embedded.
    Quilvex2::EmbeddedImageInfo embedded;
    embedded.timestamp.onOff = embedded.frameCounter.onOff = true;
    ASSERT_EQ(camera.SetEmbeddedImageInfo(&embedded).GetType(), ErrorType::Ok);
    InFormat7Mode(0);
    const uint64_t block = sim::Format7BlockAddress(modes, 0);
    Model().Poke(block + iidc::kFormat7ImageSize, 256u << 16 | 128);
    Model().Poke(block + iidc::kFormat7ColorCodingId, sim::kCodingMono8 << 24);
    Model().Poke(block + iidc::kFormat7BytePerPacket, 1024u << 16 | 1024);
    ASSERT_EQ(camera.StartCapture().GetType(), ErrorType::Ok);

    // Each frame loses two payload packets; the trailer always arrives, so
    // the layer sees the gaps at once. One frame at a time, so that each
    // lost packet is asked for again before a later frame supersedes its block.
    const uint32_t payloads = served->server->PacketsPerFrame();
    // The highest packet dropped below is 2 + 8 = 10, in the last frame. More than 10 payload
    // packets make sure that it is a data packet and not the trailer.
    ASSERT_GT(payloads, 10u);
    constexpr uint32_t kFrames = 8;
    for (uint32_t expected = 1; expected <= kFrames; ++expected) {
        sim::GvspFrameScript script;
        for (uint32_t id = 0; id <= payloads + 1; ++id) {
            // Packet 2 is missing from each frame, and a second gap moves along: frame 1 loses 2
            // and 3, which are adjacent, while frame 8 loses 2 and 10. `expected` starts at 1, so
            // the two numbers never coincide and the loss is exactly two packets per frame.
            if (id != 2 && id != 2 + expected) {
                script.order.push_back(id);
            }
        }
        ASSERT_NE(served->server->SendGvspFrame(script), 0);
        Quilvex2::Image image;
        // Waits for this frame before the next is sent. It can complete only after the missing
        // packets have been sent again.
        const Error retrieved = camera.RetrieveBuffer(&image);
        ASSERT_EQ(retrieved.GetType(), ErrorType::Ok) << retrieved.GetDescription();
        const Quilvex2::ImageMetadata metadata = image.GetMetadata();
        // The embedded counter takes the low 24 bits of its word. It must match the loop variable,
        // which proves that no frame was dropped, repeated or delivered out of order.
        const uint32_t counter = metadata.embeddedValues[6] & 0xFFFFFF;
        EXPECT_EQ(counter, expected);
        EXPECT_EQ(metadata.embeddedValues[0], sim::EmbeddedValue(0, counter));
        // The seconds of the time stamp are the top seven bits of the embedded word, hence the
        // shift by 25.
        EXPECT_EQ(image.GetTimeStamp().cycleSeconds, sim::EmbeddedValue(0, counter) >> 25);
    }

    // Every packet was asked for before its frame completed; the layer's
    // received count follows a moment later.
    const uint32_t lost = 2 * kFrames;
    Quilvex2::CameraStats stats;
    // Polls, because the last image can be handed out before the received count is updated. If the
    // wait fails, the last count read is printed.
    EXPECT_TRUE(WaitUntil([&] {
        return camera.GetStats(&stats) == ErrorType::Ok && stats.resendPacketsReceived >= lost;
    })) << stats.resendPacketsReceived;
    EXPECT_GE(stats.resendPacketsRequested, lost);
    EXPECT_GE(stats.resendPacketsRequested, stats.resendPacketsReceived);
    EXPECT_EQ(stats.imagesSkipped, 0u);
    EXPECT_EQ(stats.phyPortCounterSum, 0u);  // no PHY on Ethernet
    EXPECT_EQ(stats.cycleTime.cycleSeconds + stats.cycleTime.cycleCount, 0u);
    // A value this test does not set itself; it comes from the simulated camera. It is not zero,
    // so the check after ResetStats can show that this counter is cleared as well.
    EXPECT_EQ(stats.transmitFailures, 7u);

    ASSERT_EQ(camera.ResetStats().GetType(), ErrorType::Ok);
    // No frame has been sent since the reset, so the counters must still be zero even though the
    // capture is running.
    ASSERT_EQ(camera.GetStats(&stats).GetType(), ErrorType::Ok);
    EXPECT_EQ(stats.resendPacketsRequested, 0u);
    EXPECT_EQ(stats.resendPacketsReceived, 0u);
    EXPECT_EQ(stats.transmitFailures, 0u);
}

TEST_F(GigESettings, CycleTimeIsRefusedAndEventsReachTheEventList)
{
    Serve();
    Quilvex2::TimeStamp stamp{};
    Error refused = camera.GetCycleTime(&stamp);
    EXPECT_EQ(refused.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(refused.GetDescription(), "This function is only valid for IEEE1394 cameras.");
    // The bus carries events: whatever the list answers, it is not refused
    // for the bus.
    const Error deregistered = camera.DeregisterAllEvents();
    // Only the message is checked. The call may succeed or fail for another reason, and the test
    // accepts either.
    EXPECT_STRNE(deregistered.GetDescription(), "Interface does not support events.");
    // The first object lets go of the camera before a second one connects to it. TearDown's later
    // Disconnect on the same object does no harm, as its result is ignored.
    camera.Disconnect();

    // Through the IIDC camera class the same camera refuses the cycle time too.
    Quilvex2::Camera iidcCamera;
    ASSERT_EQ(iidcCamera.Connect(nullptr).GetType(), ErrorType::Ok);
    refused = iidcCamera.GetCycleTime(&stamp);
    EXPECT_EQ(refused.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(refused.GetDescription(), "This function is only valid for IEEE1394 cameras.");
    // TearDown looks after the fixture's camera only, so this local one is disconnected here,
    // while the server is still there to answer.
    iidcCamera.Disconnect();
}

}  // namespace
}  // namespace camera_test
