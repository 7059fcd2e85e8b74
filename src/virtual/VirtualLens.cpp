/*
 * Turns the virtual camera's options into a lens, gives every pixel a unit ray from the camera
 * origin by undoing the distortion numerically, and ray-casts those rays against planes and
 * axis-aligned boxes. The data flows from makeLens into traceRays, and the resulting PixelRays are
 * rendered against a scene by renderScene. Geometry is in camera coordinates with the camera at
 * the origin, so each hit distance is the ray parameter of a unit ray, in metres. checkScene
 * reports the first value of a scene that is not finite or not well formed, as a message.
 */
#include "virtual/VirtualLens.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kova::vcam {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Newton's method gives up after this many iterations without meeting the tolerance, and the pixel
// then gets no ray.
constexpr int kNewtonSteps = 50;
// Bound on the residual in normalised image coordinates, where the image spans roughly -1 to 1.
constexpr double kTolerance = 1e-14;
// Hits closer than this (metres) are the camera's own window, not the scene.
constexpr double kMinHit = 1e-6;

bool finite3(const std::array<double, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

double dot(const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Solves distort(x, y) = (xd, yd) with the analytic Jacobian.
bool invert(const std::array<double, 5>& c, double xd, double yd, double& x, double& y) {
    // The coefficients are taken in the order k1, k2, p1, p2, k3.
    const double k1 = c[0], k2 = c[1], p1 = c[2], p2 = c[3], k3 = c[4];
    // The distorted point is the starting guess. With all coefficients zero the residual is
    // already 0, so the point is returned unchanged on the first pass.
    x = xd;
    y = yd;
    for (int step = 0; step < kNewtonSteps; ++step) {
        const double r2 = x * x + y * y;
        const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
        // The radial factor is written as a polynomial in r2, so its derivative with respect to x
        // is 2x times this slope.
        const double slope = k1 + r2 * (2.0 * k2 + r2 * 3.0 * k3);  // d radial / d r2
        const double fx = x * radial + 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x) - xd;
        const double fy = y * radial + p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y - yd;
        if (std::hypot(fx, fy) < kTolerance) {
            // Past the fold the same pixel would see a second ray: no image there.
            return 1.0 + r2 * (3.0 * k1 + r2 * (5.0 * k2 + r2 * 7.0 * k3)) > 0.0;
        }
        // a, b and d are the Jacobian entries dfx/dx, dfx/dy and dfy/dy. dfy/dx equals dfx/dy, so
        // the matrix is symmetric.
        const double a = radial + 2.0 * x * x * slope + 2.0 * p1 * y + 6.0 * p2 * x;
        const double b = 2.0 * x * y * slope + 2.0 * p1 * x + 2.0 * p2 * y;
        const double d = radial + 2.0 * y * y * slope + 6.0 * p1 * y + 2.0 * p2 * x;
        const double det = a * d - b * b;
        // Written as a negated comparison so that a NaN determinant is also rejected.
        if (!(std::fabs(det) > 1e-300)) return false;
        // Applies the 2x2 inverse [d -b; -b a] / det to the residual.
        x -= (d * fx - b * fy) / det;
        y -= (a * fy - b * fx) / det;
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
    }
    return false;
}

// Entry distance of a ray into an axis-aligned box (slab method), or infinity.
double hitBox(const SceneBox& box, const std::array<double, 3>& r) {
    // near starts at 0, so slab entries behind the camera are clipped to the origin.
    double near = 0.0, far = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        // A ray parallel to a slab stays at the origin's coordinate on that axis, so it can only
        // hit the box if 0 lies within [min, max].
        if (r[k] == 0.0) {
            if (0.0 < box.min[k] || 0.0 > box.max[k]) return far;
            continue;
        }
        // The ray starts at the origin, so the parameter at each slab face is simply the face
        // coordinate divided by the direction.
        double t0 = box.min[k] / r[k], t1 = box.max[k] / r[k];
        if (t0 > t1) std::swap(t0, t1);
        near = std::max(near, t0);
        far = std::min(far, t1);
    }
    if (near > far) return std::numeric_limits<double>::infinity();
    // From inside a box the camera sees its far wall.
    const double t = near > kMinHit ? near : far;
    return t > kMinHit ? t : std::numeric_limits<double>::infinity();
}

