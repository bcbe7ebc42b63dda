#include "core/image/image_stats_calculator.h"

#include "core/error/internal_error.h"

namespace Quilvex2 {

namespace {
static constexpr char kErrorSource[] = "ImageStatsCalculator";
}  // namespace

ImageStatsCalculator::ImageStatsCalculator() = default;
ImageStatsCalculator::~ImageStatsCalculator() = default;

Error ImageStatsCalculator::CalculateStatistics(Image*, ImageStatistics*)
{
    return QV2_ERROR(ErrorType::NotImplemented, "Not implemented yet.");
}

}  // namespace Quilvex2
