/*
 * Tests the ICP framework's run loop apart from any registration method. ScriptedTransform hands
 * out scripted residuals and moves nothing, while the base correspondence search still runs. This
 * lets stopping rules, callback counts, stop requests and divergence be checked against exact
 * iteration counts. Other tests run RigidICPTransform on real clouds to check normalisation by
 * hand, the units of the final residual, refusal of bad input before any state changes, and a stop
 * request arriving in the middle of a correspondence search. bruteRms gives an independent
 * nearest-point RMS to compare against.
 */
#include "RigidICPTransform.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/pointsets/PointCloudObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

using regtest::Points;

namespace {

// Residuals come from a script (the matches are still made, so the tail of the run works);
// the update moves nothing. Isolates the framework's loop from any method.
class ScriptedTransform : public ICPTransform<RigidICPResult, RigidICPParams>
{
public:
    // Residuals are handed out in order, one per findCorrespondences call. next indexes the first
    // unused one, and once the script runs out, the real residual passes through.
    std::vector<double> script;
    size_t next = 0;

    // The base search runs on every call, so the matches the rest of the iteration needs still
    // exist. Only its returned residual is replaced.
    double findCorrespondences(PointSetObject* fixed, PointSetObject* moving) override
    {
        const double real = ICPTransform::findCorrespondences(fixed, moving);
        return next < script.size() ? script[next++] : real;
    }
    // Returning true without changing anything keeps the moving points where they are, so no
    // iteration alters the geometry.
    bool updateStep(PointSetObject*, PointSetObject*) override { return true; }
};

// Most tests build both clouds from this one shape, so fixed and moving start identical unless a
// pose is set.
Points shape() { return regtest::spacedPoints(60, 50, 12); }

// Brute-force RMS distance from each row to its nearest point.
double bruteRms(const Eigen::Matrix<double, Eigen::Dynamic, 3>& rows, const Points& points)
{
    double sum = 0;
    for (Eigen::Index i = 0; i < rows.rows(); ++i) {
        // 1e300 starts the minimum above any squared distance these clouds can produce.
        double best = 1e300;
        for (const auto& p : points)
            best = std::min(best, (Eigen::Vector3d(rows.row(i).transpose()) - p).squaredNorm());
        sum += best;
    }
    // The mean is over the rows, so the result is in the same units as the coordinates given.
    return std::sqrt(sum / double(rows.rows()));
}

} // namespace

// Worked case for normalize. Each corner of F lies √(1+4) = √5 ≈ 2.236 from its centroid (1, 2,
// 0). P's farthest point from (34/3, 11, 10) is (14, 10, 10), at √(64/9 + 1) ≈ 2.848. The other
// two points are at 5/3 and ≈ 2.404.
TEST(ICPFramework, NormalizeCentresAndDividesByTheLargestRadius)
{
    using T = ICPTransform<RigidICPResult, RigidICPParams>;
    T::PointMatrix F(4, 3), P(3, 3);
    F << 0, 0, 0, 2, 0, 0, 0, 4, 0, 2, 4, 0; // centroid (1, 2, 0), radius √5
    P << 10, 10, 10, 14, 10, 10, 10, 13, 10; // centroid (34/3, 11, 10), farthest (14, 10, 10)
    const Eigen::Vector3d cm(34.0 / 3, 11, 10);
    const double rf = std::sqrt(5.0), rm = (Eigen::Vector3d(14, 10, 10) - cm).norm();
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "separate");
        T::PointMatrix f = F, p = P;
        RigidICPResult record;
        T::normalize(f, p, record, linked);
        // Separate scaling divides each set by its own radius. Linked scaling divides both sets by
        // max(√5, 2.848), which is the moving radius here.
        const double sf = linked ? std::max(rf, rm) : rf, sm = linked ? std::max(rf, rm) : rm;
        EXPECT_TRUE(record.normalized);
        EXPECT_TRUE(record.fixedCentroid.isApprox(Eigen::Vector3d(1, 2, 0), 1e-15));
        EXPECT_TRUE(record.movingCentroid.isApprox(cm, 1e-15));
        EXPECT_NEAR(record.fixedScale, sf, 1e-14);
        EXPECT_NEAR(record.movingScale, sm, 1e-14);
        if (linked) {
            EXPECT_EQ(record.fixedScale, record.movingScale);
        }
        EXPECT_TRUE(f.row(3).isApprox(Eigen::RowVector3d(1, 2, 0) / sf, 1e-14));
        EXPECT_TRUE(p.row(1).isApprox((Eigen::Vector3d(14, 10, 10) - cm).transpose() / sm, 1e-14));
        // Dividing by sm makes the largest moving radius exactly 1 in both modes, because rm is
        // also the maximum when linked. The fixed set, linked, reaches only √5/rm ≈ 0.785.
        EXPECT_NEAR(p.rowwise().norm().maxCoeff(), rm / sm, 1e-14);
    }
}