double hitPlane(const ScenePlane& plane, const std::array<double, 3>& r) {
    const double along = dot(plane.normal, r);
    if (along == 0.0) return std::numeric_limits<double>::infinity();
    // The normal need not be unit length, because it cancels in this ratio. Planes behind the
    // camera give t <= 0 and count as no hit.
    const double t = dot(plane.normal, plane.point) / along;
    return t > kMinHit ? t : std::numeric_limits<double>::infinity();
}

}  // namespace

LensCalibration makeLens(const VirtualCameraOptions& o) {
    LensCalibration lens;
    lens.width = o.width;
    lens.height = o.height;
    // The focal length is half the width over the tangent of half the field of view. For example,
    // width 320 and 90 degrees give fx = fy = 160.
    lens.fx = lens.fy = 0.5 * o.width / std::tan(o.horizontalFovDeg * kPi / 360.0);
    // The principal point sits off the image centre by 1% of the width and 0.8% of the height. For
    // width 320, cx = 159.5 + 3.2 = 162.7.
    lens.cx = 0.5 * (o.width - 1.0) + 0.01 * o.width;
    lens.cy = 0.5 * (o.height - 1.0) - 0.008 * o.height;
    lens.distortion = o.distortion;
    return lens;
}

PixelRays traceRays(const LensCalibration& lens) {
    PixelRays out;
    // Widened before multiplying so that width times height cannot wrap in 32 bits.
    const size_t n = size_t{lens.width} * lens.height;
    out.rays.resize(n);
    out.hasRay.assign(n, 0);
    for (uint32_t v = 0; v < lens.height; ++v) {
        for (uint32_t u = 0; u < lens.width; ++u) {
            const size_t i = size_t{v} * lens.width + u;
            double x = 0.0, y = 0.0;
            // Pixels whose inversion fails keep a zero ray and hasRay 0.
            if (!invert(lens.distortion, (u - lens.cx) / lens.fx, (v - lens.cy) / lens.fy, x, y)) continue;
            // Normalising (x, y, 1) makes the hit parameter a true distance along the ray rather
            // than a depth along z.
            const double norm = std::sqrt(x * x + y * y + 1.0);
            out.rays[i] = {x / norm, y / norm, 1.0 / norm};
            out.hasRay[i] = 1;
        }
    }
    return out;
}

std::string checkScene(const Scene3D& scene) {
    for (const ScenePlane& p : scene.planes) {
        if (!finite3(p.point) || !finite3(p.normal) || !std::isfinite(p.reflectivity)) return "a plane is not finite";
        if (dot(p.normal, p.normal) == 0.0) return "a plane has a zero normal";
    }
    for (const SceneBox& b : scene.boxes) {
        if (!finite3(b.min) || !finite3(b.max) || !std::isfinite(b.reflectivity)) return "a box is not finite";
        for (int k = 0; k < 3; ++k) {
            if (!(b.min[k] < b.max[k])) return "a box has min not below max";
        }
    }
    if (!std::isfinite(scene.ambient)) return "the ambient light is not finite";
    return {};
}

void renderScene(const Scene3D& scene, const PixelRays& rays, std::vector<float>& distanceMm,
                 std::vector<float>& reflectivity) {
    const size_t n = rays.rays.size();
    distanceMm.assign(n, 0.0f);
    reflectivity.assign(n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        if (!rays.hasRay[i]) continue;
        const auto& r = rays.rays[i];
        double best = std::numeric_limits<double>::infinity();
        float rho = 0.0f;
        for (const ScenePlane& p : scene.planes) {
            const double t = hitPlane(p, r);
            // The nearest hit wins. On an exact tie the earlier object keeps it, with planes
            // before boxes.
            if (t < best) best = t, rho = p.reflectivity;
        }
        for (const SceneBox& b : scene.boxes) {
            const double t = hitBox(b, r);
            if (t < best) best = t, rho = b.reflectivity;
        }
        // Beyond what a 16-bit millimetre distance can carry there is no return either.
        if (best * 1000.0 < 65535.0) {
            distanceMm[i] = static_cast<float>(best * 1000.0);
            reflectivity[i] = rho;
        }
    }
}

}  // namespace kova::vcam
