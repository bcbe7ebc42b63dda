// The record conversion of the C interface, both ways for every pair of
// records. Each record's fields are listed once here (the two sides share
// their field names); a walk over the list fills one side with a distinct
// value per field and then expects each value on the other side by name,
// so a field that is dropped, swapped with another or converted the wrong
// way shows.
#include "capi/quilvex/translate.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>

#include <gtest/gtest.h>

namespace {

using namespace Quilvex2;

// The Text members below take references to char arrays of exactly this length, so a text field of
// any other size in either record fails to compile instead of being cut unnoticed.
constexpr size_t kTextSize = 512;

// Brings both sides of a pair to one type, so that a plain C number can be compared with a class
// enumeration. A double holds every 32-bit integer exactly, so no difference is rounded away
// there.
template <typename T> double NumberOf(const T& value)
{
    if constexpr (std::is_enum_v<T>) {
        // Goes through the underlying integer because a scoped enumeration has no implicit
        // conversion to a number.
        return static_cast<double>(static_cast<std::underlying_type_t<T>>(value));
    } else {
        return static_cast<double>(value);
    }
}

// Gives a field a value derived from the seed. The cast also lets an enumeration field take a
// plain number, which a bare assignment would refuse.
template <typename T> void SetNumber(T& field, int seed)
{
    if constexpr (std::is_floating_point_v<T>) {
        // The quarter makes a detour through an integer visible: seed 12 becomes 12.25, and a
        // conversion that truncated would leave 12. A quarter is exact in binary, so the later
        // comparison needs no tolerance.
        field = static_cast<T>(seed) + T(0.25);
    } else {
        field = static_cast<T>(seed);
    }
}

// The seed is part of the text, for example "text 24", so two text fields that were exchanged
// differ when compared.
std::string TextFor(int seed)
{
    return "text " + std::to_string(seed);
}

/// Writes one side of a pair: distinct numbers, flags alternately off and on
/// (a C flag on is 2, which must arrive as true), distinct texts.
template <bool kCSide> struct Fill {
    // Raised before each use, so the first field gets 12 and no field gets 0, the value the
    // records start with. A nested record continues the count, because the same visitor is handed
    // on by reference.
    int seed = 11;

    // Takes both sides but writes one. The other stays zeroed until the conversion under test
    // fills it.
    template <typename C, typename Cpp> void Num(C& c, Cpp& cpp)
    {
        if constexpr (kCSide) {
            SetNumber(c, ++seed);
        } else {
            SetNumber(cpp, ++seed);
        }
    }
    void Flag(BOOL& c, bool& cpp)
    {
        // Even seeds are on, odd ones off. In PropertyInfo, type takes 12, so present takes 13 and
        // is off, while autoSupported takes 14 and is on; neighbouring flags therefore differ.
        const bool on = (++seed % 2) == 0;
        if constexpr (kCSide) {
            c = on ? 2 : 0;
        } else {
            cpp = on;
        }
    }
    void Text(char (&c)[kTextSize], char (&cpp)[kTextSize])
    {
        const std::string text = TextFor(++seed);
        // Both arrays have the same type, so the conditional can pick one of them by reference.
        // The short text and its terminator fit easily in 512 bytes.
        std::strcpy(kCSide ? c : cpp, text.c_str());
    }
    // Both sides must agree in element type and length or the call does not compile. Each element
    // draws its own seed, so elements that were shifted or reordered show.
    template <typename T, size_t N> void Array(T (&c)[N], T (&cpp)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            Num(c[i], cpp[i]);
        }
    }
};

/// Expects every listed field to say the same on both sides; after ToC a C
/// flag must be exactly 0 or 1.
struct Expect {
    // Off by default because after ToCpp the C side still holds the 2 that Fill wrote for a flag
    // that is on, and a demand for 0 or 1 would fail on the test's own input.
    bool strictFlags = false;

