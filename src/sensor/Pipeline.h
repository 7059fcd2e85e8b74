#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

#include "framework/Image.h"
#include "framework/Stage.h"
#include "graphs/DCS12To4HDRGraph.h"
#include "graphs/DistanceGraph.h"
#include "kova/Types.h"
#include "sensor/KOVASensorSourceIF.h"
#include "stages/GrayscaleCompensation.h"

using kova::AcquisitionMode;
using kova::ControlID;
using kova::VideoFormat;

// A graph of a pipeline and the owner it stands for in the control table.
struct OwnedGraph {
    GraphIF* graph;
    uint8_t owner;
};

// The distance graph runs the distance chain and the filters, so it holds both owners' controls.
inline constexpr uint8_t kDistanceGraphOwners = kova::control_bits::kDistAmpGraph | kova::control_bits::kFilterGraph;

// One acquisition mode's wiring from the sensor source to the outputs the
// application sinks connect to. Owns the streaming thread.
class Pipeline {
public:
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    // Joins the thread. Derived pipelines stop in their own destructor too,
    // because the thread runs through their members.
    virtual ~Pipeline();

    virtual int setControl(ControlID id, int value) = 0;
    virtual int getControl(ControlID id, int& value) = 0;
    virtual int setFormat(const VideoFormat& format) = 0;
    virtual int getFormat(VideoFormat& format) = 0;
    virtual void streamingThread_cb(unsigned long count) = 0;

    // count frame sets, 0 for an unlimited stream; -16 when already streaming.
    int startStream(unsigned long count);
    // clearFlag false waits for a bounded stream to end by itself.
    int stopStream(bool clearFlag);
    // Runs exactly one frame set and waits for it.
    int singleCapture();

    bool isStreaming() const { return streaming_.load(); }

    // After startStream: waits until the thread has the driver streaming (0) or has
    // given up setting it up (its code). A thread that ends first counts as set up.
    int awaitSetup();
    // 0 while a stream runs or after one that ended well; otherwise the code the last
    // stream ended with (a failed set-up, or a capture error it could not recover from).
    int streamResult() const { return streamResult_.load(); }
    // Called on the streaming thread when a stream ends with an error. Set while no
    // stream runs.
    void setFailureListener(std::function<void(int)> listener) { failureListener_ = std::move(listener); }

protected:
    // For streamingThread_cb: the stream is set up (0) or failed to be (its code).
    void reportSetup(int result);
    // For streamingThread_cb: the stream ends with `result` (0, or an error code); clears
    // the streaming flag.
    void reportEnd(int result);
    // Sleeps up to `ms`, waking early once a stop was requested; false then.
    bool pauseUnlessStopped(unsigned ms);

    std::atomic<bool> streaming_{false};
    std::thread thread_;

private:
    std::mutex setupMutex_;
    std::condition_variable setupChanged_;
    bool setupPending_ = false;
    int streamSetupResult_ = 0;
    std::atomic<int> streamResult_{0};
    std::function<void(int)> failureListener_;
};

// The streaming loop on top of a sensor source (not owned).
class KOVASensorPipeline : public Pipeline {
public:
    explicit KOVASensorPipeline(KOVASensorSourceIF* source) : source_(source) {}
    ~KOVASensorPipeline() override;

    int setFormat(const VideoFormat& format) override;
    int getFormat(VideoFormat& format) override;
    void streamingThread_cb(unsigned long count) override;
    // Restarts of the driver stream tried after a failed frame set before giving up.
    static constexpr int kMaxRestarts = 10;

    // 0, or the code of the first source request the constructor could not complete
    // (putting the source into this pipeline's mode, reading the modulation
    // frequency). Such a pipeline would deliver other frames than its mode promises,
    // or wrong distances, so it must not be used.
    int setupResult() const { return setupResult_; }

protected:
    KOVASensorSourceIF* source_;
    int setupResult_ = 0;

private:
    // After a failed frame set of an unlimited stream: 0 once frames flow again, 1 when
    // a stop was requested meanwhile, else the code to end with (driver stream off).
    int recover(KOVASensorSourceIF& source, int error);
};

