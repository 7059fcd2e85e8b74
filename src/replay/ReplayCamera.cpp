/*
 * Plays a recorded camera file back as an emulated chip. Impl::load reads the file's metadata and
 * channel schemas, pairs each frame-set record with the raw images that follow it, and collects
 * the calibration attachments. The constructor then takes the process-wide root-state lock, writes
 * the emulated device, temperature and calibration files, and installs a ReplaySource both as the
 * device's frame source and as the model's replay link. ReplaySource splits every set into shots,
 * one per trigger, and a single cursor, guarded by its own mutex, walks them as capture, prepare
 * and seek move it. The destructor undoes the install under the same lock.
 */
#include "kova/ReplayCamera.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"
#include "record/Mcap.h"
#include "record/RecordingFormat.h"
#include "record/RosMessages.h"
#include "replay/ReplayLink.h"
#include "virtual/SystemRoot.h"
#include "virtual/VirtualDevice.h"

namespace kova {

// The build fails if the public end-of-recording value and the status code ever differ, so either
// can be returned where the other is expected.
static_assert(kEndOfRecording == status::kEndOfRecording);

namespace {

using Clock = std::chrono::steady_clock;

// load refuses a recorded width or height above this.
constexpr uint32_t kMaxSide = 8192;

// One trigger's worth of recorded driver frames.
struct Shot {
    // The driver acquisition type: 0 is four-DCS, 1 grayscale and 2 twelve-DCS, as typeName spells
    // out.
    int type = 0;
    // Index into ReplaySource::sets_.
    size_t set = 0;
    // Only a set's first shot may start a delivery; firstShotOf, nextSetFor and prepare look at
    // these shots alone.
    bool firstOfSet = false;
    // count is at most four for a type-0 set and the whole set otherwise.
    size_t firstRaw = 0, count = 0;  // into the raw message list
};

// Once load stores a set, raw holds exactly one reference per entry of info.frames, in file order,
// and mode is the value recordedMode resolved.
struct RecordedSet {
    rec::FrameSetMsg info;
    std::vector<rec::MessageRef> raw;
    AcquisitionMode mode = AcquisitionMode::DIST_AMP;
};

// DIST_AMP and DCS4 are made of the same raw frames, so either plays the other's sets.
bool playsIn(AcquisitionMode recorded, AcquisitionMode mode) {
    // For example, a DCS4 set plays in DIST_AMP, while a DIST_AMP_HDR set plays only in
    // DIST_AMP_HDR.
    auto fourDcs = [](AcquisitionMode m) { return m == AcquisitionMode::DIST_AMP || m == AcquisitionMode::DCS4; };
    return recorded == mode || (fourDcs(recorded) && fourDcs(mode));
}

// The mode a set was captured in; files that do not name it have the driver type.
AcquisitionMode recordedMode(const rec::FrameSetMsg& info) {
    AcquisitionMode mode;
    // A recorded mode name takes precedence over the driver type.
    if (rec::modeFromName(info.acquisitionMode, mode)) return mode;
    switch (info.driverAcquisitionType) {
        case 1: return AcquisitionMode::GRAYSCALE;
        case 2: return AcquisitionMode::DIST_AMP_HDR;
        // Type 0 with twelve frames, which load accepts, is taken as DIST_AMP_HDR, and with four
        // frames as DIST_AMP.
        default: return info.frames.size() == 12 ? AcquisitionMode::DIST_AMP_HDR : AcquisitionMode::DIST_AMP;
    }
}

// Used only to name a control in checkControl's error message.
const char* controlName(uint32_t id) {
    switch (id) {
        case vcam::kCidGain: return "gain";
        case vcam::kCidModulationFrequency: return "modulation frequency";
        case vcam::kCidExposure: return "exposure time";
        case vcam::kCidHdrTime1: return "HDR integration time 1";
        case vcam::kCidHdrTime2: return "HDR integration time 2";
        case vcam::kCidHdrTime3: return "HDR integration time 3";
        default: return "control";
    }
}

// Used only to name the requested type in checkTrigger's error message.
const char* typeName(int type) {
    switch (type) {
        case 0: return "four-DCS (DIST_AMP, DCS4)";
        case 1: return "grayscale (GRAYSCALE)";
        case 2: return "twelve-DCS (DIST_AMP_HDR)";
        default: return "unknown";
    }
}

// Values come out in ascending order because a std::set is iterated; an empty set yields an empty
// string.
std::string join(const std::set<int32_t>& values) {
    std::string out;
    for (int32_t v : values) {
        if (!out.empty()) out += ", ";
        out += std::to_string(v);
    }
    return out;
}

// The recording behind the emulated driver. The driver calls come with the device
// registry's lock held, the camera's and the application's with none; the position in
// the recording has a lock of its own, taken after the registry's.
class ReplaySource : public vcam::FrameSource, public kova_detail::ReplayLink {
public:
    ReplaySource(std::string path, TOFSensor model, std::shared_ptr<rec::McapReader> reader,
                 std::vector<RecordedSet> sets, uint32_t width, uint32_t height, const ReplayOptions& options,
                 std::string hwmonInput)
        : path_(std::move(path)),
          model_(model),
          reader_(std::move(reader)),
          sets_(std::move(sets)),
          width_(width),
          height_(height),
          options_(options),
          hwmonInput_(std::move(hwmonInput)) {
        // Builds the shot list and the recorded control values once; neither changes after
        // construction.
        for (size_t s = 0; s < sets_.size(); ++s) {
            const auto& info = sets_[s].info;
            const int type = info.driverAcquisitionType;
            const size_t n = sets_[s].raw.size();
            // A type-0 set is cut into triggers of four frames, so twelve frames give shots
            // starting at 0, 4 and 8; every other type is one shot of all its frames.
            const size_t group = type == 0 ? 4 : n;
            for (size_t first = 0; first < n; first += group) {
                shots_.push_back({type, s, first == 0, first, std::min(group, n - first)});
            }
            types_.insert(type);
            // recorded_ gathers every value each control had in any set; checkControl accepts only
            // these.
            recorded_[vcam::kCidModulationFrequency].insert(static_cast<int32_t>(info.modulationFrequencyHz));
            recorded_[vcam::kCidGain].insert(static_cast<int32_t>(info.gain));
            recorded_[vcam::kCidExposure].insert(static_cast<int32_t>(info.exposureUs));
            // Per-frame exposures count as recorded too, so a set whose frames used different
            // exposures allows each of them.
            for (const auto& f : info.frames) recorded_[vcam::kCidExposure].insert(static_cast<int32_t>(f.exposureUs));
            recorded_[vcam::kCidHdrTime1].insert(static_cast<int32_t>(info.hdrIntegrationTimeUs[0]));
            recorded_[vcam::kCidHdrTime2].insert(static_cast<int32_t>(info.hdrIntegrationTimeUs[1]));
            recorded_[vcam::kCidHdrTime3].insert(static_cast<int32_t>(info.hdrIntegrationTimeUs[2]));
        }
        // load has already refused a start set at or beyond the number of sets, so this finds a
        // real shot.
        cursor_ = firstShotOf(options_.startSet);
    }

