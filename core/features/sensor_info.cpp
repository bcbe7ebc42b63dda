// The sensor description and resolution of a camera (the Info operations
// behind CameraInfo's two sensor texts): by the sensor-name registers, by
// fixed texts per family, or by one of the sensor tables with a key and
// colour that each family reads from its own registers.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/error/internal_error.h"
#include "core/features/info.h"
#include "core/features/sensor_tables.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Info";

// Sixteen consecutive quadlets, 0x5020 to 0x505C, hold up to 64 characters of name.
constexpr uint32_t kSensorNameRegister = 0x5020;
constexpr uint32_t kSensorNameQuadlets = 16;

// Says whether and when the board version is read. Any accepts whatever is read, Listed refuses a
// board outside acceptedBoards, and AnyAfterColour puts the read after the colour lookup, so a
// colour failure is the one reported when both would fail.
enum class BoardCheck { None, Any, AnyAfterColour, Listed };

// How one family's sensor reader finds its table row.
struct SensorReader {
    int family;
    BoardCheck board;
    std::initializer_list<uint32_t> acceptedBoards;  // bits 31-20; Listed only
    bool readsSensorType;
    // May name another family: a reader that uses another family's sensor table can also use its
    // colour lookup, as kFamilyStrandel does with kFamilySaltrave.
    int colourFamily;  // the family whose colour type is looked up; -1: either
};

// One row per family. A family added here also needs its own case in KeyAndTable, or it falls into
// the default there and is looked up in the Orbisca5 table.
const SensorReader kReaders[] = {
    {kFamilyVelmora, BoardCheck::Any, {}, false, -1},
    {kFamilyKarvex, BoardCheck::Listed, {10}, true, kFamilyKarvex},
    {kFamilyPirnak, BoardCheck::None, {}, true, -1},
    {kFamilyVelmoraExpress, BoardCheck::None, {}, false, kFamilyVelmoraExpress},
    {kFamilyVelmora2, BoardCheck::None, {}, true, -1},
    {kFamilyPirnak2, BoardCheck::Listed, {25, 33, 36, 43, 80, 83}, true, -1},
    {kFamilyGlimseyMV, BoardCheck::AnyAfterColour, {}, false, kFamilyGlimseyMV},
    {kFamilySaltrave, BoardCheck::Listed, {31, 34, 39, 55, 65}, true, kFamilySaltrave},
    {kFamilySaltrave3, BoardCheck::Listed, {65}, true, -1},
    {kFamilyOrbisca3, BoardCheck::Listed, {37}, true, kFamilyOrbisca3},
    {kFamilyQuorrel, BoardCheck::None, {}, false, kFamilyQuorrel},
    {kFamilyQuorrel3, BoardCheck::Listed, {66, 70, 76}, true, -1},
    {kFamilyStrandel, BoardCheck::Listed, {34}, true, kFamilySaltrave},
    {kFamilyQtn2, BoardCheck::Listed, {54}, true, kFamilySaltrave},
    {kFamilyQtn3, BoardCheck::Listed, {72}, true, kFamilySaltrave},
    {kFamilyPirnak3,
     BoardCheck::Listed,
     {33, 36, 40, 41, 42, 43, 47, 50, 52, 57, 62, 63, 64, 66, 82},
     true,
     -1},
    {kFamilyNerith, BoardCheck::Listed, {66, 70, 75}, true, -1},
    {kFamilyOrbisca5, BoardCheck::Listed, {60, 88}, true, kFamilyOrbisca5},
};

bool Contains(std::initializer_list<uint32_t> values, uint32_t value)
{
    for (uint32_t v : values) {
        if (v == value) {
            return true;
        }
    }
    return false;
}

