/*
 * Finds and reads the calibration directory and its files for the calibration providers. A
 * provider first calls openCalibrationDir, which searches the candidate directories for
 * calibration_info.json and parses it. On each later request it calls loadCalibrationInfo to
 * re-read the same document, then readBinaryFile for the image or table files that the document
 * names. Every reader opens with O_NONBLOCK, accepts only regular files, and checks sizes against
 * kMaxDocumentBytes or kMaxCalibrationElements before it allocates. Failures come back as negative
 * status codes (-2, -22, -5, or the no-memory code).
 */
#include "calibration/CalibrationFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>

#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "framework/platform/system.h"

namespace status = kova::status;

#ifndef KOVA_USER_HOME
#define KOVA_USER_HOME "/root"
#endif

namespace {

// Closes the descriptor on every return path of a reader. It is built only after a successful
// open, and because it cannot be copied the descriptor is closed exactly once.
class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() { ::close(fd_); }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

// Non-blocking so that a FIFO or device planted in a calibration directory cannot
// stall the caller; regular files are unaffected by the flag.
int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// Rejects directories, FIFOs, devices and negative sizes. `size` is written only on success, so a
// caller's zero stays zero on failure.
bool regularFileSize(int fd, uint64_t& size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

}  // namespace

// Both paths come from compile-time strings passed through systemPath, so the search never depends
// on the caller's environment.
std::vector<std::string> builtinCalibrationDirs() {
    std::string user = KOVA_USER_HOME;
    user += "/.config/divavededi/calibration";
    return {tpx::platform::systemPath("/usr/local/share/divavededi/calibration"), tpx::platform::systemPath(user)};
}

std::string calibrationInfoPath(const std::string& dir) {
    std::string path = dir;
    path += '/';
    path += kCalibrationInfoFile;
    return path;
}

std::string calibrationFilePath(const std::string& dir, const std::string& name) {
    return (std::filesystem::path(dir) / name).string();
}

// A candidate only has to let calibration_info.json be opened; it is not parsed here. So a
// directory whose document is broken still wins over every later candidate, and the load then
// fails in readCalibrationInfo.
int findCalibrationDir(const std::string& primaryDir, const std::string& secondaryDir, std::string& dir) {
    std::vector<std::string> candidates;
    if (!primaryDir.empty()) candidates.push_back(primaryDir);
    if (!secondaryDir.empty()) candidates.push_back(secondaryDir);
    for (auto& builtin : builtinCalibrationDirs()) candidates.push_back(std::move(builtin));

    for (const auto& candidate : candidates) {
        const int fd = openForReading(calibrationInfoPath(candidate));
        if (fd >= 0) {
            ::close(fd);
            dir = candidate;
            return 0;
        }
    }
    KOVA_LOGE("No calibration info file found");
    return status::kNotFound;
}

// `text` is cleared first so that it is empty on every failure; it holds the file only when 0 is
// returned.
int readDocumentText(const std::string& path, std::string& text, std::string& why) {
    text.clear();
    const int fd = openForReading(path);
    if (fd < 0) {
        why = std::strerror(errno);
        return status::kNotFound;
    }
    FdCloser closer(fd);
    uint64_t size = 0;
    if (!regularFileSize(fd, size)) {
        why = path + " is not a regular file";
        return status::kInvalid;
    }
    // The size is checked again as the file is read: it may grow meanwhile.
    char chunk[65536];
    for (;;) {
        // The fstat size is tested on the first pass and the accumulated text on every pass. A
        // file that grows past the limit while it is read is refused on the next pass, after at
        // most one extra 64 KiB chunk.
        if (size > kMaxDocumentBytes || text.size() > kMaxDocumentBytes) {
            why = path + " is larger than " + std::to_string(kMaxDocumentBytes) + " bytes";
            text.clear();
            return status::kInvalid;
        }
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried, not treated as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            text.clear();
            return status::kIo;
        }
        // End of file is the only successful exit.
        if (n == 0) return 0;
        text.append(chunk, static_cast<size_t>(n));
    }
}

