/*
 * Binds recording and playback for Python. Recorder wraps the C++ recorder with argument checks
 * and a process-wide registry. ReplayCamera installs a recorded file as a camera for the span of a
 * with statement, and inspect and read_messages read an MCAP file directly. Every recorder built
 * by makeRecorder is registered under g_recordersMutex, and RecorderDeleter unregisters it just
 * before deleting it, so the atexit hook stopAllRecorders can stop each live one. Start, stop and
 * that hook all take the same mutex, and the hook sets g_recordersClosed so that a later start is
 * refused.
 */
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include <pybind11/stl.h>

#include "bindings.h"
#include "kova/Recorder.h"
#include "kova/ReplayCamera.h"
#include "record/Mcap.h"

namespace kova::python {
namespace {

// Recorders alive in Python, so that interpreter exit can finalise their files. Taken
// without the interpreter lock only, also to start and stop one: a recorder is not
// started and stopped from two threads at once, and exit finalises every file.
std::mutex g_recordersMutex;
// Holds raw pointers only and owns nothing. makeRecorder inserts each recorder after construction,
// and RecorderDeleter erases it before deletion, so every pointer here refers to a live Recorder.
std::unordered_set<Recorder*> g_recorders;
// Set once exit has finalised the files; a recording started later would be cut off.
bool g_recordersClosed = false;

// Deleter of the Python-held recorder. The erase happens before the delete and under the registry
// mutex, so stopAllRecorders cannot reach a recorder that is being freed. The mutex is taken only
// without the interpreter lock, hence withoutGilIfHeld.
struct RecorderDeleter {
    void operator()(Recorder* r) const noexcept {
        withoutGilIfHeld([r] {
            {
                std::lock_guard<std::mutex> lock(g_recordersMutex);
                g_recorders.erase(r);
            }
            delete r;
        });
    }
};
using RecorderHolder = std::unique_ptr<Recorder, RecorderDeleter>;

// Registered with atexit in bindRecording. The closed flag is set in the same critical section as
// the loop, so a startRecorder that takes the mutex afterwards sees it and refuses. The recorders
// are stopped but not deleted; their holders still erase them later.
void stopAllRecorders() {
    withoutGil([] {
        std::lock_guard<std::mutex> lock(g_recordersMutex);
        g_recordersClosed = true;
        for (Recorder* r : g_recorders) r->stop();
    });
}

// Checks every option before anything is constructed, so a bad argument raises ValueError with no
// file touched and no registry entry.
RecorderHolder makeRecorder(TOFCam& cam, const FsPath& path, bool processed, const std::string& compression,
                            long long chunkBytes, bool recordedTime) {
    RecorderOptions o;
    o.processed = processed;
    o.recordedTime = recordedTime;
    // The allowed range is 1024 to 1073741824 bytes. The Python default of 4 << 20 = 4194304
    // passes, while 1023 or 2**30 + 1 raise.
    if (chunkBytes < 1024 || chunkBytes > (1ll << 30)) {
        throw py::value_error("chunk_bytes must be 1024 .. 2**30, got " + std::to_string(chunkBytes));
    }
    o.chunkBytes = static_cast<uint64_t>(chunkBytes);
    // The comparison is exact and case-sensitive: "ZSTD" or "" fall through to the error.
    if (compression == "zstd") {
        o.zstd = true;
    } else if (compression != "none") {
        throw py::value_error("compression must be \"none\" or \"zstd\", got \"" + compression + "\"");
    }
    return withoutGil([&] {
        // The holder exists before the lock is taken, so if the insert throws, the deleter still
        // frees the recorder (its erase is then a no-op). If the constructor throws, nothing was
        // registered.
        RecorderHolder r(new Recorder(cam, path.value, o));
        std::lock_guard<std::mutex> lock(g_recordersMutex);
        g_recorders.insert(r.get());
        return r;
    });
}

// Reads the recorder's error text with the interpreter lock released, as every other call into the
// recorder does.
std::string recorderError(const Recorder& r) {
    return withoutGil([&] { return r.error(); });
}

// Returns normally only when the recorder started. It raises RuntimeError when the interpreter is
// exiting or start() returned nonzero.
void startRecorder(Recorder& r) {
    bool closed = false;
    // The closed flag is read and start() is called under one lock. So either the exit hook
    // already ran and the recorder is never started, or it runs later and stops this recorder.
    const int code = withoutGil([&] {
        std::lock_guard<std::mutex> lock(g_recordersMutex);
        closed = g_recordersClosed;
        return closed ? 0 : r.start();
    });
    // Called ahead of both checks below, so anything it raises comes before their RuntimeErrors.
    raisePending();
    if (closed) throw std::runtime_error("Recorder could not start: the interpreter is exiting");
    if (code != 0) throw std::runtime_error("Recorder could not start: " + recorderError(r));
}

// Stopping under the registry mutex serialises this stop with the exit hook's stop of the same
// recorder. A nonzero code means a write error ended the recording early, and the recorder's error
// text is added to the exception.
void stopRecorder(Recorder& r) {
    const int code = withoutGil([&] {
        std::lock_guard<std::mutex> lock(g_recordersMutex);
        return r.stop();
    });
    raisePending();
    if (code != 0) throw std::runtime_error("Recording stopped early: " + recorderError(r));
}

// Options are kept until `with` installs the replay, as for the virtual camera.
class PyReplayCamera {
public:
    // Only stores the path and options; the file is not opened until install().
    PyReplayCamera(std::string path, const ReplayOptions& options) : path_(std::move(path)), options_(options) {}
    // Removes a replay still installed when the Python object is destroyed without __exit__.
    ~PyReplayCamera() { uninstall(); }

