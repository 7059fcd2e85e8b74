// Test labels: unit threading
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/Status.h"
#include "kova/Recorder.h"
#include "kova/ReplayCamera.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "record/Mcap.h"
#include "record/RecordingFormat.h"
#include "record/RosMessages.h"
#include "support/FrameChecksum.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

using namespace kova;

namespace {

// Every virtual camera in this file renders kW x kH frames, so each channel holds 32 * 24 = 768
// pixels.
constexpr uint32_t kW = 32, kH = 24;

using Pixels = std::vector<uint16_t>;

// One frame's channels as plain vectors. Channels the mode does not produce stay empty, so
// equality compares empty vectors for them.
struct Captured {
    Pixels distance, amplitude, grayscale;
    bool operator==(const Captured& o) const {
        return distance == o.distance && amplitude == o.amplitude && grayscale == o.grayscale;
    }
};

// Copies width * height 16-bit values from each channel that the mode yields. GRAYSCALE takes only
// the grayscale channel, and every other mode takes distance and amplitude. A channel whose
// getData returns null becomes an empty vector, so it compares unequal to a filled one.
Captured take(const TOFFrame& f, AcquisitionMode mode) {
    Captured c;
    auto copy = [&](FrameType t) {
        const uint16_t* p = f.getData<uint16_t>(t);
        return p ? Pixels(p, p + static_cast<size_t>(f.getWidth()) * f.getHeight()) : Pixels{};
    };
    if (mode == AcquisitionMode::GRAYSCALE) {
        c.grayscale = copy(FrameType::GRAYSCALE);
    } else {
        c.distance = copy(FrameType::DISTANCE);
        c.amplitude = copy(FrameType::AMPLITUDE);
    }
    return c;
}

// Chip, acquisition mode and any extra controls, which are applied in order after the mode. The
// defaults are kova320 in DIST_AMP with no extra controls.
struct Session {
    TOFSensor model = TOFSensor::kova320;
    AcquisitionMode mode = AcquisitionMode::DIST_AMP;
    std::vector<std::pair<ControlID, int>> controls;
};

// Opens the camera, sets the mode first and then each control. An ASSERT failure here returns only
// from this helper, so the test is marked failed but the caller goes on.
void configure(TOFCam& cam, const Session& s) {
    ASSERT_EQ(cam.open(), 0);
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(s.mode)), 0);
    for (const auto& [id, v] : s.controls) ASSERT_EQ(cam.setControl(id, v), 0) << static_cast<int>(id);
}

// n single captures from a fresh, seeded virtual camera; recorded when `file` is set.
std::vector<Captured> live(const Session& s, int n, const std::string& file = "", bool processed = true,
                           uint64_t chunkBytes = uint64_t{4} << 20) {
    // A noisy scene with a fixed seed of 7. ReprocessesWithOtherFilterSettings relies on two live
    // runs of the same session giving the same scene.
    VirtualCamera vcam(VcamOptions(s.model).size(kW, kH).noisy().seeded(7));
    EXPECT_TRUE(vcam.installed());
    TOFCam cam(s.model);
    configure(cam, s);
    // The recorder lives until live returns, after the last capture. The default chunkBytes is 4
    // << 20 = 4194304 bytes. processed = false is passed by the tests that read only raw frames.
    std::unique_ptr<Recorder> recorder;
    if (!file.empty()) {
        RecorderOptions ro;
        ro.processed = processed;
        ro.chunkBytes = chunkBytes;
        recorder = std::make_unique<Recorder>(cam, file, ro);
        EXPECT_EQ(recorder->start(), 0);
    }
    std::vector<Captured> out;
    // i % 8 steps the temperature by 0.75 per capture, from 36.0 at i = 0 to 41.25 at i = 7, and
    // starts over at i = 8.
    for (int i = 0; i < n; ++i) {
        // A warming chip: each set has its own temperature, which the replay must restore.
        vcam.setTemperature(36.0f + 0.75f * static_cast<float>(i % 8));
        std::unique_ptr<TOFFrame> f;
        EXPECT_EQ(cam.captureFrame(f), 0);
        // A failed capture leaves f empty and adds nothing, so callers detect failures by the size
        // of the result.
        if (f) out.push_back(take(*f, s.mode));
    }
    return out;
}

