#pragma once
#include <filesystem>
#include <string>

// A temporary directory removed with everything in it when the object goes.
class CameraTempDir {
public:
    CameraTempDir();
    ~CameraTempDir();
    CameraTempDir(const CameraTempDir&) = delete;
    CameraTempDir& operator=(const CameraTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to path()/relative, creating the directories on the way.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};
