// A simulated kernel behind the IEEE 1394 layer's firewire device seam: device
// files "/dev/fwN", each bound to a node (a SimCamera or a bare ROM), that
// answer the information query, reserve channels and bandwidth with their
// events, and run one receive context per open file. A started context has a
// camera thread that fills the mapped ring (ordinary memory) from the
// camera's frames following the queued descriptor lists: a list with the
// sync bit begins at the first packet of a frame, and a word with the
// interrupt bit raises an interrupt event. Each open file is a real eventfd,
// readable while events wait, so the layer's poll works on it unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/sim/sim_camera.h"

namespace Quilvex2::sim {

/// How the kernel answers an iso-resource allocation.
enum class AllocateAnswer {
    Grant,        // the lowest free channel of the mask and the bandwidth asked
    Unknown,      // the request is refused with EINVAL (a kernel without it)
    Refused,      // the request is refused with EBUSY
    NoChannel,    // the event reports no channel
    NoBandwidth,  // the event reports no bandwidth
};

/// What a test can see of the simulated kernel.
struct SimCdevCounts {
    uint32_t openFiles = 0;
    uint32_t mappings = 0;  // mapped and not yet unmapped
    uint32_t contexts = 0;  // receive contexts that exist
    uint32_t runningContexts = 0;
    uint32_t reservations = 0;  // channel/bandwidth reservations held
    uint64_t queued = 0;        // descriptor lists accepted
    uint64_t filled = 0;        // driver buffers filled (interrupts raised)
};

/// One reservation as the kernel granted it.
struct SimCdevReservation {
    int32_t channel = -1;
    int32_t bandwidth = 0;
};

class SimCdev {
public:
    SimCdev();
    ~SimCdev();  // uninstalls
    SimCdev(const SimCdev&) = delete;
    SimCdev& operator=(const SimCdev&) = delete;

    /// Puts this kernel behind the layer's seam (one at a time), or takes it away.
    void Install();
    void Uninstall();

    /// "/dev/<name>" bound to a camera; its ROM is the camera's.
    void AddDevice(const std::string& name, std::shared_ptr<SimCamera> camera,
                   uint32_t abiVersion = 4);
    /// "/dev/<name>" bound to a node that sends nothing.
    void AddNode(const std::string& name, std::vector<uint32_t> rom, uint32_t abiVersion = 4);
    /// Further entries of "/dev" that are no firewire devices.
    void AddOtherEntry(const std::string& name);
    /// Makes "/dev" unreadable.
    void FailListing(bool fail);

    // Scripted answers and injected errors.
    void SetAllocateAnswer(AllocateAnswer answer);
    /// The `n`th queueing from now on (1 is the next) is refused, once.
    void FailQueue(uint64_t n);
    /// Reads of every open file fail (EIO) while set.
    void FailReads(bool fail);
    void FailCreateContext(bool fail);
    void FailMap(bool fail);
    void FailStart(bool fail);
    void FailStop(bool fail);
    /// While set, the cameras do not send (as when the bus is quiet).
    void Hold(bool hold);
    /// Frames are generated once per camera and sent again and again
    /// (the frame counter repeats), so that sending costs only the copy.
    void ReuseFrames(uint32_t frames);
    /// Each camera begins a frame at most this often (as a camera running at
    /// a fixed rate does); 0, the default, sends as fast as buffers come back.
    void PaceFrames(double framesPerSecond);

    SimCdevCounts Counts() const;
    std::vector<SimCdevReservation> Reservations() const;
    /// The descriptor lists of every accepted queueing, in order.
    std::vector<std::vector<uint32_t>> QueuedLists() const;
    /// Waits until `filled` reaches `count` or the time-out; the count.
    uint64_t WaitFilled(uint64_t count, uint32_t timeoutMs) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace Quilvex2::sim