    template <typename C, typename Cpp> void Num(C& c, Cpp& cpp)
    {
        // An EXPECT does not end the walk, so one run reports each field that differs, not just
        // the first.
        EXPECT_EQ(NumberOf(c), NumberOf(cpp));
    }
    void Flag(BOOL& c, bool& cpp)
    {
        // Compares truth and not number: 2 on the C side agrees with true on the class side.
        EXPECT_EQ(c != 0, cpp);
        if (strictFlags) {
            EXPECT_TRUE(c == 0 || c == 1) << c;
        }
    }
    // Compares up to the terminator; bytes behind it may differ between the sides.
    void Text(char (&c)[kTextSize], char (&cpp)[kTextSize]) { EXPECT_STREQ(c, cpp); }
    template <typename T, size_t N> void Array(T (&c)[N], T (&cpp)[N])
    {
        for (size_t i = 0; i < N; ++i) {
            Num(c[i], cpp[i]);
        }
    }
};

// These macros name v, c and cpp directly, so each Walk must call its parameters that. The
// semicolon is part of the macro, which lets the lists below stand without separators.
#define NUM(m) v.Num(c.m, cpp.m);
#define FLAG(m) v.Flag(c.m, cpp.m);
#define TEXT(m) v.Text(c.m, cpp.m);
#define ARRAY(m) v.Array(c.m, cpp.m);
// The overload of Walk is chosen by the types of the two nested records, so a nested record needs
// a Walk of its own.
#define NESTED(m) Walk(v, c.m, cpp.m);

