// Driver frames through the real V4L2 layer, a sensor source and the pipeline of
// one acquisition mode. The kernel driver is a script behind the device-call table:
// the input's first bytes choose the chip, mode, filters, geometry, temperature and
// stream lengths; every later driver call takes one byte of the rest as its fate
// (0xF0 and up: fail with an errno; 0xE0 to 0xEF: answer strangely - another
// geometry, a short or unknown buffer, an odd control value; otherwise behave). Once
// the input runs out the driver behaves.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sys/mman.h>
#include <vector>

#include <linux/videodev2.h>

#include "camera/AppSinks.h"
#include "camera/PipelineFactory.h"
#include "framework/platform/system.h"
#include "fuzz_support.h"
#include "sensor/KOVASources.h"
#include "sensor/Pipeline.h"
#include "sensor/V4l2Sensor.h"

using kova::AcquisitionMode;
using kova::ControlID;

namespace {

// dOpen recognises only these two paths and hands out these fixed descriptors for them.
constexpr const char* kVideo = "/fuzz/video";
constexpr const char* kSubdev = "/fuzz/subdev";
constexpr int kVideoFd = 7000;
constexpr int kSubdevFd = 7001;
// The subdevice handler treats these control ids specially: a trigger, an acquisition type, and a
// frequency seeded in Driver::controls.
constexpr uint32_t kTriggerId = 0x00981901u;
constexpr uint32_t kAcquisitionId = 0x00981902u;
constexpr uint32_t kFrequencyId = 0x00981903u;

// Hands out the input bytes in order. Once they run out it returns 0, which fate() reads as
// "behave".
class Tape {
public:
    Tape(const uint8_t* d, size_t n) : d_(d), n_(n) {}
    uint8_t byte() { return pos_ < n_ ? d_[pos_++] : 0; }
    // Little-endian: the bytes 01 02 00 00 give 0x0201 = 513.
    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
        return static_cast<int32_t>(v);
    }

private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
};

// The low nibble of a failing fate byte indexes this table; 0xF3 gives EAGAIN.
constexpr int kErrnos[16] = {EIO,       EINVAL, EBUSY,  EAGAIN, ENODEV, ENOMEM, EPIPE, EINTR,
                             ETIMEDOUT, ENOTTY, EFAULT, EPERM,  ENOSPC, ENXIO,  EBADF, ERANGE};

// Holds the scripted driver's state. storage holds the buffer bytes. queued holds the indices the
// client handed in, done the filled ones waiting to be dequeued. trigger() moves indices from
// queued to done.
struct Driver {
    explicit Driver(Tape& t) : tape(t) {}

    Tape& tape;
    bool kova310 = false;
    uint32_t width = 0, height = 0;
    std::set<int> open;
    std::map<uint32_t, int32_t> controls{{kFrequencyId, 10000000}};
    std::vector<std::vector<uint8_t>> storage;  // one per requested buffer
    uint32_t granted = 0;
    std::deque<uint32_t> queued, done;
    std::set<const void*> mapped;
    bool streaming = false;
    uint32_t frames = 0;

    // The fate of the next call: 0 behave, 1 odd answer, -errno fail.
    int fate() {
        const uint8_t b = tape.byte();
        if (b >= 0xF0) return -kErrnos[b & 0x0F];
        return b >= 0xE0 ? 1 : 0;
    }
    // Width is taken modulo 65 and height modulo 49 by the callers, so a zero-sized image is
    // possible.
    uint32_t geometry(uint8_t b, uint32_t limit) const { return b % limit; }
    size_t imageBytes() const { return size_t{width} * height * 2; }

    // One tape byte seeds the whole buffer. 0 makes every pixel 0, 0xFF makes every pixel 0xFFFF,
    // and any other seed gives a pattern that depends on the pixel index and the frame count. An
    // odd trailing byte is left as it was.
    void fill(std::vector<uint8_t>& buffer) {
        const uint8_t seed = tape.byte();
        for (size_t i = 0; i + 1 < buffer.size(); i += 2) {
            uint16_t v;
            if (seed == 0) {
                v = 0;
            } else if (seed == 0xFF) {
                v = 0xFFFF;
            } else {
                v = static_cast<uint16_t>(((i / 2 + frames) * 2654435761u ^ seed * 40503u) >> 9);
            }
            std::memcpy(&buffer[i], &v, 2);
        }
        ++frames;
    }

