/*
 * Drives a V4L2 capture node for pixel data and a sensor subdevice for controls. acquire opens
 * both nodes, puts the sensor into DIST_AMP, writes its current size back as Y16 and maps the
 * capture buffers. setStreaming(true) then queues every buffer and starts the stream; each
 * takeFrame dequeues one buffer, copies or shifts it into an image and queues it back. Every ioctl
 * passes through xioctl, which latches gone_ on ENODEV, and dequeueBuffer latches it too when poll
 * reports a hang-up. close releases the buffers before closing the descriptors, since releasing
 * them needs the video node.
 */
#include "sensor/V4l2Sensor.h"

#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "kernels/PixelKernels.h"
#include "sensor/DriverControls.h"

using kova::AcquisitionMode;
namespace status = kova::status;

namespace {

// The driver's id of a control; 0 when it is not a device control.
uint32_t driverIdOf(ControlID id) {
    // The shutter trigger has its own driver id; every other control takes the one idOf gives, and
    // 0 makes setControl, getControl and queryControl refuse it as invalid.
    return id == kova::SHUTTER_TRIGGER ? kova::driver::kTrigger : kova::driver::idOf(id);
}

// Pairs a mode's byte value with the acquisition type the driver takes for it.
struct AcquisitionEntry {
    uint8_t mode;
    int32_t driverType;
};

// In ascending mode order: reading back takes the first match, so driver type 0
// reads as DIST_AMP, never as DCS4.
constexpr AcquisitionEntry kAcquisitionTypes[] = {
    {static_cast<uint8_t>(AcquisitionMode::DIST_AMP), 0},
    {static_cast<uint8_t>(AcquisitionMode::GRAYSCALE), 1},
    {static_cast<uint8_t>(AcquisitionMode::DIST_AMP_HDR), 2},
    {static_cast<uint8_t>(AcquisitionMode::DCS4), 0},
};

// Linear search that returns the first entry for the mode, or null when the table has none.
const AcquisitionEntry* findMode(uint8_t mode) {
    for (const auto& a : kAcquisitionTypes) {
        if (a.mode == mode) return &a;
    }
    return nullptr;
}

// Opens, closes, ioctls, maps and polls all go through the platform's device I/O object rather
// than the system calls directly.
const tpx::platform::DeviceIO& io() { return tpx::platform::deviceIO(); }

}  // namespace

// Null when either opening or initialising fails; the device is then destroyed, and its destructor
// closes whatever nodes it had opened.
std::unique_ptr<VideoDeviceIF> V4l2Sensor::acquire(std::string videoPath, std::string subdevPath,
                                                   unsigned long bufferCount) {
    auto device = std::make_unique<V4l2Sensor>(std::move(videoPath), std::move(subdevPath));
    if (device->open() != 0) {
        KOVA_LOGE("Failed to open sensor device: %s", strerror(errno));
        return nullptr;
    }
    if (device->initialize(bufferCount) != 0) {
        KOVA_LOGE("Failed to initialize sensor device: %s", strerror(errno));
        return nullptr;
    }
    return device;
}

// Once ENODEV has been seen, gone_ stays set; nothing in these methods clears it.
int V4l2Sensor::xioctl(int fd, unsigned long request, void* arg) {
    const int r = io().ioctl(fd, request, arg);
    if (r != 0 && errno == ENODEV) gone_.store(true);
    return r;
}