// clang-format off
template <typename V> void Walk(V& v, _qv2Config& c, QV2Config& cpp)
{
    // The eleven fields take the seeds 12 to 22 in this order. The reserved words are not listed,
    // since the conversion leaves them alone; ReservedWordsAreLeftAlone covers them.
    NUM(bufferCount) NUM(imageNotificationCount) NUM(minImageNotificationCount) NUM(grabTimeout)
    NUM(grabMode) FLAG(highPerformanceRetrieve) NUM(isochronousBusSpeed)
    NUM(asynchronousBusSpeed) NUM(bandwidthAllocation) NUM(asyncRetries) NUM(asyncTimeout)
}
template <typename V> void Walk(V& v, _qv2PropertyInfo& c, PropertyInfo& cpp)
{
    // The seven flags take seeds 13 to 19, off and on in turn. The two texts come last and read
    // "text 24" and "text 25".
    NUM(type) FLAG(present) FLAG(autoSupported) FLAG(manualSupported) FLAG(onOffSupported)
    FLAG(onePushSupported) FLAG(absValSupported) FLAG(readOutSupported) NUM(min) NUM(max)
    NUM(absMin) NUM(absMax) TEXT(pUnits) TEXT(pUnitAbbr)
}
template <typename V> void Walk(V& v, _Property& c, Property& cpp)
{
    NUM(type) FLAG(present) FLAG(absControl) FLAG(onePush) FLAG(onOff) FLAG(autoManualMode)
    NUM(valueA) NUM(valueB) NUM(absValue)
}
template <typename V> void Walk(V& v, _qv2TriggerModeInfo& c, TriggerModeInfo& cpp)
{
    // Starts with a flag, so here present takes seed 12 and is on, readOutSupported 13 and off.
    FLAG(present) FLAG(readOutSupported) FLAG(onOffSupported) FLAG(polaritySupported)
    FLAG(valueReadable) NUM(sourceMask) FLAG(softwareTriggerSupported) NUM(modeMask)
}
template <typename V> void Walk(V& v, _qv2TriggerMode& c, TriggerMode& cpp)
{
    FLAG(onOff) NUM(polarity) NUM(source) NUM(mode) NUM(parameter)
}
template <typename V> void Walk(V& v, _qv2StrobeInfo& c, StrobeInfo& cpp)
{
    NUM(source) FLAG(present) FLAG(readOutSupported) FLAG(onOffSupported)
    FLAG(polaritySupported) NUM(minValue) NUM(maxValue)
}
template <typename V> void Walk(V& v, _qv2StrobeControl& c, StrobeControl& cpp)
{
    NUM(source) FLAG(onOff) NUM(polarity) NUM(delay) NUM(duration)
}
template <typename V> void Walk(V& v, _qv2Format7Info& c, Format7Info& cpp)
{
    NUM(mode) NUM(maxWidth) NUM(maxHeight) NUM(leftStep) NUM(topStep) NUM(widthStep)
    NUM(heightStep) NUM(pixelFormats) NUM(vendorPixelFormats) NUM(packetSize) NUM(packetUnit)
    NUM(maxPacketSize) NUM(percentage)
}
template <typename V> void Walk(V& v, _qv2Format7ImageSettings& c, Format7ImageSettings& cpp)
{
    NUM(mode) NUM(left) NUM(top) NUM(width) NUM(height) NUM(pixelFormat)
}
template <typename V> void Walk(V& v, _qv2Format7PacketInfo& c, Format7PacketInfo& cpp)
{
    NUM(recommendedBytesPerPacket) NUM(maxBytesPerPacket) NUM(unitBytesPerPacket)
}
template <typename V> void Walk(V& v, _qv2LUTData& c, LUTData& cpp)
{
    FLAG(supported) FLAG(enabled) NUM(numBanks) NUM(numChannels) NUM(inputBitDepth)
    NUM(outputBitDepth) NUM(numEntries)
}
template <typename V>
void Walk(V& v, _qv2EmbeddedImageInfoProperty& c, EmbeddedImageInfoProperty& cpp)
{
    // The first flag takes an even seed and the second an odd one, so exactly one of the two is on
    // and an exchange of them shows.
    FLAG(available) FLAG(onOff)
}
template <typename V> void Walk(V& v, _qv2EmbeddedImageInfo& c, EmbeddedImageInfo& cpp)
{
    NESTED(timestamp) NESTED(gain) NESTED(shutter) NESTED(brightness) NESTED(exposure)
    NESTED(whiteBalance) NESTED(frameCounter) NESTED(strobePattern) NESTED(GPIOPinState)
    NESTED(ROIPosition)
}
template <typename V> void Walk(V& v, _qv2ImageMetadata& c, ImageMetadata& cpp)
{
    // The record's only listed member is an array, compared element by element.
    ARRAY(embeddedValues)
}
template <typename V> void Walk(V& v, _qv2TimeStamp& c, TimeStamp& cpp)
{
    NUM(seconds) NUM(microSeconds) NUM(cycleSeconds) NUM(cycleCount) NUM(cycleOffset)
}
template <typename V> void Walk(V& v, _qv2PNGOption& c, PNGOption& cpp)
{
    FLAG(interlaced) NUM(compressionLevel)
}
template <typename V> void Walk(V& v, _qv2PPMOption& c, PPMOption& cpp) { FLAG(binaryFile) }
template <typename V> void Walk(V& v, _qv2PGMOption& c, PGMOption& cpp) { FLAG(binaryFile) }
// A number in C and an enumeration in the class; NumberOf makes the two comparable.
template <typename V> void Walk(V& v, _qv2TIFFOption& c, TIFFOption& cpp) { NUM(compression) }
template <typename V> void Walk(V& v, _qv2JPEGOption& c, JPEGOption& cpp)
{
    FLAG(progressive) NUM(quality)
}
template <typename V> void Walk(V& v, _qv2JPG2Option& c, JPG2Option& cpp) { NUM(quality) }
template <typename V> void Walk(V& v, _qv2CameraStats& c, CameraStats& cpp)
{
    // The array voltages starts at seed 20, and numVoltages takes the seed after its last element.
    // It is an ordinary number here and does not limit how many elements are compared.
    NUM(imagesDropped) NUM(imagesCorrupt) NUM(transmitFailures) NUM(imagesSkipped)
    NUM(registerReadFailures) NUM(registerWriteFailures) NUM(phyPortCounterSum)
    FLAG(cameraPowered) ARRAY(voltages) NUM(numVoltages) ARRAY(currents) NUM(numCurrents)
    NUM(temperature) NUM(reg12E0Value) NUM(reg12E4Value) NESTED(cycleTime)
    NUM(resendPacketsRequested) NUM(resendPacketsReceived)
}
template <typename V> void Walk(V& v, _qv2SystemInfo& c, SystemInfo& cpp)
{
    NUM(osType) TEXT(osDescription) NUM(platformCode) NUM(memorySizeMB) TEXT(cpuDescription)
    NUM(numCpuCores) TEXT(platformText1) TEXT(platformText2) TEXT(platformText3)
    NUM(platformValue1) NUM(platformValue2)
}
template <typename V> void Walk(V& v, _qv2Version& c, QV2Version& cpp)
{
    NUM(major) NUM(minor) NUM(type) NUM(build)
}
// The octets take rising values from 12 on, so a conversion that reversed their order would fail.
template <typename V> void Walk(V& v, _qv2MACAddress& c, MACAddress& cpp) { ARRAY(octets) }
template <typename V> void Walk(V& v, _qv2IPAddress& c, IPAddress& cpp) { ARRAY(octets) }
template <typename V> void Walk(V& v, _qv2GigEProperty& c, GigEProperty& cpp)
{
    NUM(propertyCode) FLAG(readable) FLAG(writable) NUM(lowerLimit) NUM(upperLimit)
    NUM(propertyValue)
}
template <typename V> void Walk(V& v, _qv2GigEStreamChannel& c, GigEStreamChannel& cpp)
{
    // The address sits between two numbers; sourcePort takes the seed that follows the last octet.
    NUM(interfaceIndex) NUM(hostPort) FLAG(doNotFragment) NUM(packetSize) NUM(packetDelay)
    NESTED(destinationAddress) NUM(sourcePort)
}
template <typename V> void Walk(V& v, _qv2GigEConfig& c, GigEConfig& cpp)
{
    FLAG(packetResend) NUM(asyncRetries) NUM(asyncTimeout)
}
template <typename V> void Walk(V& v, _qv2GigEImageSettingsInfo& c, GigEImageSettingsInfo& cpp)
{
    NUM(maxWidth) NUM(maxHeight) NUM(offsetStepX) NUM(offsetStepY) NUM(sizeStepX)
    NUM(sizeStepY) NUM(pixelFormats)
}
template <typename V> void Walk(V& v, _qv2GigEImageSettings& c, GigEImageSettings& cpp)
{
    NUM(offsetX) NUM(offsetY) NUM(imageWidth) NUM(imageHeight) NUM(pixelFormat)
}
template <typename V> void Walk(V& v, _qv2ConfigROM& c, ConfigROM& cpp)
{
    NUM(nodeVendorId) NUM(chipIdHigh) NUM(chipIdLow) NUM(unitSpecId) NUM(unitSwVersion)
    NUM(unitSubSwVersion) NUM(vendorUniqueInfo0) NUM(vendorUniqueInfo1) NUM(vendorUniqueInfo2)
    NUM(vendorUniqueInfo3) TEXT(keyword)
}
/// Every field but the bus speed (see below) and the last three numbers,
/// which only ToC converts.
template <typename V> void Walk(V& v, _qv2CameraInfo& c, CameraInfo& cpp)
{
    // The bus speed cannot stand in this list: after firmwareBuildTime it would take seed 23,
    // which lies beyond BUSSPEED_ANY, and ToCpp would rightly turn it into the undetermined marker
    // instead of keeping it.
    NUM(serialNumber) NUM(interfaceType) NUM(driverType) FLAG(isColorCamera) TEXT(modelName)
    TEXT(vendorName) TEXT(sensorInfo) TEXT(sensorResolution) TEXT(driverName)
    TEXT(firmwareVersion) TEXT(firmwareBuildTime) NUM(bayerTileFormat) NUM(hostLinkSpeed)
    NUM(nodeNumber) NUM(busNumber) NUM(iidcVersion) NESTED(configROM) NUM(gigEVersionMajor)
    NUM(gigEVersionMinor) TEXT(userDefinedName) TEXT(firstURL) TEXT(secondURL)
    NESTED(macAddress) NESTED(ipAddress) NESTED(subnetMask) NESTED(defaultGateway)
}
// clang-format on

