// Lut against the simulated camera in both register layouts: what the camera
// offers, tables that round-trip per channel (and land where the camera keeps
// them), the active bank, applying the table, and the layout found again for
// each camera connected.
#include "core/features/lut.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/features/tests/control_fixture.h"
#include "tests/sim/sim_lut_registers.h"

namespace Quilvex2::control_test {
namespace {

using namespace iidc;

// The upper half of the 48-bit bus address. It can be combined by OR with any 32-bit register
// address because its low 32 bits are zero.
constexpr uint64_t kHigh = 0xFFFF00000000;

class LutTest : public ::testing::Test {
protected:
    // Puts the registers of one layout on the given camera and connects lut to it through a new
    // interface. Clearing the trace comes last, so Steps and Wrote report only what the test
    // itself caused.
    void Connect(const sim::LutRegisterOptions& options, sim::SimCamera& on)
    {
        // Holds the options of the latest connection. Addresses computed from options_ therefore
        // belong to the camera connected last, which is not always the member camera.
        options_ = options;
        sim::DefineLutRegisters(on, options);
        interface_ = std::make_shared<sim::SimInterface>(on);
        lut.SetIO(interface_, kCommandBase, kRegisterSpaceBase);
        on.ClearTrace();
    }
    void Connect(const sim::LutRegisterOptions& options) { Connect(options, camera); }
    void SetUp() override { Connect({}); }

    static sim::LutRegisterOptions Vendor()
    {
        sim::LutRegisterOptions options;
        options.layout = sim::LutLayout::Vendor;
        return options;
    }

    /// A table of `entries` values of `bits` bits that differs per channel.
    static std::vector<uint32_t> Table(uint32_t entries, uint32_t bits, uint32_t channel)
    {
        std::vector<uint32_t> table(entries);
        for (uint32_t k = 0; k < entries; ++k) {
            // The mask keeps each value within the output width, since SetLUTChannel refuses wider
            // ones. Entry 7 of channel 1 is 259 + 1001 + 5 = 1265 at 12 bits and 241 at 10 bits.
            // The shift needs bits below 32.
            table[k] = (k * 37 + channel * 1001 + 5) & ((1u << bits) - 1);
        }
        return table;
    }

    // Looks at the fixture's own camera only; writes to a camera from NewCamera are not seen.
    bool Wrote() const
    {
        for (const Step& step : Steps(camera)) {
            if (step.op == Op::Write) {
                return true;
            }
        }
        return false;
    }

    /// Another camera, kept until the interfaces serving it are gone.
    sim::SimCamera& NewCamera()
    {
        // Each camera has its own allocation, so references handed out earlier stay valid when the
        // vector grows.
        others_.push_back(std::make_unique<sim::SimCamera>());
        return *others_.back();
    }

