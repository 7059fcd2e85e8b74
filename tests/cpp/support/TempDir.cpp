/*
 * Creates a uniquely named scratch directory under the system temp directory and removes it
 * recursively on destruction. The free writers create parent directories and throw
 * std::runtime_error naming the path when a write fails.
 */
#include "support/TempDir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {
void makeParent(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent);
}
[[noreturn]] void fail(const std::string& path) {
    std::string what = "cannot write ";
    what += path;
    throw std::runtime_error(what);
}
}  // namespace

TempDir::TempDir() {
    std::string templ = (fs::temp_directory_path() / "kova-test-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the string's writable buffer.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

std::string TempDir::at(const std::string& relative) const { return (path_ / relative).string(); }

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
    const fs::path p = path_ / relative;
    writeTextFile(p.string(), content);
    return p;
}

void writeTextFile(const std::string& path, const std::string& text) {
    makeParent(path);
    // Binary mode writes the text byte for byte, and trunc replaces any earlier content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) fail(path);
}

void writeU16File(const std::string& path, const std::vector<uint16_t>& values) {
    makeParent(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 2));
    if (!out) fail(path);
}

void writeZeroFile(const std::string& path, uint64_t bytes) {
    makeParent(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    // Unlike the other writers, a failure here surfaces as std::filesystem's own exception, not
    // through fail().
    fs::resize_file(path, bytes);
}
