// The utilities of the C interface: driver checks and names, host facts,
// the library version, the desktop opener, register names and the switch
// of USB3 Vision support.
#include <cstring>
#include <new>
#include <string>

#include "capi/quilvex/image_record.h"
#include "capi/quilvex/translate.h"
#include "core/bus/hidden_functions.h"
#include "quilvex2-c/utilities.h"
#include "quilvex2/camera.h"
#include "quilvex2/internal.h"
#include "quilvex2/utilities.h"

using namespace Quilvex2;
using namespace Quilvex2::CInterface;

namespace {

/// The key of the class library's hidden entry that switches USB3 Vision support.
constexpr uint32_t kUsb3VisionSwitchKey =
    HiddenFunctions::kKeyBase + HiddenFunctions::kSetUsb3VisionEnabledIndex;

}  // namespace

extern "C" {

/// What GetInternal hands out: the hidden entry called with the low byte
/// of `on`. Not exported.
static qv2Error InternalSwitchCallback(uint32_t on)
{
    const auto entry = reinterpret_cast<HiddenFunctions::SetUsb3VisionEnabledFunction>(
        Internal::GetInternal(kUsb3VisionSwitchKey));
    if (entry == nullptr) {
        return static_cast<qv2Error>(ErrorType::Failed);
    }
    return CodeOf(entry(static_cast<int>(on & 0xFF)));
}

qv2Error qv2CheckDriver(const MRXGuid* guid)
{
    return CodeOf(Utilities::CheckDriver(guid));
}

qv2Error qv2GetDriverDeviceName(const MRXGuid* guid, char* buffer, size_t* size)
{
    if (size == nullptr) {
        return kInvalidArgument;
    }
    try {
        std::string name;
        const Error result = Utilities::GetDriverDeviceName(guid, name);
        const size_t length = name.size();
        if (buffer == nullptr) {
            // Only the length is asked for; a failed look-up says so too.
            *size = length;
            return CodeOf(result);
        }
        if (*size <= length) {
            return static_cast<qv2Error>(ErrorType::BufferTooSmall);
        }
        std::memset(buffer, 0, *size);
        std::memcpy(buffer, name.c_str(), length + 1);
        *size = length;
        return CodeOf(result);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
}

qv2Error qv2GetSystemInfo(_qv2SystemInfo* info)
{
    if (info == nullptr) {
        return kInvalidArgument;
    }
    SystemInfo read{};
    const Error result = Utilities::GetSystemInfo(&read);
    Translate().ToC(&read, info);
    return CodeOf(result);
}

qv2Error qv2GetLibraryVersion(_qv2Version* version)
{
    if (version == nullptr) {
        return kInvalidArgument;
    }
    QV2Version read{};
    const Error result = Utilities::GetLibraryVersion(&read);
    Translate().ToC(&read, version);
    return CodeOf(result);
}

qv2Error qv2LaunchBrowser(const char* address)
{
    return CodeOf(Utilities::LaunchBrowser(address));
}

qv2Error qv2LaunchHelp(const char* fileName)
{
    return CodeOf(Utilities::LaunchHelp(fileName));
}

qv2Error qv2LaunchCommand(const char* command)
{
    return CodeOf(Utilities::LaunchCommand(command));
}

qv2Error qv2LaunchCommandAsync(const char* command, qv2CommandCallback callback, void* data)
{
    // Handed on as it is: the class library passes its result object, a
    // class with a destructor, by address, which is what the C type names.
    const auto handedOn = reinterpret_cast<CommandCallback>(reinterpret_cast<void (*)()>(callback));
    return CodeOf(Utilities::LaunchCommandAsync(command, handedOn, data));
}

const char* qv2GetRegisterString(uint32_t registerOffset)
{
    return Camera::GetRegisterString(registerOffset);
}

qv2InternalSwitchFunction GetInternal(uint32_t key)
{
    return key == kUsb3VisionSwitchKey ? &InternalSwitchCallback : nullptr;
}

}  // extern "C"
