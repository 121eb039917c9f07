#include "EndedRuns.h"
#include "RegistrationWorker.h"
#include "RigidICPTransform.h"
#include "cpd/Rigid.h"
#include "plugins/pelorin/StuckMesh.h"

#include "robotics/registration/RegistrationFixtures.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/PointCloudObject.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <random>
#include <thread>

using pelorintest::Gate;
using pelorintest::stuckCloud;
using regtest::Points;

namespace {

// Waits for the worker's thread to end and delivers the queued signals it sent.
void finish(RegistrationWorker& worker)
{
    ASSERT_TRUE(worker.wait(120000));
    QCoreApplication::processEvents();
}

Points smoothSurface(int side, double spacing)
{
    // A gently curved sheet: no symmetry that would let a rigid fit slide.
    Points out;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            const double x = (i - side / 2) * spacing, y = (j - side / 2) * spacing;
            out.emplace_back(x, y, 0.002 * x * x - 0.003 * y * y + 0.0005 * x * y);
        }
    return out;
}

Points moved(const Points& points, const Eigen::Matrix4d& m)
{
    Points out;
    for (const auto& p : points)
        out.push_back(regtest::apply(m, p));
    return out;
}

CPDParams cpdSettings(PointSetObject* fixed, PointSetObject* moving, int type)
{
    CPDParams p;
    p.fixed = fixed;
    p.moving = moving;
    p.type = CPDParams::Type(type);
    p.maxIterations = 300;
    p.tolerance = 1e-12;
    p.outlierWeight = 0.0;
    p.sigma2 = 0.0;
    p.useFgt = false;
    return p;
}

// Raw vertex i of `object` (its own coordinates).
Eigen::Vector3d vertex(PointSetObject* object, unsigned i)
{
    double p[3];
    object->getPoint(i, p);
    return {p[0], p[1], p[2]};
}

} // namespace

// The records must map the moving object's own vertices onto the final points in the fixed
// object's own coordinates, whatever both poses are: the worker folds the pose difference into
// the engine's transform.
TEST(RegistrationWorker, RecordsMapRawMovingVerticesOntoFinalPoints)
{
    std::mt19937 rng(11);
    const Points shape = smoothSurface(9, 6.0);
    for (int type : {0, 1}) {
        for (int trial = 0; trial < 3; ++trial) {
            auto fixed = regtest::cloudOf(shape);
            auto moving = regtest::cloudOf(moved(shape, regtest::pose(4, {0, 1, 1}, {1, -2, 0.5})));
            fixed->setMatrix(regtest::randomPose(rng, 40));
            moving->setMatrix(regtest::randomPose(rng, 40));
            RegistrationWorker worker;
            worker.setMode(RegistrationWorker::CpdRun);
            CPDParams p = cpdSettings(fixed.get(), moving.get(), type);
            p.maxIterations = 20;
            worker.setCPDParams(p);
            QSignalSpy finished(&worker, &RegistrationWorker::regCPDFinished);
            worker.start();
            finish(worker);
            ASSERT_EQ(finished.count(), 1) << "type " << type;
            Eigen::Matrix3d A;
            Eigen::Vector3d t;
            Eigen::MatrixXd points;
            if (type == 0) {
                const cpd::RigidResult& r = worker.getRigidCPDResult();
                A = r.scale * r.rotation;
                t = r.translation;
                points = r.points;
            } else {
                const cpd::AffineResult& r = worker.getAffineCPDResult();
                A = r.matrix;
                t = r.translation;
                points = r.points;
            }
            ASSERT_EQ(points.rows(), Eigen::Index(shape.size()));
            double worst = 0;
            for (unsigned i = 0; i < shape.size(); ++i)
                worst = std::max(worst, (A * vertex(moving.get(), i) + t - points.row(i).transpose()).norm());
            EXPECT_LT(worst, 1e-9) << "type " << type << " trial " << trial;
        }
    }
}

