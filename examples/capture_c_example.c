/* The first program to run with a new GigE Vision camera, written in C
 * against the C interface: it finds the camera, connects, prints its
 * information and shutter setting, captures frames twice (fetched with
 * qv2RetrieveBuffer, then delivered to an image callback), saves the last
 * fetched frame converted to BGR as a PNG, and lets go of everything. It
 * checks on the way that the callback runs on one thread of the library's
 * own, with the frames in the order they were taken, and that no thread or
 * descriptor outlives the context.
 *
 *   capture_c_example [output directory] [frame count]
 *
 * It uses the installed C headers and libquilvex-c only: copy it as the
 * start of a C application. */
#include <dirent.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quilvex2-c/context.h"
#include "quilvex2-c/error.h"
#include "quilvex2-c/image.h"

enum {
    kDefaultFrames = 300,
    kMaxFrames = 1000000,
    /* Long enough for a camera at a slow frame rate, short enough that a
     * camera that sends nothing is reported rather than waited for. */
    kGrabTimeoutMs = 5000,
    kBuffers = 10
};

/* The camera's IIDC video-format registers, from its register base: the
 * format in bits 31-29, the mode in bits 31-29 of its own register. */
static const uint32_t kCurrentVideoModeRegister = 0x604;
static const uint32_t kCurrentVideoFormatRegister = 0x608;
static const uint32_t kFormat7 = 7;
static const uint32_t kFieldShift = 29;
static const uint32_t kShutter = 12; /* property type */
static const uint32_t kBgr = 0x80000008u;
static const uint32_t kPng = 6; /* file format */
static const qv2Error kImageConsistencyError = 41;

static int Check(qv2Error result, const char* what)
{
    if (result != 0) {
        printf("%s failed: %s (%d)\n", what, qv2ErrorToDescription(result), (int)result);
        return 0;
    }
    return 1;
}

/* Entries of a directory of /proc/self ("." and ".." left out). */
static int CountEntries(const char* directory)
{
    int count = 0;
    DIR* dir = opendir(directory);
    struct dirent* entry;
    if (dir == NULL) {
        return -1;
    }
    while ((entry = readdir(dir)) != NULL) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(dir);
    return count;
}

static void SleepMilliseconds(long milliseconds)
{
    struct timespec pause;
    pause.tv_sec = milliseconds / 1000;
    pause.tv_nsec = (milliseconds % 1000) * 1000000L;
    nanosleep(&pause, NULL);
}

static void* Nothing(void* unused)
{
    return unused;
}

/* What the image callback saw, shared with the main thread. */
typedef struct Delivery {
    pthread_mutex_t lock;
    pthread_t mainThread;
    pthread_t callbackThread;
    uint32_t frames;
    int onOneThread;    /* every call on the same thread */
    int offMainThread;  /* never on the main thread */
    int inOrder;        /* each frame taken no earlier than the one before */
    int64_t lastMicros; /* when the previous frame was taken */
} Delivery;

static void OnImage(qv2Image* image, void* data)
{
    Delivery* delivery = (Delivery*)data;
    const _qv2TimeStamp taken = qv2GetImageTimeStamp(image);
    const int64_t micros = taken.seconds * 1000000 + (int64_t)taken.microSeconds;
    pthread_mutex_lock(&delivery->lock);
    if (delivery->frames == 0) {
        delivery->callbackThread = pthread_self();
    } else if (!pthread_equal(delivery->callbackThread, pthread_self())) {
        delivery->onOneThread = 0;
    }
    if (pthread_equal(delivery->mainThread, pthread_self())) {
        delivery->offMainThread = 0;
    }
    if (delivery->frames > 0 && micros < delivery->lastMicros) {
        delivery->inOrder = 0;
    }
    delivery->lastMicros = micros;
    ++delivery->frames;
    pthread_mutex_unlock(&delivery->lock);
}

/* A GigE Vision camera streams in Format 7 only: one that powered up in a
 * fixed mode is switched to Format 7 mode 0, whose region and pixel format
 * the camera keeps. */
