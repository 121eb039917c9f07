#pragma once

#include "ICPRecords.h"

#include "robotics/registration/IcpRegistration.h"
#include "robotics/registration/PoseRegistration.h"
#include "scene/pointsets/PointSetObject.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

// The run shared by rigid and non-rigid ICP: gather both objects' points in the fixed
// object's model space, optionally normalise them, loop over levels and iterations with a
// relative-change stopping test, report every iteration, undo the normalisation. The method
// supplies six virtual steps.
//
// Use: construct, assign `params`, append to `callbacks`, call run() once (a transform serves
// one run), copy the returned record, read failure().
//
// Callbacks run on the calling thread once per completed iteration, in list order, with the
// transform's own record as it stands (not denormalised); a receiver that keeps it copies it.
//
// Stopping: another thread may set `stopRequested` (non-zero) at any time. The run looks at it
// before every level and iteration, every kStopCheckInterval points of a correspondence search
// and between the stages of a step, so it ends within one of these pieces of work; an
// iteration cut short leaves no trace. A stopped run still finishes normally (denormalised
// record of the last completed iteration, empty failure text) but skips the final residual
// search: `residual` is that of the last completed iteration. The flag is cleared only at
// construction, so a request made before run() starts is honoured.
//
// Failure: run() leaves a failure text, empty on success. Refused before anything is touched
// (record, kd-trees and objects unchanged): a null or empty fixed or moving object, checkInput
// false, coordinates that are not finite (moving points after the initial transform, fixed
// vertices), or normalisation of a set whose points all coincide. Ended during the run: a
// residual that is not finite, or an update step that fails (its text says why; the step is
// not applied, so the record keeps the last finite estimate and is still denormalised), or a
// step that leaves non-finite points (no final residual is measured then).
//
// Threads: everything runs on the calling thread; the scene objects are read without a lock,
// and the fixed object's kd-tree is rebuilt.
template <class Result, class Params> class ICPTransform
{
public:
    using PointMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3>;
    using Callback = std::function<void(const Result&)>;

    virtual ~ICPTransform() = default;

    const Result& run();
    // Why the last run failed or was refused; empty after a successful or stopped run.
    const std::string& failure() const { return failureText; }

    // ---- steps, each given the fixed side in use (the fixed object or its normalised copy)
    // and the moving object ----

    // Whether the input suits the method; on false, fail() says why.
    virtual bool checkInput(PointSetObject* fixed, PointSetObject* moving);
    virtual void beginLevel(PointSetObject* fixed, PointSetObject* moving);
    virtual void endLevel(PointSetObject* fixed, PointSetObject* moving);
    // Once per run, after the points are gathered and before the first level.
    virtual void prepare(PointSetObject* fixed, PointSetObject* moving);
    // Moves `result.points` by one step from the current matches. False (with fail() called,
    // the points and estimate left as they were) when the step cannot be made.
    virtual bool updateStep(PointSetObject* fixed, PointSetObject* moving) = 0;
    // Fills matched, distances, weights and indices; returns the RMS distance over all points.
    // This version: nearest fixed vertex, weight 1. Seeing a stop request it returns NaN at
    // once, the matches partly filled.
    virtual double findCorrespondences(PointSetObject* fixed, PointSetObject* moving);

    // Centres F and P on their centroids and divides each by its largest distance from it
    // (both by the larger one when `linked`); records centroids and scales and sets
    // `normalized`. Both radii must be positive.
    static void normalize(PointMatrix& F, PointMatrix& P, ICPResult& record, bool linked);

    Params params;
    Result result;
    std::vector<Callback> callbacks;
    PointMatrix matched;       // row i: fixed point matched to moving point i
    Eigen::VectorXd distances; // squared distance of that match
    Eigen::VectorXd weights;
    std::vector<unsigned> indices; // vertex index of the matched fixed point
    // The order in which the points are queried (spatially coherent, see
    // registration::spatialOrder); set once per run from the starting points.
    std::vector<unsigned> queryOrder;
    std::atomic<int> stopRequested {0};
    // Points a search handles between two looks at `stopRequested`.
    static constexpr unsigned kStopCheckInterval = 512;

protected:
    bool stopped() const { return stopRequested.load(std::memory_order_relaxed) != 0; }

    void fail(const std::string& text)
    {
        if (failureText.empty())
            failureText = text;
    }

    std::string failureText;
};

