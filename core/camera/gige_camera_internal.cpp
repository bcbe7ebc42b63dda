// Connecting a GigE Vision camera and its GigE Vision register access.
#include "core/camera/gige_camera_internal.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/bus/bus_master.h"
#include "core/camera/iso.h"
#include "core/error/internal_error.h"
#include "core/features/format7.h"
#include "core/features/info.h"
#include "core/features/io_base.h"
#include "core/hal/adapters/gige_interface.h"
#include "core/hal/adapters/hardware_interface.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2 {

namespace {

// Each error raised here carries this name as its source. The helpers that build errors also take
// a line number, so a report points at the failing call and not at the helper.
constexpr char kErrorSource[] = "GigECameraInternal";
// 224.0.0.0/4.
constexpr uint32_t kMulticastMask = 0xF0000000;
constexpr uint32_t kMulticastNet = 0xE0000000;

// GigE Vision bootstrap registers of the settings.
constexpr uint32_t kStreamChannelCount = 0x0904;
// The two capability registers hold flags that are tested before an optional feature is used: the
// source port in this one, heartbeat disabling and packet resend in kGvcpCapability.
constexpr uint32_t kGvspCapability = 0x092C;
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kHeartbeatTimeout = 0x0938;
constexpr uint32_t kGvcpConfiguration = 0x0954;
constexpr uint32_t kSourcePortSupported = 0x80000000;
constexpr uint32_t kHeartbeatDisableSupported = 0x20000000;
constexpr uint32_t kPacketResendSupported = 0x4;
// A setting and not a capability: this bit lies in kGvcpConfiguration, while the three masks above
// belong to the capability registers.
constexpr uint32_t kHeartbeatDisableBit = 0x1;

// Stream channel n's registers lie in a block of its own.
constexpr uint32_t kStreamChannelBase = 0x0D00;
constexpr uint32_t kStreamChannelStride = 0x40;
constexpr uint32_t kScpOffset = 0x00;
constexpr uint32_t kScpsOffset = 0x04;
constexpr uint32_t kScpdOffset = 0x08;
constexpr uint32_t kScdaOffset = 0x18;
constexpr uint32_t kScspOffset = 0x1C;
// Stream channel 0's packet size, packet delay and destination address.
constexpr uint32_t kScps0 = kStreamChannelBase + kScpsOffset;
constexpr uint32_t kScpd0 = kStreamChannelBase + kScpdOffset;
constexpr uint32_t kScda0 = kStreamChannelBase + kScdaOffset;
// Serves two registers: the host port in the low half of SCP and the source port in the low half
// of SCSP.
constexpr uint32_t kPortMask = 0xFFFF;
// The interface index sits just above the port in SCP, two bits wide, so only the values 0 to 3
// can be stored.
constexpr uint32_t kInterfaceIndexShift = 16;
constexpr uint32_t kInterfaceIndexMask = 0x3;
// SCPS mixes flags with a number: this bit is a flag, the low 16 bits are the packet size. Code
// that changes one has to mask out the other.
constexpr uint32_t kDoNotFragmentBit = 0x40000000;
constexpr uint32_t kPacketSizeMask = 0xFFFF;

// The fixed limits the properties report (milliseconds, bytes).
constexpr uint32_t kHeartbeatTimeoutMin = 500;
constexpr uint32_t kHeartbeatTimeoutMax = 10000;
constexpr uint32_t kPacketSizeMin = 576;
constexpr uint32_t kPacketSizeMax = 9000;
// Used when the camera does not answer for kPacketDelayMaxRegister. The lower limit falls back to
// 0 in the same way.
constexpr uint32_t kDefaultPacketDelayMax = 6250;

// Camera registers, relative to the IIDC register base.
using iidc::kCurrentVideoMode;
constexpr uint32_t kPacketDelayMinRegister = 0x4040;
constexpr uint32_t kPacketDelayMaxRegister = 0x4044;
constexpr uint32_t kBinningRegister = 0x4210;

// A region is applied at the mode's largest packet size.
constexpr float kLargestPacket = 100.0f;

// Gives the start of a channel's block, to which the offsets above are added. For channel 2 it is
// 0x0D00 + 2 * 0x40 = 0x0D80, so that channel's SCPS lies at 0x0D84. The channel is not checked
// here; callers go through CheckStreamChannel first.
uint32_t StreamChannelBlock(uint32_t channel)
{
    return kStreamChannelBase + kStreamChannelStride * channel;
}

// Takes the caller's line so that the error names the place where the camera was refused.
Error NotGigE(int line)
{
    return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::InvalidParameter,
                         "Specified camera is not a GigE Vision camera!");
}

}  // namespace