/// The C record filled, converted with ToCpp into a class record, compared.
template <typename C, typename Cpp> void ExpectToCpp()
{
    // Both records start zeroed, so a field that the conversion skips reads 0 or empty against the
    // filled side.
    C c{};
    Cpp cpp{};
    Fill<true> fill;
    Walk(fill, c, cpp);
    Translate().ToCpp(&c, &cpp);
    Expect expect;
    Walk(expect, c, cpp);
}

/// The class record filled, converted with ToC into a C record, compared.
template <typename C, typename Cpp> void ExpectToC()
{
    C c{};
    Cpp cpp{};
    Fill<false> fill;
    Walk(fill, c, cpp);
    Translate().ToC(&cpp, &c);
    // The C flags were written by ToC here and not by Fill, so they can be held to exactly 0 or 1.
    Expect expect{true};
    Walk(expect, c, cpp);
}

template <typename C, typename Cpp> void ExpectBothWays()
{
    // The checks sit in templates shared by all records, so a failure's line number alone would
    // not tell which record it concerns. The trace adds the type name, in whatever spelling the
    // compiler gives it.
    SCOPED_TRACE(typeid(C).name());
    ExpectToCpp<C, Cpp>();
    ExpectToC<C, Cpp>();
}

// A new pair of records that converts both ways needs a Walk overload above and a line here;
// without the line its conversion is not exercised by this test.
TEST(Translate, EveryRecordBothWays)
{
    ExpectBothWays<_qv2Config, QV2Config>();
    ExpectBothWays<_qv2PropertyInfo, PropertyInfo>();
    ExpectBothWays<_Property, Property>();
    ExpectBothWays<_qv2TriggerModeInfo, TriggerModeInfo>();
    ExpectBothWays<_qv2TriggerMode, TriggerMode>();
    ExpectBothWays<_qv2StrobeInfo, StrobeInfo>();
    ExpectBothWays<_qv2StrobeControl, StrobeControl>();
    ExpectBothWays<_qv2Format7Info, Format7Info>();
    ExpectBothWays<_qv2Format7ImageSettings, Format7ImageSettings>();
    ExpectBothWays<_qv2Format7PacketInfo, Format7PacketInfo>();
    ExpectBothWays<_qv2LUTData, LUTData>();
    ExpectBothWays<_qv2EmbeddedImageInfoProperty, EmbeddedImageInfoProperty>();
    ExpectBothWays<_qv2EmbeddedImageInfo, EmbeddedImageInfo>();
    ExpectBothWays<_qv2TimeStamp, TimeStamp>();
    ExpectBothWays<_qv2SystemInfo, SystemInfo>();
    ExpectBothWays<_qv2Version, QV2Version>();
    ExpectBothWays<_qv2MACAddress, MACAddress>();
    ExpectBothWays<_qv2IPAddress, IPAddress>();
    ExpectBothWays<_qv2GigEProperty, GigEProperty>();
    ExpectBothWays<_qv2GigEStreamChannel, GigEStreamChannel>();
    ExpectBothWays<_qv2GigEConfig, GigEConfig>();
    ExpectBothWays<_qv2GigEImageSettingsInfo, GigEImageSettingsInfo>();
    ExpectBothWays<_qv2GigEImageSettings, GigEImageSettings>();
    ExpectBothWays<_qv2ConfigROM, ConfigROM>();
    ExpectBothWays<_qv2CameraInfo, CameraInfo>();
}