    // Refuses a second install while one is active. camera_ is set only after installed() reports
    // success. On failure the temporary holder destroys the replay and this object stays
    // uninstalled, so the with statement can be tried again.
    void install() {
        if (camera_) throw std::runtime_error("ReplayCamera is already installed");
        Holder camera = withoutGil([&] { return Holder(new ReplayCamera(path_, options_)); });
        if (!camera->installed()) throw std::runtime_error(camera->error());
        camera_ = std::move(camera);
    }
    // Waits for the calls other threads still have running on the replay.
    void uninstall() {
        // camera_ is emptied first, so installed() turns false and get() refuses new calls while
        // the in-flight ones are awaited. Calling uninstall twice is harmless: the second call
        // finds nothing and returns.
        Holder camera = std::move(camera_);
        if (!camera) return;
        withoutGilIfHeld([&] {
            calls_.waitIdle();
            camera.reset();
        });
    }

    // Backs every property. Outside the with statement it raises RuntimeError rather than
    // dereferencing an empty holder.
    ReplayCamera& get() const {
        if (!camera_) throw std::runtime_error("ReplayCamera is not installed; use it in a with statement");
        return *camera_;
    }

    // Runs `call` on the installed replay without the interpreter lock.
    template <typename Call>
    auto unlocked(Call&& call) {
        // get() throws before the gate is entered, so a call on an uninstalled replay never counts
        // as running. The gate is what uninstall waits on.
        ReplayCamera& camera = get();
        return calls_.run([&] { return call(camera); });
    }

