/*
 * Answers questions about the host and the library, and opens addresses, help files and commands,
 * by calling the platform layer and turning its status into a public Error. Each implemented call
 * first refuses a null argument with InvalidParameter. GetSystemInfo runs its queries in a fixed
 * order and writes straight into the caller's structure, so a failure part way leaves the earlier
 * fields filled and the later ones untouched.
 */
#include "quilvex2/utilities.h"

#include "core/error/internal_error.h"
#include "core/hal/adapters/layer_status_error.h"
#include "core/hal/adapters/utilities_internal.h"
#include "core/hal/platform/platform.h"

namespace Quilvex2 {

namespace {

static constexpr char kErrorSource[] = "Utilities";

// In the order major, minor, type, build. The LibraryVersion test repeats these numbers, so a
// change here needs one there.
constexpr QV2Version kLibraryVersion = {2, 13, 3, 31};

// What every platform query of GetSystemInfo reports when it fails.
constexpr char kReadingSystemInfo[] = "reading the system Info";

// 5 (not available here) counts as success.
bool Failed(HALError status)
{
    return status != kHalSuccess && status != kHalNotImplemented;
}

}  // namespace

uint32_t PublicOsType(unsigned osCode)
{
    if (osCode > 14) {
        return 5;
    }
    if (osCode == 13 || osCode == 14) {
        return 4;
    }
    if (osCode == 11 || osCode == 12) {
        // 11 gives 2 and 12 gives 3. Codes 10 to 14 must be picked out before the parity rule at
        // the end, which would turn 12 into 0.
        return osCode - 9;
    }
    if (osCode == 10) {
        return 1;
    }
    // Only 0 to 9 get this far: 8 gives 0 and 9 gives 1.
    return osCode % 2;
}

Error Utilities::GetSystemInfo(SystemInfo* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "pSystemInfo cannot be equal to NULL.");
    }
    // Starts at 0 so that a query answering 5 without writing a code still gives a defined kind,
    // 0.
    unsigned osCode = 0;
    HALError status = HAL_GetOSInfo(&osCode, info->osDescription);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    info->osType = PublicOsType(osCode);

    unsigned platformCode = 0;
    status = HAL_GetPlatformCode(&platformCode);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    // Any other code, say 2, is not an error, but the caller's field then keeps its former value.
    if (platformCode == 0 || platformCode == 1) {
        info->platformCode = platformCode;
    }

    status = HAL_GetMemorySize(&info->memorySizeMB);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    // Comes before the core count, so an unreadable processor file ends the call here, with
    // numCpuCores and everything after it unwritten.
    status = HAL_GetCPUDescription(info->cpuDescription);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    status = HAL_GetNumCPUCores(&info->numCpuCores);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    // A text the layer leaves alone keeps what the caller had there, so a caller should initialise
    // the structure before the call.
    status = HAL_GetPlatformText1(info->platformText1, sizeof(info->platformText1));
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    status = HAL_GetPlatformText2(info->platformText2, sizeof(info->platformText2));
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    status = HAL_GetPlatformText3(info->platformText3);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    status = HAL_GetPlatformValues(&info->platformValue1, &info->platformValue2);
    if (Failed(status)) {
        return QV2_LAYER_ERROR(status, kReadingSystemInfo);
    }
    return InternalError(ErrorType::Ok);
}

Error Utilities::GetLibraryVersion(QV2Version* version)
{
    if (version == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "pVersion cannot be equal to NULL.");
    }
    *version = kLibraryVersion;
    return InternalError(ErrorType::Ok);
}

Error Utilities::LaunchBrowser(const char* address)
{
    if (address == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "pAddress cannot be equal to NULL.");
    }
    const HALError status = HAL_LaunchBrowser(address);
    // Stricter than Failed: status 5 is reported too, with the action named here and the code in
    // the description, as in "Error: 0x1." for an opener that cannot be found.
    if (status != kHalSuccess) {
        return QV2_LAYER_ERROR(status, "Launching the browser");
    }
    return InternalError(ErrorType::Ok);
}

Error Utilities::LaunchHelp(const char* fileName)
{
    if (fileName == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "pFileName cannot be equal to NULL.");
    }
    const HALError status = HAL_LaunchHelp(fileName);
    if (status != kHalSuccess) {
        return QV2_LAYER_ERROR(status, "Launching the Help");
    }
    return InternalError(ErrorType::Ok);
}

Error Utilities::LaunchCommand(const char* command)
{
    if (command == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "pCommand cannot be equal to NULL.");
    }
    const HALError status = HAL_LaunchCommand(command);
    if (status != kHalSuccess) {
        return QV2_LAYER_ERROR(status, "Launching the Command");
    }
    return InternalError(ErrorType::Ok);
}

// Ignores its arguments, even null ones, and never calls the callback, so a caller must not wait
// for it.
Error Utilities::LaunchCommandAsync(const char*, CommandCallback, void*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "This method has not been implemented yet. ");
}

}  // namespace Quilvex2
