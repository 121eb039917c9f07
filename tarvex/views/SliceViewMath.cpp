#include "views/SliceViewMath.h"

#include "scene/math/UsableCores.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace sliceview {

int dominantAxis(const double* v)
{
    const double ax = std::fabs(v[0]), ay = std::fabs(v[1]), az = std::fabs(v[2]);
    if (az > ax && az > ay)
        return 2;
    return ay > ax ? 1 : 0;
}

std::array<std::string, 4> axisLabels(const double* right, const double* up, const std::vector<std::string>& names)
{
    std::array<std::string, 4> out;
    if (names.size() < 6)
        return out;
    const int c = dominantAxis(right);
    const bool rightPositive = right[c] > 0;
    out[0] = names[size_t(rightPositive ? c : c + 3)];
    out[2] = names[size_t(rightPositive ? c + 3 : c)];
    int g = dominantAxis(up);
    if (g == c) {
        double reduced[3] = {up[0], up[1], up[2]};
        reduced[c] = 0;
        g = dominantAxis(reduced);
    }
    const bool upPositive = up[g] > 0;
    out[1] = names[size_t(upPositive ? g : g + 3)];
    out[3] = names[size_t(upPositive ? g + 3 : g)];
    return out;
}

double rulerSpacing(double mmPerPixel)
{
    const double k = 5.0 * std::round(3.0 * mmPerPixel);
    return k > 1.0 ? k : 1.0;
}

std::vector<double> rulerTicks(double lo, double hi, double K)
{
    std::vector<double> ticks;
    if (!(K > 0) || !std::isfinite(lo) || !std::isfinite(hi) || !std::isfinite(K) || hi <= lo)
        return ticks;
    // Guard against a range so wide (or a spacing so small) that the loop would not end.
    if ((hi - lo) / K > 1e6)
        return ticks;
    long long first = (long long)std::ceil(lo / K);
    long long last = (long long)std::floor(hi / K);
    if (double(first) * K <= lo)
        ++first;
    if (double(last) * K >= hi)
        --last;
    for (long long k = first; k <= last; ++k)
        ticks.push_back(double(k) * K);
    return ticks;
}

int WheelSteps::add(int delta)
{
    remainder += delta;
    const int steps = remainder / 120; // towards zero
    remainder -= steps * 120;
    return steps;
}

int sliceIndexAt(double pos, double origin, double spacing)
{
    if (spacing == 0 || !std::isfinite(pos))
        return 0;
    return int(std::lround((pos - origin) / spacing));
}

bool cursorForSlice(int i, int o, const unsigned* dims, const double* spacing, const double* origin, const double* P,
    const double* n, double* out)
{
    if (o < 0 || o > 2 || i < 0 || unsigned(i) >= dims[o] || std::fabs(n[o]) <= 1e-6)
        return false;
    const double t = (i * spacing[o] + origin[o] - P[o]) / n[o];
    for (int a = 0; a < 3; ++a)
        out[a] = P[a] + t * n[a];
    return true;
}

SliceGeometry sliceGeometry(int o, const unsigned* dims, const double* spacing, const double* origin)
{
    SliceGeometry g;
    if (o < 0 || o > 2)
        return g;
    g.axes[0] = o == 0 ? 1 : 0;
    g.axes[1] = o == 2 ? 1 : 2;
    g.width = dims[g.axes[0]];
    g.height = dims[g.axes[1]];
    for (int a = 0; a < 2; ++a) {
        g.spacing[a] = spacing[g.axes[a]];
        g.origin[a] = origin[g.axes[a]];
    }
    return g;
}

void windowTable(int window, int level, uint8_t* table)
{
    const int lo = level - window / 2;
    const int hi = level + window / 2;
    for (int v = -32768; v <= 32767; ++v) {
        uint8_t out;
        if (hi <= lo)
            out = v < level ? 0 : 255;
        else if (v <= lo)
            out = 0;
        else if (v >= hi)
            out = 255;
        else
            out = uint8_t((long long)(v - lo) * 255 / (hi - lo));
        table[v + 32768] = out;
    }
}

