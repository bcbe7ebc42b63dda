/*
 * Converts the records of the C interface into the class library's records and back, field by
 * field. Each public ToCpp or ToC hands its two records, the C one first, to a list of field
 * pairs, together with a small visitor that fixes the direction: IntoCpp writes the class side,
 * IntoC the C side. Sharing one list keeps the two directions from drifting apart. Nested records
 * return through the visitor to NestedFields, which picks their list by type. A few records that
 * convert one way are written out directly. No state is kept between calls, and fields that are
 * not listed keep what the destination held.
 */
#include "capi/quilvex/translate.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace {

using namespace Quilvex2;

// Part of the parameter types below, so a text field of another length does not compile.
constexpr size_t kTextSize = 512;

/// Copies a text up to and including its terminator; one that fills its
/// whole field without a terminator is cut to 511 characters.
void CopyText(char (&to)[kTextSize], const char (&from)[kTextSize])
{
    // Looks at 511 bytes at most, so the terminator always has room: a field of 512 characters
    // without one gives length 511, and the zero goes into to[511].
    const size_t length = strnlen(from, kTextSize - 1);
    // Copies just the text. What the destination held behind the new terminator stays there, so
    // the fields should be read as strings and not compared as raw bytes.
    std::memcpy(to, from, length);
    to[length] = '\0';
}

/// A BusSpeed holds only the values between its markers: a C value outside
/// them would be no value of the enumeration at all, so it arrives as the
/// marker of an undetermined speed.
BusSpeed BusSpeedOf(uint32_t value)
{
    // Read as signed first, so that large C values count as negative: 0xFFFFFFFF becomes -1, and
    // 0x80000000 the lowest 32-bit number, which falls below the lower marker.
    const auto speed = static_cast<int32_t>(value);
    // Both markers are themselves accepted. BUSSPEED_ANY is 13, so 13 is kept and 14 is turned
    // into the undetermined speed.
    if (speed < BUSSPEED_SPEED_UNKNOWN || speed > BUSSPEED_ANY) {
        return BUSSPEED_SPEED_UNKNOWN;
    }
    return static_cast<BusSpeed>(speed);
}

// Each record's fields are listed once, in a function template of the two
// records, and walked by one of the two directions below: the C side is
// const for IntoCpp, the class side for IntoC.

struct IntoCpp {
    // The explicit cast lets one member serve plain numbers and enumerations alike, since C++ does
    // not turn a number into an enumeration by itself.
    template <typename C, typename Cpp> void Number(const C& c, Cpp& cpp) const
    {
        cpp = static_cast<Cpp>(c);
    }
    // Any non-zero C value counts as true, so 2, -1 and 0x100 all arrive as true.
    void Flag(const BOOL& c, bool& cpp) const { cpp = c != 0; }
    // Separate from Number because this direction needs the range check; a plain cast would let
    // any number through.
    void Speed(const uint32_t& c, BusSpeed& cpp) const { cpp = BusSpeedOf(c); }
    void Text(const char (&c)[kTextSize], char (&cpp)[kTextSize]) const { CopyText(cpp, c); }
    // Element type and length are deduced from both arguments and must agree, so a copy between
    // arrays of different shape does not compile.
    template <typename T, size_t N> void Array(const T (&c)[N], T (&cpp)[N]) const
    {
        // The parameter is a reference to the array, so sizeof gives the size of the whole array
        // and not of a pointer.
        std::memcpy(cpp, c, sizeof(c));
    }
    // Only declared here: its body needs NestedFields, which in turn needs the field lists, so it
    // is defined after them.
    template <typename C, typename Cpp> void Record(const C& c, Cpp& cpp) const;
};

