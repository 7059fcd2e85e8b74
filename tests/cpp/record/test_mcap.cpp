// Test labels: unit
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "record/Mcap.h"
#include "record/RosMessages.h"
#include "support/TempDir.h"

using namespace kova::rec;

namespace {

// Each test gets its own TempDir. The helpers read and write whole files inside it.
class McapFiles : public ::testing::Test {
protected:
    // Resolves a name inside the fixture's temporary directory through dir_.at.
    std::string path(const std::string& name) const { return dir_.at(name); }

    // Reads the whole file as bytes. If the file cannot be opened, the result is an empty vector.
    static std::vector<uint8_t> slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Replaces the whole file contents with the given bytes. The trunc flag drops any longer
    // earlier content.
    static void spit(const std::string& p, const std::vector<uint8_t>& bytes) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Three channels, `n` messages each of a recognisable payload, small chunks.
    std::string writeSample(const std::string& name, Compression compression, int n = 40, size_t chunkBytes = 2000) {
        // Writes one schema, three channels, one metadata entry and one attachment before any
        // message. Message i on channel c carries a sequence of i, a log time of 1000+i, and 50+i
        // bytes that all hold i*3+c. For example, i=10, c=2 gives 60 bytes of value 32.
        McapWriter w;
        McapWriter::Options o;
        o.compression = compression;
        o.chunkBytes = chunkBytes;
        o.library = "test";
        EXPECT_EQ(w.open(path(name), o), 0);
        uint16_t schema = 0, channels[3] = {};
        EXPECT_EQ(w.addSchema("test/msg/Blob", "ros2msg", "uint8[] data\n", schema), 0);
        for (int c = 0; c < 3; ++c) {
            // The writer returns each channel id through channels[c]. expectSample relies on these
            // ids being 1, 2 and 3.
            EXPECT_EQ(w.addChannel(schema, "/topic" + std::to_string(c), "cdr", {{"k", "v"}}, channels[c]), 0);
        }
        EXPECT_EQ(w.addMetadata("info", {{"model", "kova320"}}), 0);
        const std::string text = "attached";
        EXPECT_EQ(w.addAttachment("calibration/a.json", "application/json", 5, text.data(), text.size()), 0);
        for (int i = 0; i < n; ++i) {
            for (int c = 0; c < 3; ++c) {
                // For n=60, the largest fill value is 59*3+2 = 179, so the cast to uint8_t never
                // wraps in these tests.
                std::vector<uint8_t> payload(static_cast<size_t>(50 + i), static_cast<uint8_t>(i * 3 + c));
                EXPECT_EQ(w.write(channels[c], static_cast<uint32_t>(i), 1000u + static_cast<uint64_t>(i),
                                  payload.data(), payload.size()),
                          0);
            }
        }
        EXPECT_EQ(w.close(), 0);
        return path(name);
    }

    // Expects the messages in write order: index k maps to i = k/3 and c = k%3. For example, k=7
    // gives i=2 and c=1, so channel 2, sequence 2, log time 1002, 52 bytes, each byte 7. Only the
    // first and last payload bytes are checked.
    static void expectSample(McapReader& r, int n) {
        ASSERT_EQ(r.messages().size(), static_cast<size_t>(3 * n));
        EXPECT_EQ(r.channels().size(), 3u);
        EXPECT_EQ(r.schemas().size(), 1u);
        for (size_t k = 0; k < r.messages().size(); ++k) {
            const MessageRef& m = r.messages()[k];
            const int i = static_cast<int>(k / 3), c = static_cast<int>(k % 3);
            EXPECT_EQ(m.channel, c + 1);
            EXPECT_EQ(m.sequence, static_cast<uint32_t>(i));
            EXPECT_EQ(m.logTime, 1000u + static_cast<uint64_t>(i));
            // An ASSERT here stops the loop before d[m.size - 1] is read with a size that does not
            // match.
            ASSERT_EQ(m.size, static_cast<uint64_t>(50 + i));
            const uint8_t* d = r.messageData(m);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d[0], static_cast<uint8_t>(i * 3 + c));
            EXPECT_EQ(d[m.size - 1], static_cast<uint8_t>(i * 3 + c));
        }
    }

