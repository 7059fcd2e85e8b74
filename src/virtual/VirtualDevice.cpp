/*
 * Emulates a V4L2 capture device and its control subdevice inside the process. Installing a Device
 * swaps the platform device-call table for one that sends open, close, ioctl, mmap and poll on the
 * configured paths to Device methods, and passes every other descriptor to libc. All device state
 * is guarded by the single registry mutex. Its condition variable is notified on each change, so
 * blocking DQBUF, poll and the worker thread re-check their conditions. Setting the trigger
 * control captures frames from the frame source and schedules them with due times. pump, called
 * either directly or from the worker thread, copies due frames into queued memfd-backed buffers
 * and signals the video eventfd.
 */
#include "virtual/VirtualDevice.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unordered_map>

#include <linux/videodev2.h>

#include "framework/platform/logging.h"
#include "framework/platform/system.h"

namespace kova::vcam {
namespace {

using Clock = std::chrono::steady_clock;

// Adds the calling thread's CPU time over its lifetime to `total` (guarded by the
// registry mutex, which every emulation step holds).
class ThreadCpuMeter {
public:
    // now() returns 0 when the clock read fails, and the destructor's start_ != 0 test then skips
    // accumulation.
    explicit ThreadCpuMeter(uint64_t& total) : total_(total), start_(now()) {}
    ~ThreadCpuMeter() {
        const uint64_t end = now();
        // Requiring end > start_ also ignores a failed end reading. Example: start 1,000,000 ns
        // and end 1,250,000 ns add 250,000 ns to the total.
        if (start_ != 0 && end > start_) total_ += end - start_;
    }
    ThreadCpuMeter(const ThreadCpuMeter&) = delete;
    ThreadCpuMeter& operator=(const ThreadCpuMeter&) = delete;

private:
    static uint64_t now() {
        timespec ts{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
        // Example: 2 s and 500 ns become 2,000,000,500 ns.
        return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    }
    uint64_t& total_;
    uint64_t start_;
};

// Caps the count accepted by REQBUFS; a request for 40 buffers is reduced to 32 and written back.
constexpr uint32_t kMaxBuffers = 32;
// trigger drops the oldest pending frames beyond this count, advancing sequence_ and dropped_ for
// each one.
constexpr size_t kMaxPending = 240;  // frames

// One entry per descriptor handed out by vOpen. nonblocking is taken from the open flags only, so
// later calls always use that snapshot.
struct OpenFile {
    std::shared_ptr<Device> device;
    Node node;
    bool nonblocking;
};

// Every installed device and every open file of one, under one lock. Deliberately
// leaked: a streaming thread may still call in while statics are destroyed.
struct Registry {
    // Guards the registry and every field of every Device; all driver entry points run with it
    // held.
    std::mutex mutex;
    std::condition_variable changed;  // any device state change; waiters re-check
    std::vector<std::shared_ptr<Device>> devices;
    // Keyed by descriptor number, which is a duplicate of the device's eventfd.
    std::unordered_map<int, OpenFile> files;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Purely lexical, with no filesystem access, so "a/./b" and "a//b" both match "a/b", but a symlink
// does not match its target.
std::string normalise(const char* path) { return std::filesystem::path(path).lexically_normal().string(); }

// Turns the negative-errno convention of Device methods into libc's -1 plus errno.
int fail(int err) {
    errno = err;
    return -1;
}

// --- the device-call table ----------------------------------------------------------

int vOpen(const char* path, int flags) {
    const auto& libc = tpx::platform::libcDeviceIO();
    if (!path) return fail(EFAULT);
    const std::string p = normalise(path);
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    // The normalised path is compared with each device's video path, then its subdev path; the
    // first device that matches handles the open.
    for (const auto& dev : reg.devices) {
        Node node;
        if (p == dev->config().videoPath) {
            node = Node::Video;
        } else if (p == dev->config().subdevPath) {
            node = Node::Subdev;
        } else {
            continue;
        }
        // Device::open returns a new descriptor or a negative errno.
        const int fd = dev->open(node, flags);
        if (fd < 0) {
            lock.unlock();
            return fail(-fd);
        }
        // Overwrites any stale entry with the same number, so later calls on this descriptor reach
        // the device.
        reg.files[fd] = OpenFile{dev, node, (flags & O_NONBLOCK) != 0};
        return fd;
    }
    // The lock is released before the libc call so an ordinary open never runs under the registry
    // mutex; libc gets the path as given, not normalised.
    lock.unlock();
    const int fd = libc.open(path, flags);
    if (fd >= 0) {
        // A number we once handed out is now someone else's file.
        std::lock_guard<std::mutex> relock(reg.mutex);
        reg.files.erase(fd);
    }
    return fd;
}

int vClose(int fd) {
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        auto it = reg.files.find(fd);
        if (it != reg.files.end()) {
            // release acts only if this descriptor owns the buffers; the entry is erased
            // afterwards, so the descriptor no longer routes to the device.
            it->second.device->release(fd);
            reg.files.erase(it);
        }
    }
    // Notified outside the lock so blocked DQBUF and poll callers re-check. The descriptor itself,
    // an eventfd duplicate, is closed through libc in every case.
    reg.changed.notify_all();
    return tpx::platform::libcDeviceIO().close(fd);
}

int vIoctl(int fd, unsigned long request, void* arg) {
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    auto it = reg.files.find(fd);
    if (it == reg.files.end()) {
        lock.unlock();
        return tpx::platform::libcDeviceIO().ioctl(fd, request, arg);
    }
    OpenFile file = it->second;  // the entry may go while a blocking call waits
    // The lock is passed down because DQBUF may wait on the condition variable with it. The result
    // is a negative errno or a non-negative value.
    const int r = file.device->ioctl(fd, file.node, file.nonblocking, request, arg, lock);
    lock.unlock();
    return r < 0 ? fail(-r) : r;
}

void* vMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    auto it = reg.files.find(fd);
    if (it == reg.files.end()) {
        lock.unlock();
        return tpx::platform::libcDeviceIO().mmap(addr, length, prot, flags, fd, offset);
    }
    int memfd = -1;
    // takeFault yields a positive errno, which is negated here so r follows the same
    // negative-errno form as mmapCheck.
    int r = -it->second.device->takeFault(Device::kMmapCall, 0);
    if (r == 0) {
        // Only the video node has buffers, so mapping the subdev gives ENODEV.
        r = it->second.node == Node::Video ? it->second.device->mmapCheck(length, prot, flags, offset, memfd) : -ENODEV;
    }
    if (r < 0) {
        lock.unlock();
        errno = -r;
        return MAP_FAILED;
    }
    // Mapped while locked, so the buffers cannot be freed in between.
    return ::mmap(addr, length, prot, flags, memfd, offset);
}

// Buffers are ordinary shared mappings of a memfd, so unmapping needs no device involvement.
int vMunmap(void* addr, size_t length) { return tpx::platform::libcDeviceIO().munmap(addr, length); }

// If no descriptor in the set belongs to a device, the whole call goes to libc. Otherwise each
// round computes device events under the lock. Foreign descriptors are polled through libc in
// short slices with the lock released. A set made only of device descriptors instead sleeps on the
// condition variable until a change or the deadline.
int vPoll(struct pollfd* fds, nfds_t nfds, int timeoutMs) {
    const auto& libc = tpx::platform::libcDeviceIO();
    // A null array is accepted when nfds is 0.
    if (!fds && nfds) return fail(EFAULT);
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    std::vector<nfds_t> foreign;
    bool ours = false;
    for (nfds_t i = 0; i < nfds; ++i) {
        if (fds[i].fd < 0) continue;
        if (reg.files.count(fds[i].fd)) {
            ours = true;
        } else {
            foreign.push_back(i);
        }
    }
    if (!ours) {
        lock.unlock();
        return libc.poll(fds, nfds, timeoutMs);
    }
    // A negative timeout waits forever, and the deadline is then unused.
    const bool forever = timeoutMs < 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    std::vector<struct pollfd> others(foreign.size());
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < nfds; ++i) {
            // revents is cleared on every round so results from an earlier round are not counted
            // again.
            fds[i].revents = 0;
            if (fds[i].fd < 0) continue;
            auto it = reg.files.find(fds[i].fd);
            if (it == reg.files.end()) continue;
            fds[i].revents = it->second.device->pollEvents(it->second.node, fds[i].events);
            if (fds[i].revents) ++ready;
        }
        if (!foreign.empty()) {
            // Mixed sets: poll the other descriptors in short slices.
            for (size_t j = 0; j < foreign.size(); ++j) others[j] = {fds[foreign[j]].fd, fds[foreign[j]].events, 0};
            lock.unlock();
            // The slice is 0 when something is already ready, otherwise 5 ms, and never longer
            // than the time left. Example: with 3 ms left the slice is 3; once the deadline has
            // passed, left is negative and the slice is 0.
            int slice = ready ? 0 : 5;
            if (!forever) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                slice = std::max(0, std::min<int>(slice, static_cast<int>(left.count())));
            }
            const int r = libc.poll(others.data(), others.size(), slice);
            // errno is saved before relocking so the error reported is poll's own.
            const int err = errno;
            lock.lock();
            if (r < 0) return fail(err);
            for (size_t j = 0; j < foreign.size(); ++j) {
                fds[foreign[j]].revents = others[j].revents;
                if (others[j].revents) ++ready;
            }
        }
        // ready counts descriptors with nonzero revents, as poll's return value does.
        if (ready) return ready;
        if (!forever && Clock::now() >= deadline) return 0;
        // Mixed sets loop without waiting, because the libc slice already paces them.
        if (foreign.empty()) {
            if (forever) {
                reg.changed.wait(lock);
            } else {
                reg.changed.wait_until(lock, deadline);
            }
        }
    }
}

