/*
 * Writes and reads MCAP recordings. McapWriter writes the magic and header, writes each schema and
 * channel record as it is added, and buffers messages into chunks that flushChunk writes,
 * zstd-compressed or not, followed by per-channel message indexes; close() adds the data-end
 * record, a summary repeating schemas and channels with statistics and indexes, summary offsets,
 * the footer and the closing magic. McapReader parses a file or a memory buffer: it checks header
 * and footer, reads the summary to hold declared sizes to budgets, then scans the data section
 * record by record into schemas, channels, attachments, metadata and message references that
 * messageData resolves through a one-chunk cache. A process-wide table of open files keyed by
 * device and inode lets a writer refuse a file this process is reading or writing. CRC-32 uses
 * PCLMUL folding on x86-64 where the CPU has it and table lookups otherwise.
 */
#include "record/Mcap.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <sys/stat.h>
#ifdef KOVA_HAVE_ZSTD
#include <zstd.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "framework/platform/logging.h"

namespace kova::rec {
namespace {

// The eight bytes that open and close a file; parse compares the first and last eight bytes with
// them.
constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

// Record opcodes: every record is one opcode byte, a u64 content length, then that many content
// bytes.
enum Op : uint8_t {
    kHeader = 0x01,
    kFooter = 0x02,
    kSchema = 0x03,
    kChannel = 0x04,
    kMessage = 0x05,
    kChunk = 0x06,
    kMessageIndex = 0x07,
    kChunkIndex = 0x08,
    kAttachment = 0x09,
    kAttachmentIndex = 0x0A,
    kStatistics = 0x0B,
    kMetadata = 0x0C,
    kMetadataIndex = 0x0D,
    kSummaryOffset = 0x0E,
    kDataEnd = 0x0F,
};

// Slicing-by-8 tables of the reflected CRC-32 (polynomial 0xEDB88320).
struct CrcTables {
    uint32_t t[8][256];
    // t[0] is the byte-at-a-time table; t[s][i] is t[0][i] carried through s further zero bytes,
    // which lets crcTable take eight input bytes with eight lookups.
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
};

const CrcTables& crcTables() {
    // Built once, on first use; initialisation of a function-local static is thread-safe.
    static const CrcTables tables;
    return tables;
}

// Little-endian record builder.
struct Builder {
    // u16, u32 and u64 append the value's bytes as they lie in memory.
    std::vector<uint8_t> v;
    void u8(uint8_t x) { v.push_back(x); }
    void u16(uint16_t x) { raw(&x, 2); }
    void u32(uint32_t x) { raw(&x, 4); }
    void u64(uint64_t x) { raw(&x, 8); }
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        v.insert(v.end(), b, b + n);
    }
    // A string is its u32 byte length then its bytes, with no terminator.
    void str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        raw(s.data(), s.size());
    }
    // The prefix is the byte length of all pairs, not their count, so the pairs are encoded into a
    // separate builder first: {"a": "b"} gives 10 bytes (4 + 1 + 4 + 1) and a prefix of 10.
    void map(const StringMap& m) {
        Builder inner;
        for (const auto& [k, val] : m) {
            inner.str(k);
            inner.str(val);
        }
        u32(static_cast<uint32_t>(inner.v.size()));
        raw(inner.v.data(), inner.v.size());
    }
    // Opens a record; finish() fills in its length.
    size_t begin(uint8_t op) {
        u8(op);
        const size_t at = v.size();
        u64(0);
        return at;
    }
    void finish(size_t at) {
        // The length counts the bytes after the length field: begin() on an empty builder gives at
        // = 1, and after one u16 field the size is 11, so the length is 11 - 1 - 8 = 2.
        const uint64_t len = v.size() - at - 8;
        std::memcpy(v.data() + at, &len, 8);
    }
};

// Bounds-checked little-endian reads; the first failure sticks.
struct Cursor {
    const uint8_t* p;
    const uint8_t* end;
    bool ok = true;

    size_t left() const { return static_cast<size_t>(end - p); }
    // Fails when n exceeds the bytes left; once `ok` is false every later read returns zero or
    // empty and the position stops moving.
    bool need(uint64_t n) {
        if (!ok || n > left()) ok = false;
        return ok;
    }
    template <typename T>
    T get() {
        T x{};
        if (!need(sizeof(T))) return x;
        std::memcpy(&x, p, sizeof(T));
        p += sizeof(T);
        return x;
    }
    uint8_t u8() { return get<uint8_t>(); }
    uint16_t u16() { return get<uint16_t>(); }
    uint32_t u32() { return get<uint32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    void skip(uint64_t n) {
        if (need(n)) p += n;
    }
    std::string str() {
        const uint32_t n = u32();
        if (!need(n)) return {};
        std::string s(reinterpret_cast<const char*>(p), n);
        p += n;
        return s;
    }
    // The inner cursor is confined to the declared n bytes so no pair can read past the map; one
    // broken pair fails the whole map, and the outer position still moves past all n bytes.
    StringMap map() {
        StringMap m;
        const uint32_t n = u32();
        if (!need(n)) return m;
        Cursor inner{p, p + n};
        while (inner.ok && inner.left() > 0) {
            std::string k = inner.str();
            std::string v = inner.str();
            if (inner.ok) m.emplace_back(std::move(k), std::move(v));
        }
        ok = inner.ok;
        p += n;
        return m;
    }
};

// Decimal text of a value, for error messages.
std::string describe(uint64_t value) { return std::to_string(value); }

// Length of the UTF-8 sequence at p, 0 when none starts there (overlong forms and
// surrogates included, as Python's decoder has it).
size_t utf8Sequence(const uint8_t* p, size_t left) {
    const uint8_t c = p[0];
    // ASCII is one byte.
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // 0xC0 and 0xC1 can only start overlong two-byte forms, and leads above 0xF4 only code points
    // past U+10FFFF, so neither starts a sequence.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        // Every continuation byte must have the form 10xxxxxx.
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // E0 80 80 decodes to 0, below 0x800, and is rejected as overlong; ED A0 80 decodes to 0xD800,
    // a surrogate, and is rejected too.
    if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    // Four-byte sequences must decode to 0x10000 through 0x10FFFF.
    if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return n;
}

// The CRC register (not inverted) over `size` bytes, eight at a time through the tables.
uint32_t crcTable(const uint8_t* p, size_t size, uint32_t crc) {
    // No inversion on the way in or out; crc32 and crc32Portable do that, so this can also finish
    // what crcFold left.
    const auto& t = crcTables().t;
    while (size >= 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // The 32-bit register combines with the first four of the eight bytes only.
        lo ^= crc;
        // t[7] carries the byte furthest from the end of the eight through seven more bytes, t[0]
        // the last one through none.
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
              t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        size -= 8;
    }
    while (size--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const uint8_t* at) {
    // Unaligned load, since callers pass arbitrary positions.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// acc * x^128 + next, modulo the polynomial, with the constants in k.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i acc, __m128i next, __m128i k) {
    // Multiplies the low and high 64-bit halves of `acc` by the matching halves of `k` and adds
    // `next`, all carry-less.
    const __m128i lo = _mm_clmulepi64_si128(acc, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(acc, k, 0x11), next), lo);
}

// Carry-less multiplication folds 64 bytes per step (the method of Intel's "Fast CRC
// Computation for Generic Polynomials Using PCLMULQDQ"), then a Barrett reduction:
// chunks of frames are checksummed at memory speed. `size` is a multiple of 16, at
// least 64; takes and returns the register like crcTable.
__attribute__((target("pclmul,sse4.1"))) uint32_t crcFold(const uint8_t* p, size_t size, uint32_t crc) {
    // Fixed constants of the polynomial: k1k2 for the 64-byte stride, k3k4 for the 16-byte stride,
    // k5 and poly for the final reduction.
    alignas(16) static const uint64_t k1k2[] = {0x0154442bd4, 0x01c6e41596};
    alignas(16) static const uint64_t k3k4[] = {0x01751997d0, 0x00ccaa009e};
    alignas(16) static const uint64_t k5k0[] = {0x0163cd6124, 0x0000000000};
    alignas(16) static const uint64_t poly[] = {0x01db710641, 0x01f7011641};
    __m128i x1 = load16(p), x2 = load16(p + 16), x3 = load16(p + 32), x4 = load16(p + 48);
    // The register enters in the lowest 32 bits of the first block, as crcTable combines it with
    // the first four bytes.
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(crc)));
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    p += 64;
    size -= 64;
    // Four independent accumulators, each folded 64 bytes ahead, so the multiplications of one
    // step do not wait on each other.
    while (size >= 64) {
        x1 = fold16(x1, load16(p), x0);
        x2 = fold16(x2, load16(p + 16), x0);
        x3 = fold16(x3, load16(p + 32), x0);
        x4 = fold16(x4, load16(p + 48), x0);
        p += 64;
        size -= 64;
    }
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    // The four accumulators are folded into one before the single-block loop.
    x1 = fold16(fold16(fold16(x1, x2, x0), x3, x0), x4, x0);
    // Because `size` is a multiple of 16, nothing is left after this loop.
    while (size >= 16) {
        x1 = fold16(x1, load16(p), x0);
        p += 16;
        size -= 16;
    }
    // 128 bits to 64, then Barrett reduction to 32.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, x3), x0, 0x00), x2);
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, x3), x0, 0x10), x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    // The reduced register ends up in 32-bit lane 1.
    return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

