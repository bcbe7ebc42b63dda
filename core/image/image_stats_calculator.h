// Computes the statistics of an image; one instance is shared by all images.
#pragma once

#include "quilvex2/error.h"
#include "quilvex2/image.h"

namespace Quilvex2 {

class ImageStatsCalculator {
public:
    ImageStatsCalculator();
    virtual ~ImageStatsCalculator();

    Error CalculateStatistics(Image* image, ImageStatistics* statistics);
};

}  // namespace Quilvex2
