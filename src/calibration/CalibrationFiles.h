#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

// Calibration directory layout and file readers shared by the four providers.
//
// Built-in search directories, after the caller's primary and secondary ones:
//   systemPath("/usr/local/share/divavededi/calibration")
//   systemPath(KOVA_USER_HOME "/.config/divavededi/calibration")
// KOVA_USER_HOME is fixed at build time (CMake cache setting, default "/root");
// the library never looks at the environment for it.

using json = nlohmann::json;

inline constexpr const char* kCalibrationInfoFile = "calibration_info.json";

// Largest element count accepted for one calibration image or table (4096 x 4096).
// Anything larger is a corrupt file or document, and is refused before allocating.
inline constexpr size_t kMaxCalibrationElements = size_t{1} << 24;

// Largest calibration or lens document read; a larger one is refused unread.
inline constexpr uint64_t kMaxDocumentBytes = uint64_t{16} << 20;

// The system-wide and the per-user directory, in search order.
std::vector<std::string> builtinCalibrationDirs();

// First candidate (primary, secondary, built-ins; empty names skipped) in which
// calibration_info.json can be opened. 0 with `dir` set to the candidate as given,
// or -2 (logged) with `dir` untouched.
int findCalibrationDir(const std::string& primaryDir, const std::string& secondaryDir, std::string& dir);

// dir + "/calibration_info.json"
std::string calibrationInfoPath(const std::string& dir);

// A file name from the document joined to the directory; an absolute name stays as is.
std::string calibrationFilePath(const std::string& dir, const std::string& name);

// Parses one JSON file. 0, -2 (cannot be opened) or -22 (does not parse; logged).
int readCalibrationInfo(json& info, const std::string& path);

// The whole of a regular file of at most kMaxDocumentBytes, without waiting on a pipe
// or device put in its place. 0, -2 (cannot be opened), -22 or -5 with `why` set.
int readDocumentText(const std::string& path, std::string& text, std::string& why);

// Reads a bare array of host-order 16-bit values in one bulk read.
// 0, -2 (cannot be opened), -22 (odd, unknown or oversized size), -5 (short read, logged).
int readBinaryFile(const std::string& path, std::vector<uint16_t>& values);

// Reads exactly `bytes` (even) from `fd` into `values`; -5 (logged) when the data
// ends early. `name` is for the message only.
int readBinaryData(int fd, size_t bytes, std::vector<uint16_t>& values, const std::string& name);

// Load step shared by the providers: directory search, then the document is read once.
// Logs "No calibration info file found" / "Failed to load calibration info file".
int openCalibrationDir(const std::string& primaryDir, const std::string& secondaryDir, std::string& calibrationDir,
                       json& info);

// Request step shared by the providers: re-reads the document of `calibrationDir`.
// Logs "Failed to load calibration info: %s" on failure.
int loadCalibrationInfo(const std::string& calibrationDir, json& info);

// "width x height" as an element count, or -22 when zero, overflowing or above
// kMaxCalibrationElements.
int checkedElementCount(size_t width, size_t height, size_t& count);

// The JSON library's arithmetic conversion, except that a floating value outside the
// range of a 64-bit integer throws instead of being undefined behaviour. In-range
// floats truncate toward zero and narrow like integers, true/false count as 1/0.
template <typename T>
T jsonNumber(const json& j) {
    if constexpr (std::is_integral_v<T>) {
        if (j.is_number_float()) {
            const double d = j.get<double>();
            // 2^63 is exact in double; NaN fails both comparisons.
            if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
                throw std::out_of_range("number out of range");
            }
            return static_cast<T>(static_cast<int64_t>(d));
        }
    }
    return j.get<T>();
}
