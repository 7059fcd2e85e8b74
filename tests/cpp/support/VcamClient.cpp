/*
 * A thin V4L2 client over the library's device-call table. It opens the video and subdev nodes,
 * maps buffers with allocate, queues them and starts streaming, then dequeues frames after a poll
 * and copies their words out. Mappings stay in maps until unmapAll, the destructor or the next
 * allocate. Every call reports 0 or an errno value.
 */
#include "support/VcamClient.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/mman.h>

#include "framework/platform/system.h"

using tpx::platform::deviceIO;

std::string VcamClient::nodePath(const std::string& model, const char* node) {
    std::string path = "/run/";
    path += model;
    path += '/';
    path += node;
    // The /run/<model>/<node> path goes through systemPath before use.
    return tpx::platform::systemPath(path);
}

int VcamClient::call(int fd, unsigned long request, void* arg) {
    // errno is read right after a failed ioctl, before another call can change it.
    return deviceIO().ioctl(fd, request, arg) == 0 ? 0 : errno;
}

VcamClient::VcamClient(const std::string& model, int extraFlags) {
    video = deviceIO().open(nodePath(model, "video").c_str(), O_RDWR | extraFlags);
    if (video < 0) openError = errno;
    // The subdev is opened even when the video node failed, and openError keeps the first
    // failure's errno.
    subdev = deviceIO().open(nodePath(model, "subdev").c_str(), O_RDWR | extraFlags);
    if (subdev < 0 && !openError) openError = errno;
}

VcamClient::~VcamClient() {
    // Unmaps before closing the video descriptor the mappings came from.
    unmapAll();
    if (video >= 0) deviceIO().close(video);
    if (subdev >= 0) deviceIO().close(subdev);
}

void VcamClient::unmapAll() {
    for (auto& m : maps) {
        if (m.start) deviceIO().munmap(m.start, m.length);
    }
    maps.clear();
}

int VcamClient::setControl(uint32_t id, int value, int* applied) {
    v4l2_control c{};
    c.id = id;
    c.value = value;
    const int r = call(subdev, VIDIOC_S_CTRL, &c);
    // applied receives the value left in the control struct, even when the call failed.
    if (applied) *applied = c.value;
    return r;
}

int VcamClient::getControl(uint32_t id, int& value) {
    v4l2_control c{};
    c.id = id;
    const int r = call(subdev, VIDIOC_G_CTRL, &c);
    value = c.value;
    return r;
}

int VcamClient::format(v4l2_format& f) {
    f = {};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return call(video, VIDIOC_G_FMT, &f);
}

int VcamClient::allocate(uint32_t count) {
    unmapAll();
    v4l2_requestbuffers req{};
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (int r = call(video, VIDIOC_REQBUFS, &req)) return r;
    // req.count is what the driver granted, which can differ from the request. A failure partway
    // leaves the buffers mapped so far in maps.
    for (uint32_t i = 0; i < req.count; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (int r = call(video, VIDIOC_QUERYBUF, &b)) return r;
        void* p = deviceIO().mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, video, b.m.offset);
        if (p == MAP_FAILED) return errno;
        maps.push_back({p, b.length});
    }
    return 0;
}

int VcamClient::queue(uint32_t index) {
    v4l2_buffer b{};
    b.index = index;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return call(video, VIDIOC_QBUF, &b);
}

int VcamClient::queueAll() {
    for (uint32_t i = 0; i < maps.size(); ++i) {
        if (int r = queue(i)) return r;
    }
    return 0;
}

int VcamClient::streamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return call(video, VIDIOC_STREAMON, &type);
}

int VcamClient::streamOff() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return call(video, VIDIOC_STREAMOFF, &type);
}

int VcamClient::start(uint32_t count) {
    if (int r = allocate(count)) return r;
    if (int r = queueAll()) return r;
    return streamOn();
}

short VcamClient::pollOnce(int timeoutMs) {
    pollfd p{video, POLLIN, 0};
    const int n = deviceIO().poll(&p, 1, timeoutMs);
    return n > 0 ? p.revents : 0;
}

int VcamClient::dequeue(v4l2_buffer& b, int timeoutMs) {
    const short ev = pollOnce(timeoutMs);
    // Events without POLLIN, such as an error flag, give EIO. A poll that saw nothing or failed
    // gives ETIMEDOUT.
    if (!(ev & POLLIN)) return ev ? EIO : ETIMEDOUT;
    b = {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    return call(video, VIDIOC_DQBUF, &b);
}

std::vector<uint16_t> VcamClient::words(const v4l2_buffer& b) const {
    // A buffer index without a mapping yields no words.
    if (b.index >= maps.size()) return {};
    const auto* p = static_cast<const uint16_t*>(maps[b.index].start);
    return std::vector<uint16_t>(p, p + b.bytesused / 2);
}

std::vector<std::vector<uint16_t>> VcamClient::capture(size_t count, int timeoutMs) {
    std::vector<std::vector<uint16_t>> out;
    for (size_t i = 0; i < count; ++i) {
        v4l2_buffer b{};
        // Any failure discards every frame captured so far.
        if (dequeue(b, timeoutMs) != 0) return {};
        out.push_back(words(b));
        if (queue(b.index) != 0) return {};
    }
    return out;
}

std::string readTextFile(const std::string& path) {
    // A file that cannot be opened streams nothing, so the result is empty.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
