// Vendor control requests with their exact fields, time-outs and results,
// and the configuration-ROM reader, against a simulated vendor-request
// camera behind the fake libusb.
#include "core/hal/usb/usb_vendor.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/usb/tests/usb_test_support.h"
#include "core/iidc/iidc_registers.h"

namespace {

using namespace usb_test;
using Quilvex2::sim::FakeControlRequest;
using Quilvex2::sim::kConfigRomAddress;

// The fixture plugs its camera in at this address, and the trace and fault injection calls name it
// again, so they all reach the same fake device.
constexpr uint8_t kAddress = 3;

// Gives each test one simulated camera, its registry handle and an empty control trace. Tests
// change the model directly through device_ and then look at what the calls on camera_ return.
class UsbVendorTest : public UsbLayerTest {
protected:
    void SetUp() override
    {
        UsbLayerTest::SetUp();
        HAL_UsbSetU3VEnabled(0);  // every handle takes the vendor path
        device_ = Plug(kAddress);
        const auto cameras = HandOut();
        // An ASSERT leaves SetUp here, so cameras[0] is not read from an empty vector.
        ASSERT_EQ(cameras.size(), 1u);
        camera_ = cameras[0];
        // This has to come last, so that control requests recorded while the camera was being
        // found are not counted. Several tests compare the whole trace.
        FakeUsbBus::Instance().ClearControlTrace(1, kAddress);
    }

    std::vector<FakeControlRequest> Trace() const
    {
        return FakeUsbBus::Instance().ControlTrace(1, kAddress);
    }

    SimCamera& Model() { return device_->Camera(); }

    // ROM quadlet i as the camera holds it.
    uint32_t Rom(uint32_t i) { return Model().Peek(kConfigRomAddress + 4 * i); }
    void SetRom(uint32_t i, uint32_t value) { Model().Poke(kConfigRomAddress + 4 * i, value); }

    // The ROM index of the first entry with `key` in the directory at `directory`.
    uint32_t EntryIndex(uint32_t directory, uint32_t key)
    {
        // The upper half of a directory's first quadlet is its entry count and the entries follow
        // it, so the last index is included. A count of 4 at quadlet 5 searches quadlets 6 to 9.
        const uint32_t count = Rom(directory) >> 16;
        for (uint32_t i = directory + 1; i <= directory + count; ++i) {
            if ((Rom(i) >> 24) == key) {
                return i;
            }
        }
        // ADD_FAILURE marks the test as failed but lets it run on. The 0 returned is then a valid
        // index, that of the first ROM quadlet, and not a marker for "none".
        ADD_FAILURE() << "no key " << key;
        return 0;
    }

    // The ROM index of a directory the parse gave as a byte offset.
    static uint32_t IndexOf(uint32_t offset) { return (offset - 1024) / 4; }

    // Returns the configuration whatever the outcome, so look at `result` (0 or -1) before using a
    // field.
    usb_config_rom_t Parse(int* result)
    {
        usb_config_rom_t config;
        uint32_t image[kUsbConfigRomQuadlets] = {};
        *result = HAL_UsbParseConfigRom(camera_, &config, image, kUsbConfigRomQuadlets);
        return config;
    }

    // Asks for every value on each call, whichever pointers the test passes, and copies the
    // requested ones out even when the call fails.
    HALError ConfigInfo(std::string* vendor = nullptr, std::string* model = nullptr,
                        uint32_t* serial = nullptr, uint32_t* base = nullptr)
    {
        uint32_t commandBase = 0, vendorId = 0, serialNumber = 0, software = 0, sub = 0;
        char vendorName[64] = {}, modelName[64] = {};
        // The sizes go in as buffer capacities and come back as the bytes the names need,
        // including the terminating zero.
        uint32_t vendorSize = sizeof(vendorName), modelSize = sizeof(modelName);
        const HALError result =
            HAL_UsbVendorGetConfigInfo(camera_, &commandBase, &vendorId, &serialNumber, &software,
                                       &sub, vendorName, modelName, &vendorSize, &modelSize);
        if (vendor != nullptr) {
            *vendor = vendorName;
        }
        if (model != nullptr) {
            *model = modelName;
        }
        if (serial != nullptr) {
            *serial = serialNumber;
        }
        if (base != nullptr) {
            *base = commandBase;
        }
        return result;
    }

