// What every camera with the simulated identity registers' defaults reports
// in CameraInfo, whatever its bus.
#pragma once

#include <gtest/gtest.h>

#include "quilvex2/camera_info.h"

namespace Quilvex2::info_test {

/// Firmware texts, the Format 7 resolution, no bus place off IEEE 1394 and
/// no host link speed on this platform.
inline void ExpectIdentityRegisterDefaults(const CameraInfo& record)
{
    EXPECT_STREQ(record.sensorResolution, "1280x1024");
    EXPECT_STREQ(record.firmwareVersion, "1.2.0.772");
    EXPECT_STREQ(record.firmwareBuildTime, "Fri Feb 13 23:31:30 2009");
    EXPECT_EQ(record.busNumber, 0);
    EXPECT_EQ(record.nodeNumber, 0);
    EXPECT_EQ(record.hostLinkSpeed, -1);
}

}  // namespace Quilvex2::info_test