    bool installed() const { return camera_ != nullptr; }
    const std::string& path() const { return path_; }

private:
    using Holder = std::unique_ptr<ReplayCamera, ReleasingDelete>;
    // Path as given to the constructor; reported by the path property even when not installed.
    std::string path_;
    // Copied into the replay each time install() runs.
    ReplayOptions options_;
    // Empty outside the with statement; ReleasingDelete is its deleter.
    Holder camera_;
    // Tracks calls made through unlocked() so that uninstall can wait until they finish.
    CallGate calls_;
};

// Opens the file with the interpreter lock released. A nonzero return becomes RuntimeError with
// the reader's error text. The unique_ptr frees the reader on that path.
std::unique_ptr<rec::McapReader> openRecording(const FsPath& path) {
    auto reader = std::make_unique<rec::McapReader>();
    const int r = withoutGil([&] { return reader->open(path.value); });
    raisePending();
    if (r != 0) throw std::runtime_error(reader->error());
    return reader;
}

// Builds the summary dict with the interpreter lock held, since every step creates Python objects.
py::dict inspect(const FsPath& path) {
    auto reader = openRecording(path);
    py::dict topics;
    std::map<uint16_t, size_t> counts;
    // Counts messages per channel id in one pass. For example, messages on channels 1, 1, 2 give
    // {1: 2, 2: 1}.
    for (const auto& m : reader->messages()) ++counts[m.channel];
    // Topics are keyed by topic name, so a second channel with the same topic replaces the first's
    // entry. counts[id] yields 0 for a channel without messages, and a channel whose schema id is
    // unknown gets an empty schema name.
    for (const auto& [id, ch] : reader->channels()) {
        auto schema = reader->schemas().find(ch.schemaId);
        py::dict t;
        t["schema"] = schema == reader->schemas().end() ? std::string() : schema->second.name;
        t["encoding"] = ch.messageEncoding;
        t["count"] = counts[id];
        topics[py::str(ch.topic)] = t;
    }
    py::dict metadata;
    // Metadata records with the same name overwrite each other in the same way; the last one read
    // wins.
    for (const auto& m : reader->metadata()) {
        py::dict values;
        for (const auto& [k, v] : m.values) values[py::str(k)] = v;
        metadata[py::str(m.name)] = values;
    }
    py::list attachments;
    for (const auto& a : reader->attachments()) attachments.append(a.name);
    py::dict out;
    out["profile"] = reader->profile();
    out["library"] = reader->library();
    out["summary"] = reader->hasSummary();
    out["recovered"] = reader->recovered();
    out["note"] = reader->recoveryNote();
    out["chunks"] = reader->chunkCount();
    out["messages"] = reader->messages().size();
    out["topics"] = topics;
    out["metadata"] = metadata;
    out["attachments"] = attachments;
    return out;
}

// Returns an empty list when no message is on `topic`, including for a topic the file does not
// have. The topic comparison is exact.
py::list readMessages(const FsPath& path, const std::string& topic) {
    auto reader = openRecording(path);
    py::list out;
    for (const auto& m : reader->messages()) {
        // at() throws std::out_of_range for a message whose channel id has no channel entry,
        // instead of reading past the map.
        if (reader->channels().at(m.channel).topic != topic) continue;
        // A null pointer means the payload could not be read. The whole call then fails with the
        // reader's error instead of returning a partial list.
        const uint8_t* data = reader->messageData(m);
        if (!data) throw std::runtime_error(reader->error());
        out.append(py::make_tuple(m.logTime, m.sequence,
                                  py::bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(m.size))));
    }
    return out;
}

}  // namespace

