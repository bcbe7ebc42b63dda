#include "updater/engine/update_flow.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/bus/hidden_functions.h"
#include "core/config/settings.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/internal.h"
#include "updater/engine/decrypted_package.h"
#include "updater/engine/device.h"
#include "updater/engine/engine_clock.h"
#include "updater/engine/fw_main.h"
#include "updater/engine/progress.h"
#include "updater/engine/report.h"

namespace Quilvex2::Firmware {

const char* const kUpdateUsageText =
    "\nUsage:\n\nUpdate by Serial Number: RefitConsole3.exe <firmware filename> -SNR<serial "
    "Number> \nUpdate by Node Id:       RefitConsole3.exe <firmware filename> -N<NodeId> "
    "\n\nOther Options:\nLimit user input in case of error: -Quiet\nHide the console window:    "
    "       -HideConsole\n\n";

const char* const kCameraLinkHint =
    "If Camera Link camera(s) is connected but not displayed, please try running refitGUI from "
    "the command line (./refitGuiLinux) with sudo.\nThank you.\n";

namespace {

namespace hidden = HiddenFunctions;

constexpr uint32_t kLargestSerial = 900000000;
// Longest "-PTN" and "-SNR" arguments, terminator excluded.
constexpr size_t kModelArgumentMax = 507;
constexpr size_t kSerialArgumentMax = 59;
constexpr int kMaxArguments = 29;
// Device arguments a camera can be given: "-N%d" and "-RCOM" or "-RCOM_CL"
// when named by position, the same or "-R%d" when named by serial number.
constexpr int kDeviceArgumentSlots = 4;
constexpr int kOptionArguments = 3;  // "-U", "-P", "-B"
constexpr int kDiscoveryRecords = 255;

// Waits of the flow, in engine milliseconds.
constexpr int kBeforeEngineMs = 50;
constexpr int kRenewMs = 100;
constexpr int kSettleMs = 1000;
constexpr int kRestartPassMs = 1000;
constexpr int kForceIpPauseMs = 1000;
constexpr int kForceIpAttempts = 5;
// The restart wait counts 250 per pass up to its limit.
constexpr int kRestartLimit = 90000;
constexpr int kShortRestartLimit = 15000;
constexpr int kRestartStep = 250;

constexpr uint32_t kMemoryChannelRegister = 0x618;
constexpr uint32_t kGigEMemoryChannelRegister = 0x1F3C;

constexpr uint16_t kCalibrationRegisterHigh = 0xFFFF;
constexpr uint32_t kHeadSerialRegister = 0xF0F01F80;
constexpr uint32_t kHeadModelRegister = 0xF0F01F84;
constexpr uint32_t kModelRegister = 0xF0F01F24;
constexpr size_t kCalibrationLineBytes = 256;

char kUpdateOption[] = "-U";
char kProgressOption[] = "-P";
char kResetOption[] = "-B";

// The last stage PrintAction printed.
std::string g_lastStage;

template <typename Function> Function Entry(uint32_t index)
{
    return reinterpret_cast<Function>(Internal::GetInternal(hidden::kKeyBase + index));
}

bool AllDigits(const char* text)
{
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

// The decimal value of digits only, saturated beyond 32 bits.
uint64_t DecimalValue(const char* text)
{
    uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        value = value * 10 + static_cast<uint64_t>(*text - '0');
        if (value > 0xFFFFFFFFull) {
            return 0x100000000ull;
        }
    }
    return value;
}

bool IsFileName(const char* text)
{
    return std::strstr(text, ".zim") != nullptr || std::strstr(text, ".ez2") != nullptr ||
           std::strstr(text, ".cal") != nullptr;
}

// printf into a fixed buffer: false when the text does not fit whole.
bool Bounded(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool Bounded(char* out, size_t size, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(out, size, format, arguments);
    va_end(arguments);
    return length >= 0 && static_cast<size_t>(length) < size;
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    va_end(arguments);
    return text;
}

uint32_t SaturatedSerial(uint64_t serial)
{
    return serial > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(serial);
}

// The usage text goes to standard output in every mode.
void PrintUsage()
{
    std::fputs(kUpdateUsageText, stdout);
    std::fflush(stdout);
}

void EngineProgress(const char* stage, uint32_t, int, int)
{
    PrintAction(stage);
}

}  // namespace

// What one update knows between its steps.
struct UpdaterBase::Run : UpdateArguments {
    int argc = 0;
    char** argv = nullptr;