// On failure, formats the caller's message (cut to 159 characters), logs it with the error text
// and restores errno, so the caller can still report the request's own error.
int V4l2Sensor::request(int fd, unsigned long request, void* arg, const char* format, ...) {
    const int r = xioctl(fd, request, arg);
    if (r == 0) return 0;
    // Callers and their callers report strerror(errno) of this request.
    const int err = errno;
    char what[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(what, sizeof what, format, args);
    va_end(args);
    KOVA_LOGE("%s: %s", what, strerror(err));
    errno = err;
    return r;
}

V4l2Sensor::V4l2Sensor(std::string videoPath, std::string subdevPath)
    : videoPath_(std::move(videoPath)), subdevPath_(std::move(subdevPath)) {}

V4l2Sensor::~V4l2Sensor() { close(); }

// The subdevice is opened only after the video node succeeds; on any failure both descriptors end
// at -1 and errno is the one from the failing open.
int V4l2Sensor::open() {
    videoFd_ = io().open(videoPath_.c_str(), O_RDWR);
    if (videoFd_ >= 0) subdevFd_ = io().open(subdevPath_.c_str(), O_RDWR);
    if (videoFd_ < 0 || subdevFd_ < 0) {
        const int err = errno;
        // Do not keep half a device: release the node that did open.
        if (videoFd_ >= 0) io().close(videoFd_);
        if (subdevFd_ >= 0) io().close(subdevFd_);
        videoFd_ = -1;
        subdevFd_ = -1;
        KOVA_LOGE("Failed to open video device or subdevice");
        errno = err;
        return status::kSystemCallFailed;
    }
    open_ = true;
    return 0;
}

// kAlready when not open. Buffers go first, because releasing them with a zero-count REQBUFS needs
// the video descriptor.
int V4l2Sensor::close() {
    if (!open_) return status::kAlready;
    cleanupBuffers();
    if (videoFd_ >= 0) io().close(videoFd_);
    if (subdevFd_ >= 0) io().close(subdevFd_);
    videoFd_ = -1;
    subdevFd_ = -1;
    open_ = false;
    return 0;
}

// The order is mode, then a read of the current format, then a write of the same width and height,
// then buffers. The first failing step returns its code, and no later step runs.
int V4l2Sensor::initialize(unsigned long bufferCount) {
    if (!open_ && open() != 0) {
        KOVA_LOGE("Failed to open devices during initialization");
        return status::kSystemCallFailed;
    }
    int r = setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::DIST_AMP));
    if (r != 0) {
        KOVA_LOGE("Failed to set acquisition mode: %s", strerror(errno));
        return r;
    }
    VideoFormat format;
    r = getFormat(format);
    if (r != 0) {
        KOVA_LOGE("Failed to get format: %s", strerror(errno));
        return r;
    }
    KOVA_LOGI("Current format: width=%u, height=%u, pitch=%u", format.width, format.height, format.pitch);
    r = setFormat(format);
    if (r != 0) {
        KOVA_LOGE("Failed to set format: %s", strerror(errno));
        return r;
    }
    r = prepareBuffers(bufferCount);
    if (r != 0) {
        KOVA_LOGE("Failed to prepare buffers: %s", strerror(errno));
        return r;
    }
    return 0;
}

// Read-modify-write: only width, height and pixel format (always Y16) change. Every other field
// keeps the driver's value, and the caller's pitch and imageSize are ignored.
int V4l2Sensor::setFormat(const VideoFormat& format) {
    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    int r = request(videoFd_, VIDIOC_G_FMT, &fmt, "Failed to get format");
    if (r != 0) return r;
    fmt.fmt.pix.width = format.width;
    fmt.fmt.pix.height = format.height;
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_Y16;
    return request(videoFd_, VIDIOC_S_FMT, &fmt, "Failed to set format");
}

// pitch comes from bytesperline and imageSize from sizeimage, as the driver reports them for the
// current format.
int V4l2Sensor::getFormat(VideoFormat& format) {
    v4l2_format fmt;
    std::memset(&fmt, 0, sizeof fmt);
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int r = request(videoFd_, VIDIOC_G_FMT, &fmt, "Failed to get format");
    if (r != 0) return r;
    format.width = fmt.fmt.pix.width;
    format.height = fmt.fmt.pix.height;
    format.pitch = fmt.fmt.pix.bytesperline;
    format.imageSize = fmt.fmt.pix.sizeimage;
    return 0;
}

// Unlike getControl, a control with no driver id is refused without a log line. Values are written
// on the subdevice as given, except the acquisition mode, which is translated through the table:
// GRAYSCALE becomes 1, and both DIST_AMP and DCS4 become 0.
int V4l2Sensor::setControl(ControlID id, int value) {
    const uint32_t driverId = driverIdOf(id);
    if (driverId == 0) return status::kInvalid;
    int driverValue = value;
    if (id == ControlID::ACQUISITION_MODE) {
        const AcquisitionEntry* mode = findMode(static_cast<uint8_t>(value));
        if (!mode) {
            // Mode 3 and unknown values have no driver acquisition type.
            KOVA_LOGE("No driver acquisition type for mode %d", value & 0xFF);
            return status::kInvalid;
        }
        driverValue = mode->driverType;
    }
    v4l2_control ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = driverId;
    ctrl.value = driverValue;
    const int r = request(subdevFd_, VIDIOC_S_CTRL, &ctrl, "Failed to set control %d", static_cast<int>(id));
    if (r != 0) return r;
    return 0;
}