static int SetFormat7IfNeeded(qv2Context context)
{
    uint32_t format = 0;
    if (!Check(qv2ReadRegister(context, kCurrentVideoFormatRegister, &format),
               "Reading the video format")) {
        return 0;
    }
    if (format >> kFieldShift == kFormat7) {
        return 1;
    }
    printf("The camera is in fixed format %u: switching to Format 7 mode 0.\n",
           (unsigned)(format >> kFieldShift));
    return Check(qv2WriteRegister(context, kCurrentVideoFormatRegister, kFormat7 << kFieldShift),
                 "Setting Format 7") &&
           Check(qv2WriteRegister(context, kCurrentVideoModeRegister, 0), "Setting mode 0");
}

static int DescribeCamera(qv2Context context)
{
    static _qv2CameraInfo info; /* 5 KiB: off the stack */
    _Property shutter;
    if (!Check(qv2GetCameraInfo(context, &info), "qv2GetCameraInfo")) {
        return 0;
    }
    printf("Camera: %s %s, serial number %u, %s sensor (%s)\n", info.vendorName, info.modelName,
           (unsigned)info.serialNumber, info.isColorCamera ? "colour" : "mono", info.sensorInfo);
    memset(&shutter, 0, sizeof shutter);
    shutter.type = kShutter;
    if (!Check(qv2GetProperty(context, &shutter), "qv2GetProperty")) {
        return 0;
    }
    printf("Shutter: %s, value %u\n", shutter.present ? "present" : "absent",
           (unsigned)shutter.valueA);
    return 1;
}

/* `frames` frames fetched into `last`; an incomplete frame is counted and
 * the capture goes on, any other failure ends it. */
static int Fetch(qv2Context context, uint32_t frames, qv2Image* last)
{
    uint32_t complete = 0;
    uint32_t incomplete = 0;
    uint32_t i;
    if (!Check(qv2StartCapture(context), "qv2StartCapture")) {
        return 0;
    }
    for (i = 0; i < frames; ++i) {
        const qv2Error result = qv2RetrieveBuffer(context, last);
        if (result == kImageConsistencyError) {
            ++incomplete;
        } else if (!Check(result, "qv2RetrieveBuffer")) {
            qv2StopCapture(context);
            return 0;
        } else {
            ++complete;
        }
        if (i == 0) {
            printf("First frame: %u x %u, pixel format 0x%08X\n", (unsigned)last->cols,
                   (unsigned)last->rows, (unsigned)last->format);
        }
    }
    printf("Frames: %u complete, %u incomplete\n", (unsigned)complete, (unsigned)incomplete);
    return Check(qv2StopCapture(context), "qv2StopCapture");
}

/* `frames` frames delivered to OnImage. */
static int Deliver(qv2Context context, uint32_t frames)
{
    Delivery delivery;
    uint32_t seen = 0;
    long waited = 0;
    const long limit = 60000L + (long)frames * 100L; /* a hang, not a slow camera */
    int stopped;
    memset(&delivery, 0, sizeof delivery);
    pthread_mutex_init(&delivery.lock, NULL);
    delivery.mainThread = pthread_self();
    delivery.onOneThread = 1;
    delivery.offMainThread = 1;
    delivery.inOrder = 1;
    if (!Check(qv2StartCaptureCallback(context, OnImage, &delivery), "qv2StartCaptureCallback")) {
        pthread_mutex_destroy(&delivery.lock);
        return 0;
    }
    while (seen < frames && waited < limit) {
        SleepMilliseconds(1);
        ++waited;
        pthread_mutex_lock(&delivery.lock);
        seen = delivery.frames;
        pthread_mutex_unlock(&delivery.lock);
    }
    /* Once the stop returns, no callback runs any more. */
    stopped = Check(qv2StopCapture(context), "qv2StopCapture");
    pthread_mutex_destroy(&delivery.lock);
    printf("Callback frames: %u%s%s%s\n", (unsigned)delivery.frames,
           delivery.onOneThread ? ", on one thread" : ", on several threads",
           delivery.offMainThread ? " of the library's" : ", one of them the main thread",
           delivery.inOrder ? ", in order" : ", out of order");
    return stopped && delivery.frames >= frames && delivery.onOneThread && delivery.offMainThread &&
           delivery.inOrder;
}