// Installs the recording as a camera and checks that its chip matches the session. It then
// configures a default TOFCam with the session's mode and controls, so filter controls given here
// act on the replayed frames.
std::vector<Captured> replay(const std::string& file, const Session& s, int n, const ReplayOptions& ro = {}) {
    ReplayCamera rc(file, ro);
    EXPECT_TRUE(rc.installed()) << rc.error();
    EXPECT_EQ(rc.model(), s.model);
    TOFCam cam;  // autodetects the recorded chip
    configure(cam, s);
    std::vector<Captured> out;
    for (int i = 0; i < n; ++i) {
        std::unique_ptr<TOFFrame> f;
        EXPECT_EQ(cam.captureFrame(f), 0) << "capture " << i;
        if (f) out.push_back(take(*f, s.mode));
    }
    return out;
}

// The processed channels of a recording, per captured frame.
std::vector<Captured> recordedOutputs(const std::string& file) {
    // Walks the messages in file order. Each message on the captured topic starts a new Captured,
    // and the distance, amplitude or grayscale images after it fill that entry. This relies on
    // every image following a captured-topic message, because out.back() is used. Other topics are
    // skipped.
    rec::McapReader r;
    EXPECT_EQ(r.open(file), 0) << r.error();
    std::vector<Captured> out;
    for (const auto& ref : r.messages()) {
        const std::string& topic = r.channels().at(ref.channel).topic;
        if (topic == rec::kCapturedTopic) out.emplace_back();
        if (topic != rec::kDistanceTopic && topic != rec::kAmplitudeTopic && topic != rec::kGrayscaleTopic) continue;
        rec::ImageMsg img;
        EXPECT_TRUE(rec::decodeImage(r.messageData(ref), ref.size, img));
        // dataSize counts bytes, so half of it is the number of 16-bit pixels: 1536 bytes give 768
        // values for a 32 x 24 frame.
        Pixels px(img.dataSize / 2);
        std::memcpy(px.data(), img.data, img.dataSize);
        // Since other topics were already skipped, grayscale is the remaining case of the
        // conditional below.
        Captured& c = out.back();
        (topic == rec::kDistanceTopic ? c.distance : topic == rec::kAmplitudeTopic ? c.amplitude : c.grayscale) = px;
    }
    return out;
}

// For each session, six captures are recorded live. The processed channels in the file must equal
// what the live camera delivered, and a replay under the same session must equal the file. Both
// chips and the DIST_AMP, HDR and grayscale modes are covered.
TEST(ReplayCamera, ReproducesTheRecordedProcessedFramesBitForBit) {
    const std::vector<Session> sessions = {
        {TOFSensor::kova320, AcquisitionMode::DIST_AMP, {{ControlID::TEMPORAL_FILTER_ENABLE, 1}}},
        {TOFSensor::kova310, AcquisitionMode::DIST_AMP, {{ControlID::MODULATION_FREQUENCY_HZ, 20000000}}},
        {TOFSensor::kova320,
         AcquisitionMode::DIST_AMP_HDR,
         {{ControlID::HDR_INTEGRATION_TIME1_US, 150}, {ControlID::HDR_INTEGRATION_TIME3_US, 1500}}},
        {TOFSensor::kova310,
         AcquisitionMode::DIST_AMP_HDR,
         {{ControlID::HDR_INTEGRATION_TIME1_US, 150},
          {ControlID::HDR_INTEGRATION_TIME2_US, 500},
          {ControlID::HDR_INTEGRATION_TIME3_US, 1500}}},
        {TOFSensor::kova320, AcquisitionMode::GRAYSCALE, {{ControlID::EXPOSURE_US, 800}}},
    };
    for (const Session& s : sessions) {
        // Failures are labelled with the chip and mode names.
        SCOPED_TRACE(std::string(rec::modelName(s.model)) + " " + rec::modeName(s.mode));
        // Each session gets a fresh directory, so every file starts empty.
        TempDir dir;
        const std::string file = dir.at("session.mcap");
        // processed stays true, so the file holds the channels that recordedOutputs reads.
        const auto captured = live(s, 6, file);
        ASSERT_EQ(captured.size(), 6u);
        const auto recorded = recordedOutputs(file);
        ASSERT_EQ(recorded.size(), 6u);
        const auto replayed = replay(file, s, 6);
        ASSERT_EQ(replayed.size(), 6u);
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_TRUE(recorded[i] == captured[i]) << "recorded frame " << i;
            EXPECT_TRUE(replayed[i] == recorded[i]) << "replayed frame " << i;
        }
    }
}