    // Taken in along the way.
    MRXGuid guid;
    bool serialStepRan = false;
    bool isGigE = false;
    InterfaceType interfaceType = InterfaceType::Unknown;
    char deviceArguments[kDeviceArgumentSlots][kDeviceArgumentBytes] = {};
    int deviceCount = 0;
    char fileArgument[kFileArgumentBytes] = {};
    bool calibration = false;
    DecryptedPackage decrypted;
    CameraInfo engineInfo;
    bool nothingToDo = false;
    // Where the engine finds the camera's boot monitor.
    uint32_t monitorBase = kMonitorBase;
    // After a refusal or nothing to do: the camera is sent from its boot
    // monitor back into its firmware.
    enum class Return { NotNeeded, Sent, NotSent } returned = Return::NotNeeded;
    bool restartWaited = false;
    bool cameraBack = false;
    // The memory channels were to be cleared, and a write failed.
    bool channelsNotCleared = false;
    std::string held;
    bool nodeStepRan = false;
    // The engine's argument list; it points into the run and the caller's vector.
    char* engineList[kEngineArgumentSlots] = {};
    int engineCount = 0;

    bool AddDeviceArgument(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AddSerialDeviceArguments(const GeneralCamera& camera);
    void TakeIn(const CameraInfo& info, RediscoveryRecord& record);
    uint32_t Serial() const { return SaturatedSerial(serial); }
    bool HasFile() const { return filePosition >= 0; }
};

void ReadUpdateArguments(int argc, char** argv, UpdateArguments& out)
{
    UpdateArguments& a = out;
    a = UpdateArguments{};
    const auto pass = [&a](const char* argument) {
        if (a.passedCount == kEngineArgumentSlots) {
            a.argumentError = true;
            return;
        }
        a.passed[a.passedCount++] = argument;
    };
    for (int i = 0; i < argc && !a.argumentError; ++i) {
        const char* argument = argv[i];
        if (argument == nullptr || argument[0] == '\0') {
            a.argumentError = true;
            break;
        }
        const size_t length = std::strlen(argument);
        switch (argument[1]) {
        case 'G':
            if (argument[2] == 'U' && argument[3] == 'I') {
                a.windowMode = true;
            } else {
                pass(argument);
            }
            break;
        case 'N':
            if (AllDigits(argument + 2)) {
                const uint64_t value = DecimalValue(argument + 2);
                if (value > 0xFFFFFFFFull) {
                    a.argumentError = true;
                } else {
                    a.nodeGiven = true;
                    a.node = static_cast<uint32_t>(value);
                }
            } else if (std::strstr(argument, "NOFIRMWAREFILE") != nullptr) {
                a.filePosition = -1;
            } else {
                a.argumentError = true;
            }
            break;
        case 'O':
            if (std::strcmp(argument + 1, "OutputOff") == 0) {
                a.outputOn = false;
            } else {
                pass(argument);
            }
            break;
        case 'P':
            if (std::strncmp(argument + 1, "PTN", 3) == 0) {
                a.argumentError = length > kModelArgumentMax;
            } else {
                pass(argument);
            }
            break;
        case 'Q':
        case 'R':
            break;
        case 'S':
            if (std::strncmp(argument + 1, "SNR", 3) != 0) {
                pass(argument);
            } else if (AllDigits(argument + 4)) {
                if (length > kSerialArgumentMax) {
                    a.argumentError = true;
                } else {
                    a.serial = DecimalValue(argument + 4);
                }
            } else {
                a.outputOn = true;
            }
            break;
        case 'c':
            if (std::strcmp(argument + 1, "clearMemChannel") == 0) {
                a.clearMemoryChannels = true;
            } else {
                pass(argument);
            }
            break;
        case 'd':
            if (std::strncmp(argument + 1, "dontW", 5) == 0) {
                a.restartWait = false;
            }
            break;
        case 'H':
            // Offered by the usage text; neither program has a console window
            // of its own to hide here, and the engine does not know it.
            if (std::strcmp(argument + 1, "HideConsole") == 0) {
                break;
            }
            [[fallthrough]];
        default:
            if (IsFileName(argument)) {
                a.filePosition = i;
            } else {
                pass(argument);
            }
            break;
        }
    }
}

bool UpdaterBase::Run::AddDeviceArgument(const char* format, ...)
{
    if (deviceCount == kDeviceArgumentSlots) {
        argumentError = true;
        return false;
    }
    va_list arguments;
    va_start(arguments, format);
    char* out = deviceArguments[deviceCount];
    const int length = std::vsnprintf(out, kDeviceArgumentBytes, format, arguments);
    va_end(arguments);
    if (length < 0 || static_cast<size_t>(length) >= kDeviceArgumentBytes) {
        argumentError = true;
        return false;
    }
    ++deviceCount;
    return true;
}

void UpdaterBase::Run::AddSerialDeviceArguments(const GeneralCamera& camera)
{
    AddDeviceArgument("-N%u", guid.value[serial_descriptor::kPort]);
    AddDeviceArgument("%s", camera.State() == kGeneralSerial ? "-RCOM" : "-RCOM_CL");
}

void UpdaterBase::Run::TakeIn(const CameraInfo& info, RediscoveryRecord& record)
{
    isGigE = info.interfaceType == InterfaceType::GigE;
    record.serial = info.serialNumber;
    record.mac = info.macAddress;
    record.ip = info.ipAddress;
    record.subnetMask = info.subnetMask;
    record.gateway = info.defaultGateway;
    interfaceType = info.interfaceType;
}

UpdaterBase::UpdaterBase() : busManager(new GeneralBusManager), camera(new GeneralCamera)
{}

UpdaterBase::~UpdaterBase()
{
    delete camera;
    delete busManager;
}

bool UpdaterBase::SetUsb3VisionEnabled(bool enable)
{
    const auto entry =
        Entry<hidden::SetUsb3VisionEnabledFunction>(hidden::kSetUsb3VisionEnabledIndex);
    return entry != nullptr && entry(enable ? 1 : 0).GetType() == ErrorType::Ok;
}

bool UpdaterBase::SetFirmwareUpdateMode(bool enable)
{
    const auto entry = Entry<hidden::SetAcceptUnprogrammedSerialFunction>(
        hidden::kSetAcceptUnprogrammedSerialIndex);
    return entry != nullptr && entry(enable ? 1 : 0).GetType() == ErrorType::Ok;
}

bool UpdaterBase::SetRepairUnprogrammedSerial(bool repair)
{
    const auto entry = Entry<hidden::SetRepairUnprogrammedSerialFunction>(
        hidden::kSetRepairUnprogrammedSerialIndex);
    return entry != nullptr && entry(repair).GetType() == ErrorType::Ok;
}

bool UpdaterBase::SetGigEHeartbeat(MRXGuid* guid, bool enable)
{
    const auto entry =
        Entry<hidden::SetGigEHeartbeatForCameraFunction>(hidden::kSetGigEHeartbeatForCameraIndex);
    if (entry == nullptr) {
        return false;
    }
    GigECamera camera;
    if (camera.Connect(guid).GetType() != ErrorType::Ok) {
        return false;
    }
    if (entry(&camera, enable).GetType() != ErrorType::Ok) {
        camera.Disconnect();
        return false;
    }
    return true;
}

const char* UpdaterBase::InterfaceTypeName(InterfaceType type)
{
    switch (type) {
    case InterfaceType::Ieee1394:
        return "IEEE-1394";
    case InterfaceType::Usb2:
        return "USB 2.0";
    case InterfaceType::Usb3:
        return "USB 3.0";
    case InterfaceType::GigE:
        return "GigE";
    default:
        return "Unknown interface";
    }
}

void UpdaterBase::Message(const Run& run, std::string text)
{
    if (text.empty()) {
        return;
    }
    // Every message ends its line: the next one starts a line of its own.
    if (text.back() != '\n') {
        text += '\n';
    }
    if (run.windowMode) {
        AppendLog(text.c_str());
    } else {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
    }
}

int FillEngineArguments(const UpdateArguments& arguments, char* const* device, int deviceCount,
                        char* file, char* (&list)[kEngineArgumentSlots])
{
    const int needed =
        arguments.passedCount + deviceCount + kOptionArguments + (file != nullptr ? 1 : 0);
    if (arguments.passedCount < 0 || deviceCount < 0 || needed > kEngineArgumentSlots) {
        return -1;
    }
    int count = 0;
    for (int i = 0; i < arguments.passedCount; ++i) {
        list[count++] = const_cast<char*>(arguments.passed[i]);
    }
    for (int i = 0; i < deviceCount; ++i) {
        list[count++] = device[i];
    }
    list[count++] = kUpdateOption;
    list[count++] = kProgressOption;
    list[count++] = kResetOption;
    if (file != nullptr) {
        list[count++] = file;
    }
    return count;
}

int UpdaterBase::RunUpdate(int argc, char** argv)
{
    // The run holds fixed buffers: on the heap, not on a caller's thread stack.
    auto run = std::make_unique<Run>();
    run->argc = argc;
    run->argv = argv;
    const int result = Update(*run);
    run->decrypted.Remove();
    return result;
}

// The flow's steps in their order; each group of steps is a function below.
int UpdaterBase::Update(Run& run)
{
    ReadUpdateArguments(run.argc, run.argv, run);
    if (!PrepareLibrary(run) || !FindCameraAtNode(run) || !FindCameraWithSerial(run) ||
        !CheckArguments(run)) {
        return -1;
    }
    StopHeartbeat(run);
    if (!FillEngineList(run)) {
        return -1;
    }
    AnnounceEngine(run);
    if (!HandCameraToEngine(run)) {
        return -1;
    }
    int result = RunEngine(run);
    if (result != 0 || run.nothingToDo) {
        run.returned = ReturnToFirmware(run) ? Run::Return::Sent : Run::Return::NotSent;
    }
    RenewCameraObjects(run);
    AwaitRestart(run, result);
    result = ConfirmReturn(run, result);
    Report(run, result);
    Finish(run);
    return result;
}

// 1 to 4: a camera object to work with, and the core library's switches
// for an update.
bool UpdaterBase::PrepareLibrary(const Run& run)
{
    if (camera == nullptr) {
        Message(run, "Could not create camera object\n");
        return false;
    }
    rediscovery.found = 0;
    if (!SetUsb3VisionEnabled(false)) {
        Message(run, "Could not disable U3V support in QV2\n");
        return false;
    }
    if (busManager != nullptr) {
        busManager->RescanBus();
    }
    Message(run, SetFirmwareUpdateMode(true) ? "Set firmware update mode successfully in QV2.\n"
                                             : "Could not set firmware update mode in QV2.\n");
    return true;
}

// 5. The camera at a list position.
bool UpdaterBase::FindCameraAtNode(Run& run)
{
    if (!run.nodeGiven || busManager == nullptr) {
        return true;
    }
    run.nodeStepRan = true;
    if (busManager->GetCameraFromIndex(run.node, &run.guid, nullptr) != ErrorType::Ok) {
        Message(run, Format("No camera at node = %u.\n", run.node));
        return false;
    }
    if (camera->Connect(&run.guid) != ErrorType::Ok) {
        Message(run, Format("Could not initialize camera at node = %lu.\n",
                            static_cast<unsigned long>(run.node)));
        return false;
    }
    uint32_t serial = 0;
    if (camera->GetSerialNumber(&serial) == ErrorType::Ok) {
        run.serial = serial > kLargestSerial ? 0 : serial;
    }
    if (camera->State() == kGeneralCore) {
        run.AddDeviceArgument("-N%u", run.node);
    } else {
        run.AddSerialDeviceArguments(*camera);
    }
    CameraInfo info;
    if (camera->GetCameraInfo(&info) == ErrorType::Ok) {
        run.TakeIn(info, rediscovery);
    }
    return true;
}

// 6. The camera with a serial number.
bool UpdaterBase::FindCameraWithSerial(Run& run)
{
    if (run.serial == 0 || busManager == nullptr) {
        return true;
    }
    run.serialStepRan = true;
    if (busManager->GetCameraFromSerialNumber(run.Serial(), &run.guid) != ErrorType::Ok) {
        Message(run, Format("Could not find camera serial = %lu.\n",
                            static_cast<unsigned long>(run.Serial())));
        return false;
    }
    // A serial descriptor names no core camera: nothing to take in.
    if (!IsSerialDescriptor(run.guid)) {
        Camera temporary;
        CameraInfo info;
        if (temporary.Connect(&run.guid).GetType() == ErrorType::Ok &&
            temporary.GetCameraInfo(&info).GetType() == ErrorType::Ok) {
            run.TakeIn(info, rediscovery);
        }
        temporary.Disconnect();
    }
    if (camera->Connect(&run.guid) != ErrorType::Ok) {
        Message(run, Format("Could not initialize camera serial = %lu.\n",
                            static_cast<unsigned long>(run.Serial())));
        return false;
    }
    if (camera->State() == kGeneralCore) {
        run.AddDeviceArgument("-R%u", run.Serial());
    } else {
        run.AddSerialDeviceArguments(*camera);
    }
    return true;
}

// 7. Checks. The engine's list must hold everything before it is filled.
bool UpdaterBase::CheckArguments(const Run& run)
{
    const int needed =
        run.passedCount + run.deviceCount + kOptionArguments + (run.HasFile() ? 1 : 0);
    if (run.argc < 2 || std::strcmp(run.argv[1] != nullptr ? run.argv[1] : "", "?") == 0 ||
        run.argc > kMaxArguments || run.argumentError || (!run.nodeStepRan && !run.serialStepRan) ||
        run.serial > kLargestSerial || needed > kEngineArgumentSlots) {
        PrintUsage();
        return false;
    }
    if (!camera->IsConnected()) {
        Message(run, "\nError. Missing arguments.\nTry again.\n");
        return false;
    }
    return true;
}

// 8. A GigE camera's heartbeat stays off while its monitor runs.
void UpdaterBase::StopHeartbeat(Run& run)
{
    if (run.isGigE && !SetGigEHeartbeat(&run.guid, false)) {
        Message(run, "Couldn't disable Heartbeat thread.");
    }
}

// 9 and 10. The engine's argument list; the file argument first, since an
// archive is decrypted for it.
bool UpdaterBase::FillEngineList(Run& run)
{
    if (run.HasFile()) {
        const char* file = run.argv[run.filePosition];
        std::string converted;
        if (std::strstr(file, ".zim") == nullptr && std::strstr(file, ".ez2") != nullptr) {
            try {
                converted = run.decrypted.Convert(file);
            } catch (...) {
                Message(run, "\n\nError. File may not not exists or you dont have permission to "
                             "access it.\n");
                return false;
            }
            if (converted.find("Error") != std::string::npos) {
                Message(run, converted);
                return false;
            }
            file = converted.c_str();
        } else if (std::strstr(file, ".zim") == nullptr && HandlesCalibrationFiles()) {
            if (!CalibrationArgument(run, file, run.fileArgument)) {
                return false;
            }
            run.calibration = true;
        }
        if (!run.calibration && !Bounded(run.fileArgument, sizeof run.fileArgument, "%s", file)) {
            PrintUsage();
            return false;
        }
    }
    char* device[kDeviceArgumentSlots] = {};
    for (int i = 0; i < run.deviceCount; ++i) {
        device[i] = run.deviceArguments[i];
    }
    run.engineCount = FillEngineArguments(
        run, device, run.deviceCount, run.HasFile() ? run.fileArgument : nullptr, run.engineList);
    if (run.engineCount < 0) {
        PrintUsage();
        return false;
    }
    run.monitorBase = engine_monitor_base(run.engineCount, run.engineList);
    return true;
}

// 11 and 12.
void UpdaterBase::AnnounceEngine(const Run& run)
{
    if (run.outputOn) {
        Message(run, run.calibration ? "\nLoading calibration file... please wait...\n"
                                     : "\nLoading firmware... please wait...\n");
        if (!run.windowMode) {
            fw_progress_callback = EngineProgress;
        }
    }
    resetWarningSeen = false;
}

// 13 to 16. Who the camera is, then the link is handed to the engine.
bool UpdaterBase::HandCameraToEngine(Run& run)
{
    if (camera->GetCameraInfo(&run.engineInfo) != ErrorType::Ok) {
        camera->GetCameraInfo(&run.engineInfo);
    }
    const bool serialCamera =
        camera->State() == kGeneralSerial || camera->State() == kGeneralSerialSecond;
    if (serialCamera && camera->EnterUpdateMode() != ErrorType::Ok) {
        camera->Disconnect();
        Message(run, Format("Monitor failed for camera at node = %lu.\n",
                            static_cast<unsigned long>(run.node)));
        return false;
    }
    if (camera->Disconnect() != ErrorType::Ok) {
        Message(run, Format("Could not disconnect camera at node = %lu.\n",
                            static_cast<unsigned long>(run.node)));
        return false;
    }
    engine_sleep_ms(kBeforeEngineMs);
    return true;
}

// 17 and 18. The engine, and its outcome: the result of the flow, and the
// message held for the report.
int UpdaterBase::RunEngine(Run& run)
{
    int result = 0;
    const int serialShown = static_cast<int>(run.serial);
    try {
        const int engineResult = CallEngine(run);
        if (engineResult != 0) {
            run.held = run.serialStepRan
                           ? Format("Update Error on camera serial number = %d :\nCamera failed "
                                    "to start.\nThe device must be unplugged before attempting "
                                    "again.",
                                    serialShown)
                           : Format("Update Error on camera node = %d :\nCamera failed to "
                                    "start.\nThe device must be unplugged before attempting again.",
                                    static_cast<int>(run.node));
            result = engineResult;
        } else if (run.outputOn) {
            run.held =
                run.serialStepRan
                    ? Format("\nCamera (Serial Number = %d) successfully updated.", serialShown)
                    : std::string("\nCamera successfully updated");
        }
    } catch (const FatalError& error) {
        const std::string text = error.what();
        if (text.find("nothing to do") != std::string::npos) {
            // The package holds nothing for this camera's hardware: nothing
            // was written, so nothing was updated either.
            run.nothingToDo = true;
            run.held = run.serialStepRan
                           ? Format("\nCamera (Serial Number = %d): nothing to do, the firmware "
                                    "package holds no firmware for this camera.\n",
                                    serialShown)
                           : Format("\nCamera at node = %d: nothing to do, the firmware package "
                                    "holds no firmware for this camera.\n",
                                    static_cast<int>(run.node));
        } else if (text.find("read monitor spec") != std::string::npos) {
            run.held = "\nPlease reboot the camera and restart updating. ";
            result = 10;
        } else {
            run.held =
                run.serialStepRan
                    ? Format("\nUpdate Error:\nThe following error occurred on camera serial "
                             "number = %d during the firmware update: \n%sThe device must be "
                             "unplugged before attempting again.",
                             serialShown, text.c_str())
                    : Format("\nUpdate Error:\nThe following error occurred on camera node Id "
                             "= %d during the firmware update: \n%sThe device must be unplugged "
                             "before attempting again.",
                             static_cast<int>(run.node), text.c_str());
            result = -1;
        }
    } catch (...) {
        run.held = run.serialStepRan
                       ? Format("Update Error on camera serial number = %d :\nUnknown firmware "
                                "update error!.\nThe device must be unplugged before attempting "
                                "again.",
                                serialShown)
                       : Format("Update Error on camera node Id = %d :\nUnknown firmware update "
                                "error!.\nThe device must be unplugged before attempting again.",
                                static_cast<int>(run.node));
        result = -1;
    }
    return result;
}

// 17. A GigE camera's monitor is armed, and the camera looked for by
// discovery, before the engine opens it.
int UpdaterBase::CallEngine(Run& run)
{
    if (!run.isGigE) {
        return fw_main(run.engineCount, run.engineList, nullptr, run.interfaceType);
    }
    if (pup_arm_monitor(run.engineInfo.serialNumber, run.monitorBase) == 0) {
        // The engine opens the camera itself: the link that armed the
        // monitor is not left behind beside it.
        pup_close();
        std::vector<CameraInfo> found(kDiscoveryRecords);
        uint32_t size = kDiscoveryRecords;
        if (GeneralBusManager::DiscoverGigECameras(found.data(), &size) == ErrorType::Ok &&
            size > 0) {
            for (uint32_t i = 0; i < size && i < kDiscoveryRecords; ++i) {
                if (found[i].serialNumber == run.engineInfo.serialNumber) {
                    rediscovery.found = 1;
                }
            }
        }
    }
    return fw_main(run.engineCount, run.engineList, &rediscovery, run.interfaceType);
}

// 20. The camera objects are renewed.
void UpdaterBase::RenewCameraObjects(const Run& run)
{
    delete camera;
    camera = nullptr;
    delete busManager;
    busManager = nullptr;
    engine_sleep_ms(kRenewMs);
    busManager = new GeneralBusManager;
    if (run.windowMode) {
        RegisterBusCallbacks();
    }
    camera = new GeneralCamera;
}

// 21 to 23. The restart wait, and what the camera says when it is back.
void UpdaterBase::AwaitRestart(Run& run, int result)
{
    // A camera that could not be sent back into its firmware does not
    // restart: it is not waited for, but a GigE camera is looked for once,
    // which gives it its own address back.
    const bool notSent = run.returned == Run::Return::NotSent;
    if (run.filePosition == 1 && run.restartWait && run.serial != 0 && (!notSent || run.isGigE)) {
        RestartWait(run, result);
    }
    const bool updated = result == 0 && !run.nothingToDo;
    if (!updated || (run.cameraBack && !resetWarningSeen)) {
        return;
    }
    const std::string text =
        run.serialStepRan
            ? Format("Camera (Serial Number = %d), successfully updated but may need manual "
                     "reboot.\n",
                     static_cast<int>(run.serial))
            : std::string("\nCamera successfully updated, but may need manual reboot.\n");
    if (run.windowMode) {
        SetProgress("Failed to reboot. This camera may need manual reboot.", 0, 100, 100);
        run.held = text;
    } else {
        // After the dots of the restart wait, on a line of its own.
        Message(run, (run.restartWaited ? "\n" : "") + text);
    }
    engine_sleep_ms(kSettleMs);
}

// A camera the flow took into its boot monitor and could not bring back
// into its firmware is told of, after the message held for the report; a
// run that did nothing else then fails.
int UpdaterBase::ConfirmReturn(Run& run, int result)
{
    std::string what;
    if (run.returned == Run::Return::NotSent) {
        what = " is still in its boot monitor: it could not be sent back into its firmware.";
    } else if (run.returned == Run::Return::Sent && run.restartWaited && !run.cameraBack) {
        what = " was sent back into its firmware but did not come back: it may still be in its "
               "boot monitor.";
    } else {
        return result;
    }
    const std::string camera =
        run.serialStepRan ? Format("Camera (Serial Number = %d)", static_cast<int>(run.serial))
                          : Format("Camera at node = %d", static_cast<int>(run.node));
    if (!run.held.empty() && run.held.back() != '\n') {
        run.held += '\n';
    }
    run.held += "\n" + camera + what + " Power the camera off and on, or run the update again.\n";
    return result != 0 ? result : -1;
}

// 24. The report.
void UpdaterBase::Report(const Run& run, int result)
{
    if (run.windowMode) {
        Message(run, run.held);
        return;
    }
    std::fputs("\n", stdout);
    delete busManager;
    busManager = nullptr;
    // A success says nothing of its own here; a failure, nothing to do and
    // channels left uncleared do.
    if (result != 0 || run.nothingToDo || run.channelsNotCleared) {
        Message(run, run.held);
    }
    std::fflush(stdout);
}

// 25 to 27. The decrypted package goes; the heartbeat and the library's
// switch come back.
void UpdaterBase::Finish(Run& run)
{
    run.decrypted.Remove();
    if (run.isGigE && !SetGigEHeartbeat(&run.guid, true)) {
        Message(run, "Couldn't enable Heartbeat thread.");
    }
    Message(run, SetFirmwareUpdateMode(false) ? "Set firmware update mode successfully in QV2.\n"
                                              : "Could not set firmware update mode in QV2.\n");
}

namespace {

// Whether the monitor whose window starts at `base` answers its armed state
// through the engine's open device.
bool MonitorArmed(uint32_t base)
{
    uint32_t state = 0;
    return pup_read_reg(kRegisterSpaceHigh, base + monitor_register::kState, &state) &&
           state == Settings::kMonitorArmValue;
}

}  // namespace

// 19. True unless the camera is left in a boot monitor: it was sent from
// it back into its firmware, or (a camera on a bus) no monitor of its holds it.
bool UpdaterBase::ReturnToFirmware(const Run& run)
{
    // The monitor starts the camera's firmware when a zero is written to its
    // jump word, which the engine's device layer reaches the way the engine
    // did: a serial-link camera over its serial line in the monitor's own
    // protocol (its camera commands go unanswered meanwhile), a camera on a
    // bus through the core library. The word acts on every write, so it is
    // written once: a write whose answer is lost may have been taken.
    const bool serialLink = IsSerialDescriptor(run.guid);
    char serial[16];
    std::snprintf(serial, sizeof serial, "%u", run.Serial());
    const pup_device* device = serialLink
                                   ? pup_init(run.guid.value[serial_descriptor::kPort], "COM")
                                   : pup_init(run.node, run.Serial() != 0 ? serial : nullptr);
    if (device == nullptr) {
        pup_close();
        lastError = static_cast<int>(ErrorType::NotConnected);
        return false;
    }
    // The monitor the engine used first; when that one refuses the jump or
    // is not there (a mistaken -O), the one at the other base.
    bool sent = false;
    bool armedSeen = false;
    for (const uint32_t base : {run.monitorBase, OtherMonitorBase(run.monitorBase)}) {
        // A bus camera's firmware answers at the monitor's window too: only
        // an armed monitor is there to be sent away, and a camera running
        // its firmware is not restarted.
        if (!serialLink && !MonitorArmed(base)) {
            continue;
        }
        armedSeen = true;
        const int written =
            pup_write_quad_once(kRegisterSpaceHigh, base + monitor_register::kJump, 0);
        // Over the serial line a monitor that takes the jump leaves before
        // it answers, and the line then finds the firmware's command mode:
        // only a refusal is certain. On a bus, a monitor still armed after a
        // failed write did not take it.
        sent = written == 4 || (serialLink ? written == 0 : !MonitorArmed(base));
        if (sent) {
            break;
        }
    }
    pup_close();
    sent = sent || (!serialLink && !armedSeen);
    lastError = static_cast<int>(sent ? ErrorType::Ok : ErrorType::RegisterWriteFailed);
    return sent;
}

void UpdaterBase::RestartWait(Run& run, int result)
{
    const bool unknownInterface =
        std::strcmp(InterfaceTypeName(run.engineInfo.interfaceType), "Unknown interface") == 0;
    // A camera sent back into the firmware it had restarts as after a
    // failure; one with new firmware may take longer.
    const int limit = run.returned == Run::Return::NotSent                 ? kRestartStep
                      : result != 0 || run.nothingToDo || unknownInterface ? kShortRestartLimit
                                                                           : kRestartLimit;
    run.restartWaited = true;
    std::unique_ptr<GeneralCamera> back;
    CameraInfo info;
    for (int t = 0; t < limit; t += kRestartStep) {
        const int overall = t > limit / 3 ? 99 : 98;
        if (run.windowMode) {
            SetProgress("restart", 0, overall, t / (limit / 100));
        } else {
            std::fputs(".", stdout);
            std::fflush(stdout);
        }
        SetRepairUnprogrammedSerial(true);
        busManager->RescanBus();
        MRXGuid guid;
        if (busManager->GetCameraFromSerialNumber(run.Serial(), &guid) == ErrorType::Ok) {
            auto candidate = std::make_unique<GeneralCamera>();
            lastError = candidate->Connect(&guid);
            if (lastError == ErrorType::Ok && candidate->GetCameraInfo(&info) == ErrorType::Ok) {
                back = std::move(candidate);
                break;
            }
            if (lastError == ErrorType::Ok) {
                candidate->Disconnect();
            }
        } else {
            std::vector<CameraInfo> found(kDiscoveryRecords);
            uint32_t size = kDiscoveryRecords;
            rediscovery.found = 0;
            if (GeneralBusManager::DiscoverGigECameras(found.data(), &size) == ErrorType::Ok) {
                for (uint32_t i = 0; i < size && i < kDiscoveryRecords; ++i) {
                    if (found[i].serialNumber != rediscovery.serial) {
                        continue;
                    }
                    rediscovery.found = 1;
                    BusManager temporary;
                    for (int attempt = 0; attempt < kForceIpAttempts; ++attempt) {
                        if (attempt > 0) {
                            engine_sleep_ms(kForceIpPauseMs);
                        }
                        if (BusManager::ForceIPAddressToCamera(rediscovery.mac, rediscovery.ip,
                                                               rediscovery.subnetMask,
                                                               rediscovery.gateway)
                                .GetType() == ErrorType::Ok) {
                            break;
                        }
                    }
                    break;
                }
            }
        }
        engine_sleep_ms(kRestartPassMs);
    }
    if (back == nullptr) {
        return;
    }
    run.cameraBack = true;
    // 22. Memory channels, on request, after a good update of a core camera.
    const bool clear = run.clearMemoryChannels || (run.windowMode && EraseMemChannelsCheckBoxSet());
    if (clear && result == 0 && !run.nothingToDo && back->State() == kGeneralCore) {
        bool cleared = back->WriteRegister(kMemoryChannelRegister,
                                           Settings::kMemoryChannelGuardValue) == ErrorType::Ok;
        if (cleared && info.interfaceType == InterfaceType::GigE) {
            cleared = back->WriteRegister(kGigEMemoryChannelRegister,
                                          Settings::kMemoryChannelGuardValue) == ErrorType::Ok;
        }
        if (!cleared) {
            run.held = "Warning : failed to restore default memory channels";
            run.channelsNotCleared = true;
        }
    }
    back->Disconnect();
    back.reset();
    if (result != 0 || resetWarningSeen) {
        return;
    }
    if (run.windowMode) {
        SetProgress("Done.", 0, 100, 100);
    }
    engine_sleep_ms(kSettleMs);
}

bool UpdaterBase::CalibrationArgument(Run& run, const char* file, char* out)
{
    uint32_t fileSerial = 0;
    if (ReadCalibrationSerialNumber(file, &fileSerial) != 0) {
        Message(run, "\nCould not find the serial number in the specified calibration\nfile.  "
                     "This check is required before loading a calibration file.\n");
        return false;
    }
    const bool head = HeadCheckBoxSet();
    if (head) {
        uint32_t headSerial = 0;
        lastError = camera->ReadRegisterBlock(kCalibrationRegisterHigh, kHeadSerialRegister,
                                              &headSerial, 1);
        if (lastError != ErrorType::Ok || headSerial == 0) {
            Message(run, "\nError. Can't read head serial number, is this a OB2? \n");
            camera->Disconnect();
            return false;
        }
        if (headSerial != fileSerial) {
            Message(run, Format("\nThe camera serial number (%lu) and the calibration file\nOB2 "
                                "head serial number (%lu) do not match. This appears to be the "
                                "wrong\ncalibration file.\n",
                                static_cast<unsigned long>(run.serial),
                                static_cast<unsigned long>(fileSerial)));
            camera->Disconnect();
            return false;
        }
    } else if (run.Serial() != fileSerial) {
        Message(run, Format("\nThe camera serial number (%lu) and the calibration file\nserial "
                            "number (%lu) do not match.  This appears to be the wrong\ncalibration "
                            "file. \nIf this is a OB2, make sure the OB2 head checkbox head is "
                            "checked.\n",
                            static_cast<unsigned long>(run.serial),
                            static_cast<unsigned long>(fileSerial)));
        camera->Disconnect();
        return false;
    }
    if (!FindCalibrationAddress(file, out, camera, head)) {
        Message(run, "Could not get firmware address.  \nIf updating the Orbisca Head, \nmake sure "
                     "'Orbisca Head' is selected");
        camera->Disconnect();
        return false;
    }
    return true;
}

int ReadCalibrationSerialNumber(const char* fileName, uint32_t* serial)
{
    if (fileName == nullptr || serial == nullptr) {
        return -1;
    }
    FILE* file = std::fopen(fileName, "r");
    if (file == nullptr) {
        return -1;
    }
    char line[kCalibrationLineBytes];
    int result = -1;
    while (result != 0 && std::fgets(line, sizeof line, file) != nullptr) {
        unsigned int value = 0;
        if (std::sscanf(line, "SerialNumber %u", &value) == 1) {
            *serial = value;
            result = 0;
        }
    }
    std::fclose(file);
    return result;
}

bool FindCalibrationAddress(const char* fileName, char* out, GeneralCamera* camera,
                            bool headCheckBoxSet)
{
    if (fileName == nullptr || out == nullptr || camera == nullptr) {
        return false;
    }
    for (const Settings::CalibrationAddressSetting& row : Settings::kCalibrationAddressRows) {
        if (row.enabled == 0) {
            continue;
        }
        uint32_t value = 0;
        if (camera->ReadRegisterBlock(kCalibrationRegisterHigh,
                                      row.headRow != 0 ? kHeadModelRegister : kModelRegister,
                                      &value, 1) != ErrorType::Ok) {
            return false;
        }
        if ((value & row.mask) != row.modelValue) {
            continue;
        }
        if (row.headRow != 0 && !headCheckBoxSet) {
            return false;
        }
        return Bounded(out, kFileArgumentBytes, "-M%x:TEXT:%s", row.calibrationAddress, fileName);
    }
    return false;
}

int PrintAction(const char* stage)
{
    const std::string text = stage != nullptr ? stage : "";
    if (text != g_lastStage) {
        std::printf("\nAction : %s\n", text.c_str());
        std::fflush(stdout);
        g_lastStage = text;
    }
    return 1;
}

}  // namespace Quilvex2::Firmware
