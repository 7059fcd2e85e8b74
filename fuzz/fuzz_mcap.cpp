// An MCAP file as given: the reader opens it (indexed or by linear scan), every
// message is fetched and decoded as each message type a recording holds.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "record/Mcap.h"
#include "record/RosMessages.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova::rec::McapReader reader;
    if (reader.openBytes(data, size) != 0) return 0;
    for (const auto& ref : reader.messages()) {
        const uint8_t* bytes = reader.messageData(ref);
        if (!bytes) continue;
        const size_t n = static_cast<size_t>(ref.size);
        kova::rec::ImageMsg image;
        kova::rec::FrameSetMsg set;
        kova::rec::TemperatureMsg temperature;
        kova::rec::CameraInfoMsg info;
        kova::rec::PointCloud2Msg cloud;
        kova::rec::CapturedFrameMsg captured;
        if (kova::rec::decodeImage(bytes, n, image) && image.dataSize) {
            volatile uint8_t last = image.data[image.dataSize - 1];
            (void)last;
        }
        kova::rec::decodeFrameSet(bytes, n, set);
        kova::rec::decodeTemperature(bytes, n, temperature);
        kova::rec::decodeCameraInfo(bytes, n, info);
        kova::rec::decodePointCloud2(bytes, n, cloud);
        kova::rec::decodeCapturedFrame(bytes, n, captured);
    }
    for (const auto& a : reader.attachments()) {
        if (a.size) {
            volatile uint8_t last = a.data[a.size - 1];
            (void)last;
        }
    }
    return 0;
}