int V4l2Sensor::getControl(ControlID id, int& value) {
    const uint32_t driverId = driverIdOf(id);
    if (driverId == 0) {
        KOVA_LOGE("Invalid control ID: %d", static_cast<int>(id));
        return status::kInvalid;
    }
    v4l2_control ctrl;
    std::memset(&ctrl, 0, sizeof ctrl);
    ctrl.id = driverId;
    const int r = request(subdevFd_, VIDIOC_G_CTRL, &ctrl, "Failed to get control %d", static_cast<int>(id));
    if (r != 0) return r;
    // A driver type with no table entry leaves value untouched and still returns 0.
    if (id == ControlID::ACQUISITION_MODE) {
        for (const auto& a : kAcquisitionTypes) {
            if (a.driverType == ctrl.value) {
                value = a.mode;
                break;
            }
        }
        return 0;
    }
    value = ctrl.value;
    return 0;
}

// Refuses the acquisition mode and controls with no driver id; otherwise copies the driver's
// minimum, maximum, step and default into range.
int V4l2Sensor::queryControl(ControlID id, ControlRange& range) {
    const uint32_t driverId = driverIdOf(id);
    if (driverId == 0 || id == ControlID::ACQUISITION_MODE) return status::kInvalid;
    v4l2_queryctrl query;
    std::memset(&query, 0, sizeof query);
    query.id = driverId;
    // Quietly: a driver without the request is described by the table.
    if (xioctl(subdevFd_, VIDIOC_QUERYCTRL, &query) != 0) return status::kSystemCallFailed;
    range = {query.minimum, query.maximum, query.step, query.default_value};
    return 0;
}

// Buffers already held are released first. A mapping failure returns with the earlier mappings
// still recorded in buffers_, and the next cleanupBuffers unmaps them.
int V4l2Sensor::prepareBuffers(unsigned long count) {
    cleanupBuffers();
    buffers_.resize(count);
    v4l2_requestbuffers req;
    std::memset(&req, 0, sizeof req);
    req.count = static_cast<uint32_t>(count);
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (request(videoFd_, VIDIOC_REQBUFS, &req, "Failed to request buffers") != 0) return status::kSystemCallFailed;
    for (unsigned long i = 0; i < count; ++i) {
        v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.index = static_cast<uint32_t>(i);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (request(videoFd_, VIDIOC_QUERYBUF, &buf, "Failed to query buffer %d", static_cast<int>(i)) != 0) {
            return status::kSystemCallFailed;
        }
        void* start = io().mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, videoFd_, buf.m.offset);
        if (start == MAP_FAILED) {
            KOVA_LOGE("Failed to mmap buffer %d: %s", static_cast<int>(i), strerror(errno));
            return status::kSystemCallFailed;
        }
        buffers_[i].start = start;
        buffers_[i].length = buf.length;
    }
    return 0;
}

// With no recorded buffers it returns before the zero-count REQBUFS. Otherwise it unmaps every
// mapped entry, clears the list and asks the driver to free its buffers, ignoring any failure.
void V4l2Sensor::cleanupBuffers() {
    if (buffers_.empty()) return;
    for (auto& b : buffers_) {
        if (b.start && b.start != MAP_FAILED) io().munmap(b.start, b.length);
        b.start = nullptr;
        b.length = 0;
    }
    buffers_.clear();
    if (videoFd_ >= 0) {
        v4l2_requestbuffers req;
        std::memset(&req, 0, sizeof req);
        req.count = 0;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        xioctl(videoFd_, VIDIOC_REQBUFS, &req);
    }
}

// Queues by index from 0 and stops at the first failure, leaving the earlier buffers with the
// driver; setStreaming takes them back with a stream-off.
int V4l2Sensor::queueAllBuffers() {
    for (size_t i = 0; i < buffers_.size(); ++i) {
        v4l2_buffer buf;
        std::memset(&buf, 0, sizeof buf);
        buf.index = static_cast<uint32_t>(i);
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        const int r = request(videoFd_, VIDIOC_QBUF, &buf, "Failed to queue buffer %d", static_cast<int>(i));
        if (r != 0) return r;
    }
    return 0;
}

int V4l2Sensor::setStreaming(bool on) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (on) {
        int r = queueAllBuffers();
        if (r != 0) {
            const int err = errno;
            KOVA_LOGE("Failed to queue buffers before starting stream: %s", strerror(err));
            // Buffers queued before the failure stay with the driver until a stream-off,
            // and every later start would fail to queue them again.
            xioctl(videoFd_, VIDIOC_STREAMOFF, &type);
            errno = err;
            return r;
        }
        r = request(videoFd_, VIDIOC_STREAMON, &type, "Failed to start streaming");
        if (r != 0) {
            const int err = errno;
            // Take the queued buffers back, or every later start would fail to queue them.
            xioctl(videoFd_, VIDIOC_STREAMOFF, &type);
            errno = err;
            return r;
        }
        return 0;
    }
    return request(videoFd_, VIDIOC_STREAMOFF, &type, "Failed to stop streaming");
}

