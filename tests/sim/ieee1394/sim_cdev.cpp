/*
 * Answers the device layer's open, ioctl, mmap, munmap and read calls in memory, through a table
 * of plain functions that find the active State in g_state. Descriptor lists enter through Queue
 * as Batches, wait in the file's Context and are consumed by Send, one thread per running camera
 * context, which copies frames into mapped memory and posts event bytes for SimRead to hand back.
 * One mutex guards State's tables, switches and counts, and one condition variable wakes its
 * waiters. Queueing needs an existing context and mapping, but may come before or after the start.
 * Stopping joins the thread before any buffer is let go.
 */
#include "tests/sim/ieee1394/sim_cdev.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <linux/firewire-cdev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/hal/ieee1394/cdev_seam.h"
#include "core/iidc/iidc_registers.h"

namespace Quilvex2::sim {

namespace {

constexpr uint32_t kIsoOn = 0x80000000;
constexpr uint32_t k1394bFormat = 0x8000;
constexpr size_t kPageBytes = 4096;
constexpr auto kIdleStep = std::chrono::milliseconds(1);

struct Device {
    std::shared_ptr<SimCamera> camera;  // null: a node that sends nothing
    std::vector<uint32_t> rom;
    uint32_t abiVersion = 4;
    // The raw value last written to the camera's channel/speed register: the
    // register model keeps only the legacy layout.
    std::shared_ptr<std::atomic<uint32_t>> channelWrite;
};

// Owns one mapped ring and frees it on destruction, so it is held only through shared_ptr: the
// table of live mappings has one reference and a context that queued into it another.
struct Mapping {
    uint8_t* memory = nullptr;
    // The length as the caller asked for it, not rounded up to pages; SimMunmap requires exactly
    // this value and MappingHolding checks ranges against it.
    size_t length = 0;
    ~Mapping() { std::free(memory); }
};

struct Batch {
    std::vector<uint32_t> words;
    // Points into a Mapping and owns nothing; the context's mappings list keeps that memory alive
    // until its sender has ended.
    uint8_t* data = nullptr;
};

struct Context {
    uint32_t handle = 0;
    int32_t channel = 0;
    uint32_t headerSize = 0;
    uint64_t closure = 0;
    bool running = false;
    std::deque<Batch> batches;
    std::thread sender;
    // Kept while the context runs: the kernel's pages outlive an unmap.
    std::vector<std::shared_ptr<Mapping>> mappings;
};

// Held by shared_ptr because a reader blocked in SimRead, or a running sender, can still need it
// after SimClose has taken it out of the table.
struct File {
    int fd = -1;
    // Points into State's device map, whose elements keep their address when others are added.
    const Device* device = nullptr;
    std::deque<std::vector<uint8_t>> events;
    std::unique_ptr<Context> context;
    bool closed = false;
};

struct Reservation {
    // The owning file: only this descriptor may deallocate the reservation, and closing it
    // releases the reservation.
    int fd = -1;
    uint64_t closure = 0;
    int32_t channel = -1;
    int32_t bandwidth = 0;
};

}  // namespace

struct SimCdev::State {
    mutable std::mutex mutex;
    // Shared by senders, blocked readers and WaitFilled, each with its own condition, so it has to
    // be notified with notify_all: notify_one could wake a waiter that has nothing to do.
    mutable std::condition_variable changed;
    std::map<std::string, Device> devices;
    std::vector<std::string> otherEntries;
    std::map<int, std::shared_ptr<File>> files;
    std::map<const uint8_t*, std::shared_ptr<Mapping>> mappings;
    std::map<uint32_t, Reservation> reservations;
    std::set<int32_t> channelsInUse;
    uint32_t nextHandle = 1;

    bool failListing = false;
    AllocateAnswer allocateAnswer = AllocateAnswer::Grant;
    // Counts down with each valid queueing; the one that brings it to 0 is refused, and 0 means no
    // refusal is pending.
    uint64_t queueFailureIn = 0;
    bool failReads = false;
    bool failCreate = false;
    bool failMap = false;
    bool failStart = false;
    bool failStop = false;
    bool hold = false;
    uint32_t reuseFrames = 0;
    double framesPerSecond = 0;

    SimCdevCounts counts;
    std::vector<std::vector<uint32_t>> queuedLists;