// Records without processed channels and without filters, then replays with the median filter on.
// The result must equal a live median-filtered run of the same seeded scene, and its distance must
// differ from the unfiltered recording. So the replay processes the raw frames again instead of
// returning recorded output.
TEST(ReplayCamera, ReprocessesWithOtherFilterSettings) {
    TempDir dir;
    const std::string file = dir.at("plain.mcap");
    Session plain{TOFSensor::kova320, AcquisitionMode::DIST_AMP, {}};
    Session median = plain;
    median.controls = {{ControlID::MEDIAN_FILTER_ENABLE, 1}};
    // processed = false: only raw frames go into the file.
    const auto unfiltered = live(plain, 4, file, false);
    // The same seeded scene filtered live is what the reprocessed replay must give.
    const auto filteredLive = live(median, 4);
    const auto reprocessed = replay(file, median, 4);
    ASSERT_EQ(reprocessed.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(reprocessed[i] == filteredLive[i]) << i;
        EXPECT_FALSE(reprocessed[i].distance == unfiltered[i].distance) << i;
    }
}

// Records two DIST_AMP sets and then two GRAYSCALE sets. The replay opens in DIST_AMP and plays
// set 0. Switching to GRAYSCALE then passes over set 1, the remaining DIST_AMP set, and plays sets
// 2 and 3.
TEST(ReplayCamera, FollowsTheModeTheApplicationSwitchesTo) {
    TempDir dir;
    const std::string file = dir.at("modes.mcap");
    std::vector<Captured> recorded;
    {
        VirtualCamera vcam(VcamOptions().size(kW, kH).noisy());
        TOFCam cam;
        ASSERT_EQ(cam.open(), 0);
        Recorder recorder(cam, file);
        ASSERT_EQ(recorder.start(), 0);
        for (AcquisitionMode mode : {AcquisitionMode::DIST_AMP, AcquisitionMode::GRAYSCALE}) {
            ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(mode)), 0);
            for (int i = 0; i < 2; ++i) {
                std::unique_ptr<TOFFrame> f;
                ASSERT_EQ(cam.captureFrame(f), 0);
                recorded.push_back(take(*f, mode));
            }
        }
    }
    ReplayCamera rc(file);
    ASSERT_TRUE(rc.installed()) << rc.error();
    // One frame set per capture: 2 modes times 2 captures.
    EXPECT_EQ(rc.frameSets(), 4u);
    TOFCam cam;
    ASSERT_EQ(cam.open(), 0);
    std::unique_ptr<TOFFrame> f;
    ASSERT_EQ(cam.captureFrame(f), 0);
    EXPECT_TRUE(take(*f, AcquisitionMode::DIST_AMP) == recorded[0]);
    // Switching passes over the rest of the other mode's sets, and says so.
    LogCapture log;
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::GRAYSCALE)), 0);
    for (int i = 2; i < 4; ++i) {
        ASSERT_EQ(cam.captureFrame(f), 0);
        EXPECT_TRUE(take(*f, AcquisitionMode::GRAYSCALE) == recorded[static_cast<size_t>(i)]) << i;
    }
    // "1 to 1" means only set index 1 was passed over.
    EXPECT_TRUE(log.contains("passed over frame sets 1 to 1")) << log.dump();
}

