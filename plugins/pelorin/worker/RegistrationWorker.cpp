/*
 * Runs one registration per start on a QThread, reading only clones of the scene's objects. Each
 * setter copies its parameter block and swaps in detached clones that the worker owns. run() picks
 * a branch by `mode` and holds a StopScope for the engine's lifetime, so requestStop() from any
 * thread reaches whichever engine is live. A run stores its record and emits the finished signal,
 * or emits one registrationFailed instead. The queued finished signal then calls releaseCopies()
 * on the GUI thread, guarded by copiesRead so that copies made for a later run survive.
 */
#include "RegistrationWorker.h"

#include "NonrigidICPTransform.h"
#include "RigidICPTransform.h"
#include "cpd/Affine.h"
#include "cpd/Nonrigid.h"
#include "cpd/Rigid.h"

#include "robotics/registration/PoseRegistration.h"
#include "scene/pointsets/PointSetObject.h"

#include <cmath>
#include <exception>
#include <new>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace {

// A copy of `object` that no transform node moves, posed with the object's model matrix now.
std::unique_ptr<PointSetObject> detachedCopy(PointSetObject* object)
{
    // A null object gives a null copy, so the stored block then holds null as well; the CPD branch
    // reports that as "No fixed or moving point set."
    if (!object)
        return nullptr;
    std::unique_ptr<PointSetObject> copy(object->clone());
    if (!copy)
        return nullptr;
    // The pose is read from the original, which may still hang on a transform node, and is written
    // onto the copy once the copy is detached, so the copy stays where the object was seen at that
    // moment.
    const Eigen::Matrix4d pose = object->getModelMatrix();
    copy->setTransformObject(nullptr);
    copy->setMatrix(pose);
    return copy;
}

// Vertex positions mapped by the upper 3x4 block of M, one row per vertex.
cpd::Matrix verticesOf(PointSetObject* object, const Eigen::Matrix4d& M)
{
    const unsigned n = object->getNumOfPoints();
    const float* data = object->getData();
    const int stride = object->getStride();
    cpd::Matrix out(n, 3);
    // An object without data yields an empty 0 x 3 set rather than n uninitialised rows.
    if (!data)
        return cpd::Matrix(0, 3);
    const Eigen::Matrix3d R = M.topLeftCorner<3, 3>();
    const Eigen::Vector3d t = M.topRightCorner<3, 1>();
    for (unsigned i = 0; i < n; ++i) {
        // The stride counts floats, and the first three floats of each vertex are its position:
        // with stride 6, vertex 2 starts at data + 12.
        const float* v = data + size_t(i) * size_t(stride);
        out.row(i) = (R * Eigen::Vector3d(v[0], v[1], v[2]) + t).transpose();
    }
    return out;
}

} // namespace

RegistrationWorker::RegistrationWorker(QObject* parent)
    : QThread(parent)
{
    qRegisterMetaType<RigidICPResult>("RigidICPResult");
    qRegisterMetaType<NonrigidICPResult>("NonrigidICPResult");
    qRegisterMetaType<cpd::RigidResult>("cpd::RigidResult");
    qRegisterMetaType<cpd::AffineResult>("cpd::AffineResult");
    qRegisterMetaType<cpd::NonrigidResult>("cpd::NonrigidResult");
    // Queued: the worker lives on the GUI thread, where the copies are made and deleted.
    connect(this, &QThread::finished, this, &RegistrationWorker::releaseCopies, Qt::QueuedConnection);
}

RegistrationWorker::~RegistrationWorker()
{
    // The stop comes before the wait; otherwise wait() would block until the whole run ended by
    // itself.
    requestStop();
    wait();
}

void RegistrationWorker::setMode(Mode m)
{
    mode = m;
    // The flag is cleared under the mutex because requestStop() may run on another thread. A stop
    // aimed at an earlier run is dropped here, while one made after this call is kept for the
    // coming run.
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = false;
}

namespace {

// Stores `p` with its fixed and moving objects replaced by detached copies kept in `fixed` and
// `moving`.
template <class Params>
void storeWithCopies(
    const Params& p, Params& stored, std::unique_ptr<PointSetObject>& fixed, std::unique_ptr<PointSetObject>& moving)
{
    // Assigning into the unique_ptrs deletes the copies this block held before, which is why the
    // setters must not be called during a run.
    stored = p;
    fixed = detachedCopy(p.fixed);
    moving = detachedCopy(p.moving);
    stored.fixed = fixed.get();
    stored.moving = moving.get();
}

} // namespace

void RegistrationWorker::setRigidICPParams(const RigidICPParams& p)
{
    storeWithCopies(p, rigidICPParams, rigidICPFixed, rigidICPMoving);
    // Cleared so that a queued finished signal from an earlier run does not delete these fresh
    // copies.
    copiesRead = false;
}

void RegistrationWorker::setNonrigidICPParams(const NonrigidICPParams& p)
{
    storeWithCopies(p, nonrigidICPParams, nonrigidICPFixed, nonrigidICPMoving);
    copiesRead = false;
}

void RegistrationWorker::setCPDParams(const CPDParams& p)
{
    storeWithCopies(p, cpdParams, cpdFixed, cpdMoving);
    copiesRead = false;
}