    // Under mutex: adds an event and makes the file readable.
    void PostLocked(File& file, std::vector<uint8_t> event)
    {
        // The eventfd counter is raised only when the queue goes from empty to non-empty, and
        // SimRead resets it when it takes the last event. The descriptor therefore stays readable
        // for poll as long as events wait, however many there are.
        if (file.events.empty()) {
            const uint64_t one = 1;
            if (::write(file.fd, &one, sizeof one) < 0) {
                // The counter cannot overflow with one write per empty queue.
            }
        }
        file.events.push_back(std::move(event));
        changed.notify_all();
    }

    void PostResourceLocked(File& file, uint32_t type, uint32_t handle, const Reservation& r)
    {
        fw_cdev_event_iso_resource event = {};
        event.closure = r.closure;
        event.type = type;
        event.handle = handle;
        event.channel = r.channel;
        event.bandwidth = r.bandwidth;
        std::vector<uint8_t> bytes(sizeof event);
        std::memcpy(bytes.data(), &event, sizeof event);
        PostLocked(file, std::move(bytes));
    }

    bool TransmittingLocked(const Device& device, int32_t channel) const
    {
        // The camera test comes first because a bare node has no registers to look at.
        if (hold || !device.camera) {
            return false;
        }
        const SimCamera& camera = *device.camera;
        if ((camera.Peek(camera.Command(iidc::kIsoEnable)) & kIsoOn) == 0) {
            return false;
        }
        const uint32_t written = device.channelWrite->load();
        // A raw value of 0 counts as nothing written yet, and the register model's own value is
        // used instead.
        const uint32_t value =
            written != 0 ? written : camera.Peek(camera.Command(iidc::kIsoChannelSpeed));
        // The format bit selects where the channel sits. 0x00008A00 has it set, so the channel is
        // 0x8A & 0x3F = 10; 0x50000000 has it clear, so the channel is the top four bits, 5.
        const uint32_t sent = (value & k1394bFormat) != 0 ? (value >> 8) & 0x3F : value >> 28;
        return static_cast<int32_t>(sent) == channel;
    }

    // Stops a context's sender; the lock is released while it ends.
    void StopContext(std::unique_lock<std::mutex>& lock, Context& context)
    {
        // Stopping an idle context does nothing, which lets SimClose call this for any context it
        // finds.
        if (!context.running) {
            return;
        }
        context.running = false;
        changed.notify_all();
        // The thread is moved out and joined with the lock released, because the sender needs the
        // mutex both to see that running is false and to post its last events; joining under the
        // lock would deadlock.
        std::thread sender = std::move(context.sender);
        lock.unlock();
        sender.join();
        lock.lock();
        // Lists not yet begun are dropped without an event. The mappings may go only after the
        // join, since the sender could still be copying into memory that the caller has already
        // unmapped.
        context.batches.clear();
        context.mappings.clear();
        --counts.runningContexts;
    }

    void Send(std::shared_ptr<File> file, Context* context);
};

namespace {

// The seam consists of plain function pointers with no user argument, so the active kernel has to
// be a global. The Sim functions dereference it unchecked, which makes Install a precondition for
// calling them.
SimCdev::State* g_state = nullptr;

std::shared_ptr<File> FileOf(SimCdev::State& s, int fd)
{
    const auto it = s.files.find(fd);
    return it == s.files.end() ? nullptr : it->second;
}

int Fail(int error)
{
    errno = error;
    return -1;
}

// Where a frame's bytes come from: the camera's frames, one after another.
class FrameStream {
public:
    FrameStream(SimCamera* camera, uint32_t reuse) : camera_(camera), reuse_(reuse) {}

    // The next frame, from its first byte; false while the camera sends none.
    bool Begin()
    {
        // With reuse on, the first `reuse_` frames come from the camera and are cached; after that
        // the cache is replayed in a circle. With a reuse of 3 the order is 0, 1, 2, 0, 1, 2 and
        // so on, and the camera is not asked again.
        if (reuse_ != 0) {
            if (cache_.size() < reuse_) {
                cache_.emplace_back();
                if (!camera_->NextFrame(&cache_.back())) {
                    // The empty slot is removed again, or a later call would count it as a cached
                    // frame and replay it.
                    cache_.pop_back();
                    return false;
                }
                // Adding a slot can move the cached vectors, so the pointer is taken anew after
                // each addition. After a failed Begin the old pointer must not be used; callers
                // retry until it succeeds or give up the stream.
                current_ = &cache_.back();
            } else {
                current_ = &cache_[next_++ % reuse_];
            }
        } else {
            if (!camera_->NextFrame(&fresh_)) {
                return false;
            }
            current_ = &fresh_;
        }
        offset_ = 0;
        return true;
    }