bool haveFold() {
    // The CPU is asked once; later calls reuse the answer.
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

}  // namespace

// Takes and returns a finished, inverted CRC, so a result can be passed back in to continue over
// more data as flushChunk and crcOfFile do; start with 0.
uint32_t crc32(const void* data, size_t size, uint32_t crc) {
    const auto* p = static_cast<const uint8_t*>(data);
    crc = ~crc;
#if defined(__x86_64__)
    // A 100-byte input folds its first 96 bytes and leaves 4 to the tables; under 64 bytes, or
    // without PCLMUL and SSE4.1, everything goes through the tables.
    if (size >= 64 && haveFold()) {
        const size_t folded = size & ~size_t{15};
        crc = crcFold(p, folded, crc);
        p += folded;
        size -= folded;
    }
#endif
    return ~crcTable(p, size, crc);
}

// Gives the same result as crc32 through the tables alone.
uint32_t crc32Portable(const void* data, size_t size, uint32_t crc) {
    return ~crcTable(static_cast<const uint8_t*>(data), size, ~crc);
}

// True only when the whole text splits into valid sequences; empty text passes.
bool isUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        const size_t k = utf8Sequence(p + i, n - i);
        if (!k) return false;
        i += k;
    }
    return true;
}

bool isUtf8(const StringMap& map) {
    return std::all_of(map.begin(), map.end(), [](const auto& kv) { return isUtf8(kv.first) && isUtf8(kv.second); });
}

std::string validUtf8(const std::string& text) {
    // Text that is already valid comes back unchanged.
    if (isUtf8(text)) return text;
    std::string out;
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    for (size_t i = 0, n = text.size(); i < n;) {
        const size_t k = utf8Sequence(p + i, n - i);
        if (k) {
            out.append(text, i, k);
            i += k;
        } else {
            // Each byte that starts no valid sequence becomes U+FFFD and the scan moves one byte
            // on: "a\xC0b" becomes "a", U+FFFD, "b".
            out += "\xef\xbf\xbd";
            ++i;
        }
    }
    return out;
}

// --- writer ----------------------------------------------------------------------------

McapWriter::~McapWriter() {
    // Completes an open file, pending chunk and summary included; an error here is logged but
    // cannot be returned.
    close();
#ifdef KOVA_HAVE_ZSTD
    if (zstd_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(zstd_));
#endif
}

// Any write failure ends the file: the descriptor is closed and the claim released, so later calls
// get -EBADF and close() returns -EIO because `error_` is set. Returns the negated errno.
int McapWriter::fail(int err, const std::string& what) {
    error_ = "MCAP writer: " + what + " (" + path_ + "): " + std::strerror(err);
    KOVA_LOGE("%s", error_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    claim_.release();
    return -err;
}

int McapWriter::writeIov(const struct iovec* iov, int count) {
    // A copy, so entries can be advanced after a partial write without touching the caller's
    // array.
    std::vector<struct iovec> rest(iov, iov + count);
    size_t first = 0;
    while (first < rest.size()) {
        // writev takes at most IOV_MAX entries per call.
        const int n = static_cast<int>(std::min<size_t>(rest.size() - first, IOV_MAX));
        const ssize_t w = ::writev(fd_, rest.data() + first, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return fail(errno, "cannot write");
        }
        if (w == 0) return fail(EIO, "cannot write");
        // `offset_` follows the file position; chunk, attachment and metadata indexes record it.
        offset_ += static_cast<uint64_t>(w);
        size_t done = static_cast<size_t>(w);
        // With entries of 10 and 20 bytes and 15 bytes written, the first is dropped and the
        // second trimmed to its last 15 bytes.
        while (first < rest.size() && done >= rest[first].iov_len) {
            done -= rest[first].iov_len;
            ++first;
        }
        if (done) {
            rest[first].iov_base = static_cast<uint8_t*>(rest[first].iov_base) + done;
            rest[first].iov_len -= done;
        }
    }
    return 0;
}

int McapWriter::writeBytes(const std::vector<uint8_t>& bytes) {
    struct iovec iov {
        const_cast<uint8_t*>(bytes.data()), bytes.size()
    };
    return writeIov(&iov, 1);
}

int McapWriter::open(const std::string& path, const Options& options) {
    // Opening again completes the previous file first.
    if (fd_ >= 0) close();
    path_ = path;
    options_ = options;
    // A chunk size of 0 becomes 1, so every message is flushed as its own chunk.
    if (options_.chunkBytes == 0) options_.chunkBytes = 1;
    error_.clear();
    offset_ = 0;
    schemas_.clear();
    channels_.clear();
    chunk_.clear();
    chunkBytes_ = 0;
    chunkIndexes_.clear();
    attachmentIndexes_.clear();
    metadataIndexes_.clear();
    channelCounts_.clear();
    messageCount_ = 0;
    messagesFlushed_ = 0;
    // UINT64_MAX lets the first message's log time win the std::min in write().
    firstTime_ = UINT64_MAX;
    lastTime_ = 0;
    if (path.empty()) {
        error_ = "MCAP writer: no file name";
        KOVA_LOGE("%s", error_.c_str());
        return -EINVAL;
    }
    // The zstd context is created once and reused across reopens; the destructor frees it.
    if (options_.compression == Compression::Zstd && !zstd_) {
#ifdef KOVA_HAVE_ZSTD
        zstd_ = ZSTD_createCCtx();
        if (!zstd_) return fail(ENOMEM, "cannot create a zstd context");
        // The fastest level: a recording must keep up with the camera.
        ZSTD_CCtx_setParameter(static_cast<ZSTD_CCtx*>(zstd_), ZSTD_c_compressionLevel, 1);
#else
        return fail(EOPNOTSUPP, "this build has no zstd compression");
#endif
    }
    // Truncated only once no reader or writer of this process has the file open, under
    // whatever name: recording onto the recording being replayed would destroy it.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return fail(errno, "cannot create the file");
    struct stat st {};
    if (fstat(fd_, &st) != 0) return fail(errno, "cannot create the file");
    // A writer claim is refused while any reader or writer of this process holds the same device
    // and inode, which catches the file under another name or link.
    if (!claim_.claim(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), true)) {
        ::close(fd_);
        fd_ = -1;
        error_ = "MCAP writer: " + path + " is open in this process (replayed, read or recorded); not overwritten";
        KOVA_LOGE("%s", error_.c_str());
        return -EBUSY;
    }
    // Only a regular file is truncated; another kind of path is written as it is.
    if (S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) return fail(errno, "cannot truncate the file");
    Builder b;
    // Magic, then the header record with profile and library.
    b.raw(kMagic, 8);
    const size_t at = b.begin(kHeader);
    b.str(options_.profile);
    b.str(options_.library);
    b.finish(at);
    return writeBytes(b.v);
}