// With the fixed object at the identity and the moving one translated by t0, the stored
// transform is the engine's composed with t0: s·R·t0 + t (rigid), B·t0 + t (affine). The
// engine's own transform is recovered here from a direct run on the same matrices.
TEST(RegistrationWorker, TranslationOfTheMovingPoseIsComposed)
{
    const Points shape = smoothSurface(8, 5.0);
    const Eigen::Vector3d t0(12, -7, 3);
    auto fixed = regtest::cloudOf(moved(shape, regtest::pose(6, {1, 0, 1}, {2, 1, -1})));
    auto moving = regtest::cloudOf(shape);
    moving->setPos(t0);
    Eigen::MatrixXd X(shape.size(), 3), Y(shape.size(), 3);
    for (unsigned i = 0; i < shape.size(); ++i) {
        X.row(i) = vertex(fixed.get(), i).transpose();
        Y.row(i) = (vertex(moving.get(), i) + t0).transpose();
    }

    RegistrationWorker worker;
    worker.setMode(RegistrationWorker::CpdRun);
    CPDParams p = cpdSettings(fixed.get(), moving.get(), 0);
    p.maxIterations = 15;
    worker.setCPDParams(p);
    worker.start();
    finish(worker);

    cpd::Rigid direct;
    direct.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
    direct.maxIterations = 15;
    direct.tolerance = 1e-12;
    direct.outlierWeight = 0.0;
    direct.sigma2 = 0.0;
    direct.scale = true;
    const cpd::RigidResult engine = direct.run(X, Y);
    const cpd::RigidResult& stored = worker.getRigidCPDResult();
    EXPECT_LT((stored.rotation - engine.rotation).norm(), 1e-9);
    EXPECT_NEAR(stored.scale, engine.scale, 1e-12);
    EXPECT_LT((stored.translation - (engine.scale * engine.rotation * t0 + engine.translation)).norm(), 1e-9);
}

// The residual is the root of the mean squared nearest-vertex distance: 3 and 4 give √12.5,
// where the mean distance would be 3.5.
TEST(RegistrationWorker, ResidualIsRootMeanSquare)
{
    auto fixed = regtest::cloudOf({{0, 0, 0}, {100, 0, 0}});
    fixed->buildKDTree();
    Eigen::MatrixXd points(2, 3);
    points << 3, 0, 0, 100, 4, 0;
    EXPECT_NEAR(RegistrationWorker::nearestResidual(points, fixed.get()), std::sqrt(12.5), 1e-12);
}

// A normalised run (as the worker always makes) maps back exactly once: its matrix equals
// that of a run without normalisation.
TEST(RegistrationWorker, NormalisedRunMatchesPlainRun)
{
    const Points shape = smoothSurface(10, 4.0);
    const Eigen::Matrix4d motion = regtest::pose(8, {1, 2, 0}, {5, -3, 2});
    auto fixed = regtest::cloudOf(moved(shape, motion));
    auto moving = regtest::cloudOf(shape);
    RegistrationWorker worker;
    worker.setMode(RegistrationWorker::CpdRun);
    CPDParams p = cpdSettings(fixed.get(), moving.get(), 0);
    p.scale = false;
    worker.setCPDParams(p);
    worker.start();
    finish(worker);
    const cpd::RigidResult& stored = worker.getRigidCPDResult();

    Eigen::MatrixXd X(shape.size(), 3), Y(shape.size(), 3);
    for (unsigned i = 0; i < shape.size(); ++i) {
        X.row(i) = vertex(fixed.get(), i).transpose();
        Y.row(i) = vertex(moving.get(), i).transpose();
    }
    cpd::Rigid plain;
    plain.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
    plain.normalized = false;
    plain.maxIterations = 300;
    plain.tolerance = 1e-12;
    plain.outlierWeight = 0.0;
    plain.scale = false;
    const cpd::RigidResult reference = plain.run(X, Y);
    ASSERT_TRUE(plain.failure().empty()) << plain.failure();
    EXPECT_LT((stored.rotation - reference.rotation).norm(), 1e-6);
    EXPECT_LT((stored.translation - reference.translation).norm(), 1e-6);
    // Both found the motion that made the data (independent of either run).
    EXPECT_LT((stored.rotation - motion.topLeftCorner<3, 3>()).norm(), 1e-6);
    EXPECT_LT((stored.translation - motion.topRightCorner<3, 1>()).norm(), 1e-6);
}