    TempDir dir_;
};

// Runs once uncompressed and, when the build has zstd, once with zstd.
TEST_F(McapFiles, RoundTripsIndexedFilesWithAndWithoutCompression) {
    std::vector<Compression> kinds = {Compression::None};
#ifdef KOVA_HAVE_ZSTD
    kinds.push_back(Compression::Zstd);
#endif
    for (Compression c : kinds) {
        SCOPED_TRACE(c == Compression::Zstd ? "zstd" : "none");
        const std::string p = writeSample("sample.mcap", c);
        McapReader r;
        ASSERT_EQ(r.open(p), 0) << r.error();
        EXPECT_TRUE(r.hasSummary());
        EXPECT_FALSE(r.recovered());
        EXPECT_EQ(r.profile(), "ros2");
        // About 120 messages of 50 to 89 bytes against a 2000-byte chunk limit must give more than
        // one chunk.
        EXPECT_GT(r.chunkCount(), 1u);
        expectSample(r, 40);
        ASSERT_EQ(r.attachments().size(), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.attachments()[0].data), r.attachments()[0].size),
                  "attached");
        ASSERT_EQ(r.metadata().size(), 1u);
        EXPECT_EQ(r.metadata()[0].values.at(0).second, "kova320");
    }
}

// Cuts the file at 100, 197, 294 and so on, in steps of 97, up to just short of the full size.
// Every cut must open and be flagged as recovered with a note. Its message count must never fall,
// must never exceed the full file's count, and every kept message must have readable data.
TEST_F(McapFiles, KilledFileKeepsEveryCompleteChunk) {
    const std::vector<uint8_t> whole = slurp(writeSample("whole.mcap", Compression::None));
    McapReader full;
    ASSERT_EQ(full.open(path("whole.mcap")), 0);
    // Cut anywhere: never an error, never more messages than the whole file, and the
    // count only grows with the length kept.
    size_t previous = 0;
    for (size_t cut = 100; cut < whole.size(); cut += 97) {
        spit(path("cut.mcap"), std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
        McapReader r;
        ASSERT_EQ(r.open(path("cut.mcap")), 0) << "cut at " << cut << ": " << r.error();
        EXPECT_TRUE(r.recovered());
        EXPECT_FALSE(r.recoveryNote().empty());
        EXPECT_GE(r.messages().size(), previous);
        EXPECT_LE(r.messages().size(), full.messages().size());
        previous = r.messages().size();
        for (const auto& m : r.messages()) ASSERT_NE(r.messageData(m), nullptr);
    }
    // The last cut loses at most 96 bytes at the tail, and it must still keep more than half of
    // the messages.
    EXPECT_GT(previous, full.messages().size() / 2);
}

TEST_F(McapFiles, MalformedFilesAreErrorsWithTheirOffset) {
    const std::vector<uint8_t> good = slurp(writeSample("good.mcap", Compression::None, 10));
    McapReader probe;
    ASSERT_EQ(probe.open(path("good.mcap")), 0);
    // The first chunk record follows header, schema, three channels, metadata and attachment.
    size_t firstChunk = 0;
    // Walks the top-level records after the 8-byte magic. Each record is a 1-byte opcode, then an
    // 8-byte length read in host order, then its body, so the next record starts at i + 9 + len.
    for (size_t i = 8; i + 9 < good.size();) {
        uint64_t len;
        std::memcpy(&len, good.data() + i + 1, 8);
        if (good[i] == 0x06) {
            firstChunk = i;
            break;
        }
        i += 9 + len;
    }
    // Without a chunk offset, the chunk cases below would damage the header instead.
    ASSERT_GT(firstChunk, 0u);

    // Each case damages a fresh copy of the good bytes. name labels the trace, and message must
    // appear in the reader's error.
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"bad magic", [](auto& b) { b[1] = 'X'; }, "bad magic"},
        {"empty", [](auto& b) { b.clear(); }, "empty"},
        {"header length past the end", [](auto& b) { std::memset(b.data() + 9, 0xFF, 8); }, "runs past the end"},
        {"chunk CRC", [&](auto& b) { b[firstChunk + 9 + 60] ^= 0x55; }, "CRC mismatch"},
        {"chunk length past the data section",
         [&](auto& b) {
             // Sets the chunk's length to the whole file size. A chunk that starts after byte 0
             // then ends past the file.
             const uint64_t big = b.size();
             std::memcpy(b.data() + firstChunk + 1, &big, 8);
         },
         "past the end"},
        {"unsupported compression",
         [&](auto& b) {
             // compression string length 0 -> 3 eats into the records length: any such
             // change must be refused, whichever check sees it first.
             b[firstChunk + 9 + 28] = 3;
         },
         "chunk"},
        {"summary count disagrees",
         [&](auto& b) {
             // Statistics message count lives in the summary: find the record.
             uint64_t summaryStart;
             // The summary start sits 20 bytes before the trailing 8-byte magic. That is right
             // after the footer's 9-byte opcode and length, which begin 29 bytes before the magic.
             std::memcpy(&summaryStart, b.data() + b.size() - 8 - 20, 8);
             for (size_t i = summaryStart; i + 9 < b.size();) {
                 uint64_t len;
                 std::memcpy(&len, b.data() + i + 1, 8);
                 if (b[i] == 0x0B) {
                     // Flips the lowest bit of the first byte of the statistics body, which moves
                     // that count by one.
                     b[i + 9] ^= 1;
                     // keep the summary CRC valid so the count check is what fails
                     const uint64_t footer = b.size() - 8 - 29;
                     // The CRC is recomputed over the span from the summary start up to the
                     // footer's CRC field: the footer's opcode, length and two 8-byte offsets
                     // included, the CRC itself excluded.
                     const uint32_t crc = crc32(b.data() + summaryStart, footer + 9 + 16 - summaryStart);
                     std::memcpy(b.data() + footer + 9 + 16, &crc, 4);
                     break;
                 }
                 i += 9 + len;
             }
         },
         "summary counts"},
        {"summary CRC",
         [&](auto& b) {
             uint64_t summaryStart;
             std::memcpy(&summaryStart, b.data() + b.size() - 8 - 20, 8);
             // Flips one bit 12 bytes into the summary without repairing the CRC, so only the CRC
             // check can catch it.
             b[summaryStart + 12] ^= 0x10;
         },
         "summary CRC"},
    };
    // Every damaged file must fail to open, and its error must name both the cause and an offset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        c.damage(bytes);
        spit(path("bad.mcap"), bytes);
        McapReader r;
        EXPECT_LT(r.open(path("bad.mcap")), 0);
        EXPECT_NE(r.error().find(c.message), std::string::npos) << r.error();
        EXPECT_NE(r.error().find("offset"), std::string::npos) << r.error();
    }
}

