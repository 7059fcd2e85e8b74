#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/Cdr.h"

// The ROS 2 message types of a recording: CDR encoders and decoders, and the full
// concatenated `ros2msg` definitions that go into the file's schema records.
namespace kova::rec {

struct RosTime {
    int32_t sec = 0;
    uint32_t nanosec = 0;
    static RosTime fromNs(uint64_t ns) {
        return {static_cast<int32_t>(ns / 1000000000u), static_cast<uint32_t>(ns % 1000000000u)};
    }
    uint64_t ns() const { return static_cast<uint64_t>(sec) * 1000000000u + nanosec; }
};

struct RosHeader {
    RosTime stamp;
    std::string frameId;
};

// sensor_msgs/msg/Image with a view of the pixel bytes.
struct ImageMsg {
    RosHeader header;
    uint32_t height = 0, width = 0;
    std::string encoding;
    uint8_t isBigendian = 0;
    uint32_t step = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
};

struct CameraInfoMsg {
    RosHeader header;
    uint32_t height = 0, width = 0;
    std::string distortionModel;
    std::vector<double> d;
    std::array<double, 9> k{}, r{};
    std::array<double, 12> p{};
    uint32_t binningX = 0, binningY = 0;
    uint32_t roiX = 0, roiY = 0, roiHeight = 0, roiWidth = 0;
    bool roiDoRectify = false;
};

// sensor_msgs/PointField datatypes.
inline constexpr uint8_t kUint16 = 4;
inline constexpr uint8_t kFloat32 = 7;

struct PointFieldMsg {
    std::string name;
    uint32_t offset = 0;
    uint8_t datatype = 0;  // kUint16, kFloat32, ...
    uint32_t count = 1;
};

struct PointCloud2Msg {
    RosHeader header;
    uint32_t height = 0, width = 0;
    std::vector<PointFieldMsg> fields;
    bool isBigendian = false;
    uint32_t pointStep = 0, rowStep = 0;
    const uint8_t* data = nullptr;
    size_t dataSize = 0;
    bool isDense = false;
};

struct TemperatureMsg {
    RosHeader header;
    double temperature = 0.0;
    double variance = 0.0;
};

// One raw driver frame of a frame set (kova_tofcam_msgs/msg/RawFrame).
struct RawFrameInfo {
    uint8_t slot = 0;
    std::string kind;  // "dcs" or "grayscale"
    uint8_t dcsIndex = 0;
    uint8_t hdrExposure = 0;
    uint32_t exposureUs = 0;
    uint32_t driverSequence = 0;
    uint64_t driverTimestampNs = 0;
};

// What the driver and the library were doing for one frame set
// (kova_tofcam_msgs/msg/FrameSet); its raw images follow it on the raw channel.
struct FrameSetMsg {
    RosHeader header;
    uint64_t setNumber = 0;
    std::string acquisitionMode;
    uint8_t driverAcquisitionType = 0;
    uint32_t modulationFrequencyHz = 0;
    uint32_t exposureUs = 0;
    std::array<uint32_t, 3> hdrIntegrationTimeUs{};
    uint32_t gain = 0;
    float temperatureC = 0.0f;
    int32_t temperatureStatus = 0;
    uint64_t firstFrameSequence = 0;
    std::vector<RawFrameInfo> frames;
};

// Which frame set an application capture came from (kova_tofcam_msgs/msg/CapturedFrame).
struct CapturedFrameMsg {
    RosHeader header;
    uint32_t frameNumber = 0;
    uint64_t setNumber = 0;
    std::string acquisitionMode;
};

// Schema names and definitions.
struct RosSchema {
    const char* name;
    std::string definition;
};
const RosSchema& imageSchema();
const RosSchema& cameraInfoSchema();
const RosSchema& pointCloud2Schema();
const RosSchema& temperatureSchema();
const RosSchema& frameSetSchema();
const RosSchema& capturedFrameSchema();

// Encoders append to `out` after `headroom` bytes. encodeImage leaves the pixel
// bytes for the caller and returns where they go; so does encodePointCloud2 for its
// points when msg.data is null.
uint8_t* encodeImage(Bytes& out, size_t headroom, const ImageMsg& msg, size_t dataSize);
void encodeCameraInfo(Bytes& out, size_t headroom, const CameraInfoMsg& msg);
uint8_t* encodePointCloud2(Bytes& out, size_t headroom, const PointCloud2Msg& msg);
void encodeTemperature(Bytes& out, size_t headroom, const TemperatureMsg& msg);
void encodeFrameSet(Bytes& out, size_t headroom, const FrameSetMsg& msg);
void encodeCapturedFrame(Bytes& out, size_t headroom, const CapturedFrameMsg& msg);

// Decoders: false when the bytes are not such a message. Views point into `data`.
bool decodeImage(const uint8_t* data, size_t size, ImageMsg& msg);
bool decodeCameraInfo(const uint8_t* data, size_t size, CameraInfoMsg& msg);
bool decodePointCloud2(const uint8_t* data, size_t size, PointCloud2Msg& msg);
bool decodeTemperature(const uint8_t* data, size_t size, TemperatureMsg& msg);
bool decodeFrameSet(const uint8_t* data, size_t size, FrameSetMsg& msg);
bool decodeCapturedFrame(const uint8_t* data, size_t size, CapturedFrameMsg& msg);

}  // namespace kova::rec
