// Every function libquilvex-c exports, called with a null record, handle or
// output: each answers its code and calls nothing. The table is checked
// against the library's list of exported symbols, so a function exported
// without a row here fails the test.
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quilvex2-c/error.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/topology.h"

namespace {

/// Valid objects beside the null argument under test.
struct Objects {
    Objects()
    {
        qv2CreateImage(&image);
        qv2CreateImageStatistics(&statistics);
        qv2CreateTopologyNode(&node);
        qv2TopologyNodeContext child = nullptr;
        qv2CreateTopologyNode(&child);
        qv2TopologyNodeAddPortType(node, 1);
        qv2TopologyNodeAddChild(node, child);
        qv2DestroyTopologyNode(child);
    }
    ~Objects()
    {
        qv2DestroyImage(&image);
        qv2DestroyImageStatistics(statistics);
        qv2DestroyTopologyNode(node);
    }
    qv2Image image;
    qv2Image empty{};  // a record without an image
    qv2ImageStatisticsContext statistics = nullptr;
    qv2TopologyNodeContext node = nullptr;
};

struct Row {
    const char* function;
    std::function<int64_t(Objects&)> call;
    int64_t expected;
};

using O = Objects;
uint32_t u;
float f;
int32_t* histogram;
BOOL flag;
MRXGuid guid;
const char* kFile = "/nonexistent/never-written.png";

const std::vector<Row>& Rows()
{
    static const std::vector<Row> rows = {
        // Records and images.
        {"qv2CreateImage", [](O&) { return qv2CreateImage(nullptr); }, 7},
        {"qv2DestroyImage", [](O&) { return qv2DestroyImage(nullptr); }, 7},
        {"qv2DestroyImage", [](O& o) { return qv2DestroyImage(&o.empty); }, 0},
        {"qv2GetImageData", [](O& o) { return qv2GetImageData(&o.empty, nullptr); }, 7},
        {"qv2GetImageData", [](O& o) { return qv2GetImageData(&o.image, nullptr); }, 7},
        {"qv2GetImageDimensions", [](O& o) { return qv2GetImageDimensions(&o.empty); }, 7},
        {"qv2GetImageColorProcessing",
         [](O& o) { return qv2GetImageColorProcessing(&o.empty, &u); }, 7},
        {"qv2GetImageColorProcessing",
         [](O& o) { return qv2GetImageColorProcessing(&o.image, nullptr); }, 7},
        {"qv2SetImageColorProcessing", [](O& o) { return qv2SetImageColorProcessing(&o.empty, 2); },
         7},
        {"qv2GetImageMetadata", [](O& o) { return qv2GetImageMetadata(nullptr, nullptr); }, 7},
        {"qv2GetImageMetadata", [](O& o) { return qv2GetImageMetadata(&o.image, nullptr); }, 7},
        {"qv2GetImageTimeStamp", [](O&) { return qv2GetImageTimeStamp(nullptr).seconds; }, 0},
        {"qv2SetImageData", [](O& o) { return qv2SetImageData(&o.empty, nullptr, 0); }, 7},
        {"qv2SetImageDimensions",
         [](O&) { return qv2SetImageDimensions(nullptr, 1, 1, 1, 0x80000000u, 0); }, 7},
        {"qv2ConvertImage", [](O& o) { return qv2ConvertImage(&o.image, &o.empty); }, 7},
        {"qv2ConvertImageTo", [](O& o) { return qv2ConvertImageTo(0, nullptr, &o.image); }, 7},
        {"qv2SaveImage", [](O& o) { return qv2SaveImage(&o.empty, kFile, 6); }, 7},
        {"qv2SaveImageWithOption",
         [](O& o) { return qv2SaveImageWithOption(&o.empty, kFile, 6, nullptr); }, 7},
        {"qv2DetermineBitsPerPixel", [](O&) { return qv2DetermineBitsPerPixel(0, nullptr); }, 7},
        {"qv2SetDefaultColorProcessing", [](O&) { return qv2SetDefaultColorProcessing(0); }, 7},
        {"qv2GetDefaultColorProcessing", [](O&) { return qv2GetDefaultColorProcessing(nullptr); },
         7},
        {"qv2SetDefaultOutputFormat", [](O&) { return qv2SetDefaultOutputFormat(20); }, 7},
        {"qv2GetDefaultOutputFormat", [](O&) { return qv2GetDefaultOutputFormat(nullptr); }, 7},
        {"qv2CalculateImageStatistics",
         [](O& o) { return qv2CalculateImageStatistics(&o.empty, &o.statistics); }, 7},
        // Statistics.
        {"qv2CreateImageStatistics", [](O&) { return qv2CreateImageStatistics(nullptr); }, 7},
        {"qv2DestroyImageStatistics", [](O&) { return qv2DestroyImageStatistics(nullptr); }, 0},
        {"qv2ImageStatisticsEnableAll", [](O&) { return qv2ImageStatisticsEnableAll(nullptr); }, 7},
        {"qv2ImageStatisticsDisableAll", [](O&) { return qv2ImageStatisticsDisableAll(nullptr); },
         7},
        {"qv2ImageStatisticsEnableGreyOnly",
         [](O&) { return qv2ImageStatisticsEnableGreyOnly(nullptr); }, 7},
        {"qv2ImageStatisticsEnableRGBOnly",
         [](O&) { return qv2ImageStatisticsEnableRGBOnly(nullptr); }, 7},
        {"qv2ImageStatisticsEnableHSLOnly",
         [](O&) { return qv2ImageStatisticsEnableHSLOnly(nullptr); }, 7},
        {"qv2GetChannelStatus", [](O&) { return qv2GetChannelStatus(nullptr, 0, &flag); }, 1},
        {"qv2GetChannelStatus", [](O& o) { return qv2GetChannelStatus(o.statistics, 0, nullptr); },
         7},
        {"qv2SetChannelStatus", [](O&) { return qv2SetChannelStatus(nullptr, 0, 1); }, 1},
        {"qv2GetChannelRange", [](O&) { return qv2GetChannelRange(nullptr, 0, &u, &u); }, 7},
        {"qv2GetChannelPixelValueRange",
         [](O&) { return qv2GetChannelPixelValueRange(nullptr, 0, &u, &u); }, 7},
        {"qv2GetChannelNumPixelValues",
         [](O&) { return qv2GetChannelNumPixelValues(nullptr, 0, &u); }, 7},
        {"qv2GetChannelMean", [](O&) { return qv2GetChannelMean(nullptr, 0, &f); }, 7},
        {"qv2GetChannelHistogram",
         [](O&) { return qv2GetChannelHistogram(nullptr, 0, &histogram); }, 7},
        {"qv2GetImageStatistics",
         [](O&) { return qv2GetImageStatistics(nullptr, 0, &u, &u, &u, &u, &u, &f, &histogram); },
         7},
        {"qv2GetImageStatistics",
         [](O& o) {
             return qv2GetImageStatistics(o.statistics, 0, &u, &u, &u, &u, &u, &f, nullptr);
         },
         7},
        // Topology nodes.
        {"qv2CreateTopologyNode", [](O&) { return qv2CreateTopologyNode(nullptr); }, 7},
        {"qv2DestroyTopologyNode", [](O&) { return qv2DestroyTopologyNode(nullptr); }, 0},
        {"qv2TopologyNodeGetGuid", [](O&) { return qv2TopologyNodeGetGuid(nullptr, &guid); }, 7},
        {"qv2TopologyNodeGetGuid", [](O& o) { return qv2TopologyNodeGetGuid(o.node, nullptr); }, 7},
        {"qv2TopologyNodeGetDeviceId",
         [](O& o) { return qv2TopologyNodeGetDeviceId(o.node, nullptr); }, 7},
        {"qv2TopologyNodeGetNodeType",
         [](O& o) { return qv2TopologyNodeGetNodeType(o.node, nullptr); }, 7},
        {"qv2TopologyNodeGetInterfaceType",
         [](O& o) { return qv2TopologyNodeGetInterfaceType(o.node, nullptr); }, 7},
        {"qv2TopologyNodeGetNumChildren",
         [](O& o) { return qv2TopologyNodeGetNumChildren(o.node, nullptr); }, 7},
        {"qv2TopologyNodeGetNumPorts",
         [](O& o) { return qv2TopologyNodeGetNumPorts(o.node, nullptr); }, 7},
        {"qv2TopologyNodeGetPortType",
         [](O& o) { return qv2TopologyNodeGetPortType(o.node, 0, nullptr); }, 7},
        {"qv2TopologyNodeGetPortType",
         [](O&) { return qv2TopologyNodeGetPortType(nullptr, 0, &u); }, 7},
        {"qv2TopologyNodeAddPortType", [](O&) { return qv2TopologyNodeAddPortType(nullptr, 1); },
         7},
        {"qv2TopologyNodeGetChild",
         [](O& o) { return qv2TopologyNodeGetChild(o.node, 0, nullptr); }, 7},
        {"qv2TopologyNodeAddChild", [](O& o) { return qv2TopologyNodeAddChild(o.node, nullptr); },
         7},
        {"qv2TopologyNodeAssignGuidToNode",
         [](O&) { return qv2TopologyNodeAssignGuidToNode(nullptr, guid, 0); }, 0},
        {"qv2TopologyNodeAssignGuidToNodeEx",
         [](O&) { return qv2TopologyNodeAssignGuidToNodeEx(nullptr, guid, 0, 2); }, 0},
        // Texts: no argument to be null; a value that is no code.
        {"qv2ErrorToDescription", [](O&) { return qv2ErrorToDescription(-7) == nullptr ? 1 : 0; },
         0},
    };
    return rows;
}

TEST(NullArguments, EveryFunctionRefusesWithItsCode)
{
    Objects objects;
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.function);
        EXPECT_EQ(row.call(objects), row.expected);
    }
    // The objects the functions were handed are as they were.
    uint32_t count = 0;
    ASSERT_EQ(qv2TopologyNodeGetNumChildren(objects.node, &count), 0);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(objects.image.imageImpl, nullptr);
}

TEST(NullArguments, TheTableCoversEveryExportedCFunction)
{
    std::ifstream list(QV2_CAPI_SYMBOLS);
    ASSERT_TRUE(list) << QV2_CAPI_SYMBOLS;
    std::set<std::string> exported;
    for (std::string line; std::getline(list, line);) {
        // Plain C names only: no comments, no C++ signatures.
        if (!line.empty() && line[0] != '#' && line.find_first_of(":( ") == std::string::npos) {
            exported.insert(line);
        }
    }
    std::set<std::string> tabled;
    for (const Row& row : Rows()) {
        tabled.insert(row.function);
    }
    EXPECT_EQ(tabled, exported);
}

}  // namespace