TEST_F(McapFiles, UnknownOpcodesAreSkipped) {
    std::vector<uint8_t> bytes = slurp(writeSample("plain.mcap", Compression::None, 5));
    // A private record (opcode 0x80) right after the header; the footer's offsets move.
    uint64_t headerLen;
    // The header record's length follows the 8-byte magic and the 1-byte opcode. The header
    // therefore ends at 8 + 9 + len = 17 + len.
    std::memcpy(&headerLen, bytes.data() + 9, 8);
    const size_t at = 17 + headerLen;
    // A record with opcode 0x80, length 3 and body "abc".
    std::vector<uint8_t> rec = {0x80, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
    bytes.insert(bytes.begin() + static_cast<long>(at), rec.begin(), rec.end());
    // Without the (now stale) summary the file reads as a linear scan.
    bytes.resize(bytes.size() - 8);
    spit(path("private.mcap"), bytes);
    McapReader r;
    ASSERT_EQ(r.open(path("private.mcap")), 0) << r.error();
    expectSample(r, 5);
}

// The parent directories do not exist, so open fails. A writer that failed to open also refuses
// later calls such as addSchema.
TEST_F(McapFiles, WriterReportsAnUnwritablePath) {
    McapWriter w;
    EXPECT_LT(w.open(dir_.at("missing/dir/x.mcap"), {}), 0);
    EXPECT_NE(w.error().find("cannot create"), std::string::npos);
    uint16_t id = 0;
    EXPECT_LT(w.addSchema("a", "b", "c", id), 0);
}

// Offset of each top-level record with opcode `op` from `from` on.
std::vector<size_t> recordsOf(const std::vector<uint8_t>& b, uint8_t op, size_t from = 8) {
    std::vector<size_t> found;
    for (size_t i = from; i + 9 <= b.size();) {
        uint64_t len;
        std::memcpy(&len, b.data() + i + 1, 8);
        if (b[i] == op) found.push_back(i);
        if (b[i] == 0x02 || len > b.size() - i - 9) break;
        i += 9 + len;
    }
    return found;
}

// Reads the summary start stored 20 bytes before the trailing 8-byte magic.
uint64_t summaryStartOf(const std::vector<uint8_t>& b) {
    uint64_t at;
    std::memcpy(&at, b.data() + b.size() - 8 - 20, 8);
    return at;
}

// Copies the value's bytes in host order to offset at. The caller must keep at + sizeof(T) within
// the buffer.
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof(T));
}