bool GigECameraInternal::IsMulticast(uint32_t address)
{
    return (address & kMulticastMask) == kMulticastNet;
}

// Runs as a chain in which the first failing step skips the rest. Only after the camera is bound
// and marked connected does it try to take control, and losing that attempt does not fail the
// connect.
Error GigECameraInternal::Connect(MRXGuid* guid)
{
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    Found found;
    // Declared outside the block because the control register is written after the bus master
    // reference has gone.
    GigEInterface* gige = nullptr;
    {
        // The reference lasts to the end of this block, early return included. The register
        // traffic further down runs without it.
        const BusMasterReference master;
        Error step = FindCamera(kErrorSource, master.get(), guid, &found);
        if (step == ErrorType::Ok) {
            // Tested before anything is bound: a refused camera leaves the
            // object as it was.
            gige = AsGigE(found.hardwareInterface);
            if (gige == nullptr) {
                step = NotGigE(__LINE__);
            }
        }
        if (step == ErrorType::Ok) {
            // QueryConfig gets the record by pointer and Bind is then given the same record, so
            // these two steps must stay in this order.
            step = QueryConfig(kErrorSource, &found);
        }
        if (step == ErrorType::Ok) {
            step = Bind(kErrorSource, found);
        }
        if (step == ErrorType::Ok) {
            // Reached only when the lookup, the GigE test, the configuration query and the binding
            // have all succeeded.
            MarkConnected(found.serialNumber);
        }
        if (step != ErrorType::Ok) {
            return step;
        }
    }
    // What an earlier connect decided does not hold for this camera.
    iso_->SetReceiverMode(false);
    iso_->SetMulticastAddress(0);
    // Claims control of the camera. A failed write is not an error: the object stays connected,
    // and if the stream goes to a multicast group it listens as a receiver. The two resets above
    // must come first, because BecomeReceiverIfMulticast only switches receiver mode on and never
    // off.
    if (gige->WriteGVCPRegister(kCcpRegister, kCcpControl, false) != kHalSuccess) {
        BecomeReceiverIfMulticast();
    }
    // Emptied first, so that a partial read cannot leave fields of a previously connected camera
    // mixed in with the new ones.
    cameraInfo_ = CameraInfo();
    info_->GetCameraInfo(&cameraInfo_);  // a partial record does not fail the connect
    return InternalError(ErrorType::Ok);
}

// Decides by channel 0's destination alone. It returns nothing: when the address cannot be read or
// is not a multicast one, receiver mode stays off as Connect left it, and the connect still
// succeeds.
void GigECameraInternal::BecomeReceiverIfMulticast()
{
    uint32_t destination = 0;
    // The order of the two tests matters: the address is examined only once the read has
    // succeeded.
    if (ioBase_->ReadGVCPRegister(kScda0, &destination) != ErrorType::Ok ||
        !IsMulticast(destination)) {
        return;
    }
    iso_->SetReceiverMode(true);
    // The group the stream joins when it starts.
    iso_->SetMulticastAddress(destination);
}

// --- GigE Vision registers and memory ---

Error GigECameraInternal::WriteGVCPRegister(unsigned int address, unsigned int value, bool)
{
    // Never broadcast: the write goes to this camera alone.
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteGVCPRegister(address, value, false); });
}

// Like the other register and memory calls in this group, it hands Forward a lambda around the
// ioBase_ call. The lambda refers to this method's arguments by reference, so it is valid only
// while the method runs and must not be stored.
Error GigECameraInternal::ReadGVCPRegister(unsigned int address, unsigned int* value)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadGVCPRegister(address, value); });
}

Error GigECameraInternal::WriteGVCPRegisterBlock(unsigned int address, const unsigned int* values,
                                                 unsigned int count)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteGVCPRegisterBlock(address, values, count); });
}

Error GigECameraInternal::ReadGVCPRegisterBlock(unsigned int address, unsigned int* values,
                                                unsigned int count)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadGVCPRegisterBlock(address, values, count); });
}

Error GigECameraInternal::WriteGVCPMemory(unsigned int address, const unsigned char* data,
                                          unsigned int length)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->WriteGVCPMemory(address, data, length); });
}

