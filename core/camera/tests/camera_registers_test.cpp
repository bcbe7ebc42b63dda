// The camera's register-level services in process, over the simulated camera
// posing as each bus: raw register and block access, the GPIO direction bits,
// the embedded-information probe and switches with the values the engine
// decodes from the camera's frames, the statistics with their reset, the
// single-precision decode and the register arrays behind the statistics.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera/tests/capture_fixture.h"
#include "quilvex2/camera_records.h"
#include "tests/sim/sim_diagnostic_registers.h"
#include "tests/sim/sim_feature_registers.h"

namespace capture_test {
namespace {

// Offset from the command base, so the tests put it through model.Command() before they define,
// poke or peek the register. The GPIO tests define it themselves, each with the starting bits it
// needs.
constexpr uint32_t kPioDirection = 0x11F8;
// Loops over these buses attach again on each pass while the model stays the same, so a pass must
// undo any fault it leaves on a shared register.
constexpr Bus kAllBuses[] = {Bus::Ieee1394a, Bus::Ieee1394b, Bus::Usb2, Bus::Usb3};

/// The accesses of the trace that reached command register `offset`.
size_t AccessesOf(const sim::SimCamera& model, uint32_t offset)
{
    // The trace holds full bus addresses, so the offset is converted before comparing. Reads and
    // writes count alike, which lets a result of 0 prove that a register was not touched at all.
    size_t count = 0;
    for (const sim::Access& access : model.Trace()) {
        count += access.address == model.Command(offset) ? 1 : 0;
    }
    return count;
}

// Fixture for the tests that need the diagnostic registers. Tests that want other register
// contents later on call sim::DefineDiagnosticRegisters again on the same model, with no new
// attach.
class RegisterTest : public CaptureTest {
protected:
    /// The camera on `bus` with its diagnostic registers.
    void AttachWithDiagnostics(Bus bus, const sim::DiagnosticRegisterOptions& options = {})
    {
        // The attach comes first and the definitions follow, so each call leaves the registers as
        // `options` describes them, whatever an earlier pass of a loop wrote there.
        Attach(bus);
        sim::DefineDiagnosticRegisters(model, options);
    }
};

// --- Raw register access ---

TEST_F(RegisterTest, RegistersAndBlocksReachTheCameraOnEveryBus)
{
    constexpr uint32_t kScratch = 0x1B00;
    for (Bus bus : kAllBuses) {
        SCOPED_TRACE(BusName(bus));
        Attach(bus);
        // Four quadlets, at 0x1B00, 0x1B04, 0x1B08 and 0x1B0C, because the block transfer below
        // spans all of them.
        for (uint32_t i = 0; i < 4; ++i) {
            model.DefineRegister(model.Command(kScratch + 4 * i), sim::RegisterBits{});
        }
        // Quadlets relative to the command base.
        ASSERT_EQ(camera->WriteRegister(kScratch, 0xCAFE0001, false).GetType(), ErrorType::Ok);
        // Peek looks at the model directly. Comparing only a write with a read through the camera
        // would let the same addressing mistake in both cancel out.
        EXPECT_EQ(model.Peek(model.Command(kScratch)), 0xCAFE0001u);
        uint32_t value = 0;
        ASSERT_EQ(camera->ReadRegister(kScratch, &value).GetType(), ErrorType::Ok);
        EXPECT_EQ(value, 0xCAFE0001u);

        // Blocks at the full bus address: no base is added.
        const uint32_t written[] = {1, 2, 0xFFFFFFFF, 0x80000000};
        // The block calls take the address in two parts, 0xFFFF and this low word, so the command
        // base has to be added here by the caller. The four values differ, so a swapped or
        // repeated quadlet shows up.
        const uint32_t low = kCommandBase + kScratch;
        ASSERT_EQ(camera->WriteRegisterBlock(0xFFFF, low, written, 4).GetType(), ErrorType::Ok);
        uint32_t read[4] = {};
        ASSERT_EQ(camera->ReadRegisterBlock(0xFFFF, low, read, 4).GetType(), ErrorType::Ok);
        EXPECT_EQ(std::vector<uint32_t>(read, read + 4),
                  std::vector<uint32_t>(written, written + 4));

        // The second base: the register space itself.
        ASSERT_EQ(camera->ReadBaseRegister(kCommandBase - kRegisterSpaceBase + kScratch, &value)
                      .GetType(),
                  ErrorType::Ok);
        // 1 is the first word of the block just written. Adding the register space base to the
        // offset passed gives kCommandBase + 0x1B00 again, so all three ways of addressing meet in
        // one quadlet.
        EXPECT_EQ(value, 1u);
        ASSERT_EQ(
            camera->WriteBaseRegister(kCommandBase - kRegisterSpaceBase + kScratch, 9).GetType(),
            ErrorType::Ok);
        EXPECT_EQ(model.Peek(model.Command(kScratch)), 9u);

        // A time-out keeps its type through the camera object, wrapped once.
        model.SetAddressFault(model.Command(kScratch), sim::Answer::Timeout);
        const Error failed = camera->ReadRegister(kScratch, &value);
        // The outer error and its cause carry the same type and text: wrapping must not turn a
        // time-out into a general register failure.
        EXPECT_EQ(failed.GetType(), ErrorType::Timeout);
        EXPECT_EQ(failed.GetCause().GetType(), ErrorType::Timeout);
        EXPECT_STREQ(failed.GetDescription(), failed.GetCause().GetDescription());
        model.SetAddressFault(model.Command(kScratch), sim::Answer::Ok);  // the model stays
    }
}

TEST_F(RegisterTest, CameraThatIsNotConnectedRefusesEveryRegisterService)
{
    // Never attached to a camera, so each service below has to refuse by itself.
    BoundCamera unbound;
    uint32_t value = 0;
    EmbeddedImageInfo info;
    CameraStats stats;
    // All ten calls run before the validity is asked for, and the results are kept so that one
    // loop can compare them with it.
    const Error refusals[] = {
        unbound.ReadRegister(0x600, &value),
        unbound.WriteRegister(0x600, 0, false),
        unbound.ReadRegisterBlock(0xFFFF, kCommandBase, &value, 1),
        unbound.ReadBaseRegister(0, &value),
        unbound.GetGPIOPinDirection(0, &value),
        unbound.SetGPIOPinDirection(0, 1, false),
        unbound.GetEmbeddedImageInfo(&info),
        unbound.SetEmbeddedImageInfo(&info),
        unbound.GetStats(&stats),
        unbound.ResetStats(),
    };
    // The validity check's answer: the generation first, then the connection.
    const ErrorType validity = unbound.CheckValidity().GetType();
    // Without this check a validity of Ok would make the loop below accept services that wrongly
    // succeeded. The expected type is taken from CheckValidity, not named, so the services are
    // held to its answer.
    ASSERT_NE(validity, ErrorType::Ok);
    for (const Error& refused : refusals) {
        EXPECT_EQ(refused.GetType(), validity) << refused.GetDescription();
    }
    // The cycle time, without an access object, ends in an error too.
    TimeStamp stamp{};
    EXPECT_NE(unbound.GetCycleTime(&stamp).GetType(), ErrorType::Ok);
    // And the sensor's tile is "none", with success.
    BayerTileFormat tile = BayerTileFormat::BGGR;
    // The tile starts as BGGR, so the None expected next can only come from the call having
    // written it.
    EXPECT_EQ(unbound.GetBayerFormat(&tile).GetType(), ErrorType::Ok);
    EXPECT_EQ(tile, BayerTileFormat::None);
}

// --- GPIO pin direction ---

TEST_F(RegisterTest, GpioDirectionIsBitThirtyOneLessThePin)
{
    Attach(Bus::Ieee1394a);
    model.DefineRegister(model.Command(kPioDirection), sim::RegisterBits{});
    // `before` and `after` are whole register values, so each case also checks that the other 31
    // bits survive the change.
    struct Case {
        uint32_t pin;
        uint32_t before;
        uint32_t direction;
        uint32_t after;
    };
    // Pin 3 is bit 31 - 3 = 28, which is 0x10000000: setting it in an empty register gives just
    // that, and clearing it in a full one gives 0xEFFFFFFF. Pins 0 and 31 are the two ends, bit 31
    // and bit 0.
    const Case cases[] = {
        {3, 0x00000000, 1, 0x10000000}, {3, 0xFFFFFFFF, 0, 0xEFFFFFFF},
        {0, 0x00000000, 1, 0x80000000}, {31, 0x00000000, 1, 0x00000001},
        {0, 0x80000000, 0, 0x00000000}, {31, 0x12345679, 0, 0x12345678},
        {7, 0x01000000, 1, 0x01000000},  // already set: the value stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("pin " + std::to_string(c.pin) + " to " + std::to_string(c.direction));
        model.Poke(model.Command(kPioDirection), c.before);
        // 9 is no valid direction, so a query that returns Ok without storing a result fails the
        // comparison.
        unsigned int direction = 9;
        ASSERT_EQ(camera->GetGPIOPinDirection(c.pin, &direction).GetType(), ErrorType::Ok);
        // For pin 31 and 0x12345679 the shift is 0 and the low bit is 1; for pin 0 and 0x80000000
        // the shift is 31 and the result is 1 as well.
        EXPECT_EQ(direction, (c.before >> (31 - c.pin)) & 1);
        ASSERT_EQ(camera->SetGPIOPinDirection(c.pin, c.direction, false).GetType(), ErrorType::Ok);
        EXPECT_EQ(model.Peek(model.Command(kPioDirection)), c.after);
        ASSERT_EQ(camera->GetGPIOPinDirection(c.pin, &direction).GetType(), ErrorType::Ok);
        EXPECT_EQ(direction, c.direction);
    }
}

TEST_F(RegisterTest, GpioRefusalsComeBeforeTheRegisterAndFailuresSayWhichAccess)
{
    Attach(Bus::Usb3);
    // Pin 1 is bit 30, clear in 0x0F000000. A write that did get through would give 0x4F000000, so
    // the unchanged value checked later proves that nothing landed.
    model.DefineRegister(model.Command(kPioDirection), sim::RegisterBits{0x0F000000});
    // The trace starts empty here, so the zero count after the refusals covers just those four
    // calls.
    model.ClearTrace();
    unsigned int direction = 0;
    // 32 is the first value past the last pin, 31. It has to be refused before the bit position is
    // computed, since 31 - 32 is no bit of the register.
    Error refused = camera->GetGPIOPinDirection(32, &direction);
    EXPECT_EQ(refused.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(refused.GetDescription(), "Invalid GPIO pin value.");
    refused = camera->SetGPIOPinDirection(32, 1, false);
    EXPECT_STREQ(refused.GetDescription(), "Invalid GPIO pin value.");
    // The pin is valid here, so the refusal must come from the direction, which may be 0 or 1
    // only.
    refused = camera->SetGPIOPinDirection(1, 2, false);
    EXPECT_EQ(refused.GetType(), ErrorType::InvalidParameter);
    EXPECT_STREQ(refused.GetDescription(), "Invalid direction value for GPIO pin.");
    EXPECT_EQ(camera->GetGPIOPinDirection(1, nullptr).GetType(), ErrorType::InvalidParameter);
    EXPECT_EQ(AccessesOf(model, kPioDirection), 0u);

    // Only writes fail now. The setter reads the register, changes one bit and writes it back, so
    // its read still succeeds and the error names the write.
    model.SetWriteFault(model.Command(kPioDirection), sim::Answer::Busy);
    Error failed = camera->SetGPIOPinDirection(1, 1, false);
    EXPECT_EQ(failed.GetType(), ErrorType::RegisterWriteFailed);
    EXPECT_STREQ(failed.GetDescription(), "Failed to write PIO direction register.");
    EXPECT_EQ(model.Peek(model.Command(kPioDirection)), 0x0F000000u);

    // Now reads fail too. Getter and setter both read first, so both report the read, although the
    // write fault set above was never lifted.
    model.SetAddressFault(model.Command(kPioDirection), sim::Answer::Timeout);
    for (const Error& read :
         {camera->GetGPIOPinDirection(1, &direction), camera->SetGPIOPinDirection(1, 1, false)}) {
        EXPECT_EQ(read.GetType(), ErrorType::RegisterReadFailed);
        EXPECT_STREQ(read.GetDescription(), "Failed to read PIO direction register.");
        EXPECT_EQ(read.GetCause().GetType(), ErrorType::Timeout);
    }
}

// --- Embedded image information ---

TEST_F(RegisterTest, ProbeReportsWhatTheCameraCanEmbedAndLeavesTheRegisterAsItWas)
{
    sim::DiagnosticRegisterOptions options;
    options.frameInfo = 0x1;     // the time stamp on
    options.embeddable = 0x0FF;  // items 0 to 7
    AttachWithDiagnostics(Bus::Ieee1394b, options);
    const uint32_t frameInfo = 0x12F8;
    // Bit 31 is set by the model next to the item bits, so frameInfo 0x1 appears as 0x80000001.
    ASSERT_EQ(model.Peek(model.Command(frameInfo)), 0x80000001u);

    EmbeddedImageInfo info;
    ASSERT_EQ(camera->GetEmbeddedImageInfo(&info).GetType(), ErrorType::Ok);
    const EmbeddedImageInfoProperty* entries = &info.timestamp;
    // Item k belongs to bit k. The switch value 0x1 turns on item 0 alone, while the mask 0x0FF
    // makes items 0 to 7 available and leaves 8 and 9 out.
    for (int k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(entries[k].onOff, k == 0);
        EXPECT_EQ(entries[k].available, k < 8);
    }
    EXPECT_EQ(model.Peek(model.Command(frameInfo)), 0x80000001u);
    // The probe asks for all ten items with 0x800003FF, reads back which of them the camera kept,
    // here 0x800000FF, and then writes the first value again. Without that last write the probe
    // itself would change what the camera embeds.
    EXPECT_EQ(WritesOf(frameInfo), (std::vector<uint32_t>{0x800003FF, 0x80000001}));
}

TEST_F(RegisterTest, ProbeThatFailsHalfWaySaysSoAndFillsOnlyTheSwitches)
{
    const uint32_t frameInfo = 0x12F8;
    // The probe's accesses, in order: read, write all on, read back, write back.
    for (uint64_t failing = 1; failing <= 4; ++failing) {
        // Each pass attaches and defines the registers anew, so the state left by the previous
        // failure does not reach this one.
        SCOPED_TRACE("access " + std::to_string(failing));
        sim::DiagnosticRegisterOptions options;
        options.frameInfo = 0x2;
        AttachWithDiagnostics(Bus::Usb2, options);
        model.FailAccess(failing, sim::Answer::Timeout);
        EmbeddedImageInfo info;
        info.ROIPosition.available = true;  // the caller's value until all four succeed
        const Error failed = camera->GetEmbeddedImageInfo(&info);
        EXPECT_EQ(failed.GetType(), ErrorType::Timeout);
        // Gain is bit 1, on in frameInfo 0x2. The switches are filled from the first read, so gain
        // stays false when that read fails and is true for failures at accesses 2 to 4.
        EXPECT_EQ(info.gain.onOff, failing > 1);
        EXPECT_TRUE(info.ROIPosition.available);
        // Only a failure after the probe's write leaves all items switched on.
        const bool leftProbing = failing >= 3;
        // A failure at access 3 or 4 comes after the write of all items and before the write back
        // lands, so the register keeps 0x800000FF, the items the model's default options can
        // embed. At access 1 or 2 nothing has been written and 0x80000002 stands.
        EXPECT_EQ(model.Peek(model.Command(frameInfo)), leftProbing ? 0x800000FFu : 0x80000002u);
    }
}

TEST_F(RegisterTest, SwitchesReachTheCameraAndTheEngineTogether)
{
    sim::DiagnosticRegisterOptions options;
    // All items but the time stamp are on at first and the request below asks for the opposite, so
    // the test shows that the switches replace the whole set and are not merged into it.
    options.frameInfo = 0x3FE;
    options.embeddable = 0x3FF;
    AttachWithDiagnostics(Bus::Ieee1394a, options);
    const uint32_t frameInfo = 0x12F8;
    ASSERT_EQ(model.Peek(model.Command(frameInfo)), 0x800003FEu);
    EmbeddedImageInfo info;
    info.timestamp.onOff = true;
    info.gain.available = true;  // not consulted
    ASSERT_EQ(camera->SetEmbeddedImageInfo(&info).GetType(), ErrorType::Ok);
    // One write and no probing: the value comes from the onOff fields alone. Gain was marked
    // available but not switched on, so bit 1 stays clear.
    EXPECT_EQ(WritesOf(frameInfo), std::vector<uint32_t>{0x80000001});

    // An item the camera cannot embed is written as asked; the camera drops it.
    options.embeddable = 0x001;
    sim::DefineDiagnosticRegisters(model, options);
    // Drops the first write from the trace, so that the list compared below holds just the second
    // request.
    model.ClearTrace();
    info.timestamp.onOff = false;
    info.ROIPosition.onOff = true;
    ASSERT_EQ(camera->SetEmbeddedImageInfo(&info).GetType(), ErrorType::Ok);
    // The region is item 9, so 0x200 is written next to bit 31. Only item 0 can be embedded now
    // and it is switched off, which leaves 0x80000000 in the register.
    EXPECT_EQ(WritesOf(frameInfo), std::vector<uint32_t>{0x80000200});
    EXPECT_EQ(model.Peek(model.Command(frameInfo)), 0x80000000u);

    EXPECT_STREQ(camera->SetEmbeddedImageInfo(nullptr).GetDescription(),
                 "Invalid embedded image information parameter.");
    EXPECT_STREQ(camera->GetEmbeddedImageInfo(nullptr).GetDescription(),
                 "Invalid embedded image information parameter.");
}

TEST_F(RegisterTest, EmbeddedWordsAndTimeStampDecodeFromFramesInEachPixelFormat)
{
    struct Format {
        const char* name;
        uint32_t coding;
    };
    // The embedded words sit inside the image data, so decoding is tried with 8-bit, 12-bit,
    // 16-bit and multi-channel pixels alike.
    const Format formats[] = {
        {"Mono8", sim::kCodingMono8},   {"Mono12", sim::kCodingMono12},
        {"Mono16", sim::kCodingMono16}, {"Raw8", sim::kCodingRaw8},
        {"YUV422", sim::kCodingYuv422}, {"RGB8", sim::kCodingRgb8},
    };
    // Time stamp, shutter, frame counter and region: four words, the
    // cleared bits between them consume none.
    const uint32_t items = (1u << 0) | (1u << 2) | (1u << 6) | (1u << 9);
    for (Bus bus : kAllBuses) {
        for (const Format& f : formats) {
            SCOPED_TRACE(std::string(f.name) + " on " + BusName(bus));
            sim::DiagnosticRegisterOptions options;
            options.embeddable = 0x3FF;
            AttachWithDiagnostics(bus, options);
            SelectFormat7(64, 48, f.coding, 2048);
            EmbeddedImageInfo info;
            info.timestamp.onOff = info.shutter.onOff = true;
            info.frameCounter.onOff = info.ROIPosition.onOff = true;
            ASSERT_EQ(camera->SetEmbeddedImageInfo(&info).GetType(), ErrorType::Ok);
            // Bits 0, 2, 6 and 9 make 0x245, so the register reads 0x80000245. An assertion,
            // because every value checked below rests on the camera having kept all four.
            ASSERT_EQ(model.Peek(model.Command(0x12F8)), 0x80000000u | items);

            const Error started = camera->StartCapture(nullptr, nullptr);
            ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetDescription();
            // Puts a limit on the wait, so a frame that never arrives ends in a failed retrieve.
            ASSERT_EQ(camera->Engine().SetGrabTimeout(5000), ErrorType::Ok);
            for (int i = 0; i < 2; ++i) {
                Image image;
                ASSERT_EQ(camera->RetrieveBuffer(&image).GetType(), ErrorType::Ok);
                const ImageMetadata metadata = image.GetMetadata();
                // The counter is taken from the image itself, from the low 24 bits of item 6, so
                // the test need not know which frame it was handed. All other expected values
                // follow from it.
                const uint32_t counter = metadata.embeddedValues[6] & 0xFFFFFF;
                // 0 is what an item without a word holds, so a zero counter would mean the frame
                // counter was not decoded.
                ASSERT_GT(counter, 0u);
                for (uint32_t k = 0; k < 10; ++k) {
                    const bool on = (items >> k & 1) != 0;
                    // Gain, item 1, is off and must read 0, while the second word in the frame
                    // belongs to item 2, the shutter. Taking words by position alone would put the
                    // shutter into gain.
                    EXPECT_EQ(metadata.embeddedValues[k], on ? sim::EmbeddedValue(k, counter) : 0u)
                        << "value " << k;
                }
                const uint32_t stamp = sim::EmbeddedValue(0, counter);
                // The stamp packs 7 bits of seconds, 13 bits of cycle count and 12 bits of offset.
                // 0x02001001, for example, gives 1, 1 and 1.
                EXPECT_EQ(image.GetTimeStamp().cycleSeconds, stamp >> 25);
                EXPECT_EQ(image.GetTimeStamp().cycleCount, (stamp >> 12) & 0x1FFF);
                EXPECT_EQ(image.GetTimeStamp().cycleOffset, stamp & 0xFFF);
                // The rest of the image is the camera's picture.
                std::vector<uint8_t> expected;
                // The expected frame is built in the camera's order: the picture for this counter
                // first, then the embedded words over it. The other way round, the picture would
                // overwrite the words.
                sim::FillFrame(model.CurrentFrameFormat(), counter, &expected);
                sim::EmbedFrameInfo(0x80000000u | items, counter, &expected);
                // The image may be larger than the expected bytes but not smaller, as memcmp reads
                // expected.size() bytes from it.
                ASSERT_GE(image.GetDataSize(), expected.size());
                EXPECT_EQ(std::memcmp(image.GetData(), expected.data(), expected.size()), 0);
            }
            // Streaming ends before the next pass attaches again and selects another format.
            ASSERT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
        }
    }
}

TEST_F(RegisterTest, SwitchesChangedWhileStreamingDecodeAsTheCameraKeptThem)
{
    // Gain is asked for but the camera cannot embed it: the frame counter
    // is the first word, and the engine, not reading FRAME_INFO per image,
    // must not take it for the gain.
    sim::DiagnosticRegisterOptions options;
    // 0x3FF without bit 1 is 0x3FD: every item but gain can be embedded.
    options.embeddable = 0x3FF & ~(1u << 1);
    AttachWithDiagnostics(Bus::Usb3, options);
    SelectFormat7(64, 48, sim::kCodingMono8, 2048);
    ASSERT_EQ(camera->Engine().SetHighPerformanceRetrieve(true), ErrorType::Ok);
    const Error started = camera->StartCapture(nullptr, nullptr);
    ASSERT_EQ(started.GetType(), ErrorType::Ok) << started.GetDescription();
    ASSERT_EQ(camera->Engine().SetGrabTimeout(5000), ErrorType::Ok);

    EmbeddedImageInfo info;
    info.gain.onOff = info.frameCounter.onOff = true;
    ASSERT_EQ(camera->SetEmbeddedImageInfo(&info).GetType(), ErrorType::Ok);
    // Asked for were gain and frame counter, 0x80000042. The camera dropped gain and kept
    // 0x80000040, and it is this kept value that the engine has to decode by.
    ASSERT_EQ(model.Peek(model.Command(0x12F8)), 0x80000000u | (1u << 6));
    // Images taken before the switch carry no words; one taken after it
    // carries the frame counter in its own item.
    bool decoded = false;
    // How many images were already taken before the switch is not known, so up to 20 are looked
    // at, and the loop ends at the first one that carries the counter.
    for (int i = 0; i < 20 && !decoded; ++i) {
        Image image;
        ASSERT_EQ(camera->RetrieveBuffer(&image).GetType(), ErrorType::Ok);
        const ImageMetadata metadata = image.GetMetadata();
        // Checked on each image, before and after the switch. If the engine decoded by the
        // switches asked for, the first word, the frame counter, would land here.
        EXPECT_EQ(metadata.embeddedValues[1] >> 24, 0u) << "image " << i;
        const uint32_t counter = metadata.embeddedValues[6] & 0xFFFFFF;
        // Both conditions are needed: an empty entry has counter 0, and a nonzero one must match
        // the model's complete word for item 6, not just its low bits.
        decoded = counter > 0 && metadata.embeddedValues[6] == sim::EmbeddedValue(6, counter);
    }
    EXPECT_TRUE(decoded);
    ASSERT_EQ(camera->StopCapture().GetType(), ErrorType::Ok);
}

// --- Statistics ---

TEST_F(RegisterTest, StatisticsOnEveryBus)
{
    // An empty optional stands for a port that is not connected. In the first case ports 0 and 2
    // count 5 and 7 errors, so the sum is 12.
    struct Case {
        Bus bus;
        std::vector<std::optional<unsigned>> phyPorts;
        uint32_t phySum;
    };
    const Case cases[] = {
        // Errors of the connected ports only.
        {Bus::Ieee1394a, {5u, std::nullopt, 7u}, 12},
        {Bus::Ieee1394b, {}, 0},  // no PHY registers to read
        {Bus::Usb2, {}, 0},
        {Bus::Usb3, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(BusName(c.bus));
        // Set before the attach, so that the camera is attached to a bus that already has this
        // case's ports.
        phyPorts = c.phyPorts;
        AttachWithDiagnostics(c.bus);
        sim::DefineFeatureRegisters(model);  // the temperature property among them
        // Bit 31 of this register is what cameraPowered reports; further down it is cleared to get
        // the unpowered answer.
        model.Poke(model.Command(iidc::kCameraPower), 0x80000000);
        CameraStats stats;
        stats.voltages[5] = 1.0F;  // cleared by the query
        ASSERT_EQ(camera->GetStats(&stats).GetType(), ErrorType::Ok);
        EXPECT_EQ(stats.transmitFailures, 7u);
        EXPECT_TRUE(stats.cameraPowered);
        EXPECT_EQ(stats.temperature, sim::kFeatureValue);
        EXPECT_EQ(stats.reg12E0Value, 0x12E01234u);
        EXPECT_EQ(stats.reg12E4Value, 0x12E45678u);
        // Three voltages and two currents come from the model's default options. The counts are
        // asserted first, as the entries are only meaningful below them.
        ASSERT_EQ(stats.numVoltages, 3u);
        EXPECT_EQ(stats.voltages[0], 3.3F);
        EXPECT_EQ(stats.voltages[2], 12.0F);
        EXPECT_EQ(stats.voltages[5], 0.0F);
        ASSERT_EQ(stats.numCurrents, 2u);
        EXPECT_EQ(stats.currents[1], 0.5F);
        EXPECT_EQ(stats.phyPortCounterSum, c.phySum);
        // Neither a GigE stream nor a cycle timer here.
        EXPECT_EQ(stats.resendPacketsRequested, 0u);
        EXPECT_EQ(stats.resendPacketsReceived, 0u);
        EXPECT_EQ(stats.cycleTime.seconds, 0);
        EXPECT_EQ(stats.cycleTime.cycleSeconds, 0u);
        EXPECT_EQ(stats.cycleTime.cycleCount, 0u);
        EXPECT_EQ(stats.cycleTime.cycleOffset, 0u);
        // No capture was started on this camera, so the image counters have nothing to report.
        EXPECT_EQ(stats.imagesDropped + stats.imagesCorrupt + stats.imagesSkipped, 0u);

        // A second query on the same record gives the same sum, not twice it.
        ASSERT_EQ(camera->GetStats(&stats).GetType(), ErrorType::Ok);
        // The sum has to start from zero in each query. Adding to the record's old value would
        // give 24 in the first case.
        EXPECT_EQ(stats.phyPortCounterSum, c.phySum);

        // An unpowered camera without the optional registers still answers.
        model.Poke(model.Command(iidc::kCameraPower), 0);
        // Empty lists take the voltage and current arrays away. The record still holds 3 and 2
        // from the last query, so the zeros below must be written by this one.
        sim::DiagnosticRegisterOptions bare;
        bare.voltages.clear();
        bare.currents.clear();
        sim::DefineDiagnosticRegisters(model, bare);
        ASSERT_EQ(camera->GetStats(&stats).GetType(), ErrorType::Ok);
        EXPECT_FALSE(stats.cameraPowered);
        EXPECT_EQ(stats.numVoltages, 0u);
        EXPECT_EQ(stats.numCurrents, 0u);
    }
}

TEST_F(RegisterTest, StatisticsStopAtAnUnreadableTransmitOrPowerRegister)
{
    AttachWithDiagnostics(Bus::Usb3);
    CameraStats stats;
    // A marker value: it survives only if the query returns at the transmit register, before it
    // gets to the temperature.
    stats.temperature = 55;
    model.SetAddressFault(model.Command(0x12FC), sim::Answer::Timeout);
    Error failed = camera->GetStats(&stats);
    EXPECT_EQ(failed.GetType(), ErrorType::RegisterAccessFailed);
    EXPECT_STREQ(failed.GetDescription(), "Error reading transmit failure register of the camera.");
    EXPECT_EQ(stats.temperature, 55u);  // not reached

    // The first fault is lifted so that the query gets past the transmit register and meets the
    // next fault at the power register.
    model.SetAddressFault(model.Command(0x12FC), sim::Answer::Ok);
    model.SetAddressFault(model.Command(iidc::kCameraPower), sim::Answer::Timeout);
    stats.cameraPowered = true;
    failed = camera->GetStats(&stats);
    EXPECT_STREQ(failed.GetDescription(), "Error reading power register of the camera.");
    // The transmit count was stored before the power register failed, so a failed query can leave
    // a partly filled record.
    EXPECT_EQ(stats.transmitFailures, 7u);
    // It was set to true before the call, so a failed power read must not leave the old answer
    // standing.
    EXPECT_FALSE(stats.cameraPowered);

    EXPECT_STREQ(camera->GetStats(nullptr).GetDescription(),
                 "Invalid camera diagnostic information parameter.");
}

TEST_F(RegisterTest, ResetClearsTheHostCountsBeforeTheCameraRegister)
{
    AttachWithDiagnostics(Bus::Ieee1394a);
    sim::DefineFeatureRegisters(model);  // the query itself then reads without failures
    // Failed reads and a failed write, counted by the feature objects.
    constexpr uint32_t kScratch = 0x1C80;
    uint32_t value = 0;
    // This fault answers reads and writes alike, so one setting serves for the two failed reads
    // and the one failed write below.
    model.SetAddressFault(model.Command(kScratch), sim::Answer::Timeout);
    model.DefineRegister(model.Command(kScratch), sim::RegisterBits{});
    EXPECT_NE(camera->ReadRegister(kScratch, &value).GetType(), ErrorType::Ok);
    EXPECT_NE(camera->ReadRegister(kScratch, &value).GetType(), ErrorType::Ok);
    EXPECT_NE(camera->WriteRegister(kScratch, 1, false).GetType(), ErrorType::Ok);
    CameraStats stats;
    ASSERT_EQ(camera->GetStats(&stats).GetType(), ErrorType::Ok);
    // Exactly the failures provoked above. The query reads many registers itself, and one of them
    // failing would raise this count.
    EXPECT_EQ(stats.registerReadFailures, 2u);
    EXPECT_EQ(stats.registerWriteFailures, 1u);

    ASSERT_EQ(camera->ResetStats().GetType(), ErrorType::Ok);
    // The reset clears the camera's own count by writing 0 to its register, apart from the two
    // counts kept on the host.
    EXPECT_EQ(model.Peek(model.Command(0x12FC)), 0u);
    ASSERT_EQ(camera->GetStats(&stats).GetType(), ErrorType::Ok);
    EXPECT_EQ(stats.registerReadFailures, 0u);
    EXPECT_EQ(stats.registerWriteFailures, 0u);
    EXPECT_EQ(stats.transmitFailures, 0u);

    // The camera refuses the clear: the host counts are cleared all the
    // same, and the refused write is the one failure counted afterwards.
    model.Poke(model.Command(0x12FC), 3);
    // Brings the host's read count to 1 again, so that its return to 0 after the refused reset
    // means something.
    EXPECT_NE(camera->ReadRegister(kScratch, &value).GetType(), ErrorType::Ok);
    // Only the write is refused. The query afterwards can still read the register and finds the 3
    // that was never cleared.
    model.SetWriteFault(model.Command(0x12FC), sim::Answer::Busy);
    const Error refused = camera->ResetStats();
    EXPECT_EQ(refused.GetType(), ErrorType::RegisterAccessFailed);
    EXPECT_STREQ(refused.GetDescription(),
                 "Error resetting transmit failure register of the camera.");
    ASSERT_EQ(camera->GetStats(&stats).GetType(), ErrorType::Ok);
    EXPECT_EQ(stats.registerReadFailures, 0u);
    // The counts are cleared before the register is written. In the opposite order the failed
    // write would be wiped along with the rest and this would read 0.
    EXPECT_EQ(stats.registerWriteFailures, 1u);
    EXPECT_EQ(stats.transmitFailures, 3u);
}

TEST(SinglePrecision, DecodesWithFixedValuesForInfinityAndNaN)
{
    struct Case {
        uint32_t bits;
        double value;
    };
    // A subnormal has no implied leading 1 and counts in steps of 2^-149, so 0x00000001 is one
    // step and 0x807FFFFF is 0x7FFFFF steps below zero. Infinity keeps its sign in the fixed
    // value, but NaN gives 99999.0 with either sign.
    const Case cases[] = {
        {0x3F800000, 1.0},
        {0xC0000000, -2.0},
        {0x40490FDB, static_cast<double>(3.14159274101257324F)},
        {0x00000001, std::ldexp(1.0, -149)},        // the smallest subnormal
        {0x807FFFFF, -std::ldexp(0x7FFFFF, -149)},  // the largest negative subnormal
        {0x00800000, std::ldexp(1.0, -126)},        // the smallest normal
        {0x7F7FFFFF, static_cast<double>(3.40282346638528859811704183484516925e+38F)},
        {0x00000000, 0.0},
        {0x80000000, 0.0},  // negative zero loses its sign
        {0x7F800000, 99999.0},
        {0xFF800000, -99999.0},
        {0x7FC00000, 99999.0},  // NaN
        {0xFFC00000, 99999.0},  // negative NaN
        {0xFF800001, 99999.0},  // a signalling NaN with the sign set
    };
    for (const Case& c : cases) {
        const double decoded = CameraInternal::Convert32bitIEEEToFloat(c.bits);
        EXPECT_EQ(decoded, c.value) << std::hex << c.bits;
        // EXPECT_EQ takes -0.0 and 0.0 as equal, so the lost sign of 0x80000000 needs a check of
        // its own.
        EXPECT_FALSE(std::signbit(decoded) && decoded == 0.0) << std::hex << c.bits;
    }
}

TEST_F(RegisterTest, RegisterArraysWrapAtTheSixteenBitOffsetAndStopAtEight)
{
    Attach(Bus::Ieee1394a);
    constexpr uint32_t kLo = 0x1A50;
    constexpr uint32_t kHi = 0x1A54;
    // The count field already says 3 while bit 31 is clear, so a reader that went by the count
    // alone would deliver values.
    model.DefineRegister(model.Command(kLo), sim::RegisterBits{0x00003000});
    model.DefineRegister(model.Command(kHi), sim::RegisterBits{0x4000});
    float values[8] = {};
    // Neither 99 nor a possible count, so a call that leaves the count unwritten is noticed.
    unsigned int count = 99;

    // Bit 31 clear: no array, and HI_INQ is not read.
    model.ClearTrace();
    ASSERT_EQ(camera->ReadRegValues(kLo, kHi, values, &count).GetType(), ErrorType::Ok);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(AccessesOf(model, kHi), 0u);

    // Three values at 4 x 0x4000, which wraps to offset 0.
    model.Poke(model.Command(kLo), 0x80003000);
    // The count sits from bit 12 upwards, so 0x80003000 is a present array of 3. The offset
    // register counts quadlets: 4 x 0x4000 = 0x10000, of which 16 bits leave 0.
    const float wrapped[] = {-1.5F, 2.25F, 1000.0F};
    for (uint32_t i = 0; i < 3; ++i) {
        model.DefineRegister(model.Command(4 * i), sim::RegisterBits{iidc::FloatBits(wrapped[i])});
    }
    ASSERT_EQ(camera->ReadRegValues(kLo, kHi, values, &count).GetType(), ErrorType::Ok);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(std::vector<float>(values, values + 3), std::vector<float>(wrapped, wrapped + 3));

    // Twenty values offered, eight delivered; the ninth is never read.
    model.Poke(model.Command(kLo), 0x80014000);
    model.Poke(model.Command(kHi), 0x1B00 / 4);
    for (uint32_t i = 0; i < 20; ++i) {
        // Each register holds its own index as a float, so values[7] == 7.0 shows that the eighth
        // entry came from the eighth register.
        model.DefineRegister(model.Command(0x1B00 + 4 * i),
                             sim::RegisterBits{iidc::FloatBits(static_cast<float>(i))});
    }
    model.ClearTrace();
    ASSERT_EQ(camera->ReadRegValues(kLo, kHi, values, &count).GetType(), ErrorType::Ok);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(values[7], 7.0F);
    // Offset 0x1B20, the ninth value. The limit has to stop the reading itself, not just the
    // storing.
    EXPECT_EQ(AccessesOf(model, 0x1B00 + 4 * 8), 0u);

    // A value that cannot be read ends the array there.
    model.SetAddressFault(model.Command(0x1B00 + 4 * 5), sim::Answer::Timeout);
    // The sixth value, at 0x1B14, fails. The call returns that error, and the count of 5 tells the
    // caller how many entries were read before it.
    EXPECT_EQ(camera->ReadRegValues(kLo, kHi, values, &count).GetType(), ErrorType::Timeout);
    EXPECT_EQ(count, 5u);
}

// --- Events ---

TEST_F(RegisterTest, EventsNeedABusThatCarriesThem)
{
    Attach(Bus::Ieee1394a);
    EventOptions options{};
    // All four calls are refused by the bus, whatever the options hold, so empty options are
    // enough.
    const Error refusals[] = {camera->RegisterEvent(&options), camera->DeregisterEvent(&options),
                              camera->RegisterAllEvents(&options), camera->DeregisterAllEvents()};
    for (const Error& refused : refusals) {
        EXPECT_EQ(refused.GetType(), ErrorType::NotImplemented);
        EXPECT_STREQ(refused.GetDescription(), "Interface does not support events.");
    }
    // Without a camera the answer is the same text, not the validity error that the register
    // services give: support is asked for before the connection.
    BoundCamera unbound;
    EXPECT_FALSE(unbound.InterfaceSupportsEvents());
    EXPECT_STREQ(unbound.DeregisterAllEvents().GetDescription(),
                 "Interface does not support events.");
}

}  // namespace
}  // namespace capture_test
