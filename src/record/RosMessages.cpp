#include "record/RosMessages.h"

namespace kova::rec {
namespace {

const std::string kSeparator = "================================================================================\n";

const char* kHeaderDef =
    "# Standard metadata for higher-level stamped data types.\n"
    "builtin_interfaces/Time stamp\n"
    "string frame_id\n";
const char* kTimeDef =
    "int32 sec\n"
    "uint32 nanosec\n";

std::string withDependencies(const std::string& main, std::initializer_list<std::pair<const char*, const char*>> deps) {
    std::string text = main;
    for (const auto& [name, def] : deps) {
        text += kSeparator;
        text += "MSG: ";
        text += name;
        text += "\n";
        text += def;
    }
    return text;
}

std::string withHeader(const std::string& main) {
    return withDependencies(main, {{"std_msgs/Header", kHeaderDef}, {"builtin_interfaces/Time", kTimeDef}});
}

void putHeader(CdrWriter& w, const RosHeader& h) {
    w.i32(h.stamp.sec);
    w.u32(h.stamp.nanosec);
    w.string(h.frameId);
}

void getHeader(CdrReader& r, RosHeader& h) {
    h.stamp.sec = r.i32();
    h.stamp.nanosec = r.u32();
    h.frameId = r.string();
}

}  // namespace

const RosSchema& imageSchema() {
    static const RosSchema s{"sensor_msgs/msg/Image", withHeader("std_msgs/Header header\n"
                                                                 "uint32 height\n"
                                                                 "uint32 width\n"
                                                                 "string encoding\n"
                                                                 "uint8 is_bigendian\n"
                                                                 "uint32 step\n"
                                                                 "uint8[] data\n")};
    return s;
}

const RosSchema& cameraInfoSchema() {
    static const RosSchema s{"sensor_msgs/msg/CameraInfo", withDependencies("std_msgs/Header header\n"
                                                                            "uint32 height\n"
                                                                            "uint32 width\n"
                                                                            "string distortion_model\n"
                                                                            "float64[] d\n"
                                                                            "float64[9] k\n"
                                                                            "float64[9] r\n"
                                                                            "float64[12] p\n"
                                                                            "uint32 binning_x\n"
                                                                            "uint32 binning_y\n"
                                                                            "sensor_msgs/RegionOfInterest roi\n",
                                                                            {{"std_msgs/Header", kHeaderDef},
                                                                             {"builtin_interfaces/Time", kTimeDef},
                                                                             {"sensor_msgs/RegionOfInterest",
                                                                              "uint32 x_offset\n"
                                                                              "uint32 y_offset\n"
                                                                              "uint32 height\n"
                                                                              "uint32 width\n"
                                                                              "bool do_rectify\n"}})};
    return s;
}

const RosSchema& pointCloud2Schema() {
    static const RosSchema s{"sensor_msgs/msg/PointCloud2", withDependencies("std_msgs/Header header\n"
                                                                             "uint32 height\n"
                                                                             "uint32 width\n"
                                                                             "sensor_msgs/PointField[] fields\n"
                                                                             "bool is_bigendian\n"
                                                                             "uint32 point_step\n"
                                                                             "uint32 row_step\n"
                                                                             "uint8[] data\n"
                                                                             "bool is_dense\n",
                                                                             {{"std_msgs/Header", kHeaderDef},
                                                                              {"builtin_interfaces/Time", kTimeDef},
                                                                              {"sensor_msgs/PointField",
                                                                               "uint8 INT8=1\n"
                                                                               "uint8 UINT8=2\n"
                                                                               "uint8 INT16=3\n"
                                                                               "uint8 UINT16=4\n"
                                                                               "uint8 INT32=5\n"
                                                                               "uint8 UINT32=6\n"
                                                                               "uint8 FLOAT32=7\n"
                                                                               "uint8 FLOAT64=8\n"
                                                                               "string name\n"
                                                                               "uint32 offset\n"
                                                                               "uint8 datatype\n"
                                                                               "uint32 count\n"}})};
    return s;
}

const RosSchema& temperatureSchema() {
    static const RosSchema s{"sensor_msgs/msg/Temperature", withHeader("std_msgs/Header header\n"
                                                                       "float64 temperature\n"
                                                                       "float64 variance\n")};
    return s;
}

const RosSchema& frameSetSchema() {
    static const RosSchema s{"kova_tofcam_msgs/msg/FrameSet",
                             withDependencies("# One frame set as the driver delivered it; its raw images follow\n"
                                              "# on the raw channel, numbered from first_frame_sequence.\n"
                                              "std_msgs/Header header\n"
                                              "uint64 set_number\n"
                                              "string acquisition_mode\n"
                                              "uint8 driver_acquisition_type\n"
                                              "uint32 modulation_frequency_hz\n"
                                              "uint32 exposure_us\n"
                                              "uint32[3] hdr_integration_time_us\n"
                                              "uint32 gain\n"
                                              "float32 temperature_c\n"
                                              "int32 temperature_status\n"
                                              "uint64 first_frame_sequence\n"
                                              "kova_tofcam_msgs/RawFrame[] frames\n",
                                              {{"std_msgs/Header", kHeaderDef},
                                               {"builtin_interfaces/Time", kTimeDef},
                                               {"kova_tofcam_msgs/RawFrame",
                                                "uint8 slot\n"
                                                "string kind\n"
                                                "uint8 dcs_index\n"
                                                "uint8 hdr_exposure\n"
                                                "uint32 exposure_us\n"
                                                "uint32 driver_sequence\n"
                                                "uint64 driver_timestamp_ns\n"}})};
    return s;
}

const RosSchema& capturedFrameSchema() {
    static const RosSchema s{"kova_tofcam_msgs/msg/CapturedFrame", withHeader("std_msgs/Header header\n"
                                                                              "uint32 frame_number\n"
                                                                              "uint64 set_number\n"
                                                                              "string acquisition_mode\n")};
    return s;
}

uint8_t* encodeImage(Bytes& out, size_t headroom, const ImageMsg& msg, size_t dataSize) {
    out.reserve(headroom + 64 + msg.header.frameId.size() + msg.encoding.size() + dataSize);
    CdrWriter w(out, headroom);
    putHeader(w, msg.header);
    w.u32(msg.height);
    w.u32(msg.width);
    w.string(msg.encoding);
    w.u8(msg.isBigendian);
    w.u32(msg.step);
    return w.byteSequence(dataSize);
}

void encodeCameraInfo(Bytes& out, size_t headroom, const CameraInfoMsg& msg) {
    CdrWriter w(out, headroom);
    putHeader(w, msg.header);
    w.u32(msg.height);
    w.u32(msg.width);
    w.string(msg.distortionModel);
    w.u32(static_cast<uint32_t>(msg.d.size()));
    w.f64Array(msg.d.data(), msg.d.size());
    w.f64Array(msg.k.data(), 9);
    w.f64Array(msg.r.data(), 9);
    w.f64Array(msg.p.data(), 12);
    w.u32(msg.binningX);
    w.u32(msg.binningY);
    w.u32(msg.roiX);
    w.u32(msg.roiY);
    w.u32(msg.roiHeight);
    w.u32(msg.roiWidth);
    w.boolean(msg.roiDoRectify);
}

void encodePointCloud2(Bytes& out, size_t headroom, const PointCloud2Msg& msg) {
    CdrWriter w(out, headroom);
    putHeader(w, msg.header);
    w.u32(msg.height);
    w.u32(msg.width);
    w.u32(static_cast<uint32_t>(msg.fields.size()));
    for (const auto& f : msg.fields) {
        w.string(f.name);
        w.u32(f.offset);
        w.u8(f.datatype);
        w.u32(f.count);
    }
    w.boolean(msg.isBigendian);
    w.u32(msg.pointStep);
    w.u32(msg.rowStep);
    uint8_t* dst = w.byteSequence(msg.dataSize);
    if (msg.dataSize) std::memcpy(dst, msg.data, msg.dataSize);
    w.boolean(msg.isDense);
}

void encodeTemperature(Bytes& out, size_t headroom, const TemperatureMsg& msg) {
    CdrWriter w(out, headroom);
    putHeader(w, msg.header);
    w.f64(msg.temperature);
    w.f64(msg.variance);
}

void encodeFrameSet(Bytes& out, size_t headroom, const FrameSetMsg& msg) {
    CdrWriter w(out, headroom);
    putHeader(w, msg.header);
    w.u64(msg.setNumber);
    w.string(msg.acquisitionMode);
    w.u8(msg.driverAcquisitionType);
    w.u32(msg.modulationFrequencyHz);
    w.u32(msg.exposureUs);
    for (uint32_t t : msg.hdrIntegrationTimeUs) w.u32(t);
    w.u32(msg.gain);
    w.put<float>(msg.temperatureC);
    w.i32(msg.temperatureStatus);
    w.u64(msg.firstFrameSequence);
    w.u32(static_cast<uint32_t>(msg.frames.size()));
    for (const auto& f : msg.frames) {
        w.u8(f.slot);
        w.string(f.kind);
        w.u8(f.dcsIndex);
        w.u8(f.hdrExposure);
        w.u32(f.exposureUs);
        w.u32(f.driverSequence);
        w.u64(f.driverTimestampNs);
    }
}

void encodeCapturedFrame(Bytes& out, size_t headroom, const CapturedFrameMsg& msg) {
    CdrWriter w(out, headroom);
    putHeader(w, msg.header);
    w.u32(msg.frameNumber);
    w.u64(msg.setNumber);
    w.string(msg.acquisitionMode);
}

bool decodeImage(const uint8_t* data, size_t size, ImageMsg& msg) {
    CdrReader r(data, size);
    getHeader(r, msg.header);
    msg.height = r.u32();
    msg.width = r.u32();
    msg.encoding = r.string();
    msg.isBigendian = r.u8();
    msg.step = r.u32();
    msg.data = r.byteSequence(msg.dataSize);
    return r.ok();
}

bool decodeCameraInfo(const uint8_t* data, size_t size, CameraInfoMsg& msg) {
    CdrReader r(data, size);
    getHeader(r, msg.header);
    msg.height = r.u32();
    msg.width = r.u32();
    msg.distortionModel = r.string();
    const uint32_t n = r.sequenceLength(8);
    msg.d.assign(n, 0.0);
    for (auto& v : msg.d) v = r.f64();
    for (auto& v : msg.k) v = r.f64();
    for (auto& v : msg.r) v = r.f64();
    for (auto& v : msg.p) v = r.f64();
    msg.binningX = r.u32();
    msg.binningY = r.u32();
    msg.roiX = r.u32();
    msg.roiY = r.u32();
    msg.roiHeight = r.u32();
    msg.roiWidth = r.u32();
    msg.roiDoRectify = r.boolean();
    return r.ok();
}

bool decodePointCloud2(const uint8_t* data, size_t size, PointCloud2Msg& msg) {
    CdrReader r(data, size);
    getHeader(r, msg.header);
    msg.height = r.u32();
    msg.width = r.u32();
    const uint32_t n = r.sequenceLength(13);
    msg.fields.clear();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
        PointFieldMsg f;
        f.name = r.string();
        f.offset = r.u32();
        f.datatype = r.u8();
        f.count = r.u32();
        msg.fields.push_back(std::move(f));
    }
    msg.isBigendian = r.boolean();
    msg.pointStep = r.u32();
    msg.rowStep = r.u32();
    msg.data = r.byteSequence(msg.dataSize);
    msg.isDense = r.boolean();
    return r.ok();
}