namespace icpdetail {

// Vertex positions mapped by the upper 3x4 block of M.
inline Eigen::Matrix<double, Eigen::Dynamic, 3> gatherPoints(const PointSetObject* object, const Eigen::Matrix4d& M)
{
    const unsigned n = object->getNumOfPoints();
    const float* data = object->getData();
    const int stride = object->getStride();
    Eigen::Matrix<double, Eigen::Dynamic, 3> out(n, 3);
    const Eigen::Matrix3d R = M.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = M.topRightCorner<3, 1>();
    for (unsigned i = 0; i < n; ++i) {
        const float* v = data + size_t(i) * size_t(stride);
        out.row(i) = (R * Eigen::Vector3d(v[0], v[1], v[2]) + t).transpose();
    }
    return out;
}

// Largest distance of a row from the rows' centroid.
inline double radius(const Eigen::Matrix<double, Eigen::Dynamic, 3>& P)
{
    const Eigen::RowVector3d c = P.colwise().mean();
    return std::sqrt((P.rowwise() - c).rowwise().squaredNorm().maxCoeff());
}

inline int64_t millisecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count() / 1000000);
}

inline bool emptySet(const PointSetObject* o) { return o->getNumOfPoints() == 0 || !o->getData(); }

} // namespace icpdetail

template <class Result, class Params> bool ICPTransform<Result, Params>::checkInput(PointSetObject*, PointSetObject*)
{
    return true;
}

template <class Result, class Params>
void ICPTransform<Result, Params>::beginLevel(PointSetObject*, PointSetObject*) { }

template <class Result, class Params> void ICPTransform<Result, Params>::endLevel(PointSetObject*, PointSetObject*) { }

template <class Result, class Params> void ICPTransform<Result, Params>::prepare(PointSetObject*, PointSetObject*) { }

template <class Result, class Params>
double ICPTransform<Result, Params>::findCorrespondences(PointSetObject* fixed, PointSetObject*)
{
    const Eigen::Index n = result.points.rows();
    double sum = 0;
    unsigned sinceCheck = 0;
    for (const unsigned i : queryOrder) {
        if (++sinceCheck == kStopCheckInterval) {
            sinceCheck = 0;
            if (stopped())
                return std::numeric_limits<double>::quiet_NaN();
        }
        const double q[3] = {result.points(i, 0), result.points(i, 1), result.points(i, 2)};
        double c[3], d2 = 0;
        indices[size_t(i)] = fixed->findNNPoint(q, c, d2);
        matched.row(i) = Eigen::RowVector3d(c[0], c[1], c[2]);
        distances[i] = d2;
        weights[i] = 1.0;
        sum += d2;
    }
    return std::sqrt(sum / double(n));
}

template <class Result, class Params>
void ICPTransform<Result, Params>::normalize(PointMatrix& F, PointMatrix& P, ICPResult& record, bool linked)
{
    const Eigen::RowVector3d cf = F.colwise().mean();
    const Eigen::RowVector3d cm = P.colwise().mean();
    F.rowwise() -= cf;
    P.rowwise() -= cm;
    double sf = std::sqrt(F.rowwise().squaredNorm().maxCoeff());
    double sm = std::sqrt(P.rowwise().squaredNorm().maxCoeff());
    if (linked)
        sf = sm = std::max(sf, sm);
    F /= sf;
    P /= sm;
    record.fixedCentroid = cf.transpose();
    record.fixedScale = sf;
    record.movingCentroid = cm.transpose();
    record.movingScale = sm;
    record.normalized = true;
}