    // True only between Begin and the first byte taken; a frame that was read to its end is not at
    // its start, so a sync word then asks for a new one.
    bool AtFrameStart() const { return current_ != nullptr && offset_ == 0; }

    // Copies up to `bytes`; returns how many (0 when a new frame is needed).
    size_t Take(uint8_t* to, size_t bytes)
    {
        if (current_ == nullptr || offset_ >= current_->size()) {
            return 0;
        }
        const size_t n = std::min(bytes, current_->size() - offset_);
        std::memcpy(to, current_->data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    SimCamera* camera_;
    uint32_t reuse_;
    std::vector<uint8_t> fresh_;
    std::vector<std::vector<uint8_t>> cache_;
    size_t next_ = 0;
    const std::vector<uint8_t>* current_ = nullptr;
    size_t offset_ = 0;
};

void AppendBigEndian(std::vector<uint8_t>* out, uint32_t value)
{
    // Most significant byte first, whatever the host's order: 0x100045A1 becomes 10 00 45 A1.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out->push_back(static_cast<uint8_t>(value >> shift));
    }
}

}  // namespace

// The camera thread of one running context.
void SimCdev::State::Send(std::shared_ptr<File> file, Context* context)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The reuse and pace settings are read once here, so a change made while the context runs
    // takes effect at its next start. Hold, in contrast, is looked at before each list.
    FrameStream frames(file->device->camera.get(), reuseFrames);
    const double framesPerSecond = this->framesPerSecond;
    auto nextDue = std::chrono::steady_clock::now();
    // The next frame from its first packet; false when the context stopped
    // while the camera sent none.
    const auto nextFrame = [&] {
        // Runs with the outer lock released and takes the mutex itself for each look at `running`;
        // calling it with the lock held would deadlock.
        if (framesPerSecond > 0) {
            // A paced camera begins no frame before its time has come.
            while (std::chrono::steady_clock::now() < nextDue) {
                // Sleeps in steps of at most 1 ms, so that a stop is noticed soon even when frames
                // are far apart.
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    kIdleStep, nextDue - std::chrono::steady_clock::now()));
                std::lock_guard<std::mutex> check(mutex);
                if (!context->running) {
                    return false;
                }
            }
            const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(1.0 / framesPerSecond));
            // On schedule, or (after an idle spell) a new schedule from now.
            const auto now = std::chrono::steady_clock::now();
            // At 10 frames a second the interval is 100 ms. A frame begun 30 ms late keeps the old
            // grid, with the next due 70 ms from now; one begun 250 ms late starts a new grid 100
            // ms from now, so that missed frames are not sent in a burst.
            nextDue = now - nextDue > interval ? now + interval : nextDue + interval;
        }
        while (!frames.Begin()) {
            std::this_thread::sleep_for(kIdleStep);
            std::lock_guard<std::mutex> check(mutex);
            if (!context->running) {
                return false;
            }
        }
        return true;
    };
    for (;;) {
        if (!context->running) {
            return;
        }
        if (context->batches.empty() || !TransmittingLocked(*file->device, context->channel)) {
            // The wait is bounded because writes to the camera's registers do not notify
            // `changed`: turning transmission on or changing the channel is found by looking again
            // every millisecond.
            changed.wait_for(lock, kIdleStep);
            continue;
        }
        // The list leaves the queue before it is filled, so a stop that clears the queue cannot
        // pull it away from this thread.
        Batch batch = std::move(context->batches.front());
        context->batches.pop_front();
        const uint32_t headerSize = context->headerSize;
        const int32_t channel = context->channel;
        lock.unlock();

        // Filled without the kernel's lock, as DMA would.
        std::vector<uint8_t> headers;
        uint8_t* to = batch.data;
        bool stopped = false;
        for (size_t w = 0; w < batch.words.size() && !stopped; ++w) {
            const uint32_t word = batch.words[w];
            const uint32_t payload = word & 0xFFFF;
            // One descriptor word can stand for several packets, as many as header entries fit
            // into its header byte count. With 8-byte headers, a count of 16 and a payload of 8192
            // give two packets of 4096 bytes. Queue has already refused counts that would give
            // zero packets or a remainder.
            const uint32_t pieces = ((word >> 24) & 0xFF) / headerSize;
            // A sync word drops what is left of the current frame. Without the bit the stream goes
            // on where the previous word or list ended, since `frames` lives as long as the
            // thread.
            if ((word & FW_CDEV_ISO_SYNC) != 0 && !frames.AtFrameStart()) {
                // Waits for the next packet with sy 1: the next frame.
                stopped = !nextFrame();
            }
            for (uint32_t p = 0; p < pieces && !stopped; ++p) {
                const uint32_t pieceBytes = payload / pieces;
                size_t done = 0;
                while (done < pieceBytes && !stopped) {
                    const size_t n = frames.Take(to + done, pieceBytes - done);
                    if (n == 0) {
                        // The frame ended inside the list: the next one follows.
                        stopped = !nextFrame();
                    }
                    // When the frame ran out, n is 0 and the loop tries again, so one packet can
                    // hold the end of a frame and the beginning of the next.
                    done += n;
                }
                to += pieceBytes;
                const uint32_t sy = p == 0 && w == 0 ? 1 : 0;
                // Builds an isochronous packet header: length, tag 1, channel, transaction code
                // 0xA and the sy field. The first packet of a list with 4096 bytes on channel 5
                // gives 0x100045A1.
                AppendBigEndian(&headers, pieceBytes << 16 | 1u << 14 |
                                              static_cast<uint32_t>(channel) << 8 | 0xA0 | sy);
                if (headerSize >= 8) {
                    // The second header word is the index of the descriptor word, so packets that
                    // share a descriptor carry the same value.
                    AppendBigEndian(&headers, static_cast<uint32_t>(w));
                }
            }
            // A list cut short by a stop raises no event, even though part of its buffer may have
            // been written.
            if (stopped || (word & FW_CDEV_ISO_INTERRUPT) == 0) {
                continue;
            }
            fw_cdev_event_iso_interrupt event = {};
            event.closure = context->closure;
            event.type = FW_CDEV_EVENT_ISO_INTERRUPT;
            event.header_length = static_cast<__u32>(headers.size());
            std::vector<uint8_t> bytes(sizeof event);
            std::memcpy(bytes.data(), &event, sizeof event);
            bytes.insert(bytes.end(), headers.begin(), headers.end());
            // Each event carries only the headers gathered since the previous interrupt word of
            // the same list.
            headers.clear();
            std::lock_guard<std::mutex> post(mutex);
            if (!file->closed) {
                PostLocked(*file, std::move(bytes));
            }
            // Raised under the same lock as the notification in PostLocked, so a WaitFilled woken
            // by it already sees the new count.
            ++counts.filled;
        }
        lock.lock();
    }
}