// Every mode on both chips, opened without choosing a mode: the camera starts in the
// recorded one and plays every set once.
TEST(ReplayCamera, OpensInTheRecordedModeAndPlaysEverySet) {
    // Four modes times two chips give eight recordings of three sets each. Checksums of whole
    // frames are compared, independent of which channels take copies.
    const AcquisitionMode modes[] = {AcquisitionMode::DIST_AMP, AcquisitionMode::GRAYSCALE,
                                     AcquisitionMode::DIST_AMP_HDR, AcquisitionMode::DCS4};
    for (TOFSensor model : {TOFSensor::kova320, TOFSensor::kova310}) {
        for (AcquisitionMode mode : modes) {
            SCOPED_TRACE(std::string(rec::modelName(model)) + " " + rec::modeName(mode));
            TempDir dir;
            const std::string file = dir.at("mode.mcap");
            std::vector<uint64_t> recorded;
            {
                VirtualCamera vcam(VcamOptions(model).size(kW, kH).noisy().seeded(5));
                TOFCam cam(model);
                configure(cam, Session{model, mode, {}});
                Recorder recorder(cam, file);
                ASSERT_EQ(recorder.start(), 0);
                for (int i = 0; i < 3; ++i) {
                    std::unique_ptr<TOFFrame> f;
                    ASSERT_EQ(cam.captureFrame(f), 0);
                    recorded.push_back(frameChecksum(*f));
                }
            }
            ReplayCamera rc(file);
            ASSERT_TRUE(rc.installed()) << rc.error();
            // nextMode reports the recorded mode before any TOFCam opens, and the opened camera
            // reads it back as its ACQUISITION_MODE.
            EXPECT_EQ(rc.nextMode(), mode);
            TOFCam cam;
            ASSERT_EQ(cam.open(), 0);
            // -1 is not a mode, so a getControl that writes nothing fails the check below.
            int value = -1;
            ASSERT_EQ(cam.getControl(ControlID::ACQUISITION_MODE, value), 0);
            EXPECT_EQ(value, static_cast<int>(mode));
            std::unique_ptr<TOFFrame> f;
            for (size_t i = 0; i < recorded.size(); ++i) {
                ASSERT_EQ(cam.captureFrame(f), 0) << i;
                EXPECT_EQ(frameChecksum(*f), recorded[i]) << i;
            }
            // After the three sets, the next capture returns kEndOfRecording.
            EXPECT_EQ(cam.captureFrame(f), kEndOfRecording);
        }
    }
}

// One frame set of `frames` frames, `images` of them (all by default) w x h, in a file.
void writeOneSet(rec::McapWriter& w, const rec::StringMap& meta, size_t frames, uint32_t width, uint32_t height,
                 size_t images = SIZE_MAX) {
    // Writes metadata, the image and frame-set schemas, one raw channel and one frame-set channel.
    // It then writes one frame-set message listing `frames` empty entries, followed by min(frames,
    // images) zero-filled mono16 images. With the default SIZE_MAX, every frame gets an image.
    w.addMetadata(rec::kMetadataName, meta);
    uint16_t imageSchema = 0, setSchema = 0, raw = 0, set = 0;
    w.addSchema(rec::imageSchema().name, "ros2msg", rec::imageSchema().definition, imageSchema);
    w.addSchema(rec::frameSetSchema().name, "ros2msg", rec::frameSetSchema().definition, setSchema);
    w.addChannel(imageSchema, rec::kRawTopic, "cdr", {}, raw);
    w.addChannel(setSchema, rec::kFrameSetTopic, "cdr", {}, set);
    rec::FrameSetMsg fs;
    fs.frames.resize(frames);
    rec::Bytes bytes;
    rec::encodeFrameSet(bytes, 0, fs);
    w.write(set, 0, 1, bytes.data(), bytes.size());
    for (size_t i = 0; i < std::min(frames, images); ++i) {
        rec::ImageMsg img;
        img.width = width;
        img.height = height;
        img.encoding = "mono16";
        // step is bytes per row at 2 bytes a pixel, e.g. 640 for a width of 320.
        img.step = width * 2;
        bytes.clear();
        // The pointer returned by encodeImage is zeroed for width * height * 2 bytes, e.g. 153600
        // for 320 x 240.
        std::memset(rec::encodeImage(bytes, 0, img, size_t{width} * height * 2), 0, size_t{width} * height * 2);
        w.write(raw, static_cast<uint32_t>(i), 2, bytes.data(), bytes.size());
    }
}

// Each test gets a fresh temp dir holding a five-set kova320 DIST_AMP recording with processed
// channels. `frames` holds what the live camera delivered for those sets.
class RecordedFixture : public ::testing::Test {
protected:
    void SetUp() override {
        file = dir.at("five.mcap");
        // live destroys its VirtualCamera and Recorder before returning, so the test body can
        // install a ReplayCamera of the same chip.
        frames = live(session, 5, file);
    }
    TempDir dir;
    std::string file;
    Session session{TOFSensor::kova320, AcquisitionMode::DIST_AMP, {}};
    std::vector<Captured> frames;
};