// Aggregate-initialised in the member order of DeviceIO; install points the platform at this
// table.
const tpx::platform::DeviceIO kVirtualIO{vOpen, vClose, vIoctl, vMmap, vMunmap, vPoll};

// Feeds v4l2_buffer timestamps, which are flagged as monotonic. Example: 250,000,999 ns becomes
// tv_usec 250000, so the remainder is truncated.
timeval monotonicNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    timeval tv{};
    tv.tv_sec = ts.tv_sec;
    tv.tv_usec = ts.tv_nsec / 1000;
    return tv;
}

}  // namespace

// The two driver-only controls come first, followed by each library control row that has a driver
// id, except the acquisition-mode row. Only the acquisition type is a menu. Its maximum is 1 for
// one model and 2 for the other, which decides whether trigger can select the HDR type 2.
std::vector<DriverControl> controlTable(TOFSensor model) {
    // The acquisition type is the driver's own menu, not the library's modes; the
    // trigger has no public control.
    const int32_t maxType = model == TOFSensor::kova310 ? 1 : 2;
    std::vector<DriverControl> table = {
        {kCidAcquisitionType, "Acquisition Type", 0, maxType, 1, 0, true},
        {kCidTrigger, "Shutter Trigger", 0, 1, 1, 0, false},
    };
    for (const auto& row : kova_detail::kControlRows) {
        if (row.driverId == 0 || row.id == ControlID::ACQUISITION_MODE) continue;
        table.push_back({row.driverId, row.name, row.minimum, row.maximum, row.step, row.defaultValue, false});
    }
    return table;
}