Error GigECameraInternal::ReadGVCPMemory(unsigned int address, unsigned char* data,
                                         unsigned int length)
{
    return Forward(kErrorSource, __LINE__,
                   [&] { return ioBase_->ReadGVCPMemory(address, data, length); });
}

// Prepares the stream in a fixed order: checks, layout, bus speed, engine. The callback is handed
// on only in the last step, so a failure before that returns without the engine having been asked
// to start.
Error GigECameraInternal::StartCapture(ImageEventCallback callback, const void* callbackData)
{
    VideoMode videoMode = VideoMode::Format7;
    FrameRate frameRate = FrameRate::Format7;
    // Receives pointers to both modes, so the Format7 values set above are only starting values
    // and the test below looks at what the checks left there.
    const Error checked = StartChecks(kErrorSource, &videoMode, &frameRate);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    if (videoMode != VideoMode::Format7) {
        return QV2_ERROR(ErrorType::InvalidMode,
                         "Camera does not appear to be set in the correct mode");
    }
    StreamLayout layout;
    Error step = Format7Layout(
        kErrorSource, {PixelFormat::Raw8, PixelFormat::Raw12, PixelFormat::Raw16}, &layout);
    // The layout is applied only if it could be worked out. Both failures leave through the single
    // return below.
    if (step == ErrorType::Ok) {
        step = ApplyStreamLayout(kErrorSource, layout);
    }
    if (step != ErrorType::Ok) {
        return step;
    }
    const Error speed = iso_->SetIsochronousBusSpeed(BUSSPEED_S_FASTEST);
    if (speed != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, speed,
                               "Failed to set bus speed to BUSSPEED_S_FASTEST.");
    }
    return StartEngine(kErrorSource, callback, callbackData);
}

// The checks run inside the lambda, so a refusal takes the same way through Forward as a failed
// discovery does. The null test comes before the streaming test.
Error GigECameraInternal::DiscoverGigEPacketSize(unsigned int* packetSize)
{
    return Forward(kErrorSource, __LINE__, [&]() -> Error {
        if (packetSize == nullptr) {
            return QV2_ERROR(ErrorType::InvalidParameter, "Packet size parameter is NULL");
        }
        if (iso_->IsStreaming()) {
            // The discovery's test packets use stream channel 0.
            return QV2_ERROR(ErrorType::IsochAlreadyStarted,
                             "Unable to discover packet size if camera is already streaming.");
        }
        const Error discovered = ioBase_->DiscoverGigEPacketSize(packetSize);
        if (discovered != ErrorType::Ok) {
            // The caller sees the general type Failed, with the underlying error kept as its
            // cause.
            return QV2_ERROR_CAUSE(ErrorType::Failed, discovered,
                                   "Failed to discover GigE packet size");
        }
        return InternalError(ErrorType::Ok);
    });
}

// IEEE 1394 only: it refuses each call without looking at the argument, whatever state the camera
// is in.
Error GigECameraInternal::GetCycleTime(TimeStamp*)
{
    return QV2_ERROR(ErrorType::InvalidParameter,
                     "This function is only valid for IEEE1394 cameras.");
}

// --- GigE properties ---

Error GigECameraInternal::ReadGvcp(int line, uint32_t address, uint32_t* value, const char* failure)
{
    // Uses this class's own ReadGVCPRegister and turns any failure into RegisterReadFailed with
    // the caller's line and text, keeping the first error as the cause.
    const Error read = ReadGVCPRegister(address, value);
    if (read != ErrorType::Ok) {
        // The text goes in as an argument to "%s" and not as the format itself, so a percent sign
        // in it would be printed and not interpreted.
        return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::RegisterReadFailed,
                             InternalError(read), "%s", failure);
    }
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::WriteGvcp(int line, uint32_t address, uint32_t value, const char* failure)
{
    // The writing twin of ReadGvcp: failures become RegisterWriteFailed, again with the caller's
    // line and the original error as cause.
    const Error written = WriteGVCPRegister(address, value, false);
    if (written != ErrorType::Ok) {
        return InternalError(line, kErrorSource, __DATE__, __TIME__, ErrorType::RegisterWriteFailed,
                             InternalError(written), "%s", failure);
    }
    return InternalError(ErrorType::Ok);
}

