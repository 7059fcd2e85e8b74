#pragma once
#include <cstdarg>

// The library's log hook: every message goes to one replaceable function,
// by default a console writer.
namespace tpx::platform {

enum LogLevel : int { ERROR = 0, WARNING = 1, INFO = 2, DEBUG = 3 };

using LogFunction = void (*)(LogLevel level, const char* format, va_list args);

// No threshold is applied here, so an installed function sees every message.
void logging_impl(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// nullptr restores the console writer.
void register_log_function(LogFunction fn);

// Threshold of the console writer only.
void setLogLevel(LogLevel level);

}  // namespace tpx::platform
