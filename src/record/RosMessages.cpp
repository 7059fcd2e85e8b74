/*
 * Each ROS message's fields are listed once, as a template function that calls a visitor, and
 * three visitors walk those lists. SchemaText turns a list into ros2msg definition text, Encoder
 * writes it as CDR through CdrWriter, and Decoder reads it back through CdrReader. Since all three
 * walk the same function, the schema, the encoder and the decoder share one field order, so a new
 * field goes in its list only. The public getters build each schema once into a function-local
 * static. The public encode and decode functions wrap a list with FIELDS and hand it to encode or
 * decode.
 */
#include "record/RosMessages.h"

#include <array>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kova::rec {
namespace {

// finish puts this line, then "MSG: " and the type name, before each nested type's definition.
const std::string kSeparator = "================================================================================\n";

// A uint8[] field: a view of the bytes, or for the image encoder the room left for them.
template <class P, class S>
struct ByteView {
    // The members are references, so Decoder can assign through a const ByteView and the
    // assignment lands in the message itself.
    P& data;
    S& size;
};
template <class P, class S>
ByteView<P, S> bytes(P& data, S& size) {
    return {data, size};
}

// Each message lists its fields once, in wire order, as calls on a visitor V:
//   v("name", member)                          a field; its ROS type follows from the C++ type
//   v.nested("pkg/Type", "name", [&] { ... })  a nested message (written in place)
//   v.sequence("pkg/Type", "name", vector, minBytes, [&](auto& element) { ... })
//   v.text("...")                              a comment or constant of the definition only
// The schema text, the encoder and the decoder are visitors over those lists.

template <class T>
constexpr const char* rosType() {
    using U = std::remove_cv_t<T>;
    // remove_cv lets const-qualified members map like plain ones. An unlisted type hits the
    // dependent static_assert, which fires only when that branch is instantiated, so the build
    // fails instead of writing a wrong type.
    if constexpr (std::is_same_v<U, bool>)
        return "bool";
    else if constexpr (std::is_same_v<U, uint8_t>)
        return "uint8";
    else if constexpr (std::is_same_v<U, int32_t>)
        return "int32";
    else if constexpr (std::is_same_v<U, uint32_t>)
        return "uint32";
    else if constexpr (std::is_same_v<U, uint64_t>)
        return "uint64";
    else if constexpr (std::is_same_v<U, float>)
        return "float32";
    else if constexpr (std::is_same_v<U, double>)
        return "float64";
    else if constexpr (std::is_same_v<U, std::string>)
        return "string";
    else
        static_assert(sizeof(U) == 0, "no ROS type for this field");
}

// sec comes before nanosec because the visitors read and write fields in the order they are called
// here.
template <class M, class V>
void headerFields(M& h, V& v) {
    v.nested("builtin_interfaces/Time", "stamp", [&] {
        v("sec", h.stamp.sec);
        v("nanosec", h.stamp.nanosec);
    });
    v("frame_id", h.frameId);
}

template <class V, class M>
void header(V& v, M& h) {
    // SchemaText holds this comment as pending text until the next field line, so it opens the
    // Header definition.
    v.nested("std_msgs/Header", "header", [&] {
        v.text("# Standard metadata for higher-level stamped data types.\n");
        headerFields(h, v);
    });
}

template <class M, class V>
void imageFields(M& m, V& v) {
    header(v, m.header);
    v("height", m.height);
    v("width", m.width);
    v("encoding", m.encoding);
    v("is_bigendian", m.isBigendian);
    v("step", m.step);
    // In encodeImage, data is null here, so the encoder only makes room for dataSize bytes.
    v("data", bytes(m.data, m.dataSize));
}

template <class M, class V>
void cameraInfoFields(M& m, V& v) {
    header(v, m.header);
    v("height", m.height);
    v("width", m.width);
    v("distortion_model", m.distortionModel);
    v("d", m.d);
    v("k", m.k);
    v("r", m.r);
    v("p", m.p);
    v("binning_x", m.binningX);
    v("binning_y", m.binningY);
    v.nested("sensor_msgs/RegionOfInterest", "roi", [&] {
        v("x_offset", m.roiX);
        v("y_offset", m.roiY);
        v("height", m.roiHeight);
        v("width", m.roiWidth);
        v("do_rectify", m.roiDoRectify);
    });
}

template <class M, class V>
void pointCloud2Fields(M& m, V& v) {
    header(v, m.header);
    v("height", m.height);
    v("width", m.width);
    // 13 is handed to Decoder::sequence as the per-element minimum for sequenceLength. SchemaText
    // and Encoder ignore it.
    v.sequence("sensor_msgs/PointField", "fields", m.fields, 13, [&](auto& f) {
        // SchemaText runs this lambda once, so the constants land at the top of the PointField
        // definition. Encoder and Decoder drop text, so running it for every element does nothing.
        v.text(
            "uint8 INT8=1\nuint8 UINT8=2\nuint8 INT16=3\nuint8 UINT16=4\n"
            "uint8 INT32=5\nuint8 UINT32=6\nuint8 FLOAT32=7\nuint8 FLOAT64=8\n");
        v("name", f.name);
        v("offset", f.offset);
        v("datatype", f.datatype);
        v("count", f.count);
    });
    v("is_bigendian", m.isBigendian);
    v("point_step", m.pointStep);
    v("row_step", m.rowStep);
    v("data", bytes(m.data, m.dataSize));
    v("is_dense", m.isDense);
}

template <class M, class V>
void temperatureFields(M& m, V& v) {
    header(v, m.header);
    v("temperature", m.temperature);
    v("variance", m.variance);
}

template <class M, class V>
void frameSetFields(M& m, V& v) {
    // Text queued before header() lands at the top of the FrameSet's own definition, ahead of its
    // header line.
    v.text(
        "# One frame set as the driver delivered it; its raw images follow\n"
        "# on the raw channel, numbered from first_frame_sequence.\n");
    header(v, m.header);
    v("set_number", m.setNumber);
    v("acquisition_mode", m.acquisitionMode);
    v("driver_acquisition_type", m.driverAcquisitionType);
    v("modulation_frequency_hz", m.modulationFrequencyHz);
    v("exposure_us", m.exposureUs);
    v("hdr_integration_time_us", m.hdrIntegrationTimeUs);
    v("gain", m.gain);
    v("temperature_c", m.temperatureC);
    v("temperature_status", m.temperatureStatus);
    v("first_frame_sequence", m.firstFrameSequence);
    // 24 is the per-element minimum for the decoder's sequenceLength, as with PointField.
    v.sequence("kova_tofcam_msgs/RawFrame", "frames", m.frames, 24, [&](auto& f) {
        v("slot", f.slot);
        v("kind", f.kind);
        v("dcs_index", f.dcsIndex);
        v("hdr_exposure", f.hdrExposure);
        v("exposure_us", f.exposureUs);
        v("driver_sequence", f.driverSequence);
        v("driver_timestamp_ns", f.driverTimestampNs);
    });
}

template <class M, class V>
void capturedFrameFields(M& m, V& v) {
    header(v, m.header);
    v("frame_number", m.frameNumber);
    v("set_number", m.setNumber);
    v("acquisition_mode", m.acquisitionMode);
}

// The ros2msg text: the message's own lines, then each nested type once, in the order
// first met.
class SchemaText {
public:
    // One line per field, for example "uint32 height". Overload resolution picks the array, vector
    // or byte form first.
    template <class T>
    void operator()(const char* name, const T&) {
        line(std::string(rosType<T>()) + " " + name);
    }
    template <class T, size_t N>
    void operator()(const char* name, const std::array<T, N>&) {
        // For example, std::array<double, 9> k becomes "float64[9] k".
        line(std::string(rosType<T>()) + "[" + std::to_string(N) + "] " + name);
    }
    template <class T>
    void operator()(const char* name, const std::vector<T>&) {
        line(std::string(rosType<T>()) + "[] " + name);
    }
    // Any uint8[] field becomes "uint8[] name" whatever its pointer and size types.
    template <class P, class S>
    void operator()(const char* name, const ByteView<P, S>&) {
        line(std::string("uint8[] ") + name);
    }
    // Queued text is emitted just before the next field line, not where text was called.
    void text(const char* t) { pendingText_ += t; }
    template <class F>
    void nested(const char* type, const char* name, F&& fields) {
        line(std::string(type) + " " + name);
        inner(type, [&] { fields(); });
    }
    template <class E, class F>
    void sequence(const char* type, const char* name, std::vector<E>&, size_t, F&& fields) {
        line(std::string(type) + "[] " + name);
        E element{};
        inner(type, [&] { fields(element); });
    }