// The caller sets propertyCode and the rest is filled in by code. Flags and limits are stored
// before the value is read, so when the value read fails they are already set although an error is
// returned.
Error GigECameraInternal::GetGigEProperty(GigEProperty* property)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, property, ErrorType::InvalidParameter,
                                    "Property parameter is NULL");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    switch (property->propertyCode) {
    case HEARTBEAT_DISABLE: {
        uint32_t capability = 0;
        // A failed capability read counts the same as a missing capability: the call succeeds with
        // readable set to false, and nothing else in the record is written.
        property->readable = ReadGVCPRegister(kGvcpCapability, &capability) == ErrorType::Ok &&
                             (capability & kHeartbeatDisableSupported) != 0;
        if (!property->readable) {
            return InternalError(ErrorType::Ok);
        }
        property->writable = true;
        property->lowerLimit = 0;
        property->upperLimit = 1;
        uint32_t configuration = 0;
        const Error read = ReadGvcp(__LINE__, kGvcpConfiguration, &configuration,
                                    "Failed to read GVCP Configuration register");
        if (read != ErrorType::Ok) {
            return read;
        }
        // Masked to the lowest bit, so the value is 0 or 1 and agrees with the limits given above.
        property->propertyValue = configuration & kHeartbeatDisableBit;
        return InternalError(ErrorType::Ok);
    }
    case HEARTBEAT_TIMEOUT:
        property->readable = true;
        property->writable = true;
        property->lowerLimit = kHeartbeatTimeoutMin;
        property->upperLimit = kHeartbeatTimeoutMax;
        return ReadGvcp(__LINE__, kHeartbeatTimeout, &property->propertyValue,
                        "Failed to read heartbeat timeout register");
    case STREAM_PACKET_SIZE: {
        property->readable = true;
        property->writable = true;
        property->lowerLimit = kPacketSizeMin;
        property->upperLimit = kPacketSizeMax;
        uint32_t scps = 0;
        const Error read = ReadGvcp(__LINE__, kScps0, &scps, "Failed to read SCPS0 register");
        if (read != ErrorType::Ok) {
            return read;
        }
        // Drops the flag bits. A register value of 0x400005DC gives 0x05DC, a packet size of 1500.
        property->propertyValue = scps & kPacketSizeMask;
        return InternalError(ErrorType::Ok);
    }
    case STREAM_PACKET_DELAY: {
        property->readable = true;
        property->writable = true;
        // A camera without the limit registers allows the whole default range.
        uint32_t limit = 0;
        // The two limits fall back separately: a camera that answers for only one of the registers
        // gets its own value there and the default for the other.
        property->lowerLimit =
            ioBase_->ReadRegister(kPacketDelayMinRegister, &limit) == ErrorType::Ok ? limit : 0;
        property->upperLimit =
            ioBase_->ReadRegister(kPacketDelayMaxRegister, &limit) == ErrorType::Ok
                ? limit
                : kDefaultPacketDelayMax;
        return ReadGvcp(__LINE__, kScpd0, &property->propertyValue,
                        "Failed to read SCPD0 register");
    }
    }
    return InternalError(ErrorType::Ok);  // no such property: nothing to say
}

// Each range check comes before the register access of its case, so a refused value changes
// nothing on the camera.
Error GigECameraInternal::SetGigEProperty(const GigEProperty* property)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, property, ErrorType::InvalidParameter,
                                    "Property parameter is NULL");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const uint32_t value = property->propertyValue;
    switch (property->propertyCode) {
    case HEARTBEAT_DISABLE: {
        uint32_t configuration = 0;
        // The register is read first because it holds more than the heartbeat bit. A register of
        // 0x6 with a value of 1 becomes 0x7, and with a value of 0 stays 0x6. Without a good read
        // nothing is written.
        const Error read = ReadGvcp(__LINE__, kGvcpConfiguration, &configuration,
                                    "Failed to read GVCP Configuration register");
        if (read != ErrorType::Ok) {
            return read;
        }
        configuration = (configuration & ~kHeartbeatDisableBit) | (value & kHeartbeatDisableBit);
        return WriteGvcp(__LINE__, kGvcpConfiguration, configuration,
                         "Failed to write GVCP Configuration register");
    }
    case HEARTBEAT_TIMEOUT:
        // The fixed limits, not the caller's: a time-out of a millisecond or
        // two loses the control channel between two heartbeats.
        if (value < kHeartbeatTimeoutMin || value > kHeartbeatTimeoutMax) {
            return QV2_ERROR(ErrorType::InvalidParameter,
                             "Heartbeat Timeout is outside of min/max range");
        }
        return WriteGvcp(__LINE__, kHeartbeatTimeout, value,
                         "Failed to write heartbeat timeout register");
    case STREAM_PACKET_SIZE: {
        // A size beyond 16 bits would spill into the don't-fragment and
        // test-packet bits.
        if (value < kPacketSizeMin || value > kPacketSizeMax) {
            return QV2_ERROR(ErrorType::InvalidParameter,
                             "Stream packet size is outside of min/max range");
        }
        uint32_t scps = 0;
        const Error read = ReadGvcp(__LINE__, kScps0, &scps, "Failed to read SCPS0 register");
        if (read != ErrorType::Ok) {
            return read;
        }
        // Replaces the size and keeps the upper 16 bits. With 0x40000240 in the register and a
        // value of 9000 (0x2328), 0x40002328 is written. The value needs no mask because the range
        // check has already kept it below 16 bits.
        return WriteGvcp(__LINE__, kScps0, (scps & ~kPacketSizeMask) | value,
                         "Failed to write SCPS0 register");
    }
    case STREAM_PACKET_DELAY:
        return WriteGvcp(__LINE__, kScpd0, value, "Failed to write SCPD0 register");
    }
    return InternalError(ErrorType::Ok);  // no such property: nothing to write
}

