// The sensor tables of the camera range: per table, the rows the SDK names
// followed by the rows of the configuration unit.
#pragma once

#include <vector>

#include "core/common/private.h"
#include "core/config/settings.h"

namespace Quilvex2 {

enum class SensorTable {
    Nerith,
    Pirnak3A,
    Pirnak3B,
    Pirnak3C,
    Pirnak2A,
    Pirnak2B,
    SaltraveA,
    SaltraveB,
    SaltraveC,
    SaltraveD,
    Saltrave3,
    Orbisca3,
    Orbisca5,
    Karvex,
    Pirnak,
    Quorrel3,
    Quorrel,
    GlimseyMV,
    VelmoraExpress,
    Velmora2,
    Velmora,
};

/// Key of a row that matches every key.
constexpr int32_t kAnySensorKey = 0;
/// Colour of a row (or a lookup) that matches either kind.
constexpr int32_t kEitherColour = 2;

/// The rows of `table` in search order.
const std::vector<Settings::SensorRowSetting>& SensorTableRows(SensorTable table);

}  // namespace Quilvex2