// The summary CRC may be 0, "not computed": every offset behind it is checked anyway.
void dropSummaryCrc(std::vector<uint8_t>& b) { put<uint32_t>(b, b.size() - 8 - 4, 0); }

// Each case writes an offset, length or string byte near or past a limit. The offsets it uses: the
// first chunk index and statistics records are searched for from the summary start, and the first
// attachment from the data section.
TEST_F(McapFiles, OffsetsAndLengthsNearOrPastTheEndAreErrors) {
    const std::vector<uint8_t> good = slurp(writeSample("good.mcap", Compression::None, 10));
    const size_t summary = summaryStartOf(good);
    const size_t chunkIndex = recordsOf(good, 0x08, summary).at(0);
    const size_t attachment = recordsOf(good, 0x09).at(0);
    const size_t statistics = recordsOf(good, 0x0B, summary).at(0);
    // kEnd - 7 is 2^64 - 8, so adding 8 to it wraps to 0; kEnd is the largest possible length.
    constexpr uint64_t kEnd = ~uint64_t{0};
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"chunk index at 2^64-8", [&](auto& b) { put<uint64_t>(b, chunkIndex + 9 + 16, kEnd - 7); },
         "chunk index points at no chunk record"},
        {"chunk index at the last byte", [&](auto& b) { put<uint64_t>(b, chunkIndex + 9 + 16, b.size() - 1); },
         "chunk index points at no chunk record"},
        {"chunk index at the end", [&](auto& b) { put<uint64_t>(b, chunkIndex + 9 + 16, b.size()); },
         "chunk index points at no chunk record"},
        {"chunk index length 2^64-1", [&](auto& b) { put<uint64_t>(b, chunkIndex + 9 + 24, kEnd); },
         "chunk index points at no chunk record"},
        {"chunk index declares 2^64-1 bytes",
         [&](auto& b) {
             // Overwrites the last 8 bytes of the chunk index body with kEnd.
             uint64_t len;
             std::memcpy(&len, b.data() + chunkIndex + 1, 8);
             put<uint64_t>(b, chunkIndex + 9 + len - 8, kEnd);
         },
         "larger than allowed"},
        {"chunk index offsets map past its record", [&](auto& b) { put<uint32_t>(b, chunkIndex + 9 + 32, ~0u); },
         "chunk index is shorter"},
        {"summary record length 2^64-1", [&](auto& b) { put<uint64_t>(b, summary + 1, kEnd); }, "runs past the footer"},
        {"summary record length to one past the footer",
         [&](auto& b) { put<uint64_t>(b, summary + 1, b.size() - 8 - 29 - summary - 8); }, "runs past the footer"},
        {"footer summary at 2^64-8", [&](auto& b) { put<uint64_t>(b, b.size() - 8 - 20, kEnd - 7); },
         "lies outside the file"},
        {"statistics count 2^64-1", [&](auto& b) { put<uint64_t>(b, statistics + 9, kEnd); }, "summary counts"},
        {"attachment data 2^64-1", [&](auto& b) { put<uint64_t>(b, attachment + 9 + 16 + 4 + 18 + 4 + 16, kEnd); },
         "attachment data runs past its record"},
        {"schema name length 2^32-1", [&](auto& b) { put<uint32_t>(b, recordsOf(b, 0x03).at(0) + 9 + 2, ~0u); },
         "schema record is shorter"},
        {"topic not UTF-8",
         [&](auto& b) {
             // Puts a 0xFF byte inside each channel's topic. 0xFF never occurs in UTF-8.
             for (size_t at : recordsOf(b, 0x04)) b[at + 9 + 4 + 4 + 2] = 0xFF;
         },
         "not UTF-8"},
        {"metadata cut inside a character",
         [&](auto& b) {
             const size_t at = recordsOf(b, 0x0C).at(0);
             b[at + 9 + 31] = 0xC3;  // the last byte of "kova320"
         },
         "not UTF-8"},
    };
    // Each case is read both from memory and from a file. Both must return -EINVAL with the same
    // error text, and that text must be valid UTF-8 even when the damaged input is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        // The summary CRC is zeroed first, so the damage is caught by the offset and length checks
        // rather than by a CRC mismatch.
        dropSummaryCrc(bytes);
        c.damage(bytes);
        McapReader fromBytes;
        EXPECT_EQ(fromBytes.openBytes(bytes.data(), bytes.size()), -EINVAL);
        EXPECT_NE(fromBytes.error().find(c.message), std::string::npos) << fromBytes.error();
        spit(path("bad.mcap"), bytes);
        McapReader fromFile;
        EXPECT_EQ(fromFile.open(path("bad.mcap")), -EINVAL);
        EXPECT_EQ(fromFile.error(), fromBytes.error());
        EXPECT_TRUE(isUtf8(fromFile.error()));
    }
    // The summary CRC of 0 alone is no error.
    std::vector<uint8_t> bytes = good;
    dropSummaryCrc(bytes);
    McapReader r;
    // Control case: the same bytes with only the CRC zeroed must read as the full sample.
    ASSERT_EQ(r.openBytes(bytes.data(), bytes.size()), 0) << r.error();
    expectSample(r, 10);
}

