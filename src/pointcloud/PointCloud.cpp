/*
 * Turns a frame's distance image into 3-D points through the lens model attached to the frame, and
 * writes points as a binary little-endian PLY file. cloudInto is the shared path: it checks for a
 * distance image, a large enough caller buffer and a lens, then asks the LensModel for the ray
 * table of the image size and runs distanceToPoints. The vector overload sizes its buffer from the
 * same distance image, and savePLY computes a cloud that way before handing it, with the amplitude
 * image as intensity, to writePLY. PlyFile owns the output stream and removes a partly written
 * regular file when writing or closing fails.
 */
#include "kova/PointCloud.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "camera/TOFFrameImpl.h"
#include "framework/Guarded.h"
#include "framework/Status.h"
#include "framework/platform/logging.h"
#include "pointcloud/LensModel.h"

namespace kova {

namespace {

// Null when the frame has no implementation or was captured without a lens model.
const pc::LensModel* frameLens(const TOFFrame& frame) {
    const TOFFrame::Impl* impl = TOFFrameAccess::impl(frame);
    return impl ? impl->lens.get() : nullptr;
}

// Shared by every path that needs a lens and finds none, so they log the same reason and return
// status::kNoData.
int noLens() {
    KOVA_LOGE("No lens calibration for this frame: point clouds need a \"lens\" section in the calibration");
    return status::kNoData;
}

int cloudInto(const TOFFrame& frame, float* xyz, size_t count) {
    const TOFFrame::Impl* impl = TOFFrameAccess::impl(frame);
    if (!impl || !impl->distance) {
        KOVA_LOGE("Point cloud needs a distance image (DIST_AMP or DIST_AMP_HDR frame)");
        return status::kInvalid;
    }
    const Image<unsigned short>& distance = *impl->distance;
    // `count` is in floats, three per pixel: a 640 x 480 image needs 921600.
    const size_t needed = distance.pixelCount() * 3;
    if (!xyz || count < needed) {
        KOVA_LOGE("Point cloud buffer holds %zu floats, %zu needed", xyz ? count : size_t{0}, needed);
        return status::kInvalid;
    }
    const pc::LensModel* lens = impl->lens.get();
    if (!lens) return noLens();
    std::shared_ptr<const pc::RayTable> table;
    // The table is cached per image size inside the LensModel; a size the lens cannot be scaled to
    // returns its error here unchanged.
    const int rc = lens->rays(static_cast<uint32_t>(distance.width), static_cast<uint32_t>(distance.height), table);
    if (rc != 0) return rc;
    pc::distanceToPoints(distance.data, *table, xyz);
    return 0;
}

// NaN is the only value unequal to itself, so a point with any NaN coordinate, as distanceToPoints
// writes for pixels without a point, counts as not finite.
bool finitePoint(const float* p) { return p[0] == p[0] && p[1] == p[1] && p[2] == p[2]; }

template <typename T>
void putLittleEndian(unsigned char* out, T value) {
    // Reinterpreted as an unsigned integer of the same width so the bytes can be emitted lowest
    // first whatever the host byte order; only 2- and 4-byte types are handled.
    auto bits = std::bit_cast<std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>(value);
    for (size_t b = 0; b < sizeof(T); ++b) out[b] = static_cast<unsigned char>(bits >> (8 * b));
}

class PlyFile {
public:
    // `f_` is null when the file cannot be created; callers check opened() before writing.
    explicit PlyFile(const std::string& path) : path_(path), f_(std::fopen(path.c_str(), "wb")) {}
    ~PlyFile() {
        if (f_) std::fclose(f_);
    }
    PlyFile(const PlyFile&) = delete;
    PlyFile& operator=(const PlyFile&) = delete;