bool RegistrationWorker::holdsCopies() const
{
    return rigidICPFixed || rigidICPMoving || nonrigidICPFixed || nonrigidICPMoving || cpdFixed || cpdMoving;
}

void RegistrationWorker::releaseCopies()
{
    // Does nothing while the thread still runs, or when no run has read the current copies yet.
    if (isRunning() || !copiesRead)
        return;
    copiesRead = false;
    // The stored blocks are cleared before the copies are deleted, so they never point at freed
    // objects.
    rigidICPParams.fixed = rigidICPParams.moving = nullptr;
    nonrigidICPParams.fixed = nonrigidICPParams.moving = nullptr;
    cpdParams.fixed = cpdParams.moving = nullptr;
    rigidICPFixed.reset();
    rigidICPMoving.reset();
    nonrigidICPFixed.reset();
    nonrigidICPMoving.reset();
    cpdFixed.reset();
    cpdMoving.reset();
}

void RegistrationWorker::requestStop()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    stopRequested = true;
    // Runs under the same mutex that withStop and clearStop take, so it only calls a callback
    // whose engine is still alive.
    if (stopCurrent)
        stopCurrent();
}

RegistrationWorker::StopScope::StopScope(RegistrationWorker& w, const std::function<void()>& stop)
    : worker(w)
{
    worker.withStop(stop);
}

RegistrationWorker::StopScope::~StopScope() { worker.clearStop(); }

void RegistrationWorker::withStop(const std::function<void()>& stop)
{
    std::lock_guard<std::mutex> lock(stopMutex);
    stopCurrent = stop;
    // A stop requested before the engine existed reaches it at once.
    if (stopRequested)
        stop();
}

void RegistrationWorker::clearStop()
{
    std::lock_guard<std::mutex> lock(stopMutex);
    stopCurrent = nullptr;
}

void RegistrationWorker::run()
{
    // Nothing may leave a thread's run(): Qt would end the process. Every failure becomes one
    // registrationFailed signal instead.
    copiesRead = true;
    std::string failure;
    try {
        if (mode == RigidIcpRun) {
            RigidICPTransform transform;
            transform.callbacks.push_back([this](const RigidICPResult& r) { emit rigidICPIterationFinished(r); });
            transform.params = rigidICPParams;
            StopScope scope(*this, [&transform] { transform.stopRequested.store(1); });
            // The reference points into `transform`; it is copied into the stored record before
            // `transform` goes out of scope.
            const RigidICPResult& result = transform.run();
            failure = transform.failure();
            // An empty failure text means success, and only then is the stored record replaced.
            if (failure.empty()) {
                rigidICPResult = result;
                emit regICPFinished();
            }
        } else if (mode == NonrigidIcpRun) {
            NonrigidICPTransform transform;
            transform.callbacks.push_back([this](const NonrigidICPResult& r) { emit nonrigidICPIterationFinished(r); });
            transform.params = nonrigidICPParams;
            StopScope scope(*this, [&transform] { transform.stopRequested.store(1); });
            const NonrigidICPResult& result = transform.run();
            failure = transform.failure();
            if (failure.empty()) {
                nonrigidICPResult = result;
                emit regICPFinished();
            }
        } else if (mode == CpdRun) {
            // Cleared because the member outlives runs and runCPD only ever sets it.
            cpdFailure.clear();
            runCPD();
            failure = cpdFailure;
        } else {
            // NoRun leaves at once: no signal and no trim.
            return;
        }
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty())
            failure = "unknown error";
    } catch (...) {
        failure = "unknown error";
    }
    // Every way to fail ends in this one signal, emitted in place of the finished one.
    if (!failure.empty())
        emit registrationFailed(QString::fromStdString(failure));
#ifdef __GLIBC__
    // What the run freed (a non-rigid factorisation: hundreds of megabytes) would otherwise stay
    // resident in this thread's allocator arena after the run, ended or let go, is over.
    malloc_trim(0);
#endif
}

void RegistrationWorker::runCPD()
{
    PointSetObject* fixedObject = cpdParams.fixed;
    PointSetObject* movingObject = cpdParams.moving;
    if (!fixedObject || !movingObject) {
        cpdFailure = "No fixed or moving point set.";
        return;
    }
    // nearestResidual needs the fixed copy's kd-tree after the engine has run.
    fixedObject->buildKDTree();
    // T maps the moving copy's coordinates into the fixed copy's own frame, in which the engine
    // registers both sets.
    const Eigen::Matrix4d T = inverseT(fixedObject->getModelMatrix()) * movingObject->getModelMatrix();
    const Matrix moving = verticesOf(movingObject, T);
    const Matrix fixed = verticesOf(fixedObject, Eigen::Matrix4d::Identity());
    switch (cpdParams.type) {
    case CPDParams::Rigid:
        runRigidCPD(fixed, moving, T, cpdParams);
        break;
    case CPDParams::Affine:
        runAffineCPD(fixed, moving, T, cpdParams);
        break;
    case CPDParams::Nonrigid:
        runNonrigidCPD(fixed, moving, T, cpdParams);
        break;
    }
    // A runner that failed has already set cpdFailure, so the finished signal comes only on
    // success.
    if (cpdFailure.empty())
        emit regCPDFinished();
}