// The mirror of IntoCpp, with the same member names and the same argument order, C side first,
// although the writing now goes to the first argument. That is what lets a single list serve both
// directions. The const on the class side makes a write in the wrong direction a compile error.
struct IntoC {
    template <typename C, typename Cpp> void Number(C& c, const Cpp& cpp) const
    {
        c = static_cast<C>(cpp);
    }
    // Writes exactly 1 or 0, so a C flag that came in as 2 goes back out as 1.
    void Flag(BOOL& c, const bool& cpp) const { c = cpp ? 1 : 0; }
    // A negative speed wraps to a large unsigned number, -1 to 0xFFFFFFFF, and BusSpeedOf undoes
    // this by reading the value as signed again. No check is needed here, as each speed fits in
    // the C number.
    void Speed(uint32_t& c, const BusSpeed& cpp) const { c = static_cast<uint32_t>(cpp); }
    void Text(char (&c)[kTextSize], const char (&cpp)[kTextSize]) const { CopyText(c, cpp); }
    template <typename T, size_t N> void Array(T (&c)[N], const T (&cpp)[N]) const
    {
        std::memcpy(c, cpp, sizeof(c));
    }
    template <typename C, typename Cpp> void Record(C& c, const Cpp& cpp) const;
};

// Pairs fields by name, so the layouts of the two records need not match. The reserved words are
// left out on purpose: neither direction reads or writes them. A field added to both records needs
// a line here and one in the matching Walk of the test, or it is silently not converted.
template <typename Copy, typename C, typename Cpp> void ConfigFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.bufferCount, cpp.bufferCount);
    copy.Number(c.imageNotificationCount, cpp.imageNotificationCount);
    copy.Number(c.minImageNotificationCount, cpp.minImageNotificationCount);
    copy.Number(c.grabTimeout, cpp.grabTimeout);
    copy.Number(c.grabMode, cpp.grabMode);
    copy.Flag(c.highPerformanceRetrieve, cpp.highPerformanceRetrieve);
    copy.Number(c.isochronousBusSpeed, cpp.isochronousBusSpeed);
    copy.Number(c.asynchronousBusSpeed, cpp.asynchronousBusSpeed);
    copy.Number(c.bandwidthAllocation, cpp.bandwidthAllocation);
    copy.Number(c.asyncRetries, cpp.asyncRetries);
    copy.Number(c.asyncTimeout, cpp.asyncTimeout);
}

// Types, flags and numbers go over one by one; the two texts follow the rule of CopyText and
// always end up terminated in the destination.
template <typename Copy, typename C, typename Cpp>
void PropertyInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.type, cpp.type);
    copy.Flag(c.present, cpp.present);
    copy.Flag(c.autoSupported, cpp.autoSupported);
    copy.Flag(c.manualSupported, cpp.manualSupported);
    copy.Flag(c.onOffSupported, cpp.onOffSupported);
    copy.Flag(c.onePushSupported, cpp.onePushSupported);
    copy.Flag(c.absValSupported, cpp.absValSupported);
    copy.Flag(c.readOutSupported, cpp.readOutSupported);
    copy.Number(c.min, cpp.min);
    copy.Number(c.max, cpp.max);
    copy.Number(c.absMin, cpp.absMin);
    copy.Number(c.absMax, cpp.absMax);
    copy.Text(c.pUnits, cpp.pUnits);
    copy.Text(c.pUnitAbbr, cpp.pUnitAbbr);
}

// No flag decides whether a value is copied: valueA, valueB and absValue all go over whatever
// absControl says, and choosing between them is left to the reader of the record.
template <typename Copy, typename C, typename Cpp> void PropertyFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.type, cpp.type);
    copy.Flag(c.present, cpp.present);
    copy.Flag(c.absControl, cpp.absControl);
    copy.Flag(c.onePush, cpp.onePush);
    copy.Flag(c.onOff, cpp.onOff);
    copy.Flag(c.autoManualMode, cpp.autoManualMode);
    copy.Number(c.valueA, cpp.valueA);
    copy.Number(c.valueB, cpp.valueB);
    copy.Number(c.absValue, cpp.absValue);
}

// The two masks go over as whole numbers; their bits are not looked at here. The flags become bool
// or BOOL one at a time.
template <typename Copy, typename C, typename Cpp>
void TriggerModeInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Flag(c.present, cpp.present);
    copy.Flag(c.readOutSupported, cpp.readOutSupported);
    copy.Flag(c.onOffSupported, cpp.onOffSupported);
    copy.Flag(c.polaritySupported, cpp.polaritySupported);
    copy.Flag(c.valueReadable, cpp.valueReadable);
    copy.Number(c.sourceMask, cpp.sourceMask);
    copy.Flag(c.softwareTriggerSupported, cpp.softwareTriggerSupported);
    copy.Number(c.modeMask, cpp.modeMask);
}