// Each schema is serialised twice: into the data section when added and into the summary at close.
std::vector<uint8_t> McapWriter::schemaRecord(const SchemaRecord& s) const {
    Builder b;
    const size_t at = b.begin(kSchema);
    b.u16(s.id);
    b.str(s.name);
    b.str(s.encoding);
    b.str(s.data);
    b.finish(at);
    return b.v;
}

std::vector<uint8_t> McapWriter::channelRecord(const ChannelRecord& c) const {
    Builder b;
    const size_t at = b.begin(kChannel);
    b.u16(c.id);
    b.u16(c.schemaId);
    b.str(c.topic);
    b.str(c.encoding);
    b.map(c.metadata);
    b.finish(at);
    return b.v;
}

// An identical name, encoding and data returns the existing id without writing anything. Ids are
// position + 1, so 0 is never issued and id n is schemas_[n - 1].
int McapWriter::addSchema(const std::string& name, const std::string& encoding, const std::string& data, uint16_t& id) {
    if (fd_ < 0) return -EBADF;
    for (const auto& s : schemas_) {
        if (s.name == name && s.encoding == encoding && s.data == data) {
            id = s.id;
            return 0;
        }
    }
    // At most 0xFFFE schemas, so ids run from 1 to 0xFFFE.
    if (schemas_.size() >= 0xFFFE) return fail(ENOSPC, "too many schemas");
    schemas_.push_back({static_cast<uint16_t>(schemas_.size() + 1), name, encoding, data});
    id = schemas_.back().id;
    // Written at top level at once, outside any chunk, so it precedes every message whose channel
    // uses it.
    return writeBytes(schemaRecord(schemas_.back()));
}

int McapWriter::addChannel(uint16_t schemaId, const std::string& topic, const std::string& messageEncoding,
                           const StringMap& metadata, uint16_t& id) {
    if (fd_ < 0) return -EBADF;
    // Schema 0 passes, as a channel without a schema; any other id must already have been issued,
    // since ids run 1 to schemas_.size().
    if (schemaId > schemas_.size()) {
        error_ = "MCAP writer: channel " + topic + " names unknown schema " + describe(schemaId);
        KOVA_LOGE("%s", error_.c_str());
        return -EINVAL;
    }
    if (channels_.size() >= 0xFFFE) return fail(ENOSPC, "too many channels");
    // Channels are not deduplicated: each call adds a new id.
    channels_.push_back({static_cast<uint16_t>(channels_.size() + 1), schemaId, topic, messageEncoding, metadata});
    id = channels_.back().id;
    return writeBytes(channelRecord(channels_.back()));
}

int McapWriter::write(OutgoingMessage&& m) {
    if (fd_ < 0) return -EBADF;
    // The buffer must begin with the headroom that the message record header is written into.
    if (m.channel == 0 || m.channel > channels_.size() || m.buffer.size() < OutgoingMessage::kHeadroom) {
        error_ = "MCAP writer: message on unknown channel " + describe(m.channel);
        KOVA_LOGE("%s", error_.c_str());
        return -EINVAL;
    }
    // The header is written into the headroom in place (opcode, length, channel, sequence, log
    // time, publish time), so the payload behind it is never copied; the length counts everything
    // after the 9-byte opcode and length.
    uint8_t* h = m.buffer.data();
    const uint64_t len = m.buffer.size() - 9;
    h[0] = kMessage;
    std::memcpy(h + 1, &len, 8);
    std::memcpy(h + 9, &m.channel, 2);
    std::memcpy(h + 11, &m.sequence, 4);
    std::memcpy(h + 15, &m.logTime, 8);
    std::memcpy(h + 23, &m.publishTime, 8);
    // The first message of a chunk starts its time range.
    if (chunk_.empty()) {
        chunkStart_ = m.logTime;
        chunkEnd_ = m.logTime;
    }
    chunkStart_ = std::min(chunkStart_, m.logTime);
    chunkEnd_ = std::max(chunkEnd_, m.logTime);
    firstTime_ = std::min(firstTime_, m.logTime);
    lastTime_ = std::max(lastTime_, m.logTime);
    ++channelCounts_[m.channel];
    ++messageCount_;
    // Buffer sizes include the record headers, so `chunkBytes_` is the uncompressed length of the
    // chunk's records.
    chunkBytes_ += m.buffer.size();
    chunk_.push_back(std::move(m));
    // The chunk is flushed once the threshold is reached, so a chunk can exceed chunkBytes by most
    // of its last message.
    return chunkBytes_ >= options_.chunkBytes ? flushChunk() : 0;
}

int McapWriter::write(uint16_t channel, uint32_t sequence, uint64_t logTime, const void* data, size_t size) {
    // Copies the payload in behind the headroom; the publish time is the log time.
    OutgoingMessage m;
    m.channel = channel;
    m.sequence = sequence;
    m.logTime = m.publishTime = logTime;
    m.buffer.resize(OutgoingMessage::kHeadroom + size);
    if (size) std::memcpy(m.buffer.data() + OutgoingMessage::kHeadroom, data, size);
    return write(std::move(m));
}