// Wraps the sensor model in a SceneSource and delegates to the frame-source constructor.
Device::Device(const DeviceConfig& config, std::shared_ptr<SensorModel> sensor)
    : Device(config, std::make_shared<SceneSource>(std::move(sensor))) {}

Device::Device(const DeviceConfig& config, std::shared_ptr<FrameSource> source)
    : cfg_(config), source_(std::move(source)), controls_(controlTable(config.model)) {
    // Every control starts at its default, so G_CTRL and trigger always read a defined value.
    for (const auto& s : controls_) values_[s.id] = s.defaultValue;
    frameWidth_ = source_->driverWidth();
    frameHeight_ = source_->driverHeight();
    // Y16 uses 2 bytes per pixel. Example: 320×240 gives 153,600 bytes.
    imageSize_ = frameWidth_ * frameHeight_ * 2;
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages so every buffer's mmap offset is page aligned. Example: 153,600
    // bytes with 4096-byte pages becomes 38 pages, or 155,648 bytes.
    bufferStride_ = (imageSize_ + page - 1) / page * page;
    // In semaphore mode each delivered frame adds 1 and each DQBUF reads 1, so the counter tracks
    // done_. The subdev eventfd is never written.
    videoEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    subdevEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without a frame time there is no worker thread; trigger and setLateFrames then call pump
    // synchronously.
    if (cfg_.frameTimeMs > 0) worker_ = std::thread([this] { workerLoop(); });
}

Device::~Device() {
    // stopping_ is set under the lock and followed by a notify so the worker's wait wakes and
    // exits. Joining happens before freeing so the worker no longer touches the buffers.
    if (worker_.joinable()) {
        {
            std::lock_guard<std::mutex> lock(registry().mutex);
            stopping_ = true;
        }
        registry().changed.notify_all();
        worker_.join();
    }
    // The lock is held while freeing because every other reader of buffers and eventfds holds it
    // too.
    std::lock_guard<std::mutex> lock(registry().mutex);
    freeBuffers();
    closeEventFds();
}

void Device::closeEventFds() {
    if (videoEvent_ >= 0) ::close(videoEvent_);
    if (subdevEvent_ >= 0) ::close(subdevEvent_);
    videoEvent_ = subdevEvent_ = -1;
}

// Each install appends the device and points the platform at the same virtual table.
void Device::install(const std::shared_ptr<Device>& device) {
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    reg.devices.push_back(device);
    tpx::platform::setDeviceIO(&kVirtualIO);
}

