#include "support/MockDevice.h"

#include <linux/videodev2.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "framework/platform/system.h"

using kova::ControlID;

uint16_t mockPixel(int frame, size_t i) { return static_cast<uint16_t>((frame * 100 + i) & 0xFFF); }
uint16_t mockRawPixel(int frame, size_t i) { return static_cast<uint16_t>((mockPixel(frame, i) << 4) | 0xA); }

namespace {

int framesPerExposure(int mode) {
    switch (mode) {
        case 1:
        case 3: return 1;
        case 2: return 12;
        default: return 4;
    }
}

class MockDevice : public VideoDeviceIF {
public:
    explicit MockDevice(std::shared_ptr<MockDeviceState> s) : s_(std::move(s)) {}

    int setControl(ControlID id, int value) override {
        std::lock_guard<std::mutex> lock(s_->m);
        const int n = static_cast<int>(id);
        s_->setLog.emplace_back(n, value);
        auto f = s_->failSet.find(n);
        if (f != s_->failSet.end()) return f->second;
        if (id == kova::SHUTTER_TRIGGER) {
            ++s_->triggers;
            s_->triggerExposures.push_back(s_->controls[static_cast<int>(ControlID::EXPOSURE_US)]);
            if (s_->streamOn) s_->pendingFrames += framesPerExposure(s_->controls[1]);
            return 0;
        }
        static const std::set<int> deviceControls{0, 1, 2, 4, 5, 6, 7, 15};
        if (!deviceControls.count(n)) return -22;
        s_->controls[n] = value;
        return 0;
    }
    int getControl(ControlID id, int& value) override {
        std::lock_guard<std::mutex> lock(s_->m);
        static const std::set<int> deviceControls{0, 1, 2, 4, 5, 6, 7, 15};
        if (!deviceControls.count(static_cast<int>(id))) return -22;
        // Reading leaves no trace: a control never written reads 0.
        const auto it = s_->controls.find(static_cast<int>(id));
        value = it == s_->controls.end() ? 0 : it->second;
        return 0;
    }
    int setFormat(const VideoFormat& format) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->format.width = format.width;
        s_->format.height = format.height;
        return 0;
    }
    int getFormat(VideoFormat& format) override {
        std::lock_guard<std::mutex> lock(s_->m);
        if (s_->failGetFormat) return s_->failGetFormat;
        format = s_->format;
        return 0;
    }
    int nextFrame(std::shared_ptr<Image<unsigned short>>& image, unsigned long timeoutMs) override {
        std::lock_guard<std::mutex> lock(s_->m);
        s_->lastTimeoutMs = timeoutMs;
        const int call = callCount_++;
        if (s_->throwOnNextFrame) throw std::bad_alloc();
        if (call == s_->failNextFrameAt) return s_->nextFrameError;
        if (!image) return -22;
        if (s_->pendingFrames == 0) return -110;
        --s_->pendingFrames;
        const int f = s_->framesDelivered++;
        for (size_t i = 0; i < image->pixelCount(); ++i) image->data[i] = mockRawPixel(f, i);
        return 0;
    }
    int setStreaming(bool on) override {
        std::lock_guard<std::mutex> lock(s_->m);
        if (on) {
            ++s_->streamOnCount;
            if (s_->failStreamOn) return s_->failStreamOn;
            s_->streamOn = true;
        } else {
            ++s_->streamOffCount;
            if (s_->failStreamOff) return s_->failStreamOff;
            s_->streamOn = false;
            s_->pendingFrames = 0;
        }
        return 0;
    }

private:
    std::shared_ptr<MockDeviceState> s_;
    int callCount_ = 0;
};

class MockTemp : public TempSensorIF {
public:
    explicit MockTemp(std::shared_ptr<MockTempState> s) : s_(std::move(s)) {}
    int getTemperature(float& celsius) const override {
        ++s_->reads;
        celsius = s_->celsius;
        return s_->result;
    }

private:
    std::shared_ptr<MockTempState> s_;
};

// ---- fake driver entry points ----

constexpr size_t kPage = 4096;
constexpr uint32_t kTriggerId = 0x00981901u;
constexpr uint32_t kAcquisitionId = 0x00981902u;

int fail(int err) {
    errno = err;
    return -1;
}

int fakeOpen(const char* path, int flags) {
    FakeV4l2* d = FakeV4l2::current;
    if (!d) return tpx::platform::libcDeviceIO().open(path, flags);
    std::lock_guard<std::mutex> lock(d->m);
    int fd = -1;
    if (d->videoPath == path) {
        if (d->failVideoOpen) return fail(ENOENT);
        fd = FakeV4l2::kVideoFd;
    } else if (d->subdevPath == path) {
        if (d->failSubdevOpen) return fail(ENOENT);
        fd = FakeV4l2::kSubdevFd;
    } else {
        return fail(ENOENT);
    }
    if (d->openFds.count(fd)) return fail(EBUSY);
    d->openFds.insert(fd);
    ++d->opens;
    return fd;
}

int fakeClose(int fd) {
    FakeV4l2* d = FakeV4l2::current;
    if (!d) return tpx::platform::libcDeviceIO().close(fd);
    std::lock_guard<std::mutex> lock(d->m);
    if (!d->openFds.erase(fd)) return fail(EBADF);
    ++d->closes;
    if (fd == FakeV4l2::kVideoFd) {
        d->streaming = false;
        d->queued.clear();
        d->done.clear();
    }
    return 0;
}