// Each case scripts the residual of each iteration and the iteration count the callbacks must
// report per level. The residuals seen must be the script's prefix, in order.
TEST(ICPFramework, StoppingRules)
{
    struct Case
    {
        const char* name;
        uint64_t maxIterations;
        double tolerance;
        int levels;
        std::vector<double> residuals;
        std::vector<uint64_t> perLevel; // iterations seen by the callbacks per level
    };
    // Relative-change case: 8, 4, 2, 1 each halve, and the fifth value repeats 1, a change of 0,
    // which is below 0.01, so the level ends after five. Last case: 4 to 3.5 is 12.5%, below 30%,
    // so level 0 ends after three. Level 1 must start without a previous value: 3 to 2 is 33%,
    // then 2 to 1.9 is 5%, so it also ends after three. Had 3.5 been carried over, 3 would have
    // stopped level 1 after one.
    const std::vector<Case> cases = {
        {"maxIterations 0 makes none", 0, 1e-5, 2, {5, 4, 3}, {0, 0}},
        {"maxIterations 1: one per level", 1, 1e-5, 2, {5, 4, 3, 2}, {1, 1}},
        {"tolerance 1 stops after the first", 10, 1.0, 2, {5, 4, 3, 2}, {1, 1}},
        {"residual 0 stops the level", 10, 1e-5, 1, {0, 1, 1}, {1}},
        {"relative change below tolerance", 10, 0.01, 1, {8, 4, 2, 1, 1, 1, 1}, {5}},
        {"maxIterations caps a level", 3, 1e-9, 1, {8, 4, 2, 1, 0.5}, {3}},
        {"previous restarts at each level", 10, 0.3, 2, {8, 4, 3.5, 3, 2, 1.9, 1.8}, {3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixed = regtest::cloudOf(shape());
        auto moving = regtest::cloudOf(shape());
        ScriptedTransform t;
        t.params.fixed = fixed.get();
        t.params.moving = moving.get();
        t.params.maxIterations = c.maxIterations;
        t.params.tolerance = c.tolerance;
        t.params.levels = c.levels;
        t.script = c.residuals;
        // The callback keeps the last count it sees at each level. So a record's iterations must
        // count within its level, while the returned record's iterations must be the sum over all
        // levels.
        std::vector<uint64_t> perLevel(size_t(c.levels), 0);
        std::vector<double> seen;
        t.callbacks.push_back([&](const RigidICPResult& r) {
            perLevel[size_t(r.level)] = r.iterations;
            seen.push_back(r.residual);
        });
        const RigidICPResult& r = t.run();
        EXPECT_EQ(t.failure(), "");
        EXPECT_EQ(perLevel, c.perLevel);
        uint64_t total = 0;
        for (uint64_t n : c.perLevel)
            total += n;
        EXPECT_EQ(r.iterations, total);
        ASSERT_EQ(seen.size(), total);
        for (size_t i = 0; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], c.residuals[i]);
    }
}

// With normalized on, every callback record must be in normalised units (radius within 1.2) and
// count iterations from 1. Every callback must run exactly once per iteration.
TEST(ICPFramework, CallbacksSeeNormalisedRecordsOncePerIteration)
{
    auto fixed = regtest::cloudOf(shape());
    auto moving = regtest::cloudOf(shape());
    fixed->setMatrix(regtest::pose(30, {1, 0, 0}, {100, 200, 300}));
    moving->setMatrix(fixed->getModelMatrix() * regtest::pose(4, {0, 1, 1}, {2, 1, 0}));
    RigidICPTransform t;
    t.params.fixed = fixed.get();
    t.params.moving = moving.get();
    t.params.normalized = true;
    t.params.tolerance = 1e-12;
    std::vector<RigidICPResult> copies;
    int calls = 0;
    t.callbacks.push_back([&](const RigidICPResult& r) { copies.push_back(r); });
    t.callbacks.push_back([&](const RigidICPResult&) { ++calls; });
    const RigidICPResult& r = t.run();
    EXPECT_EQ(t.failure(), "");
    ASSERT_GT(copies.size(), 1u);
    EXPECT_EQ(uint64_t(copies.size()), r.iterations);
    EXPECT_EQ(calls, int(copies.size()));
    for (size_t i = 0; i < copies.size(); ++i) {
        EXPECT_EQ(copies[i].iterations, i + 1);
        EXPECT_TRUE(copies[i].normalized);
        EXPECT_LE(copies[i].points.rowwise().norm().maxCoeff(), 1.2); // normalised units
    }
    // The normalised fixed copy holds floats, like every vertex buffer.
    EXPECT_LT(r.residual, 1e-4);
    EXPECT_FALSE(r.points.isApprox(copies.back().points, 1e-3)); // denormalised after the copies
}

// A tolerance of -1 can never be undercut by a relative change, so only the callback's request
// ends the run. Stopping on the second call must leave level 0 of 3, with two iterations and no
// failure.
TEST(ICPFramework, StopFlagFromACallbackEndsTheRun)
{
    auto fixed = regtest::cloudOf(shape());
    auto moving = regtest::cloudOf(shape());
    moving->setMatrix(regtest::pose(5, {0, 0, 1}, {2, 0, 0}));
    RigidICPTransform t;
    t.params.fixed = fixed.get();
    t.params.moving = moving.get();
    t.params.levels = 3;
    t.params.tolerance = -1; // never converges on its own
    int calls = 0;
    t.callbacks.push_back([&](const RigidICPResult&) {
        if (++calls == 2)
            t.stopRequested = 1;
    });
    const RigidICPResult& r = t.run();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.iterations, 2u);
    EXPECT_EQ(r.level, 0);
    EXPECT_EQ(t.failure(), ""); // a requested stop is not a failure
    EXPECT_TRUE(std::isfinite(r.residual));

    // A request made before the run starts is honoured: no iteration at all.
    RigidICPTransform early;
    // The copy carries the same fixed and moving objects, so only the early request differs.
    early.params = t.params;
    early.stopRequested = 1;
    EXPECT_EQ(early.run().iterations, 0u);
}

