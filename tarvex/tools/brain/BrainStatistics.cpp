/*
 * Computes the brain-extraction start values in one pass over a strided grid of voxels, followed
 * by a few passes over the kept samples. A 1024-bin histogram gives the 2 % and 98 % values and
 * the threshold t between them. Either the box, or the voxels at or above t, then give a centre
 * and a radius, and the voxels inside that sphere give the median tm. The visited positions are
 * kept, so the centre, radius and median passes do not read the volume again.
 */
#include "tools/brain/BrainStatistics.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brainstats {

namespace {

    // Holds a visited voxel's world position and value, kept for the passes after the histogram.
    struct Sample
    {
        double position[3];
        short value;
    };

    int medianOf(std::vector<short>& values)
    {
        // Rank size/2 is the upper median for even counts; for 4 values it picks the third
        // smallest. nth_element reorders the vector in place.
        const auto rank = values.begin() + std::ptrdiff_t(values.size() / 2);
        std::nth_element(values.begin(), rank, values.end());
        return *rank;
    }

} // namespace

Statistics compute(const Volume& volume, int sampling, double radiusFactor, const Box* box)
{
    Statistics out;
    if (!volume.voxels)
        return out;
    // A sampling of 2 visits every second index on each axis, about one voxel in eight.
    const size_t step = size_t(std::max(sampling, 1));
    const size_t nx = volume.dims[0], ny = volume.dims[1], nz = volume.dims[2];

    // The visited voxels in visiting order (z outermost, then y, then x), and which of them
    // form the histogram sample.
    std::vector<Sample> visited;
    std::vector<short> histogramSample;
    for (size_t k = 0; k < nz; k += step)
        for (size_t j = 0; j < ny; j += step)
            for (size_t i = 0; i < nx; i += step) {
                Sample s;
                const size_t index[3] = {i, j, k};
                for (int a = 0; a < 3; ++a)
                    s.position[a] = volume.origin[a] + double(index[a]) * volume.spacing[a];
                // x runs fastest, so voxel (i, j, k) sits at (k*ny + j)*nx + i.
                s.value = volume.voxels[(k * ny + j) * nx + i];
                bool inside = true;
                if (box)
                    for (int a = 0; a < 3; ++a)
                        inside = inside && std::abs(s.position[a] - box->centre[a]) <= box->lengths[a] / 2;
                if (!inside)
                    continue;
                // With a box only its voxels take part in anything that follows.
                visited.push_back(s);
                histogramSample.push_back(s.value);
            }
    out.histogramCount = histogramSample.size();
    if (histogramSample.empty())
        return out;

    const auto range = std::minmax_element(histogramSample.begin(), histogramSample.end());
    const double lo = *range.first, hi = *range.second;
    // 1023 widths span 1024 bin centres from lo to hi. For example, lo 100 and hi 2146 give width
    // 2, so value 101 rounds to bin 1 (0.5 rounds away from zero), and bin b stands for value 100
    // + 2b.
    const double width = (hi - lo) / 1023.0;
    std::vector<size_t> bins(1024, 0);
    for (short v : histogramSample) {
        // A constant sample has no width: every value is the minimum, bin 0.
        const long bin = width > 0 ? std::lround((v - lo) / width) : 0L;
        ++bins[size_t(std::clamp(bin, 0L, 1023L))];
    }
    const double total = double(histogramSample.size());
    size_t cumulative = 0;
    bool have2 = false, have98 = false;
    // The scan stops at the first bin that reaches 98 %; a single bin holding at least 98 % of the
    // sample sets t2 and t98 together.
    for (size_t b = 0; b < bins.size() && !have98; ++b) {
        cumulative += bins[b];
        const double share = double(cumulative) / total;
        const int value = int(std::round(double(b) * width + lo));
        if (!have2 && share >= 0.02) {
            out.t2 = value;
            have2 = true;
        }
        if (share >= 0.98) {
            out.t98 = value;
            have98 = true;
        }
    }
    // Worked example: t2 10 and t98 500 give trunc(50 + 9) = 59.
    out.t = int(std::trunc(0.1 * out.t98 + 0.9 * out.t2));

    if (box) {
        for (int a = 0; a < 3; ++a)
            out.centre[a] = box->centre[a];
        // Worked example: a box of 90 x 120 x 150 mm gives a radius of 30 mm.
        out.radius = std::min({box->lengths[0], box->lengths[1], box->lengths[2]}) / 3.0;
    } else {
        double sum[3] = {0, 0, 0};
        size_t count = 0;
        for (const Sample& s : visited)
            if (s.value >= out.t) {
                for (int a = 0; a < 3; ++a)
                    sum[a] += s.position[a];
                ++count;
            }
        // t never exceeds the largest value, so at least that voxel is counted.
        for (int a = 0; a < 3; ++a)
            out.centre[a] = sum[a] / double(count);
        double squares[3] = {0, 0, 0};
        for (const Sample& s : visited)
            if (s.value >= out.t)
                for (int a = 0; a < 3; ++a)
                    squares[a] += (s.position[a] - out.centre[a]) * (s.position[a] - out.centre[a]);
        double smallest = 0;
        for (int a = 0; a < 3; ++a) {
            // This is the population standard deviation per axis. The smallest axis limits the
            // radius, which is then scaled by radiusFactor; for example, 1.3 times a 50 mm spread
            // gives 65 mm.
            const double deviation = std::sqrt(squares[a] / double(count));
            smallest = a == 0 ? deviation : std::min(smallest, deviation);
        }
        out.radius = radiusFactor * smallest;
    }

    std::vector<short> medianSample;
    for (const Sample& s : visited) {
        double d2 = 0;
        for (int a = 0; a < 3; ++a)
            d2 += (s.position[a] - out.centre[a]) * (s.position[a] - out.centre[a]);
        // The test includes equality, so a voxel exactly at the radius counts.
        if (std::sqrt(d2) <= out.radius)
            medianSample.push_back(s.value);
    }
    out.medianCount = medianSample.size();
    // An empty sphere, such as a radius of 0 from a zero-length box edge, falls back to the median
    // of the histogram sample.
    out.tm = medianSample.empty() ? medianOf(histogramSample) : medianOf(medianSample);
    out.valid = true;
    return out;
}

} // namespace brainstats