template <class Result, class Params> const Result& ICPTransform<Result, Params>::run()
{
    using clock = std::chrono::steady_clock;
    failureText.clear();
    PointSetObject* fixed = params.fixed;
    PointSetObject* moving = params.moving;
    // Refusals first: nothing below may touch the record or the objects' trees.
    if (!fixed || !moving) {
        fail("No fixed or moving point set.");
        return result;
    }
    if (icpdetail::emptySet(moving)) {
        fail("The moving point set is empty.");
        return result;
    }
    if (icpdetail::emptySet(fixed)) {
        fail("The fixed point set is empty.");
        return result;
    }
    if (!checkInput(fixed, moving)) {
        fail("The input does not suit this registration.");
        return result;
    }
    const auto start = clock::now();
    const Eigen::Matrix4d T = inverseT(fixed->getModelMatrix()) * moving->getModelMatrix();
    PointMatrix P = icpdetail::gatherPoints(moving, T);
    PointMatrix F = icpdetail::gatherPoints(fixed, Eigen::Matrix4d::Identity());
    // A coordinate that is not finite would send the kd-tree search (and its build) astray.
    if (!P.allFinite()) {
        fail("The moving point set holds coordinates that are not finite.");
        return result;
    }
    if (!F.allFinite()) {
        fail("The fixed point set holds coordinates that are not finite.");
        return result;
    }
    std::unique_ptr<PointSetObject> normalizedFixed;
    if (params.normalized) {
        // A set whose points coincide has radius 0 and would be divided by it.
        const double rf = icpdetail::radius(F), rm = icpdetail::radius(P);
        if (!(rf > 0) || !(rm > 0) || !std::isfinite(rf) || !std::isfinite(rm)) {
            fail(!(rf > 0) || !std::isfinite(rf) ? "Cannot normalise: the fixed points all coincide."
                                                 : "Cannot normalise: the moving points all coincide.");
            return result;
        }
        normalizedFixed.reset(fixed->clone());
        if (!normalizedFixed) {
            fail("This kind of fixed object cannot be normalised.");
            return result;
        }
    }

    fixed->buildKDTree();
    result.initialTransform = T;
    PointSetObject* fixedSide = fixed;
    if (params.normalized) {
        normalize(F, P, result, params.linkedScaling);
        normalizedFixed->updatePointData(F);
        normalizedFixed->buildKDTree();
        fixedSide = normalizedFixed.get();
    } else
        result.normalized = false;
    result.points = std::move(P);

    const Eigen::Index n = result.points.rows();
    matched.resize(n, 3);
    distances.resize(n);
    weights.resize(n);
    indices.assign(size_t(n), 0u);
    queryOrder = registration::spatialOrder(result.points);
    prepare(fixedSide, moving);

    uint64_t total = 0;
    for (int level = 0; level < params.levels && !stopRequested.load() && failureText.empty(); ++level) {
        result.level = level;
        beginLevel(fixedSide, moving);
        uint64_t j = 0;
        if (params.maxIterations > 0) {
            double change = params.tolerance + 10, previous = 0;
            while (change > params.tolerance && !stopRequested.load()) {
                const auto t0 = clock::now();
                const double residual = findCorrespondences(fixedSide, moving);
                if (stopped())
                    break;
                if (!std::isfinite(residual)) {
                    fail("The registration diverged: the residual is not finite.");
                    break;
                }
                const bool stepped = updateStep(fixedSide, moving);
                result.iterationTime = icpdetail::millisecondsBetween(t0, clock::now());
                if (!stepped) {
                    if (stopped() && failureText.empty())
                        break; // the step saw the stop request and was not made
                    fail("The update step failed.");
                    break;
                }
                if (!result.points.allFinite()) {
                    fail("The registration diverged: the points are not finite.");
                    break;
                }
                ++j;
                result.iterations = j;
                result.residual = residual;
                change = residual == 0 ? 0 : std::abs(residual - previous) / residual;
                for (const Callback& callback : callbacks)
                    callback(result);
                if (j >= params.maxIterations)
                    break;
                previous = residual;
            }
        }
        total += j;
        endLevel(fixedSide, moving);
    }

    normalizedFixed.reset();
    result.denormalize();
    if (result.points.allFinite() && !stopped()) {
        const double residual = findCorrespondences(fixed, moving);
        if (!stopped()) {
            result.residual = residual;
            if (!std::isfinite(residual))
                fail("The registration diverged: the residual is not finite.");
        }
    }
    result.runtime = icpdetail::millisecondsBetween(start, clock::now());
    result.iterations = total;
    return result;
}
