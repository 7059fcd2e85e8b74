/*
 * Records a camera to an MCAP file through a producer, queue and writer pipeline. The camera's
 * streaming thread turns each raw frame set into an Item of encoded messages, and application
 * threads do the same for captured frames with their images, point cloud, depth and camera info.
 * Both push Items onto a queue bounded by bytes: a live recording drops what does not fit, and
 * with recordedTime the producer waits for room instead. One writer thread pops Items, writes a
 * metadata and calibration preamble before the first set, creates schemas and channels on first
 * use and hands messages to McapWriter. Sets and frames are counted only once their chunk has
 * reached the file. Frame buffers move through a pool: they are taken when a message is built and
 * come back when an item is discarded or when the writer returns them after writing a chunk.
 */
#include "kova/Recorder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "calibration/CalibrationFiles.h"
#include "camera/CameraTap.h"
#include "camera/TOFFrameImpl.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "kova/PointCloud.h"
#include "pointcloud/LensModel.h"
#include "record/Mcap.h"
#include "record/RecordingFormat.h"
#include "record/RosMessages.h"
#include "replay/ReplayLink.h"
#include "sensor/FrameTap.h"

namespace kova {
namespace {

using rec::OutgoingMessage;

// Calibration files larger than this are skipped with a warning instead of being attached.
constexpr uint64_t kMaxAttachmentBytes = uint64_t{64} << 20;
// Written frame buffers kept for the next sets, so the streaming thread copies into
// memory that is already mapped.
constexpr uint64_t kPoolBytes = uint64_t{48} << 20;

// Wall-clock nanoseconds since the epoch; the stamp used whenever no recorded replay time is
// available.
uint64_t wallNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The channels of a recording, created in the file when first used.
enum class Topic {
    Raw,
    FrameSet,
    Temperature,
    Distance,
    Amplitude,
    Grayscale,
    Captured,
    Points,
    CameraInfo,
    Depth,
    // Not a topic: it sizes the channel-id array. A new topic goes before it and needs a row in
    // topicInfo's table.
    Count
};

struct TopicInfo {
    const char* topic;
    const rec::RosSchema& (*schema)();
};

// The table is indexed by the enumerator's value, so its rows must stay in the order of Topic;
// Count has no row.
const TopicInfo& topicInfo(Topic t) {
    static const TopicInfo table[] = {
        {rec::kRawTopic, rec::imageSchema},
        {rec::kFrameSetTopic, rec::frameSetSchema},
        {rec::kTemperatureTopic, rec::temperatureSchema},
        {rec::kDistanceTopic, rec::imageSchema},
        {rec::kAmplitudeTopic, rec::imageSchema},
        {rec::kGrayscaleTopic, rec::imageSchema},
        {rec::kCapturedTopic, rec::capturedFrameSchema},
        {rec::kPointsTopic, rec::pointCloud2Schema},
        {rec::kCameraInfoTopic, rec::cameraInfoSchema},
        {rec::kDepthTopic, rec::imageSchema},
    };
    return table[static_cast<size_t>(t)];
}

// The channel id in `out` stays unset until the writer thread resolves `topic` through channelFor.
struct Message {
    Topic topic;
    OutgoingMessage out;
};

// One frame set (or one captured frame) on its way to the disk.
struct Item {
    // False for a captured frame. It decides which counter settle() raises and whether this item
    // may trigger the preamble.
    bool isSet = false;
    kova_detail::TapSetInfo info;  // of a set
    std::vector<Message> messages;
    // Sum of the buffer sizes including headroom; added to `queued` on push and taken off again by
    // the writer.
    uint64_t bytes = 0;
};

// Gives an empty string when the file cannot be opened or is empty.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (in) std::getline(in, line);
    return line;
}

}  // namespace

// Observes one camera: the set callbacks run on the streaming thread, frameCaptured on application
// threads, and writerLoop on its own thread. The fields below are grouped by the thread that owns
// them.
struct Recorder::Impl : kova_detail::CameraObserver {
    Impl(TOFCam& cam, std::string p, const RecorderOptions& o)
        : tap(kova_detail::frameTapOf(cam)), path(std::move(p)), options(o) {}

