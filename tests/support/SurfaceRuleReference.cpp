#include "support/SurfaceRuleReference.h"

#include <algorithm>
#include <cmath>

namespace surfaceref {

namespace {

    struct V
    {
        double x = 0, y = 0, z = 0;
    };
    V operator+(V a, V b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    V operator-(V a, V b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    V operator*(double s, V a) { return {s * a.x, s * a.y, s * a.z}; }
    double dot(V a, V b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
    V cross(V a, V b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }
    double length(V a) { return std::sqrt(dot(a, a)); }
    V unit(V a) { return (1.0 / length(a)) * a; }
    V load(const float* f) { return {f[0], f[1], f[2]}; }
    void store(V a, float* f)
    {
        f[0] = float(a.x);
        f[1] = float(a.y);
        f[2] = float(a.z);
    }

    // Single-precision coordinates of a head (a few hundred millimetres) are good to about 1e-5
    // mm, well inside 1e-5 voxel; a wider band (1e-4 voxel) would flag more than 1 % of vertices
    // with their 21 samples of three coordinates each for no reason.
    constexpr double kBoundaryVoxels = 1e-5;
    // A depth within this many units in the last place of an integer may truncate to either
    // side on the GPU. Its exponential is tiny next to the 1 it is added to near saturation, so
    // GPU and CPU round the quotient alike unless it lies right next to the integer.
    constexpr float kDepthTieUlps = 1.f;
    // The neighbours' mean is summed in single precision on the GPU: its y and z carry errors
    // of about 1e-7 of the coordinates, so an angle that close to a branch limit, or a mean
    // that close to the x axis (where atan2 has no stable value), may take either depth.
    constexpr double kAngleTieRelative = 1e-5;

} // namespace

int sample(const Volume& volume, const Parameters& p, const double* q, bool* onBoundary)
{
    int index[3];
    for (int axis = 0; axis < 3; ++axis) {
        // The voxel cube of index i spans [i - 0.5, i + 0.5) voxels around origin + i * spacing.
        const double u = (q[axis] + p.pos[axis] - volume.origin[axis]) / volume.spacing[axis] + 0.5;
        const double f = std::floor(u);
        if (onBoundary && (u - f < kBoundaryVoxels || f + 1 - u < kBoundaryVoxels))
            *onBoundary = true;
        if (f < 0 || f >= double(volume.dims[axis]))
            return 0;
        index[axis] = int(f);
    }
    const size_t nx = volume.dims[0], ny = volume.dims[1];
    return volume.voxels[(size_t(index[2]) * ny + size_t(index[1])) * nx + size_t(index[0])];
}

void step(const Volume& volume, const Parameters& p, const float* positions, const float* normals, const int32_t* table,
    size_t count, float* newPositions, float* newNormals, unsigned char* ties)
{
    for (size_t v = 0; v < count; ++v) {
        const V pv = load(positions + 3 * v);
        const V oldNormal = load(normals + 3 * v);
        unsigned char tie = None;
        V around[6];
        int num = 0;
        for (int k = 0; k < 6; ++k) {
            const int32_t w = table[6 * v + size_t(k)];
            if (w < 0)
                break;
            around[num++] = load(positions + 3 * size_t(w));
        }
        if (num == 0) {
            store(pv, newPositions + 3 * v);
            store(oldNormal, newNormals + 3 * v);
            ties[v] = tie;
            continue;
        }
        V c, fan;
        double l = 0;
        for (int i = 0; i < num; ++i) {
            c = c + around[i];
            l += length(around[i] - pv);
            const V face = cross(around[i] - pv, around[(i + 1) % num] - pv);
            if (dot(face, face) > 0)
                fan = fan + unit(face);
        }
        c = (1.0 / num) * c;
        l /= num;
        const V n = dot(fan, fan) > 0 ? unit((1.0 / num) * fan) : oldNormal;

        const V s = c - pv;
        const V sn = dot(s, n) * n;
        const V st = s - sn;
        const V u1 = 0.5 * st;
        const double r = l * l / (2 * length(sn) + 1e-9);
        const double f2 = 1.0 / (1.0 + std::exp((r - p.beta) / p.alpha));
        const V u2 = f2 * sn;

        const double angle = std::atan2(c.z, c.y);
        const int limit = (angle < -0.8 * 3.14 || angle > p.theta * 3.14) ? p.d2 : p.d1;
        if (p.d1 != p.d2) {
            const double offAxis = std::hypot(c.y, c.z);
            const double band = kAngleTieRelative * (length(c) + 1.0);
            if (offAxis <= band || std::abs(angle + 0.8 * 3.14) * offAxis <= band ||
                std::abs(angle - p.theta * 3.14) * offAxis <= band)
                tie |= AngleOnBranch;
        }
        // The depth is truncated, so it is taken in single precision as the rule's numbers
        // are: on a flat patch the logistic curve saturates, and there single precision gives
        // exactly d - 1 where double precision stays a hair below and truncates one lower.
        const float depthValue = float(limit - 1) / (1.0f + std::exp(-(float(r) - float(p.b)) / float(p.a)));
        const int depth = int(depthValue) + 1;
        const float nearest = std::round(depthValue);
        const float ulp = std::nextafter(nearest, 1e30f) - nearest;
        if (depthValue != nearest && std::abs(depthValue - nearest) <= kDepthTieUlps * ulp)
            tie |= DepthOnInteger;

        int iMin = p.tm, iMax = p.t;
        bool boundary = false;
        const double at[3] = {pv.x, pv.y, pv.z};
        const int atVertex = sample(volume, p, at, &boundary);
        for (int i = 0; i <= depth; ++i) {
            const V q = pv - double(i) * n;
            const double qq[3] = {q.x, q.y, q.z};
            const int value = sample(volume, p, qq, &boundary);
            iMin = std::min(iMin, value);
            iMax = std::max(iMax, value);
        }
        if (boundary)
            tie |= SampleOnBoundary;
        iMin = std::max(p.t2, iMin);
        iMax = std::min(p.tm, iMax);
        const double t1 = double(iMax - p.t2) * p.bt + p.t2;
        double f3 = 2.0 * (iMin - t1) / std::max(double(iMax - p.t2), 1.0);
        if (p.outlierTest == 1 && atVertex > p.outlierValue)
            f3 = -f3;
        const V u3 = (0.05 * f3 * l) * n;
        store(pv + u1 + u2 + u3, newPositions + 3 * v);
        store(n, newNormals + 3 * v);
        ties[v] = tie;
    }
}

} // namespace surfaceref