int readCalibrationInfo(json& info, const std::string& path) {
    std::string text, why;
    const int rc = readDocumentText(path, text, why);
    // An unopenable file returns -2 without a log, so the directory search and the callers can
    // treat it as absent.
    if (rc == status::kNotFound) return rc;
    try {
        // Other read failures (-22 or -5) are rethrown so that they share the parse-failure log
        // and come back as -22, just like a document that does not parse.
        if (rc != 0) throw std::runtime_error(why);
        info = json::parse(text);
        return 0;
    } catch (const std::exception& e) {
        KOVA_LOGE("Failed to parse calibration info JSON file: %s", e.what());
        return status::kInvalid;
    }
}

// The checks are repeated here because any descriptor may be passed. resize zero-fills the vector,
// and the bytes are then read straight into it, so the values keep the file's byte order.
int readBinaryData(int fd, size_t bytes, std::vector<uint16_t>& values, const std::string& name) {
    if (bytes % 2 != 0 || bytes / 2 > kMaxCalibrationElements) return status::kInvalid;
    try {
        values.resize(bytes / 2);
    } catch (const std::bad_alloc&) {
        KOVA_LOGE("Out of memory reading %s", name.c_str());
        return status::kNoMemory;
    }
    char* dst = reinterpret_cast<char*>(values.data());
    size_t done = 0;
    // A read may return fewer bytes than asked for. The loop continues until all bytes arrive, or
    // until end of file or an error (n <= 0) stops it early.
    while (done < bytes) {
        const ssize_t n = ::read(fd, dst + done, bytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != bytes) {
        // The file shrank after its size was taken; the tail would be garbage.
        KOVA_LOGE("Short read from %s: %zu of %zu bytes", name.c_str(), done, bytes);
        values.clear();
        return status::kIo;
    }
    return 0;
}

// The size is validated before readBinaryData allocates. An oversized file therefore costs no
// memory, and only the oversized and non-regular cases are logged.
int readBinaryFile(const std::string& path, std::vector<uint16_t>& values) {
    const int fd = openForReading(path);
    if (fd < 0) return status::kNotFound;
    FdCloser closer(fd);
    uint64_t size = 0;
    if (!regularFileSize(fd, size)) {
        KOVA_LOGE("Calibration file %s is not a regular file", path.c_str());
        return status::kInvalid;
    }
    if (size % 2 != 0) return status::kInvalid;
    if (size / 2 > kMaxCalibrationElements) {
        KOVA_LOGE("Calibration file %s is too large: %llu bytes", path.c_str(), static_cast<unsigned long long>(size));
        return status::kInvalid;
    }
    return readBinaryData(fd, static_cast<size_t>(size), values, path);
}

int openCalibrationDir(const std::string& primaryDir, const std::string& secondaryDir, std::string& calibrationDir,
                       json& info) {
    int rc = findCalibrationDir(primaryDir, secondaryDir, calibrationDir);
    if (rc != 0) return rc;
    rc = readCalibrationInfo(info, calibrationInfoPath(calibrationDir));
    if (rc != 0) KOVA_LOGE("Failed to load calibration info file");
    return rc;
}

int loadCalibrationInfo(const std::string& calibrationDir, json& info) {
    // Never loaded: there is no directory, not even the file system root.
    const int rc = calibrationDir.empty() ? -2 : readCalibrationInfo(info, calibrationInfoPath(calibrationDir));
    // The status codes are negated errno values, so -rc names the failure in the log (for example,
    // -2 gives the text for ENOENT).
    if (rc != 0) KOVA_LOGE("Failed to load calibration info: %s", std::strerror(-rc));
    return rc;
}

// The division test keeps the product at or below the limit without overflowing. 4096 x 4096 =
// 2^24 passes; 4097 x 4096 fails, because 4096 > 16777216 / 4097 = 4095.
int checkedElementCount(size_t width, size_t height, size_t& count) {
    if (width == 0 || height == 0 || width > kMaxCalibrationElements || height > kMaxCalibrationElements / width) {
        return status::kInvalid;
    }
    count = width * height;
    return 0;
}