// The key and table of a family's reader from its board version and sensor type.
void KeyAndTable(int family, uint32_t board, uint32_t sensorType, uint32_t* key, SensorTable* table)
{
    // The same bits 31-20 that acceptedBoards lists: board 0x2918FFF gives 0x29, which is 41.
    const uint32_t bv = board >> 20;
    switch (family) {
    case kFamilyVelmora:
        *key = board & 0xF;
        *table = SensorTable::Velmora;
        return;
    case kFamilyKarvex:
        *key = sensorType >> 20;
        *table = SensorTable::Karvex;
        return;
    case kFamilyPirnak:
        *key = sensorType & 0xF;
        *table = SensorTable::Pirnak;
        return;
    // Neither the board nor the sensor type is read for this family, so the key is fixed and the
    // colour is left to tell the rows apart.
    case kFamilyVelmoraExpress:
        *key = 0;
        *table = SensorTable::VelmoraExpress;
        return;
    case kFamilyVelmora2:
        *key = sensorType & 0xF;
        *table = SensorTable::Velmora2;
        return;
    // Board 43 has a table of its own and a different key layout. A sensor type of 0x12345678
    // becomes 0x345678 on board 43 and 0x12300008, the top 12 and lowest 4 bits, on the other
    // boards.
    case kFamilyPirnak2:
        *key = bv == 43 ? sensorType & 0xFFFFFF : sensorType & 0xFFF0000F;
        *table = bv == 43 ? SensorTable::Pirnak2B : SensorTable::Pirnak2A;
        return;
    case kFamilyGlimseyMV:
        *key = board & 0xFFF;
        *table = SensorTable::GlimseyMV;
        return;
    // The list in kReaders has let through only 31, 34, 39, 55 and 65, so the last choice stands
    // for 65. Boards 31 and 55 use the top 12 bits as key, the others the whole word.
    case kFamilySaltrave:
        *key = (bv == 31 || bv == 55) ? sensorType >> 20 : sensorType;
        *table = (bv == 31 || bv == 55) ? SensorTable::SaltraveA
                 : bv == 34             ? SensorTable::SaltraveB
                 : bv == 39             ? SensorTable::SaltraveC
                                        : SensorTable::SaltraveD;
        return;
    // The mask drops bits 31-28: 0xF1234567 and 0x01234567 give the same key.
    case kFamilySaltrave3:
        *key = sensorType & 0xFFFFFFF;
        *table = SensorTable::Saltrave3;
        return;
    case kFamilyOrbisca3:
        *key = sensorType >> 20;
        *table = SensorTable::Orbisca3;
        return;
    case kFamilyQuorrel:
        *key = 0;
        *table = SensorTable::Quorrel;
        return;
    case kFamilyQuorrel3:
        *key = sensorType & 0xFFFFFFF;
        *table = SensorTable::Quorrel3;
        return;
    case kFamilyStrandel:
        *key = sensorType >> 20;
        *table = SensorTable::SaltraveA;
        return;
    case kFamilyQtn2:
    case kFamilyQtn3:
        *key = sensorType;
        *table = SensorTable::SaltraveB;
        return;
    // Here the whole board word is compared, because bits 31-20 are not enough: 0x3426FFF and
    // 0x3406FFF are both board 52, but the first uses Pirnak3B and the second Pirnak3C.
    case kFamilyPirnak3:
        if (Contains({0x2918FFF, 0x3E08FFF, 0x2F08FFF, 0x3F08FFF}, board)) {
            *key = sensorType & 0xFFFFFFF;
            *table = SensorTable::Pirnak3A;
        } else if (Contains({0x3426FFF, 0x4D06FFF, 0x3416FFF, 0x3436FFF}, board)) {
            *key = sensorType;
            *table = SensorTable::Pirnak3B;
        } else {
            *key = sensorType & 0xFFFFFF;
            *table = SensorTable::Pirnak3C;
        }
        return;
    case kFamilyNerith:
        *key = sensorType & 0xFFFFFFF;
        *table = SensorTable::Nerith;
        return;
    default:  // kFamilyOrbisca5
        *key = sensorType >> 20;
        *table = SensorTable::Orbisca5;
        return;
    }
}

}  // namespace

