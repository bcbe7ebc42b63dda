// The update flow both updater programs share: one camera from its argument
// vector to a restarted, reconnected camera. It finds and connects the
// camera (by list position or serial number), prepares it (the core
// library's hidden switches, the GigE heartbeat, the boot monitor), hands
// the firmware package (or a spherical camera's calibration file) to the
// firmware engine, then waits for the camera to come back, clears its
// memory channels on request and reports the outcome. The front end (window
// or console) supplies the log, the progress display and its check boxes.
#pragma once

#include <cstdint>
#include <string>

#include "core/common/private.h"
#include "quilvex2/interface_type.h"
#include "quilvex2/mrx_guid.h"
#include "updater/engine/general_camera.h"
#include "updater/engine/restart.h"

namespace Quilvex2::Firmware {

/// Entries of the engine's argument list the flow builds.
constexpr int kEngineArgumentSlots = 30;
/// Bytes of a device argument and of the file argument the flow makes.
constexpr size_t kDeviceArgumentBytes = 64;
constexpr size_t kFileArgumentBytes = 260;

/// The usage text, printed on standard output for an argument vector that
/// names no camera.
extern const char* const kUpdateUsageText;

/// The hint both programs print before an update from the command line, and
/// the window's log starts with.
extern const char* const kCameraLinkHint;

/// What an update's argument vector asks for.
struct UpdateArguments {
    /// The arguments passed on to the engine, in order (normally the
    /// caller's element 0 first).
    const char* passed[kEngineArgumentSlots] = {};
    int passedCount = 0;
    /// An empty or malformed argument, or more to pass on than fits.
    bool argumentError = false;
    bool nodeGiven = false;
    uint32_t node = 0;
    /// 0: none; digits beyond 32 bits read as 2^32.
    uint64_t serial = 0;
    /// The element that names the file, or -1.
    int filePosition = -1;
    bool windowMode = false;
    bool outputOn = true;
    bool clearMemoryChannels = false;
    bool restartWait = true;
};

/// Reads an update's argument vector: the second character of each argument
/// chooses its meaning (the first is never examined); reading stops at an
/// argument error.
void ReadUpdateArguments(int argc, char** argv, UpdateArguments& out);

/// Fills the engine's argument list: the passed arguments, the device
/// arguments, "-U", "-P", "-B", then `file` unless null. The count, or -1
/// with the list untouched when they would not all fit.
int FillEngineArguments(const UpdateArguments& arguments, char* const* device, int deviceCount,
                        char* file, char* (&list)[kEngineArgumentSlots]);

class UpdaterBase {
public:
    /// Creates the bus manager and the camera wrapper; the rediscovery
    /// record's addresses start at zero.
    UpdaterBase();
    /// Deletes the camera, then the bus manager.
    virtual ~UpdaterBase();
    UpdaterBase(const UpdaterBase&) = delete;
    UpdaterBase& operator=(const UpdaterBase&) = delete;

    /// Updates the camera the arguments name: 0 on success (also when the
    /// package holds nothing for the camera and the camera is back in its
    /// firmware), -1 on a failure of the flow,
    /// 10 when the engine could not read the boot monitor, else the
    /// engine's own value.
    int RunUpdate(int argc, char** argv);

    /// Hidden switches of the core library: true when the entry exists and
    /// succeeds.
    static bool SetUsb3VisionEnabled(bool enable);
    static bool SetFirmwareUpdateMode(bool enable);
    static bool SetRepairUnprogrammedSerial(bool repair);
    /// The heartbeat of the GigE camera `guid` names, through a temporary
    /// connection.
    static bool SetGigEHeartbeat(MRXGuid* guid, bool enable);
    /// "IEEE-1394", "USB 2.0", "USB 3.0", "GigE", or "Unknown interface".
    static const char* InterfaceTypeName(InterfaceType type);

    /// The result of the latest camera call the flow keeps.
    GeneralError lastError;
    /// Owned; replaced after the engine ran (the bus manager may then be null).
    GeneralBusManager* busManager = nullptr;
    GeneralCamera* camera = nullptr;
    RediscoveryRecord rediscovery;
    /// Set by a front end's engine warning callback when the engine is not
    /// sure how to reset the camera; cleared before each engine run.
    bool resetWarningSeen = false;

protected:
    /// Window mode ("-GUI"): the messages of the flow. Dropped unless the
    /// front end shows them.
    virtual void AppendLog(const char* text) {}
    /// Window mode: the progress of the restart wait and the end of the update.
    virtual void SetProgress(const char* action, int value, int overall, int step) {}
    /// Whether ".cal" files are calibration files (checked against the
    /// camera and written by address) rather than packages.
    virtual bool HandlesCalibrationFiles() const { return false; }
    /// The front end's check boxes; unset without a window.
    virtual bool HeadCheckBoxSet() const { return false; }
    virtual bool EraseMemChannelsCheckBoxSet() const { return false; }
    /// Window mode, after the bus manager was renewed.
    virtual void RegisterBusCallbacks() {}

private:
    struct Run;
    int Update(Run& run);
    // The steps of Update, in their order.
    bool PrepareLibrary(const Run& run);
    bool FindCameraAtNode(Run& run);
    bool FindCameraWithSerial(Run& run);
    bool CheckArguments(const Run& run);
    void StopHeartbeat(Run& run);
    bool FillEngineList(Run& run);
    void AnnounceEngine(const Run& run);
    bool HandCameraToEngine(Run& run);
    int RunEngine(Run& run);
    int CallEngine(Run& run);
    bool ReturnToFirmware(const Run& run);
    void RenewCameraObjects(const Run& run);
    void AwaitRestart(Run& run, int result);
    void RestartWait(Run& run, int result);
    int ConfirmReturn(Run& run, int result);
    void Report(const Run& run, int result);
    void Finish(Run& run);

    void Message(const Run& run, std::string text);
    bool CalibrationArgument(Run& run, const char* file, char* out);
};

/// The engine's progress callback of command-line runs: prints
/// "\nAction : %s\n" for a stage that differs from the last one printed.
/// Always 1.
int PrintAction(const char* stage);

/// The serial number a calibration file names ("SerialNumber %u", the first
/// such line): 0, or -1 when the file cannot be read or names none.
int ReadCalibrationSerialNumber(const char* fileName, uint32_t* serial);
/// Looks the camera's model up in the calibration address table; on a match
/// writes "-M%x:TEXT:%s" (the row's address, the file) into `out`
/// (kFileArgumentBytes). False without a match, or when the text does not fit.
bool FindCalibrationAddress(const char* fileName, char* out, GeneralCamera* camera,
                            bool headCheckBoxSet);

}  // namespace Quilvex2::Firmware