    uint32_t driverWidth() const override { return width_; }
    uint32_t driverHeight() const override { return height_; }

    // Reads the cursor without the lock; the constructor of ReplayCamera calls it before the
    // source is installed.
    float firstTemperature() const { return sets_[shots_[cursor_].set].info.temperatureC; }
    // Both are atomics, so they are read without taking mutex_.
    uint64_t delivered() const { return delivered_.load(); }
    bool ended() const { return ended_.load(); }

    uint64_t position() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // setAt returns the number of sets once the cursor has passed the last shot.
        return setAt(cursor_);
    }

    int seek(uint64_t index) {
        // sets_ is fixed after construction, so the bound is checked before locking.
        if (index >= sets_.size()) {
            KOVA_LOGE("ReplayCamera: cannot seek to frame set %llu of %s; it holds %zu",
                      static_cast<unsigned long long>(index), path_.c_str(), sets_.size());
            return status::kInvalid;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        cursor_ = firstShotOf(index);
        ended_.store(false);
        // Clearing paceStart_ makes the next realtime frame start a new pacing baseline with zero
        // delay.
        paceStart_ = {};
        return 0;
    }

    AcquisitionMode nextMode() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cursor_ < shots_.size()) return sets_[shots_[cursor_].set].mode;
        // Past the end, a looping replay wraps to the first set, so that set's mode is reported;
        // otherwise the last set's.
        return options_.loop ? sets_.front().mode : sets_.back().mode;
    }