    // Moves lines_ out, so each SchemaText yields its text once. Definitions follow in deps_
    // order.
    std::string finish() {
        std::string text = std::move(lines_);
        for (const auto& [type, def] : deps_) text += kSeparator + "MSG: " + type + "\n" + def;
        return text;
    }

private:
    void line(const std::string& l) {
        lines_ += pendingText_ + l + "\n";
        pendingText_.clear();
    }
    template <class F>
    void inner(const char* type, F&& fields) {
        for (const auto& d : deps_) {
            if (d.first == type) return;
        }
        const size_t at = deps_.size();
        deps_.emplace_back(type, std::string());
        std::string outer = std::move(lines_);
        lines_.clear();
        std::vector<std::pair<std::string, std::string>> before = std::move(deps_);
        deps_.clear();
        // While fields runs, deps_ starts empty. The check above therefore sees only this type's
        // own nested types, and the merge below drops any repeats.
        fields();
        std::vector<std::pair<std::string, std::string>> nestedDeps = std::move(deps_);
        deps_ = std::move(before);
        deps_[at].second = std::move(lines_);
        for (auto& d : nestedDeps) {
            bool known = false;
            for (const auto& e : deps_) known |= e.first == d.first;
            if (!known) deps_.push_back(std::move(d));
        }
        lines_ = std::move(outer);
    }