void Device::uninstall(const std::shared_ptr<Device>& device) {
    Registry& reg = registry();
    {
        std::lock_guard<std::mutex> lock(reg.mutex);
        // Every registry entry for this device is removed.
        reg.devices.erase(std::remove(reg.devices.begin(), reg.devices.end(), device), reg.devices.end());
        // Files a client still holds fall back to libc on their descriptors (eventfd
        // duplicates): calls fail, close works. The descriptors stay the client's.
        for (auto it = reg.files.begin(); it != reg.files.end();) {
            it = it->second.device == device ? reg.files.erase(it) : std::next(it);
        }
        // unplugged_ is set and streaming stopped before the notify, so a waiting DQBUF returns
        // ENODEV. Once no devices remain, setDeviceIO is handed a null table.
        device->unplugged_ = true;
        device->stopStreaming();
        if (reg.devices.empty()) tpx::platform::setDeviceIO(nullptr);
    }
    reg.changed.notify_all();
}

// --- fault injection and counters (application thread) ------------------------------

void Device::failCall(unsigned long request, int err, int skip, int count, uint32_t controlId) {
    // Rules with a non-positive err or count are ignored, and a negative skip counts as 0. Rules
    // are appended, so earlier rules are matched first.
    if (err <= 0 || count <= 0) return;
    std::lock_guard<std::mutex> lock(registry().mutex);
    faultRules_.push_back({request, controlId, std::max(0, skip), count, err});
}

void Device::clearFaults() {
    std::lock_guard<std::mutex> lock(registry().mutex);
    faultRules_.clear();
}

void Device::clearFaults(unsigned long request) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    faultRules_.erase(std::remove_if(faultRules_.begin(), faultRules_.end(),
                                     [&](const FaultRule& rule) { return rule.request == request; }),
                      faultRules_.end());
}

uint64_t Device::injectedFaults() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return faultsInjected_;
}

// Called with the lock held. The first rule with calls left that matches the request and the
// control (controlId 0 matches any control) decides the outcome. A skipping rule lets the call
// pass without consulting later rules. Example: skip 2, count 1 lets calls 1 and 2 pass, fails
// call 3 with err, and lets call 4 pass.
int Device::takeFault(unsigned long request, uint32_t controlId) {
    for (auto& rule : faultRules_) {
        if (rule.request != request || rule.count <= 0) continue;
        if (rule.controlId != 0 && rule.controlId != controlId) continue;
        if (rule.skip > 0) {
            --rule.skip;
            return 0;
        }
        --rule.count;
        ++faultsInjected_;
        return rule.err;
    }
    return 0;
}

void Device::setLateFrames(bool late) {
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        late_ = late;
        // In synchronous mode no worker exists, so clearing late_ delivers the held-back frames
        // that are now due at once.
        if (!late_ && cfg_.frameTimeMs == 0) pump();
    }
    registry().changed.notify_all();
}

void Device::setShortFrames(bool shortFrames) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    short_ = shortFrames;
}

// A nonzero value overrides bytesused on later deliveries and takes precedence over short frames;
// 0 restores the default.
void Device::setFrameBytesUsed(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    bytesUsed_ = bytes;
}

// Changes only the length reported by the buffer ioctls. A nonzero value is capped at
// bufferStride_; 0 reports imageSize_.
void Device::setBufferLength(uint32_t bytes) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    bufferLength_ = bytes;
}

// While on, the video node polls as POLLERR whatever the stream state.
void Device::setPollError(bool on) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    pollError_ = on;
}

// Skips range checks, source validation and the trigger action that setControl applies.
void Device::forceControl(uint32_t id, int32_t value) {
    std::lock_guard<std::mutex> lock(registry().mutex);
    values_[id] = value;
}

bool Device::streaming() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return streaming_;
}

uint32_t Device::bufferCount() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return static_cast<uint32_t>(buffers_.size());
}

// Unlike uninstall, the device stays registered and its descriptors still route to it. Every call
// then returns ENODEV, poll reports POLLERR|POLLHUP, and pending frames are discarded.
void Device::unplug() {
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        unplugged_ = true;
        pending_.clear();
    }
    registry().changed.notify_all();
}

uint64_t Device::triggerCount() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return triggers_;
}

uint64_t Device::droppedFrames() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return dropped_;
}

uint64_t Device::deliveredFrames() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return delivered_;
}

uint64_t Device::emulationCpuNs() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return emulationCpuNs_;
}

// exposures_ keeps only the last 64 first-integration times, recorded by trigger.
uint32_t Device::lastExposureUs() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return exposures_.empty() ? 0 : exposures_.back();
}

