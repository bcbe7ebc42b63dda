/*
 * Builds a map from each sensor table to its rows and hands out references into it. A table's list
 * starts with the rows written out here and goes on with its configuration array, so a search from
 * the front meets the named rows first. The map is built on the first lookup and only read after
 * that.
 */
#include "core/features/sensor_tables.h"

#include <iterator>
#include <map>

namespace Quilvex2 {

namespace {

using Row = Settings::SensorRowSetting;

// N is deduced from the array argument, so the configured rows need no separate count that could
// drift from the array. A plain pointer does not bind to this parameter.
template <size_t N>
std::vector<Row> Rows(std::initializer_list<Row> named, const Row (&configured)[N])
{
    std::vector<Row> rows(named);
    rows.insert(rows.end(), std::begin(configured), std::end(configured));
    return rows;
}

// An enumerator added to SensorTable needs an entry here as well, because SensorTableRows has no
// fallback for a missing one. A second value of 2 in a row is kEitherColour.
std::map<SensorTable, std::vector<Row>> BuildTables()
{
    using namespace Settings;
    // These names are shared by several tables. String literals live as long as the program, so a
    // pointer to one stays valid after this function returns.
    const char* const icx204 = "Sony ICX204AK (1/3\" 1024x768 CCD)";
    const char* const icx424 = "Sony ICX424AQ (1/3\" 640x480 CCD)";
    const char* const icx674 = "Sony ICX674 (2/3\" 1920x1440 CCD)";
    const char* const mt9p006 = "MT9P006  (1/2.5\" 2592x1944 CMOS)";
    return {
        {SensorTable::Nerith, Rows({{0x0230FFF8, 2, mt9p006}}, kNerithSensorRows)},
        {SensorTable::Pirnak3A,
         Rows({{0x0010FFFE, 2, "Sony ICX267AK (1/2\" 1280x960 CCD)"}}, kPirnak3ASensorRows)},
        {SensorTable::Pirnak3B,
         Rows({{0x0010FFFE, 2, "Sony IMX036 (1/2.8)\" 2048x1536 CMOS)"}}, kPirnak3BSensorRows)},
        {SensorTable::Pirnak3C, Rows({{0x0010FFFC, 2, icx204}}, kPirnak3CSensorRows)},
        {SensorTable::Pirnak2A,
         Rows({{0x0010000A, 2, "Sony ICX424AQ (1/3\" 648x488 CCD)"}}, kPirnak2ASensorRows)},
        {SensorTable::Pirnak2B, Rows({{0x0010FFFC, 2, icx204}}, kPirnak2BSensorRows)},
        {SensorTable::SaltraveA,
         Rows({{5, 0, "Sony ICX274AQ (1/1.8\" 1624x1224 CCD)"}}, kSaltraveASensorRows)},
        {SensorTable::SaltraveB, Rows({{0x0000FFFA, 0, "Kodak KAI-02050DC (2/3\" 1600x1200 CCD)"},
                                       {0x0000FFFB, 1, "Kodak KAI-02050DM (2/3\" 1600x1200 CCD)"}},
                                      kSaltraveBSensorRows)},
        {SensorTable::SaltraveC, Rows({{0x01A1FFFF, 1, icx674}}, kSaltraveCSensorRows)},
        {SensorTable::SaltraveD,
         Rows({{0x01C0FFFE, 2, "Sony ICX687AQ (1/1.8\" 1928x1448 CCD)"}}, kSaltraveDSensorRows)},
        {SensorTable::Saltrave3, Rows({{0x01A1FFFF, 2, icx674}}, kSaltrave3SensorRows)},
        {SensorTable::Orbisca3,
         Rows({{5, 0, "Sony ICX274AQ (1/(1/8)\" 1600x1200 CCD)"}}, kOrbisca3SensorRows)},
        {SensorTable::Orbisca5,
         Rows({{17, 0, "Sony ICX655 (2/3\" 2048x2448 CCD)"}}, kOrbisca5SensorRows)},
        {SensorTable::Karvex, Rows({{1, 0, "Symagery VCA1281C"}}, kKarvexSensorRows)},
        {SensorTable::Pirnak, Rows({{10, 2, icx424}}, kPirnakSensorRows)},
        {SensorTable::Quorrel3, Rows({{0x0230FFF8, 2, mt9p006}}, kQuorrel3SensorRows)},
        {SensorTable::Quorrel,
         Rows({{0, 0, "Sony ICX445AQ (1/3\" 1296x964 CCD)"}}, kQuorrelSensorRows)},
        {SensorTable::GlimseyMV,
         Rows({{0xFFC, 0, "Micron MT9V022177ATC (1/3\" 640x480 CMOS)"}}, kGlimseyMVSensorRows)},
        {SensorTable::VelmoraExpress,
         Rows({{0, 0, "Kodak KAI-0340DC (1/3\" 640x480 CCD)"}}, kVelmoraExpressSensorRows)},
        {SensorTable::Velmora2, Rows({{10, 2, icx424}}, kVelmora2SensorRows)},
        {SensorTable::Velmora,
         Rows({{10, 2, "Sony ICX084AK/ICX424AQ (1/3\" 640x480 CCD)"}}, kVelmoraSensorRows)},
    };
}

}  // namespace

const std::vector<Settings::SensorRowSetting>& SensorTableRows(SensorTable table)
{
    // Initialising a local static is thread-safe, so concurrent first callers wait for one build.
    static const std::map<SensorTable, std::vector<Row>> tables = BuildTables();
    // at() throws std::out_of_range for a table without an entry, where operator[] could not be
    // used on a const map.
    return tables.at(table);
}

}  // namespace Quilvex2