int McapWriter::flushChunk() {
    if (fd_ < 0) return -EBADF;
    if (chunk_.empty()) return 0;
    // Message indexes: per channel, (log time, offset inside the uncompressed records).
    std::map<uint16_t, std::vector<std::pair<uint64_t, uint64_t>>> index;
    uint32_t crc = 0;
    uint64_t at = 0;
    for (const auto& m : chunk_) {
        index[m.channel].emplace_back(m.logTime, at);
        at += m.buffer.size();
        // Chained over the message buffers, the CRC equals one taken over their concatenation.
        crc = crc32(m.buffer.data(), m.buffer.size(), crc);
    }
    const uint64_t uncompressed = at;
    const bool zstd = options_.compression == Compression::Zstd;
    const std::string compression = zstd ? "zstd" : "";
    uint64_t recordsSize = uncompressed;
#ifdef KOVA_HAVE_ZSTD
    if (zstd) {
        auto* cctx = static_cast<ZSTD_CCtx*>(zstd_);
        // Resetting only the session keeps the compression level; the pledged size puts the
        // content size in the frame header, which the reader's decompress requires.
        ZSTD_CCtx_reset(cctx, ZSTD_reset_session_only);
        ZSTD_CCtx_setPledgedSrcSize(cctx, uncompressed);
        // compressBound sizes the output so one buffer always has room for the whole frame.
        compressed_.resize(ZSTD_compressBound(uncompressed));
        ZSTD_outBuffer out{compressed_.data(), compressed_.size(), 0};
        for (size_t i = 0; i < chunk_.size(); ++i) {
            const bool last = i + 1 == chunk_.size();
            ZSTD_inBuffer in{chunk_[i].buffer.data(), chunk_[i].buffer.size(), 0};
            size_t r;
            do {
                // Earlier buffers are fed until consumed; the last repeats ZSTD_e_end until it
                // returns 0, meaning the frame is complete.
                r = ZSTD_compressStream2(cctx, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
                if (ZSTD_isError(r)) return fail(EIO, std::string("zstd: ") + ZSTD_getErrorName(r));
            } while (last ? r != 0 : in.pos < in.size);
        }
        recordsSize = out.pos;
    }
#endif
    ChunkIndex ci;
    ci.start = chunkStart_;
    ci.end = chunkEnd_;
    ci.offset = offset_;
    ci.compressedSize = recordsSize;
    ci.uncompressedSize = uncompressed;
    Builder head;
    const size_t lenAt = head.begin(kChunk);
    head.u64(chunkStart_);
    head.u64(chunkEnd_);
    head.u64(uncompressed);
    head.u32(crc);
    head.str(compression);
    head.u64(recordsSize);
    // The content is the chunk's fields (the head minus opcode and length) plus the records.
    const uint64_t contentLen = head.v.size() - 9 + recordsSize;
    std::memcpy(head.v.data() + lenAt, &contentLen, 8);
    ci.length = 9 + contentLen;

    std::vector<struct iovec> iov;
    iov.reserve(chunk_.size() + 1);
    // Head and records go out in one writev; uncompressed message buffers are written from their
    // own memory.
    iov.push_back({head.v.data(), head.v.size()});
    if (zstd) {
        iov.push_back({compressed_.data(), recordsSize});
    } else {
        for (auto& m : chunk_) iov.push_back({m.buffer.data(), m.buffer.size()});
    }
    int r = writeIov(iov.data(), static_cast<int>(iov.size()));
    if (r != 0) return r;
    // A reader recovers a chunk without its message indexes.
    messagesFlushed_ += chunk_.size();

    Builder idx;
    for (const auto& [channel, entries] : index) {
        // File offset of each message index record; `offset_` now points just past the chunk.
        ci.indexOffsets.emplace_back(channel, offset_ + idx.v.size());
        const size_t a = idx.begin(kMessageIndex);
        idx.u16(channel);
        // Byte length of the entries, 16 per (log time, offset) pair.
        idx.u32(static_cast<uint32_t>(entries.size() * 16));
        for (const auto& [t, o] : entries) {
            idx.u64(t);
            idx.u64(o);
        }
        idx.finish(a);
    }
    ci.indexLength = idx.v.size();
    r = writeBytes(idx.v);
    if (r != 0) return r;
    chunkIndexes_.push_back(std::move(ci));
    // Buffers go back to the caller only after chunk and indexes are written; on failure `chunk_`
    // is kept.
    if (options_.recycle) {
        for (auto& m : chunk_) options_.recycle(std::move(m.buffer));
    }
    chunk_.clear();
    chunkBytes_ = 0;
    return 0;
}

int McapWriter::addAttachment(const std::string& name, const std::string& mediaType, uint64_t logTime, const void* data,
                              size_t size) {
    if (fd_ < 0) return -EBADF;
    Builder b;
    const size_t at = b.begin(kAttachment);
    b.u64(logTime);
    // The log time also serves as the create time.
    b.u64(logTime);
    b.str(name);
    b.str(mediaType);
    b.u64(size);
    b.raw(data, size);
    // The CRC covers the content from after the opcode and length through the data, without the
    // CRC field, which is what the reader recomputes.
    b.u32(crc32(b.v.data() + 9, b.v.size() - 9));
    b.finish(at);
    // `offset_` before the write is this record's own file offset.
    attachmentIndexes_.push_back({offset_, b.v.size(), logTime, logTime, size, name, mediaType});
    return writeBytes(b.v);
}

int McapWriter::addMetadata(const std::string& name, const StringMap& values) {
    if (fd_ < 0) return -EBADF;
    Builder b;
    const size_t at = b.begin(kMetadata);
    b.str(name);
    b.map(values);
    b.finish(at);
    metadataIndexes_.push_back({offset_, b.v.size(), 0, 0, 0, name, ""});
    return writeBytes(b.v);
}

int McapWriter::close() {
    // Already closed: 0, or -EIO when the file ended through fail().
    if (fd_ < 0) return error_.empty() ? 0 : -EIO;
    // Pending messages are flushed first so the data section is complete before its end record.
    int r = flushChunk();
    if (r != 0) return r;
    Builder end;
    const size_t e = end.begin(kDataEnd);
    end.u32(0);  // no data-section CRC: the chunks carry their own
    end.finish(e);
    r = writeBytes(end.v);
    if (r != 0) return r;

    const uint64_t summaryStart = offset_;
    Builder s;
    std::vector<std::array<uint64_t, 3>> groups;  // opcode, start, length
    // Records the file start and length of each group of records that came out non-empty; each
    // becomes a summary offset record, so with no attachments there is neither an attachment index
    // group nor an offset record for it.
    auto group = [&](uint8_t op, auto&& body) {
        const size_t before = s.v.size();
        body();
        if (s.v.size() > before) groups.push_back({op, summaryStart + before, s.v.size() - before});
    };
    // Schemas and channels are repeated in the summary so a reader can know them without scanning
    // the data.
    group(kSchema, [&] {
        for (const auto& x : schemas_) {
            const auto rec = schemaRecord(x);
            s.raw(rec.data(), rec.size());
        }
    });
    group(kChannel, [&] {
        for (const auto& x : channels_) {
            const auto rec = channelRecord(x);
            s.raw(rec.data(), rec.size());
        }
    });
    group(kStatistics, [&] {
        const size_t a = s.begin(kStatistics);
        s.u64(messageCount_);
        s.u16(static_cast<uint16_t>(schemas_.size()));
        s.u32(static_cast<uint32_t>(channels_.size()));
        s.u32(static_cast<uint32_t>(attachmentIndexes_.size()));
        s.u32(static_cast<uint32_t>(metadataIndexes_.size()));
        s.u32(static_cast<uint32_t>(chunkIndexes_.size()));
        // An empty recording reports 0, not UINT64_MAX, as its first time.
        s.u64(messageCount_ ? firstTime_ : 0);
        s.u64(lastTime_);
        // Byte length of the entries, 10 each (u16 channel, u64 count).
        s.u32(static_cast<uint32_t>(channelCounts_.size() * 10));
        for (const auto& [c, n] : channelCounts_) {
            s.u16(c);
            s.u64(n);
        }
        s.finish(a);
    });
    group(kChunkIndex, [&] {
        for (const auto& c : chunkIndexes_) {
            const size_t a = s.begin(kChunkIndex);
            s.u64(c.start);
            s.u64(c.end);
            s.u64(c.offset);
            s.u64(c.length);
            s.u32(static_cast<uint32_t>(c.indexOffsets.size() * 10));
            for (const auto& [ch, off] : c.indexOffsets) {
                s.u16(ch);
                s.u64(off);
            }
            s.u64(c.indexLength);
            // The compression option is fixed for the whole file, so every chunk shares it.
            s.str(options_.compression == Compression::Zstd ? "zstd" : "");
            s.u64(c.compressedSize);
            s.u64(c.uncompressedSize);
            s.finish(a);
        }
    });
    group(kAttachmentIndex, [&] {
        for (const auto& x : attachmentIndexes_) {
            const size_t a = s.begin(kAttachmentIndex);
            s.u64(x.offset);
            s.u64(x.length);
            s.u64(x.logTime);
            s.u64(x.createTime);
            s.u64(x.dataSize);
            s.str(x.name);
            s.str(x.mediaType);
            s.finish(a);
        }
    });
    group(kMetadataIndex, [&] {
        for (const auto& x : metadataIndexes_) {
            const size_t a = s.begin(kMetadataIndex);
            s.u64(x.offset);
            s.u64(x.length);
            s.str(x.name);
            s.finish(a);
        }
    });
    // File offset of the first summary offset record, written into the footer.
    const uint64_t offsetsStart = summaryStart + s.v.size();
    for (const auto& g : groups) {
        const size_t a = s.begin(kSummaryOffset);
        s.u8(static_cast<uint8_t>(g[0]));
        s.u64(g[1]);
        s.u64(g[2]);
        s.finish(a);
    }
    s.u8(kFooter);
    // The footer content is a fixed 20 bytes: two u64 offsets and a u32 CRC.
    s.u64(20);
    s.u64(summaryStart);
    s.u64(offsetsStart);
    // Covers everything from the summary start through the footer's two offsets, the same range
    // the reader recomputes.
    s.u32(crc32(s.v.data(), s.v.size()));
    s.raw(kMagic, 8);
    r = writeBytes(s.v);
    if (r != 0) return r;
    // `fd_` is cleared before fail() so the descriptor is not closed twice.
    if (::close(fd_) != 0) {
        const int err = errno;
        fd_ = -1;
        return fail(err, "cannot close");
    }
    fd_ = -1;
    // The claim lasts until the file is fully written and closed.
    claim_.release();
    return 0;
}

// --- files open in this process --------------------------------------------------------

namespace {

struct OpenFiles {
    std::mutex mutex;
    // Keyed by (device, inode); the value counts readers and writers.
    std::map<std::pair<uint64_t, uint64_t>, std::pair<int, int>> users;  // readers, writers
};

OpenFiles& openFiles() {
    static OpenFiles files;
    return files;
}

}  // namespace

// Drops whatever this object held first, so an object holds one claim at most. A writer needs both
// counts at zero; a reader is always admitted, even beside a writer. `kind_` is 1 for a reader, 2
// for a writer.
bool FileClaim::claim(uint64_t device, uint64_t inode, bool writer) {
    release();
    OpenFiles& f = openFiles();
    std::lock_guard<std::mutex> lock(f.mutex);
    // operator[] adds zero counts for a file seen for the first time.
    auto& [readers, writers] = f.users[{device, inode}];
    if (writer && (readers || writers)) return false;
    ++(writer ? writers : readers);
    device_ = device;
    inode_ = inode;
    kind_ = writer ? 2 : 1;
    return true;
}

void FileClaim::release() {
    if (!kind_) return;
    OpenFiles& f = openFiles();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.users.find({device_, inode_});
    if (it != f.users.end()) {
        --(kind_ == 2 ? it->second.second : it->second.first);
        // The entry goes once both counts reach zero, so the table holds only files still open.
        if (!it->second.first && !it->second.second) f.users.erase(it);
    }
    kind_ = 0;
}

// --- reader ----------------------------------------------------------------------------

McapReader::~McapReader() { closeFile(); }

void McapReader::closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    claim_.release();
}

