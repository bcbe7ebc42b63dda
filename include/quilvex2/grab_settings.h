// How a camera's stream hands images to the application: the grab mode, the
// grab time-out and the image-event callback.
#pragma once

namespace Quilvex2 {

class Image;

/// What the stream keeps while the application does not fetch.
enum GrabMode {
    /// Only the newest finished image waits; older ones go back to the driver.
    GRABMODE_KEEP_NEWEST = 0,
    /// Every finished image waits, in order, while buffers last.
    GRABMODE_KEEP_ALL = 1,
    /// Leaves the current mode unchanged.
    GRABMODE_UNSPECIFIED = 2,
};

/// Grab time-out in milliseconds, with these markers.
enum GrabTimeout {
    GRAB_TIMEOUT_NO_LIMIT = -1,
    GRAB_TIMEOUT_NO_WAIT = 0,
    /// Leaves the current time-out unchanged.
    GRAB_TIMEOUT_UNSPECIFIED = -2,
};

/// Called on the stream's image-event thread for each finished image; the
/// image shares the driver buffer, which goes back once the callback returns
/// unless the application keeps a copy.
typedef void (*ImageEventCallback)(Image* image, const void* callbackData);

}  // namespace Quilvex2