// Each sensor control accepts one value and rejects another. A rejection logs "cannot be replayed"
// with the file path, and getControl then reads back something other than the rejected value. The
// median filter is accepted and is not read back. Switching to grayscale is accepted, but the
// capture fails because the file has no grayscale raw frames.
TEST_F(RecordedFixture, SensorControlsKeepTheRecordedValues) {
    ReplayCamera rc(file);
    ASSERT_TRUE(rc.installed());
    TOFCam cam;
    ASSERT_EQ(cam.open(), 0);
    LogCapture log;
    struct Case {
        ControlID id;
        int value;
        bool accepted;
    };
    const Case cases[] = {
        {ControlID::EXPOSURE_US, 500, true},
        {ControlID::EXPOSURE_US, 777, false},
        {ControlID::MODULATION_FREQUENCY_HZ, 10000000, true},
        {ControlID::MODULATION_FREQUENCY_HZ, 20000000, false},
        {ControlID::GAIN, 1, true},
        {ControlID::GAIN, 4, false},
        {ControlID::MEDIAN_FILTER_ENABLE, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.id));
        // Cleared per case, so the checks see only this setControl's messages.
        log.clear();
        const int r = cam.setControl(c.id, c.value);
        if (c.accepted) {
            EXPECT_EQ(r, 0) << log.dump();
        } else {
            EXPECT_NE(r, 0);
            EXPECT_TRUE(log.contains("cannot be replayed")) << log.dump();
            EXPECT_TRUE(log.contains(file)) << log.dump();
        }
        int v = 0;
        if (c.id != ControlID::MEDIAN_FILTER_ENABLE) {
            ASSERT_EQ(cam.getControl(c.id, v), 0);
            // For accepted values, this only checks that v is not -1.
            EXPECT_NE(v, c.accepted ? -1 : c.value);
        }
    }
    log.clear();
    // The mode change itself succeeds; the failure comes at the capture.
    ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(AcquisitionMode::GRAYSCALE)), 0);
    std::unique_ptr<TOFFrame> f;
    EXPECT_NE(cam.captureFrame(f), 0);
    EXPECT_TRUE(log.contains("holds no raw frames for grayscale")) << log.dump();
}

// Streamed or not, paced or not: each set once, in order, then the end at once and
// without a warning or error line; it stays the end until a seek.
TEST_F(RecordedFixture, PlaysEverySetOnceThenEndsAtOnce) {
    struct Case {
        bool streamed, realtime;
    };
    // Three runs: single captures, a stream, and a stream paced in real time.
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
        SCOPED_TRACE(std::string(c.streamed ? "streamed" : "single") + (c.realtime ? " realtime" : ""));
        ReplayOptions o;
        o.realtime = c.realtime;
        ReplayCamera rc(file, o);
        ASSERT_TRUE(rc.installed());
        TOFCam cam;
        ASSERT_EQ(cam.open(), 0);
        LogCapture log;
        if (c.streamed) {
            ASSERT_EQ(cam.startStream(), 0);
        }
        std::unique_ptr<TOFFrame> f;
        for (size_t i = 0; i < frames.size(); ++i) {
            // position is the index of the set the next capture delivers: 0 before the first
            // capture, 5 after all five.
            EXPECT_EQ(rc.position(), i);
            ASSERT_EQ(cam.captureFrame(f), 0) << i;
            EXPECT_TRUE(take(*f, session.mode) == frames[i]) << i;
        }
        EXPECT_EQ(rc.position(), frames.size());
        EXPECT_EQ(cam.captureFrame(f), kEndOfRecording);
        EXPECT_EQ(cam.captureFrame(f), kEndOfRecording);
        EXPECT_TRUE(rc.ended());
        EXPECT_EQ(rc.setsDelivered(), frames.size());
        EXPECT_TRUE(log.contains("End of recording")) << log.dump();
        // An empty substring with a level matches any line of that level, so these check that no
        // warning or error was logged at all.
        EXPECT_FALSE(log.contains("", tpx::platform::WARNING)) << log.dump();
        EXPECT_FALSE(log.contains("", tpx::platform::ERROR)) << log.dump();
        // A seek after the end makes the next capture deliver frames[4] again.
        EXPECT_EQ(rc.seek(4), 0);
        ASSERT_EQ(cam.captureFrame(f), 0);
        EXPECT_TRUE(take(*f, session.mode) == frames[4]);
        if (c.streamed) {
            EXPECT_EQ(cam.stopStream(), 0);
        }
    }
}

