// Every function libquilvex-c exports, called with a null record, handle,
// context or output: each answers its code and calls nothing. The table is
// checked against the library's list of exported symbols, so a function
// exported without a row here fails the test. Contexts are made, so the
// program runs in a private network namespace; their members are spies
// that note any call.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/quilvex/tests/call_with.h"
#include "capi/quilvex/tests/spy_objects.h"
#include "core/testing/exported_names.h"
#include "quilvex2-c/context.h"
#include "quilvex2-c/error.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/topology.h"
#include "quilvex2-c/utilities.h"

namespace {

/// Valid objects beside the null argument under test.
struct Objects {
    // The body runs after the member initialisers, so the log is already built when its address
    // goes to the spy contexts, and the handles have been set to null before the create functions
    // fill them.
    Objects()
    {
        // Both contexts write to the same log, so a single check at the end of the first test
        // covers the two camera classes together.
        iidc = capi_test::MakeSpyContext<capi_test::SpyCamera>(&log);
        gige = capi_test::MakeSpyContext<capi_test::SpyGigECamera>(&log);
        // The plain record has no initialiser of its own and gets its contents here. Rows that
        // pass it with a null output can then be refused for that output alone, and not for a
        // record that lacks an image.
        qv2CreateImage(&image);
        qv2CreateImageStatistics(&statistics);
        qv2CreateTopologyNode(&node);
        // The child exists just long enough to be attached. It gives the node a valid child index
        // 0, which the qv2TopologyNodeGetChild row asks for with a null output.
        qv2TopologyNodeContext child = nullptr;
        qv2CreateTopologyNode(&child);
        // One port makes port index 0 valid. The qv2TopologyNodeGetPortType row asks for port 0
        // with a null output, so the answer 7 has to come from the null and not from an index out
        // of range.
        qv2TopologyNodeAddPortType(node, 1);
        qv2TopologyNodeAddChild(node, child);
        // This handle belongs to the constructor, so it is released here and not in the
        // destructor. The node must still count one child afterwards, which the first test checks
        // once the rows have run.
        qv2DestroyTopologyNode(child);
    }
    // Members are destroyed after this body has run, so the log is still alive while the spy
    // contexts that hold its address are torn down. Moving the contexts into members that clean up
    // after themselves would make the declaration order matter.
    ~Objects()
    {
        qv2DestroyContext(iidc);
        qv2DestroyContext(gige);
        // Images are released through the address of the record, while contexts, statistics and
        // nodes are handed over as handles by value. The empty record owns no image and needs no
        // release.
        qv2DestroyImage(&image);
        qv2DestroyImageStatistics(statistics);
        qv2DestroyTopologyNode(node);
    }
    qv2Image image;
    // The braces zero the record, which is what makes it one without an image. The rows share it:
    // qv2DestroyImage accepts it with 0, and the later rows still rely on it being empty, for
    // example as the target of qv2ConvertImage.
    qv2Image empty{};  // a record without an image
    // Most rows pass this handle by value, but qv2CalculateImageStatistics takes its address. That
    // row is expected to be refused for its empty image, not for the statistics.
    qv2ImageStatisticsContext statistics = nullptr;
    qv2TopologyNodeContext node = nullptr;
    // The log is not cleared between construction and the final check, so a call noted while the
    // contexts are being made would fail the test just as one made by a row would.
    capi_test::SpyLog log;
    qv2Context iidc = nullptr;  // a camera for IIDC registers
    // Serves the GigE Vision rows, and also some functions that work on either class, such as
    // qv2GetCameraInfo and qv2GetStats, so that the shared functions are not tried on the IIDC
    // context alone.
    qv2Context gige = nullptr;
};

// One call and the answer it must give. A function may have several rows, one for each argument
// that is null in turn while the others are valid, so that a missing check on one argument is not
// hidden by the check on another.
struct Row {
    // The exported symbol exactly as the library's list spells it, since the second test compares
    // these names with that list. It points to a string literal, so nothing has to be freed. A
    // misspelt name fails that test twice over, as one name too many and one missing.
    const char* function;
    // The functions return error codes, BOOL values and, in one row, the seconds of a time stamp.
    // Widening them to one signed 64-bit type lets a single table and a single comparison serve
    // them all. Rows that need no valid object ignore the argument.
    std::function<int64_t(Objects&)> call;
    // Usually 7, but not always an error code. Destroying null statistics or a null node gives 0,
    // qv2IsConnected gives 0 for false, and qv2GetChannelStatus gives 1 for a null context but 7
    // for a null output. Rows that compare inside the lambda, such as the one for GetInternal,
    // expect 1 when the comparison holds.
    int64_t expected;
};

using O = Objects;
// These variables stand in for valid outputs beside the null one. At namespace scope they can be
// named by lambdas that capture nothing, and they start as zero. The tests do not read back what a
// call leaves in them, so one variable may fill several output slots of the same call.
uint32_t u;
float f;
// The histogram functions take the address of this pointer. A null histogram argument therefore
// means a null address, not a pointer that holds null, which is what this variable starts as.
int32_t* histogram;
BOOL flag;
// Passed by address where a row needs a valid guid beside another null argument, and by value to
// the two functions that assign a guid to a node, where the null is the node itself.
MRXGuid guid;
// A non-null path, so the save rows have the empty record as their reason to be refused. The
// directory is one not expected to exist, so that a save which got past the check would have
// nowhere to put its file.
const char* kFile = "/nonexistent/never-written.png";
// Works as input and output for qv2GetDriverDeviceName. It starts as 0, so the row that passes it
// sets it first.
size_t textSize;
char text[64];

/// The function called with a null context and made-up other arguments.
template <typename Function> std::function<int64_t(Objects&)> NullContext(Function function)
{
    // The function pointer is captured by value, so the closure stays valid after NullContext has
    // returned and can live in the static table. Making the closure calls nothing; the function
    // runs when the row is called. The Objects parameter is there to fit the type of the row and
    // is not used.
    return [function](Objects&) {
        // Made afresh for each call and alive until it returns, so whatever a function writes into
        // its made-up arguments cannot reach the next row.
        capi_test::Arguments arguments;
        return capi_test::CallWith(function, arguments);
    };
}

// The one table behind both tests: the first calls its rows, the second reads just their names. A
// newly exported function needs at least one row here with the answer it gives. Building the table
// runs none of the listed functions, so the second test can use it outside a private network
// namespace.
const std::vector<Row>& Rows()
{
    // Built on the first call and kept until the program ends, so the two tests share it in
    // whatever order or selection they run. The order of the rows is the order of the calls, and
    // they work on the same objects, so a row must leave those objects usable for the rows below
    // it.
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
             // The statistics are real and six outputs are given, which leaves the null histogram
             // as the one reason for 7. The row above has it the other way round, with a null
             // context and seven valid outputs.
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
        // Contexts.
        {"qv2CreateContext", [](O&) { return qv2CreateContext(nullptr); }, 7},
        {"qv2CreateGigEContext", [](O&) { return qv2CreateGigEContext(nullptr); }, 7},
        {"qv2DestroyContext", NullContext(qv2DestroyContext), 7},
        // The bus manager.
        {"qv2FireBusReset", NullContext(qv2FireBusReset), 7},
        {"qv2GetNumOfCameras", NullContext(qv2GetNumOfCameras), 7},
        {"qv2GetCameraFromIPAddress", NullContext(qv2GetCameraFromIPAddress), 7},
        {"qv2GetCameraFromIndex", NullContext(qv2GetCameraFromIndex), 7},
        {"qv2GetCameraFromSerialNumber", NullContext(qv2GetCameraFromSerialNumber), 7},
        {"qv2GetCameraSerialNumberFromIndex", NullContext(qv2GetCameraSerialNumberFromIndex), 7},
        {"qv2GetInterfaceTypeFromGuid", NullContext(qv2GetInterfaceTypeFromGuid), 7},
        {"qv2GetInterfaceTypeFromGuid",
         [](O& o) { return qv2GetInterfaceTypeFromGuid(o.iidc, &guid, nullptr); }, 7},
        {"qv2GetNumOfDevices", NullContext(qv2GetNumOfDevices), 7},
        {"qv2GetDeviceFromIndex", NullContext(qv2GetDeviceFromIndex), 7},
        {"qv2ReadPhyRegister", NullContext(qv2ReadPhyRegister), 7},
        {"qv2WritePhyRegister", NullContext(qv2WritePhyRegister), 7},
        {"qv2GetUsbLinkInfo", NullContext(qv2GetUsbLinkInfo), 7},
        {"qv2GetUsbPortStatus", NullContext(qv2GetUsbPortStatus), 7},
        {"qv2GetTopology", NullContext(qv2GetTopology), 7},
        {"qv2GetTopology", [](O& o) { return qv2GetTopology(o.iidc, nullptr); }, 7},
        {"qv2RegisterCallback", NullContext(qv2RegisterCallback), 7},
        {"qv2UnregisterCallback", NullContext(qv2UnregisterCallback), 7},
        {"qv2RescanBus", NullContext(qv2RescanBus), 7},
        // Bus services.
        {"qv2IsCameraControlable", NullContext(qv2IsCameraControlable), 7},
        {"qv2IsCameraControlable",
         [](O& o) { return qv2IsCameraControlable(o.iidc, nullptr, &flag); }, 7},
        {"qv2IsCameraControlable",
         [](O& o) { return qv2IsCameraControlable(o.iidc, &guid, nullptr); }, 7},
        {"qv2ForceIPAddressToCamera", NullContext(qv2ForceIPAddressToCamera), 7},
        {"qv2DiscoverGigECameras", NullContext(qv2DiscoverGigECameras), 7},
        {"qv2DiscoverGigECameras", [](O& o) { return qv2DiscoverGigECameras(o.gige, nullptr, nullptr); },
         7},
        {"qv2DiscoverGigECameras",
         [](O& o) {
             // The row above passes null for both the array and the count. Here the count is valid
             // and claims room for one entry, so the null array must be refused on its own. A
             // count of 0 would claim no room and would not put the same question.
             uint32_t count = 1;
             return qv2DiscoverGigECameras(o.gige, nullptr, &count);
         },
         7},
        // No argument at all, in a namespace without cameras: nothing to give
        // an address to. A serial number of 0 names no camera.
        {"qv2ForceAllIPAddressesAutomatically",
         [](O&) { return qv2ForceAllIPAddressesAutomatically(); }, 0},
        {"qv2ForceIPAddressAutomatically", [](O&) { return qv2ForceIPAddressAutomatically(0); },
         7},
        // Cameras of either class.
        {"qv2Connect", NullContext(qv2Connect), 7},
        {"qv2Disconnect", NullContext(qv2Disconnect), 7},
        {"qv2IsConnected", NullContext(qv2IsConnected), 0},
        {"qv2SetCallback", NullContext(qv2SetCallback), 7},
        {"qv2StartCapture", NullContext(qv2StartCapture), 7},
        {"qv2StartCaptureCallback", NullContext(qv2StartCaptureCallback), 7},
        {"qv2RetrieveBuffer", NullContext(qv2RetrieveBuffer), 7},
        {"qv2RetrieveBuffer", [](O& o) { return qv2RetrieveBuffer(o.iidc, nullptr); }, 7},
        {"qv2RetrieveBuffer", [](O& o) { return qv2RetrieveBuffer(o.iidc, &o.empty); }, 7},
        {"qv2StopCapture", NullContext(qv2StopCapture), 7},
        {"qv2WaitForBufferEvent", NullContext(qv2WaitForBufferEvent), 7},
        {"qv2WaitForBufferEvent", [](O& o) { return qv2WaitForBufferEvent(o.gige, &o.empty, 0); },
         7},
        {"qv2SetUserBuffers", NullContext(qv2SetUserBuffers), 7},
        {"qv2GetConfiguration", NullContext(qv2GetConfiguration), 7},
        {"qv2GetConfiguration", [](O& o) { return qv2GetConfiguration(o.iidc, nullptr); }, 7},
        {"qv2SetConfiguration", NullContext(qv2SetConfiguration), 7},
        {"qv2SetConfiguration", [](O& o) { return qv2SetConfiguration(o.iidc, nullptr); }, 7},
        {"qv2GetCameraInfo", NullContext(qv2GetCameraInfo), 7},
        {"qv2GetCameraInfo", [](O& o) { return qv2GetCameraInfo(o.gige, nullptr); }, 7},
        {"qv2GetPropertyInfo", NullContext(qv2GetPropertyInfo), 7},
        {"qv2GetPropertyInfo", [](O& o) { return qv2GetPropertyInfo(o.iidc, nullptr); }, 7},
        {"qv2GetProperty", NullContext(qv2GetProperty), 7},
        {"qv2GetProperty", [](O& o) { return qv2GetProperty(o.iidc, nullptr); }, 7},
        {"qv2SetProperty", NullContext(qv2SetProperty), 7},
        {"qv2SetProperty", [](O& o) { return qv2SetProperty(o.iidc, nullptr); }, 7},
        {"qv2SetPropertyBroadcast", NullContext(qv2SetPropertyBroadcast), 7},
        {"qv2SetPropertyBroadcast", [](O& o) { return qv2SetPropertyBroadcast(o.gige, nullptr); },
         7},
        {"qv2GetGPIOPinDirection", NullContext(qv2GetGPIOPinDirection), 7},
        {"qv2SetGPIOPinDirection", NullContext(qv2SetGPIOPinDirection), 7},
        {"qv2SetGPIOPinDirectionBroadcast", NullContext(qv2SetGPIOPinDirectionBroadcast), 7},
        {"qv2GetTriggerModeInfo", NullContext(qv2GetTriggerModeInfo), 7},
        {"qv2GetTriggerModeInfo", [](O& o) { return qv2GetTriggerModeInfo(o.iidc, nullptr); }, 7},
        {"qv2GetTriggerMode", NullContext(qv2GetTriggerMode), 7},
        {"qv2GetTriggerMode", [](O& o) { return qv2GetTriggerMode(o.iidc, nullptr); }, 7},
        {"qv2SetTriggerMode", NullContext(qv2SetTriggerMode), 7},
        {"qv2SetTriggerMode", [](O& o) { return qv2SetTriggerMode(o.iidc, nullptr); }, 7},
        {"qv2SetTriggerModeBroadcast", NullContext(qv2SetTriggerModeBroadcast), 7},
        {"qv2SetTriggerModeBroadcast",
         [](O& o) { return qv2SetTriggerModeBroadcast(o.iidc, nullptr); }, 7},
        {"qv2FireSoftwareTrigger", NullContext(qv2FireSoftwareTrigger), 7},
        {"qv2FireSoftwareTriggerBroadcast", NullContext(qv2FireSoftwareTriggerBroadcast), 7},
        {"qv2GetTriggerDelayInfo", NullContext(qv2GetTriggerDelayInfo), 7},
        {"qv2GetTriggerDelayInfo", [](O& o) { return qv2GetTriggerDelayInfo(o.iidc, nullptr); },
         7},
        {"qv2GetTriggerDelay", NullContext(qv2GetTriggerDelay), 7},
        {"qv2GetTriggerDelay", [](O& o) { return qv2GetTriggerDelay(o.iidc, nullptr); }, 7},
        {"qv2SetTriggerDelay", NullContext(qv2SetTriggerDelay), 7},
        {"qv2SetTriggerDelay", [](O& o) { return qv2SetTriggerDelay(o.iidc, nullptr); }, 7},
        {"qv2SetTriggerDelayBroadcast", NullContext(qv2SetTriggerDelayBroadcast), 7},
        {"qv2SetTriggerDelayBroadcast",
         [](O& o) { return qv2SetTriggerDelayBroadcast(o.iidc, nullptr); }, 7},
        {"qv2GetStrobeInfo", NullContext(qv2GetStrobeInfo), 7},
        {"qv2GetStrobeInfo", [](O& o) { return qv2GetStrobeInfo(o.iidc, nullptr); }, 7},
        {"qv2GetStrobe", NullContext(qv2GetStrobe), 7},
        {"qv2GetStrobe", [](O& o) { return qv2GetStrobe(o.iidc, nullptr); }, 7},
        {"qv2SetStrobe", NullContext(qv2SetStrobe), 7},
        {"qv2SetStrobe", [](O& o) { return qv2SetStrobe(o.iidc, nullptr); }, 7},
        {"qv2SetStrobeBroadcast", NullContext(qv2SetStrobeBroadcast), 7},
        {"qv2SetStrobeBroadcast", [](O& o) { return qv2SetStrobeBroadcast(o.iidc, nullptr); }, 7},
        {"qv2GetLUTInfo", NullContext(qv2GetLUTInfo), 7},
        {"qv2GetLUTInfo", [](O& o) { return qv2GetLUTInfo(o.iidc, nullptr); }, 7},
        {"qv2GetLUTBankInfo", NullContext(qv2GetLUTBankInfo), 7},
        {"qv2GetLUTBankInfo", [](O& o) { return qv2GetLUTBankInfo(o.iidc, 0, &flag, nullptr); },
         7},
        {"qv2GetLUTBankInfo", [](O& o) { return qv2GetLUTBankInfo(o.iidc, 0, nullptr, &flag); },
         7},
        {"qv2GetActiveLUTBank", NullContext(qv2GetActiveLUTBank), 7},
        {"qv2SetActiveLUTBank", NullContext(qv2SetActiveLUTBank), 7},
        {"qv2EnableLUT", NullContext(qv2EnableLUT), 7},
        {"qv2GetLUTChannel", NullContext(qv2GetLUTChannel), 7},
        {"qv2SetLUTChannel", NullContext(qv2SetLUTChannel), 7},
        {"qv2GetMemoryChannel", NullContext(qv2GetMemoryChannel), 7},
        {"qv2SaveToMemoryChannel", NullContext(qv2SaveToMemoryChannel), 7},
        {"qv2RestoreFromMemoryChannel", NullContext(qv2RestoreFromMemoryChannel), 7},
        {"qv2GetMemoryChannelInfo", NullContext(qv2GetMemoryChannelInfo), 7},
        {"qv2GetEmbeddedImageInfo", NullContext(qv2GetEmbeddedImageInfo), 7},
        {"qv2GetEmbeddedImageInfo", [](O& o) { return qv2GetEmbeddedImageInfo(o.iidc, nullptr); },
         7},
        {"qv2SetEmbeddedImageInfo", NullContext(qv2SetEmbeddedImageInfo), 7},
        {"qv2SetEmbeddedImageInfo", [](O& o) { return qv2SetEmbeddedImageInfo(o.iidc, nullptr); },
         7},
        {"qv2WriteRegister", NullContext(qv2WriteRegister), 7},
        {"qv2WriteRegisterBroadcast", NullContext(qv2WriteRegisterBroadcast), 7},
        {"qv2ReadRegister", NullContext(qv2ReadRegister), 7},
        {"qv2WriteRegisterBlock", NullContext(qv2WriteRegisterBlock), 7},
        {"qv2ReadRegisterBlock", NullContext(qv2ReadRegisterBlock), 7},
        {"qv2GetCycleTime", NullContext(qv2GetCycleTime), 7},
        {"qv2GetCycleTime", [](O& o) { return qv2GetCycleTime(o.iidc, nullptr); }, 7},
        {"qv2GetStats", NullContext(qv2GetStats), 7},
        {"qv2GetStats", [](O& o) { return qv2GetStats(o.gige, nullptr); }, 7},
        {"qv2RegisterEvent", NullContext(qv2RegisterEvent), 7},
        {"qv2RegisterEvent", [](O& o) { return qv2RegisterEvent(o.iidc, nullptr); }, 7},
        {"qv2DeregisterEvent", NullContext(qv2DeregisterEvent), 7},
        {"qv2DeregisterEvent", [](O& o) { return qv2DeregisterEvent(o.iidc, nullptr); }, 7},
        {"qv2RegisterAllEvents", NullContext(qv2RegisterAllEvents), 7},
        {"qv2RegisterAllEvents", [](O& o) { return qv2RegisterAllEvents(o.gige, nullptr); }, 7},
        {"qv2DeregisterAllEvents", NullContext(qv2DeregisterAllEvents), 7},
        // IIDC video modes and Format 7.
        {"qv2GetVideoModeAndFrameRateInfo", NullContext(qv2GetVideoModeAndFrameRateInfo), 7},
        {"qv2GetVideoModeAndFrameRateInfo",
         [](O& o) { return qv2GetVideoModeAndFrameRateInfo(o.iidc, 0, 0, nullptr); }, 7},
        {"qv2GetVideoModeAndFrameRate", NullContext(qv2GetVideoModeAndFrameRate), 7},
        {"qv2GetVideoModeAndFrameRate",
         [](O& o) { return qv2GetVideoModeAndFrameRate(o.iidc, &u, nullptr); }, 7},
        {"qv2GetVideoModeAndFrameRate",
         [](O& o) { return qv2GetVideoModeAndFrameRate(o.iidc, nullptr, &u); }, 7},
        {"qv2SetVideoModeAndFrameRate", NullContext(qv2SetVideoModeAndFrameRate), 7},
        {"qv2GetFormat7Info", NullContext(qv2GetFormat7Info), 7},
        {"qv2GetFormat7Info", [](O& o) { return qv2GetFormat7Info(o.iidc, nullptr, &flag); }, 7},
        {"qv2GetFormat7Info",
         [](O& o) {
             // A local record, zeroed and alive for the length of the call. With it in place the
             // missing flag is the one null argument, while the row above leaves out the record
             // and passes the flag.
             _qv2Format7Info info{};
             return qv2GetFormat7Info(o.iidc, &info, nullptr);
         },
         7},
        {"qv2ValidateFormat7Settings", NullContext(qv2ValidateFormat7Settings), 7},
        {"qv2ValidateFormat7Settings",
         [](O& o) {
             // First of three rows that move the null through the settings, the flag and the
             // packet record in turn. Here the flag and the packet are valid and the settings are
             // null.
             _qv2Format7PacketInfo packet{};
             return qv2ValidateFormat7Settings(o.iidc, nullptr, &flag, &packet);
         },
         7},
        {"qv2ValidateFormat7Settings",
         [](O& o) {
             // The settings are zeroed and describe no useful image, yet the row expects 7 for the
             // null flag and no call to the camera, as for the other rows with a spy context.
             _qv2Format7ImageSettings settings{};
             _qv2Format7PacketInfo packet{};
             return qv2ValidateFormat7Settings(o.iidc, &settings, nullptr, &packet);
         },
         7},
        {"qv2ValidateFormat7Settings",
         [](O& o) {
             // The last of the three positions: settings and flag are given, and the packet record
             // is null.
             _qv2Format7ImageSettings settings{};
             return qv2ValidateFormat7Settings(o.iidc, &settings, &flag, nullptr);
         },
         7},
        {"qv2GetFormat7Configuration", NullContext(qv2GetFormat7Configuration), 7},
        {"qv2GetFormat7Configuration",
         [](O& o) { return qv2GetFormat7Configuration(o.iidc, nullptr, &u, &f); }, 7},
        {"qv2SetFormat7ConfigurationPacket", NullContext(qv2SetFormat7ConfigurationPacket), 7},
        {"qv2SetFormat7ConfigurationPacket",
         [](O& o) { return qv2SetFormat7ConfigurationPacket(o.iidc, nullptr, 1024); }, 7},
        {"qv2SetFormat7Configuration", NullContext(qv2SetFormat7Configuration), 7},
        {"qv2SetFormat7Configuration",
         [](O& o) { return qv2SetFormat7Configuration(o.iidc, nullptr, 100.0F); }, 7},
        // GigE Vision.
        {"qv2WriteGVCPRegister", NullContext(qv2WriteGVCPRegister), 7},
        {"qv2WriteGVCPRegisterBroadcast", NullContext(qv2WriteGVCPRegisterBroadcast), 7},
        {"qv2ReadGVCPRegister", NullContext(qv2ReadGVCPRegister), 7},
        {"qv2WriteGVCPRegisterBlock", NullContext(qv2WriteGVCPRegisterBlock), 7},
        {"qv2ReadGVCPRegisterBlock", NullContext(qv2ReadGVCPRegisterBlock), 7},
        {"qv2WriteGVCPMemory", NullContext(qv2WriteGVCPMemory), 7},
        {"qv2ReadGVCPMemory", NullContext(qv2ReadGVCPMemory), 7},
        {"qv2GetGigEProperty", NullContext(qv2GetGigEProperty), 7},
        {"qv2GetGigEProperty", [](O& o) { return qv2GetGigEProperty(o.gige, nullptr); }, 7},
        {"qv2SetGigEProperty", NullContext(qv2SetGigEProperty), 7},
        {"qv2SetGigEProperty", [](O& o) { return qv2SetGigEProperty(o.gige, nullptr); }, 7},
        {"qv2DiscoverGigEPacketSize", NullContext(qv2DiscoverGigEPacketSize), 7},
        {"qv2QueryGigEImagingMode", NullContext(qv2QueryGigEImagingMode), 7},
        {"qv2QueryGigEImagingMode", [](O& o) { return qv2QueryGigEImagingMode(o.gige, 0, nullptr); },
         7},
        {"qv2GetGigEImagingMode", NullContext(qv2GetGigEImagingMode), 7},
        {"qv2GetGigEImagingMode", [](O& o) { return qv2GetGigEImagingMode(o.gige, nullptr); }, 7},
        {"qv2SetGigEImagingMode", NullContext(qv2SetGigEImagingMode), 7},
        {"qv2GetGigEImageSettingsInfo", NullContext(qv2GetGigEImageSettingsInfo), 7},
        {"qv2GetGigEImageSettingsInfo",
         [](O& o) { return qv2GetGigEImageSettingsInfo(o.gige, nullptr); }, 7},
        {"qv2GetGigEImageSettings", NullContext(qv2GetGigEImageSettings), 7},
        {"qv2GetGigEImageSettings", [](O& o) { return qv2GetGigEImageSettings(o.gige, nullptr); },
         7},
        {"qv2SetGigEImageSettings", NullContext(qv2SetGigEImageSettings), 7},
        {"qv2SetGigEImageSettings", [](O& o) { return qv2SetGigEImageSettings(o.gige, nullptr); },
         7},
        {"qv2GetGigEImageBinningSettings", NullContext(qv2GetGigEImageBinningSettings), 7},
        {"qv2SetGigEImageBinningSettings", NullContext(qv2SetGigEImageBinningSettings), 7},
        {"qv2GetNumStreamChannels", NullContext(qv2GetNumStreamChannels), 7},
        {"qv2GetGigEStreamChannelInfo", NullContext(qv2GetGigEStreamChannelInfo), 7},
        {"qv2GetGigEStreamChannelInfo",
         [](O& o) { return qv2GetGigEStreamChannelInfo(o.gige, 0, nullptr); }, 7},
        {"qv2SetGigEStreamChannelInfo", NullContext(qv2SetGigEStreamChannelInfo), 7},
        {"qv2SetGigEStreamChannelInfo",
         [](O& o) { return qv2SetGigEStreamChannelInfo(o.gige, 0, nullptr); }, 7},
        {"qv2GetGigEConfig", NullContext(qv2GetGigEConfig), 7},
        {"qv2GetGigEConfig", [](O& o) { return qv2GetGigEConfig(o.gige, nullptr); }, 7},
        {"qv2SetGigEConfig", NullContext(qv2SetGigEConfig), 7},
        {"qv2SetGigEConfig", [](O& o) { return qv2SetGigEConfig(o.gige, nullptr); }, 7},
        // Several cameras at once.
        {"qv2StartSyncCapture", NullContext(qv2StartSyncCapture), 7},
        {"qv2StartSyncCapture", [](O&) { return qv2StartSyncCapture(1, nullptr); }, 7},
        {"qv2StartSyncCaptureCallback", NullContext(qv2StartSyncCaptureCallback), 7},
        {"qv2StartSyncCaptureCallback",
         [](O& o) { return qv2StartSyncCaptureCallback(1, &o.iidc, nullptr, nullptr); }, 7},
        // Utilities: the class library's own answer to a null argument.
        {"qv2CheckDriver", [](O&) { return qv2CheckDriver(nullptr); }, 7},
        {"qv2GetDriverDeviceName", [](O&) { return qv2GetDriverDeviceName(&guid, text, nullptr); },
         7},
        {"qv2GetDriverDeviceName",
         [](O&) {
             // Set inside the lambda because the variable starts as 0 and the call may write to
             // it. It becomes 64, the size of the text buffer, so buffer and size agree and the
             // null guid is the one thing wrong. The row above has a valid guid and buffer but a
             // null size.
             textSize = sizeof text;
             return qv2GetDriverDeviceName(nullptr, text, &textSize);
         },
         7},
        {"qv2GetSystemInfo", [](O&) { return qv2GetSystemInfo(nullptr); }, 7},
        {"qv2GetLibraryVersion", [](O&) { return qv2GetLibraryVersion(nullptr); }, 7},
        {"qv2LaunchBrowser", [](O&) { return qv2LaunchBrowser(nullptr); }, 7},
        {"qv2LaunchHelp", [](O&) { return qv2LaunchHelp(nullptr); }, 7},
        {"qv2LaunchCommand", [](O&) { return qv2LaunchCommand(nullptr); }, 7},
        // Not built in the class library: it says so whatever it is given.
        {"qv2LaunchCommandAsync", [](O&) { return qv2LaunchCommandAsync(nullptr, nullptr, nullptr); },
         2},
        // Not codes: a name for any offset, no function for a key that is none.
        {"qv2GetRegisterString",
         [](O&) { return std::string(qv2GetRegisterString(3)) == "Invalid" ? 1 : 0; }, 1},
        {"GetInternal", [](O&) { return GetInternal(0) == nullptr ? 1 : 0; }, 1},
    };
    // The reference is to the static table, so callers may keep it and need not copy the rows.
    return rows;
}

