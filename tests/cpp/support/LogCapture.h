#pragma once
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "framework/platform/logging.h"

// Installs a log function that records every message for the life of the object.
class LogCapture {
public:
    struct Record {
        int level;
        std::string text;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // True when some message at `level` (any level when -1) contains `needle`.
    bool contains(const std::string& needle, int level = -1) const;
    size_t count(const std::string& needle, int level = -1) const;
    void clear();
    std::string dump() const;

private:
    static void hook(tpx::platform::LogLevel level, const char* format, va_list args);
};
