// Camera information (Info): the CameraInfo record filled step by step, the
// driver, speed and IIDC-version tables, and the configuration-ROM walk.
#include "core/features/info.h"

#include "core/error/internal_error.h"

namespace Quilvex2 {

Info::Info() = default;

Info::~Info() = default;

void Info::SetGigEDiscovery(GigEDiscovery discovery)
{
    discovery_ = std::move(discovery);
}

}  // namespace Quilvex2