    // Plug hands this same object to the fake bus, so a ROM quadlet poked through it is what the
    // next parse reads. The shared pointer also keeps the model usable after the bus has removed
    // the camera.
    std::shared_ptr<SimVendorUsbCamera> device_;
    HALUsbDevice camera_ = nullptr;
};

// Each of the six calls matches one row of the table, in call order. The three that stall are sent
// as well, so they have rows too.
TEST_F(UsbVendorTest, RequestsCarryTheExactFieldsAndTimeouts)
{
    uint32_t value = 0;
    uint32_t block[64] = {};
    ASSERT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0xF0F00614, 0xFFFF, &value), kHalSuccess);
    EXPECT_EQ(HAL_UsbVendorWriteQuadlet(camera_, 0x12345678, 0xD000, 7), kHalNotSupported)
        << "the model has no register there and stalls";
    EXPECT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0x00000010, 0xD001, &value), kHalNotSupported);
    // The model's ROM is shorter than 64 quadlets, so it stalls the long read.
    EXPECT_EQ(HAL_UsbVendorReadBlock(camera_, 0xF0000400, 0xFFFF, block, 64), kHalNotSupported);
    ASSERT_EQ(HAL_UsbVendorReadBlock(camera_, 0xF0000400, 0xFFFF, block, 4), kHalSuccess);
    ASSERT_EQ(HAL_UsbVendorWriteBlock(camera_, 0xF0F00614, 0xFFFF, block, 1), kHalSuccess);

    // The address is split into value (low half) and index (high half): 0x12345678 gives 0x5678
    // and 0x1234. The third argument selects the request: 0xFFFF gives 127, 0xD000 on a write 128,
    // 0xD001 on a read 129. Length is in bytes, so 64 quadlets are 256. The time-out follows the
    // kind of call and not the size: a block of one quadlet still gets 250 ms.
    const struct {
        uint8_t requestType;
        uint8_t request;
        uint16_t value;
        uint16_t index;
        uint16_t length;
        unsigned timeoutMs;
    } expected[] = {
        {0xC0, 127, 0x0614, 0xF0F0, 4, 100},  {0x40, 128, 0x5678, 0x1234, 4, 100},
        {0xC0, 129, 0x0010, 0x0000, 4, 100},  {0xC0, 127, 0x0400, 0xF000, 256, 250},
        {0xC0, 127, 0x0400, 0xF000, 16, 250}, {0x40, 127, 0x0614, 0xF0F0, 4, 250},
    };
    const auto trace = Trace();
    // Stops on a different count, because the loop runs over the trace and would otherwise index
    // past the end of `expected`.
    ASSERT_EQ(trace.size(), std::size(expected));
    for (size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(trace[i].requestType, expected[i].requestType);
        EXPECT_EQ(trace[i].request, expected[i].request);
        EXPECT_EQ(trace[i].value, expected[i].value);
        EXPECT_EQ(trace[i].index, expected[i].index);
        EXPECT_EQ(trace[i].length, expected[i].length);
        EXPECT_EQ(trace[i].timeoutMs, expected[i].timeoutMs);
    }
    // The data stage is little-endian: the value as the camera holds it.
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(block[0], Rom(0));
    EXPECT_EQ(block[3], Rom(3));
    uint32_t written = 0;
    // Entry 1 is the write that stalled; its payload is recorded all the same. The bytes 07 00 00
    // 00 load as 7 on a little-endian host.
    std::memcpy(&written, trace[1].data.data(), 4);
    EXPECT_EQ(written, 7u);
}

TEST_F(UsbVendorTest, RefusedCallsMakeNoTraffic)
{
    uint32_t value = 0;
    // The buffer really holds 0x4000 quadlets, so it is the count itself that is refused: 65536 is
    // one more than the 16-bit length field can carry.
    std::vector<uint32_t> block(0x4000);
    EXPECT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0xF0F00614, 0x1234, &value), kHalFailure);
    EXPECT_EQ(HAL_UsbVendorWriteBlock(camera_, 0xF0F00614, 0x1234, block.data(), 2), kHalFailure);
    // 0x4000 quadlets are 65536 bytes: more than one request can ask for.
    EXPECT_EQ(HAL_UsbVendorReadBlock(camera_, 0xF0000400, 0xFFFF, block.data(), 0x4000),
              kHalInvalidArgument);
    EXPECT_EQ(HAL_UsbVendorReadBlock(camera_, 0xF0000400, 0xFFFF, block.data(), 0),
              kHalInvalidArgument);
    // A null buffer has its own result, different from that of a zero or oversized count.
    EXPECT_EQ(HAL_UsbVendorReadBlock(camera_, 0xF0000400, 0xFFFF, nullptr, 1), kHalTransferFailure);
    EXPECT_EQ(HAL_UsbVendorReadQuadlet(nullptr, 0xF0F00614, 0xFFFF, &value), kHalNoDevice);
    EXPECT_EQ(HAL_UsbVendorWriteBlock(nullptr, 0xF0F00614, 0xFFFF, block.data(), 1), kHalNoDevice);
    EXPECT_TRUE(Trace().empty());
}