    // An acquisition value of 1 fills one buffer, 2 fills twelve, and anything else, including the
    // unset 0, fills four. Filling stops early if streaming ends or the queue empties.
    void trigger() {
        const int32_t type = controls[kAcquisitionId];
        const int count = type == 1 ? 1 : type == 2 ? 12 : 4;
        for (int k = 0; k < count && streaming && !queued.empty(); ++k) {
            const uint32_t index = queued.front();
            queued.pop_front();
            fill(storage[index]);
            done.push_back(index);
        }
    }

    int videoIoctl(unsigned long request, void* arg, int f) {
        switch (request) {
            // An odd answer picks a new geometry. This also changes the buffer size that later
            // requests are given.
            case VIDIOC_G_FMT: {
                if (f == 1) {
                    width = geometry(tape.byte(), 65);
                    height = geometry(tape.byte(), 49);
                }
                auto* fmt = static_cast<v4l2_format*>(arg);
                fmt->fmt.pix.width = width;
                fmt->fmt.pix.height = height;
                fmt->fmt.pix.bytesperline = width * 2;
                fmt->fmt.pix.sizeimage = static_cast<uint32_t>(imageBytes());
                fmt->fmt.pix.pixelformat = V4L2_PIX_FMT_Y16;
                return 0;
            }
            case VIDIOC_S_FMT:
                // One geometry: requests are adjusted to it.
                return 0;
            // Refused while streaming. An odd answer grants one buffer fewer than asked, and a
            // count of 0 frees them all. Each buffer is sized to the current image.
            case VIDIOC_REQBUFS: {
                auto* req = static_cast<v4l2_requestbuffers*>(arg);
                if (streaming) return -EBUSY;
                storage.clear();
                queued.clear();
                done.clear();
                granted = f == 1 && req->count > 0 ? req->count - 1 : req->count;
                storage.assign(granted, {});
                for (auto& s : storage) s.resize(imageBytes());
                return 0;
            }
            // An odd answer shrinks the buffer to 1 byte, 3 bytes or half the image; table entries
            // 0 and 3 both mean half. The offset is index * 4096, which dMmap divides back into
            // the index.
            case VIDIOC_QUERYBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (buf->index >= granted) return -EINVAL;
                if (f == 1) {
                    static const size_t lengths[4] = {0, 1, 3, 0};
                    size_t len = lengths[tape.byte() & 3];
                    if (len == 0) len = imageBytes() / 2;
                    storage[buf->index].assign(len, 0);
                }
                buf->length = static_cast<uint32_t>(storage[buf->index].size());
                buf->m.offset = buf->index * 4096u;
                return 0;
            }
            // An index already in the queue is refused; one waiting in done is not checked.
            case VIDIOC_QBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (buf->index >= granted) return -EINVAL;
                for (uint32_t q : queued)
                    if (q == buf->index) return -EINVAL;
                queued.push_back(buf->index);
                return 0;
            }
            // Returns EAGAIN when nothing is filled. An odd answer gives the client an unknown
            // index, zero bytes, too many bytes or half the bytes.
            case VIDIOC_DQBUF: {
                auto* buf = static_cast<v4l2_buffer*>(arg);
                if (!streaming) return -EINVAL;
                if (done.empty()) return -EAGAIN;
                buf->index = done.front();
                done.pop_front();
                buf->bytesused = static_cast<uint32_t>(storage[buf->index].size());
                if (f == 1) {
                    switch (tape.byte() & 3) {
                        case 0: buf->index = 200; break;  // unknown to the client
                        case 1: buf->bytesused = 0; break;
                        case 2: buf->bytesused = buf->bytesused * 2 + 9; break;  // past the mapping
                        default: buf->bytesused /= 2; break;
                    }
                }
                return 0;
            }
            // Streaming needs at least one granted buffer.
            case VIDIOC_STREAMON:
                if (granted == 0) return -EINVAL;
                streaming = true;
                return 0;
            // Drops every queued and filled buffer, so buffers must be queued again before the
            // next trigger.
            case VIDIOC_STREAMOFF:
                streaming = false;
                queued.clear();
                done.clear();
                return 0;
            default: return -ENOTTY;
        }
    }

    // Only a trigger value of 1 fills buffers; other trigger values are accepted and ignored. An
    // acquisition type must be 0 to 1 on kova310 and 0 to 2 otherwise. An odd read returns four
    // tape bytes as the value. Reading an unset control stores and returns 0 through map
    // operator[].
    int subdevIoctl(unsigned long request, void* arg, int f) {
        auto* c = static_cast<v4l2_control*>(arg);
        if (request == VIDIOC_S_CTRL) {
            if (c->id == kTriggerId) {
                if (c->value == 1) trigger();
                return 0;
            }
            if (c->id == kAcquisitionId && (c->value < 0 || c->value > (kova310 ? 1 : 2))) return -EINVAL;
            controls[c->id] = c->value;
            return 0;
        }
        if (request == VIDIOC_G_CTRL) {
            c->value = f == 1 ? tape.int32() : controls[c->id];
            return 0;
        }
        return -ENOTTY;
    }
};