// The timeout is clamped to INT_MAX for poll. A poll timeout and a poll error both give kTimedOut,
// and readiness without POLLIN, such as POLLERR alone, gives kBusy.
int V4l2Sensor::dequeueBuffer(v4l2_buffer& buffer, unsigned timeoutMs) {
    pollfd pfd;
    pfd.fd = videoFd_;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int timeout = timeoutMs > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    const int n = io().poll(&pfd, 1, timeout);
    if (n <= 0) return status::kTimedOut;
    if (pfd.revents & POLLHUP) {
        // The node hangs up only when its device is gone; nothing will arrive again.
        gone_.store(true);
        KOVA_LOGE("Video device disconnected: %s", strerror(ENODEV));
        return status::kNoDevice;
    }
    if (!(pfd.revents & POLLIN)) return status::kBusy;
    std::memset(&buffer, 0, sizeof buffer);
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    const int r = xioctl(videoFd_, VIDIOC_DQBUF, &buffer);
    if (r != 0) {
        if (errno == EAGAIN) {
            KOVA_LOGE("No buffer available to dequeue (EAGAIN)");
        } else {
            KOVA_LOGE("Failed to dequeue buffer: %d", errno);
        }
        return r;
    }
    return 0;
}

int V4l2Sensor::enqueueBuffer(v4l2_buffer& buffer) {
    return request(videoFd_, VIDIOC_QBUF, &buffer, "Failed to enqueue buffer");
}

// A null image pointer is refused before any buffer is touched.
int V4l2Sensor::nextFrame(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs) {
    if (!image) return status::kInvalid;
    return takeFrame(*image, timeoutMs, 0);
}

// shifted is true exactly when a frame was delivered, and false on every error, including the null
// image.
int V4l2Sensor::nextFrameShifted(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs, unsigned shift,
                                 bool& shifted) {
    shifted = false;
    if (!image) return status::kInvalid;
    const int r = takeFrame(*image, timeoutMs, shift);
    shifted = r == 0;
    return r;
}

// Copies min(bytesused, mapping length, image size) bytes. Example: a 640x480 image of 614400
// bytes with bytesused 600000 copies 600000 bytes, queues the buffer back and then returns kIo.
// The buffer is requeued before the size check, so a rejected frame still returns its buffer to
// the driver.
int V4l2Sensor::takeFrame(Image<unsigned short>& image, unsigned long timeoutMs, unsigned shift) {
    v4l2_buffer buf;
    const unsigned timeout = timeoutMs > UINT_MAX ? UINT_MAX : static_cast<unsigned>(timeoutMs);
    int r = dequeueBuffer(buf, timeout);
    if (r != 0) {
        KOVA_LOGE("Failed to dequeue buffer: %d", r);
        return r;
    }
    if (buf.index >= buffers_.size() || !buffers_[buf.index].start) {
        KOVA_LOGE("Driver returned unknown buffer index %u", buf.index);
        return status::kIo;
    }
    // Never read past the mapping nor write past the image.
    const Buffers& mapped = buffers_[buf.index];
    // Sequence and timestamp are recorded before the frame is accepted, so a short frame's values
    // also reach lastFrameInfo.
    lastSequence_ = buf.sequence;
    // Seconds and microseconds become nanoseconds: 2 s and 500 µs give 2000500000.
    lastTimestampNs_ = static_cast<uint64_t>(buf.timestamp.tv_sec) * 1000000000u +
                       static_cast<uint64_t>(buf.timestamp.tv_usec) * 1000u;
    const size_t imageBytes = image.byteSize();
    const size_t available = std::min<size_t>(buf.bytesused, mapped.length);
    const size_t bytes = std::min(available, imageBytes);
    if (shift == 0) {
        std::memcpy(image.data, mapped.start, bytes);
    } else {
        // Counts past the word width leave 0, as the shift stage's do.
        kova::kernels::shiftRight<uint16_t>(static_cast<const uint16_t*>(mapped.start), image.data,
                                            bytes / sizeof(uint16_t), std::min(shift, 16u));
    }
    r = enqueueBuffer(buf);
    if (r != 0) {
        KOVA_LOGE("Failed to enqueue buffer: %d", r);
        return r;
    }
    if (bytes < imageBytes) {
        // The rest of the image would be uninitialised memory: reject the frame.
        KOVA_LOGE("Short frame: %zu of %zu bytes", available, imageBytes);
        return status::kIo;
    }
    return 0;
}

// Always true; the values are those of the last buffer takeFrame dequeued, accepted or not.
bool V4l2Sensor::lastFrameInfo(uint32_t& sequence, uint64_t& timestampNs) const {
    sequence = lastSequence_;
    timestampNs = lastTimestampNs_;
    return true;
}