TEST_F(UsbVendorTest, EveryFailureOfTheTransferIsReported)
{
    const struct {
        int libusb;
        HALError expected;
    } cases[] = {
        {LIBUSB_ERROR_TIMEOUT, kHalTimeout},         {LIBUSB_ERROR_PIPE, kHalNotSupported},
        {LIBUSB_ERROR_NO_DEVICE, kHalNoDevice},      {LIBUSB_ERROR_IO, kHalIoFailure},
        {LIBUSB_ERROR_OVERFLOW, kHalBufferTooSmall}, {LIBUSB_ERROR_OTHER, kHalUsbError},
    };
    uint32_t value = 0;
    for (const auto& c : cases) {
        // Arms a single failure, which the next read uses up, so no row affects the one after it.
        FakeUsbBus::Instance().FailControls(1, kAddress, 1, c.libusb);
        EXPECT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0xF0F00614, 0xFFFF, &value), c.expected)
            << c.libusb;
    }
    // A transfer that moved less than asked has not filled the buffer.
    FakeUsbBus::Instance().ShortenControls(1, kAddress, 2);
    // The shortening covers two transfers, this read and the block write below. The third call
    // succeeds, which shows that neither short transfer leaves the handle unusable.
    EXPECT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0xF0F00614, 0xFFFF, &value), kHalIoFailure);
    uint32_t block[4] = {};
    EXPECT_EQ(HAL_UsbVendorWriteBlock(camera_, 0xF0F00614, 0xFFFF, block, 4), kHalIoFailure);
    EXPECT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0xF0F00614, 0xFFFF, &value), kHalSuccess);
}

TEST_F(UsbVendorTest, AGoneCameraAnswersNoDeviceWithoutTraffic)
{
    FakeUsbBus::Instance().Remove(1, kAddress);
    uint32_t changes = 0;
    // The registry learns of the removal by enumerating, and counts it as one change.
    ASSERT_EQ(HAL_UsbEnumerate(&changes), kHalSuccess);
    EXPECT_EQ(changes, 1u);
    uint32_t value = 0;
    EXPECT_EQ(HAL_UsbVendorReadQuadlet(camera_, 0xF0F00614, 0xFFFF, &value), kHalNoDevice);
    EXPECT_EQ(HAL_UsbReadQuadlet(camera_, 0xF0F00614, 0xFFFF, &value), kHalNoDevice);
    // The handle outlives the camera: it can still be passed to calls and must still be closed,
    // and closing it succeeds.
    EXPECT_EQ(HAL_UsbCloseCamera(camera_), kHalSuccess);
}

TEST_F(UsbVendorTest, TheConfigurationComesFromTheRom)
{
    std::string vendor, model;
    uint32_t serial = 0, base = 0;
    // The base checked below, 0x00F00000 bytes, stands in the ROM as 0x3C0000 quadlets.
    ASSERT_EQ(ConfigInfo(&vendor, &model, &serial, &base), kHalSuccess);
    EXPECT_EQ(vendor, Model().Identity().vendorName);
    EXPECT_EQ(model, Model().Identity().modelName);
    EXPECT_EQ(serial, Model().Identity().serialNumber);
    // Key 0x40 counts quadlets above 0xF0000000; the base is given in bytes.
    EXPECT_EQ(base, 0x00F00000u);

    int result = -1;
    const usb_config_rom_t config = Parse(&result);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(config.unitSpecId, 0x00A02Du);
    EXPECT_EQ(config.moduleVendorId, Model().Identity().vendorId);
    EXPECT_EQ(config.unitSwVersion, Model().Identity().unitSoftwareVersion);
    EXPECT_EQ(config.unitSubSwVersion, Model().Identity().unitSubSoftwareVersion);
    EXPECT_EQ(config.unitNumber, 0u);
    EXPECT_EQ(config.unitDirectoryOffset % 4, 0u);
    // The root directory starts at quadlet 5, so the unit directory cannot start before quadlet 6,
    // at byte offset 1048.
    EXPECT_GE(config.unitDirectoryOffset, 1024u + 4 * 6);

    // Asked without buffers: the sizes with the terminating zero, nothing else.
    uint32_t vendorSize = 0, modelSize = 0, untouched = 0xAAAA;
    // Although a pointer for the command base is passed, a size query leaves it unwritten, which
    // the marker value 0xAAAA shows.
    EXPECT_EQ(HAL_UsbVendorGetConfigInfo(camera_, &untouched, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &vendorSize, &modelSize),
              kHalSuccess);
    EXPECT_EQ(vendorSize, vendor.size() + 1);
    EXPECT_EQ(modelSize, model.size() + 1);
    EXPECT_EQ(untouched, 0xAAAAu);

    char small[4] = {};
    char large[64] = {};
    vendorSize = sizeof(small);
    modelSize = sizeof(large);
    // One name buffer that is too small refuses the whole call, though the model's buffer has
    // room. The size needed is still reported, so the caller can allocate and ask again.
    EXPECT_EQ(HAL_UsbVendorGetConfigInfo(camera_, &untouched, nullptr, nullptr, nullptr, nullptr,
                                         small, large, &vendorSize, &modelSize),
              kHalBufferTooSmall);
    EXPECT_EQ(vendorSize, vendor.size() + 1);
    EXPECT_EQ(untouched, 0xAAAAu);
}