    std::string lines_, pendingText_;
    std::vector<std::pair<std::string, std::string>> deps_;
};

template <class Msg, class Fields>
std::string schemaOf(Fields&& fields) {
    // A default message is enough because only the member types shape the text. m is non-const, so
    // the non-const ByteView deduction applies.
    Msg m{};
    SchemaText text;
    fields(m, text);
    return text.finish();
}

class Encoder {
public:
    explicit Encoder(CdrWriter& w) : w_(w) {}
    void operator()(const char*, bool v) { w_.boolean(v); }
    void operator()(const char*, uint8_t v) { w_.u8(v); }
    void operator()(const char*, int32_t v) { w_.i32(v); }
    void operator()(const char*, uint32_t v) { w_.u32(v); }
    void operator()(const char*, uint64_t v) { w_.u64(v); }
    void operator()(const char*, float v) { w_.put<float>(v); }
    void operator()(const char*, double v) { w_.f64(v); }
    void operator()(const char*, const std::string& v) { w_.string(v); }
    template <class T, size_t N>
    void operator()(const char* name, const std::array<T, N>& a) {
        for (const T& x : a) (*this)(name, x);
    }
    // The only plain sequence in these messages is a vector of double: a u32 count, then each
    // float64.
    void operator()(const char* name, const std::vector<double>& d) {
        w_.u32(static_cast<uint32_t>(d.size()));
        for (double x : d) (*this)(name, x);
    }
    template <class P, class S>
    void operator()(const char*, const ByteView<P, S>& b) {
        // byteSequence gives where b.size bytes go. The copy is skipped when data is null or size
        // is zero, which leaves the room for the caller, as encodeImage and encodePointCloud2
        // expect.
        bytes = w_.byteSequence(b.size);
        if (b.data && b.size) std::memcpy(bytes, b.data, b.size);
    }
    void text(const char*) {}
    template <class F>
    void nested(const char*, const char*, F&& fields) {
        fields();
    }
    template <class E, class F>
    void sequence(const char*, const char*, const std::vector<E>& elements, size_t, F&& fields) {
        // The element count is written as u32 before the elements, each of which goes through the
        // same field list.
        w_.u32(static_cast<uint32_t>(elements.size()));
        for (const E& e : elements) fields(e);
    }

