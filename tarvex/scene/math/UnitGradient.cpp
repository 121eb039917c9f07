#include "scene/math/UnitGradient.h"

#include "scene/math/UsableCores.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// How the work is laid out. The gradient's three components need five smoothing and three
// derivative passes when the passes are shared: along z the smoothed (S) and the derived (D)
// volume; along y from the first S and D, from the second S; along x D, S and S of those three.
// Between the passes the values live in `out` itself, as three float planes a row (a row of
// the output is three floats a voxel wide, so each row holds its own three planes, and the
// last pass turns them into the interleaved vectors of the same row):
//   1. along z, parts of one row index y: S and D of the voxels into planes 0 and 1;
//   2. per slice, in cache: along y, S and D of plane 0 into planes 0 and 1 and S of plane 1
//      into plane 2; then along x for eight rows at a time, D of plane 0, S of planes 1 and 2,
//      and the unit vectors over the planes of those rows.
// The filters run in double, as the library runs them (with poles near 1 at large sigma the
// fourth-order recursion loses too much in float); the planes between passes are float, save
// the smoothed volume that is derived later (S along z, derived along y and x; S along y and z,
// derived along x). A float rounds it at 6e-8 of the voxel values, and a derivative of that
// rounding is up to a few per cent of a gradient at the flat threshold in a bright region: it
// is kept as two floats, the value rounded and what the rounding left, 48 bits in all. Pass 1
// puts that remainder in plane 2, which is free until pass 2; pass 2 puts its own in a slice of
// floats of the thread's. The other planes hold derivatives, which a float rounds relative to
// their own size, as the library's float images between its passes do.
// Each filter works on eight lines at once, one lane each: neighbouring voxels of a row for
// the z and y passes, eight rows for the x pass.

// The packs never cross a call that is not inlined: the warning about how they would be passed
// says nothing here.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// The kernels are inlined into the functions compiled for each instruction set (below), and so
// are the lambdas that load and store their lanes.
#define GRADIENT_INLINE inline __attribute__((always_inline))
#define LANE_FUNCTION __attribute__((always_inline))

namespace {

// Eight lines, one lane each, as two halves of four: four doubles fill an AVX2 register, and a
// vector type wider than the machine's registers GCC keeps in memory and moves in pieces.
// The alignment a compiler gives these types is its own affair and differs between compilers
// and even between the functions of one (GCC aligns a vector at 16 in the baseline code and
// at 32 in the AVX2 functions): so they live only in variables, and memory is read and written
// as vectors only through InMemory (a typedef that lowers a vector's alignment is not heeded by
// either compiler in the AVX2 functions; a packed struct is).
typedef double Half __attribute__((vector_size(32)));
typedef long long HalfMask __attribute__((vector_size(32)));
typedef float FloatHalf __attribute__((vector_size(16)));
typedef short ShortHalf __attribute__((vector_size(8)));
constexpr std::size_t kHalf = 4, kLanes = 2 * kHalf;

// A vector of type V at any address, aliasing its elements.
template <class V> struct __attribute__((packed, may_alias)) InMemory
{
    V value;
};
template <class V, class T> GRADIENT_INLINE V readVector(const T* p)
{
    return reinterpret_cast<const InMemory<V>*>(p)->value;
}
template <class V, class T> GRADIENT_INLINE void writeVector(T* p, const V& v)
{
    reinterpret_cast<InMemory<V>*>(p)->value = v;
}

struct Pack
{
    Half low, high; // lanes 0-3 and 4-7