// Covers a FIFO, a directory and the /dev/zero character device, none of them a regular file.
TEST_F(McapFiles, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(::mkfifo(path("pipe.mcap").c_str(), 0600), 0);
    std::filesystem::create_directories(path("dir.mcap"));
    for (const std::string& p : {path("pipe.mcap"), path("dir.mcap"), std::string("/dev/zero")}) {
        SCOPED_TRACE(p);
        McapReader r;
        EXPECT_EQ(r.open(p), -EINVAL);  // a pipe without a writer would block here
        EXPECT_NE(r.error().find("not a regular file"), std::string::npos) << r.error();
    }
}

// The file is halved after a successful open. With 60 messages per channel, messages in the
// removed half must be refused by messageData with a "changed since it was opened" error, and at
// least one must be refused.
TEST_F(McapFiles, FileThatShrinksUnderTheReaderGivesErrors) {
    std::vector<Compression> kinds = {Compression::None};
#ifdef KOVA_HAVE_ZSTD
    kinds.push_back(Compression::Zstd);
#endif
    for (Compression c : kinds) {
        SCOPED_TRACE(c == Compression::Zstd ? "zstd" : "none");
        const std::string p = writeSample("shrinks.mcap", c, 60);
        McapReader r;
        ASSERT_EQ(r.open(p), 0) << r.error();
        std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
        size_t refused = 0;
        for (const auto& m : r.messages()) {
            if (r.messageData(m)) continue;
            ++refused;
            EXPECT_NE(r.error().find("changed since it was opened"), std::string::npos) << r.error();
        }
        EXPECT_GT(refused, 0u);
    }
}