// Raw DCS images only.
class DCS4Pipeline : public KOVASensorPipeline {
public:
    explicit DCS4Pipeline(KOVASensorSourceIF& source);
    ~DCS4Pipeline() override;

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

    // Null when the source could not provide it.
    Source<Image<unsigned short>>* getDCSOutput(size_t index) const { return index < 4 ? dcs_[index] : nullptr; }

private:
    Source<Image<unsigned short>>* dcs_[4] = {};
};

// One grayscale image per frame, corrected for dark signal and photo response.
class GrayscalePipeline : public KOVASensorPipeline {
public:
    explicit GrayscalePipeline(KOVASensorSourceIF& source);
    ~GrayscalePipeline() override;

    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

    Source<Image<unsigned short>>* getOutput() const { return output_; }
    bool dsnuEnabled() const { return dsnu_.enabled; }
    bool prnuEnabled() const { return prnu_.enabled; }

private:
    Source<Image<unsigned short>>* output_ = nullptr;
    DSNUCompensation dsnu_;
    PRNUCompensation prnu_;
};

// Four DCS images per frame to filtered distance and amplitude with error codes, and phase.
class DistAmplitudePipeline : public KOVASensorPipeline {
public:
    explicit DistAmplitudePipeline(KOVASensorSourceIF& source);
    ~DistAmplitudePipeline() override;
    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

    // Null when the source could not provide them.
    Source<Image<unsigned short>>* getAmplitudeOutput() const { return amplitude_; }
    Source<Image<unsigned short>>* getDistanceOutput() const { return distance_; }
    Source<Image<unsigned short>>* getDCSOutput(size_t index) const { return index < 4 ? dcs_[index] : nullptr; }
    Source<Image<PhaseType<unsigned short>>>* getPhaseOutput() const { return phase_; }

private:
    std::array<OwnedGraph, 1> graphs() { return {{{&distanceGraph_, kDistanceGraphOwners}}}; }

    DistanceGraph distanceGraph_;
    Source<Image<unsigned short>>* amplitude_ = nullptr;
    Source<Image<unsigned short>>* distance_ = nullptr;
    Source<Image<unsigned short>>* dcs_[4] = {};
    Source<Image<PhaseType<unsigned short>>>* phase_ = nullptr;
};

// Twelve DCS images of three integration times stitched to four, then as DIST_AMP.
class HDRDistAmplitudePipeline : public KOVASensorPipeline {
public:
    explicit HDRDistAmplitudePipeline(KOVASensorSourceIF& source);
    ~HDRDistAmplitudePipeline() override;
    int setControl(ControlID id, int value) override;
    int getControl(ControlID id, int& value) override;

    Source<Image<unsigned short>>* getAmplitudeOutput() const { return amplitude_; }
    Source<Image<unsigned short>>* getDistanceOutput() const { return distance_; }
    Source<Image<unsigned short>>* getDCSOutput(size_t index) const { return index < 12 ? dcs_[index] : nullptr; }
    Source<Image<PhaseType<unsigned short>>>* getPhaseOutput() const { return phase_; }

private:
    std::array<OwnedGraph, 2> graphs() {
        return {{{&hdrGraph_, kova::control_bits::kHdrGraph}, {&distanceGraph_, kDistanceGraphOwners}}};
    }

    Source<Image<unsigned short>>* amplitude_ = nullptr;
    Source<Image<unsigned short>>* distance_ = nullptr;
    Source<Image<unsigned short>>* dcs_[12] = {};
    Source<Image<PhaseType<unsigned short>>>* phase_ = nullptr;
    DCS12To4HDRGraph hdrGraph_;
    DistanceGraph distanceGraph_;
};