    kova_detail::ReplayNext prepare(AcquisitionMode mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (cursor_ < shots_.size() && !shots_[cursor_].firstOfSet) {
            // A set cut short by a failed capture is not resumed halfway.
            while (cursor_ < shots_.size() && !shots_[cursor_].firstOfSet) ++cursor_;
        }
        const size_t from = cursor_;
        // Looks forward from the cursor for a set that plays in the requested mode.
        size_t found = nextSetFor(mode, cursor_);
        if (found == shots_.size()) {
            // A second search from the start separates a mode the file never recorded, which
            // leaves the cursor where it is, from one whose sets are all behind the cursor.
            const size_t anywhere = nextSetFor(mode, 0);
            if (anywhere == shots_.size()) return kova_detail::ReplayNext::NotRecorded;
            if (!options_.loop) {
                // Without looping, the cursor is parked at the end so later captures return no
                // frames.
                cursor_ = shots_.size();
                ended_.store(true);
                return kova_detail::ReplayNext::Ended;
            }
            found = anywhere;
            paceStart_ = {};
            // loops_ counts every wrap, but only the first is logged.
            if (loops_++ == 0) {
                KOVA_LOGI("ReplayCamera: %s starts over (and will each time it ends)", path_.c_str());
            }
        }
        if (found > from) {
            // For example, moving from a shot of set 3 to set 6 logs sets 3 to 5 as passed over.
            KOVA_LOGI("ReplayCamera: passed over frame sets %zu to %zu of %s, recorded in another mode", setAt(from),
                      setAt(found) - 1, path_.c_str());
        }
        cursor_ = found;
        return kova_detail::ReplayNext::Ready;
    }

