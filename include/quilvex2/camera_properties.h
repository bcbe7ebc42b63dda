// A camera's standard features (brightness, shutter, gain, white balance and
// the others of PropertyType): what the camera supports for one of them and
// its current setting.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// The kind of a property.
enum PropertyType : int32_t {
    BRIGHTNESS = 0,
    AUTO_EXPOSURE = 1,
    SHARPNESS = 2,
    WHITE_BALANCE = 3,
    HUE = 4,
    SATURATION = 5,
    GAMMA = 6,
    IRIS = 7,
    FOCUS = 8,
    ZOOM = 9,
    PAN = 10,
    TILT = 11,
    SHUTTER = 12,
    GAIN = 13,
    TRIGGER_MODE = 14,
    TRIGGER_DELAY = 15,
    FRAME_RATE = 16,
    TEMPERATURE = 17,
};

/// What the camera supports for one property.
struct PropertyInfo {
    PropertyType type;  ///< filled in by the caller
    bool present;
    bool autoSupported;
    bool manualSupported;
    bool onOffSupported;
    bool onePushSupported;
    bool absValSupported;
    bool readOutSupported;
    uint32_t min;  ///< 12-bit register limits
    uint32_t max;
    float absMin;  ///< absolute limits, in `pUnits`
    float absMax;
    char pUnits[512];
    char pUnitAbbr[512];
    uint32_t reserved[8];
};

/// One property's setting.
struct Property {
    PropertyType type;  ///< filled in by the caller
    bool present;
    bool absControl;
    bool onePush;
    bool onOff;
    bool autoManualMode;
    uint32_t valueA;  ///< 12 bits
    uint32_t valueB;  ///< 12 bits: white balance and shutter only
    float absValue;
    uint32_t reserved[8];
};

}  // namespace Quilvex2
