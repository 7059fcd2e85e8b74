#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Helpers shared by the fuzz targets.
namespace fuzz {

// Installs a log function that formats every message (so bad arguments still show
// up under the sanitizers) and drops it; KOVA_FUZZ_LOG=1 prints them instead.
void quietLogs();

// A directory of this process, created once and removed at exit.
const std::string& scratchDir(const char* tag);
// Removes everything inside `dir`, keeping `dir` itself.
void clearDir(const std::string& dir);
void writeFile(const std::string& path, const std::string& content);

// One entry of the record container the targets read their files from:
//   u8 name length, name bytes, u16 little-endian data length, data bytes
// repeated; a record cut short by the end of the input takes what is left.
struct Record {
    std::string name;
    std::string data;
};
std::vector<Record> parseRecords(const uint8_t* data, size_t size, size_t maxRecords);

// A file name component that stays inside its directory: [A-Za-z0-9._-] only, at
// most 64 characters, never empty, "." or "..".
std::string safeName(const std::string& name);

// Fails the run with a message: libFuzzer reports it as a crash with the input.
[[noreturn]] void violated(const char* what);
#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) ::fuzz::violated(#cond " at " __FILE__ ":" FUZZ_STR(__LINE__)); \
    } while (0)
#define FUZZ_STR2(x) #x
#define FUZZ_STR(x) FUZZ_STR2(x)

}  // namespace fuzz