    bool deliveredTimes(kova_detail::RecordedTimes& times) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        // lastSet_ stays SIZE_MAX until a capture delivers a set's first shot.
        if (lastSet_ >= sets_.size()) return false;
        const RecordedSet& set = sets_[lastSet_];
        times.stampNs = set.info.header.stamp.ns();
        times.rawStampsNs.clear();
        times.driverTimestampsNs.clear();
        times.driverSequences.clear();
        // Fills one entry per raw frame; raw and info.frames have the same length, as load
        // guarantees.
        for (size_t k = 0; k < set.raw.size(); ++k) {
            times.rawStampsNs.push_back(set.raw[k].logTime);
            times.driverTimestampsNs.push_back(set.info.frames[k].driverTimestampNs);
            times.driverSequences.push_back(set.info.frames[k].driverSequence);
        }
        return true;
    }

    std::vector<vcam::FrameBytes> capture(const vcam::Exposure& e, std::vector<int64_t>& delays) override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<vcam::FrameBytes> frames;
        // Once ended, only seek clears the flag.
        if (ended_.load()) return frames;
        size_t skipped = 0;
        bool wrapped = false;
        // Walks forward to the next shot of the trigger's driver type; the wrapped flag lets a
        // looping replay restart at most once per call, so a type with no shots ends instead of
        // spinning.
        for (;;) {
            if (cursor_ >= shots_.size()) {
                if (!options_.loop || wrapped) {
                    ended_.store(true);
                    KOVA_LOGI("ReplayCamera: end of the recording %s after %llu frame sets; no more frames",
                              path_.c_str(), static_cast<unsigned long long>(delivered_.load()));
                    return frames;
                }
                wrapped = true;
                cursor_ = 0;
                paceStart_ = {};
                if (loops_++ == 0) {
                    KOVA_LOGI("ReplayCamera: %s starts over (and will each time it ends)", path_.c_str());
                }
            }
            // Matches on the driver type only, so the cursor can land on any shot of a set, not
            // only its first.
            if (shots_[cursor_].type == e.type) break;
            ++cursor_;
            ++skipped;
        }
        if (skipped) {
            KOVA_LOGW("ReplayCamera: skipped %zu recorded exposures of another acquisition type in %s", skipped,
                      path_.c_str());
        }
        const Shot& shot = shots_[cursor_++];
        const RecordedSet& set = sets_[shot.set];
        if (shot.firstOfSet) {
            ++delivered_;
            // Only a set's first shot counts as a delivery and changes what deliveredTimes
            // reports.
            lastSet_ = shot.set;
            // The library reads the temperature once per set, after triggering it.
            std::string milli = vcam::milliCelsius(set.info.temperatureC);
            // lastTemperature_ changes only after a successful write, so a failed write is tried
            // again at the next set.
            if (milli != lastTemperature_ && vcam::writeInPlace(hwmonInput_, milli)) {
                lastTemperature_ = std::move(milli);
            }
        }
        for (size_t k = 0; k < shot.count; ++k) {
            const rec::MessageRef& ref = set.raw[shot.firstRaw + k];
            const uint8_t* bytes = reader_->messageData(ref);
            rec::ImageMsg img;
            // A frame that will not read ends the replay, and the frames already gathered for this
            // shot are dropped.
            if (!bytes || !rec::decodeImage(bytes, ref.size, img)) {
                KOVA_LOGE("ReplayCamera: raw frame %u of %s cannot be read: %s", ref.sequence, path_.c_str(),
                          reader_->error().c_str());
                ended_.store(true);
                return {};
            }
            if (reader_->inPlace(ref)) {
                // Straight from the mapped file into the driver buffer.
                frames.emplace_back(img.data, img.dataSize, reader_);
            } else {
                // Raw pixels are 16-bit, so the pixel count is half the byte size; load has
                // checked the size equals width times height times two.
                std::shared_ptr<vcam::Frame> frame = frameBuffer(img.dataSize / 2);
                std::memcpy(frame->data(), img.data, frame->size() * 2);
                frames.emplace_back(frame);
            }
            // Delays are collected only in realtime mode, one per frame returned.
            if (options_.realtime) delays.push_back(delayFor(set.info.frames[shot.firstRaw + k].driverTimestampNs));
        }
        return frames;
    }

    // Any mode may be selected (a camera opens in DIST_AMP); one the recording has no
    // frames for fails at its first exposure.
    int checkTrigger(int32_t type) override {
        if (types_.count(type)) return 0;
        // Copies into the element type join takes.
        std::set<int32_t> have(types_.begin(), types_.end());
        KOVA_LOGE("ReplayCamera: the recording %s holds no raw frames for %s acquisition; it has driver type %s",
                  path_.c_str(), typeName(type), join(have).c_str());
        return -EINVAL;
    }

    int checkControl(uint32_t id, int32_t value) override {
        auto it = recorded_.find(id);
        // A control the recording does not track is accepted with any value.
        if (it == recorded_.end() || it->second.count(value)) return 0;
        KOVA_LOGE("ReplayCamera: the recording %s was made with %s %s; %d cannot be replayed", path_.c_str(),
                  controlName(id), join(it->second).c_str(), static_cast<int>(value));
        return -EACCES;
    }

    bool reportControl(uint32_t id, int32_t& value) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shots_.empty()) return false;
        // Reports the cursor's set, or the last shot's set once the cursor has run past the end.
        const auto& info = sets_[shots_[std::min(cursor_, shots_.size() - 1)].set].info;
        switch (id) {
            case vcam::kCidModulationFrequency: value = static_cast<int32_t>(info.modulationFrequencyHz); return true;
            case vcam::kCidGain: value = static_cast<int32_t>(info.gain); return true;
            case vcam::kCidExposure: value = static_cast<int32_t>(info.exposureUs); return true;
            case vcam::kCidHdrTime1:
            case vcam::kCidHdrTime2:
            case vcam::kCidHdrTime3:
                // The kova320 driver holds the HDR times; the kova310 source keeps its own.
                if (model_ != TOFSensor::kova320) return false;
                // Picks index 0, 1 or 2 for HDR time 1, 2 or 3.
                value = static_cast<int32_t>(info.hdrIntegrationTimeUs[id == vcam::kCidHdrTime1   ? 0
                                                                       : id == vcam::kCidHdrTime2 ? 1
                                                                                                  : 2]);
                return true;
            default: return false;
        }
    }

