// The first program to run with a new GigE Vision camera: finds it, connects,
// captures a few hundred frames and tells how the capture went (frames per
// second, complete and incomplete frames, processor time per frame), then
// converts the last frame to BGR and saves it as a PNG.
//
//   capture_example [output directory] [frame count]
//
// It uses the public headers and the shipped library only: copy it as the
// start of an application.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/resource.h>

#include "quilvex2/bus_manager.h"
#include "quilvex2/camera_info.h"
#include "quilvex2/error.h"
#include "quilvex2/gige_camera.h"
#include "quilvex2/image.h"

using namespace Quilvex2;

namespace {

constexpr unsigned int kDefaultFrames = 300;
constexpr unsigned int kMaxFrames = 1000000;
// Long enough for a camera at a slow frame rate, short enough that a camera
// that sends nothing is reported rather than waited for.
constexpr int kGrabTimeoutMs = 5000;
constexpr unsigned int kBuffers = 10;
// The camera's IIDC video-format registers, from its register base: the
// format in bits 31-29, the mode in bits 31-29 of its own register.
constexpr unsigned int kCurrentVideoModeRegister = 0x604;
constexpr unsigned int kCurrentVideoFormatRegister = 0x608;
constexpr unsigned int kFormat7 = 7;
constexpr unsigned int kFieldShift = 29;

bool Check(const Error& error, const char* what)
{
    if (error != ErrorType::Ok) {
        std::printf("%s failed:\n", what);
        // The trace goes to standard error: the line above comes first.
        std::fflush(stdout);
        error.PrintErrorTrace();
        return false;
    }
    return true;
}

const char* PixelFormatName(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Mono8:
        return "Mono8";
    case PixelFormat::Raw8:
        return "Raw8";
    case PixelFormat::Mono12:
        return "Mono12";
    case PixelFormat::Raw12:
        return "Raw12";
    case PixelFormat::Mono16:
        return "Mono16";
    case PixelFormat::Raw16:
        return "Raw16";
    default:
        return "another format";
    }
}

double ProcessorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A GigE Vision camera streams in Format 7 only: one that powered up in a
// fixed mode is switched to Format 7 mode 0, whose region and pixel format
// the camera keeps.
bool SetFormat7IfNeeded(GigECamera& camera)
{
    unsigned int format = 0;
    if (!Check(camera.ReadRegister(kCurrentVideoFormatRegister, &format),
               "Reading the video format")) {
        return false;
    }
    if (format >> kFieldShift == kFormat7) {
        return true;
    }
    std::printf("The camera is in fixed format %u: switching to Format 7 mode 0.\n",
                format >> kFieldShift);
    return Check(camera.WriteRegister(kCurrentVideoFormatRegister, kFormat7 << kFieldShift),
                 "Setting Format 7") &&
           Check(camera.WriteRegister(kCurrentVideoModeRegister, 0), "Setting mode 0");
}

struct CaptureCounts {
    unsigned int complete = 0;
    unsigned int incomplete = 0;
    double seconds = 0;           // from the first frame to the last
    double processorSeconds = 0;  // of the whole process, same span
};

// Retrieves `frames` frames; `last` keeps the last one. An incomplete frame
// is counted and the capture goes on; any other failure ends it.
bool Capture(GigECamera& camera, unsigned int frames, Image* last, CaptureCounts* counts)
{
    std::chrono::steady_clock::time_point first;
    double firstProcessor = 0;
    for (unsigned int i = 0; i < frames; ++i) {
        const Error retrieved = camera.RetrieveBuffer(last);
        if (retrieved == ErrorType::ImageConsistencyError) {
            ++counts->incomplete;
        } else if (!Check(retrieved, "RetrieveBuffer")) {
            return false;
        } else {
            ++counts->complete;
        }
        if (i == 0) {
            first = std::chrono::steady_clock::now();
            firstProcessor = ProcessorSeconds();
            std::printf("First frame: %u x %u, %s\n", last->GetCols(), last->GetRows(),
                        PixelFormatName(last->GetPixelFormat()));
        }
    }
    counts->seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - first).count();
    counts->processorSeconds = ProcessorSeconds() - firstProcessor;
    return true;
}

int Run(const std::string& outputDirectory, unsigned int frames)
{
    BusManager busManager;
    unsigned int cameras = 0;
    if (!Check(busManager.GetNumOfCameras(&cameras), "Counting the cameras")) {
        return 1;
    }
    std::printf("Cameras found: %u\n", cameras);
    if (cameras == 0) {
        std::printf("No camera to capture from.\n");
        return 1;
    }
    MRXGuid guid;
    if (!Check(busManager.GetCameraFromIndex(0, &guid), "GetCameraFromIndex")) {
        return 1;
    }

    GigECamera camera;
    if (!Check(camera.Connect(&guid), "Connect")) {
        return 1;
    }
    CameraInfo info;
    if (!Check(camera.GetCameraInfo(&info), "GetCameraInfo")) {
        return 1;
    }
    std::printf("Camera: %s %s, serial number %u, %s sensor (%s)\n", info.vendorName,
                info.modelName, info.serialNumber, info.isColorCamera ? "colour" : "mono",
                info.sensorInfo);

    // Read, change, write: the fields left alone keep the camera's values.
    QV2Config config;
    if (!Check(camera.GetConfiguration(&config), "GetConfiguration")) {
        return 1;
    }
    config.grabTimeout = kGrabTimeoutMs;
    config.bufferCount = kBuffers;
    if (!Check(camera.SetConfiguration(&config), "SetConfiguration") ||
        !SetFormat7IfNeeded(camera) || !Check(camera.StartCapture(), "StartCapture")) {
        return 1;
    }

    Image last;
    CaptureCounts counts;
    const bool captured = Capture(camera, frames, &last, &counts);
    // The last image is the caller's own copy before the stream stops.
    Image kept;
    const bool copied = captured && Check(kept.DeepCopy(&last), "DeepCopy");
    if (!Check(camera.StopCapture(), "StopCapture") || !copied) {
        return 1;
    }
    const unsigned int measured = frames > 1 ? frames - 1 : 0;  // intervals after the first
    std::printf("Frames: %u complete, %u incomplete\n", counts.complete, counts.incomplete);
    if (measured > 0 && counts.seconds > 0) {
        std::printf("Frames per second: %.2f\n", measured / counts.seconds);
        std::printf("Processor time per frame: %.3f ms\n",
                    1000.0 * counts.processorSeconds / measured);
    }

    Image bgr;
    if (!Check(kept.Convert(PixelFormat::BGR, &bgr), "Convert to BGR")) {
        return 1;
    }
    const std::string path = outputDirectory + "/capture.png";
    if (!Check(bgr.Save(path.c_str(), ImageFileFormat::FileFormatPNG), "Save")) {
        return 1;
    }
    std::printf("Saved the last frame as %s (%u x %u)\n", path.c_str(), bgr.GetCols(),
                bgr.GetRows());
    return Check(camera.Disconnect(), "Disconnect") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string outputDirectory = argc > 1 ? argv[1] : ".";
    unsigned int frames = kDefaultFrames;
    if (argc > 2) {
        char* end = nullptr;
        const unsigned long count = std::strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || count == 0 || count > kMaxFrames) {
            std::printf("usage: capture_example [output directory] [frame count 1 to %u]\n",
                        kMaxFrames);
            return 2;
        }
        frames = static_cast<unsigned int>(count);
    }
    return Run(outputDirectory, frames);
}
