#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/uio.h>
#include <utility>
#include <vector>

#include "record/Bytes.h"

// MCAP files (the open format of mcap.dev): a writer with chunks, message indexes and a
// summary section, and a reader for indexed files and for files that end early.
namespace kova::rec {

enum class Compression { None, Zstd };

// CRC-32 (zlib's), continued from `crc`; crc32Portable is the table version that
// crc32 uses where the processor has no carry-less multiply.
uint32_t crc32(const void* data, size_t size, uint32_t crc = 0);
uint32_t crc32Portable(const void* data, size_t size, uint32_t crc = 0);

using StringMap = std::vector<std::pair<std::string, std::string>>;

// Strings in the format are UTF-8; text from a file goes into messages and into Python
// only through validUtf8, which puts U+FFFD for each byte that is not.
bool isUtf8(const std::string& text);
bool isUtf8(const StringMap& map);
std::string validUtf8(const std::string& text);

// Marks a file (device and inode) as open by a reader or a writer of this process until
// released. A writer's claim fails while anyone else holds one.
class FileClaim {
public:
    FileClaim() = default;
    ~FileClaim() { release(); }
    FileClaim(const FileClaim&) = delete;
    FileClaim& operator=(const FileClaim&) = delete;

    bool claim(uint64_t device, uint64_t inode, bool writer);
    void release();

private:
    uint64_t device_ = 0, inode_ = 0;
    int kind_ = 0;  // 0 none, 1 reader, 2 writer
};

// A message whose record header is written in front of the payload without a copy:
// `buffer` starts with kHeadroom free bytes, then the encoded message.
struct OutgoingMessage {
    static constexpr size_t kHeadroom = 1 + 8 + 2 + 4 + 8 + 8;
    uint16_t channel = 0;
    uint32_t sequence = 0;
    uint64_t logTime = 0, publishTime = 0;
    Bytes buffer;
};

class McapWriter {
public:
    struct Options {
        Compression compression = Compression::None;
        size_t chunkBytes = size_t{4} << 20;  // a chunk is written once it holds this much
        std::string profile = "ros2";
        std::string library;
        // Receives every message buffer once its chunk is written, for reuse.
        std::function<void(Bytes&&)> recycle;
    };

    McapWriter() = default;
    ~McapWriter();
    McapWriter(const McapWriter&) = delete;
    McapWriter& operator=(const McapWriter&) = delete;

    // 0 or a negative errno; failures are logged and kept in error(). -EBUSY when a
    // reader or writer of this process has the file open: it is left as it is.
    int open(const std::string& path, const Options& options);
    int addSchema(const std::string& name, const std::string& encoding, const std::string& data, uint16_t& id);
    int addChannel(uint16_t schemaId, const std::string& topic, const std::string& messageEncoding,
                   const StringMap& metadata, uint16_t& id);
    int write(OutgoingMessage&& message);
    int write(uint16_t channel, uint32_t sequence, uint64_t logTime, const void* data, size_t size);
    int addAttachment(const std::string& name, const std::string& mediaType, uint64_t logTime, const void* data,
                      size_t size);
    int addMetadata(const std::string& name, const StringMap& values);
    // Writes the open chunk, so everything so far survives a crash.
    int flushChunk();
    // Writes the summary and the footer and closes the file; idempotent.
    int close();

    bool isOpen() const { return fd_ >= 0; }
    uint64_t bytesWritten() const { return offset_; }
    uint64_t messageCount() const { return messageCount_; }
    // Messages whose chunk is wholly in the file; the rest are still buffered or were lost.
    uint64_t messagesFlushed() const { return messagesFlushed_; }
    const std::string& error() const { return error_; }

private:
    struct ChunkIndex {
        uint64_t start = 0, end = 0, offset = 0, length = 0;
        std::vector<std::pair<uint16_t, uint64_t>> indexOffsets;
        uint64_t indexLength = 0, compressedSize = 0, uncompressedSize = 0;
    };
    struct SchemaRecord {
        uint16_t id;
        std::string name, encoding, data;
    };
    struct ChannelRecord {
        uint16_t id, schemaId;
        std::string topic, encoding;
        StringMap metadata;
    };
    struct IndexEntry {
        uint64_t offset, length, logTime, createTime, dataSize;
        std::string name, mediaType;
    };