// One iteration with nothing moving. The final residual must equal the brute-force RMS from the
// returned points to the fixed points in world units, whether or not normalisation ran. The single
// callback residual must be that value divided by fixedScale when normalised.
TEST(ICPFramework, FinalResidualIsInFixedUnitsEitherWay)
{
    // A jittered copy: no similarity removes the jitter, so the residual stays well above 0.
    const Points fixedPoints = shape();
    Points jittered;
    // The seeded jitter of up to 1.5 per coordinate keeps the expected residual the same from run
    // to run.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1.5, 1.5);
    for (const auto& p : fixedPoints)
        jittered.push_back(p + Eigen::Vector3d(u(rng), u(rng), u(rng)));
    for (bool normalized : {false, true}) {
        SCOPED_TRACE(normalized ? "normalised" : "plain");
        auto fixed = regtest::cloudOf(fixedPoints);
        auto moving = regtest::cloudOf(jittered);
        ScriptedTransform t; // no script, nothing moves
        t.params.fixed = fixed.get();
        t.params.moving = moving.get();
        t.params.normalized = normalized;
        t.params.maxIterations = 1;
        double perIteration = 0;
        t.callbacks.push_back([&](const RigidICPResult& r) { perIteration = r.residual; });
        const RigidICPResult& r = t.run();
        EXPECT_EQ(t.failure(), "");
        EXPECT_GT(r.residual, 0.5);
        EXPECT_NEAR(r.residual, bruteRms(r.points, fixedPoints), 1e-6);
        // Per iteration the residual is in normalised units.
        EXPECT_NEAR(perIteration * (normalized ? r.fixedScale : 1.0), r.residual, 1e-5);
    }
}

// Each case must be refused with its own message before any work begins. That means no callback, a
// NaN residual, no points, zero iterations and runtime, identity transforms, scale 1, not
// normalised, and no kd-tree on the fixed cloud.
TEST(ICPFramework, RefusesBeforeTouchingAnything)
{
    const Points pts = shape();
    // Five copies of one point have a largest radius of 0, so they can only be refused when
    // normalized is on.
    const Points onePlace(5, Eigen::Vector3d(3, 3, 3));
    Points withNan = pts;
    withNan[3] = Eigen::Vector3d(std::nan(""), 0, 0);
    struct Case
    {
        const char* name;
        bool nullFixed, nullMoving;
        Points fixed, moving;
        bool normalized;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"no fixed object", true, false, pts, pts, false, "No fixed or moving point set."},
        {"no moving object", false, true, pts, pts, false, "No fixed or moving point set."},
        {"empty moving set", false, false, pts, {}, false, "The moving point set is empty."},
        {"empty fixed set", false, false, {}, pts, false, "The fixed point set is empty."},
        {"normalising coincident fixed points", false, false, onePlace, pts, true,
            "Cannot normalise: the fixed points all coincide."},
        {"normalising coincident moving points", false, false, pts, onePlace, true,
            "Cannot normalise: the moving points all coincide."},
        {"moving coordinate not finite", false, false, pts, withNan, false,
            "The moving point set holds coordinates that are not finite."},
        {"fixed coordinate not finite", false, false, withNan, pts, false,
            "The fixed point set holds coordinates that are not finite."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto fixed = regtest::cloudOf(c.fixed);
        auto moving = regtest::cloudOf(c.moving);
        RigidICPTransform t;
        t.params.fixed = c.nullFixed ? nullptr : fixed.get();
        t.params.moving = c.nullMoving ? nullptr : moving.get();
        t.params.normalized = c.normalized;
        t.params.scale = true;
        int calls = 0;
        t.callbacks.push_back([&](const RigidICPResult&) { ++calls; });
        const RigidICPResult& r = t.run();
        EXPECT_EQ(t.failure(), c.text);
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(std::isnan(r.residual));
        EXPECT_EQ(r.points.rows(), 0);
        EXPECT_EQ(r.iterations, 0u);
        EXPECT_EQ(r.runtime, 0);
        EXPECT_EQ(r.initialTransform, Eigen::Matrix4d::Identity());
        EXPECT_EQ(r.rotation, Eigen::Matrix3d::Identity());
        EXPECT_EQ(r.scale, 1.0);
        EXPECT_FALSE(r.normalized);
        EXPECT_FALSE(fixed->hasKDTree());
    }
}