// Source, mode and parameter pass as they are given. Whether a camera offers them is told by the
// masks of the info record, which this conversion does not consult.
template <typename Copy, typename C, typename Cpp> void TriggerModeFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Flag(c.onOff, cpp.onOff);
    copy.Number(c.polarity, cpp.polarity);
    copy.Number(c.source, cpp.source);
    copy.Number(c.mode, cpp.mode);
    copy.Number(c.parameter, cpp.parameter);
}

// Describes what a strobe source can do; the limits minValue and maxValue are carried along but
// not applied to anything here.
template <typename Copy, typename C, typename Cpp> void StrobeInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.source, cpp.source);
    copy.Flag(c.present, cpp.present);
    copy.Flag(c.readOutSupported, cpp.readOutSupported);
    copy.Flag(c.onOffSupported, cpp.onOffSupported);
    copy.Flag(c.polaritySupported, cpp.polaritySupported);
    copy.Number(c.minValue, cpp.minValue);
    copy.Number(c.maxValue, cpp.maxValue);
}

// Delay and duration keep their numbers: the conversion changes types, not units.
template <typename Copy, typename C, typename Cpp>
void StrobeControlFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.source, cpp.source);
    copy.Flag(c.onOff, cpp.onOff);
    copy.Number(c.polarity, cpp.polarity);
    copy.Number(c.delay, cpp.delay);
    copy.Number(c.duration, cpp.duration);
}

// All thirteen fields are plain numbers to the visitor, the pixel format masks included. Steps and
// limits are passed on without being compared with one another.
template <typename Copy, typename C, typename Cpp> void Format7InfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.mode, cpp.mode);
    copy.Number(c.maxWidth, cpp.maxWidth);
    copy.Number(c.maxHeight, cpp.maxHeight);
    copy.Number(c.leftStep, cpp.leftStep);
    copy.Number(c.topStep, cpp.topStep);
    copy.Number(c.widthStep, cpp.widthStep);
    copy.Number(c.heightStep, cpp.heightStep);
    copy.Number(c.pixelFormats, cpp.pixelFormats);
    copy.Number(c.vendorPixelFormats, cpp.vendorPixelFormats);
    copy.Number(c.packetSize, cpp.packetSize);
    copy.Number(c.packetUnit, cpp.packetUnit);
    copy.Number(c.maxPacketSize, cpp.maxPacketSize);
    copy.Number(c.percentage, cpp.percentage);
}

// The position, size and format are copied independently, so a setting that does not fit the steps
// of Format7Info arrives as it was and is not rounded.
template <typename Copy, typename C, typename Cpp>
void Format7ImageSettingsFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.mode, cpp.mode);
    copy.Number(c.left, cpp.left);
    copy.Number(c.top, cpp.top);
    copy.Number(c.width, cpp.width);
    copy.Number(c.height, cpp.height);
    copy.Number(c.pixelFormat, cpp.pixelFormat);
}

template <typename Copy, typename C, typename Cpp>
void Format7PacketInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.recommendedBytesPerPacket, cpp.recommendedBytesPerPacket);
    copy.Number(c.maxBytesPerPacket, cpp.maxBytesPerPacket);
    copy.Number(c.unitBytesPerPacket, cpp.unitBytesPerPacket);
}

// The sizes are copied even when supported is off, so the destination mirrors the source and does
// not fall back to zeros.
template <typename Copy, typename C, typename Cpp> void LUTDataFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Flag(c.supported, cpp.supported);
    copy.Flag(c.enabled, cpp.enabled);
    copy.Number(c.numBanks, cpp.numBanks);
    copy.Number(c.numChannels, cpp.numChannels);
    copy.Number(c.inputBitDepth, cpp.inputBitDepth);
    copy.Number(c.outputBitDepth, cpp.outputBitDepth);
    copy.Number(c.numEntries, cpp.numEntries);
}