namespace {

int SimOpen(const char* path, int)
{
    SimCdev::State& s = *g_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::string name(path);
    const std::string prefix = "/dev/";
    if (name.compare(0, prefix.size(), prefix) != 0) {
        return Fail(ENOENT);
    }
    const auto device = s.devices.find(name.substr(prefix.size()));
    if (device == s.devices.end()) {
        return Fail(ENOENT);
    }
    // The counter starts at 0, so a fresh file is not readable. Non-blocking mode keeps the drain
    // in SimRead from hanging when the counter is 0 already.
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    auto file = std::make_shared<File>();
    file->fd = fd;
    file->device = &device->second;
    s.files[fd] = file;
    ++s.counts.openFiles;
    return fd;
}

int SimClose(int fd)
{
    SimCdev::State& s = *g_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    const std::shared_ptr<File> file = FileOf(s, fd);
    if (!file) {
        return Fail(EBADF);
    }
    if (file->context) {
        // Does not consult failStop: closing ends the sender even when the stop request is
        // scripted to fail. The lock is released meanwhile, so the context may be destroyed only
        // after this returns.
        s.StopContext(lock, *file->context);
        file->context.reset();
        --s.counts.contexts;
    }
    // The kernel releases what the file still holds.
    for (auto it = s.reservations.begin(); it != s.reservations.end();) {
        if (it->second.fd == fd) {
            s.channelsInUse.erase(it->second.channel);
            it = s.reservations.erase(it);
            --s.counts.reservations;
        } else {
            ++it;
        }
    }
    // Wakes a reader blocked in SimRead through its own reference to the file; it then returns
    // EBADF instead of waiting for events that cannot come.
    file->closed = true;
    s.files.erase(fd);
    --s.counts.openFiles;
    s.changed.notify_all();
    return ::close(fd);
}

int GetInfo(SimCdev::State& s, File& file, fw_cdev_get_info* info)
{
    (void)s;
    const std::vector<uint32_t>& rom = file.device->rom;
    const auto romBytes = static_cast<uint32_t>(rom.size() * 4);
    // Copies no more than the caller has room for but reports the full size. With a ROM of 20
    // words and room for 64 bytes, 64 are copied and 80 is returned, so a caller can ask again
    // with a larger buffer.
    if (info->rom != 0) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(info->rom)), rom.data(),
                    std::min(info->rom_length, romBytes));
    }
    info->rom_length = romBytes;
    info->version = file.device->abiVersion;
    info->card = 0;
    return 0;
}