// Queued delivery needs the five names; each carries its own deep copy of the record.
TEST(RegistrationWorker, MetaTypesCarryDeepCopies)
{
    RegistrationWorker worker;
    const char* names[] = {
        "RigidICPResult", "NonrigidICPResult", "cpd::RigidResult", "cpd::AffineResult", "cpd::NonrigidResult"};
    for (const char* name : names) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        EXPECT_STREQ(QMetaType::typeName(id), name);
    }
    // A copy made through the meta-type system is independent of its original.
    {
        cpd::RigidResult original;
        original.points = Eigen::MatrixXd::Constant(3, 3, 1.0);
        void* copy = QMetaType::create(QMetaType::type("cpd::RigidResult"), &original);
        original.points(0, 0) = 5.0;
        EXPECT_EQ(static_cast<cpd::RigidResult*>(copy)->points(0, 0), 1.0);
        QMetaType::destroy(QMetaType::type("cpd::RigidResult"), copy);
    }
    {
        RigidICPResult original;
        original.points = Eigen::MatrixXd::Constant(2, 3, 1.0);
        void* copy = QMetaType::create(QMetaType::type("RigidICPResult"), &original);
        original.points(1, 2) = 5.0;
        EXPECT_EQ(static_cast<RigidICPResult*>(copy)->points(1, 2), 1.0);
        QMetaType::destroy(QMetaType::type("RigidICPResult"), copy);
    }

    // Across threads by a connection named with the type: every iteration's points differ
    // from the one before (a shared matrix would show the last one everywhere).
    const Points shape = smoothSurface(8, 5.0);
    auto fixed = regtest::cloudOf(moved(shape, regtest::pose(10, {0, 0, 1}, {4, 0, 0})));
    auto moving = regtest::cloudOf(shape);
    worker.setMode(RegistrationWorker::CpdRun);
    CPDParams p = cpdSettings(fixed.get(), moving.get(), 0);
    p.maxIterations = 6;
    worker.setCPDParams(p);
    QObject receiver;
    std::vector<cpd::RigidResult> seen;
    QSignalSpy spy(&worker, SIGNAL(rigidCPDIterationFinished(cpd::RigidResult)));
    QObject::connect(
        &worker, &RegistrationWorker::rigidCPDIterationFinished, &receiver,
        [&seen](cpd::RigidResult r) { seen.push_back(r); }, Qt::QueuedConnection);
    worker.start();
    finish(worker);
    ASSERT_EQ(seen.size(), 6u);
    ASSERT_EQ(spy.count(), 6);
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].iterations, i + 1);
        EXPECT_GT((seen[i].points - seen[i - 1].points).norm(), 0.0) << i;
    }
    EXPECT_EQ(qvariant_cast<cpd::RigidResult>(spy.at(5).at(0)).iterations, 6u);
}

