#pragma once

#include "CPDParams.h"
#include "ICPRecords.h"
#include "cpd/CpdTransform.h"

#include <QMetaType>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class PointSetObject;

Q_DECLARE_METATYPE(RigidICPResult)
Q_DECLARE_METATYPE(NonrigidICPResult)
Q_DECLARE_METATYPE(cpd::RigidResult)
Q_DECLARE_METATYPE(cpd::AffineResult)
Q_DECLARE_METATYPE(cpd::NonrigidResult)

// The thread on which the shape-matching module runs one registration per start: rigid ICP,
// coherent point drift of the CPD block's type or non-rigid ICP; NoRun runs nothing and signals
// nothing.
//
// Calling order (GUI thread, never while running): setMode, the setter of that mode's block,
// start(). Each setter copies the block and replaces its fixed and moving objects with copies
// owned by the worker, made there and then: detached from any transform node and posed with the
// object's model matrix of that moment. The run reads only these copies (the fixed copy gets the
// kd-tree), so the scene's objects may be drawn, edited or deleted meanwhile; the stored blocks
// and getCPDParams() therefore point at the copies, not at the caller's objects.
//
// The copies live until the run that read them has ended: when the finished signal of the
// thread reaches the worker on the GUI thread (after the run's own signals), every copy is
// deleted and the stored blocks' objects become null; holdsCopies() tells. A setter called
// before that makes new copies, which are kept for their own run.
//
// Signals, all emitted from the worker thread (queued to receivers on the GUI thread):
//  - an iteration signal after every iteration, with a copy of the record (not denormalised);
//  - at a normal end (also after requestStop()) the stored record of the kind is replaced and
//    regICPFinished or regCPDFinished follows;
//  - when the engine refuses or ends the run with a failure text, or anything is thrown (the
//    engines' Gauss transform errors, allocation), registrationFailed(text) is emitted instead
//    of the finished signal and the stored record is left as it was. Texts: the engine's
//    failure text, the exception's what(), or "out of memory".
//
// Stopping: requestStop() may be called from any thread; the running engine ends within its
// loops (see the engines), at the latest before its next iteration, except inside a library
// call that cannot be interrupted. A request made after setMode and before the run starts is
// honoured; setMode clears the previous one. The destructor requests a stop and waits for the
// thread without a time limit: a caller that must not wait hands a running worker to
// EndedRuns instead of deleting it.
class RegistrationWorker : public QThread
{
    Q_OBJECT
public:
    using Matrix = cpd::Matrix;

    // What a start runs.
    enum Mode
    {
        NoRun = 0,
        RigidIcpRun = 1,
        CpdRun = 2,
        NonrigidIcpRun = 3
    };

    // Registers the meta-types "RigidICPResult", "NonrigidICPResult", "cpd::RigidResult",
    // "cpd::AffineResult" and "cpd::NonrigidResult", in this order.
    explicit RegistrationWorker(QObject* parent = nullptr);
    ~RegistrationWorker() override;

    void setMode(Mode m);
    void setRigidICPParams(const RigidICPParams& p);
    void setNonrigidICPParams(const NonrigidICPParams& p);
    void setCPDParams(const CPDParams& p);

    RigidICPResult& getRigidICPResult() { return rigidICPResult; }
    NonrigidICPResult& getNonrigidICPResult() { return nonrigidICPResult; }
    cpd::RigidResult& getRigidCPDResult() { return rigidCPDResult; }
    cpd::AffineResult& getAffineCPDResult() { return affineCPDResult; }
    cpd::NonrigidResult& getNonrigidCPDResult() { return nonrigidCPDResult; }
    CPDParams& getCPDParams() { return cpdParams; }

    // Thread-safe; see the class comment.
    void requestStop();

    // Whether the worker still holds copies of objects (GUI thread).
    bool holdsCopies() const;

    // The CPD branch of run() and its runners (worker thread). fixed: the fixed copy's vertices
    // in its own coordinates; moving: the moving vertices mapped into them by initialTransform.
    // The runners throw what the engines throw and report refusals through the failure text.
    void runCPD();
    void runRigidCPD(
        const Matrix& fixed, const Matrix& moving, const Eigen::Matrix4d& initialTransform, const CPDParams& settings);
    void runAffineCPD(
        const Matrix& fixed, const Matrix& moving, const Eigen::Matrix4d& initialTransform, const CPDParams& settings);
    void runNonrigidCPD(
        const Matrix& fixed, const Matrix& moving, const Eigen::Matrix4d& initialTransform, const CPDParams& settings);

    // Root of the mean squared distance of the rows of `points` to their nearest vertices of
    // `fixed` (whose kd-tree must be built; "no kd-tree" is thrown otherwise). 0 for no rows.
    static double nearestResidual(const Matrix& points, PointSetObject* fixed);

    Mode mode = NoRun;

signals:
    void regICPFinished();
    void regCPDFinished();
    void nonrigidICPIterationFinished(NonrigidICPResult mRet);
    void rigidICPIterationFinished(RigidICPResult mRet);
    void rigidCPDIterationFinished(cpd::RigidResult mRet);
    void affineCPDIterationFinished(cpd::AffineResult mRet);
    void nonrigidCPDIterationFinished(cpd::NonrigidResult mRet);
    void registrationFailed(QString text);

protected:
    void run() override;

private:
    // Installs `stop` as the current stop request for its lifetime, so that requestStop()
    // reaches the engine of the run (a request made before is honoured at once). Declared after
    // the engine, it is gone before the engine is, also when the engine throws.
    struct StopScope
    {
        StopScope(RegistrationWorker& worker, const std::function<void()>& stop);
        ~StopScope();
        RegistrationWorker& worker;
    };
    void withStop(const std::function<void()>& stop);
    void clearStop();
    // Deletes the copies once the run that read them is over (GUI thread, on `finished`).
    void releaseCopies();
    template <class Engine> void configureCpd(Engine& engine, const CPDParams& settings);

    RigidICPResult rigidICPResult;
    NonrigidICPResult nonrigidICPResult;
    cpd::RigidResult rigidCPDResult;
    cpd::NonrigidResult nonrigidCPDResult;
    cpd::AffineResult affineCPDResult;
    CPDParams cpdParams;
    RigidICPParams rigidICPParams;
    NonrigidICPParams nonrigidICPParams;

    // Detached copies read by the runs, owned here, made and deleted on the GUI thread.
    std::unique_ptr<PointSetObject> rigidICPFixed, rigidICPMoving;
    std::unique_ptr<PointSetObject> nonrigidICPFixed, nonrigidICPMoving;
    std::unique_ptr<PointSetObject> cpdFixed, cpdMoving;
    // Set by run() when it starts, cleared by the setters: the copies have been read by a run
    // (a late finished signal of an earlier run leaves fresh copies alone).
    std::atomic<bool> copiesRead {false};

    // Why the current CPD run failed (worker thread only).
    std::string cpdFailure;

    std::mutex stopMutex;
    bool stopRequested = false;
    std::function<void()> stopCurrent;
};
