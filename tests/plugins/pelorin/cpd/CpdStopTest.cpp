// A stop request ends a registration from inside its long loops, not only between iterations.
// The end-to-end cases run one iteration that lasts seconds on a second thread and ask for a
// stop 0.3 s in: the run must come back stopped, with no iteration done (so the request was
// honoured inside the first one) and the moving points only pre-aligned, as before any step. Too small a problem shows
// up as a completed iteration, not as a pass.

#include "NumpyReference.h"

#include "cpd/Affine.h"
#include "cpd/Nonrigid.h"
#include "cpd/Rigid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

using cpd::Matrix;
using cpd::Vector;

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome
{
    bool stopped = false;
    std::string failure;
    std::uint64_t iterations = 0;
    Matrix points;
    double secondsAfterRequest = 0.0;
};

// Runs `transform` on another thread and requests a stop after 0.3 s.
template <class T> Outcome runAndStop(T& transform, const Matrix& fixed, const Matrix& moving)
{
    Outcome outcome;
    Clock::time_point returned;
    std::thread worker([&] {
        const auto& r = transform.run(fixed, moving);
        returned = Clock::now();
        outcome.iterations = r.iterations;
        outcome.points = r.points;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Clock::time_point requested = Clock::now();
    transform.requestStop();
    worker.join();
    outcome.stopped = transform.stopped();
    outcome.failure = transform.failure();
    outcome.secondsAfterRequest = std::chrono::duration<double>(returned - requested).count();
    return outcome;
}

// Where a record of no iterations puts the moving points: its centroid onto the fixed one and
// its RMS radius to the fixed one's (own scales) or left as it is (`sharedScale`).
Matrix preAligned(const Matrix& fixed, const Matrix& moving, bool sharedScale)
{
    const Eigen::RowVectorXd fixedCentroid = fixed.colwise().mean();
    const Eigen::RowVectorXd movingCentroid = moving.colwise().mean();
    const auto rms = [](const Matrix& points, const Eigen::RowVectorXd& centroid) {
        return std::sqrt((points.rowwise() - centroid).rowwise().squaredNorm().mean());
    };
    const double factor = sharedScale ? 1.0 : rms(fixed, fixedCentroid) / rms(moving, movingCentroid);
    return ((moving.rowwise() - movingCentroid) * factor).rowwise() + fixedCentroid;
}

void expectStoppedUnmoved(const Outcome& outcome, const Matrix& fixed, const Matrix& moving)
{
    EXPECT_TRUE(outcome.stopped);
    EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
    EXPECT_EQ(outcome.iterations, 0u);
    ASSERT_EQ(outcome.points.rows(), moving.rows());
    EXPECT_LT((outcome.points - preAligned(fixed, moving, false)).cwiseAbs().maxCoeff(), 1e-9);
    // Only a backstop against a hang; the status above is the check.
    EXPECT_LT(outcome.secondsAfterRequest, 20.0);
}

} // namespace

TEST(CpdStop, EndsInsideTheFirstIterationOfEveryVariant)
{
    // Exact E step on 30,000 x 30,000 pairs: several seconds for one pass.
    const Matrix fixed = cpdtest::randomPoints(30000, 1.0, 81);
    const Matrix moving = cpdtest::randomPoints(30000, 1.0, 82);
    const auto configure = [](auto& transform) {
        transform.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
        transform.maxIterations = 1;
    };
    {
        SCOPED_TRACE("rigid, exact E step");
        cpd::Rigid rigid;
        configure(rigid);
        expectStoppedUnmoved(runAndStop(rigid, fixed, moving), fixed, moving);
    }
    {
        SCOPED_TRACE("affine, exact E step");
        cpd::Affine affine;
        configure(affine);
        expectStoppedUnmoved(runAndStop(affine, fixed, moving), fixed, moving);
    }
}

TEST(CpdStop, EndsInsideTheLowRankEigenSolver)
{
    // 12,000 moving points: the kernel products of the eigen solver take seconds on one thread.
    const Matrix moving = cpdtest::randomPoints(12000, 1.0, 83);
    const Matrix fixed = cpdtest::randomPoints(200, 1.0, 84);
    cpd::Nonrigid nonrigid;
    nonrigid.lowRank = true;
    nonrigid.productThreads = 1;
    nonrigid.maxIterations = 1;
    const Outcome outcome = runAndStop(nonrigid, fixed, moving);
    expectStoppedUnmoved(outcome, fixed, moving);
    EXPECT_EQ(nonrigid.kernel.size(), 0);
}

TEST(CpdStop, EndsInsideTheExactNonrigidSolve)
{
    // 9,000 moving points: the kernel, then an LU of a 9,000 x 9,000 system (minutes).
    const Matrix moving = cpdtest::randomPoints(9000, 1.0, 85);
    const Matrix fixed = cpdtest::randomPoints(100, 1.0, 86);
    cpd::Nonrigid nonrigid;
    nonrigid.lowRank = false;
    nonrigid.maxIterations = 1;
    nonrigid.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
    expectStoppedUnmoved(runAndStop(nonrigid, fixed, moving), fixed, moving);
}

// Every long loop with its flag already set: each throws at its first look instead of running.
TEST(CpdStop, EveryLongLoopThrowsOnceTheFlagIsSet)
{
    fgt::StopFlag stop {true};
    const Matrix points = cpdtest::randomPoints(600, 1.0, 87);
    const Matrix weights = Matrix::Ones(600, 1);
    Matrix out;
    struct Case
    {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"tree transform",
            [&] {
                fgt::DirectTree tree(points, 0.3, 1e-8);
                tree.stop = &stop;
                tree.compute(points, weights, out);
            }},
        {"series (k-means)", [&] { fgt::Ifgt series(points, 1.0, 1e-6, &stop); }},
        {"series evaluation",
            [&] {
                fgt::Ifgt series(points, 1.0, 1e-6);
                series.stop = &stop;
                series.compute(points, weights, out);
            }},
        {"dense kernel", [&] { cpd::gaussianKernel(points, 1.0, &stop); }},
        {"kernel eigenpairs",
            [&] {
                Vector values;
                Matrix vectors;
                cpd::largestKernelEigenpairs(points, 1.0, 8, values, vectors, 2, &stop);
            }},
        {"dense solve",
            [&] {
                Matrix a = Matrix::Identity(300, 300);
                Matrix b = Matrix::Ones(300, 3);
                cpd::solveInterruptibly(a, b, &stop);
            }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.run(), fgt::Interrupted);
    }
    for (int method : {cpd::DirectTreeMethod, cpd::IfgtMethod, cpd::SwitchedMethod}) {
        SCOPED_TRACE(method);
        cpd::GaussTransformFgt engine;
        engine.method = method;
        engine.stop = &stop;
        cpd::Posteriors posteriors;
        EXPECT_THROW(engine.compute(points, points, 0.5, 0.1, posteriors), fgt::Interrupted);
    }
    cpd::GaussTransformDirect direct;
    direct.stop = &stop;
    cpd::Posteriors posteriors;
    EXPECT_THROW(direct.compute(points, points, 0.5, 0.1, posteriors), fgt::Interrupted);
}

// A stop between iterations keeps the iterations done; stopped() tells it from convergence.
TEST(CpdStop, StoppedStatusAfterCompletedIterations)
{
    const Matrix moving = cpdtest::randomPoints(200, 1.0, 88);
    const Matrix fixed = (moving.rowwise() + Eigen::RowVector3d(0.3, 0.0, 0.1)).eval();
    cpd::Nonrigid nonrigid;
    nonrigid.tolerance = 0.0;
    nonrigid.callbacks.push_back([&](const cpd::NonrigidResult& r) {
        if (r.iterations == 2)
            nonrigid.requestStop();
    });
    const cpd::NonrigidResult& r = nonrigid.run(fixed, moving);
    EXPECT_TRUE(nonrigid.stopped());
    EXPECT_TRUE(nonrigid.failure().empty()) << nonrigid.failure();
    EXPECT_EQ(r.iterations, 2u);

    cpd::Rigid rigid;
    rigid.maxIterations = 5;
    rigid.run(fixed, moving);
    EXPECT_FALSE(rigid.stopped());
    EXPECT_TRUE(rigid.failure().empty()) << rigid.failure();
}