    // --- streaming thread -----------------------------------------------------------
    void setBegins(const kova_detail::TapSetInfo& info) override {
        // Drops any set left unfinished. While not running, `building` stays null, so driverFrame
        // and setEnds ignore the set.
        building.reset();
        if (!running.load()) return;
        // Estimated raw payload: 2 bytes per 16-bit pixel per frame. For example, 320x240 with 4
        // frames gives 614400 bytes. Headers and the set and temperature messages are not counted.
        const uint64_t expected = static_cast<uint64_t>(info.format.width) * info.format.height * 2 * info.frames;
        if (options.recordedTime) {
            // Replaying with recorded times blocks the streaming thread until the queue has room.
            // The times are fetched afresh for each set.
            waitForRoom(expected);
            replayTimes = kova_detail::replayLinkOf(info.model);
            haveTimes = false;
        } else if (queued.load() + expected > options.queueBytes) {
            dropped(1);
            return;
        }
        building = std::make_unique<Item>();
        building->isSet = true;
        building->info = info;
        // Provisional set stamp; setEnds replaces it with the recorded one when replay times were
        // obtained.
        setTime = wallNs();
        frames.clear();
    }

    void driverFrame(const kova_detail::TapFrame& f) override {
        if (!building) return;
        const kova_detail::TapSetInfo& info = building->info;
        // The replay has started delivering the set once its first frame arrives.
        if (replayTimes && !haveTimes) haveTimes = replayTimes->deliveredTimes(times);
        const size_t k = frames.size();
        // Recorded values are used only for frame indexes that the replay supplied; other frames
        // fall back to wall time and the driver's own sequence and timestamp.
        const bool recorded = haveTimes && k < times.rawStampsNs.size();
        rec::ImageMsg img;
        img.header.stamp = rec::RosTime::fromNs(recorded ? times.rawStampsNs[k] : wallNs());
        img.header.frameId = rec::kRawFrameId;
        img.width = f.width;
        img.height = f.height;
        img.encoding = "mono16";
        img.step = f.width * 2;
        const size_t bytes = static_cast<size_t>(f.width) * f.height * 2;
        Message m{Topic::Raw, {}};
        m.out.buffer = takeBuffer();
        // encodeImage writes the header after the headroom and returns where the pixel bytes go,
        // so the frame is copied once, straight into the message.
        uint8_t* dst = rec::encodeImage(m.out.buffer, OutgoingMessage::kHeadroom, img, bytes);
        std::memcpy(dst, f.data, bytes);
        m.out.logTime = m.out.publishTime = img.header.stamp.ns();
        building->bytes += m.out.buffer.size();
        building->messages.push_back(std::move(m));

        rec::RawFrameInfo fi;
        fi.slot = static_cast<uint8_t>(f.slot);
        const bool hdr = info.mode == AcquisitionMode::DIST_AMP_HDR;
        fi.kind = info.mode == AcquisitionMode::GRAYSCALE ? "grayscale" : "dcs";
        // With HDR, slot 6 gives dcsIndex 2 and hdrExposure 1, so its time is hdrTimesUs[1]. The
        // exposure index is clamped to 2, so slots 12 and above share the third time.
        fi.dcsIndex = static_cast<uint8_t>(f.slot % 4);
        fi.hdrExposure = static_cast<uint8_t>(hdr ? f.slot / 4 : 0);
        const int exposure = hdr ? info.hdrTimesUs[std::min<size_t>(f.slot / 4, 2)] : info.exposureUs;
        // A negative exposure is recorded as 0.
        fi.exposureUs = static_cast<uint32_t>(std::max(exposure, 0));
        fi.driverSequence = recorded ? times.driverSequences[k] : f.sequence;
        fi.driverTimestampNs = recorded ? times.driverTimestampsNs[k] : f.timestampNs;
        frames.push_back(std::move(fi));
    }

