// The context functions against simulated GigE cameras served in this
// process over loopback, and against spies where only the arguments an
// operation receives tell: connection, the bus services, bus callbacks,
// capture with qv2RetrieveBuffer and with C image callbacks, the
// synchronised start, the utilities and the switch behind GetInternal.
// Each test runs in a private network namespace.
#include "quilvex2-c/context.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capi/quilvex/tests/spy_objects.h"
#include "core/bus/hidden_functions.h"
#include "core/config/settings.h"
#include "core/iidc/iidc_registers.h"
#include "core/testing/heard_serials.h"
#include "core/testing/thread_count.h"
#include "quilvex2-c/image.h"
#include "quilvex2-c/utilities.h"
#include "quilvex2/camera.h"
#include "quilvex2/internal.h"
#include "quilvex2/utilities.h"
#include "tests/sim/frame_source.h"
#include "tests/sim/gige/sim_streaming_camera.h"

namespace capi_test {
namespace {

using namespace std::chrono_literals;
namespace sim = Quilvex2::sim;
using Quilvex2::Testing::DescriptorCount;
using Quilvex2::Testing::ThreadCount;

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr uint32_t kFormat7 = Quilvex2::iidc::kFormat7 << 29;
using Quilvex2::iidc::kCurrentVideoFormat;
using Quilvex2::iidc::kCurrentVideoMode;
constexpr uint32_t kShutter = 12;
constexpr uint32_t kGain = 13;
constexpr uint32_t kTriggerDelay = 15;
constexpr uint32_t kUnspecified = 18;
constexpr uint32_t kArrival = 1;
constexpr uint32_t kRemoval = 2;

/// One simulated camera on 127.0.0.N streaming Format 7 mode 0 at 320 x 240
/// Mono8, 200 frames a second while its stream is on.
std::unique_ptr<sim::ServedStreamingCamera> Serve(uint32_t serialNumber, uint32_t lastOctet)
{
    sim::StreamingCameraOptions options;
    options.serialNumber = serialNumber;
    options.width = kWidth;
    options.height = kHeight;
    auto served = std::make_unique<sim::ServedStreamingCamera>(options, 0x7F000000 | lastOctet);
    served->server->SetFreeRunning(200);
    return served;
}

/// The frame counter the simulated camera drew into an image.
uint32_t CounterOf(const qv2Image& image)
{
    return sim::FrameCounterOf(std::vector<uint8_t>(image.pData, image.pData + 4));
}

class Contexts : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("QV2_IN_NETNS") == nullptr) {
            GTEST_SKIP() << "contexts start the bus master, which broadcasts: only inside a "
                            "private network namespace";
        }
    }

    void TearDown() override
    {
        for (qv2Context context : contexts_) {
            qv2DestroyContext(context);
        }
    }

    /// A new context of the class asked for, destroyed after the test.
    qv2Context Make(bool gige)
    {
        qv2Context context = nullptr;
        EXPECT_EQ(gige ? qv2CreateGigEContext(&context) : qv2CreateContext(&context), 0);
        contexts_.push_back(context);
        return context;
    }

    /// Connected to the first camera and ready to stream: Format 7 mode 0,
    /// every image kept, 3 s to wait for one. The bus is searched again
    /// first: the bus master may have started before the camera came.
    qv2Context Connected(bool gige)
    {
        qv2Context context = Make(gige);
        EXPECT_EQ(qv2RescanBus(context), 0);
        EXPECT_EQ(qv2Connect(context, nullptr), 0);
        EXPECT_EQ(qv2WriteRegister(context, kCurrentVideoFormat, kFormat7), 0);
        EXPECT_EQ(qv2WriteRegister(context, kCurrentVideoMode, 0), 0);
        _qv2Config config;
        EXPECT_EQ(qv2GetConfiguration(context, &config), 0);
        config.grabTimeout = 3000;
        config.grabMode = 1;
        config.bufferCount = 8;
        EXPECT_EQ(qv2SetConfiguration(context, &config), 0);
        return context;
    }

    /// Destroys a context the test made before the test ends.
    void Destroy(qv2Context context)
    {
        EXPECT_EQ(qv2DestroyContext(context), 0);
        contexts_.erase(std::remove(contexts_.begin(), contexts_.end(), context), contexts_.end());
    }