// For these records translate.cpp defines one direction each: the options go towards the class,
// the statistics and metadata towards C.
TEST(Translate, OneWayRecords)
{
    ExpectToCpp<_qv2PNGOption, PNGOption>();
    ExpectToCpp<_qv2PPMOption, PPMOption>();
    ExpectToCpp<_qv2PGMOption, PGMOption>();
    ExpectToCpp<_qv2TIFFOption, TIFFOption>();
    ExpectToCpp<_qv2JPEGOption, JPEGOption>();
    ExpectToCpp<_qv2JPG2Option, JPG2Option>();
    ExpectToC<_qv2CameraStats, CameraStats>();
    ExpectToC<_qv2ImageMetadata, ImageMetadata>();
}

TEST(Translate, FlagsAnyNonZeroIsTrueAndTrueComesBackAsOne)
{
    // The value 0x100 has an empty low byte, so a conversion that looked at one byte would take it
    // for false. The values 2 and -1 catch a comparison with 1.
    for (const BOOL value : {0, 1, 2, -1, 0x100}) {
        SCOPED_TRACE(value);
        _qv2Config c{};
        c.highPerformanceRetrieve = value;
        QV2Config cpp;
        Translate().ToCpp(&c, &cpp);
        EXPECT_EQ(cpp.highPerformanceRetrieve, value != 0);
        _qv2Config back{};
        // Neither 0 nor 1, so a flag that ToC failed to write shows for both outcomes.
        back.highPerformanceRetrieve = 77;
        Translate().ToC(&cpp, &back);
        EXPECT_EQ(back.highPerformanceRetrieve, value != 0 ? 1 : 0);
    }
}