std::vector<uint32_t> Device::exposureHistory() const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    return {exposures_.begin(), exposures_.end()};
}

// An unknown id reads as 0.
int Device::control(uint32_t id) const {
    std::lock_guard<std::mutex> lock(registry().mutex);
    auto it = values_.find(id);
    return it == values_.end() ? 0 : it->second;
}

// --- driver entry points (registry lock held) ---------------------------------------

int Device::open(Node node, int /*flags*/) {
    // Open goes through three checks: the unplug state, then an injected fault, then stat on the
    // configured path, which gives ENOENT if no such file exists. The descriptor returned is a
    // CLOEXEC duplicate of the node's eventfd, so each open gets a distinct real number.
    if (unplugged_) return -ENODEV;
    if (const int err = takeFault(kOpenCall, 0)) return -err;
    struct stat st {};
    const std::string& path = node == Node::Video ? cfg_.videoPath : cfg_.subdevPath;
    if (::stat(path.c_str(), &st) != 0) return -ENOENT;
    const int fd = fcntl(node == Node::Video ? videoEvent_ : subdevEvent_, F_DUPFD_CLOEXEC, 0);
    return fd < 0 ? -errno : fd;
}

void Device::release(int fd) {
    // Closing the queue's owner ends its stream and frees its buffers.
    if (fd != owner_) return;
    // Closing a descriptor that does not own the buffers leaves streaming and the buffers
    // untouched.
    stopStreaming();
    freeBuffers();
}

// The control id is read before the fault check so a rule can target one control. Because the
// null-arg test comes after the fault check, an injected fault also fails a call made with a null
// arg.
int Device::ioctl(int fd, Node node, bool nonblocking, unsigned long request, void* arg, Lock& lock) {
    if (unplugged_) return -ENODEV;
    uint32_t controlId = 0;
    if ((request == VIDIOC_S_CTRL || request == VIDIOC_G_CTRL) && arg) controlId = static_cast<v4l2_control*>(arg)->id;
    if (const int err = takeFault(request, controlId)) return -err;
    if (!arg) return -EFAULT;
    return node == Node::Video ? videoIoctl(fd, nonblocking, request, arg, lock) : subdevIoctl(request, arg);
}

const DriverControl* Device::findControl(uint32_t id) const {
    for (const auto& s : controls_) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// Out-of-range menu values are rejected with EINVAL. Integer values are clamped and written back
// through the reference. Example: with a range of 0..1000, a value of 1500 is stored as 1000, and
// the caller sees 1000. The source may still refuse the value, in which case nothing is stored. A
// trigger value of 1 is checked against the current acquisition type and fires trigger.
int Device::setControl(uint32_t id, int32_t& value) {
    const DriverControl* info = findControl(id);
    if (!info) return -EINVAL;
    if (info->menu) {
        if (value < info->minimum || value > info->maximum) return -EINVAL;
    } else {
        value = std::clamp(value, info->minimum, info->maximum);
    }
    const int refused = id != kCidTrigger ? source_->checkControl(id, value)
                        : value == 1      ? source_->checkTrigger(values_[kCidAcquisitionType])
                                          : 0;
    if (refused != 0) return refused;
    values_[id] = value;
    if (id == kCidTrigger && value == 1) trigger();
    return 0;
}

int Device::subdevIoctl(unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_S_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            return setControl(c->id, c->value);
        }
        case VIDIOC_G_CTRL: {
            auto* c = static_cast<v4l2_control*>(arg);
            if (!findControl(c->id)) return -EINVAL;
            // The stored value is returned, and reportControl is then given the caller's field.
            c->value = values_[c->id];
            source_->reportControl(c->id, c->value);
            return 0;
        }
        case VIDIOC_QUERYCTRL: {
            auto* q = static_cast<v4l2_queryctrl*>(arg);
            const DriverControl* info = findControl(q->id);
            if (!info) return -EINVAL;
            // The struct is cleared so reserved fields and unused flags read as zero.
            std::memset(q, 0, sizeof *q);
            q->id = info->id;
            q->type = info->menu ? V4L2_CTRL_TYPE_MENU : V4L2_CTRL_TYPE_INTEGER;
            std::snprintf(reinterpret_cast<char*>(q->name), sizeof q->name, "%s", info->name);
            q->minimum = info->minimum;
            q->maximum = info->maximum;
            q->step = info->step;
            q->default_value = info->defaultValue;
            // Marked execute-on-write because each write of 1 fires a capture.
            if (info->id == kCidTrigger) q->flags = V4L2_CTRL_FLAG_EXECUTE_ON_WRITE;
            return 0;
        }
        default: return -ENOTTY;
    }
}

