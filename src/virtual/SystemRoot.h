#pragma once
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kova/Types.h"

// The private directory tree that stands in for the system while an emulated
// camera (virtual or replayed) is installed, and the driver files in it.
namespace kova::vcam {

// One system root per process: the calibration providers remember the directory they
// found first, so later cameras must write into the same place. Never destroyed, so a
// camera that outlives static destruction still finds it; the tree itself goes at exit.
struct RootState {
    std::mutex mutex;
    std::string root;
    std::set<TOFSensor> installed;
};
RootState& rootState();
// With the state's mutex held: the root, created on first use; empty on failure (logged).
std::string ensureRoot(const char* who);

const char* modelName(TOFSensor m);

// Joined with += (chains of operator+ trip GCC 12's -Wrestrict at -O3).
std::string cat(std::initializer_list<std::string_view> parts);

struct ModelPaths {
    std::string nodeDir, video, subdev, version, hwmonDevice, hwmonLink, hwmonInput, calibration;
};
ModelPaths modelPaths(const std::string& root, TOFSensor model);

bool writeFile(const std::string& path, const std::string& content);
// Replaces a file as a whole, so a concurrent reader sees the old or the new content.
bool writeAtomically(const std::string& path, const void* data, size_t size);
// Rewrites a sysfs-like attribute in place: the reader keeps its descriptor open and
// re-reads from offset 0, so the inode must stay and the file never be empty.
bool writeInPlace(const std::string& path, const std::string& content);
void removePath(const std::string& path);

// Leaves only installed models' nodes, modules and sensors in the tree.
void removeModelFiles(const std::string& root, TOFSensor m);
// The chip's hwmon sensor at `celsius`, and another chip's unlabelled one to skip.
void writeHwmon(const std::string& root, TOFSensor m, float celsius);
void writeDecoyHwmon(const std::string& root);
std::string milliCelsius(float celsius);

}  // namespace kova::vcam