    sim::SimCamera camera;
    // Like camera, declared before interface_ and lut so that it is destroyed after them; an
    // interface must not outlive the camera it serves.
    std::vector<std::unique_ptr<sim::SimCamera>> others_;
    std::shared_ptr<sim::SimInterface> interface_;
    Lut lut;
    sim::LutRegisterOptions options_;
};

TEST_F(LutTest, InfoFollowsEachLayout)
{
    struct Case {
        const char* what;
        sim::LutRegisterOptions options;
        LUTData expected;
    };
    sim::LutRegisterOptions single = Vendor();
    // The 8 is the output depth and the 256 the number of entries. With the channel count left at
    // 0 the camera still has one channel, and the table counts as enabled although its bit is
    // clear.
    single.vendorControl = 0x80000000 | (8u << 16) | 256;  // no channel count, not applied
    // The expected values stand in the order supported, enabled, banks, channels, input depth,
    // output depth, entries. The vendor layout reports an input depth of 0, so callers must take
    // the table size from numEntries.
    const Case cases[] = {
        {"IIDC control block", {}, {true, false, 2, 2, 10, 12, 1024, {}}},
        {"vendor registers", Vendor(), {true, true, 1, 3, 0, 10, 1024, {}}},
        {"vendor, one channel always applied", single, {true, true, 1, 1, 0, 8, 256, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row gets a fresh camera, so registers defined for one layout cannot be found while
        // testing another.
        sim::SimCamera& other = NewCamera();
        Connect(c.options, other);
        LUTData data{};
        ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
        EXPECT_EQ(data.supported, c.expected.supported);
        EXPECT_EQ(data.enabled, c.expected.enabled);
        EXPECT_EQ(data.numBanks, c.expected.numBanks);
        EXPECT_EQ(data.numChannels, c.expected.numChannels);
        EXPECT_EQ(data.inputBitDepth, c.expected.inputBitDepth);
        EXPECT_EQ(data.outputBitDepth, c.expected.outputBitDepth);
        EXPECT_EQ(data.numEntries, c.expected.numEntries);
    }
}

TEST_F(LutTest, EveryChannelRoundTripsInBothLayouts)
{
    for (const sim::LutRegisterOptions& options : {sim::LutRegisterOptions{}, Vendor()}) {
        SCOPED_TRACE(options.layout == sim::LutLayout::Vendor ? "vendor" : "IIDC");
        sim::SimCamera& other = NewCamera();
        Connect(options, other);
        LUTData data{};
        ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
        for (uint32_t channel = 0; channel < data.numChannels; ++channel) {
            const std::vector<uint32_t> table =
                Table(data.numEntries, data.outputBitDepth, channel);
            // In the vendor layout the channels share one block, so writing one channel means
            // reading the block first and keeping the others' bytes. The values differ per channel
            // to show any mix-up.
            ASSERT_EQ(lut.SetLUTChannel(0, channel, data.numEntries, table.data()), ErrorType::Ok);
        }
        // Read after every channel was written: no write disturbed another.
        for (uint32_t channel = 0; channel < data.numChannels; ++channel) {
            // A buffer larger than the table is allowed. The three extra elements are cut off
            // before the comparison, which covers the table's own entries.
            std::vector<uint32_t> read(data.numEntries + 3, 0xDEAD);
            ASSERT_EQ(lut.GetLUTChannel(0, channel, data.numEntries + 3, read.data()),
                      ErrorType::Ok);
            read.resize(data.numEntries);
            EXPECT_EQ(read, Table(data.numEntries, data.outputBitDepth, channel)) << channel;
        }
    }
}

// Where the values land, as the camera lays them out.
TEST_F(LutTest, TablesLieWhereTheCameraKeepsThem)
{
    // IIDC: one quadlet per entry, channel 1 of bank 0 1024 quadlets on.
    const std::vector<uint32_t> iidc = Table(1024, 12, 1);
    ASSERT_EQ(lut.SetLUTChannel(0, 1, 1024, iidc.data()), ErrorType::Ok);
    const uint64_t bank0 = kHigh | options_.iidcTableAddress;
    // Entry 7 of channel 1 follows the 1024 quadlets of channel 0, so it lies 4 * 1031 = 4124
    // bytes into the bank. The same entry of channel 0 must still be 0.
    EXPECT_EQ(camera.Peek(bank0 + 4 * (1024 + 7)), iidc[7]);
    EXPECT_EQ(camera.Peek(bank0 + 4 * 7), 0u);

    // Vendor, 3 channels of 10 bits: 2 bytes a value, an entry every 8
    // bytes, channel 1 in bytes 2-3 shifted left by 6.
    sim::SimCamera& vendor = NewCamera();
    Connect(Vendor(), vendor);
    // 1024 entries of 8 bytes make 8192 bytes, or 2048 quadlets.
    EXPECT_EQ(sim::VendorBlockQuadlets(options_), 2048u);
    const std::vector<uint32_t> table = Table(1024, 10, 1);
    ASSERT_EQ(lut.SetLUTChannel(0, 1, 1024, table.data()), ErrorType::Ok);
    const uint64_t block = kHigh | options_.vendorBlockAddress;
    for (const uint32_t k : {0u, 1u, 500u, 1023u}) {
        // The high half of the quadlet is channel 0, still zero, and the low half is channel 1
        // with its 10 bits pushed to the top of 16. Entry 1 is 1043 cut to 10 bits, 19, and is
        // stored as 19 * 64 = 1216. The next quadlet starts with channel 2 and stays 0.
        EXPECT_EQ(vendor.Peek(block + 8 * k), table[k] << 6) << k;  // bytes 8k .. 8k + 3
        EXPECT_EQ(vendor.Peek(block + 8 * k + 4), 0u);
    }

    // Vendor, one 8-bit channel: an entry a byte.
    sim::SimCamera& single = NewCamera();
    sim::LutRegisterOptions options = Vendor();
    options.vendorControl = 0x80000000 | (8u << 16) | 256;
    Connect(options, single);
    EXPECT_EQ(sim::VendorBlockQuadlets(options), 64u);
    const std::vector<uint32_t> bytes = Table(256, 8, 0);
    ASSERT_EQ(lut.SetLUTChannel(0, 0, 256, bytes.data()), ErrorType::Ok);
    const uint64_t first = kHigh | options.vendorBlockAddress;
    // The first entry of a quadlet takes its top byte. Entries 4 to 7 are 153, 190, 227 and 8,
    // which gives 0x99BEE308.
    EXPECT_EQ(single.Peek(first + 4),
              (bytes[4] << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7]);
}

// One camera's layout must never be used on the next, and one failed inquiry
// must not mean "no table" for good.
TEST_F(LutTest, TheLayoutIsFoundAgainForEachConnection)
{
    sim::SimCamera& vendor = NewCamera();
    Connect(Vendor(), vendor);
    LUTData data{};
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    // Proves that the vendor layout was found and used before the camera is changed; otherwise the
    // checks after the next Connect would show nothing about switching.
    EXPECT_EQ(data.numChannels, 3u);

    Connect({}, camera);
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    EXPECT_EQ(data.numBanks, 2u);
    EXPECT_EQ(data.numChannels, 2u);
    const std::vector<uint32_t> table = Table(1024, 12, 0);
    ASSERT_EQ(lut.SetLUTChannel(0, 0, 1024, table.data()), ErrorType::Ok);
    EXPECT_EQ(camera.Peek(kHigh | (options_.iidcTableAddress + 4 * 9)), table[9]);
    // A layout carried over from the vendor camera would show up as an access to its control
    // register, even if the values happened to be right.
    for (const Step& step : Steps(camera)) {
        EXPECT_NE(step.offset, kLutVendorControl);
    }

    camera.FailAccess(1, sim::Answer::Timeout);  // the layout inquiry of the next connection
    Connect({}, camera);
    camera.FailAccess(1, sim::Answer::Timeout);
    // The failed inquiry gives Ok with supported false, not an error. The next call must ask the
    // camera again and find the table, so a negative result is not kept when it came from a failed
    // read.
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    EXPECT_FALSE(data.supported);
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    EXPECT_TRUE(data.supported);
    EXPECT_EQ(data.numBanks, 2u);
}

TEST_F(LutTest, WithoutAReadableInquiryThereIsNoTable)
{
    // Unlike FailAccess, an address fault stays until it is taken away, so each new inquiry made
    // below fails as well.
    camera.SetAddressFault(camera.Command(kOptionalFunctionInquiry), sim::Answer::Busy);
    // Filled with true and ones, so that fields GetLUTInfo does not clear for a camera without a
    // table would be noticed.
    LUTData data{true, true, 1, 1, 1, 1, 1, {}};
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    EXPECT_FALSE(data.supported || data.enabled);
    EXPECT_EQ(data.numBanks + data.numChannels + data.numEntries, 0u);

    uint32_t entries[1024] = {};
    bool readable = true;
    bool writable = true;
    uint32_t bank = 0;
    const Error errors[] = {
        lut.GetLUTBankInfo(0, &readable, &writable),
        lut.GetActiveLUTBank(&bank),
        lut.SetActiveLUTBank(0),
        lut.EnableLUT(true),
        lut.GetLUTChannel(0, 0, 1024, entries),
        lut.SetLUTChannel(0, 0, 1024, entries),
    };
    for (const Error& error : errors) {
        EXPECT_EQ(error, ErrorType::NotSupported);
        EXPECT_STREQ(error.GetDescription(), "LUT is not supported by this camera.");
    }
    // The refused GetLUTBankInfo still sets both flags to false, so a caller who overlooks the
    // error does not take the bank for usable.
    EXPECT_FALSE(readable || writable);
}

TEST_F(LutTest, ChannelRequestsAreCheckedAgainstTheCamera)
{
    sim::LutRegisterOptions options;
    options.iidcBankStatus = 0xE000C000;  // bank 2 passes the status, beyond the bank count
    Connect(options);
    std::vector<uint32_t> entries(1024);
    struct Case {
        const char* message;
        bool set;
        uint32_t bank;
        uint32_t channel;
        uint32_t size;
    };
    // Each row breaks one rule and keeps the other arguments valid. For reading, the status bits
    // are judged apart from the bank count: bank 2 is marked readable and fails on the count, bank
    // 3 fails on the status. Bank 2 is not marked writable, so writing it fails on the status.
    const Case cases[] = {
        {"The given bank is not valid for the LUT.", false, 2, 0, 1024},
        {"The requested bank cannot be read from.", false, 3, 0, 1024},
        {"The requested channel is not available on this camera.", false, 0, 2, 1024},
        {"The given array is not large enough for the LUT entries.", false, 0, 0, 1023},
        {"The requested bank cannot be written to.", true, 2, 0, 1024},
        {"The requested channel is not available on this camera.", true, 0, 2, 1024},
        {"The given array is not large enough to fill the LUT entries.", true, 0, 0, 1023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Error error = c.set ? lut.SetLUTChannel(c.bank, c.channel, c.size, entries.data())
                                  : lut.GetLUTChannel(c.bank, c.channel, c.size, entries.data());
        EXPECT_EQ(error, ErrorType::InvalidParameter);
        EXPECT_STREQ(error.GetDescription(), c.message);
    }
    EXPECT_STREQ(lut.GetLUTChannel(0, 0, 1024, nullptr).GetDescription(),
                 "The given array pointer was NULL.");
    EXPECT_STREQ(lut.SetLUTChannel(0, 0, 1024, nullptr).GetDescription(),
                 "The given array was NULL.");

    // A value the 12-bit output cannot hold would reach the camera cut.
    entries[100] = 0x1000;
    // 0x1000 is the first value that needs 13 bits. One such entry refuses the whole table, and no
    // write may have reached the camera by then, neither from this call nor from the refused ones
    // before it.
    const Error error = lut.SetLUTChannel(0, 0, 1024, entries.data());
    EXPECT_EQ(error, ErrorType::InvalidParameter);
    EXPECT_FALSE(Wrote());
}

TEST_F(LutTest, ActiveBankAndApplyingTheTable)
{
    uint32_t bank = 9;
    ASSERT_EQ(lut.GetActiveLUTBank(&bank), ErrorType::Ok);
    EXPECT_EQ(bank, 0u);
    ASSERT_EQ(lut.SetActiveLUTBank(1), ErrorType::Ok);
    ASSERT_EQ(lut.GetActiveLUTBank(&bank), ErrorType::Ok);
    EXPECT_EQ(bank, 1u);
    // The bank field has four bits and the camera two banks.
    for (const uint32_t wrong : {2u, 17u}) {
        // Cut to four bits, 17 would become 1 and select a real bank, so the number has to be
        // compared with the bank count before it goes into the field.
        EXPECT_EQ(lut.SetActiveLUTBank(wrong), ErrorType::InvalidParameter);
    }
    const uint64_t control = kHigh | (options_.iidcBlockAddress + kLutControl);
    ASSERT_EQ(lut.EnableLUT(true), ErrorType::Ok);
    // Bit 26 applies the table, and the 1 at the bottom is the active bank chosen above. EnableLUT
    // has to change its own bit and keep the bank.
    EXPECT_EQ(camera.Peek(control), 0x80000000u | (1u << 26) | 1u);
    LUTData data{};
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    EXPECT_TRUE(data.enabled);
    ASSERT_EQ(lut.EnableLUT(false), ErrorType::Ok);
    EXPECT_EQ(camera.Peek(control), 0x80000001u);

    // Vendor: one bank, nothing to select; applied through bit 25.
    sim::SimCamera& vendor = NewCamera();
    Connect(Vendor(), vendor);
    ASSERT_EQ(lut.GetActiveLUTBank(&bank), ErrorType::Ok);
    EXPECT_EQ(bank, 0u);
    // Any bank number is accepted in the vendor layout, even 5 where the camera reports one bank,
    // so success here does not confirm that the bank exists.
    ASSERT_EQ(lut.SetActiveLUTBank(5), ErrorType::Ok);
    ASSERT_EQ(lut.EnableLUT(false), ErrorType::Ok);
    EXPECT_EQ(vendor.Peek(vendor.Command(kLutVendorControl)) & (1u << 25), 0u);
    ASSERT_EQ(lut.GetLUTInfo(&data), ErrorType::Ok);
    EXPECT_FALSE(data.enabled);

    // One channel, always applied: it cannot be turned off, and on writes nothing.
    sim::SimCamera& single = NewCamera();
    sim::LutRegisterOptions options = Vendor();
    options.vendorControl = 0x80000000 | (8u << 16) | 256;
    Connect(options, single);
    const Error error = lut.EnableLUT(false);
    EXPECT_EQ(error, ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "LUT cannot be disabled on this camera.");
    ASSERT_EQ(lut.EnableLUT(true), ErrorType::Ok);
    // Covers both calls, the refused one and the successful one: neither may write to a table that
    // is always applied.
    for (const Step& step : Steps(single)) {
        EXPECT_EQ(step.op, Op::Read);
    }
}

TEST_F(LutTest, RegisterFailuresKeepTheirCause)
{
    std::vector<uint32_t> entries(1024);
    camera.SetAddressFault(kHigh | options_.iidcTableAddress, sim::Answer::Timeout);
    Error error = lut.SetLUTChannel(0, 0, 1024, entries.data());
    EXPECT_EQ(error, ErrorType::RegisterWriteFailed);
    EXPECT_STREQ(error.GetDescription(), "Unable to write the LUT to the camera.");
    // The outer error says which step failed and the cause keeps what the bus answered, so a
    // caller can still tell a time-out from other failures.
    EXPECT_EQ(error.GetCause(), ErrorType::Timeout);

    sim::SimCamera& vendor = NewCamera();
    Connect(Vendor(), vendor);
    // Byte 16 is where entry 2 begins, 8 bytes to an entry, so the fault lies inside the block and
    // not at its start.
    vendor.SetAddressFault(kHigh | (options_.vendorBlockAddress + 16), sim::Answer::Busy);
    error = lut.GetLUTChannel(0, 0, 1024, entries.data());
    EXPECT_EQ(error, ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Unable to read the LUT from the camera.");
    // The write fails in its first half, when it reads the block to keep the other channels, so
    // the text speaks of reading although a table was to be set.
    error = lut.SetLUTChannel(0, 0, 1024, entries.data());
    EXPECT_STREQ(error.GetDescription(), "Unable to read in the LUT values.");

    vendor.SetAddressFault(vendor.Command(kLutVendorControl), sim::Answer::Busy);
    LUTData data{};
    // With the layout already known, an unreadable control register is an error. That differs from
    // a failed layout inquiry, which ends in Ok with supported false.
    error = lut.GetLUTInfo(&data);
    EXPECT_EQ(error, ErrorType::RegisterReadFailed);
    EXPECT_STREQ(error.GetDescription(), "Unable to read the LUT register.");
    error = lut.EnableLUT(true);
    EXPECT_EQ(error, ErrorType::Failed);
    EXPECT_STREQ(error.GetDescription(), "Unable to verify that LUT is supported.");
    // EnableLUT checks for support first and wraps the failure of that check, so the cause is the
    // failed register read one level down.
    EXPECT_EQ(error.GetCause(), ErrorType::RegisterReadFailed);
}

}  // namespace
}  // namespace Quilvex2::control_test