TEST(Translate, LinkSpeedNodeAndBusArePairedByMeaning)
{
    CameraInfo cpp;
    // Distinct values for the three fields, because the two records store them in opposite orders:
    // a copy by position would put the bus number where the link speed belongs. The -1 also checks
    // that the sign survives.
    cpp.busNumber = 1;
    cpp.nodeNumber = 2;
    cpp.hostLinkSpeed = -1;
    _qv2CameraInfo c{};
    Translate().ToC(&cpp, &c);
    EXPECT_EQ(c.busNumber, 1);
    EXPECT_EQ(c.nodeNumber, 2);
    EXPECT_EQ(c.hostLinkSpeed, -1);

    // New values for the way back, so that nothing left from the first conversion can satisfy the
    // checks.
    c.busNumber = 7;
    c.nodeNumber = 63;
    c.hostLinkSpeed = 1;
    CameraInfo again;
    Translate().ToCpp(&c, &again);
    EXPECT_EQ(again.busNumber, 7);
    EXPECT_EQ(again.nodeNumber, 63);
    EXPECT_EQ(again.hostLinkSpeed, 1);
}

TEST(Translate, CameraInfoTailOnlyTowardsC)
{
    CameraInfo cpp;
    cpp.controlChannelPrivilege = 2;
    cpp.primaryApplicationIPAddress = 0xC6120001u;
    cpp.primaryApplicationPort = 3956;
    _qv2CameraInfo c{};
    Translate().ToC(&cpp, &c);
    EXPECT_EQ(c.controlChannelPrivilege, 2u);
    EXPECT_EQ(c.primaryApplicationIPAddress, 0xC6120001u);
    EXPECT_EQ(c.primaryApplicationPort, 3956u);

    // The C side now disagrees with the class record, which is reused as the destination on
    // purpose: the old 2, address and port must still be there afterwards.
    c.controlChannelPrivilege = 9;
    c.primaryApplicationIPAddress = 9;
    c.primaryApplicationPort = 9;
    Translate().ToCpp(&c, &cpp);
    EXPECT_EQ(cpp.controlChannelPrivilege, 2u);
    EXPECT_EQ(cpp.primaryApplicationIPAddress, 0xC6120001u);
    EXPECT_EQ(cpp.primaryApplicationPort, 3956u);
}