    void setEnds(bool complete) override {
        std::unique_ptr<Item> item = std::move(building);
        if (!item) return;
        // Incomplete sets and sets with a frame count that does not match return their buffers and
        // use no set number or raw sequences, so both stay contiguous over the recorded sets.
        if (!complete || item->messages.size() != item->info.frames) {
            recycle(*item);
            return;
        }
        const kova_detail::TapSetInfo& info = item->info;
        const uint64_t number = setNumber;
        // With replay times, the set is stamped with the recorded set time instead of the wall
        // time taken at its start.
        if (haveTimes) setTime = times.stampNs;
        // The set record goes first: a reader knows what the images are when it meets them.
        rec::FrameSetMsg fs;
        fs.header.stamp = rec::RosTime::fromNs(setTime);
        fs.header.frameId = rec::kRawFrameId;
        fs.setNumber = number;
        fs.acquisitionMode = rec::modeName(info.mode);
        fs.driverAcquisitionType = static_cast<uint8_t>(std::max(info.driverType, 0));
        fs.modulationFrequencyHz = static_cast<uint32_t>(std::max(info.frequencyHz, 0));
        fs.exposureUs = static_cast<uint32_t>(std::max(info.exposureUs, 0));
        for (int i = 0; i < 3; ++i) fs.hdrIntegrationTimeUs[i] = static_cast<uint32_t>(std::max(info.hdrTimesUs[i], 0));
        fs.gain = static_cast<uint32_t>(std::max(info.gain, 0));
        fs.temperatureC = info.temperature;
        // This is the sequence of the set's first raw frame: rawSequence before the loop below
        // advances it.
        fs.firstFrameSequence = rawSequence;
        fs.frames = std::move(frames);
        // Leaves `frames` empty after the move, ready for the next set.
        frames.clear();
        Message head{Topic::FrameSet, {}};
        rec::encodeFrameSet(head.out.buffer, OutgoingMessage::kHeadroom, fs);
        head.out.logTime = head.out.publishTime = setTime;
        head.out.sequence = static_cast<uint32_t>(number);
        // Raw sequences are given out only here, so a discarded set consumes none.
        for (auto& m : item->messages) m.out.sequence = static_cast<uint32_t>(rawSequence++);
        item->messages.insert(item->messages.begin(), std::move(head));

        rec::TemperatureMsg t;
        t.header = fs.header;
        t.temperature = static_cast<double>(info.temperature);
        Message temp{Topic::Temperature, {}};
        rec::encodeTemperature(temp.out.buffer, OutgoingMessage::kHeadroom, t);
        temp.out.logTime = temp.out.publishTime = setTime;
        temp.out.sequence = static_cast<uint32_t>(number);
        // The temperature message goes last, with the set's stamp and its set number as sequence.
        item->messages.push_back(std::move(temp));
        ++setNumber;
        // These are published for frameCaptured on application threads, which stamps and
        // attributes captured frames with them.
        lastSetTime.store(setTime);
        lastMode.store(static_cast<int>(info.mode));
        completedSets.store(setNumber);
        push(std::move(item));
    }

    // --- application thread ---------------------------------------------------------
    void frameCaptured(const TOFFrame& frame) override {
        // Captured frames are recorded only when the processed option is set.
        if (!options.processed || !running.load()) return;
        try {
            const auto mode = static_cast<AcquisitionMode>(lastMode.load());
            auto item = std::make_unique<Item>();
            // With recorded time, a captured frame takes the stamp of the last completed set, not
            // wall time.
            const uint64_t now = options.recordedTime ? lastSetTime.load() : wallNs();
            const uint32_t number = frame.getMetadata().frameNumber;
            rec::CapturedFrameMsg c;
            c.header.stamp = rec::RosTime::fromNs(now);
            c.header.frameId = rec::kOpticalFrameId;
            c.frameNumber = number;
            // The set the frame most likely came from: exact for single captures.
            c.setNumber = completedSets.load() ? completedSets.load() - 1 : 0;
            c.acquisitionMode = rec::modeName(mode);
            Message head{Topic::Captured, {}};
            rec::encodeCapturedFrame(head.out.buffer, OutgoingMessage::kHeadroom, c);
            item->messages.push_back(std::move(head));
            // Adds nothing for a frame type the frame lacks.
            auto addImage = [&](Topic topic, FrameType type) {
                const uint16_t* data = frame.getData<uint16_t>(type, 0);
                if (!data) return;
                rec::ImageMsg img;
                img.header = c.header;
                img.width = frame.getWidth();
                img.height = frame.getHeight();
                img.encoding = "16UC1";
                img.step = img.width * 2;
                const size_t bytes = static_cast<size_t>(img.width) * img.height * 2;
                Message m{topic, {}};
                m.out.buffer = takeBuffer();
                std::memcpy(rec::encodeImage(m.out.buffer, OutgoingMessage::kHeadroom, img, bytes), data, bytes);
                item->messages.push_back(std::move(m));
            };
            if (mode == AcquisitionMode::DIST_AMP || mode == AcquisitionMode::DIST_AMP_HDR) {
                addImage(Topic::Distance, FrameType::DISTANCE);
                addImage(Topic::Amplitude, FrameType::AMPLITUDE);
            } else if (mode == AcquisitionMode::GRAYSCALE) {
                addImage(Topic::Grayscale, FrameType::GRAYSCALE);
            }
            // addCloud adds its three messages only when the frame has a lens, distance and
            // amplitude.
            addCloud(frame, c.header, *item);
            // Every message of a captured frame gets the same log time and uses the frame number
            // as its sequence.
            for (auto& m : item->messages) {
                m.out.logTime = m.out.publishTime = now;
                m.out.sequence = number;
                item->bytes += m.out.buffer.size();
            }
            // The size is known only after encoding, so the queue check comes last. A dropped
            // frame gives its buffers back to the pool.
            if (options.recordedTime) {
                waitForRoom(item->bytes);
            } else if (queued.load() + item->bytes > options.queueBytes) {
                recycle(*item);
                dropped(1);
                return;
            }
            push(std::move(item));
        } catch (const std::exception& e) {
            KOVA_LOGE("Recorder: cannot record a captured frame: %s", e.what());
        }
    }

