// Test labels: unit threading
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kova/Recorder.h"
#include "kova/TOFCam.h"
#include "kova/VirtualCamera.h"
#include "record/Mcap.h"
#include "record/RecordingFormat.h"
#include "record/RosMessages.h"
#include "support/LogCapture.h"
#include "support/ProcessResources.h"
#include "support/TempDir.h"
#include "support/VirtualRig.h"

using namespace kova;

namespace {

// Every test except WrittenCountsOnlyWhatReachedTheFile builds its camera from these 32x24
// options; small frames keep each recorded set small, so many sets fit in the file and size limit
// the tests set.
VirtualCameraOptions fastCamera(TOFSensor model) { return VcamOptions(model).size(32, 24).noisy(); }

// What a file holds, decoded.
struct Contents {
    // One decoded frame-set message per set, in the order the messages appear in the file.
    std::vector<rec::FrameSetMsg> sets;
    std::vector<std::vector<uint16_t>> raw;  // in file order
    std::vector<rec::ImageMsg> distance;
    std::vector<std::vector<uint16_t>> distancePixels;
    // Filled only from metadata records named rec::kMetadataName; if a key repeats, the later
    // value replaces the earlier one.
    std::map<std::string, std::string> meta;
    std::vector<std::string> attachments;
    // Copied from the reader's recovered() after open.
    bool recovered = false;
};

// Opens the file with McapReader and sorts each message by its channel's topic: frame sets, raw
// images and distance images are decoded, and any other topic is skipped.
Contents readBack(const std::string& path) {
    Contents c;
    rec::McapReader r;
    // EXPECT rather than ASSERT: gtest's ASSERT macros return void, so they cannot be used in a
    // function that returns Contents.
    EXPECT_EQ(r.open(path), 0) << r.error();
    c.recovered = r.recovered();
    for (const auto& m : r.metadata()) {
        if (m.name == rec::kMetadataName) {
            for (const auto& [k, v] : m.values) c.meta[k] = v;
        }
    }
    for (const auto& a : r.attachments()) c.attachments.push_back(a.name);
    for (const auto& ref : r.messages()) {
        // at() throws if a message names a channel the reader did not list.
        const std::string& topic = r.channels().at(ref.channel).topic;
        const uint8_t* d = r.messageData(ref);
        EXPECT_NE(d, nullptr);
        if (topic == rec::kFrameSetTopic) {
            rec::FrameSetMsg fs;
            EXPECT_TRUE(rec::decodeFrameSet(d, ref.size, fs));
            c.sets.push_back(fs);
        } else if (topic == rec::kRawTopic || topic == rec::kDistanceTopic) {
            rec::ImageMsg img;
            EXPECT_TRUE(rec::decodeImage(d, ref.size, img));
            // Pixels are 16-bit, so the count is half the byte size: a 32x24 image of 1536 bytes
            // gives 768 pixels.
            std::vector<uint16_t> px(img.dataSize / 2);
            std::memcpy(px.data(), img.data, img.dataSize);
            if (topic == rec::kRawTopic) {
                EXPECT_EQ(img.encoding, "mono16");
                c.raw.push_back(std::move(px));
            } else {
                EXPECT_EQ(img.encoding, "16UC1");
                // The whole ImageMsg is kept so that tests can check fields such as width
                // alongside the copied pixels.
                c.distance.push_back(img);
                c.distancePixels.push_back(std::move(px));
            }
        }
    }
    return c;
}

// The library's view of a raw frame: 4 bits dropped, kova310 halves restacked.
std::vector<uint16_t> asLibrarySees(const std::vector<uint16_t>& raw, TOFSensor model, uint32_t w, uint32_t h) {
    // Rebuilds the frame the library hands out from a recorded raw frame, for comparison with
    // TOFCam output.
    std::vector<uint16_t> out(raw.size());
    // kova320 needs no reordering: each pixel is only shifted right by 4 bits.
    if (model == TOFSensor::kova320) {
        for (size_t i = 0; i < raw.size(); ++i) out[i] = static_cast<uint16_t>(raw[i] >> 4);
        return out;
    }
    // kova310 driver rows carry two image rows side by side. With h=24, half=12: driver row 0 goes
    // left half to output row 12 and right half to row 11, and driver row 11 goes to rows 23 and
    // 0, so the right halves fill the top rows in reverse order.
    const uint32_t half = h / 2;  // driver frame: 2w x h/2
    for (uint32_t r = 0; r < half; ++r) {
        for (uint32_t x = 0; x < w; ++x) {
            out[(half + r) * w + x] = static_cast<uint16_t>(raw[r * 2 * w + x] >> 4);
            out[(half - 1 - r) * w + x] = static_cast<uint16_t>(raw[r * 2 * w + w + x] >> 4);
        }
    }
    return out;
}

// For each model and mode, records three captures and checks the stats, the file metadata, the
// calibration attachment and every set's fields. For the modes with four DCS planes, it also
// compares each recorded raw frame with the library's frame.
TEST(Recorder, RecordsEveryDriverFrameBitForBitWithItsSet) {
    struct Case {
        TOFSensor model;
        AcquisitionMode mode;
        size_t frames;
    };
    // The third member is frames per set: 4 for DIST_AMP and DCS4, 12 for HDR (three exposures of
    // four), 1 for grayscale.
    const Case cases[] = {
        {TOFSensor::kova320, AcquisitionMode::DIST_AMP, 4},
        {TOFSensor::kova310, AcquisitionMode::DIST_AMP, 4},
        {TOFSensor::kova320, AcquisitionMode::DIST_AMP_HDR, 12},
        {TOFSensor::kova310, AcquisitionMode::DIST_AMP_HDR, 12},
        {TOFSensor::kova320, AcquisitionMode::GRAYSCALE, 1},
        {TOFSensor::kova320, AcquisitionMode::DCS4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(rec::modelName(c.model)) + " " + rec::modeName(c.mode));
        TempDir dir;
        const std::string file = dir.at("rec.mcap");
        VirtualCamera vcam(fastCamera(c.model));
        ASSERT_TRUE(vcam.installed());
        // 41.5 is exact in float, so the recorded temperatureC can be compared with EXPECT_EQ.
        vcam.setTemperature(41.5f);
        std::vector<std::unique_ptr<TOFFrame>> captured;
        {
            TOFCam cam(c.model);
            ASSERT_EQ(cam.open(), 0);
            ASSERT_EQ(cam.setControl(ControlID::ACQUISITION_MODE, static_cast<int>(c.mode)), 0);
            // Checked later as exposureUs of slot 0, but only in the HDR case.
            ASSERT_EQ(cam.setControl(ControlID::HDR_INTEGRATION_TIME1_US, 100), 0);
            Recorder recorder(cam, file, {});
            ASSERT_EQ(recorder.start(), 0);
            for (int i = 0; i < 3; ++i) {
                std::unique_ptr<TOFFrame> f;
                ASSERT_EQ(cam.captureFrame(f), 0);
                captured.push_back(std::move(f));
            }
            ASSERT_EQ(recorder.stop(), 0);
            EXPECT_EQ(recorder.stats().setsWritten, 3u);
            EXPECT_EQ(recorder.stats().setsDropped, 0u);
            // After stop, the byte count must match the finished file exactly.
            EXPECT_EQ(recorder.stats().bytesWritten, std::filesystem::file_size(file));
        }
        const Contents got = readBack(file);
        EXPECT_FALSE(got.recovered);
        EXPECT_EQ(got.meta.at("chip_model"), rec::modelName(c.model));
        EXPECT_EQ(got.meta.at("driver_version"), "1.0.0");
        EXPECT_NE(std::find(got.attachments.begin(), got.attachments.end(), "calibration/calibration_info.json"),
                  got.attachments.end());
        ASSERT_EQ(got.sets.size(), 3u);
        // Raw messages are per driver frame: for HDR that is 3 sets × 12 = 36.
        ASSERT_EQ(got.raw.size(), 3 * c.frames);
        for (size_t s = 0; s < 3; ++s) {
            const rec::FrameSetMsg& fs = got.sets[s];
            EXPECT_EQ(fs.setNumber, s);
            EXPECT_EQ(fs.acquisitionMode, rec::modeName(c.mode));
            EXPECT_EQ(fs.temperatureC, 41.5f);
            EXPECT_EQ(fs.modulationFrequencyHz, 10000000u);
            // Sequences run on across sets: in HDR, set 2 starts at 2 × 12 = 24.
            EXPECT_EQ(fs.firstFrameSequence, s * c.frames);
            ASSERT_EQ(fs.frames.size(), c.frames);
            for (size_t k = 0; k < c.frames; ++k) {
                EXPECT_EQ(fs.frames[k].slot, k);
                EXPECT_EQ(fs.frames[k].kind, c.mode == AcquisitionMode::GRAYSCALE ? "grayscale" : "dcs");
                // For HDR, slots 0–3 have exposure 0, slots 4–7 exposure 1 and slots 8–11 exposure
                // 2; in the other modes the value is 0.
                EXPECT_EQ(fs.frames[k].hdrExposure, c.frames == 12 ? k / 4 : 0);
            }
            if (c.mode == AcquisitionMode::DIST_AMP_HDR) {
                EXPECT_EQ(fs.frames[0].exposureUs, 100u);
            }
            if (c.mode == AcquisitionMode::DIST_AMP || c.mode == AcquisitionMode::DCS4) {
                for (size_t k = 0; k < 4; ++k) {
                    // captured[s] is the library's frame for set s; each of its DCS planes must
                    // equal the recorded raw frame after asLibrarySees.
                    const uint16_t* dcs = captured[s]->getData<uint16_t>(FrameType::DCS, k);
                    ASSERT_NE(dcs, nullptr);
                    // Index s*4+k holds because these two modes have four frames per set; 32 and
                    // 24 match fastCamera.
                    const auto expected = asLibrarySees(got.raw[s * 4 + k], c.model, 32, 24);
                    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dcs)) << "set " << s << " dcs " << k;
                }
            }
        }
    }
}