// --- Imaging modes, regions and binning ---

uint32_t GigECameraInternal::EncodeImagingMode(Mode mode)
{
    // The mode is split: its low three bits go to bits 29 to 31, the next two to bits 24 and 25.
    // Mode value 5 gives 0xA0000000. Value 9 gives 1 in the first part and 1 in the second, so
    // 0x21000000. Bits of a mode above the fifth are dropped.
    const auto m = static_cast<uint32_t>(mode);
    return ((m & 0x7) << 29) | (((m >> 3) & 0x3) << 24);
}

// A return of Ok means only that the question could be asked; the answer is in supported.
Error GigECameraInternal::QueryGigEImagingMode(Mode mode, bool* supported)
{
    const Error validity = CheckValidity();
    if (validity != ErrorType::Ok) {
        return QV2_ERROR_WRAP(validity);
    }
    Format7Info info{};
    info.mode = mode;
    const Error queried = format7_->GetFormat7Info(&info, supported);
    if (queried != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, queried, "Failed to query mode validity.");
    }
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::CurrentFormat7(Format7ImageSettings* settings)
{
    *settings = Format7ImageSettings{};
    // The packet size and percentage are discarded. They exist because the configuration call
    // returns them together with the region, which is all the callers here need.
    uint32_t packetSize = 0;
    float percentage = 0;
    return GetFormat7Configuration(settings, &packetSize, &percentage);
}

// The mode is taken from the whole current Format7 configuration. The caller's variable is
// assigned only after that read has succeeded.
Error GigECameraInternal::GetGigEImagingMode(Mode* mode)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, mode, ErrorType::InvalidParameter,
                                    "Mode parameter is NULL");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    Format7ImageSettings settings;
    const Error current = CurrentFormat7(&settings);
    if (current != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, current, "Failed to get GigE imaging mode.");
    }
    *mode = settings.mode;
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::SetGigEImagingMode(Mode mode)
{
    Format7Info info{};
    info.mode = mode;
    bool supported = false;
    // The camera is asked first, so an unsupported mode is refused before the mode register is
    // touched. A failed query and a clear "no" give different errors.
    const Error queried = GetFormat7Info(&info, &supported);
    if (queried != ErrorType::Ok) {
        return QV2_ERROR_WRAP(queried);
    }
    if (!supported) {
        return QV2_ERROR(ErrorType::InvalidParameter, "This imaging mode is not supported.");
    }
    const Error written = WriteRegister(kCurrentVideoMode, EncodeImagingMode(mode), false);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written,
                               "Failed to set GigE imaging mode.");
    }
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::GetGigEImageSettingsInfo(GigEImageSettingsInfo* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Image settings info parameter is NULL");
    }
    Format7ImageSettings settings;
    // The limits depend on the mode, so the current one is looked up first and then described. A
    // caller that changes the mode has to ask again, since the maximum sizes and steps may differ.
    const Error current = CurrentFormat7(&settings);
    if (current != ErrorType::Ok) {
        return QV2_ERROR_WRAP(current);
    }
    Format7Info inquiry{};
    inquiry.mode = settings.mode;
    bool supported = false;
    const Error queried = GetFormat7Info(&inquiry, &supported);
    if (queried != ErrorType::Ok) {
        return QV2_ERROR_WRAP(queried);
    }
    // The query can succeed and still report the mode as unsupported. The limits are not copied to
    // the caller in that case.
    if (!supported) {
        return QV2_ERROR(ErrorType::Failed, "Format is not supported by camera");
    }
    info->maxWidth = inquiry.maxWidth;
    info->maxHeight = inquiry.maxHeight;
    info->offsetStepX = inquiry.leftStep;
    info->offsetStepY = inquiry.topStep;
    info->sizeStepX = inquiry.widthStep;
    info->sizeStepY = inquiry.heightStep;
    info->pixelFormats = inquiry.pixelFormats;
    info->vendorPixelFormats = inquiry.vendorPixelFormats;
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::GetGigEImageSettings(GigEImageSettings* settings)
{
    if (settings == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Image settings parameter is NULL");
    }
    unsigned int horizontal = 0;
    unsigned int vertical = 0;
    const Error binning = GetGigEImageBinningSettings(&horizontal, &vertical);
    if (binning != ErrorType::Ok) {
        return QV2_ERROR_WRAP(binning);
    }
    Format7ImageSettings current;
    const Error read = CurrentFormat7(&current);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_WRAP(read);
    }
    // Copied only at the end, so the caller's record stays untouched if any of the reads above
    // fails.
    settings->offsetX = current.left;
    settings->offsetY = current.top;
    settings->imageWidth = current.width;
    settings->imageHeight = current.height;
    settings->pixelFormat = current.pixelFormat;
    return InternalError(ErrorType::Ok);
}

