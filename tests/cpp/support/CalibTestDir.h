#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A scratch directory for calibration fixtures, removed with everything in it when
// the object goes away.
class CalibTestDir {
public:
    CalibTestDir();
    ~CalibTestDir();
    CalibTestDir(const CalibTestDir&) = delete;
    CalibTestDir& operator=(const CalibTestDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + relative
    std::string at(const std::string& relative) const;

private:
    std::string path_;
};

// Each writer creates the missing parent directories of `path`.
void calibWriteText(const std::string& path, const std::string& text);
void calibWriteU16(const std::string& path, const std::vector<uint16_t>& values);
// `bytes` zero bytes, written sparsely so huge sizes cost nothing.
void calibWriteZeros(const std::string& path, uint64_t bytes);