    GRADIENT_INLINE double operator[](std::size_t l) const { return l < kHalf ? low[l] : high[l - kHalf]; }
    GRADIENT_INLINE void set(std::size_t l, double value)
    {
        if (l < kHalf)
            low[l] = value;
        else
            high[l - kHalf] = value;
    }
};

GRADIENT_INLINE Pack operator+(const Pack& a, const Pack& b) { return {a.low + b.low, a.high + b.high}; }
GRADIENT_INLINE Pack operator-(const Pack& a, const Pack& b) { return {a.low - b.low, a.high - b.high}; }
GRADIENT_INLINE Pack operator*(const Pack& a, const Pack& b) { return {a.low * b.low, a.high * b.high}; }
GRADIENT_INLINE Pack operator*(const Pack& a, double s) { return {a.low * s, a.high * s}; }
GRADIENT_INLINE Pack& operator-=(Pack& a, const Pack& b) { return a = a - b; }

// A gradient whose norm in value per voxel is below this share of the largest voxel magnitude
// is flat (see the header). Above it the smoothed planes keep 48 bits, and the derivative
// planes round at 6e-8 of the derivatives around a voxel: that matters only where they cancel
// to a few 1e-5 of themselves, which the header's bound allows for (keeping them in 48 bits
// too would take a fourth float a voxel in pass 1).
constexpr double kFlat = 1e-6;

GRADIENT_INLINE Pack loadPack(const double* p) { return {readVector<Half>(p), readVector<Half>(p + kHalf)}; }

GRADIENT_INLINE void storePack(double* p, const Pack& v)
{
    writeVector(p, v.low);
    writeVector(p + kHalf, v.high);
}

// One of the library's recursive filters along an axis: causal coefficients n0..n3 on the
// input and d1..d4 on the output, anticausal m1..m4; beyond the first voxel the input is taken
// as that voxel's value v and the causal output as v * sn / sd (its value for a constant
// signal, which the library's border coefficients stand for), likewise at the last voxel with
// sm / sd.
struct Recursion
{
    double n[4], d[4], m[4];
    double causalRest, anticausalRest; // sn / sd, sm / sd
};

// The library's coefficients of the Gaussian (order 0) or its first derivative (order 1) with
// sigma in voxels `sigmad`, the same formulae in the same order.
Recursion recursionFor(double sigmad, int order)
{
    const double w1 = 0.6681, l1 = -1.3932, w2 = 2.0787, l2 = -1.3732;
    const double a1 = order == 0 ? 1.3530 : -0.6724, b1 = order == 0 ? 1.8151 : -3.4327;
    const double a2 = order == 0 ? -0.3531 : 0.6724, b2 = order == 0 ? 0.0902 : 0.6100;

    const double cos1 = std::cos(w1 / sigmad), cos2 = std::cos(w2 / sigmad);
    const double sin1 = std::sin(w1 / sigmad), sin2 = std::sin(w2 / sigmad);
    const double exp1 = std::exp(l1 / sigmad), exp2 = std::exp(l2 / sigmad);

    Recursion r {};
    double* d = r.d;
    d[3] = exp1 * exp1 * exp2 * exp2;
    d[2] = -2 * cos1 * exp1 * exp2 * exp2;
    d[2] += -2 * cos2 * exp2 * exp1 * exp1;
    d[1] = 4 * cos2 * cos1 * exp1 * exp2;
    d[1] += exp1 * exp1 + exp2 * exp2;
    d[0] = -2 * (exp2 * cos2 + exp1 * cos1);
    const double sd = 1.0 + d[0] + d[1] + d[2] + d[3];
    const double dd = d[0] + 2 * d[1] + 3 * d[2] + 4 * d[3];

    double* n = r.n;
    n[0] = a1 + a2;
    n[1] = exp2 * (b2 * sin2 - (a2 + 2 * a1) * cos2);
    n[1] += exp1 * (b1 * sin1 - (a1 + 2 * a2) * cos1);
    n[2] = (a1 + a2) * cos2 * cos1;
    n[2] -= b1 * cos2 * sin1 + b2 * cos1 * sin2;
    n[2] *= 2 * exp1 * exp2;
    n[2] += a2 * exp1 * exp1 + a1 * exp2 * exp2;
    n[3] = exp2 * exp1 * exp1 * (b2 * sin2 - a2 * cos2);
    n[3] += exp1 * exp2 * exp2 * (b1 * sin1 - a1 * cos1);
    const double sn0 = n[0] + n[1] + n[2] + n[3];
    const double dn0 = n[1] + 2 * n[2] + 3 * n[3];

    // Unit response: the kernel's sum (order 0) or first moment (order 1) is 1 voxel.
    const double alpha = order == 0 ? 2 * sn0 / sd - n[0] : 2 * (sn0 * dd - dn0 * sd) / (sd * sd);
    for (double& c : r.n)
        c /= alpha;
    const double sign = order == 0 ? 1.0 : -1.0; // the anticausal half of a derivative is odd
    r.m[0] = sign * (n[1] - d[0] * n[0]);
    r.m[1] = sign * (n[2] - d[1] * n[0]);
    r.m[2] = sign * (n[3] - d[2] * n[0]);
    r.m[3] = sign * (-d[3] * n[0]);
    const double sn = n[0] + n[1] + n[2] + n[3];
    const double sm = r.m[0] + r.m[1] + r.m[2] + r.m[3];
    r.causalRest = sn / sd;
    r.anticausalRest = sm / sd;
    return r;
}

// Calls f(k) for k from 0 to K - 1, k a constant of its type: the arrays of the recursions'
// states are then indexed by constants, which lets the compilers keep them in registers.
template <class F, int... k> GRADIENT_INLINE void eachRecursion(const F& f, std::integer_sequence<int, k...>)
{
    (f(std::integral_constant<int, k>()), ...);
}
template <int K, class F> GRADIENT_INLINE void eachRecursion(const F& f)
{
    eachRecursion(f, std::make_integer_sequence<int, K>());
}

// K recursions over lines of n voxels, eight lines a pack: load(k, i) gives the input of
// recursion k at voxel i (it may be asked twice for the same voxel), store(k, i, value) takes
// its output. `causal` holds K * n packs of doubles. Stores go from the last voxel to the first,
// and the inputs of voxel i are read before any output of voxel i is stored, so the recursions
// may store over their own inputs.
template <int K, class Load, class Store>
GRADIENT_INLINE void runRecursions(
    const Recursion* const (&rec)[K], std::size_t n, const Load& load, double* causal, const Store& store)
{
    Pack x1[K], x2[K], x3[K], y1[K], y2[K], y3[K], y4[K];
    eachRecursion<K>([&](auto k) LANE_FUNCTION {
        const Pack v = load(k, std::size_t(0));
        x1[k] = x2[k] = x3[k] = v;
        y1[k] = y2[k] = y3[k] = y4[k] = v * rec[k]->causalRest;
    });
    for (std::size_t i = 0; i < n; ++i) {
        eachRecursion<K>([&](auto k) LANE_FUNCTION {
            const Recursion& r = *rec[k];
            const Pack x0 = load(k, i);
            Pack y = x0 * r.n[0] + x1[k] * r.n[1] + x2[k] * r.n[2] + x3[k] * r.n[3];
            y -= y4[k] * r.d[3] + y3[k] * r.d[2];
            y -= y2[k] * r.d[1];
            y -= y1[k] * r.d[0];
            storePack(causal + (k * n + i) * kLanes, y);
            x3[k] = x2[k];
            x2[k] = x1[k];
            x1[k] = x0;
            y4[k] = y3[k];
            y3[k] = y2[k];
            y2[k] = y1[k];
            y1[k] = y;
        });
    }
    // Anticausal: a[i] = m1 x[i+1] + m2 x[i+2] + m3 x[i+3] + m4 x[i+4] - d1 a[i+1] - ... - d4 a[i+4].
    // x1..x3 hold x[i+2..i+4], y1..y4 a[i+1..i+4], next x[i+1].
    Pack next[K];
    eachRecursion<K>([&](auto k) LANE_FUNCTION {
        const Pack v = load(k, n - 1);
        x1[k] = x2[k] = x3[k] = next[k] = v;
        y1[k] = y2[k] = y3[k] = y4[k] = v * rec[k]->anticausalRest;
    });
    for (std::size_t i = n; i-- > 0;) {
        Pack here[K];
        eachRecursion<K>([&](auto k) LANE_FUNCTION {
            here[k] = next[k];
            if (i > 0)
                next[k] = load(k, i); // x[i], before any output of voxel i is stored over it
        });
        eachRecursion<K>([&](auto k) LANE_FUNCTION {
            const Recursion& r = *rec[k];
            Pack a = here[k] * r.m[0] + x1[k] * r.m[1] + x2[k] * r.m[2] + x3[k] * r.m[3];
            a -= y4[k] * r.d[3] + y3[k] * r.d[2];
            a -= y2[k] * r.d[1];
            a -= y1[k] * r.d[0];
            x3[k] = x2[k];
            x2[k] = x1[k];
            x1[k] = here[k];
            y4[k] = y3[k];
            y3[k] = y2[k];
            y2[k] = y1[k];
            y1[k] = a;
            store(k, i, loadPack(causal + (k * n + i) * kLanes) + a);
        });
    }
}

// ---- Loading and storing eight lanes ---------------------------------------------------------

// Eight values from p[0..lanes); lanes beyond repeat the last one (their results are dropped).
template <class T, class NarrowHalf> GRADIENT_INLINE Pack loadLanes(const T* p, std::size_t lanes)
{
    if (lanes == kLanes) {
        return {__builtin_convertvector(readVector<NarrowHalf>(p), Half),
            __builtin_convertvector(readVector<NarrowHalf>(p + kHalf), Half)};
    }
    Pack v;
    for (std::size_t l = 0; l < kLanes; ++l)
        v.set(l, double(p[std::min(l, lanes - 1)]));
    return v;
}

GRADIENT_INLINE void storeLanes(float* p, const Pack& v, std::size_t lanes)
{
    if (lanes == kLanes) {
        writeVector(p, __builtin_convertvector(v.low, FloatHalf));
        writeVector(p + kHalf, __builtin_convertvector(v.high, FloatHalf));
        return;
    }
    for (std::size_t l = 0; l < lanes; ++l)
        p[l] = float(v[l]);
}

// ---- The two passes --------------------------------------------------------------------------

struct Job
{
    const short* voxels;
    float* out;
    std::size_t w, h, d;
    Recursion smooth[3], derive[3]; // per axis
    double perSpacing[3];           // 1 / spacing
    double flatSquared;             // below this squared norm per voxel a gradient is flat
    std::size_t longest;            // voxels of the longest line
    short* rowLow;                  // per row index y, the least and greatest voxel of pass 1
    short* rowHigh;
};

// An array on cache lines of its own (the packs are read and written unaligned, which costs
// nothing more on such memory).
template <class T> class AlignedArray
{
public:
    explicit AlignedArray(std::size_t count)
        : data_(static_cast<T*>(::operator new(count * sizeof(T), kAlignment)))
    { }
    T* data() const { return data_.get(); }

private:
    static constexpr std::align_val_t kAlignment {64};
    struct Free
    {
        void operator()(T* p) const { ::operator delete(p, kAlignment); }
    };
    std::unique_ptr<T, Free> data_;
};

// Scratch of one thread: the causal halves of three recursions; for pass 2 also the x pass's
// three rows and the remainders of a slice's plane 0.
struct Scratch
{
    AlignedArray<double> causal, rows;
    AlignedArray<float> remainders;
    Scratch(const Job& job, bool slices)
        : causal(3 * job.longest * kLanes)
        , rows(slices ? 3 * job.w * kLanes : 0)
        , remainders(slices ? job.w * job.h : 0)
    { }
};

// A value kept as two floats (see the top): `high` takes it rounded, `low` what is left.
GRADIENT_INLINE void storeSplit(float* high, float* low, const Pack& v, std::size_t lanes)
{
    const FloatHalf rounded[2] = {
        __builtin_convertvector(v.low, FloatHalf), __builtin_convertvector(v.high, FloatHalf)};
    const FloatHalf rest[2] = {__builtin_convertvector(v.low - __builtin_convertvector(rounded[0], Half), FloatHalf),
        __builtin_convertvector(v.high - __builtin_convertvector(rounded[1], Half), FloatHalf)};
    if (lanes == kLanes) {
        for (int h = 0; h < 2; ++h) {
            writeVector(high + h * kHalf, rounded[h]);
            writeVector(low + h * kHalf, rest[h]);
        }
        return;
    }
    for (std::size_t l = 0; l < lanes; ++l) {
        high[l] = rounded[l / kHalf][l % kHalf];
        low[l] = rest[l / kHalf][l % kHalf];
    }
}

GRADIENT_INLINE Pack loadSplit(const float* high, const float* low, std::size_t lanes)
{
    return loadLanes<float, FloatHalf>(high, lanes) + loadLanes<float, FloatHalf>(low, lanes);
}

// Pass 1 for row index y of every slice: S along z into plane 0 (its remainder into plane 2),
// D along z into plane 1.
GRADIENT_INLINE void alongZ(const Job& job, std::size_t y, Scratch& scratch)
{
    const std::size_t w = job.w, h = job.h, rowFloats = 3 * w;
    const Recursion* const rec[2] = {&job.smooth[2], &job.derive[2]};
    short lo = job.voxels[y * w], hi = lo;
    for (std::size_t z = 0; z < job.d; ++z) {
        const short* row = job.voxels + (z * h + y) * w;
        for (std::size_t x = 0; x < w; ++x) {
            lo = row[x] < lo ? row[x] : lo;
            hi = row[x] > hi ? row[x] : hi;
        }
    }
    job.rowLow[y] = lo;
    job.rowHigh[y] = hi;
    for (std::size_t x0 = 0; x0 < w; x0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, w - x0);
        const short* column = job.voxels + y * w + x0;
        float* planes = job.out + y * rowFloats + x0;
        runRecursions<2>(
            rec, job.d,
            [&](int, std::size_t z) LANE_FUNCTION { return loadLanes<short, ShortHalf>(column + z * h * w, lanes); },
            scratch.causal.data(),
            [&](int k, std::size_t z, const Pack& v) LANE_FUNCTION {
                float* at = planes + z * h * rowFloats;
                if (k == 0)
                    storeSplit(at, at + 2 * w, v, lanes);
                else
                    storeLanes(at + w, v, lanes);
            });
    }
}

