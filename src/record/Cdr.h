#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "record/Bytes.h"

// XCDR1 little-endian, the encoding of ROS 2 messages: a four-byte encapsulation
// header, then fields aligned to their own size counted from the end of that header.
namespace kova::rec {

class CdrWriter {
public:
    // `headroom` bytes are kept free in front of the message for a record header.
    explicit CdrWriter(Bytes& out, size_t headroom = 0) : out_(out), base_(headroom + 4) {
        out_.resize(headroom);
        const uint8_t encapsulation[4] = {0x00, 0x01, 0x00, 0x00};
        out_.insert(out_.end(), encapsulation, encapsulation + 4);
    }

    void align(size_t n) {
        const size_t pos = out_.size() - base_;
        const size_t pad = (n - pos % n) % n;
        out_.insert(out_.end(), pad, 0);
    }
    template <typename T>
    void put(T v) {
        align(sizeof(T));
        const size_t at = out_.size();
        out_.resize(at + sizeof(T));
        std::memcpy(out_.data() + at, &v, sizeof(T));
    }
    void u8(uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    void u32(uint32_t v) { put(v); }
    void i32(int32_t v) { put(v); }
    void u64(uint64_t v) { put(v); }
    void f64(double v) { put(v); }
    void string(std::string_view s) {
        u32(static_cast<uint32_t>(s.size() + 1));
        out_.insert(out_.end(), s.begin(), s.end());
        out_.push_back(0);
    }
    // uint8[]: the length, then the bytes, left for the caller to fill.
    uint8_t* byteSequence(size_t n) {
        u32(static_cast<uint32_t>(n));
        const size_t at = out_.size();
        out_.resize(at + n);
        return out_.data() + at;
    }
    void f64Array(const double* v, size_t n) {
        for (size_t i = 0; i < n; ++i) f64(v[i]);
    }

private:
    Bytes& out_;
    size_t base_;
};

// Reads what CdrWriter wrote; every read is bounds-checked and a failure sticks.
class CdrReader {
public:
    CdrReader(const uint8_t* data, size_t size) : data_(data), size_(size) {
        if (size < 4 || data[0] != 0x00 || data[1] != 0x01) {
            ok_ = false;
            return;
        }
        pos_ = 4;
    }

    bool ok() const { return ok_; }
    size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

    void align(size_t n) {
        const size_t rel = pos_ - 4;
        const size_t pad = (n - rel % n) % n;
        if (!need(pad)) return;
        pos_ += pad;
    }
    template <typename T>
    T get() {
        align(sizeof(T));
        T v{};
        if (!need(sizeof(T))) return v;
        std::memcpy(&v, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return v;
    }
    uint8_t u8() { return get<uint8_t>(); }
    bool boolean() { return get<uint8_t>() != 0; }
    uint32_t u32() { return get<uint32_t>(); }
    int32_t i32() { return get<int32_t>(); }
    uint64_t u64() { return get<uint64_t>(); }
    double f64() { return get<double>(); }
    std::string string() {
        const uint32_t n = u32();
        if (!ok_ || n == 0 || !need(n)) {
            ok_ = false;
            return {};
        }
        std::string s(reinterpret_cast<const char*>(data_ + pos_), n - 1);
        pos_ += n;
        return s;
    }
    // A view of uint8[] inside the message.
    const uint8_t* byteSequence(size_t& n) {
        const uint32_t count = u32();
        if (!ok_ || !need(count)) {
            n = 0;
            return nullptr;
        }
        const uint8_t* p = data_ + pos_;
        pos_ += count;
        n = count;
        return p;
    }
    // Length of a sequence whose elements take at least `minElementBytes` each.
    uint32_t sequenceLength(size_t minElementBytes) {
        const uint32_t n = u32();
        if (ok_ && minElementBytes && n > remaining() / minElementBytes) ok_ = false;
        return ok_ ? n : 0;
    }

private:
    bool need(size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace kova::rec