bool decodeTemperature(const uint8_t* data, size_t size, TemperatureMsg& msg) {
    CdrReader r(data, size);
    getHeader(r, msg.header);
    msg.temperature = r.f64();
    msg.variance = r.f64();
    return r.ok();
}

bool decodeFrameSet(const uint8_t* data, size_t size, FrameSetMsg& msg) {
    CdrReader r(data, size);
    getHeader(r, msg.header);
    msg.setNumber = r.u64();
    msg.acquisitionMode = r.string();
    msg.driverAcquisitionType = r.u8();
    msg.modulationFrequencyHz = r.u32();
    msg.exposureUs = r.u32();
    for (auto& t : msg.hdrIntegrationTimeUs) t = r.u32();
    msg.gain = r.u32();
    msg.temperatureC = r.get<float>();
    msg.temperatureStatus = r.i32();
    msg.firstFrameSequence = r.u64();
    const uint32_t n = r.sequenceLength(24);
    msg.frames.clear();
    for (uint32_t i = 0; i < n && r.ok(); ++i) {
        RawFrameInfo f;
        f.slot = r.u8();
        f.kind = r.string();
        f.dcsIndex = r.u8();
        f.hdrExposure = r.u8();
        f.exposureUs = r.u32();
        f.driverSequence = r.u32();
        f.driverTimestampNs = r.u64();
        msg.frames.push_back(std::move(f));
    }
    return r.ok();
}

bool decodeCapturedFrame(const uint8_t* data, size_t size, CapturedFrameMsg& msg) {
    CdrReader r(data, size);
    getHeader(r, msg.header);
    msg.frameNumber = r.u32();
    msg.setNumber = r.u64();
    msg.acquisitionMode = r.string();
    return r.ok();
}

}  // namespace kova::rec