private:
    std::vector<qv2Context> contexts_;
};

TEST_F(Contexts, ConnectWithoutAGuidTakesTheFirstCameraOrAnswersAsTheCameraDoes)
{
    // No camera: the camera object's own answer, not a refusal.
    const int32_t alone = static_cast<int32_t>(Quilvex2::Camera().Connect(nullptr).GetType());
    ASSERT_NE(alone, 0);
    EXPECT_EQ(qv2Connect(Make(false), nullptr), alone);

    const auto served = Serve(5101, 2);
    for (bool gige : {false, true}) {
        qv2Context context = Make(gige);
        ASSERT_EQ(qv2RescanBus(context), 0);  // the camera came after the bus master
        EXPECT_EQ(qv2IsConnected(context), 0);
        ASSERT_EQ(qv2Connect(context, nullptr), 0);
        EXPECT_EQ(qv2IsConnected(context), 1);
        _qv2CameraInfo info;
        ASSERT_EQ(qv2GetCameraInfo(context, &info), 0);
        EXPECT_EQ(info.serialNumber, 5101u);
        EXPECT_EQ(info.interfaceType, 3u);
        EXPECT_STREQ(info.modelName, "Pirnak3 GigE (simulated)");
        EXPECT_EQ(qv2Disconnect(context), 0);
        EXPECT_EQ(qv2IsConnected(context), 0);
    }
    EXPECT_EQ(qv2IsConnected(nullptr), 0);
}

TEST_F(Contexts, TheBusManagerFindsCamerasByIndexSerialNumberAndAddress)
{
    const auto first = Serve(5201, 2);
    const auto second = Serve(5202, 3);
    qv2Context context = Make(false);
    uint32_t count = 0;
    ASSERT_EQ(qv2GetNumOfCameras(context, &count), 0);
    EXPECT_EQ(count, 2u);
    MRXGuid bySerial;
    MRXGuid byAddress;
    ASSERT_EQ(qv2GetCameraFromSerialNumber(context, 5202, &bySerial), 0);
    const _qv2IPAddress address = {{127, 0, 0, 3}};
    ASSERT_EQ(qv2GetCameraFromIPAddress(context, address, &byAddress), 0);
    EXPECT_EQ(std::memcmp(&bySerial, &byAddress, sizeof bySerial), 0);
    uint32_t type = 0;
    ASSERT_EQ(qv2GetInterfaceTypeFromGuid(context, &bySerial, &type), 0);
    EXPECT_EQ(type, 3u);
    MRXGuid unknown{};
    EXPECT_NE(qv2GetInterfaceTypeFromGuid(context, &unknown, &type), 0);
    EXPECT_EQ(type, 4u) << "written after a failure too";

    qv2TopologyNodeContext root = nullptr;
    ASSERT_EQ(qv2GetTopology(context, &root), 0);
    uint32_t buses = 0;
    EXPECT_EQ(qv2TopologyNodeGetNumChildren(root, &buses), 0);
    EXPECT_EQ(buses, 1u) << "one kind of bus carries cameras";
    EXPECT_EQ(qv2DestroyTopologyNode(root), 0);
}