// Tries the sources in order: the camera's own name registers, fixed texts that need no register
// access, then, once the camera has answered a read, the fixed or table texts of the family. Both
// buffers must be able to hold a text of kTextSize.
Error Info::GetSensorInfo(int family, char* sensorInfo, char* sensorResolution,
                          InterfaceType interfaceType)
{
    if (sensorInfo == nullptr || sensorResolution == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter set to NULL.");
    }
    // Families whose cameras can hold the sensor name themselves. kFamilyPirnak3 counts only when
    // it is not on IEEE 1394; there it goes straight to its table.
    const bool namesItsSensor =
        family == kFamilySaltrave3 || family == kFamilyQuorrel3 || family == kFamilyQtn3 ||
        family == kFamilyNerith ||
        (family == kFamilyPirnak3 && interfaceType != InterfaceType::Ieee1394);
    if (namesItsSensor) {
        char name[kSensorNameQuadlets * 4 + 1];
        // A failed read is not reported: control falls through to the table lookup as if the
        // camera had no name registers.
        if (ReadSensorNameRegisters(name, interfaceType) == ErrorType::Ok) {
            SetText(sensorInfo, name);
            GetSensorResolution(sensorResolution);
            return InternalError(ErrorType::Ok);
        }
    }
    if (family == kFamilyGlimsey || family == kFamilyVeno) {
        SetText(sensorInfo, "640x480");
        SetText(sensorResolution, "640x480");
        return InternalError(ErrorType::Ok);
    }
    // The value is not needed here; the read checks that the camera answers.
    uint32_t sensorType = 0;
    const Error answered = GetSensorType(&sensorType);
    if (answered != ErrorType::Ok) {
        return QV2_ERROR_WRAP(answered);
    }
    // Relies on the numeric order of the family constants: one numbered at or above
    // kFamilyPartNumber never reaches the switch below.
    if (family >= kFamilyPartNumber) {
        SetText(sensorInfo, "Unknown sensor");
        SetText(sensorResolution, "Unknown sensor");
        return InternalError(ErrorType::Ok);
    }
    switch (family) {
    case kFamilyTovarin:
    case kFamilyTovarin2: {
        bool high = false;
        const Error error = IsHighResolution(family, &high);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, error,
                                   "Could not determine if camera is Hi Res.");
        }
        SetText(sensorInfo, high ? "1024x768" : "640x480");
        SetText(sensorResolution, high ? "1024x768" : "640x480");
        break;
    }
    case kFamilyTovarin3:
        SetText(sensorInfo, "1280x960");
        SetText(sensorResolution, "1280x960");
        break;
    // Unlike the families under default, these two pass a reader failure on to the caller.
    case kFamilyVelmora:
    case kFamilyKarvex: {
        const Error error = ReadFamilySensor(family, sensorInfo, sensorResolution);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, error, "Could not get sensor name.");
        }
        break;
    }
    case kFamilyOrbisca:
    case kFamilyDrumvale:
        SetText(sensorInfo, "");
        SetText(sensorResolution, "");
        break;
    default:
        // These families keep the texts they had when their reader fails.
        ReadFamilySensor(family, sensorInfo, sensorResolution);
        break;
    }
    return InternalError(ErrorType::Ok);
}

// The steps that can fail come first and the texts are written last, so an error leaves both
// buffers as they were. GetSensorInfo depends on this for the families whose errors it ignores.
Error Info::ReadFamilySensor(int family, char* sensorInfo, char* sensorResolution)
{
    const SensorReader* reader = nullptr;
    for (const SensorReader& candidate : kReaders) {
        if (candidate.family == family) {
            reader = &candidate;
        }
    }
    if (reader == nullptr) {
        return QV2_ERROR(ErrorType::NotSupported, "Unsupported camera family %d.", family);
    }
    // Stays 0 when the reader does not need it; the same goes for sensorType below.
    uint32_t board = 0;
    if (reader->board == BoardCheck::Any || reader->board == BoardCheck::Listed) {
        const Error error = GetBoardVersion(&board);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_WRAP(error);
        }
        // An unlisted board is refused before the sensor type is read, since KeyAndTable would
        // otherwise pick a table for it through a catch-all branch.
        if (reader->board == BoardCheck::Listed && !Contains(reader->acceptedBoards, board >> 20)) {
            return QV2_ERROR(ErrorType::NotSupported, "Unsupported board version.");
        }
    }
    uint32_t sensorType = 0;
    if (reader->readsSensorType) {
        const Error error = GetSensorType(&sensorType);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_WRAP(error);
        }
    }
    // Without a colour lookup this stays a wildcard, and the comparison below then accepts rows of
    // either colour.
    int colour = kEitherColour;
    if (reader->colourFamily >= 0) {
        const Error error = GetColorType(reader->colourFamily, &colour);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_CAUSE(ErrorType::Failed, error, "%s",
                                   family == kFamilyGlimseyMV ? "Could not get color type."
                                                              : "Could not get camera type.");
        }
    }
    if (reader->board == BoardCheck::AnyAfterColour) {
        const Error error = GetBoardVersion(&board);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_WRAP(error);
        }
    }
    uint32_t key = 0;
    // Only a starting value; KeyAndTable sets both key and table on every path.
    SensorTable table = SensorTable::Nerith;
    KeyAndTable(family, board, sensorType, &key, &table);

    // Kept when no row matches, which still counts as success.
    const char* found = "Unknown";
    // The first match wins, so in a table a row with a specific key or colour has to stand before
    // a wildcard row that would also match.
    for (const Settings::SensorRowSetting& row : SensorTableRows(table)) {
        // Key -1 marks the end of the table and is tested before the match, so it can never serve
        // as a sensor key.
        if (row.key == -1) {
            break;
        }
        const bool keyMatches = row.key == kAnySensorKey || row.key == static_cast<int32_t>(key);
        const bool colourMatches =
            row.colour == kEitherColour || row.colour == colour || colour == kEitherColour;
        if (keyMatches && colourMatches) {
            found = row.name;
            break;
        }
    }
    SetText(sensorInfo, found);
    GetSensorResolution(sensorResolution);
    return InternalError(ErrorType::Ok);
}

