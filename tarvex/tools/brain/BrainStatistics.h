#pragma once

#include "TarvexExport.h"

#include <cstddef>

// The intensity statistics that start a brain extraction: the 2nd and 98th percentiles of a
// sample of the head volume, the brain/background threshold between them, the brain's centre
// and radius, and the median intensity inside that sphere. One pure function, shared by the
// brain extraction tool and the one-call stripper, so both start from the same numbers.
namespace brainstats {

// A 16-bit volume, x fastest, then y, then z; voxel (i, j, k) lies at origin + (i, j, k) *
// spacing (world millimetres).
struct Volume
{
    const short* voxels = nullptr;
    unsigned dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
};

// A box of interest: centre and edge lengths (millimetres).
struct Box
{
    double centre[3] = {0, 0, 0};
    double lengths[3] = {0, 0, 0};
};

struct Statistics
{
    bool valid = false; // false: the histogram sample was empty, nothing below is meaningful
    int t2 = 0, t98 = 0, t = 0, tm = 0;
    double centre[3] = {0, 0, 0};
    double radius = 0;
    size_t histogramCount = 0; // voxels in the histogram sample
    size_t medianCount = 0;    // voxels in the median sample
};

// The voxels (i, j, k) with every index a multiple of `sampling` (below 1 reads as 1) form
// the visited set. With `box`, the visited voxels inside it (bounds included) are the
// histogram sample, the box centre the centre and a third of its shortest edge the radius;
// otherwise all visited voxels are the sample, and those at or above t give the centre (their
// mean position) and the radius (`radiusFactor` times the smallest per-axis standard
// deviation of their positions). Histogram of 1024 bins of width (max - min) / 1023 (width 0
// puts every value into bin 0); t2 and t98 are the bin values where the cumulative share
// first reaches 2 % and 98 %, rounded half away from zero; t = trunc(0.1 t98 + 0.9 t2). tm is
// the value of rank n/2 (0-based, ascending) of the visited voxels within the radius of the
// centre; when no voxel lies that close it is the median of the histogram sample instead.
TARVEX_EXPORT Statistics compute(const Volume& volume, int sampling, double radiusFactor, const Box* box);

} // namespace brainstats
