#pragma once

// Tiles of a Gaussian kernel matrix times a vector, formed on the fly: the inner loop of the
// non-rigid solve's kernel products. Points are given by coordinate: coordinates[d][i] is
// coordinate d of point i, each coordinate's values contiguous.
//
// Where the processor has AVX2 and FMA (asked at run time), a four-wide loop with its own
// exponential (range reduction by ln 2 and a degree-13 polynomial, within 2 ulp of std::exp
// over the kernel's arguments, clamped at -708) serves up to kMaxWideDimensions coordinates;
// elsewhere, or when `portable` is set, a plain loop with std::exp. Both give NaN where a
// coordinate or an x entry is NaN, or two infinite coordinates meet.

#include <cstddef>

namespace cpd::kerneltiles {

constexpr int kMaxWideDimensions = 8;

// Adds the tile rows [i0, i0 + rows) x columns [j0, j0 + columns) of G = exp(scale *
// |y_i - y_j|^2) (scale <= 0) times x to y's rows and, when `transposeToo`, the transposed
// tile times x to y's columns.
void addTile(const double* const* coordinates, int dimensions, std::ptrdiff_t i0, std::ptrdiff_t rows,
    std::ptrdiff_t j0, std::ptrdiff_t columns, double scale, const double* x, double* y, bool transposeToo,
    bool portable = false);

// True when addTile uses the four-wide loop unless asked not to.
bool wideLoopAvailable();

} // namespace cpd::kerneltiles