// With processed output on, the recorded distance images must equal, pixel for pixel, the DISTANCE
// data the captures returned.
TEST(Recorder, ProcessedOutputsAreTheCapturedFrames) {
    TempDir dir;
    const std::string file = dir.at("processed.mcap");
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    std::vector<std::vector<uint16_t>> distances;
    {
        TOFCam cam(TOFSensor::kova320);
        ASSERT_EQ(cam.open(), 0);
        RecorderOptions o;
        o.processed = true;
#ifdef KOVA_HAVE_ZSTD
        // Compression is turned on only when the build has zstd, so the same check runs on
        // compressed and uncompressed chunks.
        o.zstd = true;
#endif
        Recorder recorder(cam, file, o);
        ASSERT_EQ(recorder.start(), 0);
        // A second start while already recording is refused with -16, the same code the
        // second-recorder test gets.
        EXPECT_EQ(recorder.start(), -16);
        for (int i = 0; i < 4; ++i) {
            std::unique_ptr<TOFFrame> f;
            ASSERT_EQ(cam.captureFrame(f), 0);
            const uint16_t* d = f->getData<uint16_t>(FrameType::DISTANCE);
            // The pixels are copied now because the frame is released when f goes out of scope.
            distances.emplace_back(d, d + 32 * 24);
        }
        // The destructor finalises the file.
    }
    // There is no explicit stop(), so this read also shows that the destructor leaves a complete,
    // non-recovered file.
    const Contents got = readBack(file);
    EXPECT_FALSE(got.recovered);
    ASSERT_EQ(got.distancePixels.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got.distancePixels[i], distances[i]);
        EXPECT_EQ(got.distance[i].width, 32u);
    }
}

