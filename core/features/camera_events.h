// Camera events of a connected camera (EventList): the camera model's event
// table, switching events on and off in the camera, the hardware
// interface's event channel and the one event thread per camera that reads
// events and calls the application's callbacks.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/common/mutex.h"
#include "core/common/private.h"
#include "core/features/io_base.h"
#include "quilvex2/camera_event.h"

namespace Quilvex2 {

/// The event functions of one bus layer, as the event thread calls them.
struct EventFunctions {
    HALError (*waitForEvent)(void* channel, uint64_t* size);
    HALError (*readEvent)(void* channel, void* buffer, uint64_t* size, int32_t timeoutMs);
    HALError (*getEventId)(const void* buffer, uint64_t size, uint64_t* id);
    HALError (*getEventData)(const void* buffer, uint64_t size, uint64_t* data);
    HALError (*flushEvents)(void* channel);
    HALError (*cancelEventWait)(void* channel);
};

/// The USB layer's and the GigE layer's event functions.
extern const EventFunctions kUsbEventFunctions;
extern const EventFunctions kGigEEventFunctions;

/// Fills `entries` (room for EventList::kMaxEvents) with the events of a
/// camera model from the table file; returns how many.
using EventTableLoader =
    std::function<int(const char* fileName, const std::string& modelName, CameraEvent* entries)>;

/// This system's loader: it reads nothing and lists no event.
int LoadEventTable(const char* fileName, const std::string& modelName, CameraEvent* entries);

/// Kinds of version text told apart by ClassifyVersionString.
constexpr int kVersionKindOne = 1;
constexpr int kVersionKindTwo = 2;
constexpr int kVersionKindOther = 3;

/// Classifies a version text of the form "<4 characters>a.b.c.d x:y:z" by
/// its first number (1 or 2; anything else, or another form, is
/// kVersionKindOther). Result 1 for a missing text or kind, else 0.
int ClassifyVersionString(const char* text, size_t length, int* kind);

class EventList : public IOBase {
public:
    static constexpr int kMaxEvents = 128;
    static constexpr const char* kEventTableFile = "mrx_events_table.dat";
    // Results of the registration operations.
    static constexpr int kEventOk = 0;
    static constexpr int kEventRefused = 13;
    static constexpr int kEventNotFound = 22;  // switching steps only

    EventList();
    /// With another table loader and the event functions of each path (tests).
    EventList(EventTableLoader loader, const EventFunctions& usbPath,
              const EventFunctions& gigEPath);
    /// Deregisters every event, so that the event thread has ended and the
    /// channel is closed before the object goes.
    ~EventList() override;

    /// Deregisters every event, then IOBase::SetIO, the model's table and
    /// every event switched off.
    void SetIO(std::shared_ptr<HardwareInterface> hardwareInterface, uint32_t registerBase,
               uint32_t baseRegisterBase);

    int RegisterEvent(const EventOptions* options);
    int DeregisterEvent(const EventOptions* options);
    int RegisterAllEvents(const EventOptions* options);
    int DeregisterAllEvents();

    int EventCount() const;
    /// True while the event thread has been started and not yet ended.
    bool EventThreadRunning() const;

private:
    enum class Path { None, Usb, GigE };

    int FindEventByName(const char* name) const QV2_REQUIRES(apiMutex_);
    int FindEventById(uint64_t id) const QV2_REQUIRES(callbackMutex_);
    int EnableEvent(const char* name) QV2_REQUIRES(apiMutex_);
    int DisableEvent(const char* name) QV2_REQUIRES(apiMutex_);
    int SwitchEvent(const char* name, bool on) QV2_REQUIRES(apiMutex_);
    void DisableAllEvents() QV2_REQUIRES(apiMutex_);
    int RegisteredCount() const QV2_REQUIRES(apiMutex_);
    int StartEventThread() QV2_REQUIRES(apiMutex_);
    int StopEventThread() QV2_REQUIRES(apiMutex_);
    void EventThread();
    void Dispatch(uint64_t id, uint64_t data);
    const EventFunctions* Functions() const;
    /// Joins an event thread that ended on its own, unless it is the caller.
    void JoinEndedThread() QV2_REQUIRES(apiMutex_);

    EventTableLoader loader_;
    const EventFunctions& usbPath_;
    const EventFunctions& gigEPath_;

    // Lock order: a registration operation or the table set-up holds
    // apiMutex_ while it takes callbackMutex_ or channelMutex_; the event
    // thread takes those two one at a time, and never apiMutex_.
    //   apiMutex_ -> callbackMutex_, channelMutex_

    // Held by each registration operation and the table set-up; guards
    // path_, eventCount_, modelName_, the entries' names, ids, registers and
    // both flags, and eventThread_. Recursive: the "all" operations call
    // the single ones. The table set-up replaces the entries and their
    // count under callbackMutex_ as well, so the event thread reads the
    // count, ids and names under callbackMutex_ alone; path_ it reads
    // without a lock, as only the set-up writes it, once the event thread
    // has been stopped. The analysis knows no "written under both, read
    // under either": entries_, eventCount_ and path_ carry no mark.
    mutable RecursiveMutex apiMutex_;
    std::array<CameraEvent, kMaxEvents> entries_;
    Path path_ = Path::None;
    int eventCount_ = 0;
    std::string modelName_ QV2_GUARDED_BY(apiMutex_);
    std::thread eventThread_ QV2_GUARDED_BY(apiMutex_);
    // Guards the entries' callbacks and user words, which the event thread
    // reads while the registration operations change them; never held
    // while a callback runs.
    mutable Mutex callbackMutex_ QV2_ACQUIRED_AFTER(apiMutex_);
    // Guards eventChannel_; the event thread checks it after every pass.
    mutable Mutex channelMutex_ QV2_ACQUIRED_AFTER(apiMutex_);
    void* eventChannel_ QV2_GUARDED_BY(channelMutex_) = nullptr;
    std::atomic<bool> threadRunning_{false};
};

}  // namespace Quilvex2