// A step that leaves a point not finite ends the run as a failure, not with a NaN residual.
TEST(ICPFramework, NonFinitePointsEndTheRunAsAFailure)
{
    // The second update writes a NaN into the points. The run must catch this before the second
    // callback, leaving one iteration counted and reported.
    struct Diverging : ScriptedTransform
    {
        int steps = 0;
        bool updateStep(PointSetObject*, PointSetObject*) override
        {
            if (++steps == 2)
                result.points(3, 1) = std::nan("");
            return true;
        }
    };
    auto fixed = regtest::cloudOf(shape());
    auto moving = regtest::cloudOf(shape());
    Diverging t;
    t.params.fixed = fixed.get();
    t.params.moving = moving.get();
    t.params.tolerance = -1;
    int calls = 0;
    t.callbacks.push_back([&](const RigidICPResult&) { ++calls; });
    const RigidICPResult& r = t.run();
    EXPECT_EQ(t.failure(), "The registration diverged: the points are not finite.");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.iterations, 1u);
}

// A stop request cuts a correspondence search short: the search returns NaN after at most one
// stretch of queries, and a run that sees it there ends without the step, normally.
TEST(ICPFramework, StopRequestCutsTheCorrespondenceSearchShort)
{
    // Called outside run, the search needs its working arrays sized and its query order filled by
    // hand. The ~0u sentinel marks every index the search has not written, so the queried ones can
    // be counted.
    const Points points = regtest::spacedPoints(3000, 400, 6);
    auto fixed = regtest::cloudOf(points);
    fixed->buildKDTree();
    RigidICPTransform t;
    const Eigen::Index n = Eigen::Index(points.size());
    t.result.points.resize(n, 3);
    for (Eigen::Index i = 0; i < n; ++i)
        t.result.points.row(i) = points[size_t(i)].transpose();
    t.matched.resize(n, 3);
    t.distances.resize(n);
    t.weights.resize(n);
    const unsigned untouched = ~0u;
    t.indices.assign(size_t(n), untouched);
    for (unsigned i = 0; i < unsigned(n); ++i)
        t.queryOrder.push_back(i);
    // With the request already set, the search must return NaN having written fewer indices than
    // one kStopCheckInterval stretch.
    t.stopRequested = 1;
    EXPECT_TRUE(std::isnan(t.findCorrespondences(fixed.get(), fixed.get())));
    const auto queried = std::count_if(t.indices.begin(), t.indices.end(), [&](unsigned k) { return k != untouched; });
    EXPECT_LT(queried, Eigen::Index(RigidICPTransform::kStopCheckInterval));

    // Inside a run: the request arrives during the second iteration's search.
    class StoppedInSearch : public RigidICPTransform
    {
    public:
        int searches = 0;
        double findCorrespondences(PointSetObject* f, PointSetObject* m) override
        {
            // The second search raises the request itself. The first iteration therefore
            // completes, and the run ends during the second search with one iteration, no third
            // search for a final residual, and the first search's finite residual kept.
            if (++searches == 2)
                stopRequested = 1;
            return RigidICPTransform::findCorrespondences(f, m);
        }
    };
    auto moving = regtest::cloudOf(points);
    moving->setMatrix(regtest::pose(2, {0, 0, 1}, {1, 0, 0}));
    StoppedInSearch run;
    run.params.fixed = fixed.get();
    run.params.moving = moving.get();
    run.params.tolerance = -1;
    const RigidICPResult& r = run.run();
    EXPECT_EQ(run.failure(), "") << "a stop is not a failure";
    EXPECT_EQ(r.iterations, 1u);
    EXPECT_EQ(run.searches, 2) << "no final residual search after a stop";
    EXPECT_TRUE(std::isfinite(r.residual));
}