// Reached in two ways: directly from its own ToCpp and ToC, and through NestedFields for each
// member of the embedded image information.
template <typename Copy, typename C, typename Cpp>
void EmbeddedPropertyFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Flag(c.available, cpp.available);
    copy.Flag(c.onOff, cpp.onOff);
}

// Ten members of the same record type. Each Record call goes to NestedFields and from there to
// EmbeddedPropertyFields, with the direction unchanged.
template <typename Copy, typename C, typename Cpp>
void EmbeddedInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Record(c.timestamp, cpp.timestamp);
    copy.Record(c.gain, cpp.gain);
    copy.Record(c.shutter, cpp.shutter);
    copy.Record(c.brightness, cpp.brightness);
    copy.Record(c.exposure, cpp.exposure);
    copy.Record(c.whiteBalance, cpp.whiteBalance);
    copy.Record(c.frameCounter, cpp.frameCounter);
    copy.Record(c.strobePattern, cpp.strobePattern);
    copy.Record(c.GPIOPinState, cpp.GPIOPinState);
    copy.Record(c.ROIPosition, cpp.ROIPosition);
}

// Each part is copied by itself, with no carry from one to the next. CameraStats uses this list as
// well, for its cycleTime.
template <typename Copy, typename C, typename Cpp> void TimeStampFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.seconds, cpp.seconds);
    copy.Number(c.microSeconds, cpp.microSeconds);
    copy.Number(c.cycleSeconds, cpp.cycleSeconds);
    copy.Number(c.cycleCount, cpp.cycleCount);
    copy.Number(c.cycleOffset, cpp.cycleOffset);
}

// Walked towards C only, by ToC for CameraStats, though it is written like the other lists so that
// it can use the same visitor.
template <typename Copy, typename C, typename Cpp> void CameraStatsFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.imagesDropped, cpp.imagesDropped);
    copy.Number(c.imagesCorrupt, cpp.imagesCorrupt);
    copy.Number(c.transmitFailures, cpp.transmitFailures);
    copy.Number(c.imagesSkipped, cpp.imagesSkipped);
    copy.Number(c.registerReadFailures, cpp.registerReadFailures);
    copy.Number(c.registerWriteFailures, cpp.registerWriteFailures);
    copy.Number(c.phyPortCounterSum, cpp.phyPortCounterSum);
    copy.Flag(c.cameraPowered, cpp.cameraPowered);
    // Copies the whole array and not just the first numVoltages elements, so the elements behind
    // the count are carried over too. The same holds for currents and numCurrents.
    copy.Array(c.voltages, cpp.voltages);
    copy.Number(c.numVoltages, cpp.numVoltages);
    copy.Array(c.currents, cpp.currents);
    copy.Number(c.numCurrents, cpp.numCurrents);
    copy.Number(c.temperature, cpp.temperature);
    copy.Number(c.reg12E0Value, cpp.reg12E0Value);
    copy.Number(c.reg12E4Value, cpp.reg12E4Value);
    copy.Record(c.cycleTime, cpp.cycleTime);
    copy.Number(c.resendPacketsRequested, cpp.resendPacketsRequested);
    copy.Number(c.resendPacketsReceived, cpp.resendPacketsReceived);
}

// Holds five texts, each cut separately to 511 characters if it fills its field; a long one cannot
// spill into its neighbour.
template <typename Copy, typename C, typename Cpp> void SystemInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.osType, cpp.osType);
    copy.Text(c.osDescription, cpp.osDescription);
    copy.Number(c.platformCode, cpp.platformCode);
    copy.Number(c.memorySizeMB, cpp.memorySizeMB);
    copy.Text(c.cpuDescription, cpp.cpuDescription);
    copy.Number(c.numCpuCores, cpp.numCpuCores);
    copy.Text(c.platformText1, cpp.platformText1);
    copy.Text(c.platformText2, cpp.platformText2);
    copy.Text(c.platformText3, cpp.platformText3);
    copy.Number(c.platformValue1, cpp.platformValue1);
    copy.Number(c.platformValue2, cpp.platformValue2);
}