int Allocate(SimCdev::State& s, File& file, fw_cdev_allocate_iso_resource* request)
{
    // These two answers fail the request itself and post no event; the remaining ones succeed and
    // give their outcome in the event.
    switch (s.allocateAnswer) {
    case AllocateAnswer::Unknown:
        return Fail(EINVAL);
    case AllocateAnswer::Refused:
        return Fail(EBUSY);
    default:
        break;
    }
    Reservation r;
    r.fd = file.fd;
    r.closure = request->closure;
    r.bandwidth = s.allocateAnswer == AllocateAnswer::NoBandwidth ? 0 : request->bandwidth;
    if (request->channels != 0 && s.allocateAnswer != AllocateAnswer::NoChannel) {
        // Bit c of the mask stands for channel c, and the lowest free one wins: with mask 0x6 and
        // channel 1 taken, the result is channel 2.
        for (int32_t c = 0; c < 64; ++c) {
            if ((request->channels >> c & 1) != 0 && s.channelsInUse.count(c) == 0) {
                r.channel = c;
                break;
            }
        }
    }
    // With no channel left nothing is reserved; a scripted bandwidth refusal
    // still names the channel it tried.
    if (request->channels != 0 && r.channel < 0) {
        r.bandwidth = 0;
    }
    request->handle = s.nextHandle++;
    // Recorded only when everything asked for was obtained; a part that was not requested counts
    // as obtained. Otherwise the handle is used up but names no reservation, and deallocating it
    // gives EINVAL.
    if ((r.channel >= 0 || request->channels == 0) &&
        (r.bandwidth != 0 || request->bandwidth == 0)) {
        s.channelsInUse.insert(r.channel);
        s.reservations[request->handle] = r;
        ++s.counts.reservations;
    }
    s.PostResourceLocked(file, FW_CDEV_EVENT_ISO_RESOURCE_ALLOCATED, request->handle, r);
    return 0;
}

int Deallocate(SimCdev::State& s, File& file, const fw_cdev_deallocate* request)
{
    const auto it = s.reservations.find(request->handle);
    if (it == s.reservations.end() || it->second.fd != file.fd) {
        return Fail(EINVAL);
    }
    // Copied before the erase, because the event still has to report the channel and bandwidth
    // that were given back.
    const Reservation r = it->second;
    s.channelsInUse.erase(r.channel);
    s.reservations.erase(it);
    --s.counts.reservations;
    s.PostResourceLocked(file, FW_CDEV_EVENT_ISO_RESOURCE_DEALLOCATED, request->handle, r);
    return 0;
}

int CreateContext(SimCdev::State& s, File& file, fw_cdev_create_iso_context* request)
{
    if (s.failCreate) {
        return Fail(ENOMEM);
    }
    if (file.context) {
        return Fail(EBUSY);
    }
    // Header entries must be whole 32-bit words and at least one; Queue and Send divide by this
    // size, so zero must not get through.
    if (request->type != FW_CDEV_ISO_CONTEXT_RECEIVE || request->header_size < 4 ||
        request->header_size % 4 != 0 || request->channel > 63 || request->speed > 5) {
        return Fail(EINVAL);
    }
    file.context = std::make_unique<Context>();
    file.context->handle = 0;
    file.context->channel = static_cast<int32_t>(request->channel);
    file.context->headerSize = request->header_size;
    file.context->closure = request->closure;
    request->handle = 0;
    ++s.counts.contexts;
    return 0;
}

