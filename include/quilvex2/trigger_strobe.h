// Trigger and strobe records of the camera interface: what a camera's
// trigger and strobe outputs can do and how they are set.
#pragma once

#include <cstdint>

namespace Quilvex2 {

/// What the camera's trigger can do (TRIGGER_INQ).
struct TriggerModeInfo {
    bool present;
    bool readOutSupported;
    bool onOffSupported;
    bool polaritySupported;
    bool valueReadable;
    uint32_t sourceMask;  ///< 4 bits: source 0 is the highest (0x8), source 3 the lowest
    bool softwareTriggerSupported;
    uint32_t modeMask;  ///< 16 bits: mode 0 is the highest (0x8000)
};

/// The camera's trigger setting (TRIGGER_MODE).
struct TriggerMode {
    bool onOff;
    uint32_t polarity;   ///< only the lowest bit reaches the camera
    uint32_t source;     ///< general-purpose pin, 0 to 3
    uint32_t mode;       ///< IIDC trigger mode number, lowest four bits
    uint32_t parameter;  ///< lowest twelve bits
};

/// What one strobe output can do.
struct StrobeInfo {
    uint32_t source;  ///< in: the output, 0 to 3
    bool present;
    bool readOutSupported;
    bool onOffSupported;
    bool polaritySupported;
    float minValue;  ///< milliseconds
    float maxValue;  ///< milliseconds
};

/// The setting of one strobe output.
struct StrobeControl {
    uint32_t source;  ///< in: the output, 0 to 3
    bool onOff;
    uint32_t polarity;  ///< only the lowest bit reaches the camera
    float delay;        ///< milliseconds, 0 to 63.93
    float duration;     ///< milliseconds, 0 to 63.93
};

}  // namespace Quilvex2