// The same recorder and path are used twice. Pass 0 records 2 sets and pass 1 records 3, so
// finding 3 proves the file was rewritten and the set and sequence numbers started again from 0.
TEST(Recorder, RecordsAgainAfterStopIntoANewFile) {
    TempDir dir;
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    Recorder recorder(cam, dir.at("again.mcap"));
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_EQ(recorder.start(), 0);
        for (int i = 0; i < 2 + pass; ++i) {
            std::unique_ptr<TOFFrame> f;
            ASSERT_EQ(cam.captureFrame(f), 0);
        }
        ASSERT_EQ(recorder.stop(), 0);
        const Contents got = readBack(dir.at("again.mcap"));
        ASSERT_EQ(got.sets.size(), static_cast<size_t>(2 + pass));
        EXPECT_EQ(got.sets[0].setNumber, 0u);
        EXPECT_EQ(got.sets[0].firstFrameSequence, 0u);
    }
}

// With a one-byte queue, every set is dropped, yet each capture still succeeds. The "cannot keep
// up" warning must appear once, not once per drop.
TEST(Recorder, FullQueueDropsRecordedSetsNotCameraFrames) {
    TempDir dir;
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    RecorderOptions o;
    o.queueBytes = 1;  // nothing fits
    Recorder recorder(cam, dir.at("dropped.mcap"), o);
    LogCapture log;
    ASSERT_EQ(recorder.start(), 0);
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<TOFFrame> f;
        EXPECT_EQ(cam.captureFrame(f), 0);
    }
    EXPECT_EQ(recorder.stats().setsDropped, 5u);
    EXPECT_EQ(recorder.stats().setsWritten, 0u);
    EXPECT_EQ(log.count("cannot keep up"), 1u) << log.dump();
    EXPECT_EQ(recorder.stop(), 0);
}