    // Each field list here has at most one uint8[], so this is that field's position in the
    // output. It stays null for messages without one.
    uint8_t* bytes = nullptr;  // where the last uint8[] went

private:
    CdrWriter& w_;
};

class Decoder {
public:
    explicit Decoder(CdrReader& r) : r_(r) {}
    void operator()(const char*, bool& v) { v = r_.boolean(); }
    void operator()(const char*, uint8_t& v) { v = r_.u8(); }
    void operator()(const char*, int32_t& v) { v = r_.i32(); }
    void operator()(const char*, uint32_t& v) { v = r_.u32(); }
    void operator()(const char*, uint64_t& v) { v = r_.u64(); }
    void operator()(const char*, float& v) { v = r_.get<float>(); }
    void operator()(const char*, double& v) { v = r_.f64(); }
    void operator()(const char*, std::string& v) { v = r_.string(); }
    template <class T, size_t N>
    void operator()(const char* name, std::array<T, N>& a) {
        for (T& x : a) (*this)(name, x);
    }
    void operator()(const char* name, std::vector<double>& d) {
        // The length from sequenceLength, with a double's size as the per-element minimum, sizes
        // the vector before each value is read.
        d.assign(r_.sequenceLength(sizeof(double)), 0.0);
        for (double& x : d) (*this)(name, x);
    }
    // Sets data to a position inside the input buffer, so the message holds a view that is valid
    // only while that buffer lives.
    void operator()(const char*, const ByteView<const uint8_t*, size_t>& b) { b.data = r_.byteSequence(b.size); }
    void text(const char*) {}
    template <class F>
    void nested(const char*, const char*, F&& fields) {
        fields();
    }
    template <class E, class F>
    void sequence(const char*, const char*, std::vector<E>& elements, size_t minBytes, F&& fields) {
        const uint32_t n = r_.sequenceLength(minBytes);
        elements.clear();
        // Stops as soon as the reader fails, so a bad count does not keep appending elements. Each
        // element is default-built, then filled.
        for (uint32_t i = 0; i < n && r_.ok(); ++i) fields(elements.emplace_back());
    }

private:
    CdrReader& r_;
};

template <class Msg, class Fields>
uint8_t* encode(Bytes& out, size_t headroom, const Msg& msg, Fields&& fields) {
    CdrWriter w(out, headroom);
    Encoder e(w);
    fields(msg, e);
    // This is null for messages without a uint8[] field.
    return e.bytes;
}

template <class Msg, class Fields>
bool decode(const uint8_t* data, size_t size, Msg& msg, Fields&& fields) {
    CdrReader r(data, size);
    Decoder d(r);
    fields(msg, d);
    // The reader's state is checked only after the whole list, so one false covers a failure
    // anywhere in it.
    return r.ok();
}

// One message's field list as a generic callable.
#define FIELDS(fieldsOf) [](auto& m, auto& v) { fieldsOf(m, v); }

}  // namespace