private:
    // Linear search; returns the number of shots when the set has no first shot.
    size_t firstShotOf(uint64_t set) const {
        for (size_t i = 0; i < shots_.size(); ++i) {
            if (shots_[i].firstOfSet && shots_[i].set == set) return i;
        }
        return shots_.size();
    }

    size_t setAt(size_t shot) const { return shot < shots_.size() ? shots_[shot].set : sets_.size(); }

    // Only set-starting shots match, so the result always begins a whole set or is the end marker.
    size_t nextSetFor(AcquisitionMode mode, size_t from) const {
        for (size_t i = from; i < shots_.size(); ++i) {
            if (shots_[i].firstOfSet && playsIn(sets_[shots_[i].set].mode, mode)) return i;
        }
        return shots_.size();
    }

    // A frame the device no longer holds is filled again: no fresh pages per frame.
    std::shared_ptr<vcam::Frame> frameBuffer(size_t pixels) {
        for (auto& f : framePool_) {
            // A use count of one means only the pool still holds the frame; the size must match as
            // well.
            if (f.use_count() == 1 && f->size() == pixels) return f;
        }
        auto f = std::make_shared<vcam::Frame>(pixels);
        // The pool keeps at most kFramePool frames; any beyond that are made fresh each time and
        // not kept.
        if (framePool_.size() < kFramePool) framePool_.push_back(f);
        return f;
    }

    // Frames keep their recorded spacing from the first one replayed.
    int64_t delayFor(uint64_t timestampNs) {
        // Each delay is counted from the later of now and the previous frame's due time, so frames
        // returned by one capture get successive gaps. For example, with frames stamped 0, 33 and
        // 66 ms and calls at T, T+5 and T+6 ms, the delays are 0, 28 and 33 ms.
        const auto now = Clock::now();
        if (paceStart_ == Clock::time_point{}) {
            paceStart_ = now;
            paceBase_ = timestampNs;
            lastDue_ = now;
            return 0;
        }
        // A timestamp older than the baseline is due at once.
        const int64_t offset = timestampNs >= paceBase_ ? static_cast<int64_t>(timestampNs - paceBase_) : 0;
        const auto due = paceStart_ + std::chrono::nanoseconds(offset);
        const auto after = std::max(now, lastDue_);
        lastDue_ = std::max(due, after);
        const Clock::duration wait = due > after ? due - after : Clock::duration{};
        return std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    }

    std::string path_;
    TOFSensor model_;
    std::shared_ptr<rec::McapReader> reader_;
    std::vector<RecordedSet> sets_;
    // Built once by the constructor, in set order.
    std::vector<Shot> shots_;
    uint32_t width_, height_;
    ReplayOptions options_;
    // lastTemperature_ is the last milli-degree string written to hwmonInput_.
    std::string hwmonInput_, lastTemperature_;
    // The driver types present in the recording; read without locking since they never change
    // after construction.
    std::set<int> types_;
    std::map<uint32_t, std::set<int32_t>> recorded_;
    // Guards the cursor, lastSet_, loops_, pacing state and the frame pool.
    mutable std::mutex mutex_;
    size_t cursor_ = 0;
    // SIZE_MAX means no set has been delivered yet.
    size_t lastSet_ = SIZE_MAX;
    uint64_t loops_ = 0;
    std::atomic<uint64_t> delivered_{0};
    std::atomic<bool> ended_{false};
    Clock::time_point paceStart_{}, lastDue_{};
    uint64_t paceBase_ = 0;
    static constexpr size_t kFramePool = 32;
    std::vector<std::shared_ptr<vcam::Frame>> framePool_;
};

}  // namespace

// Holds one replay's state: load fills it, and the constructor moves sets into the ReplaySource,
// so sets is empty after install.
struct ReplayCamera::Impl {
    std::string path, error, root, recoveryNote;
    ReplayOptions options;
    TOFSensor model = TOFSensor::autodetect;
    // installed is true only after every step of the install succeeded; the destructor undoes
    // nothing otherwise.
    bool installed = false, recovered = false;
    uint64_t frameSets = 0;
    std::string driverVersion;
    std::shared_ptr<rec::McapReader> reader = std::make_shared<rec::McapReader>();
    std::shared_ptr<ReplaySource> source;
    std::shared_ptr<vcam::Device> device;
    std::vector<std::pair<std::string, std::string>> calibration;  // file name, bytes
    std::vector<RecordedSet> sets;
    uint32_t width = 0, height = 0;