TEST_F(RecordedFixture, SeeksForwardAndBack) {
    ReplayCamera rc(file);
    ASSERT_TRUE(rc.installed());
    TOFCam cam;
    ASSERT_EQ(cam.open(), 0);
    std::unique_ptr<TOFFrame> f;
    struct Step {
        uint64_t to;
        int result;
        uint64_t expect;  // the set the next capture delivers
    };
    // Seeking to 5, the set count, gives status::kInvalid, and seeking to 99 gives -22. On
    // failure, expect is ignored and the position stays. Trace: the step to 4 and its capture
    // leave the position at 5, then both failing seeks keep it at 5.
    const Step steps[] = {{3, 0, 3}, {1, 0, 1}, {0, 0, 0}, {4, 0, 4}, {5, status::kInvalid, 0}, {99, -22, 0}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.to);
        const uint64_t before = rc.position();
        ASSERT_EQ(rc.seek(s.to), s.result);
        const uint64_t want = s.result == 0 ? s.expect : before;
        EXPECT_EQ(rc.position(), want);
        // At position 5 there is no set left, so the capture check is skipped.
        if (want >= frames.size()) continue;
        ASSERT_EQ(cam.captureFrame(f), 0);
        EXPECT_TRUE(take(*f, session.mode) == frames[want]);
        EXPECT_EQ(rc.position(), want + 1);
    }
}

TEST_F(RecordedFixture, LoopsAndStartsAtAFrameSet) {
    ReplayOptions loop;
    loop.loop = true;
    // Twelve captures over five sets wrap around: captures 10 and 11 give frames 0 and 1.
    const auto looped = replay(file, session, 12, loop);
    ASSERT_EQ(looped.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        // Filters off: every pass gives the recorded frames again.
        EXPECT_TRUE(looped[i] == frames[i % 5]) << i;
    }
    ReplayOptions later;
    // startSet 3 makes the first capture deliver set 3, also when paced in real time.
    later.startSet = 3;
    later.realtime = true;
    const auto tail = replay(file, session, 2, later);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_TRUE(tail[0] == frames[3]);
    EXPECT_TRUE(tail[1] == frames[4]);
}

TEST_F(RecordedFixture, KilledRecordingReplaysItsCompleteChunks) {
    const std::string big = dir.at("big.mcap");
    // 40 sets with 20000-byte chunks and only raw frames.
    const auto many = live(session, 40, big, false, 20000);
    const auto size = std::filesystem::file_size(big);
    // Cuts the last quarter of the file, e.g. 100000 bytes become 75000. The replay must still
    // install, report recovery and hold between 1 and 39 sets, each equal to the live capture of
    // the same index.
    std::filesystem::resize_file(big, size - size / 4);
    ReplayCamera rc(big);
    ASSERT_TRUE(rc.installed()) << rc.error();
    EXPECT_TRUE(rc.recovered());
    EXPECT_GT(rc.frameSets(), 0u);
    EXPECT_LT(rc.frameSets(), 40u);
    const uint64_t sets = rc.frameSets();
    TOFCam cam;
    ASSERT_EQ(cam.open(), 0);
    std::unique_ptr<TOFFrame> f;
    for (uint64_t i = 0; i < sets; ++i) {
        ASSERT_EQ(cam.captureFrame(f), 0) << i;
        EXPECT_TRUE(take(*f, session.mode) == many[i]) << i;
    }
    // Past the recovered sets, captures fail and the replay reports its end.
    EXPECT_NE(cam.captureFrame(f), 0);
    EXPECT_TRUE(rc.ended());
}

