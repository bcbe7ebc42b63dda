// The calling pattern of every function that takes a context, for every
// plain name the shipped library exports: the list of those names is the one
// the export check reads (tests/abi/libquilvex-c.symbols), turned into
// c_functions.inc by the build, so a function exported later is called here
// as soon as it is declared. Each is called
//  - with a null context (a null array entry for the synchronised start),
//  - with a context that lacks its bus manager or its camera,
//  - for the functions of one camera class, with a context of the other,
// and must answer 7 (qv2IsConnected: 0) with nothing called; and with a
// complete context of each class whose members are spies, where every
// function that is not refused for the class must reach the spies and
// hand back their answer.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi/quilvex/tests/call_with.h"
#include "capi/quilvex/tests/spy_objects.h"
#include "quilvex2-c/context.h"
#include "quilvex2-c/error.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/topology.h"
#include "quilvex2-c/utilities.h"

namespace capi_test {
namespace {

using Quilvex2::CInterface::ContextRecord;

struct Function {
    std::string name;
    bool takesContext;
    std::function<int64_t(Arguments&)> call;
};

template <typename Result, typename... Parameters>
Function Describe(const char* name, Result (*function)(Parameters...))
{
    return {name, kTakesContext<Parameters...>,
            [function](Arguments& arguments) { return CallWith(function, arguments); }};
}

/// Every exported plain name, as the export list has it.
const std::vector<Function>& Exported()
{
    static const std::vector<Function> functions = {
#define QV2_C_FUNCTION(name) Describe(#name, &name),
#include "c_functions.inc"
#undef QV2_C_FUNCTION
    };
    return functions;
}

// Functions that make or free a context take it otherwise: their own tests.
const std::set<std::string> kLifecycle = {"qv2CreateContext", "qv2CreateGigEContext",
                                          "qv2DestroyContext"};

// The IIDC-only and GigE-only functions.
const std::set<std::string> kIidcOnly = {
    "qv2GetVideoModeAndFrameRateInfo",  "qv2GetVideoModeAndFrameRate",
    "qv2SetVideoModeAndFrameRate",      "qv2GetFormat7Info",
    "qv2ValidateFormat7Settings",       "qv2GetFormat7Configuration",
    "qv2SetFormat7ConfigurationPacket", "qv2SetFormat7Configuration",
};
const std::set<std::string> kGigEOnly = {
    "qv2WriteGVCPRegister",
    "qv2WriteGVCPRegisterBroadcast",
    "qv2ReadGVCPRegister",
    "qv2WriteGVCPRegisterBlock",
    "qv2ReadGVCPRegisterBlock",
    "qv2WriteGVCPMemory",
    "qv2ReadGVCPMemory",
    "qv2GetGigEProperty",
    "qv2SetGigEProperty",
    "qv2DiscoverGigEPacketSize",
    "qv2QueryGigEImagingMode",
    "qv2GetGigEImagingMode",
    "qv2SetGigEImagingMode",
    "qv2GetGigEImageSettingsInfo",
    "qv2GetGigEImageSettings",
    "qv2SetGigEImageSettings",
    "qv2GetGigEImageBinningSettings",
    "qv2SetGigEImageBinningSettings",
    "qv2GetNumStreamChannels",
    "qv2GetGigEStreamChannelInfo",
    "qv2SetGigEStreamChannelInfo",
    "qv2GetGigEConfig",
    "qv2SetGigEConfig",
};
// Functions that call a static or non-virtual operation, which no spy can
// stand in for: the edge-case tests follow them to the bus.
const std::set<std::string> kStatic = {
    "qv2IsCameraControlable", "qv2ForceIPAddressToCamera",   "qv2DiscoverGigECameras",
    "qv2StartSyncCapture",    "qv2StartSyncCaptureCallback",
};

/// What a refused call answers.
int64_t Refusal(const std::string& name)
{
    return name == "qv2IsConnected" ? 0 : 7;
}

class CallingPattern : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "contexts start the bus master, which broadcasts: only inside a "
                            "private network namespace";
        }
        ASSERT_EQ(qv2CreateImage(&image), 0);
    }
    void TearDown() override { qv2DestroyImage(&image); }

    /// Calls every context function (but the lifecycle ones) on `context`
    /// and expects the refusal for those `refused` picks; nothing may reach
    /// the spies.
    void ExpectRefused(qv2Context context, const std::function<bool(const std::string&)>& refused,
                       const char* what)
    {
        SCOPED_TRACE(what);
        int calls = 0;
        for (const Function& function : Exported()) {
            if (!function.takesContext || kLifecycle.count(function.name) != 0 ||
                !refused(function.name)) {
                continue;
            }
            Arguments arguments;
            arguments.context = context;
            arguments.image = &image;
            EXPECT_EQ(function.call(arguments), Refusal(function.name)) << function.name;
            EXPECT_EQ(log.Calls(), std::vector<std::string>{}) << function.name << " called";
            log.Clear();
            ++calls;
        }
        EXPECT_GT(calls, 0);
    }

    SpyLog log;
    qv2Image image{};
};