// The live mapping of the file's process that holds [data, data + bytes).
std::shared_ptr<Mapping> MappingHolding(SimCdev::State& s, const uint8_t* data, size_t bytes)
{
    // Finds the mapping with the highest start address not above `data`: upper_bound gives the
    // first one beyond it, and the step back gives the candidate. At the beginning of the table
    // there is no such mapping.
    auto it = s.mappings.upper_bound(data);
    if (it == s.mappings.begin()) {
        return nullptr;
    }
    --it;
    const Mapping& m = *it->second;
    if (data < m.memory || data + bytes > m.memory + m.length) {
        return nullptr;
    }
    return it->second;
}

int Queue(SimCdev::State& s, File& file, const fw_cdev_queue_iso* request)
{
    Context* context = file.context.get();
    if (context == nullptr || request->handle != context->handle || request->size == 0 ||
        request->size % 4 != 0) {
        return Fail(EINVAL);
    }
    // Only well-formed requests reach the countdown. With 3 set, two requests pass and the third
    // gets EBUSY, after which the switch is off.
    if (s.queueFailureIn != 0 && --s.queueFailureIn == 0) {
        return Fail(EBUSY);
    }
    Batch batch;
    const auto* words = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(request->packets));
    batch.words.assign(words, words + request->size / 4);
    size_t payload = 0;
    // Every word is checked before anything is stored, so a refused list leaves no trace in the
    // queue, the counts or the recorded lists.
    for (const uint32_t word : batch.words) {
        const uint32_t headerBytes = (word >> 24) & 0xFF;
        if (headerBytes == 0 || headerBytes % context->headerSize != 0 ||
            (word & 0xFFFF) % (headerBytes / context->headerSize) != 0) {
            return Fail(EINVAL);
        }
        payload += word & 0xFFFF;
    }
    batch.data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(request->data));
    // The payloads of a list lie one after another from `data`, so their sum must fit into a
    // single live mapping.
    const std::shared_ptr<Mapping> mapping = MappingHolding(s, batch.data, payload);
    if (!mapping) {
        return Fail(EFAULT);
    }
    // Each ring is kept once, although many lists usually point into it.
    if (std::find(context->mappings.begin(), context->mappings.end(), mapping) ==
        context->mappings.end()) {
        context->mappings.push_back(mapping);
    }
    s.queuedLists.push_back(batch.words);
    context->batches.push_back(std::move(batch));
    ++s.counts.queued;
    s.changed.notify_all();
    return 0;
}

int Start(SimCdev::State& s, const std::shared_ptr<File>& file, const fw_cdev_start_iso* request)
{
    Context* context = file->context.get();
    if (context == nullptr || request->handle != context->handle) {
        return Fail(EINVAL);
    }
    if (s.failStart) {
        return Fail(EIO);
    }
    if (context->running) {
        return Fail(EBUSY);
    }
    context->running = true;
    ++s.counts.runningContexts;
    if (file->device->camera) {
        // The new thread first waits for the mutex that SimIoctl holds. The bare context pointer
        // stays valid because StopContext joins the thread before SimClose destroys the context.
        context->sender = std::thread(&SimCdev::State::Send, &s, file, context);
    } else {
        // A node without a camera gets a thread that ends at once, so that StopContext has
        // something to join in this case too.
        context->sender = std::thread([] {});
    }
    return 0;
}

int SimIoctl(int fd, unsigned long request, void* argument)
{
    SimCdev::State& s = *g_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    const std::shared_ptr<File> file = FileOf(s, fd);
    if (!file) {
        return Fail(EBADF);
    }
    switch (request) {
    case FW_CDEV_IOC_GET_INFO:
        return GetInfo(s, *file, static_cast<fw_cdev_get_info*>(argument));
    case FW_CDEV_IOC_ALLOCATE_ISO_RESOURCE:
        return Allocate(s, *file, static_cast<fw_cdev_allocate_iso_resource*>(argument));
    case FW_CDEV_IOC_DEALLOCATE_ISO_RESOURCE:
        return Deallocate(s, *file, static_cast<const fw_cdev_deallocate*>(argument));
    case FW_CDEV_IOC_CREATE_ISO_CONTEXT:
        return CreateContext(s, *file, static_cast<fw_cdev_create_iso_context*>(argument));
    case FW_CDEV_IOC_QUEUE_ISO:
        return Queue(s, *file, static_cast<const fw_cdev_queue_iso*>(argument));
    case FW_CDEV_IOC_START_ISO:
        return Start(s, file, static_cast<const fw_cdev_start_iso*>(argument));
    case FW_CDEV_IOC_STOP_ISO: {
        const auto* stop = static_cast<const fw_cdev_stop_iso*>(argument);
        if (!file->context || stop->handle != file->context->handle) {
            return Fail(EINVAL);
        }
        if (s.failStop) {
            return Fail(EIO);
        }
        s.StopContext(lock, *file->context);
        return 0;
    }
    default:
        return Fail(ENOTTY);
    }
}