    // A frame with distances and a lens also goes out as a point cloud (x, y, z in metres,
    // the amplitude as intensity, organized, NaN without a distance), as a depth image
    // and with the lens as the camera's info, scaled to the frame as the cloud was.
    void addCloud(const TOFFrame& frame, const rec::RosHeader& header, Item& item) {
        const TOFFrame::Impl* impl = TOFFrameAccess::impl(frame);
        // Without a lens, distances or amplitudes, no cloud, depth image or camera info is
        // written.
        if (!impl || !impl->lens || !impl->distance || !impl->amplitude) return;
        const uint32_t width = frame.getWidth();
        const uint32_t height = frame.getHeight();
        const size_t n = size_t{width} * height;
        // One per application thread (several may capture at once), kept: a fresh
        // buffer every frame costs its page faults.
        thread_local std::vector<float> cloud;
        // Three floats per pixel (x, y, z), which the copy loop below reads at 3 * i.
        cloud.resize(3 * n);
        // On failure nothing has been taken from the pool yet, so there is nothing to return.
        if (computePointCloud(frame, cloud.data(), cloud.size()) != 0) return;

        constexpr uint32_t kPointStep = 16;  // x, y, z float32, intensity uint16, 2 bytes padding
        rec::PointCloud2Msg pc;
        pc.header = header;
        pc.height = height;
        pc.width = width;
        pc.fields = {{"x", 0, rec::kFloat32, 1},
                     {"y", 4, rec::kFloat32, 1},
                     {"z", 8, rec::kFloat32, 1},
                     {"intensity", 12, rec::kUint16, 1}};
        pc.pointStep = kPointStep;
        pc.rowStep = kPointStep * width;
        // With no data given, encodePointCloud2 returns where the dataSize bytes of points go; the
        // loop below fills them.
        pc.data = nullptr;
        pc.dataSize = n * kPointStep;
        pc.isDense = false;
        Message m{Topic::Points, {}};
        m.out.buffer = takeBuffer();
        uint8_t* points = rec::encodePointCloud2(m.out.buffer, OutgoingMessage::kHeadroom, pc);

        // The depth image ROS tools read: the cloud's z in the raw pixel grid, NaN kept.
        rec::ImageMsg depth;
        depth.header = header;
        depth.width = width;
        depth.height = height;
        depth.encoding = "32FC1";
        depth.step = width * sizeof(float);
        Message d{Topic::Depth, {}};
        d.out.buffer = takeBuffer();
        uint8_t* z = rec::encodeImage(d.out.buffer, OutgoingMessage::kHeadroom, depth, n * sizeof(float));

        // Both in one pass over the cloud, straight into the messages.
        const uint16_t* amplitude = impl->amplitude->data;
        for (size_t i = 0; i < n; ++i) {
            uint8_t* p = points + i * kPointStep;
            std::memcpy(p, &cloud[3 * i], 3 * sizeof(float));
            std::memcpy(p + 12, &amplitude[i], sizeof(uint16_t));
            // The padding is zeroed because a pooled buffer may still hold bytes from an earlier
            // message.
            p[14] = p[15] = 0;
            // The depth pixel is the point's z, the third float, so a NaN point gives a NaN depth.
            std::memcpy(z + i * sizeof(float), &cloud[3 * i + 2], sizeof(float));
        }
        item.messages.push_back(std::move(m));
        item.messages.push_back(std::move(d));

        const LensCalibration& lens = impl->lens->calibration();
        // Pixel centres stay aligned when the model is scaled to a binned frame.
        const double sx = static_cast<double>(width) / lens.width;
        const double sy = static_cast<double>(height) / lens.height;
        const double fx = lens.fx * sx, fy = lens.fy * sy;
        const double cx = (lens.cx + 0.5) * sx - 0.5, cy = (lens.cy + 0.5) * sy - 0.5;
        rec::CameraInfoMsg info;
        info.header = header;
        info.height = height;
        info.width = width;
        info.distortionModel = lens.distortionModel;
        info.d.assign(lens.distortion.begin(), lens.distortion.end());
        // K is the row-major 3x3 intrinsic matrix; P is the same intrinsics as a 3x4 matrix with
        // no translation.
        info.k = {fx, 0, cx, 0, fy, cy, 0, 0, 1};
        info.r = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        info.p = {fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0};
        Message ci{Topic::CameraInfo, {}};
        rec::encodeCameraInfo(ci.out.buffer, OutgoingMessage::kHeadroom, info);
        item.messages.push_back(std::move(ci));
    }

