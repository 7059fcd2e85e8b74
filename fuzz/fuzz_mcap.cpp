// An MCAP file as given: the reader opens it (indexed or by linear scan), every
// message is fetched and decoded as each message type a recording holds. The same
// bytes are also read as a file, which must give the same answer, message for message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>

#include "fuzz_support.h"
#include "record/Mcap.h"
#include "record/RosMessages.h"

namespace {

// The input as a file in memory: no disk in the loop.
int fileFd = -1;
std::string file;

void decodeAll(const uint8_t* bytes, size_t n) {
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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogs();
    fileFd = memfd_create("input.mcap", MFD_CLOEXEC);
    if (fileFd < 0) fuzz::violated("memfd_create");
    file = "/proc/self/fd/" + std::to_string(fileFd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kova::rec::McapReader reader;
    const int r = reader.openBytes(data, size);
    FUZZ_CHECK(kova::rec::isUtf8(reader.error()));

    kova::rec::McapReader fromFile;
    if (ftruncate(fileFd, 0) != 0 || pwrite(fileFd, data, size, 0) != static_cast<ssize_t>(size)) {
        fuzz::violated("cannot write the input file");
    }
    const int f = fromFile.open(file);
    // An empty file is refused before it is read; anything else reads the same either way.
    if (size > 0) {
        FUZZ_CHECK(f == r);
        FUZZ_CHECK(fromFile.error() == reader.error());
    }
    if (r != 0) return 0;
    FUZZ_CHECK(fromFile.messages().size() == reader.messages().size());
    for (const auto& ref : reader.messages()) {
        const uint8_t* bytes = reader.messageData(ref);
        const uint8_t* again = fromFile.messageData(ref);
        FUZZ_CHECK((bytes == nullptr) == (again == nullptr));
        if (!bytes) continue;
        const size_t n = static_cast<size_t>(ref.size);
        FUZZ_CHECK(n == 0 || std::memcmp(bytes, again, n) == 0);
        decodeAll(bytes, n);
    }
    FUZZ_CHECK(fromFile.attachments().size() == reader.attachments().size());
    for (size_t i = 0; i < reader.attachments().size(); ++i) {
        const auto& a = reader.attachments()[i];
        const auto& b = fromFile.attachments()[i];
        FUZZ_CHECK(a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0));
    }
    return 0;
}