    int fail(int err, const std::string& what);
    int writeIov(const struct iovec* iov, int count);
    int writeBytes(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> schemaRecord(const SchemaRecord& s) const;
    std::vector<uint8_t> channelRecord(const ChannelRecord& c) const;

    int fd_ = -1;
    Options options_;
    std::string path_, error_;
    uint64_t offset_ = 0;
    std::vector<SchemaRecord> schemas_;
    std::vector<ChannelRecord> channels_;
    std::vector<OutgoingMessage> chunk_;
    size_t chunkBytes_ = 0;
    uint64_t chunkStart_ = 0, chunkEnd_ = 0;
    std::vector<ChunkIndex> chunkIndexes_;
    std::vector<IndexEntry> attachmentIndexes_, metadataIndexes_;
    std::map<uint16_t, uint64_t> channelCounts_;
    uint64_t messageCount_ = 0, messagesFlushed_ = 0, firstTime_ = UINT64_MAX, lastTime_ = 0;
    void* zstd_ = nullptr;
    Bytes compressed_;
    FileClaim claim_;
};

struct McapSchema {
    uint16_t id = 0;
    std::string name, encoding;
    std::string data;
};

struct McapChannel {
    uint16_t id = 0, schemaId = 0;
    std::string topic, messageEncoding;
    StringMap metadata;
};

struct McapAttachment {
    std::string name, mediaType;
    uint64_t logTime = 0, createTime = 0;
    const uint8_t* data = nullptr;  // inside the caller's bytes, or in storage
    size_t size = 0;
    std::shared_ptr<const Bytes> storage;  // when read from a file
};

struct McapMetadata {
    std::string name;
    StringMap values;
};

// Where one message lies: in the file, or in a chunk's uncompressed records.
struct MessageRef {
    uint16_t channel = 0;
    uint32_t sequence = 0;
    uint64_t logTime = 0, publishTime = 0;
    int32_t chunk = -1;  // index into the chunk table, -1 outside chunks
    uint64_t offset = 0, size = 0;
};

// Reads a whole file at open: the summary when there is one, then the data section
// record by record (chunks are checked against their CRC). Malformed input is an error
// naming the offset; a file that stops early (a killed recording) keeps every complete
// message before the break and says how many. A file is read, never mapped, and only
// while it stays as long as it was: one that shrinks gives errors, not a crash.
class McapReader {
public:
    // Largest chunk accepted when uncompressed; a larger size is a corrupt file.
    static constexpr uint64_t kMaxChunkBytes = uint64_t{64} << 20;
    // Largest record read whole (a chunk as stored, an attachment, a schema...).
    static constexpr uint64_t kMaxRecordBytes = kMaxChunkBytes + (uint64_t{1} << 20);
    // What a file of n bytes may hold in all: chunks that expand to kMaxExpandedBytes +
    // kMaxExpansion * n bytes, and kMaxMessagesFloor + n / kMinMessageBytes messages, so
    // that a small file cannot make the reader decompress or index without bound.
    static constexpr uint64_t kMaxExpandedBytes = uint64_t{1} << 30;
    static constexpr uint64_t kMaxExpansion = 64;
    static constexpr uint64_t kMaxMessagesFloor = uint64_t{1} << 20;
    static constexpr uint64_t kMinMessageBytes = 16;

    McapReader() = default;
    ~McapReader();
    McapReader(const McapReader&) = delete;
    McapReader& operator=(const McapReader&) = delete;

    // 0, -2 (cannot be opened), -22 (malformed or not a regular file; logged, see
    // error()) or -5 (the file changed or could not be read while it was parsed).
    int open(const std::string& path);
    // The same over bytes the caller keeps alive.
    int openBytes(const uint8_t* data, size_t size);

    const std::string& error() const { return error_; }
    bool hasSummary() const { return hasSummary_; }
    // True when the data ended early or the summary was missing; recoveryNote() says what.
    bool recovered() const { return recovered_; }
    const std::string& recoveryNote() const { return recoveryNote_; }
    const std::string& profile() const { return profile_; }
    const std::string& library() const { return library_; }

    const std::map<uint16_t, McapSchema>& schemas() const { return schemas_; }
    const std::map<uint16_t, McapChannel>& channels() const { return channels_; }
    const std::vector<McapAttachment>& attachments() const { return attachments_; }
    const std::vector<McapMetadata>& metadata() const { return metadata_; }
    // Every message in file order.
    const std::vector<MessageRef>& messages() const { return messages_; }
    size_t chunkCount() const { return chunks_.size(); }

    // Bytes of one message; valid until the next call (a chunk is kept in memory in
    // between). Null with error() set when it cannot be read.
    const uint8_t* messageData(const MessageRef& ref);
    // True when messageData(ref) stays valid as long as the reader (the caller's bytes).
    bool inPlace(const MessageRef& ref) const {
        return data_ && (ref.chunk < 0 || (static_cast<size_t>(ref.chunk) < chunks_.size() &&
                                           !chunks_[static_cast<size_t>(ref.chunk)].compressed));
    }

private:
    struct Chunk {
        uint64_t fileOffset = 0;  // of the records inside the file
        uint64_t compressedSize = 0, uncompressedSize = 0;
        uint32_t crc = 0;
        bool compressed = false;
    };

    int parse();
    int fail(uint64_t offset, const std::string& what);
    int overBudget(uint64_t offset, const std::string& what, uint64_t budget);
    void closeFile();
    // `length` bytes at `offset`: in place for bytes, read into `scratch` for a file.
    // Null with error() set past the end or when the file has shrunk.
    const uint8_t* fetch(uint64_t offset, uint64_t length, Bytes& scratch);
    int crcOfFile(uint64_t offset, uint64_t length, uint32_t& crc);
    // `base` null: the records are read from the file at `fileOffset`.
    int scanRecords(const uint8_t* base, uint64_t size, uint64_t fileOffset, int32_t chunk, bool topLevel,
                    uint64_t& consumed);
    int readSummary(uint64_t summaryStart, uint64_t summaryEnd);
    int decompress(size_t chunk, const uint8_t* records, Bytes& out);
    int loadChunk(size_t chunk, Bytes& out);

    const uint8_t* data_ = nullptr;  // openBytes
    size_t size_ = 0;
    int fd_ = -1;  // open
    FileClaim claim_;
    uint64_t messageBudget_ = 0, expansionBudget_ = 0, expanded_ = 0;
    uint64_t summaryCount_ = 0;
    bool haveStatistics_ = false;

    std::string error_, recoveryNote_, profile_, library_;
    bool hasSummary_ = false, recovered_ = false;
    std::map<uint16_t, McapSchema> schemas_;
    std::map<uint16_t, McapChannel> channels_;
    std::vector<McapAttachment> attachments_;
    std::vector<McapMetadata> metadata_;
    std::vector<MessageRef> messages_;
    std::vector<Chunk> chunks_;
    int32_t cachedChunk_ = -1;
    Bytes cache_, packed_, message_;
};

}  // namespace kova::rec
