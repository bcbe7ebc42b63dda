/*
 * Keeps one camera's table of events and delivers them to application callbacks from a single
 * background thread. SetIO comes first: it picks the USB or GigE functions by driver code and
 * loads the table. The first registration opens the event channel and starts the thread; later
 * ones only switch their event on and store a callback, and the last deregistration closes the
 * channel and ends the thread. The thread waits for an event, reads and decodes it, and Dispatch
 * looks its id up in the table. The channel pointer, shared under channelMutex_, doubles as the
 * stop signal: null means end.
 */
#include "core/features/camera_events.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "core/hal/gige/gige_layer.h"
#include "core/hal/usb/usb_layer.h"

namespace Quilvex2 {

namespace {

// Driver codes whose layer delivers events (HALDriverCode).
constexpr unsigned kUsbEventDriver = 7;
// Both bounds are inclusive: codes 9, 10, 11 and 12 take the GigE path. For a code that is neither
// one of these nor 7, SetIO returns before it loads a table.
constexpr unsigned kFirstGigEDriver = 9;
constexpr unsigned kLastGigEDriver = 12;
constexpr size_t kEventBufferBytes = 576;
constexpr uint32_t kNameCapacity = 512;
constexpr int32_t kWaitWithoutLimit = -1;

}  // namespace

// Filled by position, so the order must follow the fields of EventFunctions. The id and data
// getters share one signature, as do flush and cancel, so a swapped pair would still compile.
const EventFunctions kUsbEventFunctions = {HAL_UsbWaitForEvent, HAL_UsbReadEvent,
                                           HAL_UsbGetEventId,   HAL_UsbGetEventData,
                                           HAL_UsbFlushEvents,  HAL_UsbCancelEventWait};
const EventFunctions kGigEEventFunctions = {HAL_GigEWaitForEvent, HAL_GigEReadEvent,
                                            HAL_GigEGetEventId,   HAL_GigEGetEventData,
                                            HAL_GigEFlushEvents,  HAL_GigECancelEventWait};

namespace {

// The non-empty segments of `text` between separators.
std::vector<std::string> Segments(const std::string& text, char separator)
{
    // Empty pieces are dropped: "a::b" gives two segments and "a:" gives one. When no separator is
    // left, find returns npos, min turns that into the text's length, and start then moves past
    // the length and ends the loop.
    std::vector<std::string> segments;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = std::min(text.find(separator, start), text.size());
        if (end > start) {
            segments.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return segments;
}

}  // namespace

int ClassifyVersionString(const char* text, size_t length, int* kind)
{
    constexpr size_t kPrefixLength = 4;
    if (text == nullptr || length == 0 || kind == nullptr) {
        return 1;
    }
    try {
        // strnlen stops at a terminator or at length, whichever comes first, so the text need not
        // be null-terminated.
        const std::string copy(text, strnlen(text, length));
        *kind = kVersionKindOther;
        if (Segments(copy, ':').size() != 3) {
            return 0;
        }
        const std::string word = copy.substr(0, copy.find(' '));
        if (word.size() <= kPrefixLength) {
            return 0;
        }
        const std::vector<std::string> numbers = Segments(word.substr(kPrefixLength), '.');
        if (numbers.size() != 4) {
            return 0;
        }
        // strtoul gives 0 for a segment that does not start with a number, which ends up as
        // kVersionKindOther.
        const unsigned long first = std::strtoul(numbers[0].c_str(), nullptr, 10);
        *kind = first == 1 ? kVersionKindOne : first == 2 ? kVersionKindTwo : kVersionKindOther;
        return 0;
    } catch (const std::bad_alloc&) {
        return 1;
    }
}

int LoadEventTable(const char*, const std::string&, CameraEvent*)
{
    // The table file's form is not settled: no camera model lists events yet.
    return 0;
}

EventList::EventList() : EventList(LoadEventTable, kUsbEventFunctions, kGigEEventFunctions)
{}

// The function tables are held by reference and must outlive the object. The loader may be empty,
// in which case SetIO lists no event.
EventList::EventList(EventTableLoader loader, const EventFunctions& usbPath,
                     const EventFunctions& gigEPath)
    : loader_(std::move(loader)), usbPath_(usbPath), gigEPath_(gigEPath)
{}

EventList::~EventList()
{
    DeregisterAllEvents();
    RecursiveLockGuard lock(apiMutex_);
    // A last deregistration made from a callback cannot join its own thread and leaves it
    // joinable. Destroying a joinable std::thread calls std::terminate, so the thread has to be
    // settled here.
    if (eventThread_.joinable()) {
        if (eventThread_.get_id() == std::this_thread::get_id()) {
            eventThread_.detach();  // destroyed from its own callback
        } else {
            eventThread_.join();
        }
    }
}

void EventList::SetIO(std::shared_ptr<HardwareInterface> hardwareInterface, uint32_t registerBase,
                      uint32_t baseRegisterBase)
{
    RecursiveLockGuard lock(apiMutex_);
    // A channel of the interface held so far is of no use with the next one.
    DeregisterAllEvents();
    // Catches a thread whose last event was deregistered from a callback and which was therefore
    // not joined then. It must be gone before path_ changes below, because it reads path_ without
    // a lock.
    JoinEndedThread();
    // The interface changes only after the deregistration above, which still needs the old one to
    // write the switch-off values and to close its channel.
    IOBase::SetIO(hardwareInterface, registerBase, baseRegisterBase);
    if (!hardwareInterface) {
        return;
    }
    unsigned commandBase = 0, vendorId = 0, serial = 0, sw = 0, subSw = 0;
    unsigned vendorSize = kNameCapacity, modelSize = kNameCapacity;
    char vendorName[kNameCapacity] = {};
    char modelName[kNameCapacity] = {};
    if (hardwareInterface->GetConfigInfo(&commandBase, &vendorId, &serial, &sw, &subSw, vendorName,
                                         modelName, &vendorSize, &modelSize) == kHalSuccess) {
        modelName_.assign(modelName, strnlen(modelName, kNameCapacity));
    }
    unsigned code = 0;
    hardwareInterface->GetDriverType(&code);
    if (code == kUsbEventDriver) {
        path_ = Path::Usb;
    } else if (code >= kFirstGigEDriver && code <= kLastGigEDriver) {
        path_ = Path::GigE;
    } else {
        return;
    }
    {
        LockGuard callbacks(callbackMutex_);
        std::array<CameraEvent, kMaxEvents> loaded;
        // The loader must write at most kMaxEvents entries; the clamp limits only the count it
        // returns, so -1 becomes 0 and 200 becomes 128.
        const int count = loader_ ? loader_(kEventTableFile, modelName_, loaded.data()) : 0;
        eventCount_ = std::clamp(count, 0, kMaxEvents);
        entries_ = loaded;
    }
    // Writes to the camera only for entries the loader marked as enabled, since SwitchEvent
    // refuses a change to the state an entry already records.
    DisableAllEvents();
}

int EventList::EventCount() const
{
    RecursiveLockGuard lock(apiMutex_);
    return eventCount_;
}

bool EventList::EventThreadRunning() const
{
    return threadRunning_.load();
}

// Exact, case-sensitive match in which the first of two equal names wins. The name must not be
// null; the public operations check that before they call.
int EventList::FindEventByName(const char* name) const
{
    for (int i = 0; i < eventCount_; ++i) {
        if (entries_[i].eventName == name) {
            return i;
        }
    }
    return -1;
}

int EventList::FindEventById(uint64_t id) const
{
    for (int i = 0; i < eventCount_; ++i) {
        if (entries_[i].eventId == id) {
            return i;
        }
    }
    return -1;
}

// Selects the event through one register, then writes its on or off value to another, and records
// the new state whatever the writes return. A request for the state already recorded is refused
// without touching the camera.
int EventList::SwitchEvent(const char* name, bool on)
{
    const int index = FindEventByName(name);
    if (index < 0) {
        return kEventNotFound;
    }
    CameraEvent& entry = entries_[index];
    if (entry.enabled == on) {
        return kEventRefused;
    }
    // A failed write is not reported: the camera may switch the event anyway.
    WriteRegister(static_cast<uint32_t>(entry.selectRegister),
                  static_cast<uint32_t>(entry.selectValue));
    WriteRegister(static_cast<uint32_t>(entry.controlRegister),
                  static_cast<uint32_t>(on ? entry.enableValue : entry.disableValue));
    entry.enabled = on;
    return kEventOk;
}

int EventList::EnableEvent(const char* name)
{
    return SwitchEvent(name, true);
}

int EventList::DisableEvent(const char* name)
{
    return SwitchEvent(name, false);
}

void EventList::DisableAllEvents()
{
    for (int i = 0; i < eventCount_; ++i) {
        DisableEvent(entries_[i].eventName.c_str());
    }
}

int EventList::RegisteredCount() const
{
    return static_cast<int>(
        std::count_if(entries_.begin(), entries_.begin() + eventCount_,
                      [](const CameraEvent& e) { return e.callbackRegistered; }));
}

// The event is switched on and the thread is running before the callback is stored; an event that
// arrives in between finds no callback and is dropped by Dispatch. A null callback is accepted:
// the event then counts as registered, but its arrivals are dropped.
int EventList::RegisterEvent(const EventOptions* options)
{
    RecursiveLockGuard lock(apiMutex_);
    if (options == nullptr || options->eventName == nullptr) {
        return kEventRefused;
    }
    const int index = FindEventByName(options->eventName);
    if (index < 0 || entries_[index].callbackRegistered) {
        return kEventRefused;
    }
    if (EnableEvent(options->eventName) != kEventOk || StartEventThread() != kEventOk) {
        // Takes back the switch-on when the channel or the thread could not be started. The entry
        // is recorded as off again, so SwitchEvent will not refuse a later attempt.
        DisableEvent(options->eventName);
        return kEventRefused;
    }
    {
        LockGuard callbacks(callbackMutex_);
        CameraEvent& entry = entries_[index];
        entry.eventCallback = options->eventCallback;
        entry.eventUserData = options->eventUserData;
        entry.eventUserWord = options->eventUserWord;
    }
    // Set only after StartEventThread, which takes a count of zero as the sign that the channel
    // and the thread still have to be started.
    entries_[index].callbackRegistered = true;
    return kEventOk;
}

int EventList::DeregisterEvent(const EventOptions* options)
{
    RecursiveLockGuard lock(apiMutex_);
    if (options == nullptr || options->eventName == nullptr) {
        return kEventRefused;
    }
    const int index = FindEventByName(options->eventName);
    if (index < 0 || !entries_[index].callbackRegistered) {
        return kEventRefused;
    }
    // The callback goes whether or not the camera takes the switch-off: an
    // event that still comes finds no callback to call.
    DisableEvent(options->eventName);
    {
        LockGuard callbacks(callbackMutex_);
        CameraEvent& entry = entries_[index];
        entry.eventCallback = nullptr;
        entry.eventUserData = nullptr;
        entry.eventUserWord = 0;
    }
    // Runs before the flag is cleared, because StopEventThread acts only on a count of 1, this
    // event being the last. With the flag cleared first the count would be 0 and the thread would
    // go on.
    const int stopped = StopEventThread();
    entries_[index].callbackRegistered = false;
    return stopped;
}

// An empty table succeeds at once, even with null options. Names must be unique: a repeated name
// finds the first entry again, already registered, and ends the loop with a refusal. Entries
// registered before a refusal stay registered until they are deregistered.
int EventList::RegisterAllEvents(const EventOptions* options)
{
    RecursiveLockGuard lock(apiMutex_);
    if (eventCount_ == 0) {
        return kEventOk;
    }
    if (options == nullptr || RegisteredCount() != 0) {
        return kEventRefused;
    }
    for (int i = 0; i < eventCount_; ++i) {
        EventOptions single = *options;
        single.eventName = entries_[i].eventName.c_str();
        if (RegisterEvent(&single) != kEventOk) {
            return kEventRefused;
        }
    }
    return kEventOk;
}

// Entries that are not registered refuse and are passed over, so a second call changes nothing.
// Removing the last registered one stops the thread.
int EventList::DeregisterAllEvents()
{
    RecursiveLockGuard lock(apiMutex_);
    for (int i = 0; i < eventCount_; ++i) {
        EventOptions single;
        single.eventName = entries_[i].eventName.c_str();
        DeregisterEvent(&single);
    }
    return kEventOk;
}

const EventFunctions* EventList::Functions() const
{
    switch (path_) {
    case Path::Usb:
        return &usbPath_;
    case Path::GigE:
        return &gigEPath_;
    case Path::None:
        break;
    }
    return nullptr;
}

void EventList::JoinEndedThread()
{
    if (eventThread_.joinable() && eventThread_.get_id() != std::this_thread::get_id()) {
        eventThread_.join();
    }
}

int EventList::StartEventThread()
{
    if (RegisteredCount() != 0) {
        return kEventOk;  // running already
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    const EventFunctions* functions = Functions();
    if (!hw) {
        return kEventRefused;
    }
    // Registered again from a callback after the last deregistration: the
    // thread that runs it sees the channel open again and goes on.
    const bool onEventThread =
        eventThread_.joinable() && eventThread_.get_id() == std::this_thread::get_id();
    if (!onEventThread) {
        // An earlier thread found its channel closed and ends, if it has not yet.
        JoinEndedThread();
    }
    // Taken only after the join above: a thread on its way out needs this mutex to see the null
    // channel, so joining while holding it would never finish. StopEventThread releases it before
    // its own join for the same reason.
    LockGuard channel(channelMutex_);
    void* opened = nullptr;
    if (hw->OpenEventChannel(&opened) != kHalSuccess) {
        return kEventRefused;
    }
    eventChannel_ = opened;
    if (functions != nullptr) {
        functions->flushEvents(eventChannel_);
    }
    if (onEventThread) {
        return kEventOk;
    }
    try {
        // Set before the thread exists, so that the false stored at the end of EventThread is the
        // later write.
        threadRunning_ = true;
        eventThread_ = std::thread([this] { EventThread(); });
    } catch (const std::system_error&) {
        threadRunning_ = false;
        hw->CloseEventChannel(&eventChannel_);
        eventChannel_ = nullptr;
        return kEventRefused;
    }
    return kEventOk;
}

int EventList::StopEventThread()
{
    if (RegisteredCount() != 1) {
        return kEventOk;  // other registrations keep the thread
    }
    const std::shared_ptr<HardwareInterface> hw = GetInterface();
    const EventFunctions* functions = Functions();
    {
        LockGuard channel(channelMutex_);
        if (functions != nullptr) {
            // The thread may be blocked in its wait at this moment, so the wait is cancelled while
            // the channel is still open.
            functions->cancelEventWait(eventChannel_);
            functions->flushEvents(eventChannel_);
        }
        if (hw) {
            hw->CloseEventChannel(&eventChannel_);
        }
        eventChannel_ = nullptr;
    }
    // From a callback on the event thread itself, the thread ends when the
    // callback returns; it is joined from outside later (next start or
    // destruction).
    JoinEndedThread();
    return kEventOk;
}

void EventList::EventThread()
{
    uint8_t buffer[kEventBufferBytes] = {};
    for (;;) {
        void* channel = nullptr;
        {
            // Only the copy of the pointer is locked. Holding the mutex through the wait would
            // keep StopEventThread from reaching its cancel call.
            LockGuard lock(channelMutex_);
            channel = eventChannel_;
        }
        const EventFunctions* functions = Functions();
        if (channel != nullptr && functions != nullptr) {
            uint64_t size = 0;
            if (functions->waitForEvent(channel, &size) == kHalSuccess) {
                // The layer's size is not trusted past the buffer.
                uint64_t length = std::min<uint64_t>(size, sizeof buffer);
                uint64_t id = 0;
                uint64_t data = 0;
                // The length goes in as the room available and comes back as the size read: an
                // announced 600 bytes is cut to 576 before the call, and the returned value is
                // capped again before decoding.
                if (functions->readEvent(channel, buffer, &length, kWaitWithoutLimit) !=
                    kHalSuccess) {
                    functions->flushEvents(channel);
                } else {
                    length = std::min<uint64_t>(length, sizeof buffer);
                    if (functions->getEventId(buffer, length, &id) == kHalSuccess) {
                        functions->getEventData(buffer, length, &data);
                        Dispatch(id, data);
                    }
                }
            }
        }
        LockGuard lock(channelMutex_);
        if (eventChannel_ == nullptr) {
            break;
        }
    }
    threadRunning_ = false;
}

// Copies the callback and its data under the lock and calls it with the lock released, so the
// callback may itself register or deregister events, which takes callbackMutex_. An unknown id, or
// one without a callback, is dropped.
void EventList::Dispatch(uint64_t id, uint64_t data)
{
    EventCallback callback = nullptr;
    EventCallbackData callbackData{};
    {
        LockGuard lock(callbackMutex_);
        const int index = FindEventById(id);
        if (index < 0 || entries_[index].eventCallback == nullptr) {
            return;
        }
        const CameraEvent& entry = entries_[index];
        callback = entry.eventCallback;
        callbackData.eventUserData = entry.eventUserData;
        callbackData.eventUserWord = entry.eventUserWord;
        callbackData.eventName = entry.eventName.c_str();
        callbackData.eventId = id;
        callbackData.eventData = data;
    }
    callback(&callbackData);
}

}  // namespace Quilvex2