TEST_F(RecordedFixture, UnusableFilesAreClearErrors) {
    // Writes a file in the temp dir through McapWriter with default options, running body to add
    // records, and returns its path.
    auto rewrite = [&](const std::string& name, const std::function<void(rec::McapWriter&)>& body) {
        rec::McapWriter w;
        rec::McapWriter::Options o;
        EXPECT_EQ(w.open(dir.at(name), o), 0);
        body(w);
        EXPECT_EQ(w.close(), 0);
        return dir.at(name);
    };
    // Metadata with a chosen chip and width, and a fixed height of 240 and format Y16.
    auto meta = [](const std::string& chip, const std::string& width) {
        return rec::StringMap{{"chip_model", chip}, {"width", width}, {"height", "240"}, {"pixel_format", "Y16"}};
    };
    const std::string notMcap = dir.at("text.mcap");
    // Five bytes of text, not an MCAP file.
    std::ofstream(notMcap) << "hello";
    struct Case {
        std::string path;
        const char* message;
    };
    // Each case must fail to install, with its message both in error() and in the log. chip.mcap
    // names an unknown chip and format.mcap has width 0. wrongsize.mcap has 16 x 8 images against
    // 320 x 240 metadata. wrongcount.mcap lists 3 frames in its set, and truncated.mcap lists 4
    // frames but holds only 2 images.
    const std::vector<Case> cases = {
        {dir.at("missing.mcap"), "cannot open"},
        {notMcap, "bad magic"},
        {rewrite("nometa.mcap", [](rec::McapWriter&) {}), "not a camera recording"},
        {rewrite("chip.mcap", [&](rec::McapWriter& w) { w.addMetadata(rec::kMetadataName, meta("kova999", "320")); }),
         "unknown chip"},
        {rewrite("format.mcap", [&](rec::McapWriter& w) { w.addMetadata(rec::kMetadataName, meta("kova320", "0")); }),
         "incompatible image format"},
        {rewrite("schema.mcap",
                 [&](rec::McapWriter& w) {
                     w.addMetadata(rec::kMetadataName, meta("kova320", "320"));
                     uint16_t s = 0, c = 0;
                     // The raw topic is bound to a schema other than the image schema that
                     // writeOneSet uses.
                     w.addSchema("sensor_msgs/msg/CompressedImage", "ros2msg", "uint8[] data\n", s);
                     w.addChannel(s, rec::kRawTopic, "cdr", {}, c);
                 }),
         "does not know"},
        {rewrite("empty.mcap", [&](rec::McapWriter& w) { w.addMetadata(rec::kMetadataName, meta("kova320", "320")); }),
         "no raw frames"},
        {rewrite("wrongsize.mcap", [&](rec::McapWriter& w) { writeOneSet(w, meta("kova320", "320"), 4, 16, 8); }),
         "not the recorded format"},
        {rewrite("wrongcount.mcap", [&](rec::McapWriter& w) { writeOneSet(w, meta("kova320", "320"), 3, 320, 240); }),
         "has 3 frames"},
        {rewrite("truncated.mcap", [&](rec::McapWriter& w) { writeOneSet(w, meta("kova320", "320"), 4, 320, 240, 2); }),
         "no complete frame set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        LogCapture log;
        ReplayCamera rc(c.path);
        EXPECT_FALSE(rc.installed());
        EXPECT_NE(rc.error().find(c.message), std::string::npos) << rc.error();
        EXPECT_TRUE(log.contains(c.message)) << log.dump();
    }
    ReplayOptions beyond;
    // Set index 5 is one past the fixture's five sets, so the error must mention "holds 5".
    beyond.startSet = 5;
    ReplayCamera rc(file, beyond);
    EXPECT_FALSE(rc.installed());
    EXPECT_NE(rc.error().find("holds 5"), std::string::npos) << rc.error();
}

// Only one camera per chip model can be installed in a process. While the first replay lives, a
// second replay of the same file fails with "already installed", and so does a default
// VirtualCamera.
TEST_F(RecordedFixture, OneCameraPerModelAndProcess) {
    ReplayCamera first(file);
    ASSERT_TRUE(first.installed());
    ReplayCamera second(file);
    EXPECT_FALSE(second.installed());
    EXPECT_NE(second.error().find("already installed"), std::string::npos);
    VirtualCamera vcam;  // kova320 too
    EXPECT_FALSE(vcam.installed());
}

}  // namespace