void deliverExposure(FakeV4l2& d) {
    const int acq = d.ctrls[kAcquisitionId];
    const int frames = acq == 1 ? 1 : acq == 2 ? 12 : 4;
    for (int k = 0; k < frames && !d.queued.empty(); ++k) {
        const uint32_t idx = d.queued.front();
        d.queued.pop_front();
        auto& buf = d.buffers[idx];
        const int f = d.frameNumber++;
        for (size_t i = 0; i + 1 < buf.size(); i += 2) {
            const uint16_t v = mockRawPixel(f, i / 2);
            std::memcpy(&buf[i], &v, 2);
        }
        d.done.push_back(idx);
    }
}

int fakeIoctl(int fd, unsigned long request, void* arg) {
    FakeV4l2* d = FakeV4l2::current;
    if (!d) return tpx::platform::libcDeviceIO().ioctl(fd, request, arg);
    std::lock_guard<std::mutex> lock(d->m);
    if (!d->openFds.count(fd)) return fail(EBADF);
    auto f = d->failIoctl.find(request);
    if (f != d->failIoctl.end()) return fail(f->second);
    const size_t imageBytes = size_t{d->width} * d->height * 2;
    switch (request) {
        case VIDIOC_G_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            fmt->fmt.pix.width = d->width;
            fmt->fmt.pix.height = d->height;
            fmt->fmt.pix.bytesperline = d->width * 2;
            fmt->fmt.pix.sizeimage = static_cast<uint32_t>(imageBytes);
            fmt->fmt.pix.pixelformat = d->pixelFormat;
            return 0;
        }
        case VIDIOC_S_FMT: {
            auto* fmt = static_cast<v4l2_format*>(arg);
            d->width = fmt->fmt.pix.width;
            d->height = fmt->fmt.pix.height;
            d->pixelFormat = fmt->fmt.pix.pixelformat;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* req = static_cast<v4l2_requestbuffers*>(arg);
            d->requested = req->count;
            d->buffers.assign(req->count, std::vector<uint8_t>(d->bufferBytes ? d->bufferBytes : imageBytes));
            d->queued.clear();
            d->done.clear();
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (buf->index >= d->buffers.size()) return fail(EINVAL);
            buf->length = static_cast<uint32_t>(d->buffers[buf->index].size());
            buf->m.offset = static_cast<uint32_t>(buf->index * kPage);
            return 0;
        }
        case VIDIOC_QBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (buf->index >= d->buffers.size()) return fail(EINVAL);
            for (uint32_t q : d->queued) {
                if (q == buf->index) return fail(EINVAL);
            }
            d->queued.push_back(buf->index);
            return 0;
        }
        case VIDIOC_DQBUF: {
            auto* buf = static_cast<v4l2_buffer*>(arg);
            if (d->done.empty()) return fail(EAGAIN);
            buf->index = d->done.front();
            d->done.pop_front();
            buf->bytesused = d->bytesusedOverride >= 0 ? static_cast<uint32_t>(d->bytesusedOverride)
                                                        : static_cast<uint32_t>(imageBytes);
            return 0;
        }
        case VIDIOC_STREAMON:
            d->streaming = true;
            return 0;
        case VIDIOC_STREAMOFF:
            d->streaming = false;
            d->queued.clear();
            d->done.clear();
            return 0;
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            if (c->id == kTriggerId) {
                ++d->triggers;
                if (d->streaming) deliverExposure(*d);
                return 0;
            }
            d->ctrls[c->id] = c->value;
            return 0;
        }
        case VIDIOC_G_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            c->value = d->ctrls[c->id];
            return 0;
        }
        default:
            return fail(ENOTTY);
    }
}

void* fakeMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    FakeV4l2* d = FakeV4l2::current;
    if (!d) return tpx::platform::libcDeviceIO().mmap(addr, length, prot, flags, fd, offset);
    std::lock_guard<std::mutex> lock(d->m);
    const size_t idx = static_cast<size_t>(offset) / kPage;
    if (d->failMmap || fd != FakeV4l2::kVideoFd || idx >= d->buffers.size()) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    ++d->mapped;
    return d->buffers[idx].data();
}

int fakeMunmap(void* addr, size_t length) {
    FakeV4l2* d = FakeV4l2::current;
    if (!d) return tpx::platform::libcDeviceIO().munmap(addr, length);
    std::lock_guard<std::mutex> lock(d->m);
    --d->mapped;
    return 0;
}

int fakePoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
    FakeV4l2* d = FakeV4l2::current;
    if (!d) return tpx::platform::libcDeviceIO().poll(fds, nfds, timeoutMs);
    std::lock_guard<std::mutex> lock(d->m);
    // Never sleeps: an empty queue is an immediate time-out.
    if (nfds < 1 || fds[0].fd != FakeV4l2::kVideoFd || d->done.empty()) return 0;
    fds[0].revents = d->pollWithoutData ? POLLERR : POLLIN;
    return 1;
}

const tpx::platform::DeviceIO kFakeTable{fakeOpen, fakeClose, fakeIoctl, fakeMmap, fakeMunmap, fakePoll};

}  // namespace

std::unique_ptr<VideoDeviceIF> makeMockDevice(std::shared_ptr<MockDeviceState> state) {
    return std::make_unique<MockDevice>(std::move(state));
}

std::unique_ptr<TempSensorIF> makeMockTemp(std::shared_ptr<MockTempState> state) {
    return std::make_unique<MockTemp>(std::move(state));
}

FakeV4l2* FakeV4l2::current = nullptr;

FakeV4l2::FakeV4l2(std::string video, std::string subdev) : videoPath(std::move(video)), subdevPath(std::move(subdev)) {
    current = this;
    tpx::platform::setDeviceIO(&kFakeTable);
}

FakeV4l2::~FakeV4l2() {
    tpx::platform::setDeviceIO(nullptr);
    current = nullptr;
}