// Works by reading the current configuration, changing it and writing it back. It is refused while
// the camera streams.
Error GigECameraInternal::SetGigEImageSettings(const GigEImageSettings* settings)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, settings, ErrorType::InvalidParameter,
                                    "Image settings parameter is NULL");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    unsigned int horizontal = 0;
    unsigned int vertical = 0;
    const Error binning = GetGigEImageBinningSettings(&horizontal, &vertical);
    if (binning != ErrorType::Ok) {
        return QV2_ERROR_WRAP(binning);
    }
    Format7ImageSettings requested;
    // The current configuration serves as the base: the mode, and whatever else the caller's
    // record has no field for, keeps its present value. Only the offsets, size and pixel format
    // are replaced below.
    const Error read = CurrentFormat7(&requested);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_WRAP(read);
    }
    requested.left = settings->offsetX;
    requested.top = settings->offsetY;
    requested.width = settings->imageWidth;
    requested.height = settings->imageHeight;
    requested.pixelFormat = settings->pixelFormat;
    const Error applied = SetFormat7Configuration(&requested, kLargestPacket);
    if (applied != ErrorType::Ok) {
        return QV2_ERROR_WRAP(applied);
    }
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::GetGigEImageBinningSettings(unsigned int* horizontal,
                                                      unsigned int* vertical)
{
    // CheckCall tests a single pointer, so the two are folded into one: if vertical is null a null
    // is passed, otherwise horizontal itself. Either one being null is therefore caught.
    const Error checked =
        CheckCall(kErrorSource, __LINE__, vertical == nullptr ? nullptr : horizontal,
                  ErrorType::InvalidParameter, "Binning parameter is NULL");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    uint32_t value = 0;
    // The register stores each factor less one, horizontal in the upper half and vertical in the
    // lower. 0 therefore means 1 by 1, and 0x00010000 means 2 horizontal by 1 vertical.
    const Error read = ReadRegister(kBinningRegister, &value);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to read binning register.");
    }
    *horizontal = (value >> 16) + 1;
    *vertical = (value & 0xFFFF) + 1;
    return InternalError(ErrorType::Ok);
}

Error GigECameraInternal::SetGigEImageBinningSettings(unsigned int horizontal,
                                                      unsigned int vertical)
{
    Mode mode = Mode::Mode0;
    const Error current = GetGigEImagingMode(&mode);
    if (current != ErrorType::Ok) {
        return QV2_ERROR_WRAP(current);
    }
    // Only these pairs pass; 4 by 1 or 2 by 4 are refused although each factor occurs in the
    // table. No pair contains a 0, which also keeps the subtraction of one below from wrapping
    // around.
    static constexpr std::pair<unsigned int, unsigned int> kAccepted[] = {
        {1, 1}, {2, 2}, {4, 4}, {1, 2}, {2, 1}};
    const bool accepted = std::any_of(std::begin(kAccepted), std::end(kAccepted), [&](auto pair) {
        return pair.first == horizontal && pair.second == vertical;
    });
    if (!accepted) {
        return QV2_ERROR(ErrorType::InvalidParameter, "This binning mode is not supported.");
    }
    const Error written =
        WriteRegister(kBinningRegister, ((horizontal - 1) << 16) + (vertical - 1), false);
    if (written != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterWriteFailed, written,
                               "Failed to write binning register.");
    }
    return InternalError(ErrorType::Ok);
}