// Built on the first call. The reference returned stays valid for the rest of the program.
const RosSchema& imageSchema() {
    static const RosSchema s{"sensor_msgs/msg/Image", schemaOf<ImageMsg>(FIELDS(imageFields))};
    return s;
}
const RosSchema& cameraInfoSchema() {
    static const RosSchema s{"sensor_msgs/msg/CameraInfo", schemaOf<CameraInfoMsg>(FIELDS(cameraInfoFields))};
    return s;
}
const RosSchema& pointCloud2Schema() {
    static const RosSchema s{"sensor_msgs/msg/PointCloud2", schemaOf<PointCloud2Msg>(FIELDS(pointCloud2Fields))};
    return s;
}
const RosSchema& temperatureSchema() {
    static const RosSchema s{"sensor_msgs/msg/Temperature", schemaOf<TemperatureMsg>(FIELDS(temperatureFields))};
    return s;
}
const RosSchema& frameSetSchema() {
    static const RosSchema s{"kova_tofcam_msgs/msg/FrameSet", schemaOf<FrameSetMsg>(FIELDS(frameSetFields))};
    return s;
}
const RosSchema& capturedFrameSchema() {
    static const RosSchema s{"kova_tofcam_msgs/msg/CapturedFrame",
                             schemaOf<CapturedFrameMsg>(FIELDS(capturedFrameFields))};
    return s;
}

uint8_t* encodeImage(Bytes& out, size_t headroom, const ImageMsg& msg, size_t dataSize) {
    // 64 bytes of slack cover the fixed fields. For a 640×480 mono16 image, dataSize is 614400,
    // plus the header and encoding strings.
    out.reserve(headroom + 64 + msg.header.frameId.size() + msg.encoding.size() + dataSize);
    // The pixel bytes are the caller's to write: only their room is made here.
    ImageMsg room = msg;
    // With data null the encoder copies nothing, and the returned pointer marks where the caller
    // writes dataSize pixel bytes.
    room.data = nullptr;
    room.dataSize = dataSize;
    return encode(out, headroom, room, FIELDS(imageFields));
}
void encodeCameraInfo(Bytes& out, size_t headroom, const CameraInfoMsg& msg) {
    encode(out, headroom, msg, FIELDS(cameraInfoFields));
}
uint8_t* encodePointCloud2(Bytes& out, size_t headroom, const PointCloud2Msg& msg) {
    // Room for all at once: growing while the points go in would copy them again.
    size_t size = headroom + 128 + msg.header.frameId.size() + msg.dataSize;
    // Each PointField takes 24 bytes of slack plus its name.
    for (const auto& f : msg.fields) size += 24 + f.name.size();
    out.reserve(size);
    // When msg.data is null, the points' room is left unwritten and the returned pointer is where
    // they go.
    return encode(out, headroom, msg, FIELDS(pointCloud2Fields));
}
void encodeTemperature(Bytes& out, size_t headroom, const TemperatureMsg& msg) {
    encode(out, headroom, msg, FIELDS(temperatureFields));
}
void encodeFrameSet(Bytes& out, size_t headroom, const FrameSetMsg& msg) {
    encode(out, headroom, msg, FIELDS(frameSetFields));
}
void encodeCapturedFrame(Bytes& out, size_t headroom, const CapturedFrameMsg& msg) {
    encode(out, headroom, msg, FIELDS(capturedFrameFields));
}

bool decodeImage(const uint8_t* data, size_t size, ImageMsg& msg) {
    // On success, msg.data points into data.
    return decode(data, size, msg, FIELDS(imageFields));
}
bool decodeCameraInfo(const uint8_t* data, size_t size, CameraInfoMsg& msg) {
    return decode(data, size, msg, FIELDS(cameraInfoFields));
}
bool decodePointCloud2(const uint8_t* data, size_t size, PointCloud2Msg& msg) {
    // On success, msg.data points into data, and msg.fields is rebuilt from the bytes.
    return decode(data, size, msg, FIELDS(pointCloud2Fields));
}
bool decodeTemperature(const uint8_t* data, size_t size, TemperatureMsg& msg) {
    return decode(data, size, msg, FIELDS(temperatureFields));
}
bool decodeFrameSet(const uint8_t* data, size_t size, FrameSetMsg& msg) {
    // msg.frames is cleared before it is filled, so an earlier message's frames do not remain.
    return decode(data, size, msg, FIELDS(frameSetFields));
}
bool decodeCapturedFrame(const uint8_t* data, size_t size, CapturedFrameMsg& msg) {
    return decode(data, size, msg, FIELDS(capturedFrameFields));
}

}  // namespace kova::rec
