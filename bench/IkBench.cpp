// Inverse kinematics against KDL's ChainIkSolverPos_LMA on the same chains, targets and seeds.
//  - arms: a 6R offset-wrist industrial arm and a 7R shoulder-elbow-wrist arm (DH rows, the
//    same ones the kinematics tests check forward kinematics with);
//  - 1000 targets FK(q*), q* uniform in [-pi, pi); seeds "global" (uniform, unrelated to q*)
//    or "drag" (q* +- 0.3 rad uniform);
//  - success, for every solver alike: KDL's FK of the returned joints within 1e-6 rad and
//    1e-6 m of the target. KDL at its defaults additionally reports what it claims itself
//    (counter kdl_claimed%).
// Counters: success% and the median microseconds per solve (median_us); one pass over the
// 1000 problems per run. Goals: success at least KDL's (L = 1, eps = 1e-6) on both seed kinds
// and arms; median at most KDL's in both settings; drag median at most half of KDL's.
#include "../tests/robotics/kinematics/KinematicsTestModels.h"

#include "robotics/kinematics/InverseKinematics.h"
#include "robotics/kinematics/RigidMotion.h"

#include <benchmark/benchmark.h>

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainiksolverpos_lma.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <random>
#include <vector>

namespace {

const double kPi = std::acos(-1.0);

struct Problem
{
    Eigen::VectorXd seed;
    Eigen::Matrix4d target;
    KDL::Frame targetFrame;
};

std::vector<kintest::DH> arm(int which) { return which == 0 ? kintest::offsetWrist6R() : kintest::sphericalJoints7R(); }

const std::vector<Problem>& problems(int which, bool drag)
{
    static std::vector<Problem> cache[2][2];
    std::vector<Problem>& out = cache[which][drag ? 1 : 0];
    if (!out.empty())
        return out;
    const auto rows = arm(which);
    const RobotModel model = kintest::modelFromDH(rows);
    const int n = int(rows.size());
    std::mt19937 rng(1234 + which);
    std::uniform_real_distribution<double> u(-kPi, kPi), near(-0.3, 0.3);
    for (int k = 0; k < 1000; ++k) {
        Eigen::VectorXd qStar(n), seed(n);
        for (int i = 0; i < n; ++i)
            qStar(i) = u(rng);
        for (int i = 0; i < n; ++i)
            seed(i) = drag ? qStar(i) + near(rng) : u(rng);
        Eigen::Matrix4d T;
        Eigen::MatrixXd J;
        kin::forwardKinematics(model, qStar, T, J);
        KDL::Frame f;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                f.M(r, c) = T(r, c);
            f.p(r) = T(r, 3);
        }
        out.push_back({seed, T, f});
    }
    return out;
}

bool checkedByKdl(const KDL::Chain& chain, const Eigen::VectorXd& q, const KDL::Frame& target)
{
    if (!q.allFinite())
        return false;
    KDL::ChainFkSolverPos_recursive fk(chain);
    KDL::JntArray jq(static_cast<unsigned>(q.size()));
    for (int i = 0; i < q.size(); ++i)
        jq(unsigned(i)) = q(i);
    KDL::Frame f;
    if (fk.JntToCart(jq, f) < 0)
        return false;
    const KDL::Twist d = KDL::diff(f, target);
    return d.rot.Norm() <= 1e-6 && d.vel.Norm() <= 1e-6;
}

void report(benchmark::State& state, std::vector<double>& times, int solved, int claimed, bool withClaimed)
{
    std::sort(times.begin(), times.end());
    state.counters["success%"] = 100.0 * solved / double(times.size());
    state.counters["median_us"] = times[times.size() / 2];
    if (withClaimed)
        state.counters["kdl_claimed%"] = 100.0 * claimed / double(times.size());
}

void BM_Ours(benchmark::State& state)
{
    const int which = int(state.range(0));
    const bool drag = state.range(1) != 0;
    const auto rows = arm(which);
    const RobotModel model = kintest::modelFromDH(rows);
    const KDL::Chain chain = kintest::chainFromDH(rows);
    const auto& list = problems(which, drag);
    for (auto _ : state) {
        std::vector<double> times;
        int solved = 0;
        for (const Problem& p : list) {
            Eigen::VectorXd q;
            double success = 0;
            const auto t0 = std::chrono::steady_clock::now();
            kin::solveInverseKinematics(model, p.target, p.seed, kin::IkTolerance(), q, success);
            const auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            if (success != 0 && checkedByKdl(chain, q, p.targetFrame))
                ++solved;
        }
        report(state, times, solved, 0, false);
    }
}

void kdl(benchmark::State& state, bool defaults)
{
    const int which = int(state.range(0));
    const bool drag = state.range(1) != 0;
    const KDL::Chain chain = kintest::chainFromDH(arm(which));
    const auto& list = problems(which, drag);
    Eigen::Matrix<double, 6, 1> L = Eigen::Matrix<double, 6, 1>::Ones();
    auto solver = defaults ? std::make_unique<KDL::ChainIkSolverPos_LMA>(chain)
                           : std::make_unique<KDL::ChainIkSolverPos_LMA>(chain, L, 1e-6);
    const unsigned n = chain.getNrOfJoints();
    for (auto _ : state) {
        std::vector<double> times;
        int solved = 0, claimed = 0;
        for (const Problem& p : list) {
            KDL::JntArray seed(n), out(n);
            for (unsigned i = 0; i < n; ++i)
                seed(i) = p.seed(int(i));
            const auto t0 = std::chrono::steady_clock::now();
            const int status = solver->CartToJnt(seed, p.targetFrame, out);
            const auto t1 = std::chrono::steady_clock::now();
            times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            if (status >= 0)
                ++claimed;
            Eigen::VectorXd q(n);
            for (unsigned i = 0; i < n; ++i)
                q(int(i)) = out(i);
            if (checkedByKdl(chain, q, p.targetFrame))
                ++solved;
        }
        report(state, times, solved, claimed, defaults);
    }
}

void BM_KdlDefaults(benchmark::State& state) { kdl(state, true); }
void BM_KdlL1Eps1e6(benchmark::State& state) { kdl(state, false); }

// Args: arm (0 = 6R offset wrist, 1 = 7R), seeds (0 = global, 1 = drag).
void arms(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"arm7R", "drag"})
        ->Args({0, 0})
        ->Args({0, 1})
        ->Args({1, 0})
        ->Args({1, 1})
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Ours)->Apply(arms);
BENCHMARK(BM_KdlDefaults)->Apply(arms);
BENCHMARK(BM_KdlL1Eps1e6)->Apply(arms);

} // namespace

BENCHMARK_MAIN();