// start fails before recording begins; stop afterwards returns 0 because nothing is open.
TEST(Recorder, UnwritablePathIsAnErrorAtStart) {
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    Recorder recorder(cam, "/nonexistent-dir/x.mcap");
    LogCapture log;
    EXPECT_LT(recorder.start(), 0);
    EXPECT_FALSE(recorder.recording());
    EXPECT_TRUE(log.contains("cannot create the file")) << log.dump();
    EXPECT_EQ(recorder.stop(), 0);
}

// A full disk during recording must end the recording with an error while captures keep working.
// The file left behind must still be readable, with its sets recovered.
TEST(Recorder, WriteErrorStopsTheRecordingNotTheCamera) {
    TempDir dir;
    const std::string file = dir.at("full.mcap");
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    // A file size limit stands in for a full disk: writes past it fail with EFBIG.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // SIGXFSZ is ignored first; with its default action, the process would be killed when the file
    // grew past the limit.
    sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limit = saved;
    // The soft limit is 6u << 20 = 6291456 bytes; the hard limit is left as it was.
    limit.rlim_cur = 6u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    {
        Recorder recorder(cam, file);
        LogCapture log;
        ASSERT_EQ(recorder.start(), 0);
        // 32x24 sets are small: enough of them pass two chunks and the limit.
        for (int i = 0; i < 1400 && recorder.recording(); ++i) {
            std::unique_ptr<TOFFrame> f;
            ASSERT_EQ(cam.captureFrame(f), 0);
        }
        // The writer may lag behind on a busy machine: wait for it, boundedly.
        for (int i = 0; i < 1000 && recorder.recording(); ++i) usleep(10000);
        EXPECT_FALSE(recorder.recording());
        EXPECT_TRUE(log.contains("stopped")) << log.dump();
        EXPECT_FALSE(recorder.error().empty());
        std::unique_ptr<TOFFrame> f;
        // Capture still succeeds after the recording has stopped on its error.
        EXPECT_EQ(cam.captureFrame(f), 0);
        // stop reports the write error again.
        EXPECT_LT(recorder.stop(), 0);
    }
    // The limit and then the signal action are restored in reverse order, after the recorder is
    // destroyed.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    const Contents got = readBack(file);
    EXPECT_TRUE(got.recovered);
    EXPECT_GT(got.sets.size(), 100u);
}

// A file size limit stands in for a full disk: writes past it fail with EFBIG.
class FileSizeLimit {
public:
    // Ignores SIGXFSZ before lowering the soft limit, saving both old settings so the destructor
    // can restore them.
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &oldAction_);
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        // The only failure recorded is from setrlimit; ok() reports it so that callers can assert
        // on it.
        ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        sigaction(SIGXFSZ, &oldAction_, nullptr);
    }
    // Copying is deleted so the old settings are restored only once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool ok() const { return ok_; }