int Device::videoIoctl(int fd, bool nonblocking, unsigned long request, void* arg, Lock& lock) {
    // Another descriptor owns the buffers. Non-owners keep QUERYCAP, the format ioctls and
    // QUERYBUF.
    const bool busy = owner_ >= 0 && owner_ != fd;
    switch (request) {
        case VIDIOC_QUERYCAP: {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::memset(cap, 0, sizeof *cap);
            const char* model = cfg_.model == TOFSensor::kova310 ? "kova310" : "kova320";
            std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof cap->driver, "cam_%s", model);
            std::snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s time-of-flight camera", model);
            std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof cap->bus_info, "platform:%s", model);
            // Encodes 1.0.0 in the kernel's major<<16 version layout.
            cap->version = (1u << 16);
            cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
            cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto* f = static_cast<v4l2_fmtdesc*>(arg);
            // Exactly one format exists, at index 0.
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || f->index != 0) return -EINVAL;
            const uint32_t index = f->index, type = f->type;
            std::memset(f, 0, sizeof *f);
            f->index = index;
            f->type = type;
            f->pixelformat = V4L2_PIX_FMT_Y16;
            std::snprintf(reinterpret_cast<char*>(f->description), sizeof f->description, "16-bit Greyscale");
            return 0;
        }
        case VIDIOC_G_FMT:
        case VIDIOC_S_FMT:
        case VIDIOC_TRY_FMT: {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
            // S_FMT is refused once buffers exist or streaming runs. All three requests return the
            // single fixed format.
            if (request == VIDIOC_S_FMT && (!buffers_.empty() || streaming_)) return -EBUSY;
            // One geometry and one pixel format: any request is adjusted to them.
            std::memset(&f->fmt.pix, 0, sizeof f->fmt.pix);
            f->fmt.pix.width = frameWidth_;
            f->fmt.pix.height = frameHeight_;
            f->fmt.pix.pixelformat = V4L2_PIX_FMT_Y16;
            f->fmt.pix.field = V4L2_FIELD_NONE;
            f->fmt.pix.bytesperline = frameWidth_ * 2;
            f->fmt.pix.sizeimage = imageSize_;
            f->fmt.pix.colorspace = V4L2_COLORSPACE_RAW;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            auto* r = static_cast<v4l2_requestbuffers*>(arg);
            if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP) return -EINVAL;
            // Existing buffers are freed first, which also clears owner_. A count of 0 only frees,
            // and a successful allocation makes this descriptor the owner.
            if (busy || streaming_) return -EBUSY;
            freeBuffers();
            r->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
            if (r->count == 0) return 0;
            r->count = std::min(r->count, kMaxBuffers);
            const int result = allocateBuffers(r->count);
            if (result == 0) owner_ = fd;
            return result;
        }
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF: {
            auto* b = static_cast<v4l2_buffer*>(arg);
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != V4L2_MEMORY_MMAP) return -EINVAL;
            if (busy && request != VIDIOC_QUERYBUF) return -EBUSY;
            int index;
            if (request == VIDIOC_DQBUF) {
                if (!streaming_) return -EINVAL;
                // wait releases the lock while sleeping. Unplug and the stream state are
                // re-checked after each wake because STREAMOFF, close or uninstall may have run
                // meanwhile.
                while (done_.empty()) {
                    if (nonblocking) return -EAGAIN;
                    registry().changed.wait(lock);
                    if (unplugged_) return -ENODEV;
                    if (!streaming_) return -EINVAL;
                }
                index = done_.front();
                done_.pop_front();
                uint64_t one;
                // Decrements the semaphore eventfd by one to match the buffer taken off done_.
                if (::read(videoEvent_, &one, sizeof one) < 0) { /* counter already drained */
                }
                buffers_[index].state = BufferSlot::Dequeued;
            } else {
                if (b->index >= buffers_.size()) return -EINVAL;
                index = static_cast<int>(b->index);
                if (request == VIDIOC_QBUF) {
                    // Only a buffer the client holds can be queued, so queueing the same index
                    // twice fails.
                    if (buffers_[index].state != BufferSlot::Dequeued) return -EINVAL;
                    buffers_[index].state = BufferSlot::Queued;
                    queued_.push_back(index);
                    // The notify lets poll re-evaluate, because an empty queue makes it report
                    // POLLERR.
                    registry().changed.notify_all();
                }
            }
            const BufferSlot& s = buffers_[index];
            std::memset(b, 0, sizeof *b);
            b->index = static_cast<uint32_t>(index);
            b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b->memory = V4L2_MEMORY_MMAP;
            b->bytesused = s.bytesused;
            b->field = V4L2_FIELD_NONE;
            b->timestamp = s.timestamp;
            b->sequence = s.sequence;
            // Same layout mmapCheck expects. Example: index 2 with a stride of 155,648 gives
            // offset 311,296.
            b->m.offset = static_cast<uint32_t>(index) * bufferStride_;
            b->length = bufferLength_ ? std::min(bufferLength_, bufferStride_) : imageSize_;
            b->flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
            if (s.state == BufferSlot::Queued) b->flags |= V4L2_BUF_FLAG_QUEUED;
            if (s.state == BufferSlot::Done) b->flags |= V4L2_BUF_FLAG_DONE;
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            // STREAMON and STREAMOFF take a pointer to the buffer type.
            const int type = *static_cast<int*>(arg);
            if (type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return -EINVAL;
            if (busy) return -EBUSY;
            if (request == VIDIOC_STREAMOFF) {
                stopStreaming();
                registry().changed.notify_all();
                return 0;
            }
            if (buffers_.empty()) return -EINVAL;
            // A repeated STREAMON changes nothing; sequence_ restarts at 0 only when streaming
            // begins.
            if (!streaming_) {
                streaming_ = true;
                sequence_ = 0;
                registry().changed.notify_all();
            }
            return 0;
        }
        default: return -ENOTTY;
    }
}

