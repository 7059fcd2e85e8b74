#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A scratch directory, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // path() / relative, as a string.
    std::string at(const std::string& relative) const;
    // Writes `content` to path() / relative, creating the directories on the way.
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path path_;
};

// Each writer creates the missing parent directories of `path`.
void writeTextFile(const std::string& path, const std::string& text);
void writeU16File(const std::string& path, const std::vector<uint16_t>& values);
// `bytes` zero bytes, written sparsely so huge sizes cost nothing.
void writeZeroFile(const std::string& path, uint64_t bytes);