private:
    struct sigaction oldAction_ {};
    rlimit saved_{};
    bool ok_ = false;
};

// Sets whose last message (the temperature) is in the file, read as a reader recovers it.
size_t wholeSetsInFile(const std::string& path) {
    // Returns 0 when the file cannot be opened. Otherwise it counts messages on the temperature
    // topic, one per whole set.
    rec::McapReader r;
    if (r.open(path) != 0) return 0;
    size_t n = 0;
    for (const auto& ref : r.messages()) n += r.channels().at(ref.channel).topic == rec::kTemperatureTopic;
    return n;
}

// What the disk refused is not counted as written, whether the refused chunk is the
// recording's only one (written at stop) or one of many.
TEST(Recorder, WrittenCountsOnlyWhatReachedTheFile) {
    // someInFile states whether any whole set should survive in the file.
    struct Case {
        const char* name;
        uint32_t width, height;
        uint64_t chunkBytes;
        rlim_t room;  // bytes the file may still grow once the first set is queued
        int captures;
        bool someInFile;
    };
    const Case cases[] = {
        {"the only chunk is refused at stop", 320, 240, uint64_t{4} << 20, 64 << 10, 6, false},
        {"a later chunk is refused while recording", 32, 24, 64 << 10, 1 << 20, 3000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.at("full.mcap");
        VirtualCamera vcam(VcamOptions(TOFSensor::kova320).size(c.width, c.height));
        TOFCam cam(TOFSensor::kova320);
        ASSERT_EQ(cam.open(), 0);
        RecorderOptions o;
        o.chunkBytes = c.chunkBytes;
        Recorder recorder(cam, file, o);
        ASSERT_EQ(recorder.start(), 0);
        // The byte count right after start, before any set is written.
        const uint64_t header = recorder.stats().bytesWritten;
        std::unique_ptr<TOFFrame> f;
        ASSERT_EQ(cam.captureFrame(f), 0);
        // The preamble goes out with the first set; the limit starts after it.
        for (int i = 0; i < 1000 && recorder.stats().bytesWritten == header; ++i) usleep(10000);
        ASSERT_GT(recorder.stats().bytesWritten, header);
        {
            // The limit counts from what is already on disk.
            FileSizeLimit limit(recorder.stats().bytesWritten + c.room);
            // In case 1, one 320x240 16-bit image is 153600 bytes, more than the 65536 bytes of
            // room. So the single 4 MiB chunk, written at stop, is refused and no whole set
            // remains.
            ASSERT_TRUE(limit.ok());
            for (int i = 1; i < c.captures && recorder.recording(); ++i) ASSERT_EQ(cam.captureFrame(f), 0);
            // Only case 2 waits for the writer to hit the limit by itself; in case 1 the error
            // surfaces in stop.
            for (int i = 0; i < 1000 && c.someInFile && recorder.recording(); ++i) usleep(10000);
            EXPECT_LT(recorder.stop(), 0);
        }
        EXPECT_FALSE(recorder.error().empty());
        const size_t whole = wholeSetsInFile(file);
        // setsWritten must equal the sets actually complete in the file, not those the writer
        // attempted.
        EXPECT_EQ(recorder.stats().setsWritten, whole);
        EXPECT_EQ(whole > 0, c.someInFile);
    }
}

// stop() from several threads at once: one finalises the file, the others wait for it;
// none hangs or fails, and the destructor's stop after them has nothing left to do.
TEST(Recorder, StopFromSeveralThreadsAtOnce) {
    // The watchdog fails the test if a stop deadlocks for 60 s.
    Watchdog dog(std::chrono::seconds(60), "concurrent Recorder::stop");
    TempDir dir;
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string file = dir.at("stop" + std::to_string(round) + ".mcap");
        auto recorder = std::make_unique<Recorder>(cam, file);
        ASSERT_EQ(recorder->start(), 0);
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<TOFFrame> f;
            ASSERT_EQ(cam.captureFrame(f), 0);
        }
        std::atomic<bool> go{false};
        // Results start at 1, so a thread whose stop never ran would fail the check for 0.
        std::vector<int> results(4, 1);
        std::vector<std::thread> stoppers;
        for (size_t t = 0; t < results.size(); ++t) {
            // Each thread spins until go is set, so all four calls to stop start close together.
            stoppers.emplace_back([&, t] {
                while (!go.load()) std::this_thread::yield();
                // Each thread writes only its own slot.
                results[t] = recorder->stop();
            });
        }
        go.store(true);
        for (auto& t : stoppers) t.join();
        for (int r : results) EXPECT_EQ(r, 0);
        EXPECT_FALSE(recorder->recording());
        EXPECT_EQ(recorder->stats().setsWritten, 2u);
        // Destroys the recorder; its destructor's stop finds nothing left to do, and the file is
        // then read.
        recorder.reset();
        const Contents got = readBack(file);
        EXPECT_FALSE(got.recovered);
        EXPECT_EQ(got.sets.size(), 2u);
    }
}