int McapReader::fail(uint64_t offset, const std::string& what) {
    // Reader errors are -EINVAL; the text can quote names from the file, so it is made valid
    // UTF-8.
    error_ = validUtf8("MCAP: offset " + describe(offset) + ": " + what);
    KOVA_LOGE("%s", error_.c_str());
    return -EINVAL;
}

int McapReader::open(const std::string& path) {
    closeFile();
    data_ = nullptr;
    size_ = 0;
    auto refuse = [&](int code, const std::string& why) {
        closeFile();
        error_ = "MCAP: " + path + why;
        KOVA_LOGE("%s", error_.c_str());
        return code;
    };
    // A named pipe would block the open and a device or directory holds no recording:
    // look before opening, open without waiting, and look again at what was opened.
    struct stat st {};
    // Looked at before opening: a missing path is -ENOENT and any other kind of file is refused.
    if (::stat(path.c_str(), &st) != 0) return refuse(-ENOENT, std::string(": cannot open: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse(-EINVAL, " is not a regular file");
    // O_NONBLOCK keeps a FIFO put in place after stat from blocking; fstat then checks what was
    // actually opened.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) return refuse(-ENOENT, std::string(": cannot open: ") + std::strerror(errno));
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(-EINVAL, " is not a regular file");
    if (st.st_size == 0) {
        closeFile();
        return fail(0, path + " is empty");
    }
    // A reader claim always succeeds; holding it makes a writer of this process refuse the file
    // while it is read.
    claim_.claim(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), false);
    // `size_` is fixed here; fetch and loadChunk detect a file that changes afterwards.
    size_ = static_cast<size_t>(st.st_size);
    const int r = parse();
    if (r != 0) closeFile();
    return r;
}

// The caller's buffer is read in place and messages and attachments point into it, so it must
// outlive their use; no file claim is taken.
int McapReader::openBytes(const uint8_t* data, size_t size) {
    closeFile();
    data_ = data;
    size_ = size;
    return parse();
}

const uint8_t* McapReader::fetch(uint64_t offset, uint64_t length, Bytes& scratch) {
    // Written as length > size - offset after offset <= size, so the sum cannot overflow.
    if (offset > size_ || length > size_ - offset) {
        fail(offset, "a read of " + describe(length) + " bytes runs past the end of the file");
        return nullptr;
    }
    // From memory: a pointer into the buffer, no copy.
    if (data_) return data_ + offset;
    // The file is read, not mapped: one that shrinks under the reader is an error here,
    // where a mapping would kill the process on the first page past its new end.
    struct stat st {};
    if (fd_ < 0 || fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < size_) {
        fail(offset, "the file changed since it was opened (it holds " + describe(static_cast<uint64_t>(st.st_size)) +
                         " bytes, not " + describe(size_) + ")");
        return nullptr;
    }
    // `scratch` is overwritten on each call, so the returned pointer holds only until the next
    // fetch into the same buffer.
    scratch.resize(std::max<uint64_t>(length, 1));  // never null, even for nothing
    uint64_t done = 0;
    while (done < length) {
        const ssize_t n = ::pread(fd_, scratch.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A read of 0 bytes means the file ended before `length`.
            fail(offset + done, n < 0 ? std::string("cannot read: ") + std::strerror(errno)
                                      : std::string("the file changed since it was opened (it ends early)"));
            return nullptr;
        }
        done += static_cast<uint64_t>(n);
    }
    return scratch.data();
}

int McapReader::decompress(size_t chunk, const uint8_t* records, Bytes& out) {
    const Chunk& c = chunks_[chunk];
#ifndef KOVA_HAVE_ZSTD
    (void)records;
    (void)out;
    return fail(c.fileOffset, "zstd chunks cannot be read: this build has no zstd");
#else
    // The frame must say the size the record says before anything is allocated.
    const unsigned long long declared = ZSTD_getFrameContentSize(records, c.compressedSize);
    if (declared != c.uncompressedSize) {
        return fail(c.fileOffset,
                    "zstd frame does not declare the chunk's size of " + describe(c.uncompressedSize) + " bytes");
    }
    out.resize(c.uncompressedSize);
    const size_t r = ZSTD_decompress(out.data(), out.size(), records, c.compressedSize);
    if (ZSTD_isError(r)) {
        return fail(c.fileOffset, std::string("zstd chunk does not decompress: ") + ZSTD_getErrorName(r));
    }
    if (r != c.uncompressedSize) {
        return fail(c.fileOffset,
                    "zstd chunk holds " + describe(r) + " bytes, its record says " + describe(c.uncompressedSize));
    }
    return 0;
#endif
}

int McapReader::loadChunk(size_t chunk, Bytes& out) {
    const Chunk& c = chunks_[chunk];
    // Compressed records are read into `packed_` and expanded into `out`; uncompressed records are
    // read straight into `out`.
    const uint8_t* records = fetch(c.fileOffset, c.compressedSize, c.compressed ? packed_ : out);
    if (!records) return -EIO;
    if (c.compressed) {
        const int r = decompress(chunk, records, out);
        if (r != 0) return r;
    }
    // Read again from the file: what it holds now must be what was indexed.
    if (!data_ && c.crc != 0 && crc32(out.data(), c.uncompressedSize) != c.crc) {
        return fail(c.fileOffset, "chunk CRC mismatch: the file changed since it was opened");
    }
    return 0;
}

const uint8_t* McapReader::messageData(const MessageRef& ref) {
    // A top-level message's offset is a file offset.
    if (ref.chunk < 0) return fetch(ref.offset, ref.size, message_);
    if (static_cast<size_t>(ref.chunk) >= chunks_.size()) return nullptr;
    const Chunk& c = chunks_[static_cast<size_t>(ref.chunk)];
    if (ref.offset > c.uncompressedSize || ref.size > c.uncompressedSize - ref.offset) return nullptr;
    // An uncompressed chunk in memory is addressed directly.
    if (data_ && !c.compressed) return data_ + c.fileOffset + ref.offset;
    // One chunk is cached, so a run of messages from the same chunk loads it once; the pointer
    // holds until another chunk is loaded.
    if (cachedChunk_ != ref.chunk) {
        // Cleared first so a failed load never leaves a half-filled cache marked as holding a
        // chunk.
        cachedChunk_ = -1;
        if (loadChunk(static_cast<size_t>(ref.chunk), cache_) != 0) return nullptr;
        cachedChunk_ = ref.chunk;
    }
    return cache_.data() + ref.offset;
}

int McapReader::overBudget(uint64_t offset, const std::string& what, uint64_t budget) {
    return fail(offset, what + ", more than a recording of " + describe(size_) + " bytes may hold (at most " +
                            describe(budget) + ")");
}

int McapReader::scanRecords(const uint8_t* base, uint64_t size, uint64_t fileOffset, int32_t chunk, bool topLevel,
                            uint64_t& consumed) {
    // Offsets in messages name the file (top level) or the chunk's records; errors
    // name the file offset of the record, or of the chunk for compressed records.
    // Without `base` the records are read from the file one by one, and only as much
    // of each as is parsed.
    const bool inPlace = chunk < 0 || !chunks_[static_cast<size_t>(chunk)].compressed;
    Bytes headBytes, bodyBytes;
    uint64_t pos = 0;
    consumed = 0;
    while (pos < size) {
        // Offsets inside decompressed data name no file position, so those errors name the chunk.
        const uint64_t where = inPlace ? fileOffset + pos : fileOffset;
        // At top level a cut-off record returns 1, a truncated file that parse may recover; inside
        // a chunk it is an error.
        if (size - pos < 9) {
            if (topLevel) return 1;  // truncated
            return fail(where, "chunk ends inside a record header");
        }
        const uint8_t* head = base ? base + pos : fetch(fileOffset + pos, 9, headBytes);
        if (!head) return -EIO;
        const uint8_t op = head[0];
        uint64_t len;
        std::memcpy(&len, head + 1, 8);
        // `size - pos` is at least 9 here, so the subtraction cannot wrap.
        if (len > size - pos - 9) {
            if (topLevel) return 1;
            return fail(where, "record length " + describe(len) + " runs past the end of its chunk");
        }
        const uint64_t next = pos + 9 + len;
        // Inside a chunk only schema, channel and message records, plus opcodes above kDataEnd,
        // which are skipped as unknown.
        if (!topLevel && op != kSchema && op != kChannel && op != kMessage && op <= kDataEnd) {
            return fail(where, "record opcode " + describe(op) + " may not appear inside a chunk");
        }
        // Messages need only their 22 fixed bytes (channel 2, sequence 4, log and publish time 8
        // each), parsed records their whole content, and every other record nothing: it is skipped
        // by its length.
        uint64_t want = 0;
        if (op == kMessage) {
            want = std::min<uint64_t>(len, 22);
        } else if (op == kSchema || op == kChannel || op == kChunk || op == kAttachment || op == kMetadata) {
            want = len;
        }
        // Message payloads are never read here, so they never meet this limit.
        if (want > kMaxRecordBytes) {
            return fail(where, "record of " + describe(len) + " bytes is larger than allowed");
        }
        const uint8_t* content = base ? base + pos + 9 : fetch(fileOffset + pos + 9, want, bodyBytes);
        if (!content) return -EIO;
        Cursor c{content, content + want};
        switch (op) {
            case kHeader: return fail(where, "a second header record");
            case kFooter:
            // A footer or data-end record ends the data section; `consumed` marks where it starts.
            case kDataEnd: consumed = pos; return 2;  // end of the data section
            case kSchema: {
                McapSchema s;
                s.id = c.u16();
                s.name = c.str();
                s.encoding = c.str();
                s.data = c.str();
                if (!c.ok) return fail(where, "schema record is shorter than its fields");
                if (!isUtf8(s.name) || !isUtf8(s.encoding)) return fail(where, "schema name is not UTF-8");
                if (s.id == 0) return fail(where, "schema id 0 is reserved");
                // Redefining an id is allowed only with the same name and data.
                auto it = schemas_.find(s.id);
                if (it != schemas_.end() && (it->second.name != s.name || it->second.data != s.data)) {
                    return fail(where, "schema " + describe(s.id) + " is defined twice differently");
                }
                schemas_[s.id] = std::move(s);
                break;
            }
            case kChannel: {
                McapChannel ch;
                ch.id = c.u16();
                ch.schemaId = c.u16();
                ch.topic = c.str();
                ch.messageEncoding = c.str();
                ch.metadata = c.map();
                if (!c.ok) return fail(where, "channel record is shorter than its fields");
                if (!isUtf8(ch.topic) || !isUtf8(ch.messageEncoding) || !isUtf8(ch.metadata)) {
                    return fail(where, "channel " + describe(ch.id) + " has a name that is not UTF-8");
                }
                // A channel's schema must be defined before it; 0 means it has none.
                if (ch.schemaId != 0 && !schemas_.count(ch.schemaId)) {
                    return fail(where, "channel " + ch.topic + " names unknown schema " + describe(ch.schemaId));
                }
                auto it = channels_.find(ch.id);
                // Redefining an id is allowed only with the same topic.
                if (it != channels_.end() && it->second.topic != ch.topic) {
                    return fail(where, "channel " + describe(ch.id) + " is defined twice differently");
                }
                channels_[ch.id] = std::move(ch);
                break;
            }
            case kMessage: {
                MessageRef m;
                m.channel = c.u16();
                m.sequence = c.u32();
                m.logTime = c.u64();
                m.publishTime = c.u64();
                // Fails when the record is under 22 bytes, so `len - 22` below cannot wrap.
                if (!c.ok) return fail(where, "message record is shorter than its fields");
                if (!channels_.count(m.channel)) {
                    return fail(where, "message on unknown channel " + describe(m.channel));
                }
                if (messages_.size() >= messageBudget_) {
                    return overBudget(where, "the data section holds " + describe(messages_.size() + 1) + " messages",
                                      messageBudget_);
                }
                m.chunk = chunk;
                // A top-level record at pos 0 with fileOffset 100 has its payload at file offset
                // 100 + 9 + 22 = 131; a record at pos 50 in a chunk has it at 81 in the
                // uncompressed records.
                m.offset = (chunk < 0 ? fileOffset : 0) + pos + 9 + 22;
                m.size = len - 22;
                messages_.push_back(m);
                break;
            }
            case kChunk: {
                const uint64_t start = c.u64();
                const uint64_t end = c.u64();
                const uint64_t uncompressed = c.u64();
                const uint32_t crc = c.u32();
                const std::string compression = c.str();
                const uint64_t recordsLen = c.u64();
                (void)start;
                (void)end;
                if (!c.ok) return fail(where, "chunk record is shorter than its fields");
                // The records must fill exactly what is left of the record.
                if (recordsLen != c.left()) {
                    return fail(where, "chunk records length " + describe(recordsLen) + " does not match the " +
                                           describe(c.left()) + " bytes left in the record");
                }
                if (uncompressed > kMaxChunkBytes) {
                    return fail(where, "chunk of " + describe(uncompressed) + " bytes is larger than allowed");
                }
                // Counted before anything is decompressed: a small file cannot expand without bound.
                expanded_ += uncompressed;
                if (expanded_ > expansionBudget_) {
                    return overBudget(where, "chunks expand to " + describe(expanded_) + " bytes", expansionBudget_);
                }
                Chunk ch;
                // File offset of the records: `c.p - content` counts the fixed fields plus the
                // compression name, 40 bytes when it is empty, so a chunk record at file offset
                // 200 has its records at 249.
                ch.fileOffset = fileOffset + pos + 9 + static_cast<uint64_t>(c.p - content);
                ch.compressedSize = recordsLen;
                ch.uncompressedSize = uncompressed;
                ch.crc = crc;
                // Only "zstd" or no compression is accepted; the error quotes at most 32
                // characters of the name.
                if (compression == "zstd") {
                    ch.compressed = true;
                } else if (!compression.empty()) {
                    return fail(where, "chunk compression '" + compression.substr(0, 32) + "' is not supported");
                } else if (uncompressed != recordsLen) {
                    return fail(where, "uncompressed chunk says " + describe(uncompressed) + " bytes but holds " +
                                           describe(recordsLen));
                }
                chunks_.push_back(ch);
                const int32_t index = static_cast<int32_t>(chunks_.size() - 1);
                const uint8_t* records = c.p;
                if (ch.compressed) {
                    // The decompressed chunk stays cached, so the first message read from it needs
                    // no reload.
                    cachedChunk_ = -1;
                    if (decompress(static_cast<size_t>(index), records, cache_) != 0) return -EINVAL;
                    cachedChunk_ = index;
                    records = cache_.data();
                }
                // Checked over the uncompressed records; 0 means no CRC was recorded.
                if (crc != 0 && crc32(records, uncompressed) != crc) {
                    return fail(where, "chunk CRC mismatch");
                }
                uint64_t ignored;
                // Nested records are scanned with topLevel false, so a truncated chunk is an error
                // rather than a recovery.
                const int r = scanRecords(records, uncompressed, ch.fileOffset, index, false, ignored);
                if (r < 0) return r;
                break;
            }
            case kAttachment: {
                McapAttachment a;
                a.logTime = c.u64();
                a.createTime = c.u64();
                a.name = c.str();
                a.mediaType = c.str();
                const uint64_t n = c.u64();
                if (!c.need(n)) return fail(where, "attachment data runs past its record");
                // From memory the data stays in the buffer; from the file it is copied into
                // storage of its own, since `bodyBytes` is reused by the next record.
                if (data_) {
                    a.data = c.p;
                } else {
                    auto owned = std::make_shared<Bytes>(c.p, c.p + n);
                    a.data = owned->data();
                    a.storage = std::move(owned);
                }
                a.size = n;
                c.p += n;
                const uint32_t crc = c.u32();
                if (!c.ok) return fail(where, "attachment record is shorter than its fields");
                if (!isUtf8(a.name) || !isUtf8(a.mediaType)) return fail(where, "attachment name is not UTF-8");
                if (crc != 0 && crc32(content, len - 4) != crc) {
                    return fail(where, "attachment " + a.name + " CRC mismatch");
                }
                attachments_.push_back(std::move(a));
                break;
            }
            case kMetadata: {
                McapMetadata m;
                m.name = c.str();
                m.values = c.map();
                if (!c.ok) return fail(where, "metadata record is shorter than its fields");
                if (!isUtf8(m.name) || !isUtf8(m.values)) return fail(where, "metadata is not UTF-8");
                metadata_.push_back(std::move(m));
                break;
            }
            default: break;  // indexes are rebuilt from the data; unknown opcodes are skipped
        }
        // Moves on by the record's length, past any bytes that were not read.
        pos = next;
        // The end of the last complete record; parse reports truncation at this offset.
        consumed = pos;
    }
    return 0;
}

int McapReader::readSummary(uint64_t summaryStart, uint64_t summaryEnd) {
    // Read before the data section, so that what the index declares is held to the
    // budget before any chunk is decompressed.
    Bytes record, probe;
    // `declared` totals the uncompressed sizes named by all chunk indexes.
    uint64_t pos = summaryStart, declared = 0;
    while (pos < summaryEnd) {
        if (summaryEnd - pos < 9) return fail(pos, "summary ends inside a record header");
        const uint8_t* head = fetch(pos, 9, record);
        if (!head) return -EIO;
        const uint8_t op = head[0];
        uint64_t len;
        std::memcpy(&len, head + 1, 8);
        if (len > summaryEnd - pos - 9) {
            return fail(pos, "summary record length " + describe(len) + " runs past the footer");
        }
        // Only these four kinds are parsed; all other summary records are skipped by their length.
        if (op == kStatistics || op == kChunkIndex || op == kSchema || op == kChannel) {
            if (len > kMaxRecordBytes) return fail(pos, "record of " + describe(len) + " bytes is larger than allowed");
            const uint8_t* whole = fetch(pos, 9 + len, record);
            if (!whole) return -EIO;
            Cursor c{whole + 9, whole + 9 + len};
            if (op == kStatistics) {
                // Only the message count is used; parse compares it with what the scan finds.
                summaryCount_ = c.u64();
                haveStatistics_ = c.ok;
                if (haveStatistics_ && summaryCount_ > messageBudget_) {
                    return overBudget(pos, "summary counts " + describe(summaryCount_) + " messages", messageBudget_);
                }
            } else if (op == kChunkIndex) {
                c.u64();
                c.u64();
                const uint64_t offset = c.u64();
                const uint64_t length = c.u64();
                // Skipped by the byte length of the offsets map.
                c.skip(c.u32());  // message index offsets
                c.u64();
                c.str();
                c.u64();
                const uint64_t uncompressed = c.u64();
                if (!c.ok) return fail(pos, "chunk index is shorter than its fields");
                // The index must point at a record of at least 9 bytes that fits inside the file.
                if (offset > size_ || size_ - offset < 9 || length > size_ - offset) {
                    return fail(offset, "chunk index points at no chunk record");
                }
                // A one-byte probe confirms the opcode there.
                const uint8_t* at = fetch(offset, 1, probe);
                if (!at) return -EIO;
                if (*at != kChunk) return fail(offset, "chunk index points at no chunk record");
                if (uncompressed > kMaxChunkBytes) {
                    return fail(pos, "chunk index declares a chunk of " + describe(uncompressed) +
                                         " bytes, larger than allowed");
                }
                declared += uncompressed;
                if (declared > expansionBudget_) {
                    return overBudget(pos, "chunks expand to " + describe(declared) + " bytes", expansionBudget_);
                }
            } else {
                uint64_t ignored;
                // Each schema or channel is scanned as a one-record buffer; with chunk -1 its
                // errors name the record's file offset.
                const int r = scanRecords(whole, 9 + len, pos, -1, false, ignored);
                if (r < 0) return r;
            }
        }
        pos += 9 + len;
    }
    return 0;
}

int McapReader::crcOfFile(uint64_t offset, uint64_t length, uint32_t& crc) {
    Bytes block;
    crc = 0;
    while (length > 0) {
        // From the file in 1 MiB blocks, so memory stays bounded; from memory in one pass.
        const uint64_t n = data_ ? length : std::min<uint64_t>(length, uint64_t{1} << 20);
        const uint8_t* p = fetch(offset, n, block);
        if (!p) return -EIO;
        crc = crc32(p, n, crc);
        offset += n;
        length -= n;
    }
    return 0;
}

int McapReader::parse() {
    error_.clear();
    recoveryNote_.clear();
    recovered_ = hasSummary_ = haveStatistics_ = false;
    schemas_.clear();
    channels_.clear();
    attachments_.clear();
    metadata_.clear();
    messages_.clear();
    chunks_.clear();
    cachedChunk_ = -1;
    expanded_ = summaryCount_ = 0;
    // The message budget is a floor plus one message per kMinMessageBytes of file; the expansion
    // budget grows linearly with size and saturates at UINT64_MAX where kMaxExpansion * size would
    // overflow.
    messageBudget_ = kMaxMessagesFloor + size_ / kMinMessageBytes;
    expansionBudget_ = size_ > (UINT64_MAX - kMaxExpandedBytes) / kMaxExpansion
                           ? UINT64_MAX
                           : kMaxExpandedBytes + kMaxExpansion * static_cast<uint64_t>(size_);
    Bytes bytes;
    // Up to 17 bytes: magic (8), header opcode (1) and header length (8).
    const uint8_t* start = fetch(0, std::min<uint64_t>(size_, 17), bytes);
    if (!start) return -EIO;
    if (size_ < 8 || std::memcmp(start, kMagic, 8) != 0) return fail(0, "bad magic: not an MCAP file");
    if (size_ < 17 || start[8] != kHeader) return fail(8, "no header record after the magic");
    uint64_t headerLen;
    std::memcpy(&headerLen, start + 9, 8);
    if (headerLen > size_ - 17) return fail(8, "header record length " + describe(headerLen) + " runs past the end");
    if (headerLen > kMaxRecordBytes) return fail(8, "header record of " + describe(headerLen) + " bytes is too large");
    // Header content starts at offset 17.
    const uint8_t* header = fetch(17, headerLen, bytes);
    if (!header) return -EIO;
    Cursor h{header, header + headerLen};
    profile_ = h.str();
    library_ = h.str();
    if (!h.ok) return fail(8, "header record is shorter than its fields");
    if (!isUtf8(profile_) || !isUtf8(library_)) return fail(8, "header record is not UTF-8");

    // A complete file ends in footer and magic.
    uint64_t dataEnd = size_;
    uint64_t summaryStart = 0, footerAt = 0;
    bool complete = false;
    constexpr uint64_t kFooterRecord = 9 + 20;
    // A footer is looked for only when header, a 29-byte footer record and the closing magic all
    // fit: with a 20-byte header the file needs at least 74 bytes.
    if (size_ >= 17 + headerLen + kFooterRecord + 8) {
        footerAt = size_ - 8 - kFooterRecord;
        const uint8_t* footer = fetch(footerAt, kFooterRecord + 8, bytes);
        if (!footer) return -EIO;
        // Without a closing magic the file counts as incomplete and its data is scanned to the
        // end.
        if (std::memcmp(footer + kFooterRecord, kMagic, 8) == 0) {
            uint64_t len;
            std::memcpy(&len, footer + 1, 8);
            if (footer[0] != kFooter || len != 20) {
                return fail(footerAt, "no footer record before the closing magic");
            }
            Cursor f{footer + 9, footer + 29};
            summaryStart = f.u64();
            f.u64();
            const uint32_t crc = f.u32();
            complete = true;
            dataEnd = footerAt;
            if (summaryStart != 0) {
                // The summary must lie between the end of the header and the footer.
                if (summaryStart < 17 + headerLen || summaryStart > footerAt) {
                    return fail(footerAt, "footer summary offset " + describe(summaryStart) + " lies outside the file");
                }
                if (crc != 0) {
                    uint32_t actual = 0;
                    // The range runs from the summary start through the footer's opcode, length
                    // and two offsets, as the writer hashes it.
                    if (crcOfFile(summaryStart, footerAt + 9 + 16 - summaryStart, actual) != 0) return -EIO;
                    if (actual != crc) return fail(summaryStart, "summary CRC mismatch");
                }
                // The data section ends where the summary begins.
                dataEnd = summaryStart;
                hasSummary_ = true;
                const int s = readSummary(summaryStart, footerAt);
                if (s < 0) return s;
            }
        }
    }
    const uint64_t first = 17 + headerLen;
    uint64_t consumed = 0;
    // From memory the scan gets a base pointer; from the file it gets none and fetches record by
    // record.
    const int r = scanRecords(data_ ? data_ + first : nullptr, dataEnd - first, first, -1, true, consumed);
    if (r < 0) return r;
    if (r == 1) {
        // In a file with a footer a cut-off record is an error; without one, the messages before
        // it are kept.
        if (complete) return fail(first + consumed, "record runs past the end of the data section");
        recovered_ = true;
        recoveryNote_ = "file ends in an incomplete record at offset " + describe(first + consumed) + "; recovered " +
                        describe(messages_.size()) + " complete messages in " + describe(chunks_.size()) + " chunks";
    } else if (!complete) {
        recovered_ = true;
        recoveryNote_ = "file has no summary; recovered " + describe(messages_.size()) + " messages in " +
                        describe(chunks_.size()) + " chunks by a linear scan";
    }
    // A summary that counts messages must agree with the scan.
    if (haveStatistics_ && summaryCount_ != messages_.size()) {
        return fail(summaryStart, "summary counts " + describe(summaryCount_) + " messages, the data section holds " +
                                      describe(messages_.size()));
    }
    // A recovered file is logged as a warning, and open still returns 0.
    if (recovered_) KOVA_LOGW("MCAP: %s", recoveryNote_.c_str());
    return 0;
}

}  // namespace kova::rec