// Runs the rows in table order against one set of objects, then looks at those objects and at the
// log. The second half matters as much as the codes: a function could answer 7 and still have
// changed an object or called the camera first.
TEST(NullArguments, EveryFunctionRefusesWithItsCode)
{
    // The presence of the variable decides, not its value, so setting it to an empty text also
    // lets the test run. Whoever sets it vouches that the program is inside the namespace; nothing
    // here checks that.
    if (std::getenv("QV2_IN_NETNS") == nullptr) {
        // The skip returns from the test, so it has to come before Objects is built, because its
        // constructor makes the contexts. The coverage test below makes none and runs without the
        // variable.
        GTEST_SKIP() << "contexts start the bus master, which broadcasts: only inside a private "
                        "network namespace";
    }
    // Shared by the rows and destroyed at the end of the test, after the final checks. Calls that
    // the spies note while the contexts are being destroyed are therefore not part of the
    // comparison.
    Objects objects;
    for (const Row& row : Rows()) {
        // The rows share one comparison, so a failure would otherwise point to the same place for
        // each of them. The trace adds the function's name to the message and ends with the loop
        // pass.
        SCOPED_TRACE(row.function);
        // An EXPECT and not an ASSERT, so a wrong answer is reported and the remaining rows still
        // run. For the first row, qv2CreateImage(nullptr) returns 7, which is widened to 64 bits
        // and compared with the 7 in the table.
        EXPECT_EQ(row.call(objects), row.expected);
    }
    // The objects the functions were handed are as they were.
    uint32_t count = 0;
    // The same function was refused in a row above for a null output. With valid arguments it must
    // now succeed, and the test stops if it does not, as the count would then say nothing.
    ASSERT_EQ(qv2TopologyNodeGetNumChildren(objects.node, &count), 0);
    // The one child is the one added in the constructor. Had the row that adds a null child
    // counted it all the same, the number would be 2.
    EXPECT_EQ(count, 1u);
    // The rows passed this image with null outputs and as source or target of conversions to or
    // from nothing. None of them may have released it or detached it from its record.
    EXPECT_NE(objects.image.imageImpl, nullptr);
    // Rows that pair a valid context with a null argument get as far as a spy, so this is what
    // shows that the argument is checked before the camera or bus manager is asked. Comparing with
    // an empty list, not testing for emptiness, makes a failure print the calls that were noted.
    EXPECT_EQ(objects.log.Calls(), std::vector<std::string>{}) << "no camera or bus manager call";
}

// Compares names in both directions. An exported function without a row fails, and so does a row
// whose function is no longer exported, so removing or renaming a function means changing the
// table too.
TEST(NullArguments, TheTableCoversEveryExportedCFunction)
{
    // The macro comes from outside this code and says where the list of symbols is. The list is
    // not limited to names that begin with qv2: GetInternal has its row because it is exported as
    // well.
    const std::set<std::string> exported = Quilvex2::Testing::ExportedPlainNames(QV2_CAPI_SYMBOLS);
    // An empty set would mean that no symbols were read, not that the table is wrong. Stopping
    // here prints the macro's value in place of a long difference between the two sets.
    ASSERT_FALSE(exported.empty()) << QV2_CAPI_SYMBOLS;
    std::set<std::string> tabled;
    for (const Row& row : Rows()) {
        // The set folds the rows of one function together. The two qv2GetImageData rows, for
        // instance, leave a single name, so extra rows for more null positions do not disturb the
        // comparison.
        tabled.insert(row.function);
    }
    // This proves that each exported name has a row, not that each of its arguments is tried as
    // null. Rows for further arguments have to be added by hand.
    EXPECT_EQ(tabled, exported);
}

}  // namespace