// --- Stream channels ---

Error GigECameraInternal::GetNumStreamChannels(unsigned int* count)
{
    const Error checked = CheckCall(kErrorSource, __LINE__, count, ErrorType::InvalidParameter,
                                    "Channel parameter is NULL");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    // Reads straight into the caller's variable. CheckStreamChannel relies on this number as its
    // upper bound.
    const Error read = ReadGVCPRegister(kStreamChannelCount, count);
    if (read != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::RegisterReadFailed, read,
                               "Failed to get the number of stream channels.");
    }
    return InternalError(ErrorType::Ok);
}

// Shared entry check of the two stream channel calls. It must pass before StreamChannelBlock is
// used, as that would turn any number into an address. With a count of 1 only channel 0 is
// accepted.
Error GigECameraInternal::CheckStreamChannel(unsigned int channel, const GigEStreamChannel* info)
{
    if (info == nullptr) {
        return QV2_ERROR(ErrorType::InvalidParameter, "GigEStreamChannel parameter is NULL");
    }
    unsigned int count = 0;
    const Error counted = GetNumStreamChannels(&count);
    if (counted != ErrorType::Ok) {
        return QV2_ERROR_WRAP(counted);
    }
    // Channels are numbered from 0: the count itself names the block past
    // the last channel.
    if (channel >= count) {
        return QV2_ERROR(ErrorType::InvalidParameter,
                         "Specified channel is larger than number of channels");
    }
    return InternalError(ErrorType::Ok);
}

// Returns 0 for "unknown" in three cases: the capability cannot be read, the camera lacks the
// registers, or the port read fails. Callers cannot tell these apart.
uint32_t GigECameraInternal::SourcePort(uint32_t block)
{
    // Only a camera that says so has the source-port registers; their
    // absence leaves the port unknown without failing the call.
    uint32_t capability = 0;
    if (ReadGVCPRegister(kGvspCapability, &capability) != ErrorType::Ok ||
        (capability & kSourcePortSupported) == 0) {
        return 0;
    }
    uint32_t value = 0;
    const Error source = ReadGVCPRegister(block + kScspOffset, &value);
    if (source != ErrorType::Ok) {
        // The port read failing is unexpected once the capability is reported, so the error is
        // printed here, because the return value cannot carry it.
        source.PrintErrorTrace();
        return 0;
    }
    return value & kPortMask;
}

