/*
 * Adds Gaussian kernel tiles times a vector into y, choosing at run time between a scalar loop
 * with std::exp and an AVX2/FMA loop with its own exponential. addTile picks the wide loop only
 * when `portable` is off, the dimension count is at most kMaxWideDimensions and the processor
 * reports both AVX2 and FMA. Both loops take columns j in the outer loop and rows i in the inner
 * one: each Gaussian is computed once and feeds y[i] and, through a running column sum, y[j].
 */
#include "cpd/KernelTiles.h"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace cpd::kerneltiles {

namespace {

    // Each pair (i, j) adds g*x[j] to y[i] and g*x[i] to the column sum. That sum is added to y[j]
    // only when transposeToo; Nonrigid passes false for diagonal tiles, which already hold both
    // orders of every pair.
    void addTilePortable(const double* const* coordinates, int dimensions, std::ptrdiff_t i0, std::ptrdiff_t rows,
        std::ptrdiff_t j0, std::ptrdiff_t columns, double scale, const double* x, double* y, bool transposeToo)
    {
        for (std::ptrdiff_t j = j0; j < j0 + columns; ++j) {
            double column = 0.0;
            for (std::ptrdiff_t i = i0; i < i0 + rows; ++i) {
                double d2 = 0.0;
                for (int d = 0; d < dimensions; ++d) {
                    const double delta = coordinates[d][i] - coordinates[d][j];
                    d2 += delta * delta;
                }
                const double g = std::exp(scale * d2);
                y[i] += g * x[j];
                column += g * x[i];
            }
            if (transposeToo)
                y[j] += column;
        }
    }

#if defined(__x86_64__)

    // exp of four arguments in [-708, 0]: x = n ln 2 + r, |r| <= ln 2 / 2, exp(r) by its Taylor
    // polynomial of degree 13 (truncation below 2e-16 relative), times 2^n built in the
    // exponent bits. Arguments below -708 count as -708 (exp below 3.4e-308 where std::exp
    // gives a subnormal or 0). A NaN stays NaN, as with std::exp: maxpd returns its second
    // operand when either is NaN, so the argument goes second (first, it would become -708 and
    // a NaN coordinate would vanish into a weight of 3e-308).
    __attribute__((target("avx2,fma"))) inline __m256d exp4(__m256d x)
    {
        x = _mm256_max_pd(_mm256_set1_pd(-708.0), x);
        // n = round(x / ln 2). At the clamp, x = -708 gives n = -1021, so the biased exponent
        // below is 2 and stays normal.
        const __m256d n = _mm256_round_pd(
            _mm256_mul_pd(x, _mm256_set1_pd(1.4426950408889634)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        // ln 2 enters in two parts: the larger one cancels most of x, and the tiny one corrects
        // what it left out, so r keeps its precision.
        __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(6.93147180369123816490e-01), x);
        r = _mm256_fnmadd_pd(n, _mm256_set1_pd(1.90821492927058770002e-10), r);
        static constexpr double inverseFactorials[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
            1.0 / 3628800.0, 1.0 / 362880.0, 1.0 / 40320.0, 1.0 / 5040.0, 1.0 / 720.0, 1.0 / 120.0, 1.0 / 24.0,
            1.0 / 6.0, 0.5, 1.0, 1.0};
        // Horner's rule from 1/13! down to the constant 1, fourteen coefficients in all, for the
        // polynomial of degree 13.
        __m256d p = _mm256_set1_pd(inverseFactorials[0]);
        for (int c = 1; c < 14; ++c)
            p = _mm256_fmadd_pd(p, r, _mm256_set1_pd(inverseFactorials[c]));
        // 2^n comes from putting n + 1023 into the exponent field. This holds while n stays in
        // [-1021, 0], which the clamp and non-positive arguments ensure.
        const __m256i exponent = _mm256_slli_epi64(
            _mm256_add_epi64(_mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(n)), _mm256_set1_epi64x(1023)), 52);
        return _mm256_mul_pd(p, _mm256_castsi256_pd(exponent));
    }