    // The recorded calibration files are the directory's, byte for byte.
    bool sameCalibration(const std::string& dir) const {
        // The directory must hold exactly as many entries as there are recorded calibration files,
        // and each must match byte for byte.
        size_t present = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
            (void)e;
            ++present;
        }
        if (present != calibration.size()) return false;
        for (const auto& [name, bytes] : calibration) {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A stream left failed other than at end of file counts as a mismatch.
            if (!in.good() && !in.eof()) return false;
            if (have != bytes) return false;
        }
        return true;
    }

    bool refuse(const std::string& what) {
        // Keeps the message for error() and returns false, so callers can write `return
        // refuse(...)`.
        error = rec::validUtf8("ReplayCamera: " + path + ": " + what);
        KOVA_LOGE("%s", error.c_str());
        return false;
    }

    bool load() {
        // Each check below refuses the whole file at its first failure.
        if (reader->open(path) != 0) return refuse(reader->error());
        recovered = reader->recovered();
        recoveryNote = reader->recoveryNote();
        const rec::StringMap* meta = nullptr;
        for (const auto& m : reader->metadata()) {
            // If more than one metadata record has this name, the last one is used.
            if (m.name == rec::kMetadataName) meta = &m.values;
        }
        if (!meta) return refuse("not a camera recording (no " + std::string(rec::kMetadataName) + " metadata record)");
        // Copied into a std::map so a missing key reads as an empty string.
        std::map<std::string, std::string> values(meta->begin(), meta->end());
        const std::string chip = values["chip_model"];
        if (chip == "kova310") {
            model = TOFSensor::kova310;
        } else if (chip == "kova320") {
            model = TOFSensor::kova320;
        } else {
            // Recorded text is cut to a few characters in refusal messages.
            return refuse("recorded from an unknown chip '" + chip.substr(0, 40) + "'");
        }
        driverVersion = values["driver_version"];
        char* end = nullptr;
        // A value that does not parse gives 0 and is refused below.
        const unsigned long w = std::strtoul(values["width"].c_str(), &end, 10);
        const unsigned long h = std::strtoul(values["height"].c_str(), &end, 10);
        if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || values["pixel_format"] != "Y16") {
            return refuse("incompatible image format " + values["width"].substr(0, 12) + "x" +
                          values["height"].substr(0, 12) + " " + values["pixel_format"].substr(0, 12));
        }
        width = static_cast<uint32_t>(w);
        height = static_cast<uint32_t>(h);

        // A channel id of 0 is taken as not found.
        uint16_t rawChannel = 0, setChannel = 0;
        for (const auto& [id, ch] : reader->channels()) {
            const bool raw = ch.topic == rec::kRawTopic, set = ch.topic == rec::kFrameSetTopic;
            if (!raw && !set) continue;
            auto schema = reader->schemas().find(ch.schemaId);
            const char* want = raw ? rec::imageSchema().name : rec::frameSetSchema().name;
            const bool known = schema != reader->schemas().end();
            if (!known || schema->second.name != want || schema->second.encoding != "ros2msg" ||
                ch.messageEncoding != "cdr") {
                const std::string name = known ? schema->second.name.substr(0, 60) : std::string("none");
                return refuse("channel " + ch.topic + " has a schema this library does not know (" + name + ")");
            }
            (raw ? rawChannel : setChannel) = id;
        }
        if (!rawChannel || !setChannel) return refuse("no raw frames recorded");

        // A set record, then its raw images; a set cut short by the end of the file is left out.
        RecordedSet current;
        // open is true while a set record still waits for its raw images; raw images before any
        // set record or after a complete set are ignored.
        bool open = false;
        for (const auto& ref : reader->messages()) {
            if (ref.channel == setChannel) {
                const uint8_t* bytes = reader->messageData(ref);
                rec::FrameSetMsg fs;
                if (!bytes || !rec::decodeFrameSet(bytes, ref.size, fs)) {
                    return refuse("frame set record " + std::to_string(ref.sequence) + " does not decode");
                }
                const size_t n = fs.frames.size();
                const int type = fs.driverAcquisitionType;
                const bool valid =
                    (type == 0 && (n == 4 || n == 12)) || (type == 1 && n == 1) || (type == 2 && n == 12);
                if (!valid) {
                    return refuse("frame set " + std::to_string(fs.setNumber) + " has " + std::to_string(n) +
                                  " frames for driver type " + std::to_string(type));
                }
                const AcquisitionMode mode = recordedMode(fs);
                // A new set record replaces any unfinished set, dropping the raw images it had
                // collected.
                current = RecordedSet{std::move(fs), {}, mode};
                open = true;
            } else if (ref.channel == rawChannel && open) {
                const uint8_t* bytes = reader->messageData(ref);
                rec::ImageMsg img;
                if (!bytes || !rec::decodeImage(bytes, ref.size, img)) {
                    return refuse("raw frame " + std::to_string(ref.sequence) + " does not decode");
                }
                // Every raw image must match the format named in the metadata.
                if (img.encoding != "mono16" || img.isBigendian || img.width != width || img.height != height ||
                    img.dataSize != static_cast<size_t>(width) * height * 2) {
                    return refuse("raw frame " + std::to_string(ref.sequence) + " is " + std::to_string(img.width) +
                                  "x" + std::to_string(img.height) + " " + img.encoding.substr(0, 20) +
                                  ", not the recorded format " + std::to_string(width) + "x" + std::to_string(height) +
                                  " mono16");
                }
                current.raw.push_back(ref);
                // A set is stored once it has as many raw images as its record lists frames.
                if (current.raw.size() == current.info.frames.size()) {
                    sets.push_back(std::move(current));
                    current = RecordedSet{};
                    open = false;
                }
            }
        }
        frameSets = sets.size();
        if (sets.empty()) return refuse("the recording holds no complete frame set");
        if (options.startSet >= sets.size()) {
            return refuse("start at frame set " + std::to_string(options.startSet) + ", but it holds " +
                          std::to_string(sets.size()));
        }
        for (const auto& a : reader->attachments()) {
            if (a.name.rfind(rec::kCalibrationPrefix, 0) != 0) continue;
            const std::string name = a.name.substr(std::strlen(rec::kCalibrationPrefix));
            // Names with a slash or that are "." or ".." are skipped, so every calibration file is
            // written inside the calibration directory.
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
                KOVA_LOGW("ReplayCamera: attachment %s is not a calibration file name; left out", a.name.c_str());
                continue;
            }
            calibration.emplace_back(name, std::string(reinterpret_cast<const char*>(a.data), a.size));
        }
        return true;
    }
};