TEST_F(McapFiles, NoWriterTruncatesAFileThisProcessHasOpen) {
    const std::string source = writeSample("source.mcap", Compression::None, 5);
    const std::vector<uint8_t> original = slurp(source);
    // The hard link gives a second name for the same file.
    std::filesystem::create_hard_link(source, path("alias.mcap"));
    McapWriter::Options o;
    {
        McapReader reader;
        ASSERT_EQ(reader.open(source), 0);
        McapWriter other;
        ASSERT_EQ(other.open(path("other.mcap"), o), 0);
        struct Case {
            const char* name;
            std::string target;
        };
        const std::vector<Case> cases = {
            {"the file being read", source},
            {"another name of it", path("alias.mcap")},
            {"a file another writer has open", path("other.mcap")},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            McapWriter w;
            // Each target is refused with -EBUSY and the writer stays closed. The check on source
            // afterwards shows that its bytes were not truncated.
            EXPECT_EQ(w.open(c.target, o), -EBUSY);
            EXPECT_NE(w.error().find("open in this process"), std::string::npos) << w.error();
            EXPECT_FALSE(w.isOpen());
        }
        EXPECT_EQ(slurp(source), original);
        // A recording in progress may be read.
        McapReader live;
        // Reading a file that another writer in this process still has open is allowed.
        EXPECT_EQ(live.open(path("other.mcap")), 0) << live.error();
        EXPECT_EQ(other.close(), 0);
    }
    // Once nothing has them open, both may be written again.
    for (const std::string& target : {source, path("other.mcap")}) {
        McapWriter w;
        EXPECT_EQ(w.open(target, o), 0) << w.error();
        EXPECT_EQ(w.close(), 0);
    }
}

TEST(Crc32, MatchesTheStandardCheckValue) {
    const char* text = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(crc32(text, 9), 0xCBF43926u);
    // Incremental over any split gives the same value.
    EXPECT_EQ(crc32(text + 4, 5, crc32(text, 4)), 0xCBF43926u);
    EXPECT_EQ(crc32Portable(text, 9), 0xCBF43926u);
}

TEST(Crc32, FoldedAndTablePathsAgreeOnEveryLengthAndAlignment) {
    // A fixed linear congruential generator fills the buffer, so every run sees the same bytes.
    // Offsets 0 to 15 and lengths around 16, 64 and 80 cover misaligned starts and partial tails.
    // The largest read, 15 + 4984 = 4999, stays inside the 5000 bytes.
    std::vector<uint8_t> data(5000);
    uint32_t state = 12345;
    for (auto& b : data) {
        state = state * 1103515245u + 12345u;
        b = static_cast<uint8_t>(state >> 24);
    }
    for (size_t offset = 0; offset < 16; ++offset) {
        for (size_t n : {0, 1, 15, 16, 63, 64, 65, 79, 80, 127, 128, 129, 1000, 4096, 4984}) {
            EXPECT_EQ(crc32(data.data() + offset, n, 0x1234u), crc32Portable(data.data() + offset, n, 0x1234u))
                << offset << " " << n;
        }
    }
}