// Every failure ends the run with one failure signal carrying a text, no finished signal, and
// the stored record of the kind untouched; the process goes on.
TEST(RegistrationWorker, FailuresEndWithOneFailureSignal)
{
    const Points shape = smoothSurface(6, 5.0);
    struct Case
    {
        const char* name;
        std::function<void(RegistrationWorker&, PointSetObject* fixed, PointSetObject* moving, PointSetObject* empty,
            PointSetObject* same)>
            setUp;
        const char* text; // expected text, or "" for any non-empty one
    };
    const Case cases[] = {
        {"rigid ICP, empty fixed set",
            [](RegistrationWorker& w, PointSetObject*, PointSetObject* moving, PointSetObject* empty, PointSetObject*) {
                RigidICPParams p;
                p.fixed = empty;
                p.moving = moving;
                w.setMode(RegistrationWorker::RigidIcpRun);
                w.setRigidICPParams(p);
            },
            "The fixed point set is empty."},
        {"CPD, empty fixed set",
            [](RegistrationWorker& w, PointSetObject*, PointSetObject* moving, PointSetObject* empty, PointSetObject*) {
                w.setMode(RegistrationWorker::CpdRun);
                w.setCPDParams(cpdSettings(empty, moving, 0));
            },
            ""},
        {"CPD, coinciding moving points",
            [](RegistrationWorker& w, PointSetObject* fixed, PointSetObject*, PointSetObject*, PointSetObject* same) {
                w.setMode(RegistrationWorker::CpdRun);
                w.setCPDParams(cpdSettings(fixed, same, 1));
            },
            ""},
        {"CPD, Ifgt without clusters",
            [](RegistrationWorker& w, PointSetObject* fixed, PointSetObject* moving, PointSetObject*, PointSetObject*) {
                CPDParams p = cpdSettings(fixed, moving, 0);
                p.useFgt = true;
                p.fgtMethod = 1;
                p.sigma2 = 1e7; // bandwidth far beyond what the clustering allows
                w.setMode(RegistrationWorker::CpdRun);
                w.setCPDParams(p);
            },
            "IFGT decided that it didn't need any clusters. These parameters cannot be used for IFGT, try another "
            "method instead."},
        {"non-rigid ICP on clouds",
            [](RegistrationWorker& w, PointSetObject* fixed, PointSetObject* moving, PointSetObject*, PointSetObject*) {
                NonrigidICPParams p;
                p.fixed = fixed;
                p.moving = moving;
                p.stiffness = {10};
                w.setMode(RegistrationWorker::NonrigidIcpRun);
                w.setNonrigidICPParams(p);
            },
            ""},
        {"allocation fails inside an iteration",
            [](RegistrationWorker& w, PointSetObject* fixed, PointSetObject* moving, PointSetObject*, PointSetObject*) {
                RigidICPParams p;
                p.fixed = fixed;
                p.moving = moving;
                w.setMode(RegistrationWorker::RigidIcpRun);
                w.setRigidICPParams(p);
                // Runs on the worker thread, inside the engine's callback.
                QObject::connect(
                    &w, &RegistrationWorker::rigidICPIterationFinished, &w,
                    [](const RigidICPResult&) { throw std::bad_alloc(); }, Qt::DirectConnection);
            },
            "out of memory"},
    };
    for (const Case& c : cases) {
        auto fixed = regtest::cloudOf(shape);
        auto moving = regtest::cloudOf(moved(shape, regtest::pose(5, {0, 0, 1}, {1, 1, 0})));
        PointCloudObject empty;
        auto same = regtest::cloudOf(Points(20, Eigen::Vector3d(1, 2, 3)));
        RegistrationWorker worker;
        c.setUp(worker, fixed.get(), moving.get(), &empty, same.get());
        QSignalSpy failed(&worker, &RegistrationWorker::registrationFailed);
        QSignalSpy icpDone(&worker, &RegistrationWorker::regICPFinished);
        QSignalSpy cpdDone(&worker, &RegistrationWorker::regCPDFinished);
        worker.start();
        finish(worker);
        ASSERT_EQ(failed.count(), 1) << c.name;
        const QString text = failed.at(0).at(0).toString();
        EXPECT_FALSE(text.isEmpty()) << c.name;
        if (*c.text) {
            EXPECT_EQ(text.toStdString(), c.text) << c.name;
        }
        EXPECT_EQ(icpDone.count() + cpdDone.count(), 0) << c.name;
        EXPECT_EQ(worker.getRigidICPResult().points.rows(), 0) << c.name;
        EXPECT_EQ(worker.getRigidCPDResult().points.rows(), 0) << c.name;
        EXPECT_EQ(worker.getAffineCPDResult().points.rows(), 0) << c.name;
    }
}