// Pass 2 for slice z: along y (S and D of plane 0 into planes 0 and 1, S of plane 1 into plane
// 2; the remainder of plane 0 now in the thread's slice), then along x eight rows at a time
// into the unit vectors.
GRADIENT_INLINE void inSlice(const Job& job, std::size_t z, Scratch& scratch)
{
    const std::size_t w = job.w, h = job.h, rowFloats = 3 * w;
    float* slice = job.out + z * h * rowFloats;
    float* remainders = scratch.remainders.data();
    double* causal = scratch.causal.data();

    // Each voxel's three inputs are read before its outputs are stored (see runRecursions).
    const Recursion* const alongY[3] = {&job.smooth[1], &job.derive[1], &job.smooth[1]};
    for (std::size_t x0 = 0; x0 < w; x0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, w - x0);
        float* column = slice + x0;
        float* remainderColumn = remainders + x0;
        runRecursions<3>(
            alongY, h,
            [&](int k, std::size_t y) LANE_FUNCTION {
                const float* at = column + y * rowFloats;
                return k < 2 ? loadSplit(at, at + 2 * w, lanes) : loadLanes<float, FloatHalf>(at + w, lanes);
            },
            causal,
            [&](int k, std::size_t y, const Pack& v) LANE_FUNCTION {
                float* at = column + y * rowFloats;
                if (k == 0)
                    storeSplit(at, remainderColumn + y * w, v, lanes);
                else
                    storeLanes(at + k * w, v, lanes);
            });
    }

    const Recursion* const alongX[3] = {&job.derive[0], &job.smooth[0], &job.smooth[0]};
    double* rows = scratch.rows.data();
    for (std::size_t y0 = 0; y0 < h; y0 += kLanes) {
        const std::size_t lanes = std::min(kLanes, h - y0);
        const float* row[kLanes];
        const float* remainderRow[kLanes];
        for (std::size_t l = 0; l < kLanes; ++l) {
            const std::size_t y = y0 + std::min(l, lanes - 1);
            row[l] = slice + y * rowFloats;
            remainderRow[l] = remainders + y * w;
        }
        runRecursions<3>(
            alongX, w,
            [&](int k, std::size_t x) LANE_FUNCTION {
                Pack v;
                for (std::size_t l = 0; l < kLanes; ++l)
                    v.set(l, k == 0 ? double(row[l][x]) + double(remainderRow[l][x]) : double(row[l][k * w + x]));
                return v;
            },
            causal,
            [&](int k, std::size_t x, const Pack& v) LANE_FUNCTION { storePack(rows + (k * w + x) * kLanes, v); });
        // Every plane of these rows is read: the vectors may go over them.
        for (std::size_t x = 0; x < w; ++x) {
            const Pack g0 = loadPack(rows + x * kLanes), g1 = loadPack(rows + (w + x) * kLanes),
                       g2 = loadPack(rows + (2 * w + x) * kLanes);
            const Pack perVoxel = g0 * g0 + g1 * g1 + g2 * g2;
            const Pack p0 = g0 * job.perSpacing[0], p1 = g1 * job.perSpacing[1], p2 = g2 * job.perSpacing[2];
            const Pack squared = p0 * p0 + p1 * p1 + p2 * p2;
            Pack scale;
            for (std::size_t l = 0; l < kLanes; ++l)
                scale.set(l, 1.0 / std::sqrt(squared[l]));
            scale.low = (Half)((perVoxel.low > job.flatSquared) & (HalfMask)scale.low);
            scale.high = (Half)((perVoxel.high > job.flatSquared) & (HalfMask)scale.high);
            const Pack u0 = p0 * scale, u1 = p1 * scale, u2 = p2 * scale;
            for (std::size_t l = 0; l < lanes; ++l) {
                float* vector = slice + (y0 + l) * rowFloats + 3 * x;
                vector[0] = float(u0[l]);
                vector[1] = float(u1[l]);
                vector[2] = float(u2[l]);
            }
        }
    }
}

