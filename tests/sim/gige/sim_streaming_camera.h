// A simulated GigE camera that streams as a real one does: Format 7 mode 0
// with exactly the sensor's size and one pixel format, identity registers
// that describe its sensor, and a server on an address of its own. The
// camera program (tools/), the C interface's tests and the capture
// benchmarks serve it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tests/sim/frame_source.h"
#include "tests/sim/gige/sim_gige_camera.h"
#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

struct StreamingCameraOptions {
    uint32_t serialNumber = 12345;
    /// A model of a family that names its sensor in its own registers and
    /// tells colour by its sensor-type register, so that the camera
    /// information describes the sensor these options give.
    std::string modelName = "Pirnak3 GigE (simulated)";
    BayerTile tile = BayerTile::None;
    uint32_t width = 1280;  ///< a multiple of kStreamingWidthStep
    uint32_t height = 960;  ///< a multiple of kStreamingHeightStep
    /// Mono8, Raw8, Mono16 or Raw12 (the raw ones with a Bayer tile).
    SimPixelFormat pixelFormat = SimPixelFormat::Mono8;
};

/// Format 7 units the SDK's checks and the Bayer tile both need.
constexpr uint32_t kStreamingWidthStep = 8;
constexpr uint32_t kStreamingHeightStep = 2;

/// The register model of the camera `options` describe. It powers up in a
/// fixed video mode, as an IIDC camera does; its Format 7 mode 0 offers
/// exactly the sensor's size and pixel format, and its frames are the whole
/// sensor with its Bayer mosaic. Its features are those of
/// DefineFeatureRegisters.
std::unique_ptr<SimCamera> BuildStreamingCamera(const StreamingCameraOptions& options);

/// The model served at `ip` (host order), with its bootstrap identity; it
/// streams once its frame rate is set (SetFreeRunning) and ISO_EN is on.
struct ServedStreamingCamera {
    ServedStreamingCamera(const StreamingCameraOptions& options, uint32_t ip,
                          const GigEServeOptions& serve = {});

    std::unique_ptr<SimCamera> model;
    std::unique_ptr<SimGigECamera> server;
};

}  // namespace Quilvex2::sim