static int Save(qv2Image* last, const char* outputDirectory)
{
    qv2Image bgr;
    char path[4096];
    int saved;
    if (!Check(qv2CreateImage(&bgr), "qv2CreateImage")) {
        return 0;
    }
    snprintf(path, sizeof path, "%s/capture.png", outputDirectory);
    saved = Check(qv2ConvertImageTo(kBgr, last, &bgr), "Converting to BGR") &&
            Check(qv2SaveImage(&bgr, path, kPng), "qv2SaveImage");
    if (saved) {
        printf("Saved the last frame as %s (%u x %u)\n", path, (unsigned)bgr.cols,
               (unsigned)bgr.rows);
    }
    qv2DestroyImage(&bgr);
    return saved;
}

static int Run(const char* outputDirectory, uint32_t frames)
{
    qv2Context context = NULL;
    qv2Image last;
    _qv2Config config;
    MRXGuid guid;
    uint32_t cameras = 0;
    int ok;
    if (!Check(qv2CreateGigEContext(&context), "qv2CreateGigEContext")) {
        return 0;
    }
    ok = Check(qv2GetNumOfCameras(context, &cameras), "Counting the cameras");
    if (ok) {
        printf("Cameras found: %u\n", (unsigned)cameras);
        ok =
            cameras > 0 && Check(qv2GetCameraFromIndex(context, 0, &guid), "qv2GetCameraFromIndex");
    }
    ok = ok && Check(qv2Connect(context, &guid), "qv2Connect") && DescribeCamera(context);
    /* Read, change, write: the fields left alone keep the camera's values. */
    ok = ok && Check(qv2GetConfiguration(context, &config), "qv2GetConfiguration");
    if (ok) {
        config.grabTimeout = kGrabTimeoutMs;
        config.bufferCount = kBuffers;
        ok = Check(qv2SetConfiguration(context, &config), "qv2SetConfiguration") &&
             SetFormat7IfNeeded(context);
    }
    if (ok && Check(qv2CreateImage(&last), "qv2CreateImage")) {
        ok = Fetch(context, frames, &last) && Save(&last, outputDirectory) &&
             Deliver(context, frames);
        qv2DestroyImage(&last);
    } else {
        ok = 0;
    }
    if (qv2IsConnected(context)) {
        ok = Check(qv2Disconnect(context), "qv2Disconnect") && ok;
    }
    return Check(qv2DestroyContext(context), "qv2DestroyContext") && ok;
}

int main(int argc, char** argv)
{
    const char* outputDirectory = argc > 1 ? argv[1] : ".";
    uint32_t frames = kDefaultFrames;
    pthread_t warmUp;
    int threadsBefore;
    int descriptorsBefore;
    int threadsAfter;
    int descriptorsAfter;
    int waited;
    int ok;
    if (argc > 2) {
        char* end = NULL;
        const unsigned long count = strtoul(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || count == 0 || count > kMaxFrames) {
            printf("usage: capture_c_example [output directory] [frame count 1 to %d]\n",
                   kMaxFrames);
            return 2;
        }
        frames = (uint32_t)count;
    }
    /* A runtime that starts a thread of its own with the first thread of the
     * process (a sanitizer's) has done so before the count. */
    pthread_create(&warmUp, NULL, Nothing, NULL);
    pthread_join(warmUp, NULL);
    threadsBefore = CountEntries("/proc/self/task");
    descriptorsBefore = CountEntries("/proc/self/fd");

    ok = Run(outputDirectory, frames);

    /* Threads the library joined may take a moment to leave the list. */
    for (waited = 0; waited < 3000; ++waited) {
        threadsAfter = CountEntries("/proc/self/task");
        descriptorsAfter = CountEntries("/proc/self/fd");
        if (threadsAfter == threadsBefore && descriptorsAfter == descriptorsBefore) {
            break;
        }
        SleepMilliseconds(1);
    }
    printf("Threads: %d before, %d after; descriptors: %d before, %d after\n", threadsBefore,
           threadsAfter, descriptorsBefore, descriptorsAfter);
    ok = ok && threadsAfter == threadsBefore && descriptorsAfter == descriptorsBefore;
    return ok ? 0 : 1;
}