ReplayCamera::ReplayCamera(const std::string& path, const ReplayOptions& options) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.path = path;
    d.options = options;
    // A failed load leaves the camera uninstalled, with error() set.
    if (!d.load()) return;

    vcam::RootState& rs = vcam::rootState();
    // The root-state lock is held through the whole install, so two replays cannot install at
    // once.
    std::lock_guard<std::mutex> lock(rs.mutex);
    // Only one camera per chip model can be installed in a process.
    if (rs.installed.count(d.model)) {
        d.refuse(std::string("a ") + vcam::modelName(d.model) + " camera is already installed in this process");
        return;
    }
    d.root = vcam::ensureRoot("ReplayCamera");
    if (d.root.empty()) {
        d.refuse("no system root");
        return;
    }
    for (TOFSensor m : {TOFSensor::kova310, TOFSensor::kova320}) {
        // Removes the other model's files unless another replay installed that model.
        if (m != d.model && !rs.installed.count(m)) vcam::removeModelFiles(d.root, m);
    }
    const vcam::ModelPaths p = vcam::modelPaths(d.root, d.model);
    d.source = std::make_shared<ReplaySource>(d.path, d.model, d.reader, std::move(d.sets), d.width, d.height,
                                              d.options, p.hwmonInput);
    vcam::writeFile(p.video, "");
    vcam::writeFile(p.subdev, "");
    if (!d.driverVersion.empty()) vcam::writeFile(p.version, d.driverVersion + "\n");
    vcam::writeDecoyHwmon(d.root);
    // The temperature file starts at the start set's value.
    vcam::writeHwmon(d.root, d.model, d.source->firstTemperature());
    // Only the first camera installed in the process clears and rewrites the calibration
    // directory; later ones only compare it.
    if (rs.installed.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(p.calibration, ec);
        for (const auto& e : std::filesystem::directory_iterator(p.calibration, ec)) {
            std::filesystem::remove(e.path(), ec);
        }
        for (const auto& [name, bytes] : d.calibration) {
            vcam::writeAtomically(p.calibration + "/" + name, bytes.data(), bytes.size());
        }
    } else if (!d.sameCalibration(p.calibration)) {
        // The process has one calibration directory, and the camera already installed
        // may be reading it right now.
        KOVA_LOGW(
            "ReplayCamera: %s was recorded with another calibration than the camera already installed "
            "uses; it is replayed with that one, so its frames may differ from the recorded ones",
            d.path.c_str());
    }
    vcam::DeviceConfig dc;
    dc.model = d.model;
    dc.videoPath = p.video;
    dc.subdevPath = p.subdev;
    // The worker thread paces frames only when asked to; the delays come from the recording.
    dc.frameTimeMs = d.options.realtime ? 1 : 0;
    d.device = std::make_shared<vcam::Device>(dc, d.source);
    // The device is installed before the link is published and the model is recorded as installed.
    tpx::platform::setSystemRoot(d.root);
    vcam::Device::install(d.device);
    kova_detail::setReplayLink(d.model, d.source);
    rs.installed.insert(d.model);
    d.installed = true;
    KOVA_LOGI("ReplayCamera: replaying %s (%s, %llu frame sets%s)", d.path.c_str(), vcam::modelName(d.model),
              static_cast<unsigned long long>(d.frameSets), d.recovered ? ", recovered" : "");
}

