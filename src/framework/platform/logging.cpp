/*
 * Sends every log call through an atomically swappable function pointer. The default writer drops
 * levels above the threshold, then writes one tagged line to stderr for errors and warnings and to
 * stdout for the rest.
 */
#include "framework/platform/logging.h"

#include <atomic>
#include <cstdio>

namespace tpx::platform {
namespace {

std::atomic<int> g_threshold{DEBUG};

void consoleWriter(LogLevel level, const char* format, va_list args) {
    // A level passes when its value is at most the threshold; the default threshold is DEBUG.
    if (static_cast<int>(level) > g_threshold.load(std::memory_order_relaxed)) return;
    const char* name = "";
    switch (level) {
        case ERROR: name = "ERROR"; break;
        case WARNING: name = "WARNING"; break;
        case INFO: name = "INFO"; break;
        case DEBUG: name = "DEBUG"; break;
        default: break;
    }
    FILE* stream = (level == ERROR || level == WARNING) ? stderr : stdout;
    char buffer[1024];
    // Messages longer than 1023 characters are cut off by vsnprintf.
    vsnprintf(buffer, sizeof buffer, format, args);
    // One call per line so lines from two threads do not interleave mid-line.
    fprintf(stream, "[%s] %s\n", name, buffer);
}

std::atomic<LogFunction> g_logFunction{consoleWriter};

}  // namespace

void logging_impl(LogLevel level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    g_logFunction.load(std::memory_order_acquire)(level, format, args);
    va_end(args);
}

// Null puts the console writer back, so the pointer loaded in logging_impl is never null.
void register_log_function(LogFunction fn) { g_logFunction.store(fn ? fn : consoleWriter, std::memory_order_release); }

// Only the console writer reads the threshold; a registered function receives every level.
void setLogLevel(LogLevel level) { g_threshold.store(static_cast<int>(level), std::memory_order_relaxed); }

}  // namespace tpx::platform
