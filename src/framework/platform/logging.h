#pragma once
#include <cstdarg>

namespace tpx::platform {

enum LogLevel : int { ERROR = 0, WARNING = 1, INFO = 2, DEBUG = 3 };

using LogFunction = void (*)(LogLevel level, const char* format, va_list args);

// Every message of the library goes through here; no threshold is applied so an
// installed function sees everything.
void logging_impl(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// nullptr restores the console writer.
void register_log_function(LogFunction fn);

// Threshold of the console writer only.
void setLogLevel(LogLevel level);

}  // namespace tpx::platform

#define KOVA_LOGE(...) ::tpx::platform::logging_impl(::tpx::platform::ERROR, __VA_ARGS__)
#define KOVA_LOGW(...) ::tpx::platform::logging_impl(::tpx::platform::WARNING, __VA_ARGS__)
#define KOVA_LOGI(...) ::tpx::platform::logging_impl(::tpx::platform::INFO, __VA_ARGS__)
#define KOVA_LOGD(...) ::tpx::platform::logging_impl(::tpx::platform::DEBUG, __VA_ARGS__)
