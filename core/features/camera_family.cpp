// Model family and colour of a camera (the Info operations that identify
// what kind of camera is connected).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/config/settings.h"
#include "core/error/internal_error.h"
#include "core/features/info.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

constexpr char kErrorSource[] = "Info";

// Upper and lower case in a row's name make no difference, since GetCameraFamily lowers both the
// row's name and the model name.
struct FamilyRow {
    const char* name;
    int family;
};

// Searched in order, first match wins: a name that contains another row's
// name stands before it.
const FamilyRow kFamilyRows[] = {
    {"Glimsey MV", kFamilyGlimseyMV},
    {"Glimsey", kFamilyGlimsey},
    {"Velmora Express", kFamilyVelmoraExpress},
    {"Velmora2", kFamilyVelmora2},
    {"Velmora", kFamilyVelmora},
    {"Veno", kFamilyVeno},
    {"Orbisca3", kFamilyOrbisca3},
    {"Orbisca5", kFamilyOrbisca5},
    {"Orbisca", kFamilyOrbisca},
    {"Tovarin XB3", kFamilyTovarin3},
    {"Tovarin3", kFamilyTovarin3},
    {"Tovarin2", kFamilyTovarin2},
    {"Tovarin", kFamilyTovarin},
    {"Karvex", kFamilyKarvex},
    {"Pirnak3", kFamilyPirnak3},
    {"Pirnak2", kFamilyPirnak2},
    {"Pirnak", kFamilyPirnak},
    {"Drumvale", kFamilyDrumvale},
    {"Saltrave3", kFamilySaltrave3},
    {Settings::kFamilyPartNumberSaltrave3, kFamilySaltrave3},
    {"Saltrave", kFamilySaltrave},
    {"SV2", kFamilySaltrave},
    {"Quorrel3", kFamilyQuorrel3},
    {"Quorrel", kFamilyQuorrel},
    {"QTN3", kFamilyQtn3},
    {"QTN2", kFamilyQtn2},
    {"Strandel", kFamilyStrandel},
    {"Nerith", kFamilyNerith},
    {Settings::kFamilyPartNumberNerith, kFamilyNerith},
    {Settings::kFamilyPartNumberPrefix, kFamilyPartNumber},
};

// Colour-coding texts as the camera's register holds them: four ASCII
// characters, the first in the most significant octet.
constexpr uint32_t kBayerCodes[] = {0x52474742, 0x47524247, 0x47425247, 0x42474752};
constexpr uint32_t kMonochromeCodes[] = {0x59383030, 0x59595959};  // "Y800", "YYYY"

constexpr uint32_t kBayerTileMapping = 0x1040;
// Added to the command base in 32 bits: 0xF0000484 with the usual base.
constexpr uint32_t kSecondColourCoding = 0xFF100484;
constexpr uint32_t kBoardVersion = 0x1F24;
constexpr uint32_t kSensorType = 0x1F28;
// Any YUV or RGB mode of format 0, and of formats 1 and 2.
constexpr uint32_t kFormat0ColourModes = 0xF8000000;
// Modes count from the top bit: 0xD8 is 1101 1000, so modes 0, 1, 3 and 4 are tested, the YUV and
// RGB modes of these formats. Mode 2 and modes 5 to 7 are monochrome and left out.
constexpr uint32_t kFormat12ColourModes = 0xD8000000;

// Takes at most kTextSize - 1 characters, so a longer text is cut there. tolower is defined only
// for unsigned char values and EOF, hence the lambda's parameter type.
std::string Lower(const char* text)
{
    std::string lower(text, strnlen(text, Info::kTextSize - 1));
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// kColourCamera or kMonochromeCamera for a colour-coding text; -1 for neither.
int ColourOfCoding(uint32_t coding)
{
    if (std::find(std::begin(kBayerCodes), std::end(kBayerCodes), coding) !=
        std::end(kBayerCodes)) {
        return kColourCamera;
    }
    if (std::find(std::begin(kMonochromeCodes), std::end(kMonochromeCodes), coding) !=
        std::end(kMonochromeCodes)) {
        return kMonochromeCamera;
    }
    // Callers test for a result of 0 or more, so both colour constants must stay non-negative.
    return -1;
}

}  // namespace

