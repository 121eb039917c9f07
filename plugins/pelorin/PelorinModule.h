#pragma once

#include "RegistrationWorker.h"
#include "shell/modules/ModuleWidget.h"

#include <QPointer>

#include <memory>

class NodeSelector;
class PointSetObject;
class QTextEdit;
class Ui_PelorinModule;

// The shape-matching panel "Pelorin": registers a moving point set or mesh onto a fixed one by
// rigid or non-rigid ICP (tab "ICP") or rigid, affine or non-rigid coherent point drift (tab
// "CPD") on its RegistrationWorker thread. Every start adds a clone "<moving>_clone" to the
// Scene; each iteration that arrives rewrites the clone's points (in the fixed object's model
// space) and poses it like the fixed object. At the end the result fields are filled and the
// rigid and affine results are written as 4x4 matrices into the working directory
// ("icp_matrix.txt" and "icp_matrix_inverse.txt", 15 digits; "cpd_rigid_matrix.txt",
// "cpd_affine_matrix.txt", 6 digits), the scale shown apart and not folded in.
//
// Runs: one at a time. The worker reads copies of the objects made at Start, so the Scene may
// change freely during a run. A start first shows what a run that has just ended still had
// queued, so no run's signals are taken for another's. Abort and deleting the fixed object or
// the clone ask the run to stop and wait for its thread at most kStopGraceMs; a run still going
// then (inside a call that cannot be interrupted) is let go to EndedRuns, which deletes it once
// its thread has finished, and a fresh worker takes the next start. Destroying the module lets
// a running run go at once. Either way nothing of the ended run reaches the panel or the scene
// afterwards: its queued signals are dropped and its results never read. A run that fails (refused input,
// diverged, an exception on the worker) shows its text in the tab's log, clears the tab's
// result fields, removes its clone from the Scene, writes no file and restores the start
// caption.
//
// The clone is detached from any transform node, so "posed like the fixed object" puts its
// points where the fixed object's are in the world. GUI thread only.
class PelorinModule : public ModuleWidget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ModuleWidget_iid FILE "Pelorin.json")
    Q_INTERFACES(ModuleWidget)
public:
    explicit PelorinModule(QWidget* parent = nullptr);
    // Lets a running registration go (see above), without waiting; deletes an idle worker.
    ~PelorinModule() override;

    // How long Abort and a deletion wait for a stopped run's thread before letting it go.
    static constexpr unsigned long kStopGraceMs = 100;

    void startICP();
    void startCPD();
    void abortICP();
    void abortCPD();

public slots:
    void regICPFinished();
    void regCPDFinished();
    void nonrigidICPIterationFinished(NonrigidICPResult mRet);
    void rigidICPIterationFinished(RigidICPResult mRet);

private:
    enum class Tab
    {
        None,
        Icp,
        Cpd
    };

    void setupUi();
    // One CPD iteration's record: its line in the log and the moved points on the clone.
    template <class Record> void cpdIterationFinished(Record record);
    // The selected fixed and moving point sets, or false (nothing stored) when either is not one.
    bool selectedPair(PointSetObject*& fixed, PointSetObject*& moving) const;
    // A red or plain clone "<moving>_clone", detached, added to the Scene; becomes `clone`.
    void addClone(PointSetObject* moving, bool red);
    // Delivers what a finished run still has queued (before a new start).
    void deliverEndedRun();
    // Asks the worker to stop, waits at most kStopGraceMs, lets a run still going go, drops what
    // the run had queued; true when a run was going.
    bool endRun();
    // A new worker connected to the slots; the old one must be gone or let go.
    void makeWorker();
    // Disconnects the worker from this module and hands it to EndedRuns; `worker` becomes null.
    void letWorkerGo();
    void onRegistrationFailed(const QString& text);
    void onPolyDataDeleted(PointSetObject* object);
    // Shows one iteration's points on the clone (denormalised record points, fixed frame).
    void showOnClone(const Eigen::MatrixXd& points);
    // Writes M to `file`; logs "cannot write <file>" when that fails.
    bool writeResult(const QString& file, const Eigen::Matrix4d& M, int digits, QTextEdit* log);
    void clearIcpFields();
    void clearCpdFields();

    NodeSelector* fixedSelector = nullptr;
    NodeSelector* movingSelector = nullptr;
    QPointer<PointSetObject> fixedObject;
    QPointer<PointSetObject> clone;
    RegistrationWorker* worker = nullptr;
    Tab runningTab = Tab::None; // the tab whose run is going; None: iteration results are dropped

    // The form (PelorinForm.ui): the ICP and CPD settings, buttons and result fields by the
    // object names the tests use.
    std::unique_ptr<Ui_PelorinModule> ui;
};