// The run reads copies made when the block is handed over: the caller's objects may change or
// go away during the run.
TEST(RegistrationWorker, RunReadsCopiesMadeAtHandOver)
{
    // Points 12 apart moved by less than 6: every nearest neighbour is the true partner.
    const Points shape = regtest::spacedPoints(60, 50, 12);
    const Eigen::Matrix4d motion = regtest::pose(3, {0, 1, 0}, {1, 0.5, -1});
    auto fixed = regtest::cloudOf(moved(shape, motion));
    auto moving = regtest::cloudOf(shape);
    RegistrationWorker worker;
    RigidICPParams p;
    p.fixed = fixed.get();
    p.moving = moving.get();
    p.tolerance = 1e-12;
    p.maxIterations = 200;
    worker.setMode(RegistrationWorker::RigidIcpRun);
    worker.setRigidICPParams(p);
    fixed.reset();
    moving.reset();
    QSignalSpy done(&worker, &RegistrationWorker::regICPFinished);
    worker.start();
    finish(worker);
    ASSERT_EQ(done.count(), 1);
    const RigidICPResult& r = worker.getRigidICPResult();
    EXPECT_LT((r.rotation - motion.topLeftCorner<3, 3>()).norm(), 1e-6);
    EXPECT_LT((r.translation - motion.topRightCorner<3, 1>()).norm(), 1e-6);
}

// A stop request, or deleting the worker, ends a long non-rigid CPD within one iteration:
// the run ends at most one iteration after the request, as a normal end with the record of
// where it stopped. No time is measured; the waits below only catch a hang.
TEST(RegistrationWorker, StopEndsALongRunWithinOneIteration)
{
    const Points sheet = regtest::bigSheet();
    for (bool byDeletion : {false, true}) {
        auto fixed = regtest::cloudOf(sheet);
        auto moving = regtest::cloudOf(moved(sheet, regtest::pose(3, {1, 1, 0}, {2, 1, 0})));
        auto worker = std::make_unique<RegistrationWorker>();
        worker->setMode(RegistrationWorker::CpdRun);
        CPDParams p = cpdSettings(fixed.get(), moving.get(), 2);
        p.maxIterations = 999;
        p.tolerance = 0.0;
        p.lowRank = true;
        p.useFgt = true;
        worker->setCPDParams(p);
        std::atomic<int> iterations {0};
        QObject::connect(
            worker.get(), &RegistrationWorker::nonrigidCPDIterationFinished, worker.get(),
            [&iterations](const cpd::NonrigidResult&) { ++iterations; }, Qt::DirectConnection);
        QSignalSpy finished(worker.get(), &RegistrationWorker::regCPDFinished);
        QSignalSpy failed(worker.get(), &RegistrationWorker::registrationFailed);
        worker->start();
        QElapsedTimer guard;
        guard.start();
        while (iterations.load() < 2 && guard.elapsed() < 120000)
            QThread::msleep(5);
        ASSERT_GE(iterations.load(), 2) << "the run never got going";
        ASSERT_TRUE(worker->isRunning()) << "the run ended before it could be stopped";
        const int atStop = iterations.load();
        if (byDeletion) {
            worker.reset(); // requests the stop and waits
            EXPECT_LE(iterations.load() - atStop, 1) << "deletion";
            continue;
        }
        worker->requestStop();
        ASSERT_TRUE(worker->wait(120000)) << "the stopped run hangs";
        QCoreApplication::processEvents();
        EXPECT_LE(iterations.load() - atStop, 1) << "stop request";
        EXPECT_EQ(failed.count(), 0);
        ASSERT_EQ(finished.count(), 1) << "a stopped run ends as a normal one";
        EXPECT_EQ(int(worker->getNonrigidCPDResult().iterations), iterations.load());
        EXPECT_EQ(worker->getNonrigidCPDResult().points.rows(), Eigen::Index(sheet.size()));
    }
}

