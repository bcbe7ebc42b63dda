// The video C interface: a handle is the address of a heap Quilvex2Video.
// Images come from the core C interface's qv2Image records, whose layout
// this library reads without linking the core C interface.
#include "capi/common/new_or_null.h"
#include "capi/video/video_translate.h"
#include "quilvex2-c/video.h"
#include "quilvex2/error.h"
#include "quilvex2/video.h"

using namespace Quilvex2;

namespace {

constexpr qv2Error kInvalidArgument = static_cast<qv2Error>(ErrorType::InvalidParameter);
constexpr qv2Error kOutOfMemory = static_cast<qv2Error>(ErrorType::MemoryAllocationFailed);
constexpr qv2Error kOk = static_cast<qv2Error>(ErrorType::Ok);

Quilvex2Video* RecorderOf(qv2VideoContext handle)
{
    return reinterpret_cast<Quilvex2Video*>(handle);
}

qv2Error CodeOf(const Error& error)
{
    return static_cast<qv2Error>(error.GetType());
}

/// Opens the recording with the class option record made from its defaults
/// and the caller's record.
template <typename Option, typename COption>
qv2Error Open(qv2VideoContext video, const char* fileName, const COption* option)
{
    Quilvex2Video* recorder = RecorderOf(video);
    if (recorder == nullptr || fileName == nullptr || option == nullptr) {
        return kInvalidArgument;
    }
    Option converted;
    Translate().ToCpp(option, &converted);
    return CodeOf(recorder->Open(fileName, &converted));
}

}  // namespace

extern "C" {

qv2Error qv2VideoCreate(qv2VideoContext* video)
{
    return CInterface::NewHandle<Quilvex2Video>(video, kInvalidArgument, kOutOfMemory);
}

qv2Error qv2VideoDestroy(qv2VideoContext video)
{
    delete RecorderOf(video);
    return kOk;
}

qv2Error qv2VideoSetMaximumSize(qv2VideoContext video, uint32_t megabytes)
{
    Quilvex2Video* recorder = RecorderOf(video);
    if (recorder == nullptr) {
        return kInvalidArgument;
    }
    recorder->SetMaximumFileSize(megabytes);
    return kOk;
}

qv2Error qv2VideoAVIOpen(qv2VideoContext video, const char* fileName, const _qv2AVIOption* option)
{
    return Open<AVIOption>(video, fileName, option);
}

qv2Error qv2VideoMJPGOpen(qv2VideoContext video, const char* fileName, const _qv2MJPGOption* option)
{
    return Open<MJPGOption>(video, fileName, option);
}

qv2Error qv2VideoH264Open(qv2VideoContext video, const char* fileName, const _qv2H264Option* option)
{
    return Open<H264Option>(video, fileName, option);
}

qv2Error qv2VideoAppend(qv2VideoContext video, const qv2Image* image)
{
    Quilvex2Video* recorder = RecorderOf(video);
    if (recorder == nullptr || image == nullptr || image->imageImpl == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(recorder->Append(static_cast<Image*>(image->imageImpl)));
}

qv2Error qv2VideoClose(qv2VideoContext video)
{
    Quilvex2Video* recorder = RecorderOf(video);
    if (recorder == nullptr) {
        return kInvalidArgument;
    }
    return CodeOf(recorder->Close());
}

}  // extern "C"