// RecorderHolder is the holder type, so a recorder freed from Python goes through RecorderDeleter.
// keep_alive<1, 2> keeps the TOFCam object alive as long as the Recorder that was built on it.
void bindRecording(py::module_& m) {
    py::class_<Recorder, RecorderHolder>(
        m, "Recorder",
        "Records a camera into an MCAP file with ROS 2 message types: the raw driver frames of every frame set\n"
        "with their controls and temperature, the chip, driver version and calibration files, and with\n"
        "processed=True the frames the application captures. Recording never holds up the camera: sets the\n"
        "disk cannot take in time are dropped and counted.")
        .def(py::init(&makeRecorder), py::arg("cam"), py::arg("path"), py::arg("processed") = false,
             py::arg("compression") = "none", py::kw_only(), py::arg("chunk_bytes") = 4 << 20,
             py::arg("recorded_time") = false, py::keep_alive<1, 2>(),
             "Records `cam` into `path`; compression is \"none\" or \"zstd\"; a killed recording keeps every\n"
             "complete chunk of chunk_bytes. With recorded_time, a camera on a ReplayCamera is recorded with the\n"
             "recording's times instead of the clock and waits for the disk instead of dropping sets, so\n"
             "reprocessing gives the same file every time. Nothing happens before start().")
        .def("start", &startRecorder, "Creates the file and starts recording. Raises RuntimeError if it cannot.")
        .def("stop", &stopRecorder,
             "Writes what is queued and finalises the file. Raises RuntimeError if a write error stopped the "
             "recording early.")
        .def("__enter__",
             [](py::object self) {
                 // Starting inside __enter__ means a failed start raises before the with body
                 // runs. __exit__ then stops the recorder whether or not the body raised, and a
                 // stop error replaces the body's exception.
                 startRecorder(self.cast<Recorder&>());
                 return self;
             })
        .def("__exit__", [](Recorder& r, const py::args&) { stopRecorder(r); })
        .def_property_readonly("path", [](const Recorder& r) { return FsPath{r.path()}; })
        .def_property_readonly("recording", &Recorder::recording, "True between start() and stop() while writing.")
        .def_property_readonly(
            "setsWritten", [](const Recorder& r) { return r.stats().setsWritten; }, "Frame sets written.")
        .def_property_readonly(
            "setsDropped", [](const Recorder& r) { return r.stats().setsDropped; },
            "Frame sets dropped because the disk fell behind.")
        .def_property_readonly(
            "processedWritten", [](const Recorder& r) { return r.stats().processedWritten; },
            "Captured frames written.")
        .def_property_readonly(
            "bytesWritten", [](const Recorder& r) { return r.stats().bytesWritten; }, "Bytes in the file so far.")
        .def_property_readonly("error", &recorderError, "Why the recording stopped early; empty if it did not.");

    // Playback lives in its own submodule; EndOfRecording derives from RuntimeError, so existing
    // RuntimeError handlers catch it.
    py::module_ sub = m.def_submodule("replay", "Plays recordings back as a camera.");
    py::register_exception<EndOfRecording>(sub, "EndOfRecording", PyExc_RuntimeError);
    py::class_<PyReplayCamera>(
        sub, "ReplayCamera",
        "Plays a recording back as a camera: inside the with statement an unmodified TOFCam opens the recorded\n"
        "chip and gets its frames through the library's own processing. Sensor controls keep their recorded\n"
        "values (other values are refused). The camera opens in the recording's acquisition mode; without\n"
        "realtime every capture (streamed or not) delivers the next recorded set, so every set comes once.\n"
        "A capture takes the next set recorded in the camera's mode (DIST_AMP and DCS4 play each other's\n"
        "sets); switch to next_mode before each capture to play a recording of several modes in order.\n"
        "Once no set is left, captureFrame raises EndOfRecording (a RuntimeError) at once.")
        .def(py::init([](const FsPath& path, bool loop, bool realtime, long long start) {
                 // Checked before the cast to uint64_t; a start of -1 would otherwise wrap to
                 // 2**64 - 1.
                 if (start < 0) throw py::value_error("start must be at least 0, got " + std::to_string(start));
                 ReplayOptions o;
                 o.loop = loop;
                 o.realtime = realtime;
                 o.startSet = static_cast<uint64_t>(start);
                 // Only builds the wrapper; the replay itself is opened in __enter__.
                 return std::make_unique<PyReplayCamera>(path.value, o);
             }),
             py::arg("path"), py::arg("loop") = false, py::arg("realtime") = false, py::arg("start") = 0,
             "loop starts over at the end; realtime paces frames by the recorded timestamps (else as fast as\n"
             "they are captured); start is the first frame set to deliver.")
        .def("__enter__",
             [](py::object self) {
                 // Returns the same Python object so that `with ReplayCamera(...) as r` binds r to
                 // it.
                 self.cast<PyReplayCamera&>().install();
                 return self;
             })
        .def("__exit__", [](PyReplayCamera& c, const py::args&) { c.uninstall(); })
        .def_property_readonly("installed", &PyReplayCamera::installed, "True inside the with statement.")
        .def_property_readonly("path", [](const PyReplayCamera& c) { return FsPath{c.path()}; })
        .def_property_readonly(
            "model",
            [](const PyReplayCamera& c) { return c.get().model() == TOFSensor::kova310 ? "kova310" : "kova320"; },
            "The recorded chip model.")
        .def_property_readonly(
            "frame_sets", [](const PyReplayCamera& c) { return c.get().frameSets(); },
            "Complete frame sets in the recording.")
        .def_property_readonly(
            "sets_delivered", [](const PyReplayCamera& c) { return c.get().setsDelivered(); },
            "Frame sets the driver has started delivering.")
        .def_property_readonly(
            "ended", [](const PyReplayCamera& c) { return c.get().ended(); }, "The end was reached without loop.")
        .def_property_readonly(
            "position", [](PyReplayCamera& c) { return c.unlocked([](ReplayCamera& r) { return r.position(); }); },
            "The next frame set to deliver, 0-based; frame_sets once all are delivered.")
        .def_property_readonly(
            "next_mode", [](PyReplayCamera& c) { return c.unlocked([](ReplayCamera& r) { return r.nextMode(); }); },
            "The recorded acquisition mode of the set at position (the last set's at the end).")
        .def(
            "seek",
            [](PyReplayCamera& c, long long index) {
                // Negative indices are refused before the cast to uint64_t, for the same
                // wrap-around reason as start.
                if (index < 0) throw py::value_error("index must be at least 0, got " + std::to_string(index));
                uint64_t sets = 0;
                // The count is read in the same call: the replay may be gone once it returns.
                const int r = c.unlocked([&](ReplayCamera& camera) {
                    sets = camera.frameSets();
                    return camera.seek(static_cast<uint64_t>(index));
                });
                // A nonzero return from seek becomes IndexError, naming the set count read in the
                // same gated call.
                if (r != 0) {
                    throw py::index_error("frame set " + std::to_string(index) + " is past the recording's " +
                                          std::to_string(sets));
                }
            },
            py::arg("index"),
            "Makes frame set `index` (0-based) the next one delivered: the next capture gives the frame a live\n"
            "camera gave for it with the same controls. Raises IndexError past the recording.")
        .def_property_readonly(
            "recovered", [](const PyReplayCamera& c) { return c.get().recovered(); },
            "The file had no summary or ended early.")
        .def_property_readonly(
            "recovery_note", [](const PyReplayCamera& c) { return c.get().recoveryNote(); },
            "How much of a damaged file was kept.")
        .def_property_readonly("system_root", [](const PyReplayCamera& c) { return c.get().systemRoot(); });
    // Opens the file anew on each call and keeps no reader between calls.
    sub.def("inspect", &inspect, py::arg("path"),
            "What an MCAP file holds, as this library reads it: topics with schema and message count, metadata,\n"
            "attachment names, and whether it was recovered from a file without summary. Raises RuntimeError\n"
            "with the offset when the file is malformed.");
    sub.def("read_messages", &readMessages, py::arg("path"), py::arg("topic"),
            "(log_time, sequence, data) of every message on `topic`, in file order.");

    // The static flag keeps a repeated call of bindRecording from registering the exit hook twice.
    // The hook then finalises every registered recorder's file when the interpreter exits.
    static bool exitHookRegistered = false;
    if (!exitHookRegistered) {
        py::module_::import("atexit").attr("register")(py::cpp_function(&stopAllRecorders));
        exitHookRegistered = true;
    }
}

}  // namespace kova::python