// Accepts only shared, readable mappings that start on a buffer boundary inside the allocated
// count and are at most one stride long. It returns the memfd so the caller maps the very memory
// deliver writes.
int Device::mmapCheck(size_t length, int prot, int flags, off_t offset, int& memfd) const {
    if (unplugged_) return -ENODEV;
    const int type = flags & MAP_TYPE;
    if (type != MAP_SHARED && type != MAP_SHARED_VALIDATE) return -EINVAL;
    if (!(prot & PROT_READ)) return -EINVAL;
    if (buffers_.empty() || offset < 0 || offset % bufferStride_ != 0) return -EINVAL;
    if (static_cast<size_t>(offset) / bufferStride_ >= buffers_.size()) return -EINVAL;
    if (length == 0 || length > bufferStride_) return -EINVAL;
    memfd = memfd_;
    return 0;
}

// Poll reports POLLERR while the video node is not streaming or has neither queued nor done
// buffers. With a done buffer it returns only the requested readable bits.
short Device::pollEvents(Node node, short requested) const {
    if (unplugged_) return POLLERR | POLLHUP;
    if (node == Node::Subdev) return 0;  // no events are ever raised
    if (pollError_) return POLLERR;
    if (!streaming_ || (queued_.empty() && done_.empty())) return POLLERR;
    if (!done_.empty()) return static_cast<short>(requested & (POLLIN | POLLRDNORM));
    return 0;
}

// --- buffers and streaming ----------------------------------------------------------

int Device::allocateBuffers(uint32_t count) {
    // Example: 4 buffers with a stride of 155,648 bytes give 622,592 bytes. A single memfd holds
    // all buffers; the device writes through memory_ while clients map the same file.
    memorySize_ = static_cast<size_t>(count) * bufferStride_;
    memfd_ = memfd_create("kova-vcam-buffers", MFD_CLOEXEC);
    if (memfd_ < 0) return -ENOMEM;
    if (ftruncate(memfd_, static_cast<off_t>(memorySize_)) != 0) {
        freeBuffers();
        return -ENOMEM;
    }
    void* p = ::mmap(nullptr, memorySize_, PROT_READ | PROT_WRITE, MAP_SHARED, memfd_, 0);
    if (p == MAP_FAILED) {
        freeBuffers();
        return -ENOMEM;
    }
    memory_ = static_cast<uint8_t*>(p);
    buffers_.assign(count, BufferSlot{});
    return 0;
}

void Device::freeBuffers() {
    // A client's mappings keep the old memory alive until it unmaps them.
    if (memory_) ::munmap(memory_, memorySize_);
    if (memfd_ >= 0) ::close(memfd_);
    memory_ = nullptr;
    memfd_ = -1;
    memorySize_ = 0;
    // Clearing the owner lets any descriptor request buffers next.
    owner_ = -1;
    buffers_.clear();
    queued_.clear();
    done_.clear();
    // done_ is emptied, so the eventfd counter is brought back to zero to match.
    drainEvents();
}

// Every buffer goes back to the client and pending frames are dropped. busyUntil_ is reset so the
// next trigger schedules from the current time.
void Device::stopStreaming() {
    streaming_ = false;
    for (auto& b : buffers_) b.state = BufferSlot::Dequeued;
    queued_.clear();
    done_.clear();
    pending_.clear();
    busyUntil_ = {};
    drainEvents();
}

