/*
 * Gives the fuzz targets their shared plumbing: a log hook that formats each message and usually
 * discards it, one scratch directory per tag (named with the process id, all removed at exit), a
 * parser that cuts input into name/data records, a sanitizer for path components, and an abort
 * that libFuzzer reports.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "framework/platform/logging.h"

namespace fs = std::filesystem;

namespace fuzz {
namespace {

void dropLog(tpx::platform::LogLevel level, const char* format, va_list args) {
    char text[1024];
    // Messages longer than the buffer are truncated, but the format arguments are still fully
    // consumed.
    std::vsnprintf(text, sizeof text, format, args);
    // The environment is read once, at the first message, not per call.
    static const bool print = [] {
        const char* v = std::getenv("KOVA_FUZZ_LOG");
        return v && *v == '1';
    }();
    if (print) std::fprintf(stderr, "[%d] %s\n", static_cast<int>(level), text);
}

std::map<std::string, std::string>& dirs() {
    // Allocated and never freed, so the map still exists when removeDirs runs from atexit during
    // shutdown.
    static auto* d = new std::map<std::string, std::string>;
    return *d;
}

void removeDirs() {
    std::error_code ec;
    for (const auto& [tag, dir] : dirs()) fs::remove_all(dir, ec);
}

}  // namespace

void quietLogs() { tpx::platform::register_log_function(dropLog); }

const std::string& scratchDir(const char* tag) {
    auto it = dirs().find(tag);
    if (it != dirs().end()) return it->second;
    // The cleanup handler is registered only when the first tag is added.
    if (dirs().empty()) std::atexit(removeDirs);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    dir += "/kova-fuzz-";
    dir += tag;
    dir += '-';
    dir += std::to_string(::getpid());
    // Without an error_code this throws if the directory cannot be made.
    fs::create_directories(dir);
    return dirs().emplace(tag, dir).first->second;
}

void clearDir(const std::string& dir) {
    std::error_code ec;
    // Errors are ignored; a missing directory yields no entries.
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::vector<Record> parseRecords(const uint8_t* data, size_t size, size_t maxRecords) {
    std::vector<Record> records;
    size_t pos = 0;
    while (pos < size && records.size() < maxRecords) {
        Record r;
        // Example: bytes 02 'a' 'b' 03 00 'x' 'y' 'z' give name "ab", data "xyz", leaving pos at
        // 8.
        const size_t nameLen = data[pos++];
        const size_t nameTake = std::min(nameLen, size - pos);
        r.name.assign(reinterpret_cast<const char*>(data + pos), nameTake);
        pos += nameTake;
        size_t dataLen = 0;
        if (pos < size) dataLen = data[pos++];
        // With only one byte left, the length is just that low byte.
        if (pos < size) dataLen |= static_cast<size_t>(data[pos++]) << 8;
        const size_t dataTake = std::min(dataLen, size - pos);
        r.data.assign(reinterpret_cast<const char*>(data + pos), dataTake);
        pos += dataTake;
        records.push_back(std::move(r));
    }
    return records;
}

std::string safeName(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (out.size() == 64) break;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        out += ok ? c : '_';
    }
    // Every character is replaced, not dropped, so only an empty input lands here with an empty
    // result.
    if (out.empty() || out == "." || out == "..") out = "_";
    return out;
}

void violated(const char* what) {
    std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
    std::abort();
}

}  // namespace fuzz