TEST_F(CallingPattern, TheListNamesFunctionsOfEveryTable)
{
    std::set<std::string> names;
    for (const Function& function : Exported()) {
        names.insert(function.name);
    }
    for (const std::set<std::string>* table : {&kLifecycle, &kIidcOnly, &kGigEOnly, &kStatic}) {
        for (const std::string& name : *table) {
            EXPECT_EQ(names.count(name), 1u) << name << " is not exported";
        }
    }
    EXPECT_EQ(names.count("qv2Connect"), 1u);
    EXPECT_EQ(names.count("qv2CreateImage"), 1u);
}

TEST_F(CallingPattern, ANullContextIsRefused)
{
    ExpectRefused(
        nullptr, [](const std::string&) { return true; }, "null context");
}

TEST_F(CallingPattern, AContextWithoutItsBusManagerOrCameraIsRefused)
{
    SpyBusManager bus(&log);
    SpyCamera camera(&log);
    SpyGigECamera gige(&log);
    // Contexts in the shared layout, made here: nothing past the two
    // members may be read before the refusal.
    ContextRecord noBus{nullptr, &camera};
    ContextRecord noGigEBus{nullptr, &gige};
    ContextRecord noCamera{&bus, nullptr};
    ContextRecord neither{nullptr, nullptr};
    const auto all = [](const std::string&) { return true; };
    for (ContextRecord* record : {&noBus, &noGigEBus, &noCamera, &neither}) {
        ExpectRefused(reinterpret_cast<qv2Context>(record), all,
                      record->camera == nullptr ? "no camera" : "no bus manager");
    }
}

TEST_F(CallingPattern, AContextOfTheOtherCameraClassIsRefused)
{
    SpyBusManager bus(&log);
    SpyCamera camera(&log);
    SpyGigECamera gige(&log);
    ContextRecord iidc{&bus, &camera};
    ContextRecord gigE{&bus, &gige};
    ExpectRefused(
        reinterpret_cast<qv2Context>(&gigE),
        [](const std::string& name) { return kIidcOnly.count(name) != 0; }, "IIDC on GigE");
    ExpectRefused(
        reinterpret_cast<qv2Context>(&iidc),
        [](const std::string& name) { return kGigEOnly.count(name) != 0; }, "GigE on IIDC");
}

TEST_F(CallingPattern, EveryOtherFunctionReachesTheContextsObjects)
{
    struct Case {
        qv2Context context;
        const std::set<std::string>* refused;  // the other class's functions
    };
    const Case cases[] = {
        {MakeSpyContext<SpyCamera>(&log), &kGigEOnly},
        {MakeSpyContext<SpyGigECamera>(&log), &kIidcOnly},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.context, nullptr);
        int reached = 0;
        for (const Function& function : Exported()) {
            if (!function.takesContext || kLifecycle.count(function.name) != 0 ||
                kStatic.count(function.name) != 0 || c.refused->count(function.name) != 0) {
                continue;
            }
            SCOPED_TRACE(function.name);
            Arguments arguments;
            arguments.context = c.context;
            arguments.image = &image;
            const int64_t result = function.call(arguments);
            if (function.name == "qv2GetTopology") {
                // The node it made, whatever the answer, is the caller's.
                qv2TopologyNodeContext node;
                std::memcpy(&node, arguments.scratch, sizeof node);
                EXPECT_EQ(qv2DestroyTopologyNode(node), 0);
            }
            const std::vector<std::string> calls = log.Calls();
            log.Clear();
            ASSERT_EQ(calls.size(), 1u) << "one operation of the context's objects, for "
                                        << function.name << " (a function of one camera class "
                                        << "belongs in its table)";
            // The operation's answer is the function's result (a BOOL for
            // qv2IsConnected).
            if (function.name == "qv2IsConnected") {
                EXPECT_EQ(result, 1);
            } else {
                EXPECT_EQ(result, static_cast<int64_t>(kSpyAnswer));
            }
            ++reached;
        }
        EXPECT_GT(reached, 80);
        EXPECT_EQ(qv2DestroyContext(c.context), 0);
    }
}

}  // namespace
}  // namespace capi_test
