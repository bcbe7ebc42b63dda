#include "core/hal/adapters/tests/recording_layers.h"

#include <thread>
#include <type_traits>

#include "core/hal/gige/gige_layer.h"
#include "core/hal/ieee1394/ieee1394_layer.h"
#include "core/hal/usb/usb_layer.h"

namespace recording {

namespace {

// Guards everything below; never held while a hook runs.
std::mutex s_mutex;
std::mutex* s_watched = nullptr;
std::vector<Call> s_calls;
std::map<std::string, HALError> s_answers;
std::map<std::string, std::function<void()>> s_hooks;
Outputs s_outputs;

}  // namespace

void Reset()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_watched = nullptr;
    s_calls.clear();
    s_answers.clear();
    s_hooks.clear();
    s_outputs = Outputs();
}

void WatchLock(std::mutex* lock)
{
    std::lock_guard<std::mutex> guard(s_mutex);
    s_watched = lock;
}

std::vector<Call> Calls()
{
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_calls;
}

bool IsHeld(std::mutex* lock)
{
    // try_lock on a mutex the calling thread holds is undefined, so ask from
    // another thread.
    bool held = false;
    std::thread probe([&] {
        if (lock->try_lock()) {
            lock->unlock();
        } else {
            held = true;
        }
    });
    probe.join();
    return held;
}

void SetAnswer(const std::string& function, HALError answer)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_answers[function] = answer;
}

void SetHook(const std::string& function, std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_hooks[function] = std::move(hook);
}

void SetOutputs(const Outputs& outputs)
{
    std::lock_guard<std::mutex> lock(s_mutex);
    s_outputs = outputs;
}

}  // namespace recording

namespace {

using namespace recording;

const Outputs& TheOutputs()
{
    return s_outputs;  // set before the calls under test, read only during them
}

// Records the call and runs its hook; answers the settable status.
HALError Record(const char* function, const void* handle)
{
    std::mutex* watched = nullptr;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        watched = s_watched;
    }
    const bool held = watched != nullptr && IsHeld(watched);
    std::function<void()> hook;
    HALError answer = kLayerAnswer;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_calls.push_back({function, handle, held});
        const auto found = s_answers.find(function);
        if (found != s_answers.end()) {
            answer = found->second;
        }
        const auto hooked = s_hooks.find(function);
        if (hooked != s_hooks.end()) {
            hook = hooked->second;
        }
    }
    if (hook) {
        hook();
    }
    return answer;
}

// The answer in the function's own return type: a bool function answers
// whether the status is non-zero.
template <typename Result> Result AnswerAs(HALError answer)
{
    return static_cast<Result>(answer);
}

template <> bool AnswerAs<bool>(HALError answer)
{
    return answer != 0;
}

}  // namespace

// Each line of the list checked against the layer's declaration first: a
// stub whose parameters drifted would otherwise be a mere overload, and the
// real layer function would be linked in its place.
#define RECORDED_SIGNATURE(result, function, parameters)                                           \
    static_assert(std::is_same<decltype(&function), result(*) parameters>::value,                  \
                  #function " in recorded_layer_functions.h differs from its layer declaration");

#define RECORDED(result, function, parameters)                                                     \
    RECORDED_SIGNATURE(result, function, parameters)                                               \
    result function parameters                                                                     \
    {                                                                                              \
        return AnswerAs<result>(Record(__func__, handle));                                         \
    }
#define RECORDED_WRITING(function, parameters, field)                                              \
    RECORDED_SIGNATURE(HALError, function, parameters)                                             \
    HALError function parameters                                                                   \
    {                                                                                              \
        const HALError answer = Record(__func__, handle);                                          \
        if (answer == kHalSuccess) {                                                               \
            *out = TheOutputs().field;                                                             \
        }                                                                                          \
        return answer;                                                                             \
    }
#define RECORDED_BY_HAND(result, function, parameters)                                             \
    RECORDED_SIGNATURE(result, function, parameters)

#include "core/hal/adapters/tests/recorded_layer_functions.h"

#undef RECORDED
#undef RECORDED_WRITING
#undef RECORDED_BY_HAND
#undef RECORDED_SIGNATURE

// Registers listed in Outputs answer success with their value whatever the
// settable status; the others answer that status.
HALError HAL_1394ReadPhyRegister(IEEE1394CameraInfo_t* handle, uint32_t page, uint32_t port,
                                 uint32_t reg, uint32_t* value)
{
    const HALError answer = Record(__func__, handle);
    const auto found = TheOutputs().phyRegisters.find({page, port, reg});
    if (found != TheOutputs().phyRegisters.end()) {
        *value = found->second;
        return kHalSuccess;
    }
    return answer;
}