namespace {

    bool sliceInRange(const unsigned* dims, int o, int s)
    {
        return o >= 0 && o <= 2 && s >= 0 && unsigned(s) < dims[o];
    }

    // Runs fn(first, last) over 0..n split into a few parts on their own threads when the work
    // (`voxels`) is large: a slice across the fastest axis reads one voxel per cache line, and
    // its speed is set by how many reads are in flight at once, which more cores raise.
    template <typename Fn> void splitRows(size_t n, size_t voxels, Fn fn)
    {
        const size_t cores = machine::usableCores();
        const size_t parts = voxels < (size_t(1) << 16) ? 1 : std::min<size_t>({cores, 4, n});
        if (parts <= 1) {
            fn(size_t(0), n);
            return;
        }
        std::vector<std::thread> threads;
        threads.reserve(parts - 1);
        for (size_t p = 1; p < parts; ++p)
            threads.emplace_back(fn, n * p / parts, n * (p + 1) / parts);
        fn(size_t(0), n / parts);
        for (std::thread& t : threads)
            t.join();
    }

    // Visits slice s of orientation o row by row: `row(src, stride, count, dst)` copies `count`
    // voxels starting at `src`, `stride` voxels apart, into the output row at `dst`.
    template <typename Out, typename Row>
    void forEachRow(const int16_t* volume, const unsigned* dims, int o, int s, Out* out, Row row)
    {
        const size_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
        const size_t plane = d0 * d1;
        switch (o) {
        case 0: // pixel (j, k) = voxel (s, j, k): rows along z, columns along y
            splitRows(d2, d1 * d2, [&](size_t first, size_t last) {
                for (size_t k = first; k < last; ++k)
                    row(volume + size_t(s) + k * plane, d0, d1, out + k * d1);
            });
            break;
        case 1: // pixel (i, k) = voxel (i, s, k)
            for (size_t k = 0; k < d2; ++k)
                row(volume + size_t(s) * d0 + k * plane, size_t(1), d0, out + k * d0);
            break;
        default: // pixel (i, j) = voxel (i, j, s)
            for (size_t j = 0; j < d1; ++j)
                row(volume + size_t(s) * plane + j * d0, size_t(1), d0, out + j * d0);
            break;
        }
    }

} // namespace

bool copySlice(const int16_t* volume, const unsigned* dims, int o, int s, int16_t* out)
{
    if (!volume || !out || !sliceInRange(dims, o, s))
        return false;
    forEachRow(volume, dims, o, s, out, [](const int16_t* src, size_t stride, size_t n, int16_t* dst) {
        if (stride == 1) {
            std::copy(src, src + n, dst);
            return;
        }
        for (size_t a = 0; a < n; ++a)
            dst[a] = src[a * stride];
    });
    return true;
}

bool windowSlice(const int16_t* volume, const unsigned* dims, int o, int s, const uint8_t* table, uint8_t* out)
{
    if (!volume || !out || !table || !sliceInRange(dims, o, s))
        return false;
    const uint8_t* centred = table + 32768;
    forEachRow(volume, dims, o, s, out, [centred](const int16_t* src, size_t stride, size_t n, uint8_t* dst) {
        for (size_t a = 0; a < n; ++a)
            dst[a] = centred[src[a * stride]];
    });
    return true;
}

bool maskSlice(const int16_t* mask, const unsigned* dims, int o, int s, uint8_t* out)
{
    if (!mask || !out || !sliceInRange(dims, o, s))
        return false;
    forEachRow(mask, dims, o, s, out, [](const int16_t* src, size_t stride, size_t n, uint8_t* dst) {
        for (size_t a = 0; a < n; ++a)
            dst[a] = src[a * stride] > 0 ? 255 : 0;
    });
    return true;
}

} // namespace sliceview