// Set for the duration of one input; the device functions below dereference it.
Driver* g_driver = nullptr;

// Follows the system-call convention: -1 with errno set.
int fail(int err) {
    errno = err;
    return -1;
}

// The fate byte is consumed before the path is checked. A second open of the same descriptor fails
// with EBUSY.
int dOpen(const char* path, int) {
    Driver& d = *g_driver;
    const int f = d.fate();
    if (f < 0) return fail(-f);
    int fd;
    if (std::strcmp(path, kVideo) == 0) {
        fd = kVideoFd;
    } else if (std::strcmp(path, kSubdev) == 0) {
        fd = kSubdevFd;
    } else {
        return fail(ENOENT);
    }
    if (d.open.count(fd)) return fail(EBUSY);
    d.open.insert(fd);
    return fd;
}

// Takes no tape byte. Closing the video device also ends streaming and drops its buffers.
int dClose(int fd) {
    Driver& d = *g_driver;
    if (!d.open.erase(fd)) return fail(EBADF);
    if (fd == kVideoFd) {
        d.streaming = false;
        d.queued.clear();
        d.done.clear();
    }
    return 0;
}

// An unknown descriptor fails with EBADF before any tape byte is read. Otherwise the fate is drawn
// once, and an odd answer is passed on as f == 1.
int dIoctl(int fd, unsigned long request, void* arg) {
    Driver& d = *g_driver;
    if (!d.open.count(fd)) return fail(EBADF);
    const int f = d.fate();
    if (f < 0) return fail(-f);
    const int r = fd == kVideoFd ? d.videoIoctl(request, arg, f) : d.subdevIoctl(request, arg, f);
    return r < 0 ? fail(-r) : r;
}

// Hands back the driver's own vector storage, so the client reads the bytes fill() wrote. The
// length must be 1 to the buffer's current size, and mapped tracks each live mapping.
void* dMmap(void*, size_t length, int, int, int fd, off_t offset) {
    Driver& d = *g_driver;
    const size_t index = static_cast<size_t>(offset) / 4096u;
    const int f = d.fate();
    if (f < 0 || fd != kVideoFd || index >= d.storage.size() || length == 0 || length > d.storage[index].size()) {
        errno = f < 0 ? -f : EINVAL;
        return MAP_FAILED;
    }
    void* p = d.storage[index].data();
    FUZZ_CHECK(d.mapped.insert(p).second);  // mapped twice without an unmap
    return p;
}

// The length argument is ignored; only the address must match a live mapping.
int dMunmap(void* addr, size_t) {
    FUZZ_CHECK(g_driver->mapped.erase(addr) == 1);  // unmapping what was never mapped
    return 0;
}

