/*
 * Builds and maintains the per-process temporary directory tree that an emulated camera writes its
 * driver files into. ensureRoot creates the tree once under TMPDIR, or /tmp, and schedules its
 * removal at exit. modelPaths derives every per-model path from that root, and the write helpers
 * fill those paths with device nodes, a version file, hwmon sensors and calibration files.
 * ensureRoot reads and sets the shared root without locking, so callers hold the RootState mutex
 * around it.
 */
#include "virtual/SystemRoot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "framework/platform/logging.h"

namespace fs = std::filesystem;

namespace kova::vcam {
namespace {

// This value is written as temp1_label by writeHwmon; any model other than kova310 gets the
// kova320 label.
const char* modelLabel(TOFSensor m) {
    return m == TOFSensor::kova310 ? "kova310_temp_sensor_tl" : "kova320_temp_sensor_1";
}
// kova310 uses hwmon2 and every other model uses hwmon1, which leaves hwmon0 free for the decoy
// sensor.
int hwmonIndex(TOFSensor m) { return m == TOFSensor::kova310 ? 2 : 1; }

// The path is appended to the root, so calibration files sit at the same relative place as on a
// real system.
constexpr const char* kCalibrationSubdir = "/usr/local/share/divavededi/calibration";

// ensureRoot registers this with atexit; the error_code overload keeps removal at exit from
// throwing.
void removeRootAtExit() {
    std::error_code ec;
    if (!rootState().root.empty()) fs::remove_all(rootState().root, ec);
}

}  // namespace

RootState& rootState() {
    // The state is allocated with new and never deleted, so it stays valid in destructors and
    // atexit handlers that run after static destruction.
    static RootState* state = new RootState;
    return *state;
}

std::string ensureRoot(const char* who) {
    RootState& rs = rootState();
    // Later calls reuse the first root, so every camera in the process shares one tree.
    if (!rs.root.empty()) return rs.root;
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp rewrites the trailing XXXXXX inside templ's own buffer. An empty TMPDIR falls back
    // to /tmp.
    std::string templ = cat({tmp && *tmp ? tmp : "/tmp", "/kova-vcam-XXXXXX"});
    if (!::mkdtemp(templ.data())) {
        KOVA_LOGE("%s: cannot create a system root in %s", who, templ.c_str());
        return {};
    }
    // The root is set only after mkdtemp succeeds, so a failure leaves it empty and the next call
    // tries again.
    rs.root = templ;
    // This runs once per process because later calls return early with a non-empty root.
    std::atexit(removeRootAtExit);
    return rs.root;
}

const char* modelName(TOFSensor m) { return m == TOFSensor::kova310 ? "kova310" : "kova320"; }

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out += p;
    return out;
}

// For example, root /tmp/kova-vcam-abc with kova310 gives nodeDir /tmp/kova-vcam-abc/run/kova310
// and hwmonLink /tmp/kova-vcam-abc/sys/class/hwmon/hwmon2.
ModelPaths modelPaths(const std::string& root, TOFSensor model) {
    ModelPaths p;
    const std::string name = modelName(model);
    const std::string hwmon = "hwmon" + std::to_string(hwmonIndex(model));
    p.nodeDir = cat({root, "/run/", name});
    p.video = p.nodeDir + "/video";
    p.subdev = p.nodeDir + "/subdev";
    p.version = cat({root, "/sys/module/cam_", name, "/version"});
    p.hwmonDevice = cat({root, "/sys/devices/platform/", name, "/hwmon/", hwmon});
    p.hwmonLink = cat({root, "/sys/class/hwmon/", hwmon});
    p.hwmonInput = p.hwmonDevice + "/temp1_input";
    p.calibration = root + kCalibrationSubdir;
    return p;
}

bool writeFile(const std::string& path, const std::string& content) {
    std::error_code ec;
    // Errors from creating the parent directories are ignored here; they show up through the
    // stream state returned below.
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Returns false if the file could not be opened or written; empty content still returns true
    // once the open succeeds.
    return static_cast<bool>(out);
}

bool writeAtomically(const std::string& path, const void* data, size_t size) {
    // The temporary file sits beside the target, so the rename stays on one filesystem and swaps
    // the whole file in one step.
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        // If the write fails, the target keeps its previous content.
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

bool writeInPlace(const std::string& path, const std::string& content) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The file must already exist because O_CREAT is absent. Writing before truncating means the
    // file is never empty in between; a shorter content shrinks the file only after its bytes are
    // in place.
    bool ok = ::pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size());
    ok = ok && ::ftruncate(fd, static_cast<off_t>(content.size())) == 0;
    ::close(fd);
    return ok;
}

void removePath(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Removes the model's run, module, hwmon link and platform device trees.
void removeModelFiles(const std::string& root, TOFSensor m) {
    const std::string n = modelName(m);
    removePath(cat({root, "/run/", n}));
    removePath(cat({root, "/sys/module/cam_", n}));
    removePath(cat({root, "/sys/class/hwmon/hwmon", std::to_string(hwmonIndex(m))}));
    removePath(cat({root, "/sys/devices/platform/", n}));
}

// For example, 36.5 degrees gives "36500\n".
std::string milliCelsius(float celsius) { return std::to_string(std::lround(celsius * 1000.0f)) + "\n"; }

void writeHwmon(const std::string& root, TOFSensor m, float celsius) {
    const ModelPaths p = modelPaths(root, m);
    const std::string name = modelName(m);
    writeFile(p.hwmonDevice + "/name", name + "\n");
    writeFile(p.hwmonDevice + "/temp1_label", std::string(modelLabel(m)) + "\n");
    writeFile(p.hwmonInput, milliCelsius(celsius));
    std::error_code ec;
    fs::create_directories(root + "/sys/class/hwmon", ec);
    // The old link is removed first because create_directory_symlink does not replace an existing
    // entry.
    fs::remove(p.hwmonLink, ec);
    // The target is relative, so the link resolves inside the root rather than against the real
    // /sys.
    fs::create_directory_symlink(cat({"../../devices/platform/", name, "/hwmon/hwmon", std::to_string(hwmonIndex(m))}),
                                 p.hwmonLink, ec);
}

// Adds a second hwmon sensor under another name and without a label, so a search for the chip's
// sensor has to skip it.
void writeDecoyHwmon(const std::string& root) {
    const std::string dev = root + "/sys/devices/virtual/thermal/thermal_zone0/hwmon0";
    writeFile(dev + "/name", "cpu_thermal\n");
    writeFile(dev + "/temp1_input", "42000\n");
    std::error_code ec;
    fs::create_directories(root + "/sys/class/hwmon", ec);
    // An existing hwmon0 link is left in place, so repeated installs create the link only once.
    if (!fs::is_symlink(root + "/sys/class/hwmon/hwmon0", ec)) {
        fs::create_directory_symlink("../../devices/virtual/thermal/thermal_zone0/hwmon0",
                                     root + "/sys/class/hwmon/hwmon0", ec);
    }
}

}  // namespace kova::vcam