template <class Engine> void RegistrationWorker::configureCpd(Engine& engine, const CPDParams& settings)
{
    // A non-positive setting becomes 0 instead of wrapping round to a huge unsigned count.
    engine.maxIterations = settings.maxIterations > 0 ? std::uint64_t(settings.maxIterations) : 0u;
    engine.normalized = true;
    engine.outlierWeight = settings.outlierWeight;
    engine.sigma2 = settings.sigma2;
    engine.tolerance = settings.tolerance;
    if (settings.useFgt) {
        auto fgt = std::make_unique<cpd::GaussTransformFgt>();
        fgt->breakpoint = settings.breakpoint;
        fgt->epsilon = 1e-8;
        fgt->method = settings.fgtMethod;
        engine.gaussTransform = std::move(fgt);
    } else {
        engine.gaussTransform = std::make_unique<cpd::GaussTransformDirect>();
    }
}

double RegistrationWorker::nearestResidual(const Matrix& points, PointSetObject* fixed)
{
    const int count = int(points.rows());
    // An empty set returns 0 and so avoids dividing by zero.
    if (count <= 0)
        return 0.0;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double q[3] = {points(i, 0), points(i, 1), points(i, 2)};
        double nearest[3], d2 = 0.0;
        fixed->findNNPoint(q, nearest, d2);
        sum += d2;
    }
    // For squared distances 1 and 9 this gives sqrt(10 / 2) ≈ 2.236.
    return std::sqrt(sum / double(count));
}

void RegistrationWorker::runRigidCPD(
    const Matrix& fixed, const Matrix& moving, const Eigen::Matrix4d& T, const CPDParams& settings)
{
    cpd::Rigid engine;
    configureCpd(engine, settings);
    // Reflections are excluded, so the rotation found is a proper one.
    engine.allowReflection = false;
    engine.scale = settings.scale;
    engine.callbacks.push_back([this](const cpd::RigidResult& r) { emit rigidCPDIterationFinished(r); });
    cpd::RigidResult result;
    {
        StopScope scope(*this, [&engine] { engine.requestStop(); });
        result = engine.run(fixed, moving);
    }
    if (!engine.failure().empty()) {
        cpdFailure = engine.failure();
        return;
    }
    // The residual is measured on the engine's points, which are already in the fixed copy's frame
    // and need no folding.
    result.residual = nearestResidual(result.points, settings.fixed);
    // The engine registered the points after T; fold T in so that the record maps the moving
    // object's own coordinates: s·R·(T_R·v + T_t) + t.
    const Eigen::Matrix3d R = result.rotation;
    result.rotation = R * T.topLeftCorner<3, 3>();
    // For instance, scale 2, R = I, T's translation (1, 0, 0) and the engine's t (0, 1, 0) give
    // the translation (2, 1, 0).
    result.translation = result.scale * R * T.topRightCorner<3, 1>() + result.translation;
    rigidCPDResult = result;
}

void RegistrationWorker::runAffineCPD(
    const Matrix& fixed, const Matrix& moving, const Eigen::Matrix4d& T, const CPDParams& settings)
{
    cpd::Affine engine;
    configureCpd(engine, settings);
    engine.linkedScaling = false;
    engine.callbacks.push_back([this](const cpd::AffineResult& r) { emit affineCPDIterationFinished(r); });
    cpd::AffineResult result;
    {
        StopScope scope(*this, [&engine] { engine.requestStop(); });
        result = engine.run(fixed, moving);
    }
    if (!engine.failure().empty()) {
        cpdFailure = engine.failure();
        return;
    }
    result.residual = nearestResidual(result.points, settings.fixed);
    const Eigen::Matrix3d B = result.matrix;
    // As for rigid: B·(T_R·v + T_t) + t, so that the record maps the moving object's own
    // coordinates.
    result.matrix = B * T.topLeftCorner<3, 3>();
    result.translation = B * T.topRightCorner<3, 1>() + result.translation;
    affineCPDResult = result;
}

void RegistrationWorker::runNonrigidCPD(
    const Matrix& fixed, const Matrix& moving, const Eigen::Matrix4d&, const CPDParams& settings)
{
    cpd::Nonrigid engine;
    configureCpd(engine, settings);
    engine.linkedScaling = false;
    engine.beta = settings.beta;
    engine.lambda = settings.lambda;
    engine.lowRank = settings.lowRank;
    engine.callbacks.push_back([this](const cpd::NonrigidResult& r) { emit nonrigidCPDIterationFinished(r); });
    cpd::NonrigidResult result;
    {
        StopScope scope(*this, [&engine] { engine.requestStop(); });
        result = engine.run(fixed, moving);
    }
    if (!engine.failure().empty()) {
        cpdFailure = engine.failure();
        return;
    }
    // Here T is not folded into the record; it keeps the engine's displaced points as they come
    // out.
    result.residual = nearestResidual(result.points, settings.fixed);
    nonrigidCPDResult = result;
}