// Reads its own byte instead of calling fate(), so 0xE0 to 0xEF behave here. For 0xF0 and up, the
// low two bits pick a time-out, EINTR, POLLERR, or POLLHUP | POLLERR.
int dPoll(struct pollfd* fds, nfds_t n, int) {
    Driver& d = *g_driver;
    FUZZ_CHECK(n == 1 && fds[0].fd == kVideoFd);
    const uint8_t b = d.tape.byte();
    fds[0].revents = 0;
    if (b >= 0xF0) {
        switch (b & 3) {
            case 0: return 0;
            case 1: return fail(EINTR);
            case 2: fds[0].revents = POLLERR; return 1;
            default: fds[0].revents = POLLHUP | POLLERR; return 1;
        }
    }
    // Never sleeps: nothing done is an immediate time-out.
    if (d.done.empty()) return 0;
    fds[0].revents = POLLIN;
    return 1;
}

// Installed with setDeviceIO, so the V4L2 layer reaches these functions instead of the system
// calls.
const tpx::platform::DeviceIO kScript{dOpen, dClose, dIoctl, dMmap, dMunmap, dPoll};

// A non-zero result reports 0.0 degrees along with that result.
class ScriptedTemperature : public TempSensorIF {
public:
    ScriptedTemperature(float c, int r) : celsius_(c), result_(r) {}
    int getTemperature(float& celsius) const override {
        celsius = result_ == 0 ? celsius_ : 0.0f;
        return result_;
    }

private:
    float celsius_;
    int result_;
};

volatile unsigned g_sink;

// Reads every byte so that an image shorter than it claims shows up under a memory checker; a null
// image is skipped.
template <typename T>
void touch(const std::shared_ptr<Image<T>>& image) {
    if (!image) return;
    unsigned sum = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(image->data);
    for (size_t i = 0; i < image->byteSize(); ++i) sum += bytes[i];
    g_sink = sum;
}

// Looks only at a sink with a finished frame. Clearing frameReady means the next check sees only
// newer frames. Distance, amplitude and phase must all exist and share one size.
template <size_t N>
void checkDistanceSink(DistAmpSink<N>& sink) {
    std::lock_guard<std::mutex> lock(sink.mutex);
    if (!sink.frameReady) return;
    sink.frameReady = false;
    FUZZ_CHECK(sink.distance && sink.amplitude && sink.phase);
    FUZZ_CHECK(sameSize(*sink.distance, *sink.amplitude) && sameSize(*sink.distance, *sink.phase));
    touch(sink.distance);
    touch(sink.amplitude);
    touch(sink.phase);
    for (auto& d : sink.dcs) touch(d);
}

// Grayscale and DCS sinks are reset and read whether or not a frame is ready; touch skips the null
// images.
void checkSinks(CameraSinks& sinks) {
    checkDistanceSink(sinks.distAmp);
    checkDistanceSink(sinks.hdr);
    {
        std::lock_guard<std::mutex> lock(sinks.grayscale.mutex);
        sinks.grayscale.frameReady = false;
        touch(sinks.grayscale.grayscale);
    }
    std::lock_guard<std::mutex> lock(sinks.dcs.mutex);
    sinks.dcs.frameReady = false;
    for (auto& d : sinks.dcs.dcs) touch(d);
}