    // --- queue ----------------------------------------------------------------------
    // Offline the camera waits for the disk: a reprocessed file keeps every set.
    void waitForRoom(uint64_t bytes) {
        // Returns once the bytes fit, or once the queue is empty so that an item larger than
        // queueBytes still gets through, or once recording has stopped or failed.
        std::unique_lock<std::mutex> lock(mutex);
        room.wait(lock,
                  [&] { return queued.load() + bytes <= options.queueBytes || queue.empty() || !running.load(); });
    }

    // Gives an empty buffer when the pool is empty. clear() keeps the capacity, which is the point
    // of reuse.
    rec::Bytes takeBuffer() {
        std::lock_guard<std::mutex> lock(poolMutex);
        if (pool.empty()) return {};
        rec::Bytes b = std::move(pool.back());
        pool.pop_back();
        poolBytes -= b.capacity();
        b.clear();
        return b;
    }

    void recycle(rec::Bytes&& buffer) {
        // Buffers under 4096 bytes are not worth keeping. Above the kPoolBytes cap of pooled
        // capacity, buffers are simply freed.
        if (buffer.capacity() < 4096) return;
        std::lock_guard<std::mutex> lock(poolMutex);
        if (poolBytes + buffer.capacity() > kPoolBytes) return;
        poolBytes += buffer.capacity();
        pool.push_back(std::move(buffer));
    }

    void recycle(Item& item) {
        for (auto& m : item.messages) recycle(std::move(m.out.buffer));
        item.messages.clear();
    }

    // Warns once per burst of drops; the next successful push ends the burst and logs the running
    // total.
    void dropped(uint64_t n) {
        setsDropped += n;
        if (!inBurst.exchange(true)) {
            KOVA_LOGW("Recorder: %s cannot keep up; dropping recorded frame sets", path.c_str());
        }
    }