void* SimMmap(void*, size_t length, int, int, int fd, off_t)
{
    SimCdev::State& s = *g_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!FileOf(s, fd) || length == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (s.failMap) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    auto mapping = std::make_shared<Mapping>();
    mapping->length = length;
    mapping->memory = static_cast<uint8_t*>(
        std::aligned_alloc(kPageBytes, (length + kPageBytes - 1) / kPageBytes * kPageBytes));
    if (mapping->memory == nullptr) {
        errno = ENOMEM;
        return MAP_FAILED;
    }
    std::memset(mapping->memory, 0, length);
    s.mappings[mapping->memory] = mapping;
    ++s.counts.mappings;
    return mapping->memory;
}

int SimMunmap(void* address, size_t length)
{
    SimCdev::State& s = *g_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.mappings.find(static_cast<const uint8_t*>(address));
    if (it == s.mappings.end() || it->second->length != length) {
        return Fail(EINVAL);
    }
    // Drops the table's reference only; the memory stays while a context that queued into it still
    // holds it.
    s.mappings.erase(it);
    --s.counts.mappings;
    return 0;
}

ssize_t SimRead(int fd, void* buffer, size_t count)
{
    SimCdev::State& s = *g_state;
    std::unique_lock<std::mutex> lock(s.mutex);
    std::shared_ptr<File> file = FileOf(s, fd);
    if (!file) {
        return Fail(EBADF);
    }
    // Blocks on the condition variable, not on the descriptor, even though the eventfd itself is
    // non-blocking.
    s.changed.wait(lock, [&] { return s.failReads || file->closed || !file->events.empty(); });
    // Tested before the queue, so waiting events are kept and can be read once the failure is
    // switched off.
    if (s.failReads) {
        return Fail(EIO);
    }
    if (file->closed) {
        return Fail(EBADF);
    }
    const std::vector<uint8_t> event = std::move(file->events.front());
    file->events.pop_front();
    if (file->events.empty()) {
        uint64_t drained = 0;
        if (::read(fd, &drained, sizeof drained) < 0) {
            // Already drained.
        }
    }
    // A shorter read drops the rest of the event, as the kernel does.
    const size_t n = std::min(count, event.size());
    std::memcpy(buffer, event.data(), n);
    return static_cast<ssize_t>(n);
}

bool SimListDevices(std::vector<std::string>* names)
{
    SimCdev::State& s = *g_state;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failListing) {
        return false;
    }
    names->push_back(".");
    names->push_back("..");
    // Names come in the map's text order, so "fw10" is listed before "fw2".
    for (const auto& entry : s.devices) {
        names->push_back(entry.first);
    }
    names->insert(names->end(), s.otherEntries.begin(), s.otherEntries.end());
    return true;
}

// Sets one switch of the kernel and wakes whoever waits on it.
template <typename T> void SetSwitch(SimCdev::State& s, T SimCdev::State::*field, T value)
{
    std::lock_guard<std::mutex> lock(s.mutex);
    s.*field = value;
    // Needed for switches that a waiting thread depends on: a sender idle because of Hold looks
    // again at once.
    s.changed.notify_all();
}

const CdevSeam kSimSeam = {SimOpen,   SimClose, SimIoctl, SimMmap,
                           SimMunmap, SimRead,  ::poll,   SimListDevices};

}  // namespace

SimCdev::SimCdev() : state_(std::make_unique<State>())
{}

