#pragma once
#include <cerrno>

// The status codes of the library: 0, or a negative errno value. Every code a call
// returns is spelled here, so a reader sees what it means instead of a number.
namespace kova::status {

inline constexpr int kOk = 0;
inline constexpr int kNotFound = -ENOENT;        // -2: no calibration directory or file
inline constexpr int kIo = -EIO;                 // -5: a device or file gave unusable data
inline constexpr int kAgain = -EAGAIN;           // -11: no pipeline; a single capture failed
inline constexpr int kNoMemory = -ENOMEM;        // -12
inline constexpr int kBusy = -EBUSY;             // -16: already streaming
inline constexpr int kNoDevice = -ENODEV;        // -19: the device is gone
inline constexpr int kInvalid = -EINVAL;         // -22: bad argument, camera not open, input missing
inline constexpr int kDomain = -EDOM;            // -33: a frame the lens calibration does not fit
inline constexpr int kNoData = -ENODATA;         // -61: no grayscale or lens calibration
inline constexpr int kEndOfRecording = -ENOMSG;  // -42: a replay has delivered its last frame set
inline constexpr int kTimedOut = -ETIMEDOUT;     // -110
inline constexpr int kAlready = -EALREADY;       // -114: device already closed

// -1 keeps these meanings, and only these:
// a system call's own result, passed up unchanged by the V4L2 layer (errno says why);
inline constexpr int kSystemCallFailed = -1;
// in control routing, "no layer takes this control";
inline constexpr int kNotHandled = -1;
// in the stage graph, a delivery that carried nothing, or a full table of listeners or inputs;
inline constexpr int kNotDelivered = -1;
// a chip temperature that could not be read;
inline constexpr int kNoTemperature = -1;
// and a stage that refuses a run whose images differ in size.
inline constexpr int kSizeMismatch = -1;

}  // namespace kova::status