TEST_F(Contexts, BusServicesControlForceAndDiscoverThroughAValidContext)
{
    const auto first = Serve(5301, 2);
    const auto second = Serve(5302, 3);
    qv2Context context = Make(true);
    MRXGuid guid;
    ASSERT_EQ(qv2GetCameraFromSerialNumber(context, 5301, &guid), 0);
    BOOL controlable = 7;
    EXPECT_EQ(qv2IsCameraControlable(context, &guid, &controlable), 0);
    EXPECT_EQ(controlable, 1);

    // The octets in the order given, as the camera's new address. The
    // simulated camera's MAC address: the maker's OUI, then its serial number.
    constexpr uint32_t oui = Quilvex2::Settings::kVendorOui;
    const _qv2MACAddress mac = {
        {oui >> 16, (oui >> 8) & 0xFF, oui & 0xFF, 0, 5310 >> 8, 5310 & 0xFF}};
    const _qv2IPAddress ip = {{127, 0, 0, 9}};
    const _qv2IPAddress mask = {{255, 0, 0, 0}};
    const _qv2IPAddress gateway = {{0, 0, 0, 0}};
    EXPECT_EQ(qv2ForceIPAddressToCamera(nullptr, mac, ip, mask, gateway), 7);
    const auto forced = Serve(5310, 4);
    EXPECT_EQ(qv2ForceIPAddressToCamera(context, mac, ip, mask, gateway), 0);
    EXPECT_EQ(forced->server->CurrentIp(), 0x7F000009u);

    // Discovery: one record per camera into room for four.
    std::vector<_qv2CameraInfo> found(4);
    uint32_t count = 4;
    ASSERT_EQ(qv2DiscoverGigECameras(context, found.data(), &count), 0);
    ASSERT_EQ(count, 3u);
    std::set<uint32_t> serials;
    for (uint32_t i = 0; i < count; ++i) {
        serials.insert(found[i].serialNumber);
        EXPECT_EQ(found[i].interfaceType, 3u);
    }
    EXPECT_EQ(serials, (std::set<uint32_t>{5301, 5302, 5310}));

    // A count of 0: the discovery itself is asked with an empty array and
    // refuses it; the caller's records stay as they were.
    _qv2CameraInfo untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    _qv2CameraInfo record = untouched;
    count = 0;
    Quilvex2::CameraInfo empty[1];
    unsigned int none = 0;
    const int32_t classAnswer =
        static_cast<int32_t>(Quilvex2::BusManager::DiscoverGigECameras(empty, &none).GetType());
    EXPECT_EQ(qv2DiscoverGigECameras(context, &record, &count), classAnswer);
    EXPECT_NE(classAnswer, 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(std::memcmp(&record, &untouched, sizeof record), 0);

    // Addresses given automatically: to the camera asked for, and an answer
    // of the class library's for a camera that is not there.
    EXPECT_EQ(qv2ForceIPAddressAutomatically(5302), 0);
    EXPECT_EQ(qv2ForceIPAddressAutomatically(9999),
              static_cast<int32_t>(
                  Quilvex2::BusManager::ForceAllIPAddressesAutomatically(9999).GetType()));
    EXPECT_EQ(
        qv2ForceAllIPAddressesAutomatically(),
        static_cast<int32_t>(Quilvex2::BusManager::ForceAllIPAddressesAutomatically().GetType()));
}

using Heard = Quilvex2::Testing::HeardSerials;

TEST_F(Contexts, BusCallbacksRegisteredFromCHearCamerasComeAndGo)
{
    auto staying = Serve(5401, 2);
    qv2Context context = Make(false);
    Heard arrivals;
    Heard removals;
    qv2CallbackHandle arrival = nullptr;
    qv2CallbackHandle removal = nullptr;
    ASSERT_EQ(qv2RegisterCallback(context, &Heard::Call, kArrival, &arrivals, &arrival), 0);
    ASSERT_EQ(qv2RegisterCallback(context, &Heard::Call, kRemoval, &removals, &removal), 0);

    auto coming = Serve(5402, 3);
    ASSERT_EQ(qv2RescanBus(context), 0);
    EXPECT_EQ(arrivals.WaitFor(1), std::vector<unsigned>{5402});
    coming.reset();
    ASSERT_EQ(qv2RescanBus(context), 0);
    EXPECT_EQ(removals.WaitFor(1), std::vector<unsigned>{5402});

    EXPECT_EQ(qv2UnregisterCallback(context, arrival), 0);
    EXPECT_EQ(qv2UnregisterCallback(context, removal), 0);
    staying.reset();
    ASSERT_EQ(qv2RescanBus(context), 0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(removals.WaitFor(2), std::vector<unsigned>{5402}) << "unregistered: heard no more";
}

/// What the C image callback saw.
struct Seen {
    static void Call(qv2Image* image, void* self)
    {
        auto* seen = static_cast<Seen*>(self);
        const uint32_t counter = CounterOf(*image);
        // The view shows the stream's image, which it does not own.
        const int32_t destroyed = qv2DestroyImage(image);
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->threads.insert(std::this_thread::get_id());
        seen->counters.push_back(counter);
        seen->sizesRight = seen->sizesRight && image->cols == kWidth && image->rows == kHeight &&
                           image->dataSize == image->rows * image->stride &&
                           image->imageImpl != nullptr;
        seen->refusedToDestroy = seen->refusedToDestroy && destroyed == 7;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counters.size();
    }
    bool WaitFor(size_t count)
    {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (Count() < count) {
            if (std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<uint32_t> counters;
    bool sizesRight = true;
    bool refusedToDestroy = true;
};

void ExpectInOrder(const std::vector<uint32_t>& counters)
{
    for (size_t i = 1; i < counters.size(); ++i) {
        EXPECT_GT(counters[i], counters[i - 1]) << "frame " << i;
    }
}

TEST_F(Contexts, CaptureRetrievesAndCallsBackInOrderAndLeavesNothingBehind)
{
    const auto served = Serve(5501, 2);
    const int threads = Quilvex2::Testing::BaselineThreadCount();
    const int descriptors = DescriptorCount();
    for (bool gige : {true, false}) {
        SCOPED_TRACE(gige ? "GigE context" : "IIDC context");
        qv2Context context = Connected(gige);

        // Fetched: each record describes the image it holds now.
        qv2Image image;
        ASSERT_EQ(qv2CreateImage(&image), 0);
        ASSERT_EQ(qv2StartCapture(context), 0);
        std::vector<uint32_t> fetched;
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(qv2RetrieveBuffer(context, &image), 0);
            EXPECT_EQ(image.cols, kWidth);
            EXPECT_EQ(image.rows, kHeight);
            EXPECT_EQ(image.dataSize, kWidth * kHeight);
            fetched.push_back(CounterOf(image));
        }
        ExpectInOrder(fetched);
        ASSERT_EQ(qv2StopCapture(context), 0);
        EXPECT_EQ(qv2DestroyImage(&image), 0);

        // Delivered: on one thread that is not this one, in order.
        Seen seen;
        ASSERT_EQ(qv2StartCaptureCallback(context, &Seen::Call, &seen), 0);
        EXPECT_TRUE(seen.WaitFor(10));
        ASSERT_EQ(qv2StopCapture(context), 0);
        const size_t delivered = seen.Count();
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(seen.Count(), delivered) << "no call after the stop";
        ASSERT_EQ(seen.threads.size(), 1u);
        EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());
        ExpectInOrder(seen.counters);
        EXPECT_TRUE(seen.sizesRight);
        EXPECT_TRUE(seen.refusedToDestroy);

        // A callback set before the start, then a start without one: it
        // still delivers.
        Seen before;
        ASSERT_EQ(qv2SetCallback(context, &Seen::Call, &before), 0);
        ASSERT_EQ(qv2StartCapture(context), 0);
        EXPECT_TRUE(before.WaitFor(3));
        ASSERT_EQ(qv2StopCapture(context), 0);

        EXPECT_EQ(qv2Disconnect(context), 0);
        Destroy(context);
    }
    EXPECT_TRUE(Quilvex2::Testing::WaitForCounts(threads, descriptors));
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), descriptors);
}

TEST_F(Contexts, AContextDestroyedWhileItsCallbackRunsStopsItFirst)
{
    const auto served = Serve(5601, 2);
    for (int round = 0; round < 3; ++round) {
        qv2Context context = Connected(round % 2 == 0);
        Seen seen;
        ASSERT_EQ(qv2StartCaptureCallback(context, &Seen::Call, &seen), 0);
        EXPECT_TRUE(seen.WaitFor(2));
        Destroy(context);
        const size_t delivered = seen.Count();
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(seen.Count(), delivered) << "no call after the context is gone";
    }
}

TEST_F(Contexts, TheSynchronisedStartChecksItsCamerasClasses)
{
    const auto served = Serve(5701, 2);
    EXPECT_EQ(qv2StartSyncCapture(0, nullptr), 0);
    EXPECT_EQ(qv2StartSyncCaptureCallback(0, nullptr, nullptr, nullptr), 0);

    qv2Context mixed[] = {Make(false), Make(true)};
    EXPECT_EQ(qv2StartSyncCapture(2, mixed), 7);
    qv2ImageEventCallback callbacks[] = {&Seen::Call, &Seen::Call};
    Seen seen;
    void* data[] = {&seen, &seen};
    EXPECT_EQ(qv2StartSyncCaptureCallback(2, mixed, callbacks, data), 7);

    // GigE cameras are never started together, connected or not.
    qv2Context gige[] = {Make(true), Connected(true)};
    EXPECT_EQ(qv2StartSyncCapture(2, gige), 17);
    EXPECT_EQ(qv2StartSyncCaptureCallback(2, gige, callbacks, data), 17);
    EXPECT_EQ(qv2StartSyncCaptureCallback(2, gige, callbacks, nullptr), 17);
    EXPECT_EQ(seen.Count(), 0u);
}

TEST_F(Contexts, PropertyGettersTakeTheCallersTypeOnlyWhereTheyNameAProperty)
{
    SpyLog log;
    qv2Context context = MakeSpyContext<SpyCamera>(&log);
    ASSERT_NE(context, nullptr);
    _Property property{};
    _qv2PropertyInfo info{};
    property.type = kGain;
    info.type = kShutter;
    qv2GetProperty(context, &property);
    qv2GetPropertyInfo(context, &info);
    property.type = kShutter;
    info.type = kGain;
    qv2GetTriggerDelay(context, &property);
    qv2GetTriggerDelayInfo(context, &info);
    qv2SetPropertyBroadcast(context, &property);
    qv2SetTriggerDelay(context, &property);
    const std::vector<std::string> expected = {
        "GetProperty 13",
        "GetPropertyInfo 12",
        "GetTriggerDelay " + std::to_string(kUnspecified),
        "GetTriggerDelayInfo " + std::to_string(kUnspecified),
        "SetProperty broadcast",
        "SetTriggerDelay",
    };
    EXPECT_EQ(log.Calls(), expected);
    EXPECT_EQ(qv2DestroyContext(context), 0);

    // And from a camera: the property asked for, and the trigger delay.
    const auto served = Serve(5801, 2);
    qv2Context camera = Connected(false);
    property.type = kShutter;
    ASSERT_EQ(qv2GetProperty(camera, &property), 0);
    EXPECT_EQ(property.type, kShutter);
    EXPECT_EQ(property.present, 1);
    EXPECT_EQ(property.valueA, 0x123u);
    property.valueA = 0x200;
    ASSERT_EQ(qv2SetProperty(camera, &property), 0);
    property.valueA = 0;
    ASSERT_EQ(qv2GetProperty(camera, &property), 0);
    EXPECT_EQ(property.valueA, 0x200u);
    property.type = kGain;
    ASSERT_EQ(qv2GetTriggerDelay(camera, &property), 0);
    EXPECT_EQ(property.type, kTriggerDelay);
}

TEST_F(Contexts, TheDriverNameFollowsTheBufferRules)
{
    const auto served = Serve(5901, 2);
    qv2Context context = Make(true);
    MRXGuid guid;
    ASSERT_EQ(qv2GetCameraFromSerialNumber(context, 5901, &guid), 0);
    // No bus layer of this platform names its driver's device: the name is
    // empty, and the rules show with a length of 0.
    size_t size = 99;
    EXPECT_EQ(qv2GetDriverDeviceName(&guid, nullptr, &size), 0);
    EXPECT_EQ(size, 0u);

    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    size = 0;  // exactly the length: no room for the terminator
    EXPECT_EQ(qv2GetDriverDeviceName(&guid, buffer, &size), 40);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buffer[0], 'x');

    size = sizeof buffer;
    EXPECT_EQ(qv2GetDriverDeviceName(&guid, buffer, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
}

TEST_F(Contexts, TheDriverNameLengthAloneStillReportsAFailedLookUp)
{
    // The look-up's own answer for a camera that is not there.
    MRXGuid unknown{};
    unknown.value[0] = 0xDEAD;
    std::string name;
    const int32_t lookUp =
        static_cast<int32_t>(Quilvex2::Utilities::GetDriverDeviceName(&unknown, name).GetType());
    ASSERT_NE(lookUp, 0);
    size_t size = 99;
    EXPECT_EQ(qv2GetDriverDeviceName(&unknown, nullptr, &size), lookUp);
    EXPECT_EQ(size, 0u);
    char buffer[4] = {'x', 'x', 'x', 'x'};
    size = sizeof buffer;
    EXPECT_EQ(qv2GetDriverDeviceName(&unknown, buffer, &size), lookUp);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));
}