    __attribute__((target("avx2,fma"))) void addTileWide(const double* const* coordinates, int dimensions,
        std::ptrdiff_t i0, std::ptrdiff_t rows, std::ptrdiff_t j0, std::ptrdiff_t columns, double scale,
        const double* x, double* y, bool transposeToo)
    {
        const __m256d factor = _mm256_set1_pd(scale);
        // Eight rows a pass: two independent exponentials hide each other's latency.
        const std::ptrdiff_t wideEnd = i0 + rows / 8 * 8;
        // One broadcast of column j per coordinate, reused by every row group. The array is sized
        // for kMaxWideDimensions, which addTile checks before calling.
        __m256d point[kMaxWideDimensions];
        for (std::ptrdiff_t j = j0; j < j0 + columns; ++j) {
            for (int d = 0; d < dimensions; ++d)
                point[d] = _mm256_set1_pd(coordinates[d][j]);
            const __m256d xj = _mm256_set1_pd(x[j]);
            __m256d column = _mm256_setzero_pd();
            __m256d column2 = _mm256_setzero_pd();
            // wideEnd is i0 plus a multiple of 8, so the loads at i + 4 stay inside the tile. For
            // 13 rows, 8 go here and 5 go to the scalar loop below.
            for (std::ptrdiff_t i = i0; i < wideEnd; i += 8) {
                __m256d d2 = _mm256_setzero_pd();
                __m256d d22 = _mm256_setzero_pd();
                for (int d = 0; d < dimensions; ++d) {
                    const __m256d delta = _mm256_sub_pd(_mm256_loadu_pd(coordinates[d] + i), point[d]);
                    const __m256d delta2 = _mm256_sub_pd(_mm256_loadu_pd(coordinates[d] + i + 4), point[d]);
                    d2 = _mm256_fmadd_pd(delta, delta, d2);
                    d22 = _mm256_fmadd_pd(delta2, delta2, d22);
                }
                const __m256d g = exp4(_mm256_mul_pd(d2, factor));
                const __m256d g2 = exp4(_mm256_mul_pd(d22, factor));
                _mm256_storeu_pd(y + i, _mm256_fmadd_pd(g, xj, _mm256_loadu_pd(y + i)));
                _mm256_storeu_pd(y + i + 4, _mm256_fmadd_pd(g2, xj, _mm256_loadu_pd(y + i + 4)));
                column = _mm256_fmadd_pd(g, _mm256_loadu_pd(x + i), column);
                column2 = _mm256_fmadd_pd(g2, _mm256_loadu_pd(x + i + 4), column2);
            }
            // The lanes are summed in a fixed order, so equal input gives equal output.
            double lanes[4];
            _mm256_storeu_pd(lanes, _mm256_add_pd(column, column2));
            double columnSum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            for (std::ptrdiff_t i = wideEnd; i < i0 + rows; ++i) {
                double d2 = 0.0;
                for (int d = 0; d < dimensions; ++d) {
                    const double delta = coordinates[d][i] - coordinates[d][j];
                    d2 += delta * delta;
                }
                // The rows left over use std::exp, so they may differ in the last bits from the
                // rows the wide loop handles.
                const double g = std::exp(scale * d2);
                y[i] += g * x[j];
                columnSum += g * x[i];
            }
            if (transposeToo)
                y[j] += columnSum;
        }
    }

#endif

} // namespace

bool wideLoopAvailable()
{
#if defined(__x86_64__)
    // The processor is queried only once; the static is initialised once even when several threads
    // call this.
    static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return available;
#else
    return false;
#endif
}

void addTile(const double* const* coordinates, int dimensions, std::ptrdiff_t i0, std::ptrdiff_t rows,
    std::ptrdiff_t j0, std::ptrdiff_t columns, double scale, const double* x, double* y, bool transposeToo,
    bool portable)
{
#if defined(__x86_64__)
    if (!portable && dimensions <= kMaxWideDimensions && wideLoopAvailable()) {
        addTileWide(coordinates, dimensions, i0, rows, j0, columns, scale, x, y, transposeToo);
        return;
    }
#endif
    addTilePortable(coordinates, dimensions, i0, rows, j0, columns, scale, x, y, transposeToo);
}

} // namespace cpd::kerneltiles