// A stop requested after set-up and before the thread starts is honoured; the next setMode
// clears it.
TEST(RegistrationWorker, StopBeforeStartIsHonouredOnce)
{
    const Points shape = smoothSurface(8, 5.0);
    auto fixed = regtest::cloudOf(moved(shape, regtest::pose(5, {0, 1, 0}, {3, 0, -2})));
    auto moving = regtest::cloudOf(shape);
    RegistrationWorker worker;
    RigidICPParams p;
    p.fixed = fixed.get();
    p.moving = moving.get();
    QSignalSpy iterations(&worker, &RegistrationWorker::rigidICPIterationFinished);
    worker.setMode(RegistrationWorker::RigidIcpRun);
    worker.setRigidICPParams(p);
    worker.requestStop();
    worker.start();
    finish(worker);
    EXPECT_EQ(iterations.count(), 0);
    worker.setMode(RegistrationWorker::RigidIcpRun);
    worker.setRigidICPParams(p);
    worker.start();
    finish(worker);
    EXPECT_GT(iterations.count(), 0);
}

// The copies of a run's objects are freed once the run has ended, whatever its kind and
// outcome; its record stays. A finished signal of an earlier run that arrives after the next
// hand-over leaves the new copies alone.
TEST(RegistrationWorker, CopiesAreFreedOnceTheRunHasEnded)
{
    const Points shape = smoothSurface(8, 5.0);
    auto fixed = regtest::cloudOf(moved(shape, regtest::pose(5, {0, 1, 0}, {3, 0, -2})));
    auto moving = regtest::cloudOf(shape);
    PointCloudObject empty;
    ICOSphere fixedSphere, movingSphere;
    fixedSphere.generateSphere(50.f, 1);
    movingSphere.generateSphere(50.f, 1);
    movingSphere.setPos(Eigen::Vector3d(1, 0, 0));
    struct Case
    {
        const char* name;
        std::function<void(RegistrationWorker&)> setUp;
        std::function<Eigen::Index(RegistrationWorker&)> recordRows; // rows of the run's record
    };
    const Case cases[] = {
        {"rigid ICP",
            [&](RegistrationWorker& w) {
                RigidICPParams p;
                p.fixed = fixed.get();
                p.moving = moving.get();
                w.setMode(RegistrationWorker::RigidIcpRun);
                w.setRigidICPParams(p);
            },
            [](RegistrationWorker& w) { return w.getRigidICPResult().points.rows(); }},
        {"non-rigid ICP",
            [&](RegistrationWorker& w) {
                NonrigidICPParams p;
                p.fixed = &fixedSphere;
                p.moving = &movingSphere;
                p.stiffness = {10.0};
                p.maxIterations = 2;
                w.setMode(RegistrationWorker::NonrigidIcpRun);
                w.setNonrigidICPParams(p);
            },
            [](RegistrationWorker& w) { return w.getNonrigidICPResult().points.rows(); }},
        {"affine CPD",
            [&](RegistrationWorker& w) {
                CPDParams p = cpdSettings(fixed.get(), moving.get(), 1);
                p.maxIterations = 5;
                w.setMode(RegistrationWorker::CpdRun);
                w.setCPDParams(p);
            },
            [](RegistrationWorker& w) { return w.getAffineCPDResult().points.rows(); }},
        {"refused CPD",
            [&](RegistrationWorker& w) {
                w.setMode(RegistrationWorker::CpdRun);
                w.setCPDParams(cpdSettings(&empty, moving.get(), 0));
            },
            nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationWorker worker;
        c.setUp(worker);
        ASSERT_TRUE(worker.holdsCopies());
        worker.start();
        finish(worker);
        EXPECT_FALSE(worker.holdsCopies());
        EXPECT_EQ(worker.getCPDParams().fixed, nullptr);
        EXPECT_EQ(worker.getCPDParams().moving, nullptr);
        if (c.recordRows) {
            EXPECT_GT(c.recordRows(worker), 0) << "the record went with the copies";
        }
    }

    // The first run's end is still queued when the second run's objects are handed over.
    RegistrationWorker worker;
    cases[0].setUp(worker);
    worker.start();
    ASSERT_TRUE(worker.wait(120000));
    cases[2].setUp(worker);
    QCoreApplication::processEvents();
    EXPECT_TRUE(worker.holdsCopies()) << "the earlier run's end freed the next run's copies";
    QSignalSpy done(&worker, &RegistrationWorker::regCPDFinished);
    worker.start();
    finish(worker);
    EXPECT_EQ(done.count(), 1);
    EXPECT_FALSE(worker.holdsCopies());
}

namespace {

// A worker running rigid ICP that is stuck in the gate; `deleted` is set when it goes.
RegistrationWorker* stuckWorker(PointSetObject* fixed, PointSetObject* moving, bool& deleted)
{
    auto* worker = new RegistrationWorker;
    QObject::connect(worker, &QObject::destroyed, [&deleted] { deleted = true; });
    RigidICPParams p;
    p.fixed = fixed;
    p.moving = moving;
    p.normalized = true;
    worker->setMode(RegistrationWorker::RigidIcpRun);
    worker->setRigidICPParams(p);
    worker->start();
    return worker;
}

} // namespace

// A worker let go while its engine is inside a call that cannot be interrupted: adopt() returns
// at once, the worker is deleted once its thread has finished (by the event loop, or by
// waitForAll at the end), and nothing is left over. An idle worker goes at once.
TEST(EndedRuns, LetGoWorkersAreDeletedOnceTheirThreadHasFinished)
{
    const Points shape = smoothSurface(8, 5.0);
    auto moving = regtest::cloudOf(moved(shape, regtest::pose(4, {0, 0, 1}, {1, 0, 0})));
    for (const bool byEventLoop : {true, false}) {
        SCOPED_TRACE(byEventLoop ? "event loop" : "waitForAll");
        auto gate = std::make_shared<Gate>();
        auto fixed = stuckCloud(shape, gate);
        bool deleted = false;
        RegistrationWorker* worker = stuckWorker(fixed.get(), moving.get(), deleted);
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->entered.load(); }, 120000)) << "the run never got stuck";
        fixed.reset(); // the run reads its own copies
        EndedRuns::adopt(worker);
        EXPECT_FALSE(gate->left.load()) << "adopt waited for the engine";
        EXPECT_EQ(EndedRuns::pending(), 1);
        QCoreApplication::processEvents();
        EXPECT_FALSE(deleted) << "deleted while its thread runs";
        if (byEventLoop) {
            gate->release();
            EXPECT_TRUE(QTest::qWaitFor([&] { return deleted; }, 120000));
        } else {
            std::thread opener([gate] {
                QThread::msleep(50);
                gate->release();
            });
            EndedRuns::waitForAll();
            opener.join();
            EXPECT_TRUE(deleted);
            EXPECT_TRUE(gate->left.load());
        }
        EXPECT_EQ(EndedRuns::pending(), 0);
    }

    bool deleted = false;
    auto* idle = new RegistrationWorker;
    QObject::connect(idle, &QObject::destroyed, [&deleted] { deleted = true; });
    EndedRuns::adopt(idle);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(EndedRuns::pending(), 0);
}

// Quitting while a run let go is stuck: the event loop ends at once, the process waits for the
// run when the application object goes, deletes its worker and exits cleanly (the address
// checker of the sanitised build watches the process too).
TEST(EndedRuns, QuittingWaitsForTheRunOnlyAtTheEnd)
{
    QProcess probe;
    probe.start(QStringLiteral(ENDED_RUNS_EXIT_PROBE), QStringList());
    ASSERT_TRUE(probe.waitForFinished(180000)) << "the process did not end";
    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(probe.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
    EXPECT_TRUE(lines.contains("event loop ended, run pending")) << lines.join(" | ").toStdString();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.last(), "worker deleted") << lines.join(" | ").toStdString();
    EXPECT_LT(lines.indexOf("gate opened"), lines.indexOf("worker deleted"));
    EXPECT_GE(lines.indexOf("gate opened"), 0);
}