// Undoes the install under the same lock: the link goes first, so cameras opening afterward no
// longer find it, then the device and the model's files.
ReplayCamera::~ReplayCamera() {
    Impl& d = *impl_;
    if (!d.installed) return;
    vcam::RootState& rs = vcam::rootState();
    std::lock_guard<std::mutex> lock(rs.mutex);
    kova_detail::setReplayLink(d.model, nullptr);
    vcam::Device::uninstall(d.device);
    rs.installed.erase(d.model);
    vcam::removeModelFiles(d.root, d.model);
    // The system root is cleared only when the last installed camera goes away.
    if (rs.installed.empty()) tpx::platform::setSystemRoot("");
    d.device.reset();
}

bool ReplayCamera::installed() const { return impl_->installed; }
const std::string& ReplayCamera::error() const { return impl_->error; }
TOFSensor ReplayCamera::model() const { return impl_->model; }
uint64_t ReplayCamera::frameSets() const { return impl_->frameSets; }
// The source exists only after a successful install, so these fall back to zero, false or DIST_AMP
// when load or install failed.
uint64_t ReplayCamera::setsDelivered() const { return impl_->source ? impl_->source->delivered() : 0; }
bool ReplayCamera::ended() const { return impl_->source && impl_->source->ended(); }
uint64_t ReplayCamera::position() const { return impl_->source ? impl_->source->position() : 0; }
AcquisitionMode ReplayCamera::nextMode() const {
    return impl_->source ? impl_->source->nextMode() : AcquisitionMode::DIST_AMP;
}

int ReplayCamera::seek(uint64_t index) {
    if (!impl_->source) {
        KOVA_LOGE("ReplayCamera: %s is not installed; nothing to seek", impl_->path.c_str());
        return status::kInvalid;
    }
    return impl_->source->seek(index);
}

bool ReplayCamera::recovered() const { return impl_->recovered; }
const std::string& ReplayCamera::recoveryNote() const { return impl_->recoveryNote; }
// Empty unless installed.
std::string ReplayCamera::systemRoot() const { return impl_->installed ? impl_->root : std::string(); }

}  // namespace kova