    void push(std::unique_ptr<Item> item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Items pushed after recording stopped or failed are discarded, and their buffers are
            // freed.
            if (!running.load()) return;
            queued += item->bytes;
            queue.push_back(std::move(item));
        }
        if (inBurst.exchange(false)) {
            KOVA_LOGW("Recorder: %s caught up after dropping %llu frame sets in all", path.c_str(),
                      static_cast<unsigned long long>(setsDropped.load()));
        }
        wake.notify_one();
    }

    // --- writer thread --------------------------------------------------------------
    int channelFor(Topic t, uint16_t& id) {
        // Channel ids are cached per topic, with 0 meaning the schema and channel are not created
        // yet.
        uint16_t& ch = channels[static_cast<size_t>(t)];
        if (ch) {
            id = ch;
            return 0;
        }
        const TopicInfo& ti = topicInfo(t);
        uint16_t schema = 0;
        int r = writer.addSchema(ti.schema().name, "ros2msg", ti.schema().definition, schema);
        if (r == 0) r = writer.addChannel(schema, ti.topic, "cdr", {}, ch);
        id = ch;
        return r;
    }

    // Writes one metadata record, then attaches every regular file of the first built-in
    // calibration directory that has an info file. The files are attached in sorted name order,
    // and the search stops after that directory.
    int writePreamble(const kova_detail::TapSetInfo& info) {
        const std::string model = rec::modelName(info.model);
        // The driver version is the first line of the module's sysfs file, or empty when it cannot
        // be read.
        const std::string version = readFirstLine(tpx::platform::systemPath("/sys/module/cam_" + model + "/version"));
        rec::StringMap meta = {
            {"chip_model", model},
            {"driver_version", version},
            {"library_version", versionString()},
            {"width", std::to_string(info.format.width)},
            {"height", std::to_string(info.format.height)},
            {"pitch", std::to_string(info.format.pitch)},
            {"image_size", std::to_string(info.format.imageSize)},
            {"pixel_format", "Y16"},
            {"raw_shift_bits", "4"},
        };
        int r = writer.addMetadata(rec::kMetadataName, meta);
        if (r != 0) return r;
        // The calibration directory the library reads from, as the providers search it.
        namespace fs = std::filesystem;
        for (const std::string& dir : builtinCalibrationDirs()) {
            std::error_code ec;
            if (!fs::is_regular_file(calibrationInfoPath(dir), ec)) continue;
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(dir, ec)) {
                if (e.is_regular_file(ec)) files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            for (const auto& f : files) {
                const uint64_t size = fs::file_size(f, ec);
                if (ec || size > kMaxAttachmentBytes) {
                    KOVA_LOGW("Recorder: calibration file %s is not attached (unreadable or too large)", f.c_str());
                    continue;
                }
                std::ifstream in(f, std::ios::binary);
                std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const std::string name = f.filename().string();
                const bool json = f.extension() == ".json";
                r = writer.addAttachment(rec::kCalibrationPrefix + name,
                                         json ? "application/json" : "application/octet-stream", preambleTime,
                                         bytes.data(), bytes.size());
                if (r != 0) return r;
            }
            break;
        }
        return 0;
    }

    int writeItem(Item& item) {
        if (item.isSet && !preambleWritten) {
            // The first message of a set is its FrameSet record, so with recorded time the
            // preamble takes the set's stamp.
            preambleTime =
                options.recordedTime && !item.messages.empty() ? item.messages.front().out.logTime : wallNs();
            const int r = writePreamble(item.info);
            if (r != 0) return r;
            preambleWritten = true;
        }
        for (auto& m : item.messages) {
            uint16_t ch = 0;
            int r = channelFor(m.topic, ch);
            if (r != 0) return r;
            m.out.channel = ch;
            r = writer.write(std::move(m.out));
            if (r != 0) return r;
        }
        // Remembers the writer's message count after this item's last message; settle() counts the
        // item once messagesFlushed reaches it. For example, an item ending at message 120 stays
        // pending while 100 are flushed.
        unsettled.emplace_back(writer.messageCount(), item.isSet);
        return 0;
    }

    // Counts the items whose last message has reached the file: a written item may sit
    // in a chunk that a full disk never lets out.
    void settle() {
        const uint64_t flushed = writer.messagesFlushed();
        while (!unsettled.empty() && unsettled.front().first <= flushed) {
            ++(unsettled.front().second ? setsWritten : processedWritten);
            unsettled.pop_front();
        }
        // The byte count is updated here, on the writer thread, and read by stats().
        bytes.store(writer.bytesWritten());
    }

    void writerLoop() {
        for (;;) {
            std::unique_ptr<Item> item;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Stops only when stopping is set and the queue is empty, so everything queued
                // before stop() is handled first.
                wake.wait(lock, [&] { return !queue.empty() || stopping; });
                if (queue.empty()) break;
                item = std::move(queue.front());
                queue.pop_front();
            }
            const uint64_t size = item->bytes;
            // After a failure, items are still popped, which releases their queued bytes and wakes
            // waiting producers, but they are not written.
            const int r = failed ? 0 : writeItem(*item);
            settle();
            {
                std::lock_guard<std::mutex> lock(mutex);
                queued -= size;
            }
            room.notify_all();
            // The writer keeps the buffers of the chunk it builds; the rest go back.
            if (r != 0 && !failed) {
                failed = true;
                {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    error = writer.error().empty() ? "write failed" : writer.error();
                    errorCode = r;
                }
                KOVA_LOGE("Recorder: recording to %s stopped: %s; the camera keeps streaming", path.c_str(),
                          error.c_str());
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    // Clearing `running` under the queue mutex orders it with push() and
                    // waitForRoom's predicate. The notify then releases producers blocked for
                    // room.
                    running.store(false);
                }
                room.notify_all();
                tap->detach(this);
            }
        }
        // close() writes the summary and footer only when nothing failed. The settle() after it
        // counts the messages that its final chunk flushed.
        if (!failed) {
            const int r = writer.close();
            if (r != 0) {
                std::lock_guard<std::mutex> lock(errorMutex);
                error = writer.error();
                errorCode = r;
            }
        }
        settle();
        unsettled.clear();
    }

    const std::shared_ptr<kova_detail::FrameTap> tap;  // of the camera recorded
    std::string path;
    RecorderOptions options;
    rec::McapWriter writer;
    // Indexed by Topic; cleared by each start().
    uint16_t channels[static_cast<size_t>(Topic::Count)] = {};
    bool preambleWritten = false;
    uint64_t preambleTime = 0;
    bool failed = false;
    // Written items not yet wholly in the file: the writer's message count at their end,
    // and whether each is a set.
    std::deque<std::pair<uint64_t, bool>> unsettled;

    // Streaming thread only.
    std::unique_ptr<Item> building;
    std::vector<rec::RawFrameInfo> frames;
    // setNumber counts completed sets and rawSequence counts raw frames. Both are reset by
    // start().
    uint64_t setTime = 0, setNumber = 0, rawSequence = 0;
    std::shared_ptr<kova_detail::ReplayLink> replayTimes;  // with recordedTime
    kova_detail::RecordedTimes times;
    bool haveTimes = false;

    // `running` is set by start() and cleared by a write failure or by stop(). Producers check it
    // before building or pushing anything.
    std::atomic<bool> running{false}, inBurst{false};
    // `queued` is the bytes of the items waiting in the queue; it is raised by push() and lowered
    // by the writer.
    std::atomic<uint64_t> queued{0}, setsWritten{0}, setsDropped{0}, processedWritten{0}, bytes{0};
    std::atomic<uint64_t> completedSets{0};
    std::atomic<int> lastMode{0};
    std::atomic<uint64_t> lastSetTime{0};

    std::mutex mutex;
    std::condition_variable wake, room;
    std::deque<std::unique_ptr<Item>> queue;
    // Guarded by `mutex`, together with `queue`.
    bool stopping = false;
    std::thread thread;
    // Held by start() and stop() throughout: one caller joins the writer, a second one
    // waits for it and then finds nothing left to stop.
    std::mutex lifecycle;

    std::mutex poolMutex;
    std::vector<rec::Bytes> pool;
    uint64_t poolBytes = 0;

    // Guards `error` and `errorCode`, which the writer thread sets while other threads read them.
    mutable std::mutex errorMutex;
    std::string error;
    int errorCode = 0;
};