TEST_F(UsbVendorTest, RefusedLayoutsFailTheParse)
{
    int result = -1;
    const usb_config_rom_t good = Parse(&result);
    ASSERT_EQ(result, 0);
    // An offset of 1048, for example, is quadlet (1048 - 1024) / 4 = 6.
    const uint32_t unit = IndexOf(good.unitDirectoryOffset);
    const uint32_t dependentEntry = EntryIndex(unit, 0xD4);
    const uint32_t unitKindEntry = EntryIndex(unit, 0x12);

    // Each row replaces one quadlet and, where it masks, keeps the other bits, so only the named
    // field is wrong. A count of 300 at quadlet 5 would run to quadlet 305. The last row changes
    // the key 0xD4 but keeps the offset, so the lookup by key finds nothing.
    const struct {
        const char* what;
        uint32_t index;
        uint32_t value;
    } cases[] = {
        {"bus information length", 0, (Rom(0) & 0x00FFFFFF) | 0x03000000},
        {"bus name", 1, 0x31333935},
        {"root directory beyond the image", 5, (300u << 16) | (Rom(5) & 0xFFFF)},
        {"unit directory beyond the image", unit, (0xFFu << 16) | (Rom(unit) & 0xFFFF)},
        {"unit that is not an IIDC camera", unitKindEntry, 0x12000001},
        {"no unit dependent directory", dependentEntry,
         0x17000000 | (Rom(dependentEntry) & 0xFFFFFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t kept = Rom(c.index);
        SetRom(c.index, c.value);
        Parse(&result);
        EXPECT_EQ(result, -1);
        // Restored before the next row, so that each refusal has a single cause.
        SetRom(c.index, kept);
    }
    uint32_t image[8] = {};
    usb_config_rom_t config;
    EXPECT_EQ(HAL_UsbParseConfigRom(camera_, &config, image, 6), -1) << "a limit of 6 or less";
    // Parsing the restored ROM once more shows that no refusal above came from damage left by an
    // earlier row.
    Parse(&result);
    EXPECT_EQ(result, 0);
}

TEST_F(UsbVendorTest, AMissingNameIsReadTenTimesThenRefused)
{
    int result = -1;
    const usb_config_rom_t good = Parse(&result);
    ASSERT_EQ(result, 0);
    const uint32_t dependent = IndexOf(good.unitDependentDirectoryOffset);
    const uint32_t vendorEntry = EntryIndex(dependent, 0x81);
    // Only the key changes, from 0x81 to 0x01. The vendor name is no longer found, while the
    // directories around it stay as they were.
    SetRom(vendorEntry, 0x01000000 | (Rom(vendorEntry) & 0xFFFFFF));
    // Drops the reads of the Parse call above, which would otherwise add to the count.
    FakeUsbBus::Instance().ClearControlTrace(1, kAddress);

    EXPECT_EQ(ConfigInfo(), kHalFailure);
    int firstQuadletReads = 0;
    for (const auto& request : Trace()) {
        // Value 0x0400 with index 0xF000 is address 0xF0000400, where each attempt begins, so
        // counting these requests counts the attempts.
        firstQuadletReads += request.value == 0x0400 && request.index == 0xF000 ? 1 : 0;
    }
    EXPECT_EQ(firstQuadletReads, kUsbConfigRomAttempts);
}

TEST_F(UsbVendorTest, ARomThatBecomesReadableIsReadOnALaterAttempt)
{
    // The first three parses fail at their first read.
    FakeUsbBus::Instance().FailControls(1, kAddress, 3, LIBUSB_ERROR_PIPE);
    std::string vendor;
    // Each failed parse uses up one of the three failures, so the fourth attempt reads the ROM,
    // within the limit of kUsbConfigRomAttempts.
    EXPECT_EQ(ConfigInfo(&vendor), kHalSuccess);
    EXPECT_EQ(vendor, Model().Identity().vendorName);

    // A ROM that never answers: ten parses, each failing at its first read.
    FakeUsbBus::Instance().FailControls(1, kAddress, 1000, LIBUSB_ERROR_TIMEOUT);
    FakeUsbBus::Instance().ClearControlTrace(1, kAddress);
    EXPECT_EQ(ConfigInfo(), kHalFailure);
    // The total equals the number of attempts only because a parse gives up at its first failed
    // read. The 1000 armed failures are far more than the attempts can use up.
    EXPECT_EQ(Trace().size(), static_cast<size_t>(kUsbConfigRomAttempts));
}

}  // namespace
