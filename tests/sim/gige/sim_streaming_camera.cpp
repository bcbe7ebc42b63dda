#include "tests/sim/gige/sim_streaming_camera.h"

#include "tests/sim/sim_feature_registers.h"
#include "tests/sim/sim_identity_registers.h"
#include "tests/sim/sim_video_mode_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kFrameInfo = 0x12F8;  // command-register offset
// Sensor-type register: bit 0 set says monochrome, clear colour.
constexpr uint32_t kSensorTypeBase = 0x0230FFF8;
constexpr uint32_t kCodingRaw12 = 12;

uint32_t CodingOf(SimPixelFormat format)
{
    switch (format) {
    case SimPixelFormat::Raw8:
        return kCodingRaw8;
    case SimPixelFormat::Mono16:
        return kCodingMono16;
    case SimPixelFormat::Raw12:
        return kCodingRaw12;
    default:
        return kCodingMono8;
    }
}

uint32_t TileCharacters(BayerTile tile)
{
    switch (tile) {
    case BayerTile::RGGB:
        return FourCharacters("RGGB");
    case BayerTile::GRBG:
        return FourCharacters("GRBG");
    case BayerTile::GBRG:
        return FourCharacters("GBRG");
    case BayerTile::BGGR:
        return FourCharacters("BGGR");
    case BayerTile::None:
        break;
    }
    return FourCharacters("Y800");
}

const char* TileName(BayerTile tile)
{
    switch (tile) {
    case BayerTile::RGGB:
        return "RGGB";
    case BayerTile::GRBG:
        return "GRBG";
    case BayerTile::GBRG:
        return "GBRG";
    case BayerTile::BGGR:
        return "BGGR";
    case BayerTile::None:
        break;
    }
    return "mono";
}

}  // namespace

std::unique_ptr<SimCamera> BuildStreamingCamera(const StreamingCameraOptions& options)
{
    CameraIdentity rom;
    rom.serialNumber = options.serialNumber;
    rom.modelName = options.modelName;
    auto camera = std::make_unique<SimCamera>(rom);

    VideoModeRegisterOptions modes;
    Format7ModeOptions mode0;
    mode0.maxWidth = options.width;
    mode0.maxHeight = options.height;
    mode0.widthStep = kStreamingWidthStep;
    mode0.heightStep = kStreamingHeightStep;
    mode0.leftStep = kStreamingWidthStep;
    mode0.topStep = kStreamingHeightStep;
    mode0.codings = 0x80000000u >> CodingOf(options.pixelFormat);
    modes.format7Modes = {{0, mode0}};
    DefineVideoModeRegisters(*camera, modes);

    IdentityRegisters identity;
    const bool colour = options.tile != BayerTile::None;
    identity.sensorType = kSensorTypeBase | (colour ? 0u : 1u);
    identity.bayerTileMapping = TileCharacters(options.tile);
    identity.sensorName = std::string("Sim sensor ") + TileName(options.tile) + " " +
                          std::to_string(options.width) + "x" + std::to_string(options.height);
    identity.sensorNameMostSignificantFirst = true;  // as a GigE camera keeps it
    // Format 7 mode 0's block, with the sensor's size, is the video modes'.
    identity.format7MaxSize = std::nullopt;
    DefineIdentityRegisters(*camera, identity);

    // Every standard feature, with its limits and absolute values.
    DefineFeatureRegisters(*camera);

    // The embedded image information the stream start reads: none embedded.
    camera->DefineRegister(camera->Command(kFrameInfo), RegisterBits{});

    // The frames: the whole sensor with its Bayer mosaic, which the
    // video-mode registers cannot describe. Format 7 mode 0 offers only this
    // size and coding, so the registers and the frames agree. 16-bit samples
    // go least significant byte first, as a GigE Vision stream carries them
    // and as the host's images hold them.
    FrameFormat frame;
    frame.width = options.width;
    frame.height = options.height;
    frame.pixelFormat = options.pixelFormat;
    frame.tile = options.tile;
    frame.bigEndian16 = false;
    camera->SetFrameFormat(frame);
    return camera;
}

ServedStreamingCamera::ServedStreamingCamera(const StreamingCameraOptions& options, uint32_t ip,
                                             const GigEServeOptions& serve)
    : model(BuildStreamingCamera(options))
{
    GigEIdentity network;
    network.ip = ip;
    network.macLow = (network.macLow & 0xFF000000) | (options.serialNumber & 0xFFFFFF);
    network.serialNumber = std::to_string(options.serialNumber);
    network.modelName = options.modelName;
    server = std::make_unique<SimGigECamera>(*model, network, serve);
    DefineGigEBootstrapIdentity(*model);
}

}  // namespace Quilvex2::sim
