// Isochronous receive of the IEEE 1394 layer through the camera node's
// firewire character device: channel and bandwidth reservation, a receive
// context writing into a ring of driver buffers mapped from the kernel, and a
// receive thread that copies each completed image into the stream buffer the
// stream engine handed over. Every system call goes through HAL_1394Cdev().
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/common/private.h"
#include "core/hal/ieee1394/ieee1394_records.h"

/// The receive state of one stream (the record's `cdevIso`), from
/// initialise to clean-up.
struct _juju_iso_info_t {
    uint32_t allocated = 0;    // set by the resource-allocated event
    uint32_t deallocated = 0;  // set by the resource-deallocated event
    uint32_t resourceHandle = 0;
    int32_t channel = -1;  // granted by the kernel; negative: none
    int32_t bandwidth = 0;
    int fd = -1;
    char devicePath[36] = {};
    uint8_t headerSize = 0;  // packet header bytes the kernel stores per packet
    uint32_t contextHandle = 0;
    const uint8_t* map = nullptr;  // the kernel's receive area, read-only
    uint32_t mapLength = 0;
    uint32_t frameBytes = 0;
    uint32_t bufferCount = 0;
    uint32_t packetsPerFrame = 0;
    uint32_t packetBytes = 0;
    // The firewire-cdev packet control words of a driver buffer; every
    // buffer has the same list, driver buffer i filling frameBytes at i x
    // frameBytes into the map.
    std::vector<uint32_t> descriptorWords;
    // Stream buffers handed over and not yet filled, oldest first.
    std::deque<HALBuffer*> pending QV2_GUARDED_BY(queueMutex);
    bool running QV2_GUARDED_BY(queueMutex) = false;
    HALBufferArray* buffers = nullptr;
    HALBufferCallback callback = nullptr;
    void* callbackContext = nullptr;
    uint32_t speed = 0;

    // Guards pending and running, between the stream engine handing buffers
    // over and the receive thread taking them; never held while the thread
    // reads an event, so it is taken apart from the layer's event mutex.
    Quilvex2::Mutex queueMutex;
    std::condition_variable queueChanged;  // pending grew or running was cleared
    int wakeFd = -1;  // an eventfd that ends the receive thread's poll wait at stop
};

/// Bandwidth allocation units for packets of `bytes` at a HALSpeedCode (one
/// unit is one quadlet at S1600). A negative code counts as S100.
uint32_t HAL_1394BandwidthUnits(uint32_t bytes, int32_t speed);

/// The packet control words of one driver buffer of `packetsPerFrame` packets
/// of `packetBytes`: up to eight pieces per word, a packet of 8192 bytes or
/// more as two halves, the sync bit on the first word and the interrupt bit
/// on the last. Empty when the list cannot be described (no packet, or a
/// word's payload beyond 16 bits).
std::vector<uint32_t> HAL_1394IsoDescriptorList(uint32_t packetsPerFrame, uint32_t packetBytes,
                                                uint8_t headerSize);

/// Reads one event from the device. A resource event whose closure names
/// `state` updates it; any other event is dropped. 0, or -1 when the read fails.
int HAL_1394CdevReadEvent(int fd, _juju_iso_info_t* state);

/// Reserves a channel from `channels` and `bandwidth` units; the new state is
/// handed out on success.
HALError HAL_1394CdevAllocateIsoResources(int fd, uint64_t channels, uint32_t bandwidth,
                                          _juju_iso_info_t** out);
HALError HAL_1394CdevDeallocateIsoResources(int fd, _juju_iso_info_t* state);