// Four independent numbers; type may be an enumeration on one side, which Number covers with its
// cast.
template <typename Copy, typename C, typename Cpp> void VersionFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.major, cpp.major);
    copy.Number(c.minor, cpp.minor);
    copy.Number(c.type, cpp.type);
    copy.Number(c.build, cpp.build);
}

// The value is carried over as it is, even when it lies outside lowerLimit to upperLimit; the
// limits are only data here.
template <typename Copy, typename C, typename Cpp>
void GigEPropertyFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.propertyCode, cpp.propertyCode);
    copy.Flag(c.readable, cpp.readable);
    copy.Flag(c.writable, cpp.writable);
    copy.Number(c.lowerLimit, cpp.lowerLimit);
    copy.Number(c.upperLimit, cpp.upperLimit);
    copy.Number(c.propertyValue, cpp.propertyValue);
}

template <typename Copy, typename C, typename Cpp>
void StreamChannelFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.interfaceIndex, cpp.interfaceIndex);
    copy.Number(c.hostPort, cpp.hostPort);
    copy.Flag(c.doNotFragment, cpp.doNotFragment);
    copy.Number(c.packetSize, cpp.packetSize);
    copy.Number(c.packetDelay, cpp.packetDelay);
    // An address is a record of its own and ends in the last branch of NestedFields, which copies
    // the octets in their order.
    copy.Record(c.destinationAddress, cpp.destinationAddress);
    copy.Number(c.sourcePort, cpp.sourcePort);
}

// Shares the names asyncRetries and asyncTimeout with ConfigFields but belongs to another record;
// a change to one list does not affect the other.
template <typename Copy, typename C, typename Cpp> void GigEConfigFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Flag(c.packetResend, cpp.packetResend);
    copy.Number(c.asyncRetries, cpp.asyncRetries);
    copy.Number(c.asyncTimeout, cpp.asyncTimeout);
}

// Gives the largest size and the steps; ImageSettingsFields below carries the chosen values and
// does not check them against these.
template <typename Copy, typename C, typename Cpp>
void ImageSettingsInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.maxWidth, cpp.maxWidth);
    copy.Number(c.maxHeight, cpp.maxHeight);
    copy.Number(c.offsetStepX, cpp.offsetStepX);
    copy.Number(c.offsetStepY, cpp.offsetStepY);
    copy.Number(c.sizeStepX, cpp.sizeStepX);
    copy.Number(c.sizeStepY, cpp.sizeStepY);
    copy.Number(c.pixelFormats, cpp.pixelFormats);
}

template <typename Copy, typename C, typename Cpp>
void ImageSettingsFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.offsetX, cpp.offsetX);
    copy.Number(c.offsetY, cpp.offsetY);
    copy.Number(c.imageWidth, cpp.imageWidth);
    copy.Number(c.imageHeight, cpp.imageHeight);
    copy.Number(c.pixelFormat, cpp.pixelFormat);
}

// Used for the record by itself and for the configROM member of the camera information, so a
// change here shows in both.
template <typename Copy, typename C, typename Cpp> void ConfigROMFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.nodeVendorId, cpp.nodeVendorId);
    copy.Number(c.chipIdHigh, cpp.chipIdHigh);
    copy.Number(c.chipIdLow, cpp.chipIdLow);
    copy.Number(c.unitSpecId, cpp.unitSpecId);
    copy.Number(c.unitSwVersion, cpp.unitSwVersion);
    copy.Number(c.unitSubSwVersion, cpp.unitSubSwVersion);
    copy.Number(c.vendorUniqueInfo0, cpp.vendorUniqueInfo0);
    copy.Number(c.vendorUniqueInfo1, cpp.vendorUniqueInfo1);
    copy.Number(c.vendorUniqueInfo2, cpp.vendorUniqueInfo2);
    copy.Number(c.vendorUniqueInfo3, cpp.vendorUniqueInfo3);
    copy.Text(c.keyword, cpp.keyword);
}