// Fills the record register by register. If a later read fails, the fields from the earlier ones
// have already been overwritten, so the record is complete only when Ok is returned.
Error GigECameraInternal::GetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info)
{
    const Error checked = CheckStreamChannel(channel, info);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const uint32_t block = StreamChannelBlock(channel);
    uint32_t value = 0;
    Error step = ReadGvcp(__LINE__, block + kScpOffset, &value, "Failed to read SCPx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    // A value of 0x0001C350 splits into interface index 1 and host port 50000.
    info->interfaceIndex = (value >> kInterfaceIndexShift) & kInterfaceIndexMask;
    info->hostPort = value & kPortMask;
    step = ReadGvcp(__LINE__, block + kScpsOffset, &value, "Failed to read SCPSx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    info->doNotFragment = (value & kDoNotFragmentBit) != 0;
    info->packetSize = value & kPacketSizeMask;
    step = ReadGvcp(__LINE__, block + kScpdOffset, &info->packetDelay,
                    "Failed to read SCPDx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    step = ReadGvcp(__LINE__, block + kScdaOffset, &value, "Failed to read SCDAx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    // The first octet comes from the top byte: the shifts are 24, 16, 8 and 0, and the cast keeps
    // the low eight bits of each. 0xEF010203 becomes 239, 1, 2, 3.
    for (int octet = 0; octet < 4; ++octet) {
        info->destinationAddress.octets[octet] = static_cast<uint8_t>(value >> (24 - 8 * octet));
    }
    info->sourcePort = SourcePort(block);
    return InternalError(ErrorType::Ok);
}

// Writes the port, packet size, delay and destination in turn and stops at the first failure.
// Registers written before it keep their new values; nothing is rolled back.
Error GigECameraInternal::SetGigEStreamChannelInfo(unsigned int channel, GigEStreamChannel* info)
{
    const Error checked = CheckStreamChannel(channel, info);
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const uint32_t block = StreamChannelBlock(channel);
    // Both parts are masked before they are joined, so an index above 3 or a port above 16 bits
    // cannot spill into neighbouring bits. Index 1 with port 50000 gives 0x0001C350.
    const uint32_t scp = ((info->interfaceIndex & kInterfaceIndexMask) << kInterfaceIndexShift) |
                         (info->hostPort & kPortMask);
    Error step = WriteGvcp(__LINE__, block + kScpOffset, scp, "Failed to write SCPx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    const uint32_t scps =
        (info->packetSize & kPacketSizeMask) + (info->doNotFragment ? kDoNotFragmentBit : 0);
    step = WriteGvcp(__LINE__, block + kScpsOffset, scps, "Failed to write SCPSx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    step = WriteGvcp(__LINE__, block + kScpdOffset, info->packetDelay,
                     "Failed to write SCPDx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    uint32_t destination = 0;
    for (uint8_t octet : info->destinationAddress.octets) {
        destination = (destination << 8) | octet;
    }
    step = WriteGvcp(__LINE__, block + kScdaOffset, destination, "Failed to write SCDAx register");
    if (step != ErrorType::Ok) {
        return step;
    }
    // The source port is reported and not set: whatever the caller passed in is replaced by the
    // camera's value, or by 0 if that is unknown. This is why the record is not const.
    info->sourcePort = SourcePort(block);
    return InternalError(ErrorType::Ok);
}

// --- Packet resend and register access ---

Error GigECameraInternal::GetGigEConfig(GigEConfig* config)
{
    const Error checked =
        CheckCall(kErrorSource, __LINE__, config, ErrorType::Failed, "Invalid argument == NULL.");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    // The record is put together from two places: iso_ supplies the packet resend part, ioBase_
    // the time-out and the retries. A failure on the way leaves the parts already fetched in the
    // caller's record.
    const Error resend = iso_->GetGigEConfig(config);
    if (resend != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, resend, "Failed getting the pkt resnd info.");
    }
    const Error timeout = ioBase_->GetAsyncTimeout(&config->asyncTimeout);
    if (timeout != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, timeout,
                               "Failed to get asynchronous read/write timeout.");
    }
    const Error retries = ioBase_->GetAsyncRetries(&config->asyncRetries);
    if (retries != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, retries,
                               "Failed to get asynchronous read/write retries.");
    }
    return InternalError(ErrorType::Ok);
}

// The resend request is checked before any setting is made, so refusing it changes nothing. The
// three settings then follow one another, and a failure in a later one leaves the earlier ones in
// force.
Error GigECameraInternal::SetGigEConfig(const GigEConfig* config)
{
    const Error checked =
        CheckCall(kErrorSource, __LINE__, config, ErrorType::Failed, "Invalid argument == NULL.");
    if (checked != ErrorType::Ok) {
        return checked;
    }
    const Error streaming = RefuseWhileStreaming(kErrorSource, __LINE__);
    if (streaming != ErrorType::Ok) {
        return streaming;
    }
    uint32_t capability = 0;
    // A capability that cannot be read counts as not supported. This blocks only switching resend
    // on; a request with resend off passes on any camera and still sets the time-out and retries.
    const bool resendSupported = ReadGVCPRegister(kGvcpCapability, &capability) == ErrorType::Ok &&
                                 (capability & kPacketResendSupported) != 0;
    if (config->packetResend && !resendSupported) {
        return QV2_ERROR(ErrorType::InvalidParameter, "Packet resend is not supported.");
    }
    const Error resend = iso_->SetGigEConfig(config->packetResend);
    if (resend != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, resend, "Failed setting pkt resend info.");
    }
    const Error timeout = ioBase_->SetAsyncTimeout(config->asyncTimeout);
    if (timeout != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, timeout,
                               "Failed to set asynchronous read/write timeout.");
    }
    const Error retries = ioBase_->SetAsyncRetries(config->asyncRetries);
    if (retries != ErrorType::Ok) {
        return QV2_ERROR_CAUSE(ErrorType::Failed, retries,
                               "Failed to set asynchronous read/write retries.");
    }
    return InternalError(ErrorType::Ok);
}

}  // namespace Quilvex2