TEST(RosMessages, RoundTripThroughCdr) {
    Bytes buf;
    ImageMsg img;
    img.header.stamp = RosTime::fromNs(1234567890123ull);
    img.header.frameId = "kova";
    img.height = 2;
    img.width = 3;
    img.encoding = "mono16";
    img.step = 6;
    // encodeImage starts at byte 7 of buf and returns a pointer to the 12 pixel bytes, which the
    // caller fills.
    uint8_t* px = encodeImage(buf, 7, img, 12);
    for (int i = 0; i < 12; ++i) px[i] = static_cast<uint8_t>(i);
    // Bytes 0x00 0x01 at the start of the message are the CDR little-endian encapsulation header.
    ASSERT_EQ(buf[7], 0);
    ASSERT_EQ(buf[8], 1);
    ImageMsg back;
    ASSERT_TRUE(decodeImage(buf.data() + 7, buf.size() - 7, back));
    EXPECT_EQ(back.header.stamp.ns(), 1234567890123ull);
    EXPECT_EQ(back.header.frameId, "kova");
    EXPECT_EQ(back.encoding, "mono16");
    EXPECT_EQ(back.width, 3u);
    ASSERT_EQ(back.dataSize, 12u);
    EXPECT_EQ(back.data[11], 11);

    FrameSetMsg fs;
    fs.setNumber = 7;
    fs.acquisitionMode = "DIST_AMP_HDR";
    fs.hdrIntegrationTimeUs = {100, 200, 300};
    fs.temperatureC = 36.5f;
    fs.frames.resize(12);
    fs.frames[11].kind = "dcs";
    fs.frames[11].driverTimestampNs = 99;
    buf.clear();
    encodeFrameSet(buf, 0, fs);
    FrameSetMsg fsBack;
    ASSERT_TRUE(decodeFrameSet(buf.data(), buf.size(), fsBack));
    EXPECT_EQ(fsBack.setNumber, 7u);
    EXPECT_EQ(fsBack.hdrIntegrationTimeUs[2], 300u);
    EXPECT_EQ(fsBack.temperatureC, 36.5f);
    ASSERT_EQ(fsBack.frames.size(), 12u);
    EXPECT_EQ(fsBack.frames[11].driverTimestampNs, 99u);

    CameraInfoMsg ci;
    ci.distortionModel = "plumb_bob";
    ci.d = {0.1, 0.2, 0.0, 0.0, 0.3};
    ci.k = {500, 0, 160, 0, 500, 120, 0, 0, 1};
    ci.roiDoRectify = true;
    buf.clear();
    encodeCameraInfo(buf, 0, ci);
    CameraInfoMsg ciBack;
    ASSERT_TRUE(decodeCameraInfo(buf.data(), buf.size(), ciBack));
    EXPECT_EQ(ciBack.d, ci.d);
    EXPECT_EQ(ciBack.k[5], 120.0);
    EXPECT_TRUE(ciBack.roiDoRectify);

    PointCloud2Msg pc;
    pc.width = 2;
    pc.height = 1;
    // Each field gives a name, a byte offset, datatype 7 (FLOAT32 in the ROS PointField constants)
    // and a count of 1.
    pc.fields = {{"x", 0, 7, 1}, {"y", 4, 7, 1}, {"z", 8, 7, 1}};
    pc.pointStep = 12;
    pc.rowStep = 24;
    const float pts[6] = {1, 2, 3, 4, 5, 6};
    // pc.data only points at pts, so pts must outlive the call to encodePointCloud2.
    pc.data = reinterpret_cast<const uint8_t*>(pts);
    pc.dataSize = sizeof pts;
    pc.isDense = true;
    buf.clear();
    encodePointCloud2(buf, 0, pc);
    PointCloud2Msg pcBack;
    ASSERT_TRUE(decodePointCloud2(buf.data(), buf.size(), pcBack));
    ASSERT_EQ(pcBack.fields.size(), 3u);
    EXPECT_EQ(pcBack.fields[2].name, "z");
    ASSERT_EQ(pcBack.dataSize, sizeof pts);
    EXPECT_EQ(std::memcmp(pcBack.data, pts, sizeof pts), 0);
    EXPECT_TRUE(pcBack.isDense);
}

TEST(RosMessages, TruncatedOrForeignBytesAreRefused) {
    Bytes buf;
    TemperatureMsg t;
    t.temperature = 35.0;
    encodeTemperature(buf, 0, t);
    TemperatureMsg back;
    ASSERT_TRUE(decodeTemperature(buf.data(), buf.size(), back));
    // Every prefix shorter than the full encoding, including the empty one, must be refused.
    for (size_t n = 0; n < buf.size(); ++n) EXPECT_FALSE(decodeTemperature(buf.data(), n, back)) << n;
    Bytes bigEndian = buf;
    bigEndian[1] = 0x00;  // CDR_BE
    EXPECT_FALSE(decodeTemperature(bigEndian.data(), bigEndian.size(), back));
    // A sequence length far beyond the bytes must not allocate.
    FrameSetMsg fs;
    buf.clear();
    encodeFrameSet(buf, 0, fs);
    // Sets the last four bytes of the encoded empty frame set to 0xFFFFFFFF, a count far larger
    // than the bytes that follow.
    std::memset(buf.data() + buf.size() - 4, 0xFF, 4);
    FrameSetMsg fsBack;
    EXPECT_FALSE(decodeFrameSet(buf.data(), buf.size(), fsBack));
}

}  // namespace