/// Every field of the camera information that both directions convert: all
/// but the last three numbers of the GigE fields.
template <typename Copy, typename C, typename Cpp> void CameraInfoFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.serialNumber, cpp.serialNumber);
    copy.Number(c.interfaceType, cpp.interfaceType);
    copy.Number(c.driverType, cpp.driverType);
    copy.Flag(c.isColorCamera, cpp.isColorCamera);
    copy.Text(c.modelName, cpp.modelName);
    copy.Text(c.vendorName, cpp.vendorName);
    copy.Text(c.sensorInfo, cpp.sensorInfo);
    copy.Text(c.sensorResolution, cpp.sensorResolution);
    copy.Text(c.driverName, cpp.driverName);
    copy.Text(c.firmwareVersion, cpp.firmwareVersion);
    copy.Text(c.firmwareBuildTime, cpp.firmwareBuildTime);
    // Uses Speed and not Number: towards the class a value such as 14 becomes
    // BUSSPEED_SPEED_UNKNOWN instead of an enumeration value that does not exist.
    copy.Speed(c.maxBusSpeed, cpp.maxBusSpeed);
    copy.Number(c.bayerTileFormat, cpp.bayerTileFormat);
    // By meaning: the two records hold these three in opposite orders.
    copy.Number(c.hostLinkSpeed, cpp.hostLinkSpeed);
    copy.Number(c.nodeNumber, cpp.nodeNumber);
    copy.Number(c.busNumber, cpp.busNumber);
    copy.Number(c.iidcVersion, cpp.iidcVersion);
    copy.Record(c.configROM, cpp.configROM);
    copy.Number(c.gigEVersionMajor, cpp.gigEVersionMajor);
    copy.Number(c.gigEVersionMinor, cpp.gigEVersionMinor);
    copy.Text(c.userDefinedName, cpp.userDefinedName);
    copy.Text(c.firstURL, cpp.firstURL);
    copy.Text(c.secondURL, cpp.secondURL);
    // The four addresses stay in octet form; each goes through NestedFields as a record.
    copy.Record(c.macAddress, cpp.macAddress);
    copy.Record(c.ipAddress, cpp.ipAddress);
    copy.Record(c.subnetMask, cpp.subnetMask);
    copy.Record(c.defaultGateway, cpp.defaultGateway);
}

// Kept apart because only the conversion towards C walks it. Moved into CameraInfoFields, these
// three numbers would also be overwritten in the class record by ToCpp, which has to leave them as
// they are.
template <typename Copy, typename C, typename Cpp>
void CameraInfoTailFields(Copy copy, C& c, Cpp& cpp)
{
    copy.Number(c.controlChannelPrivilege, cpp.controlChannelPrivilege);
    copy.Number(c.primaryApplicationIPAddress, cpp.primaryApplicationIPAddress);
    copy.Number(c.primaryApplicationPort, cpp.primaryApplicationPort);
}

// Nested records: converted by their own list at their place in the order.
template <typename Copy, typename C, typename Cpp> void NestedFields(Copy copy, C& c, Cpp& cpp);

// Passes itself on as the visitor, so a nested record is converted in the same direction as the
// one around it.
template <typename C, typename Cpp> void IntoCpp::Record(const C& c, Cpp& cpp) const
{
    NestedFields(*this, c, cpp);
}

template <typename C, typename Cpp> void IntoC::Record(C& c, const Cpp& cpp) const
{
    NestedFields(*this, c, cpp);
}

// Chooses the list by the type of the C record; the class record has to be its partner. A new kind
// of nested record needs a branch here, otherwise it falls to the last one and compiles only if it
// has octets.
template <typename Copy, typename C, typename Cpp> void NestedFields(Copy copy, C& c, Cpp& cpp)
{
    using Plain = std::remove_const_t<C>;
    // Plain has its const removed because IntoCpp passes the C record as const, and a const type
    // would match none of these names. The choice must be made at compile time: with an ordinary
    // if, the branch that uses octets would have to compile for records without that member.
    if constexpr (std::is_same_v<Plain, _qv2EmbeddedImageInfoProperty>) {
        EmbeddedPropertyFields(copy, c, cpp);
    } else if constexpr (std::is_same_v<Plain, _qv2TimeStamp>) {
        TimeStampFields(copy, c, cpp);
    } else if constexpr (std::is_same_v<Plain, _qv2ConfigROM>) {
        ConfigROMFields(copy, c, cpp);
    } else {
        // The addresses: byte for byte, no change of byte order.
        copy.Array(c.octets, cpp.octets);
    }
}

}  // namespace