// The recorder watches the camera, not the sensor source of one open: a reopened camera
// gets a new source, and its sets are recorded as before.
TEST(Recorder, KeepsRecordingItsCameraAcrossAReopen) {
    // Two opens with two captures each must give 4 sets in one file, so reopening the camera does
    // not end or split the recording.
    TempDir dir;
    const std::string file = dir.at("reopened.mcap");
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    Recorder recorder(cam, file);
    ASSERT_EQ(recorder.start(), 0);
    for (int open = 0; open < 2; ++open) {
        if (open > 0) {
            ASSERT_EQ(cam.open(), 0);
        }
        for (int i = 0; i < 2; ++i) {
            std::unique_ptr<TOFFrame> f;
            ASSERT_EQ(cam.captureFrame(f), 0);
        }
    }
    ASSERT_EQ(recorder.stop(), 0);
    EXPECT_EQ(recorder.stats().setsWritten, 4u);
    EXPECT_EQ(readBack(file).sets.size(), 4u);
}

// A second recorder on a camera that is being recorded is refused before it touches
// its file; the first keeps recording everything. Once the first stops, the camera is
// free for the second.
TEST(Recorder, SecondRecorderOnOneCameraIsRefused) {
    TempDir dir;
    const std::string first = dir.at("first.mcap");
    const std::string second = dir.at("second.mcap");
    // The second file is filled beforehand, so a refused start that truncated or rewrote it would
    // be visible.
    std::ofstream(second) << "an earlier take";
    VirtualCamera vcam(fastCamera(TOFSensor::kova320));
    TOFCam cam(TOFSensor::kova320);
    ASSERT_EQ(cam.open(), 0);
    Recorder a(cam, first);
    Recorder b(cam, second);
    LogCapture log;
    ASSERT_EQ(a.start(), 0);
    // b is refused with -16 while a records. Its error names a's file, and the log entry has ERROR
    // level.
    EXPECT_EQ(b.start(), -16);
    EXPECT_FALSE(b.recording());
    EXPECT_NE(b.error().find("already being recorded to " + first), std::string::npos) << b.error();
    EXPECT_TRUE(log.contains("already being recorded", tpx::platform::ERROR)) << log.dump();
    std::ifstream kept(second);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier take");
    // stop on a recorder that never started returns 0.
    EXPECT_EQ(b.stop(), 0);

    // ASSERT inside the lambda returns only from the lambda, which returns void.
    auto capture = [&](int n) {
        for (int i = 0; i < n; ++i) {
            std::unique_ptr<TOFFrame> f;
            ASSERT_EQ(cam.captureFrame(f), 0);
        }
    };
    capture(3);
    EXPECT_TRUE(a.recording());
    ASSERT_EQ(a.stop(), 0);
    EXPECT_EQ(a.stats().setsWritten, 3u);
    EXPECT_EQ(readBack(first).sets.size(), 3u);

    // Once a has stopped, the camera is free: b starts, its earlier error is cleared, and its file
    // now holds the 2 new sets.
    ASSERT_EQ(b.start(), 0);
    EXPECT_TRUE(b.error().empty());
    capture(2);
    ASSERT_EQ(b.stop(), 0);
    EXPECT_EQ(readBack(second).sets.size(), 2u);
}

}  // namespace