TEST(Translate, BusSpeedsKeepTheirValuesAndANonSpeedIsUndetermined)
{
    // Speeds from 0 to 13 keep their value. The last two rows lie outside: 14 is one past
    // BUSSPEED_ANY, and 0x80000000 read as a signed number is the lowest there is.
    const struct {
        uint32_t c;
        BusSpeed cpp;
    } rows[] = {{0, BUSSPEED_S100},
                {10, BUSSPEED_1000BASE_T},
                {12, BUSSPEED_S_FASTEST},
                {13, BUSSPEED_ANY},
                {0xFFFFFFFFu, BUSSPEED_SPEED_UNKNOWN},
                {14, BUSSPEED_SPEED_UNKNOWN},
                {0x80000000u, BUSSPEED_SPEED_UNKNOWN}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.c);
        _qv2CameraInfo c{};
        c.maxBusSpeed = row.c;
        CameraInfo cpp;
        Translate().ToCpp(&c, &cpp);
        EXPECT_EQ(cpp.maxBusSpeed, row.cpp);
        _qv2CameraInfo back{};
        Translate().ToC(&cpp, &back);
        // Compared with the converted speed and not with the input: 14 comes back as the
        // undetermined marker, not as 14.
        EXPECT_EQ(back.maxBusSpeed, static_cast<uint32_t>(row.cpp));
    }
}

TEST(Translate, TextsAtTheirFieldLimits)
{
    const std::string full(kTextSize - 1, 'f');  // fills the field with its terminator
    struct Row {
        const char* name;
        std::string source;  // the field's 512 bytes, unterminated when 512 long
        std::string expected;
    };
    const Row rows[] = {{"empty", "", ""},
                        {"fills the field exactly", full, full},
                        {"no terminator in the field", std::string(kTextSize, 'x'),
                         std::string(kTextSize - 1, 'x')}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Towards C, from the class record's text.
        PropertyInfo cpp{};
        // Copied by length, because the 512-byte source has no terminator within the field. For
        // the shorter ones the zeroed record supplies it.
        std::memcpy(cpp.pUnits, row.source.data(), row.source.size());
        _qv2PropertyInfo c;
        // Leaves no zero byte in the destination, so a terminator found later was written by the
        // conversion.
        std::memset(&c, 0x55, sizeof(c));
        Translate().ToC(&cpp, &c);
        // Must stop the test on failure: without a terminator strnlen gives 512, and building the
        // string on the next line would read past the field.
        ASSERT_EQ(strnlen(c.pUnits, kTextSize), row.expected.size());
        EXPECT_EQ(std::string(c.pUnits), row.expected);

        // Towards the class record, from the C record's text.
        _qv2CameraInfo info{};
        std::memcpy(info.modelName, row.source.data(), row.source.size());
        CameraInfo back;
        // Plays the same part as the fill above, limited to the one text that is looked at.
        std::memset(back.modelName, 0x55, sizeof(back.modelName));
        Translate().ToCpp(&info, &back);
        ASSERT_EQ(strnlen(back.modelName, kTextSize), row.expected.size());
        EXPECT_EQ(std::string(back.modelName), row.expected);
    }
}

TEST(Translate, ReservedWordsAreLeftAlone)
{
    QV2Config cpp;
    _qv2Config c;
    std::memset(&c, 0, sizeof(c));
    // Each word becomes 0xABABABAB. ToC must not clear this pattern, and ToCpp must not carry it
    // into the class record, whose words are expected to stay 0.
    std::memset(c.reserved, 0xAB, sizeof(c.reserved));
    Translate().ToC(&cpp, &c);
    Translate().ToCpp(&c, &cpp);
    for (size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(c.reserved[i], 0xABABABABu);
        EXPECT_EQ(cpp.reserved[i], 0u);
    }
}

}  // namespace