using ItemFunction = void (*)(const Job&, std::size_t, Scratch&);

void alongZPlain(const Job& job, std::size_t y, Scratch& scratch) { alongZ(job, y, scratch); }
void inSlicePlain(const Job& job, std::size_t z, Scratch& scratch) { inSlice(job, z, scratch); }

#if defined(__x86_64__)
// The same code for processors with AVX2 and FMA, chosen at run time.
__attribute__((target("avx2,fma"))) void alongZWide(const Job& job, std::size_t y, Scratch& scratch)
{
    alongZ(job, y, scratch);
}
__attribute__((target("avx2,fma"))) void inSliceWide(const Job& job, std::size_t z, Scratch& scratch)
{
    inSlice(job, z, scratch);
}
bool wideLanes() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }
#else
// Never called: wideLanes() says no.
void alongZWide(const Job& job, std::size_t y, Scratch& scratch) { alongZ(job, y, scratch); }
void inSliceWide(const Job& job, std::size_t z, Scratch& scratch) { inSlice(job, z, scratch); }
bool wideLanes() { return false; }
#endif

// ---- Sharing the items between threads -------------------------------------------------------

// Runs item(i) for every i below n on up to `threads` threads, this one among them; this
// thread calls progress(done share) after each item it finishes and once all are done. False
// once progress said stop (the items under way are finished, no other one starts). The first
// exception of any thread is thrown here once all are done.
template <class Item>
bool shareItems(std::size_t n, std::size_t threads, const Job& job, bool slices, const Item& item,
    const std::function<bool(double)>& progress, double start, double weight)
{
    std::atomic<std::size_t> next {0}, done {0};
    std::atomic<bool> stop {false};
    std::mutex failureLock;
    std::exception_ptr failure;
    auto run = [&](bool reporting) {
        try {
            Scratch scratch(job, slices);
            for (std::size_t i = next++; i < n && !stop; i = next++) {
                item(job, i, scratch);
                const std::size_t finished = ++done;
                if (reporting && progress && !progress(start + weight * double(finished) / double(n)))
                    stop = true;
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(failureLock);
            if (!failure)
                failure = std::current_exception();
            stop = true;
        }
    };
    std::vector<std::thread> others;
    try {
        for (std::size_t t = 1; t < std::min(threads, n); ++t)
            others.emplace_back(run, false);
    } catch (const std::system_error&) {
        // No thread to spare: the ones started share the rest.
    }
    run(true);
    for (std::thread& t : others)
        t.join();
    if (failure)
        std::rethrow_exception(failure);
    if (stop)
        return false;
    // The last items may have been another thread's.
    return !progress || progress(start + weight);
}

} // namespace