// Impl is shared so that the camera's tap can hold it as an observer through attach(impl_).
Recorder::Recorder(TOFCam& camera, std::string path, const RecorderOptions& options)
    : impl_(std::make_shared<Impl>(camera, std::move(path), options)) {}

Recorder::~Recorder() { stop(); }

int Recorder::start() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lifecycle(d.lifecycle);
    if (d.thread.joinable()) {
        KOVA_LOGE("Recorder: already recording to %s", d.path.c_str());
        return status::kBusy;
    }
    // Claimed before the file is created, so a refused recorder leaves its path alone.
    // Until `running` is set the observer ignores what the camera tells it.
    if (!d.tap) {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        d.error = "Recorder: the camera could not be created";
        d.errorCode = 0;
        KOVA_LOGE("%s", d.error.c_str());
        return status::kInvalid;
    }
    // attach returns the observer already attached to this camera, and null once this one is
    // attached.
    if (const auto other = d.tap->attach(impl_)) {
        const auto* owner = dynamic_cast<const Impl*>(other.get());
        std::lock_guard<std::mutex> lock(d.errorMutex);
        d.error = "Recorder: the camera is already being recorded to " + (owner ? owner->path : std::string("a file")) +
                  "; stop that recorder first";
        d.errorCode = 0;
        KOVA_LOGE("%s", d.error.c_str());
        return status::kBusy;
    }
    rec::McapWriter::Options o;
    o.compression = d.options.zstd ? rec::Compression::Zstd : rec::Compression::None;
    o.library = std::string("kova-tofcam ") + versionString();
    // The chunk size is raised to at least 1 byte.
    o.chunkBytes = static_cast<size_t>(std::max<uint64_t>(d.options.chunkBytes, 1));
    // The writer gives each buffer back here after writing its chunk, which feeds the pool that
    // producers take from.
    o.recycle = [&d](rec::Bytes&& buffer) { d.recycle(std::move(buffer)); };
    const int r = d.writer.open(d.path, o);
    {
        std::lock_guard<std::mutex> lock(d.errorMutex);
        d.error = r != 0 ? d.writer.error() : std::string();
        d.errorCode = 0;
    }
    if (r != 0) {
        // When the file cannot be opened, the camera is released again and the writer's error is
        // kept for error().
        d.tap->detach(&d);
        return r;
    }
    // State left from an earlier recording is reset before `running` lets producers in and before
    // the thread starts.
    d.failed = false;
    d.stopping = false;
    d.preambleWritten = false;
    std::fill(std::begin(d.channels), std::end(d.channels), 0);
    d.setsWritten = d.setsDropped = d.processedWritten = 0;
    d.unsettled.clear();
    // Streaming-thread state: the observer ignores the camera until `running` is set below.
    d.setNumber = d.rawSequence = 0;
    d.completedSets = 0;
    d.bytes = d.writer.bytesWritten();
    d.running.store(true);
    try {
        // If the thread cannot start, the observer is detached and the just-opened file is closed.
        d.thread = std::thread([&d] { d.writerLoop(); });
    } catch (const std::system_error& e) {
        d.running.store(false);
        d.tap->detach(&d);
        d.writer.close();
        KOVA_LOGE("Recorder: cannot start the writer thread: %s", e.what());
        return status::kAgain;
    }
    KOVA_LOGI("Recorder: recording to %s", d.path.c_str());
    return 0;
}

