/*
 * Each macro passes printf-style arguments to logging_impl with a fixed level, formatted by
 * vsnprintf.
 */
#pragma once
#include "kova/Logging.h"

#define KOVA_LOGE(...) ::tpx::platform::logging_impl(::tpx::platform::ERROR, __VA_ARGS__)
#define KOVA_LOGW(...) ::tpx::platform::logging_impl(::tpx::platform::WARNING, __VA_ARGS__)
#define KOVA_LOGI(...) ::tpx::platform::logging_impl(::tpx::platform::INFO, __VA_ARGS__)
#define KOVA_LOGD(...) ::tpx::platform::logging_impl(::tpx::platform::DEBUG, __VA_ARGS__)