// A model name that matches no row is not an error: the result is Ok with kUnknownFamily. An empty
// name also leaves kUnknownFamily but reports InvalidParameter, while a null name returns before
// the output is touched.
Error Info::GetCameraFamily(const char* modelName, int* family)
{
    if (modelName == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid model name.");
    }
    if (family == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid camera type.");
    }
    *family = kUnknownFamily;
    if (modelName[0] == '\0') {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid model name.");
    }
    const std::string model = Lower(modelName);
    // The row's name may stand anywhere in the model name. "Velmora2 X" becomes "velmora2 x" and
    // stops at the "Velmora2" row; were "Velmora" placed earlier, it would match first and give
    // the wrong family.
    for (const FamilyRow& row : kFamilyRows) {
        if (model.find(Lower(row.name)) != std::string::npos) {
            *family = row.family;
            break;
        }
    }
    return InternalError(ErrorType::Ok);
}

// The family decides which register is asked: a colour-coding text with the video modes as
// fallback, the board version, or the sensor type for the families not listed, kUnknownFamily
// included. If the board or sensor read fails, the output keeps its old value.
Error Info::GetColorType(int family, int* colourType)
{
    if (colourType == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Invalid parameter set to NULL.");
    }
    switch (family) {
    case kFamilyGlimsey:
    case kFamilyVeno:
    case kFamilyOrbisca:
    case kFamilyVelmoraExpress:
    case kFamilyDrumvale:
    case kFamilyGlimseyMV: {
        uint32_t coding = 0;  // a failed read counts as no coding
        // The result can be ignored because a coding of 0 matches neither code list, and the
        // question then passes to GetColorFromVideoModes.
        ReadRegister(kBayerTileMapping, &coding);
        const int colour = ColourOfCoding(coding);
        if (colour >= 0) {
            *colourType = colour;
            return InternalError(ErrorType::Ok);
        }
        return GetColorFromVideoModes(colourType);
    }
    case kFamilyVelmora:
    case kFamilyTovarin:
    case kFamilyQuorrel: {
        uint32_t board = 0;
        // Bit 0 of the board version becomes the colour type as it stands, so a version of 6 gives
        // 0 and 7 gives 1. The sensor type below is used the same way.
        const Error error = GetBoardVersion(&board);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_WRAP(error);
        }
        *colourType = static_cast<int>(board & 1);
        return InternalError(ErrorType::Ok);
    }
    default: {
        uint32_t sensorType = 0;
        const Error error = GetSensorType(&sensorType);
        if (error != ErrorType::Ok) {
            return QV2_ERROR_WRAP(error);
        }
        *colourType = static_cast<int>(sensorType & 1);
        return InternalError(ErrorType::Ok);
    }
    }
}

// Tries the second coding register first and falls back on the modes the camera offers; one YUV or
// RGB mode is enough to call it a colour camera. It returns Ok on every path.
Error Info::GetColorFromVideoModes(int* colourType)
{
    // Failed reads count as 0: a camera that cannot say is monochrome.
    uint32_t coding = 0;
    ReadRegister(kSecondColourCoding, &coding);
    const int colour = ColourOfCoding(coding);
    if (colour >= 0) {
        *colourType = colour;
        return InternalError(ErrorType::Ok);
    }
    uint32_t format0 = 0;
    uint32_t format1 = 0;
    uint32_t format2 = 0;
    // The inquiry registers of formats 0, 1 and 2 lie 4 bytes apart. If format 0 reads 0x04000000,
    // only mode 5 (mono 8) is offered and the mask gives 0; 0x20000000 is mode 2 (YUV 4:1:1) and
    // counts as colour.
    ReadRegister(iidc::kVideoModeInquiry0, &format0);
    ReadRegister(iidc::kVideoModeInquiry0 + 4, &format1);
    ReadRegister(iidc::kVideoModeInquiry0 + 8, &format2);
    const bool offersColour = (format0 & kFormat0ColourModes) != 0 ||
                              (format1 & kFormat12ColourModes) != 0 ||
                              (format2 & kFormat12ColourModes) != 0;
    *colourType = offersColour ? kColourCamera : kMonochromeCamera;
    return InternalError(ErrorType::Ok);
}

// The pointer must not be null. The read's own error travels along as the cause of
// RegisterReadFailed.
Error Info::GetBoardVersion(uint32_t* boardVersion)
{
    const Error error = ReadRegister(kBoardVersion, boardVersion);
    if (error != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error,
                               "Failed to get board version.");
    }
    return InternalError(ErrorType::Ok);
}

// Unlike GetBoardVersion, this clears the output when the read fails, so the caller finds 0 there.
// The pointer must not be null.
Error Info::GetSensorType(uint32_t* sensorType)
{
    const Error error = ReadRegister(kSensorType, sensorType);
    if (error != ErrorType::Ok) {
        *sensorType = 0;
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, error, "Failed to get sensor type.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