// Detaching first stops new sets; the join then lets the writer write what was queued and close
// the file.
int Recorder::stop() {
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lifecycle(d.lifecycle);
    if (!d.thread.joinable()) return 0;
    d.tap->detach(&d);
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        d.stopping = true;
    }
    d.wake.notify_one();
    d.thread.join();
    // Cleared only after the join, so push() keeps accepting items until the writer has finished.
    d.running.store(false);
    {
        // Sets pushed after the writer finished.
        std::lock_guard<std::mutex> lock(d.mutex);
        d.queue.clear();
        d.queued = 0;
    }
    std::lock_guard<std::mutex> lock(d.errorMutex);
    if (d.errorCode == 0) {
        KOVA_LOGI("Recorder: %s closed with %llu frame sets (%llu dropped)", d.path.c_str(),
                  static_cast<unsigned long long>(d.setsWritten.load()),
                  static_cast<unsigned long long>(d.setsDropped.load()));
    }
    // Returns 0, or the writer's negative errno from a write failure or from close().
    return d.errorCode;
}

// This becomes false after a write failure, even though the thread still runs until stop().
bool Recorder::recording() const { return impl_->running.load(); }
const std::string& Recorder::path() const { return impl_->path; }

RecorderStats Recorder::stats() const {
    RecorderStats s;
    s.setsWritten = impl_->setsWritten.load();
    s.setsDropped = impl_->setsDropped.load();
    s.processedWritten = impl_->processedWritten.load();
    s.bytesWritten = impl_->bytes.load();
    return s;
}

std::string Recorder::error() const {
    std::lock_guard<std::mutex> lock(impl_->errorMutex);
    return impl_->error;
}

}  // namespace kova
