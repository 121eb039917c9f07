#pragma once

// Coherent point drift: registers a moving point set Y (M x D) onto a fixed set X (N x D)
// by expectation-maximisation. The moved points are the centres of a Gaussian mixture with
// one variance sigma2; the E step (GaussTransform) gives posterior sums, the M step of a
// variant (Rigid, Affine, Nonrigid) updates the transform and sigma2.
//
// Transform<R>::run drives the loop. Both sets are normalised first (centroid removed,
// divided by their RMS radius), so sigma2, bandwidths and the E-step engine's breakpoint are
// in normalised units; the final record is mapped back onto the fixed set's coordinates.
//
// Failures never come back as NaN results. run() refuses, before the loop, an empty set, sets
// with different column counts, non-finite coordinates, an outlier weight outside [0, 1) and,
// when normalising, a set whose points all coincide. During the loop it stops when the E step
// gives non-finite posteriors or loss, or when the M step gives a non-finite transform or
// refuses (affine with coplanar points); the record then keeps the last finite iterate. In
// every such case failure() holds a one-line text; it is empty after a successful run.
// Exceptions of the fast Gauss transforms (fgt::fgt_error), of allocation and of thread starts
// (std::system_error, once the threads that did start are joined) still leave run().
//
// requestStop() may be called from any thread (or from a callback): the loop tests it at the
// top of every pass, and the long loops inside a pass (the preparation's kernel work, the E
// step's rows, the fast transforms, the M step's factorisation) test it every few milliseconds
// and unwind. The run then ends as after its last completed iteration: not a failure, but
// stopped() holds; a stop before the first iteration leaves the record of no iteration (the
// identity in normalised units).
//
// No result ever carries a non-finite value or, for the rigid variant, a scale that is not
// positive: such an M step ends the run as a failure, and the final record is checked again
// after it is mapped back.

#include "cpd/GaussTransform.h"

#include <atomic>
#include <chrono>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cpd {

// Result record, copied by value (callbacks and queued signals carry copies).
struct Result
{
    virtual ~Result() = default;
    // Maps points (and the variant's transform) from normalised coordinates back onto the
    // fixed set's own coordinates; nothing when `normalized` is false. Call once per record.
    virtual void denormalize();
    // Sets the variant's transform to the identity in D dimensions (the state before any
    // M step, so that a run of no iterations maps back consistently).
    virtual void startTransform(Eigen::Index /*dimension*/) { }

    Matrix points;                // M x D moving points as moved by the current transform
    double sigma2 = 0.0;          // current variance, always in normalised units
    std::int64_t runtime = 0;     // whole run, ms (set at its end)
    std::int64_t eStepTime = 0;   // last E step, ms
    std::int64_t mStepTime = 0;   // last M step, ms
    std::uint64_t iterations = 0; // iterations done
    double residual = 0.0;        // RMS distance to the fixed object; filled by the caller
    double loss = 0.0;            // loss of the last E step
    bool normalized = false;
    Vector fixedCentroid;
    double fixedScale = 1.0;
    Vector movingCentroid;
    double movingScale = 1.0;
};

// Maps y to scale * rotation * y + translation once denormalised.
struct RigidResult : Result
{
    void denormalize() override;
    void startTransform(Eigen::Index dimension) override;
    Matrix rotation;
    Vector translation;
    double scale = 1.0;
};

// Maps y to matrix * y + translation once denormalised.
struct AffineResult : Result
{
    void denormalize() override;
    void startTransform(Eigen::Index dimension) override;
    Matrix matrix;
    Vector translation;
};

struct NonrigidResult : Result
{ };

// Below this RMS radius, relative to the largest point norm of the set, the points are taken
// to coincide: what is left is rounding.
constexpr double kMinimumRelativeSpread = 1e-12;

// Normalises both sets in place and records centroids and scales in out. With `shared` both
// are divided by the larger of the two scales. Returns false (and changes nothing) when a set
// is empty or all its points coincide (an RMS radius at or below kMinimumRelativeSpread times
// its largest point norm): such a set cannot be normalised.
bool normalize(Matrix& fixed, Matrix& moving, Result& out, bool shared);

// Mean squared distance over all fixed/moving pairs divided by D.
double initialSigma2(const Matrix& fixed, const Matrix& moving);

// Symmetric M x M matrix exp(-|y_i - y_j|^2 / (2 beta^2)). Throws fgt::Interrupted once
// `stop` is set (tested every column).
Matrix gaussianKernel(const Matrix& points, double beta, const fgt::StopFlag* stop = nullptr);

// The run's refusals and the checks between steps, shared by every variant.
std::string checkInputs(const Matrix& fixed, const Matrix& moving, double outlierWeight);
bool allFinite(const Posteriors& posteriors);
bool allFinite(const Result& result);
// Also false for a scale that is not positive: such a map mirrors or collapses the set.
bool allFinite(const RigidResult& result);
bool allFinite(const AffineResult& result);