// Like the conversions below, takes the source first and the destination second, and follows both
// pointers at once, so neither may be null. The destination is not cleared beforehand.
void Translate::ToCpp(const _qv2Config* from, QV2Config* to)
{
    ConfigFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const QV2Config* from, _qv2Config* to)
{
    // The arguments change places here: the list expects the C record first, and in this direction
    // that is the destination.
    ConfigFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2PropertyInfo* from, PropertyInfo* to)
{
    PropertyInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const PropertyInfo* from, _qv2PropertyInfo* to)
{
    PropertyInfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _Property* from, Property* to)
{
    PropertyFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const Property* from, _Property* to)
{
    PropertyFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2TriggerModeInfo* from, TriggerModeInfo* to)
{
    TriggerModeInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const TriggerModeInfo* from, _qv2TriggerModeInfo* to)
{
    TriggerModeInfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2TriggerMode* from, TriggerMode* to)
{
    TriggerModeFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const TriggerMode* from, _qv2TriggerMode* to)
{
    TriggerModeFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2StrobeInfo* from, StrobeInfo* to)
{
    StrobeInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const StrobeInfo* from, _qv2StrobeInfo* to)
{
    StrobeInfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2StrobeControl* from, StrobeControl* to)
{
    StrobeControlFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const StrobeControl* from, _qv2StrobeControl* to)
{
    StrobeControlFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2Format7Info* from, Format7Info* to)
{
    Format7InfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const Format7Info* from, _qv2Format7Info* to)
{
    Format7InfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2Format7ImageSettings* from, Format7ImageSettings* to)
{
    Format7ImageSettingsFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const Format7ImageSettings* from, _qv2Format7ImageSettings* to)
{
    Format7ImageSettingsFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2Format7PacketInfo* from, Format7PacketInfo* to)
{
    Format7PacketInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const Format7PacketInfo* from, _qv2Format7PacketInfo* to)
{
    Format7PacketInfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2LUTData* from, LUTData* to)
{
    LUTDataFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const LUTData* from, _qv2LUTData* to)
{
    LUTDataFields(IntoC{}, *to, *from);
}
// Serves callers that hold a single property; inside the full record the same list is reached
// through NestedFields.
void Translate::ToCpp(const _qv2EmbeddedImageInfoProperty* from, EmbeddedImageInfoProperty* to)
{
    EmbeddedPropertyFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const EmbeddedImageInfoProperty* from, _qv2EmbeddedImageInfoProperty* to)
{
    EmbeddedPropertyFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2EmbeddedImageInfo* from, EmbeddedImageInfo* to)
{
    EmbeddedInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const EmbeddedImageInfo* from, _qv2EmbeddedImageInfo* to)
{
    EmbeddedInfoFields(IntoC{}, *to, *from);
}
// One array is all there is to convert, so the visitor is used directly without a list. Only this
// direction is defined.
void Translate::ToC(const ImageMetadata* from, _qv2ImageMetadata* to)
{
    IntoC{}.Array(to->embeddedValues, from->embeddedValues);
}
void Translate::ToCpp(const _qv2TimeStamp* from, TimeStamp* to)
{
    TimeStampFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const TimeStamp* from, _qv2TimeStamp* to)
{
    TimeStampFields(IntoC{}, *to, *from);
}
// The option records convert towards the class only, so there is no second direction to share a
// list with and the fields are assigned here by hand.
void Translate::ToCpp(const _qv2PNGOption* from, PNGOption* to)
{
    to->interlaced = from->interlaced != 0;
    // Passed on as given; no limit is applied to the level at this point.
    to->compressionLevel = from->compressionLevel;
}
void Translate::ToCpp(const _qv2PPMOption* from, PPMOption* to)
{
    to->binaryFile = from->binaryFile != 0;
}
// Same shape as the conversion above, but for a different pair of types, so each needs its own
// overload.
void Translate::ToCpp(const _qv2PGMOption* from, PGMOption* to)
{
    to->binaryFile = from->binaryFile != 0;
}
void Translate::ToCpp(const _qv2TIFFOption* from, TIFFOption* to)
{
    // The C record holds a plain number where the class has its own enumeration, hence the
    // explicit cast; the number itself is unchanged.
    to->compression = static_cast<TIFFOption::CompressionMethod>(from->compression);
}
void Translate::ToCpp(const _qv2JPEGOption* from, JPEGOption* to)
{
    // Follows the same flag rule as IntoCpp::Flag: any non-zero value means on.
    to->progressive = from->progressive != 0;
    to->quality = from->quality;
}
void Translate::ToCpp(const _qv2JPG2Option* from, JPG2Option* to)
{
    to->quality = from->quality;
}
// Statistics travel towards C only. The nested cycle time is converted along with the rest through
// the visitor's Record.
void Translate::ToC(const CameraStats* from, _qv2CameraStats* to)
{
    CameraStatsFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2SystemInfo* from, SystemInfo* to)
{
    SystemInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const SystemInfo* from, _qv2SystemInfo* to)
{
    SystemInfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2Version* from, QV2Version* to)
{
    VersionFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const QV2Version* from, _qv2Version* to)
{
    VersionFields(IntoC{}, *to, *from);
}
// Needs no list of its own: the type matches none of the named branches in NestedFields and so
// reaches the one that copies octets.
void Translate::ToCpp(const _qv2MACAddress* from, MACAddress* to)
{
    NestedFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const MACAddress* from, _qv2MACAddress* to)
{
    NestedFields(IntoC{}, *to, *from);
}
// Takes the same branch as the MAC address: the first octet stays the first, whatever the byte
// order of the machine.
void Translate::ToCpp(const _qv2IPAddress* from, IPAddress* to)
{
    NestedFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const IPAddress* from, _qv2IPAddress* to)
{
    NestedFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2GigEProperty* from, GigEProperty* to)
{
    GigEPropertyFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const GigEProperty* from, _qv2GigEProperty* to)
{
    GigEPropertyFields(IntoC{}, *to, *from);
}
// Converts the destination address inside the record too, so callers need no separate call for it.
void Translate::ToCpp(const _qv2GigEStreamChannel* from, GigEStreamChannel* to)
{
    StreamChannelFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const GigEStreamChannel* from, _qv2GigEStreamChannel* to)
{
    StreamChannelFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2GigEConfig* from, GigEConfig* to)
{
    GigEConfigFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const GigEConfig* from, _qv2GigEConfig* to)
{
    GigEConfigFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2GigEImageSettingsInfo* from, GigEImageSettingsInfo* to)
{
    ImageSettingsInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const GigEImageSettingsInfo* from, _qv2GigEImageSettingsInfo* to)
{
    ImageSettingsInfoFields(IntoC{}, *to, *from);
}
void Translate::ToCpp(const _qv2GigEImageSettings* from, GigEImageSettings* to)
{
    ImageSettingsFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const GigEImageSettings* from, _qv2GigEImageSettings* to)
{
    ImageSettingsFields(IntoC{}, *to, *from);
}
// The same fields are converted again when the record is part of the camera information; this
// overload is for the record alone.
void Translate::ToCpp(const _qv2ConfigROM* from, ConfigROM* to)
{
    ConfigROMFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const ConfigROM* from, _qv2ConfigROM* to)
{
    ConfigROMFields(IntoC{}, *to, *from);
}
// Leaves controlChannelPrivilege, primaryApplicationIPAddress and primaryApplicationPort of the
// destination untouched: whatever the class record held there before the call is still there after
// it.
void Translate::ToCpp(const _qv2CameraInfo* from, CameraInfo* to)
{
    CameraInfoFields(IntoCpp{}, *from, *to);
}
void Translate::ToC(const CameraInfo* from, _qv2CameraInfo* to)
{
    CameraInfoFields(IntoC{}, *to, *from);
    // Adds the three numbers that the shared list leaves out. The two calls write different
    // fields, so their order does not matter, but without this one the C caller would find old
    // contents in those fields.
    CameraInfoTailFields(IntoC{}, *to, *from);
}