// Bit 1 clear means high resolution: 0x5 gives true and 0x6 gives false. kFamilyTovarin takes the
// bit from the board version, other families from the sensor type. The board version is read in
// both cases, so its failure ends the call for either.
Error Info::IsHighResolution(int family, bool* high)
{
    uint32_t board = 0;
    const Error boardError = GetBoardVersion(&board);
    if (boardError != ErrorType::Ok) {
        return QV2_ERROR_WRAP(boardError);
    }
    if (family == kFamilyTovarin) {
        *high = (board & 2) == 0;
        return InternalError(ErrorType::Ok);
    }
    uint32_t sensorType = 0;
    const Error sensorError = GetSensorType(&sensorType);
    if (sensorError != ErrorType::Ok) {
        return QV2_ERROR_WRAP(sensorError);
    }
    *high = (sensorType & 2) == 0;
    return InternalError(ErrorType::Ok);
}

// The text buffer needs 65 octets, 64 characters and the terminator. It is written only after all
// sixteen reads succeeded.
Error Info::ReadSensorNameRegisters(char* text, InterfaceType interfaceType)
{
    // A GigE camera keeps the characters most significant octet first, the
    // other buses least significant first.
    const bool mostSignificantFirst = interfaceType == InterfaceType::GigE;
    char octets[kSensorNameQuadlets * 4];
    for (uint32_t i = 0; i < kSensorNameQuadlets; ++i) {
        uint32_t quadlet = 0;
        const Error error = ReadRegister(kSensorNameRegister + 4 * i, &quadlet);
        if (error != ErrorType::Ok) {
            return error;
        }
        for (uint32_t b = 0; b < 4; ++b) {
            // Quadlet 0x41424344 reads as ABCD on GigE, where the shifts run 24, 16, 8, 0, and as
            // DCBA on the other buses, where they run 0, 8, 16, 24.
            const uint32_t shift = mostSignificantFirst ? 24 - 8 * b : 8 * b;
            octets[4 * i + b] = static_cast<char>((quadlet >> shift) & 0xFF);
        }
    }
    // A name that fills all 64 octets has no terminator in the registers, so the length is capped
    // at the array size and the terminator added below.
    const size_t length = strnlen(octets, sizeof octets);
    std::memcpy(text, octets, length);
    text[length] = '\0';
    return InternalError(ErrorType::Ok);
}

// Gives no error back: when either read fails the text becomes 0x0, and callers still report
// success.
void Info::GetSensorResolution(char* resolution)
{
    // Format 7 mode 0's largest image is the sensor's (width in bits 31-16,
    // height in 15-0).
    uint32_t csrQuadlets = 0;
    // The first register gives the block's position in quadlets, hence the factor 4 below. The
    // second read depends on it and is skipped when the first fails.
    uint32_t size = 0;
    if (ReadRegister(iidc::kFormat7BlockInquiry0, &csrQuadlets) != ErrorType::Ok ||
        ReadBaseRegister(4 * csrQuadlets + iidc::kFormat7MaxImageSize, &size) != ErrorType::Ok) {
        SetText(resolution, "0x0");
        return;
    }
    // A size word of 0x050003C0 gives 1280x960.
    std::snprintf(resolution, kTextSize, "%ux%u", size >> 16, size & 0xFFFF);
}

}  // namespace Quilvex2