template <class R> class Transform
{
public:
    using Callback = std::function<void(const R&)>;

    Transform()
        : gaussTransform(defaultGaussTransform())
    { }
    virtual ~Transform() = default;
    Transform(const Transform&) = delete;
    Transform& operator=(const Transform&) = delete;

    // Runs the registration once on copies of the two sets and returns the final record
    // (denormalised when `normalized`). See the file comment for refusals and failures.
    const R& run(Matrix fixed, Matrix moving);

    // Empty after a successful (or stopped) run, else why the run was refused or ended.
    const std::string& failure() const { return failureText; }
    // The last run ended because of requestStop() (before its iterations or tolerance did).
    bool stopped() const { return stoppedRun; }
    // Thread-safe; the loop ends at the top of its next pass.
    void requestStop() { stopRequest.store(true); }
    bool stopRequested() const { return stopRequest.load(); }

    R result;
    std::unique_ptr<GaussTransform> gaussTransform;
    std::uint64_t maxIterations = 150;
    bool normalized = true;
    double outlierWeight = 0.1;      // 0 <= w < 1
    double sigma2 = 0.0;             // start variance in the sets' units; 0: from the data
    double tolerance = 1e-5;         // on the relative change of the loss
    std::vector<Callback> callbacks; // after every iteration, in order, on the run's thread

protected:
    virtual void prepare(const Matrix& /*fixed*/, const Matrix& /*moving*/) { }
    virtual void adjustLoss(Posteriors& /*posteriors*/) { }
    // Writes the new transform, sigma2 and points into result. May call fail() to refuse.
    virtual void maximize(const Matrix& fixed, const Matrix& moving, const Posteriors& posteriors, double sigma2) = 0;
    virtual bool sharesScale() const = 0;

    void fail(std::string text) { failureText = std::move(text); }
    // For the long loops of prepare and maximize (see the file comment).
    const fgt::StopFlag* stopFlag() const { return &stopRequest; }

private:
    // Runs one step; true when it completed, false when a stop request interrupted it.
    template <class Step> bool unlessStopped(Step&& step);

    std::atomic<bool> stopRequest {false};
    std::string failureText;
    bool stoppedRun = false;
};

template <class R> template <class Step> bool Transform<R>::unlessStopped(Step&& step)
{
    try {
        step();
        return true;
    } catch (const fgt::Interrupted&) {
        stoppedRun = true;
        return false;
    }
}

template <class R> const R& Transform<R>::run(Matrix fixed, Matrix moving)
{
    using Clock = std::chrono::steady_clock;
    const auto millisecondsSince = [](Clock::time_point t) {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count() / 1000000);
    };
    const auto t0 = Clock::now();
    failureText.clear();
    stoppedRun = false;

    failureText = checkInputs(fixed, moving, outlierWeight);
    if (!failureText.empty())
        return result;
    if (normalized && !normalize(fixed, moving, result, sharesScale())) {
        failureText = "Point sets cannot be normalised: all points of one set coincide.";
        return result;
    }

    result.points = moving;
    result.startTransform(moving.cols());
    result.iterations = 0;
    gaussTransform->stop = &stopRequest;
    if (!unlessStopped([&] { prepare(fixed, moving); })) {
        if (normalized)
            result.denormalize();
        result.runtime = millisecondsSince(t0);
        return result;
    }
    if (!failureText.empty())
        return result;
    if (sigma2 != 0.0)
        result.sigma2 = normalized ? sigma2 / result.fixedScale : sigma2;
    else
        result.sigma2 = initialSigma2(fixed, moving);

    Posteriors posteriors;
    posteriors.p1.resize(moving.rows());
    posteriors.pt1.resize(fixed.rows());
    posteriors.px.resize(moving.rows(), moving.cols());

    double ntol = tolerance + 10.0;
    double previousLoss = 0.0;
    std::uint64_t i = 0;
    while (i < maxIterations && ntol > tolerance && result.sigma2 > 10.0 * DBL_EPSILON) {
        if (stopRequest.load()) {
            stoppedRun = true;
            break;
        }
        const auto tE = Clock::now();
        if (!unlessStopped(
                [&] { gaussTransform->compute(fixed, result.points, result.sigma2, outlierWeight, posteriors); }))
            break;
        adjustLoss(posteriors);
        if (!allFinite(posteriors)) {
            failureText = "The E step gave non-finite posteriors or loss at iteration " + std::to_string(i + 1) +
                          "; the registration was stopped.";
            break;
        }
        const double l = posteriors.loss;
        ntol = std::abs((l - previousLoss) / l);
        previousLoss = l;

        // The M step writes into result; keep the last finite iterate to fall back on.
        R previous = result;
        const auto tM = Clock::now();
        if (!unlessStopped([&] { maximize(fixed, moving, posteriors, result.sigma2); })) {
            result = std::move(previous);
            break;
        }
        const auto mStepTime = millisecondsSince(tM);
        if (!failureText.empty() || !allFinite(result)) {
            if (failureText.empty())
                failureText = "The M step gave a non-finite transform or a scale that is not positive at iteration " +
                              std::to_string(i + 1) + "; the registration was stopped.";
            result = std::move(previous);
            break;
        }
        result.loss = l;
        result.eStepTime = std::chrono::duration_cast<std::chrono::nanoseconds>(tM - tE).count() / 1000000;
        result.mStepTime = mStepTime;
        ++i;
        result.iterations = i;
        for (const Callback& callback : callbacks)
            callback(result);
    }

    if (normalized)
        result.denormalize();
    result.runtime = millisecondsSince(t0);
    result.iterations = i;
    // Mapping back multiplies by the sets' scales: check the record the caller gets.
    if (failureText.empty() && !allFinite(result))
        failureText = "The registration gave a non-finite or mirroring transform; no result.";
    return result;
}

} // namespace cpd