    bool opened() const { return f_ != nullptr; }
    // `ok_` turns false at the first short write and stays false; later writes are then skipped,
    // and finish() reports the failure.
    bool write(const void* data, size_t size) { return ok_ = ok_ && std::fwrite(data, 1, size, f_) == size; }
    // Closes the file; a failed write or close removes what was written (only a
    // regular file: the path may name a device).
    bool finish() {
        // fclose flushes buffered data, so a failed close counts as a failed write.
        const bool closed = std::fclose(f_) == 0;
        f_ = nullptr;
        if (ok_ && closed) return true;
        std::error_code ec;
        if (std::filesystem::is_regular_file(path_, ec)) std::filesystem::remove(path_, ec);
        return false;
    }

private:
    std::string path_;
    std::FILE* f_;
    bool ok_ = true;
};

}  // namespace

// Copies the calibration out of the frame's lens model.
int getLensCalibration(const TOFFrame& frame, LensCalibration& lens) {
    return kova_detail::guarded("getLensCalibration", [&] {
        const pc::LensModel* model = frameLens(frame);
        if (!model) return noLens();
        lens = model->calibration();
        return 0;
    });
}

int computePointCloud(const TOFFrame& frame, float* xyz, size_t count) {
    return kova_detail::guarded("computePointCloud", [&] { return cloudInto(frame, xyz, count); });
}

int computePointCloud(const TOFFrame& frame, std::vector<float>& xyz) {
    return kova_detail::guarded("computePointCloud", [&] {
        const TOFFrame::Impl* impl = TOFFrameAccess::impl(frame);
        // Nothing is allocated for a frame that cannot have a cloud.
        std::vector<float> points(impl && impl->distance ? impl->distance->pixelCount() * 3 : 0);
        const int rc = cloudInto(frame, points.data(), points.size());
        if (rc == 0) xyz = std::move(points);
        return rc;
    });
}

int writePLY(const std::string& path, const float* xyz, const uint16_t* intensity, uint32_t width, uint32_t height,
             bool organized) {
    return kova_detail::guarded("writePLY", [&] {
        // Organized output keeps every pixel, NaN included, so the width x height grid can be
        // rebuilt; unorganized output drops points that are not finite and must count them first,
        // because the header states the vertex count before any data.
        const size_t n = size_t{width} * height;
        if (!xyz || n == 0) {
            KOVA_LOGE("Cannot write PLY file %s: no points", path.c_str());
            return status::kInvalid;
        }
        size_t kept = n;
        if (!organized) {
            kept = 0;
            for (size_t i = 0; i < n; ++i) kept += finitePoint(xyz + 3 * i);
        }
        std::string header = "ply\nformat binary_little_endian 1.0\ncomment kova-tofcam point cloud, metres\n";
        if (organized) {
            header += "obj_info num_cols " + std::to_string(width) + "\n";
            header += "obj_info num_rows " + std::to_string(height) + "\n";
        }
        header += "element vertex " + std::to_string(kept) + "\n";
        header += "property float x\nproperty float y\nproperty float z\n";
        if (intensity) header += "property ushort intensity\n";
        header += "end_header\n";

        PlyFile file(path);
        if (!file.opened()) {
            // fopen may leave errno at 0; EIO stands in then so the returned value is still a
            // negative error.
            const int err = errno ? errno : EIO;
            KOVA_LOGE("Cannot create PLY file %s: %s", path.c_str(), std::strerror(err));
            return -err;
        }
        file.write(header.data(), header.size());
        // Three floats take 12 bytes; a ushort intensity makes a record 14.
        const size_t record = intensity ? 14 : 12;
        constexpr size_t kBatch = 4096;
        // Records are packed 4096 at a time (57344 bytes with intensity) into one write.
        std::vector<unsigned char> buffer(kBatch * record);
        size_t filled = 0;
        for (size_t i = 0; i < n; ++i) {
            const float* p = xyz + 3 * i;
            if (!organized && !finitePoint(p)) continue;
            unsigned char* out = buffer.data() + filled * record;
            for (int k = 0; k < 3; ++k) putLittleEndian(out + 4 * k, p[k]);
            // Intensity is indexed by pixel, not by kept point, so it stays with its point when
            // others are dropped.
            if (intensity) putLittleEndian(out + 12, intensity[i]);
            if (++filled == kBatch) {
                file.write(buffer.data(), filled * record);
                filled = 0;
            }
        }
        // Writes whatever is left of the last batch, possibly nothing.
        file.write(buffer.data(), filled * record);
        if (!file.finish()) {
            KOVA_LOGE("Failed to write PLY file %s", path.c_str());
            return status::kIo;
        }
        return 0;
    });
}

int savePLY(const TOFFrame& frame, const std::string& path, bool organized) {
    return kova_detail::guarded("savePLY", [&] {
        std::vector<float> xyz;
        const int rc = computePointCloud(frame, xyz);
        if (rc != 0) return rc;
        const TOFFrame::Impl* impl = TOFFrameAccess::impl(frame);
        // `impl` cannot be null here: computePointCloud already failed for a frame without one.
        const uint16_t* amplitude = impl->amplitude ? impl->amplitude->data : nullptr;
        return writePLY(path, xyz.data(), amplitude, frame.getWidth(), frame.getHeight(), organized);
    });
}

}  // namespace kova