TEST_F(Contexts, GetInternalHandsOutTheUsb3VisionSwitchForItsKeyOnly)
{
    namespace hidden = Quilvex2::HiddenFunctions;
    const uint32_t key = hidden::kKeyBase + hidden::kSetUsb3VisionEnabledIndex;
    for (uint32_t other : {0u, 1u, key - 6, key - 1, key + 1, key + 2, 0xFFFFFFFFu}) {
        EXPECT_EQ(GetInternal(other), nullptr) << other;
    }
    const qv2InternalSwitchFunction usb3Vision = GetInternal(key);
    ASSERT_NE(usb3Vision, nullptr);

    // Its effect, through the entry that is refused while USB3 Vision is on.
    const auto acceptUnprogrammed = reinterpret_cast<hidden::SetAcceptUnprogrammedSerialFunction>(
        Quilvex2::Internal::GetInternal(hidden::kKeyBase +
                                        hidden::kSetAcceptUnprogrammedSerialIndex));
    ASSERT_NE(acceptUnprogrammed, nullptr);
    EXPECT_EQ(usb3Vision(0x100), 0) << "the low byte: off";
    EXPECT_EQ(acceptUnprogrammed(0).GetType(), Quilvex2::ErrorType::Ok);
    EXPECT_EQ(usb3Vision(0x201), 0) << "the low byte: on";
    EXPECT_EQ(acceptUnprogrammed(0).GetType(), Quilvex2::ErrorType::Failed);
}

TEST_F(Contexts, UtilitiesAnswerForTheHostAndTheLibrary)
{
    _qv2Version version{};
    ASSERT_EQ(qv2GetLibraryVersion(&version), 0);
    EXPECT_EQ(version.major, 2u);
    _qv2SystemInfo system;
    std::memset(&system, 0, sizeof system);
    ASSERT_EQ(qv2GetSystemInfo(&system), 0);
    EXPECT_GT(system.numCpuCores, 0u);
    EXPECT_STREQ(qv2GetRegisterString(0x12F8), "FRAME_INFO");
    EXPECT_STREQ(qv2GetRegisterString(0x12F9), "Invalid");
}

}  // namespace
}  // namespace capi_test