SimCdev::~SimCdev()
{
    Uninstall();
    // The descriptors are gathered first because SimClose takes the mutex and erases from the same
    // table.
    std::vector<int> open;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (const auto& file : state_->files) {
            open.push_back(file.first);
        }
    }
    State* previous = g_state;
    // SimClose works on g_state, so this kernel is made the active one while its files are closed.
    // That ends the senders, which use this State, before it is destroyed; another kernel that was
    // active is put back afterwards.
    g_state = state_.get();
    for (const int fd : open) {
        SimClose(fd);
    }
    g_state = previous == state_.get() ? nullptr : previous;
}

void SimCdev::Install()
{
    g_state = state_.get();
    HAL_1394SetCdevSeam(&kSimSeam);
}

void SimCdev::Uninstall()
{
    // Leaves the seam alone when another kernel has been installed since. g_state keeps its value,
    // and the destructor clears it.
    if (g_state == state_.get()) {
        HAL_1394SetCdevSeam(nullptr);
    }
}

void SimCdev::AddDevice(const std::string& name, std::shared_ptr<SimCamera> camera,
                        uint32_t abiVersion)
{
    Device device;
    device.rom = BuildConfigRom(camera->Identity());
    device.abiVersion = abiVersion;
    device.channelWrite = std::make_shared<std::atomic<uint32_t>>(0);
    // The callback shares ownership of the atomic, so it stays valid if the camera outlives this
    // kernel. It is atomic because the write arrives without the kernel's mutex.
    camera->OnWrite(camera->Command(iidc::kIsoChannelSpeed),
                    [written = device.channelWrite](uint32_t value) { written->store(value); });
    device.camera = std::move(camera);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->devices[name] = std::move(device);
}

void SimCdev::AddNode(const std::string& name, std::vector<uint32_t> rom, uint32_t abiVersion)
{
    Device device;
    device.rom = std::move(rom);
    device.abiVersion = abiVersion;
    device.channelWrite = std::make_shared<std::atomic<uint32_t>>(0);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->devices[name] = std::move(device);
}

void SimCdev::AddOtherEntry(const std::string& name)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->otherEntries.push_back(name);
}

void SimCdev::FailListing(bool fail)
{
    SetSwitch(*state_, &State::failListing, fail);
}

void SimCdev::SetAllocateAnswer(AllocateAnswer answer)
{
    SetSwitch(*state_, &State::allocateAnswer, answer);
}

void SimCdev::FailQueue(uint64_t n)
{
    SetSwitch(*state_, &State::queueFailureIn, n);
}

void SimCdev::FailReads(bool fail)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->failReads = fail;
    // A blocked reader sees the failure; a poller sees a readable file.
    for (const auto& file : state_->files) {
        const uint64_t one = 1;
        if (fail && ::write(file.first, &one, sizeof one) < 0) {
            // Readable already.
        }
    }
    state_->changed.notify_all();
}

void SimCdev::FailCreateContext(bool fail)
{
    SetSwitch(*state_, &State::failCreate, fail);
}

void SimCdev::FailMap(bool fail)
{
    SetSwitch(*state_, &State::failMap, fail);
}

void SimCdev::FailStart(bool fail)
{
    SetSwitch(*state_, &State::failStart, fail);
}

void SimCdev::FailStop(bool fail)
{
    SetSwitch(*state_, &State::failStop, fail);
}

void SimCdev::Hold(bool hold)
{
    SetSwitch(*state_, &State::hold, hold);
}

void SimCdev::ReuseFrames(uint32_t frames)
{
    SetSwitch(*state_, &State::reuseFrames, frames);
}

void SimCdev::PaceFrames(double framesPerSecond)
{
    SetSwitch(*state_, &State::framesPerSecond, framesPerSecond);
}

SimCdevCounts SimCdev::Counts() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->counts;
}

std::vector<SimCdevReservation> SimCdev::Reservations() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<SimCdevReservation> out;
    for (const auto& entry : state_->reservations) {
        out.push_back({entry.second.channel, entry.second.bandwidth});
    }
    return out;
}

std::vector<std::vector<uint32_t>> SimCdev::QueuedLists() const
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->queuedLists;
}

uint64_t SimCdev::WaitFilled(uint64_t count, uint32_t timeoutMs) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Returns the count even on a time-out, so the caller has to compare it with what it asked
    // for.
    state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return state_->counts.filled >= count; });
    return state_->counts.filled;
}

}  // namespace Quilvex2::sim