// Bit i of the byte sets filters[i]; 0x05 enables the median and temporal filters.
void applyFilters(Pipeline& p, uint8_t bits) {
    const ControlID filters[8] = {ControlID::MEDIAN_FILTER_ENABLE,         ControlID::AVERAGE_FILTER_ENABLE,
                                  ControlID::TEMPORAL_FILTER_ENABLE,       ControlID::KALMAN_FILTER_ENABLE,
                                  ControlID::EDGE_FILTER_ENABLE,           ControlID::INTERFERENCE_DETECTION_ENABLE,
                                  ControlID::INTERFERENCE_ENABLE_LATCHING, ControlID::ENABLE_PHASE_ERROR_COMPENSATION};
    for (int i = 0; i < 8; ++i) p.setControl(filters[i], (bits >> i) & 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    return 0;
}

// The first bytes are setup, filters, width, height, stream lengths, temperature kind and four
// temperature bytes; all later bytes feed the driver calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tape tape(data, size);
    Driver driver(tape);
    g_driver = &driver;
    // Installed before the sensor is acquired, so the very first open already goes through the
    // script.
    tpx::platform::setDeviceIO(&kScript);

    const uint8_t setup = tape.byte();
    const uint8_t filters = tape.byte();
    // Setup bit 0 picks the chip, bits 1-2 the mode and bit 3 rolling mode.
    driver.kova310 = setup & 1;
    driver.width = driver.geometry(tape.byte(), 65);
    driver.height = driver.geometry(tape.byte(), 49);
    const uint8_t lengths = tape.byte();
    const uint8_t temperatureKind = tape.byte();
    // Only the low 16 bits count, scaled by 10. Bytes 0x64 0x00 give 100 * 10 = 1000, which is 1.0
    // degree once divided by 1000 below.
    const int32_t millidegrees = static_cast<int16_t>(tape.int32()) * 10;
    static const uint8_t kModes[4] = {0, 1, 2, 4};
    // Setup 0b0110 gives index 3, so mode 4.
    const uint8_t mode = kModes[(setup >> 1) & 3];
    const bool rolling = setup & 8;

    {
        // Sinks outlive the pipeline, as in the camera.
        DistAmpSink<4> distAmp;
        DistAmpSink<12> hdr;
        GrayscaleSink gray;
        DcsSink<4> dcs;
        CameraSinks sinks{distAmp, hdr, gray, dcs};

        std::unique_ptr<VideoDeviceIF> device = V4l2Sensor::acquire(kVideo, kSubdev, driver.kova310 ? 4 : 12);
        if (device) {
            float celsius = static_cast<float>(millidegrees) / 1000.0f;
            if ((temperatureKind & 3) == 1) celsius = 1e11f;  // the largest text a reading can hold
            if ((temperatureKind & 3) == 2) celsius = -1e11f;
            // Kind 3 makes every temperature reading fail with -1.
            const int result = (temperatureKind & 3) == 3 ? -1 : 0;
            auto temperature = std::make_unique<ScriptedTemperature>(celsius, result);
            std::unique_ptr<KOVASensorSourceIF> source;
            if (driver.kova310) {
                source = std::make_unique<KOVA310Source>(std::move(device), std::move(temperature), 4);
            } else {
                source = std::make_unique<KOVA320Source>(std::move(device), std::move(temperature), 4);
            }
            std::unique_ptr<Pipeline> pipeline;
            // A failed creation must leave the pointer empty, which the else branch checks.
            if (createPipeline(mode, *source, sinks, pipeline) == 0) {
                applyFilters(*pipeline, filters);
                pipeline->setControl(
                    mode == 2 ? ControlID::ENABLE_HDR_ROLLING_MODE : ControlID::ENABLE_DCS_ROLLING_MODE, rolling);
                // lengths 0x0E gives 14 % 3 = 2, so three streams, and (14 >> 2) % 4 = 3, so four
                // frames per stream.
                const int streams = 1 + lengths % 3;
                for (int s = 0; s < streams; ++s) {
                    // The gate byte is consumed either way; only 0xF0 and up go on to set a
                    // frequency from the next four bytes.
                    if (tape.byte() >= 0xF0) pipeline->setControl(ControlID::MODULATION_FREQUENCY_HZ, tape.int32());
                    const unsigned long count = 1 + (lengths >> 2) % 4;
                    // Starting and stopping must succeed and end with no stream running, whatever
                    // the driver does.
                    FUZZ_CHECK(pipeline->startStream(count) == 0);
                    FUZZ_CHECK(pipeline->stopStream(false) == 0);
                    FUZZ_CHECK(!pipeline->isStreaming());
                    checkSinks(sinks);
                }
            } else {
                FUZZ_CHECK(!pipeline);
            }
            // The pipeline goes first, while the source it was built on still exists; the sinks
            // outlive both through the enclosing scope.
            pipeline.reset();
            source.reset();
        }
    }
    // Whatever happened, nothing of the device is left behind.
    FUZZ_CHECK(driver.open.empty());
    // Every mapping must have been unmapped.
    FUZZ_CHECK(driver.mapped.empty());
    // Both are cleared so no later device call reaches this stack-allocated Driver after it is
    // gone.
    tpx::platform::setDeviceIO(nullptr);
    g_driver = nullptr;
    return 0;
}
