/*
 * Makes a fresh, uniquely named directory under the system temp path, lets tests write files into
 * it by relative path, and deletes the whole tree on destruction.
 */
#include "support/camera_tempdir.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

CameraTempDir::CameraTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-camera-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the buffer must be writable.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

CameraTempDir::~CameraTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path CameraTempDir::write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
}
