/*
 * Routes the library's log output into one process-wide record list guarded by a mutex. Every
 * LogCapture instance reads and clears that same list. The constructor empties it before hooking
 * in, so each capture starts from nothing, and the destructor unhooks by registering nullptr.
 */
#include "support/LogCapture.h"

#include <cstdio>

namespace {
std::mutex g_mutex;
std::vector<LogCapture::Record> g_records;
}  // namespace

LogCapture::LogCapture() {
    clear();
    tpx::platform::register_log_function(&LogCapture::hook);
}

LogCapture::~LogCapture() { tpx::platform::register_log_function(nullptr); }

// Formats before taking the lock. A message longer than 1023 characters is cut there, so searches
// see only its start.
void LogCapture::hook(tpx::platform::LogLevel level, const char* format, va_list args) {
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.push_back({static_cast<int>(level), buffer});
}

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_records;
}

bool LogCapture::contains(const std::string& needle, int level) const { return count(needle, level) > 0; }

size_t LogCapture::count(const std::string& needle, int level) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    size_t n = 0;
    for (const auto& r : g_records) {
        // A negative level matches every level.
        if ((level < 0 || r.level == level) && r.text.find(needle) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
}

std::string LogCapture::dump() const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::string out;
    for (const auto& r : g_records) {
        out += '[';
        out += std::to_string(r.level);
        out += "] ";
        out += r.text;
        out += '\n';
    }
    return out;
}