namespace gradient {

bool kernelsRun(Kernels kernels) { return kernels != Kernels::Avx2 || wideLanes(); }

std::string gradientRefusal(const std::size_t dims[3], const double spacing[3], double sigma)
{
    static const char* const axes[3] = {"x", "y", "z"};
    for (int a = 0; a < 3; ++a) {
        if (dims[a] == 0)
            return std::string("no voxels along ") + axes[a];
        if (!(spacing[a] > 1e-8) || !std::isfinite(spacing[a]))
            return std::string("a spacing along ") + axes[a] + " of " + std::to_string(spacing[a]);
    }
    if (!(sigma > 0) || !std::isfinite(sigma))
        return "a sigma of " + std::to_string(sigma);
    return {};
}

Outcome unitGradient(const short* voxels, const std::size_t dims[3], const double spacing[3], double sigma, float* out,
    const std::function<bool(double)>& progress, std::size_t threads, Kernels kernels)
{
    if (!gradientRefusal(dims, spacing, sigma).empty() || !kernelsRun(kernels))
        return Outcome::Refused;
    Job job;
    job.voxels = voxels;
    job.out = out;
    job.w = dims[0];
    job.h = dims[1];
    job.d = dims[2];
    job.longest = std::max({job.w, job.h, job.d});
    for (int a = 0; a < 3; ++a) {
        job.smooth[a] = recursionFor(sigma / spacing[a], 0);
        job.derive[a] = recursionFor(sigma / spacing[a], 1);
        job.perSpacing[a] = 1.0 / spacing[a];
    }
    std::vector<short> rowLow(job.h), rowHigh(job.h);
    job.rowLow = rowLow.data();
    job.rowHigh = rowHigh.data();

    if (threads == 0)
        threads = machine::usableCores();
    const bool wide = kernels == Kernels::Avx2 || (kernels == Kernels::Fastest && wideLanes());
    const ItemFunction zItem = wide ? alongZWide : alongZPlain;
    const ItemFunction sliceItem = wide ? inSliceWide : inSlicePlain;
    // Pass 2 runs six recursions a voxel and the vectors, pass 1 two; but pass 1 is the first to
    // write the output, and the kernel giving out 12 bytes a voxel of new pages takes most of
    // the time (a 400-slice CT on 4 cores: 1.0 s of 1.4 s).
    constexpr double kFirstShare = 0.7;
    if (!shareItems(job.h, threads, job, false, zItem, progress, 0.0, kFirstShare))
        return Outcome::Stopped;
    const short lo = *std::min_element(rowLow.begin(), rowLow.end());
    const short hi = *std::max_element(rowHigh.begin(), rowHigh.end());
    const double magnitude = std::max(std::abs(double(lo)), std::abs(double(hi)));
    job.flatSquared = (kFlat * magnitude) * (kFlat * magnitude);
    if (!shareItems(job.d, threads, job, true, sliceItem, progress, kFirstShare, 1.0 - kFirstShare))
        return Outcome::Stopped;
    return Outcome::Done;
}

} // namespace gradient
