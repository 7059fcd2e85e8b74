#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "kova/Types.h"

// How a camera recording is laid out in MCAP: topics, frame ids, the metadata record
// and the attachment names. Shared by the recorder and the replay camera.
namespace kova::rec {

inline constexpr const char* kRawTopic = "/kova/raw";                  // sensor_msgs/msg/Image mono16, driver layout
inline constexpr const char* kFrameSetTopic = "/kova/frame_set";       // kova_tofcam_msgs/msg/FrameSet
inline constexpr const char* kTemperatureTopic = "/kova/temperature";  // sensor_msgs/msg/Temperature
inline constexpr const char* kDistanceTopic = "/kova/distance";        // sensor_msgs/msg/Image 16UC1, mm
inline constexpr const char* kAmplitudeTopic = "/kova/amplitude";      // sensor_msgs/msg/Image 16UC1
inline constexpr const char* kGrayscaleTopic = "/kova/grayscale";      // sensor_msgs/msg/Image 16UC1
inline constexpr const char* kCapturedTopic = "/kova/captured";        // kova_tofcam_msgs/msg/CapturedFrame
inline constexpr const char* kPointsTopic = "/kova/points";            // sensor_msgs/msg/PointCloud2
// sensor_msgs/msg/Image 32FC1: metres along the optical axis (the cloud's z), NaN invalid
inline constexpr const char* kDepthTopic = "/kova/depth";
inline constexpr const char* kCameraInfoTopic = "/kova/camera_info";  // sensor_msgs/msg/CameraInfo

inline constexpr const char* kRawFrameId = "kova_sensor";
// x right, y down, z forward; named with the suffix ROS tools expect of an optical frame.
inline constexpr const char* kOpticalFrameId = "kova_optical_frame";
inline constexpr const char* kMetadataName = "kova_tofcam";
inline constexpr const char* kCalibrationPrefix = "calibration/";

inline const char* modelName(TOFSensor model) {
    return model == TOFSensor::kova310 ? "kova310" : model == TOFSensor::kova320 ? "kova320" : "unknown";
}

inline const char* modeName(AcquisitionMode mode) {
    switch (mode) {
        case AcquisitionMode::DIST_AMP: return "DIST_AMP";
        case AcquisitionMode::GRAYSCALE: return "GRAYSCALE";
        case AcquisitionMode::DIST_AMP_HDR: return "DIST_AMP_HDR";
        case AcquisitionMode::DCS4: return "DCS4";
        default: return "UNKNOWN";
    }
}

inline bool modeFromName(const std::string& name, AcquisitionMode& mode) {
    for (AcquisitionMode m : {AcquisitionMode::DIST_AMP, AcquisitionMode::GRAYSCALE, AcquisitionMode::DIST_AMP_HDR,
                              AcquisitionMode::DCS4}) {
        if (name == modeName(m)) {
            mode = m;
            return true;
        }
    }
    return false;
}

}  // namespace kova::rec