void Device::drainEvents() {
    uint64_t v;
    while (videoEvent_ >= 0 && ::read(videoEvent_, &v, sizeof v) > 0) {
    }
}

// Builds the exposure from the current control values: type 2 uses the three HDR times, other
// types one exposure. Each captured frame is scheduled after the later of now and busyUntil_, by
// its delay when given, otherwise by one frame time. Example: with 33 ms and three frames from
// time T, frames fall due at T+33, T+66 and T+99, and busyUntil_ becomes T+99.
void Device::trigger() {
    const ThreadCpuMeter meter(emulationCpuNs_);
    ++triggers_;
    Exposure e;
    e.type = values_[kCidAcquisitionType];
    e.gain = static_cast<uint32_t>(values_[kCidGain]);
    e.frequencyHz = static_cast<uint32_t>(values_[kCidModulationFrequency]);
    if (e.type == 2) {
        e.integrationUs[0] = static_cast<uint32_t>(values_[kCidHdrTime1]);
        e.integrationUs[1] = static_cast<uint32_t>(values_[kCidHdrTime2]);
        e.integrationUs[2] = static_cast<uint32_t>(values_[kCidHdrTime3]);
    } else {
        e.integrationUs[0] = static_cast<uint32_t>(values_[kCidExposure]);
    }
    exposures_.push_back(e.integrationUs[0]);
    if (exposures_.size() > 64) exposures_.pop_front();

    std::vector<int64_t> delays;
    const std::vector<FrameBytes> frames = source_->capture(e, delays);
    const auto frameTime = std::chrono::milliseconds(cfg_.frameTimeMs);
    auto t = std::max(Clock::now(), busyUntil_);
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i < delays.size()) {
            t += std::chrono::nanoseconds(delays[i]);
        } else {
            t += frameTime;
        }
        pending_.push_back({t, frames[i]});
    }
    // Held-back frames of a long late phase are lost like an overrun sensor FIFO.
    while (pending_.size() > kMaxPending) {
        pending_.pop_front();
        // sequence_ advances for each dropped frame, so the consumer sees a gap in sequence
        // numbers.
        ++sequence_;
        ++dropped_;
    }
    busyUntil_ = t;
    // With no frame time, frames without delays are due immediately and are delivered here.
    if (cfg_.frameTimeMs == 0) pump();
    registry().changed.notify_all();
}

void Device::pump() {
    const auto now = Clock::now();
    // Stops at the first frame not yet due, keeping delivery order. late_ or an unplug holds every
    // frame back.
    while (!pending_.empty() && !late_ && !unplugged_ && pending_.front().due <= now) {
        FrameBytes f = std::move(pending_.front().frame);
        pending_.pop_front();
        deliver(f);
    }
}

void Device::deliver(const FrameBytes& frame) {
    // The sequence advances even when the frame is dropped. Example: if frame 7 finds no queued
    // buffer, the next delivered frame carries 8.
    const uint32_t seq = sequence_++;
    if (!streaming_ || queued_.empty()) {
        ++dropped_;
        return;
    }
    const int index = queued_.front();
    queued_.pop_front();
    BufferSlot& b = buffers_[index];
    // The copy is truncated to imageSize_ if the source frame is larger.
    std::memcpy(memory_ + static_cast<size_t>(index) * bufferStride_, frame.data,
                std::min<size_t>(frame.size, imageSize_));
    // Precedence is the explicit override, then half size for short frames, then full size.
    // Example: 153,600 bytes with short frames gives 76,800.
    b.bytesused = bytesUsed_ ? bytesUsed_ : short_ ? imageSize_ / 2 : imageSize_;
    b.sequence = seq;
    b.timestamp = monotonicNow();
    b.state = BufferSlot::Done;
    done_.push_back(index);
    ++delivered_;
    const uint64_t one = 1;
    if (::write(videoEvent_, &one, sizeof one) < 0) { /* counter full: poll still works through the table */
    }
    registry().changed.notify_all();
}

// Sleeps until the front frame is due or a notify arrives, then loops to re-check, since a notify
// may come from late_ changing or new frames. The meter charges pump's CPU time. The loop exits
// once the destructor sets stopping_.
void Device::workerLoop() {
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    while (!stopping_) {
        if (!pending_.empty() && !late_ && !unplugged_) {
            const auto due = pending_.front().due;
            if (Clock::now() < due) {
                reg.changed.wait_until(lock, due);
                continue;
            }
            const ThreadCpuMeter meter(emulationCpuNs_);
            pump();
        } else {
            reg.changed.wait(lock);
        }
    }
}

}  // namespace kova::vcam
