/*
 * Implements the Pelorin panel's control flow. The Start buttons read the form into a parameter
 * record, add a clone of the moving object to the scene and start the RegistrationWorker thread.
 * The worker's queued signals come back to the iteration slots, which log a line and redraw the
 * clone, and to the finished slots, which fill the result fields and write the matrix files.
 * runningTab is the shared gate: it names the tab whose run is going, and each slot for worker
 * output returns at once while it is None. endRun, letWorkerGo and makeWorker end a run, replacing
 * a worker that does not stop in time.
 */
#include "PelorinModule.h"

#include "EndedRuns.h"
#include "ResultText.h"

#include "log/Log.h"
#include "robotics/registration/PoseRegistration.h"
#include "scene/Scene.h"
#include "scene/pointsets/PointSetObject.h"
#include "views/editors/NodeSelector.h"
#include "ui_PelorinForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>

#include <cmath>
#include <exception>

namespace {

QString general(double v) { return QString::number(v, 'g', 6); }

// Builds a 4x4 homogeneous matrix with A in the top-left block, t in the right column and 0 0 0 1
// as the bottom row, the form the result files and the matrix text take.
Eigen::Matrix4d homogeneous(const Eigen::Matrix3d& A, const Eigen::Vector3d& t)
{
    Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
    M.topLeftCorner<3, 3>() = A;
    M.topRightCorner<3, 1>() = t;
    return M;
}

} // namespace

PelorinModule::PelorinModule(QWidget* parent)
    : ModuleWidget(parent)
    , ui(std::make_unique<Ui_PelorinModule>())
{
    moduleName = QStringLiteral("Pelorin");
    setupUi();
    makeWorker();

    connect(ui->pushButton_ICPStart, &QPushButton::clicked, this, [this] { startICP(); });
    connect(ui->pushButton_CPDStart, &QPushButton::clicked, this, [this] { startCPD(); });
    connect(ui->pushButton_icp_abort, &QPushButton::clicked, this, [this] { abortICP(); });
    connect(ui->pushButton_cpd_abort, &QPushButton::clicked, this, [this] { abortCPD(); });
    // Connected only if a scene exists at construction; without one, deletions of the fixed object
    // or the clone do not end a run.
    if (scene)
        connect(scene, &Scene::deletePolyDataEvent, this, &PelorinModule::onPolyDataDeleted);
}

PelorinModule::~PelorinModule()
{
    // A run still going is let go, never waited for: closing must not hang on a computation
    // that cannot be interrupted. Its thread ends on its own; nothing of it reaches this module.
    if (worker && worker->isRunning())
        letWorkerGo();
    // After letWorkerGo the pointer is null, so this delete does nothing for a worker that was let
    // go.
    delete worker;
}

void PelorinModule::makeWorker()
{
    // No parent, so the worker is not destroyed with the module and can be handed to EndedRuns
    // while its thread still runs.
    worker = new RegistrationWorker(nullptr);
    connect(worker, &RegistrationWorker::regICPFinished, this, &PelorinModule::regICPFinished);
    connect(worker, &RegistrationWorker::regCPDFinished, this, &PelorinModule::regCPDFinished);
    connect(
        worker, &RegistrationWorker::nonrigidICPIterationFinished, this, &PelorinModule::nonrigidICPIterationFinished);
    connect(worker, &RegistrationWorker::rigidICPIterationFinished, this, &PelorinModule::rigidICPIterationFinished);
    // The three CPD iteration signals carry different record types; each lambda forwards its
    // record to the one template cpdIterationFinished.
    connect(worker, &RegistrationWorker::rigidCPDIterationFinished, this,
        [this](cpd::RigidResult r) { cpdIterationFinished(std::move(r)); });
    connect(worker, &RegistrationWorker::nonrigidCPDIterationFinished, this,
        [this](cpd::NonrigidResult r) { cpdIterationFinished(std::move(r)); });
    connect(worker, &RegistrationWorker::affineCPDIterationFinished, this,
        [this](cpd::AffineResult r) { cpdIterationFinished(std::move(r)); });
    connect(worker, &RegistrationWorker::registrationFailed, this, &PelorinModule::onRegistrationFailed);
}

void PelorinModule::letWorkerGo()
{
    // Disconnected first: from here on the run can queue nothing more for this module.
    disconnect(worker, nullptr, this, nullptr);
    // EndedRuns takes ownership; clearing `worker` keeps the destructor and later calls from
    // touching the abandoned object.
    EndedRuns::adopt(worker);
    worker = nullptr;
}

bool PelorinModule::selectedPair(PointSetObject*& fixed, PointSetObject*& moving) const
{
    // qobject_cast yields null for a selected node that is not a PointSetObject, so such a
    // selection makes the pair invalid and the start returns without a run.
    fixed = qobject_cast<PointSetObject*>(fixedSelector->getCurrentNode());
    moving = qobject_cast<PointSetObject*>(movingSelector->getCurrentNode());
    return fixed && moving;
}

void PelorinModule::addClone(PointSetObject* moving, bool red)
{
    PointSetObject* copy = moving->clone();
    // The pose is read from the moving object itself, so the clone starts where the moving object
    // is in the world.
    const Eigen::Matrix4d pose = moving->getModelMatrix();
    // The iteration results pose the clone like the fixed object; a transform node under the
    // clone would move it a second time.
    copy->setTransformObject(nullptr);
    copy->setMatrix(pose);
    copy->setName((QString::fromUtf8(moving->getName()) + QStringLiteral("_clone")).toUtf8().constData());
    if (red) {
        copy->setVisibility(true);
        copy->setMaterialColor(1.0f, 0.0f, 0.0f);
    }
    // `clone` is a QPointer: it becomes null if the scene deletes the copy, which showOnClone and
    // onRegistrationFailed test before using it.
    clone = copy;
    scene->addPolyData(copy, false);
}

void PelorinModule::startICP()
{
    // Checked before anything else, so a second click during a run neither adds a clone nor
    // replaces the running parameters.
    if (worker->isRunning()) {
        ui->textEdit_icp_info->setText(QStringLiteral("Registration is running!"));
        return;
    }
    // Done before runningTab is set below: a stale end delivered afterwards would pass the
    // runningTab gate and be reported as this run's end.
    deliverEndedRun();
    PointSetObject *fixed = nullptr, *moving = nullptr;
    if (!selectedPair(fixed, moving) || !scene)
        return;
    fixedObject = fixed;
    addClone(moving, true);
    ui->pushButton_ICPStart->setText(QStringLiteral("ICP Running..."));

    // Row 0 of the type combo box is rigid ICP; any other row is non-rigid.
    if (ui->comboBox_icp_type->currentIndex() == 0) {
        RigidICPParams p;
        p.fixed = fixed;
        p.moving = clone;
        p.maxIterations = uint64_t(ui->spinBox_maxiter->value());
        p.tolerance = ui->doubleSpinBox_eps->value();
        p.scale = ui->checkBox_scale->isChecked();
        p.linkedScaling = !ui->checkBox_scale->isChecked();
        p.normalized = ui->checkBox_icp_normalized->isChecked();
        p.levels = 1;
        worker->setMode(RegistrationWorker::RigidIcpRun);
        worker->setRigidICPParams(p);
    } else {
        NonrigidICPParams p;
        p.fixed = fixed;
        p.moving = clone;
        p.maxIterations = uint64_t(ui->spinBox_maxiter->value());
        p.tolerance = ui->doubleSpinBox_eps->value();
        p.normalized = ui->checkBox_icp_normalized->isChecked();
        p.linkedScaling = false;
        // stiffnessSchedule builds the per-level stiffness values from the two stiffness boxes and
        // the level count; the level count passed on is the schedule's actual length, not the
        // box's value.
        p.stiffness = stiffnessSchedule(ui->doubleSpinBox_icp_stiffness0->value(),
            ui->doubleSpinBox_icp_stiffness1->value(), ui->spinBox_icp_levels->value());
        p.levels = int(p.stiffness.size());
        p.landmarkWeight = ui->doubleSpinBox_icp_beta->value();
        p.translationWeight = ui->doubleSpinBox_icp_gamma->value();
        p.matchThreshold = ui->doubleSpinBox_icp_threshold->value();
        worker->setMode(RegistrationWorker::NonrigidIcpRun);
        worker->setNonrigidICPParams(p);
    }
    ui->textEdit_icp_info->setText(QStringLiteral("ICP running!"));
    // Set just before the thread starts so that the first iteration signal already passes the gate
    // in the slots.
    runningTab = Tab::Icp;
    worker->start(QThread::InheritPriority);
}

void PelorinModule::startCPD()
{
    if (worker->isRunning()) {
        ui->textEdit_cpd_info->setText(QStringLiteral("Registration is running!"));
        return;
    }
    deliverEndedRun();
    PointSetObject *fixed = nullptr, *moving = nullptr;
    if (!selectedPair(fixed, moving) || !scene)
        return;
    fixedObject = fixed;
    addClone(moving, false);
    ui->pushButton_CPDStart->setText(QStringLiteral("CPD Running..."));

    CPDParams p;
    p.fixed = fixed;
    p.moving = moving;
    // The combo box's row index is cast straight to CPDParams::Type, so its row order is taken as
    // the enum's order.
    p.type = CPDParams::Type(ui->comboBox_cpd_type->currentIndex());
    p.tolerance = ui->doubleSpinBox_cpd_eps->value();
    p.maxIterations = ui->spinBox_cpd_iter->value();
    p.sigma2 = ui->doubleSpinBox_cpd_sigma2->value();
    p.beta = ui->doubleSpinBox_cpd_beta->value();
    p.lambda = ui->doubleSpinBox_cpd_lambda->value();
    p.outlierWeight = ui->doubleSpinBox_cpd_outlier->value();
    p.scale = ui->checkBox_cpd_scale->isChecked();
    p.useFgt = ui->checkBox_cpd_fgt->isChecked();
    p.lowRank = ui->checkBox_cpd_lra->isChecked();
    p.breakpoint = ui->doubleSpinBox_cpd_bp->value();
    p.fgtMethod = ui->comboBox_cpd_fgt->currentIndex();
    worker->setMode(RegistrationWorker::CpdRun);
    worker->setCPDParams(p);
    runningTab = Tab::Cpd;
    worker->start(QThread::InheritPriority);
    ui->textEdit_cpd_info->setText(QStringLiteral("CPD running!"));
}

void PelorinModule::deliverEndedRun()
{
    // A run that has just ended may still have its last iterations and its end queued; they
    // are shown now, or the new run would take that end for its own.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

bool PelorinModule::endRun()
{
    // Nothing is going: callers leave the tab's text and caption unchanged.
    if (!worker || !worker->isRunning())
        return false;
    worker->requestStop();
    // The engines see the request within their loops; a run still going after this grace is
    // inside a call that cannot be interrupted and is let go, with a new worker for the next.
    if (!worker->wait(kStopGraceMs)) {
        letWorkerGo();
        makeWorker();
    }
    // What the ended run had already queued for this module (iterations, its end) is dropped:
    // the module's only queued connections are the worker's.
    QCoreApplication::removePostedEvents(this, QEvent::MetaCall);
    runningTab = Tab::None;
    return true;
}

void PelorinModule::abortICP()
{
    // Same gate as abortCPD: clicking Abort while idle changes nothing.
    if (!endRun())
        return;
    ui->textEdit_icp_info->setText(QStringLiteral("ICP running abort!"));
    ui->pushButton_ICPStart->setText(QStringLiteral("ICP Start"));
}

void PelorinModule::abortCPD()
{
    if (!endRun())
        return;
    ui->textEdit_cpd_info->setText(QStringLiteral("CPD running abort!"));
    ui->pushButton_CPDStart->setText(QStringLiteral("CPD Start"));
}

void PelorinModule::onPolyDataDeleted(PointSetObject* object)
{
    // Deleting the moving source does not end the run, since the worker works on copies; only the
    // fixed object or the clone, whose matrix and points the slots still write, do.
    if (runningTab == Tab::None || (object != fixedObject.data() && object != clone.data()))
        return;
    // Captured first because endRun resets runningTab, and the tab decides which log and caption
    // get the message.
    const Tab tab = runningTab;
    if (!endRun())
        return;
    const QString text = QStringLiteral("Registration ended: %1 was deleted").arg(QString::fromUtf8(object->getName()));
    LOG << text;
    if (tab == Tab::Icp) {
        ui->textEdit_icp_info->append(text);
        ui->pushButton_ICPStart->setText(QStringLiteral("ICP Start"));
    } else {
        ui->textEdit_cpd_info->append(text);
        ui->pushButton_CPDStart->setText(QStringLiteral("CPD Start"));
    }
}

void PelorinModule::onRegistrationFailed(const QString& text)
{
    // runningTab is reset before the clone is deleted, so that onPolyDataDeleted, if the scene
    // reports that deletion, returns at once instead of trying to end a run.
    const Tab tab = runningTab;
    runningTab = Tab::None;
    LOG << QStringLiteral("Registration failed: %1").arg(text);
    // The clone was added for this run's result; a refused or failed run has none, and each
    // retry would otherwise leave one more clone in the scene.
    if (clone && scene)
        scene->deletePolyData(clone.data());
    if (tab == Tab::Icp) {
        clearIcpFields();
        ui->textEdit_icp_info->append(text);
        ui->pushButton_ICPStart->setText(QStringLiteral("ICP Start"));
    } else if (tab == Tab::Cpd) {
        clearCpdFields();
        ui->textEdit_cpd_info->append(text);
        ui->pushButton_CPDStart->setText(QStringLiteral("CPD Start"));
    }
}

void PelorinModule::clearIcpFields()
{
    // Clears the four ICP result fields so that no earlier run's values appear beside the failure
    // text.
    for (QLineEdit* e : {ui->lineEdit_residual, ui->lineEdit_scale, ui->lineEdit_runtime, ui->lineEdit_icp_iter})
        e->clear();
}

void PelorinModule::clearCpdFields()
{
    for (QLineEdit* e : {ui->lineEdit_cpd_residual, ui->lineEdit_cpd_scale, ui->lineEdit_cpd_time,
             ui->lineEdit_cpd_iter, ui->lineEdit_cpd_sigma2})
        e->clear();
}

void PelorinModule::showOnClone(const Eigen::MatrixXd& points)
{
    if (!fixedObject || !clone)
        return;
    // The pose is set even when the points are then rejected, so the clone still follows the fixed
    // object's current model matrix.
    clone->setMatrix(fixedObject->getModelMatrix());
    // Points are only written when the record has one row per clone point and three columns; any
    // other shape leaves the clone's points as they were.
    if (points.rows() != Eigen::Index(clone->getNumOfPoints()) || points.cols() != 3)
        return;
    try {
        clone->updatePointData(points);
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Registration result not shown: %1").arg(QString::fromUtf8(e.what()));
    }
}

void PelorinModule::rigidICPIterationFinished(RigidICPResult mRet)
{
    if (runningTab == Tab::None)
        return;
    // Logged before denormalize, so the residual shown is the record's own value. Example line:
    // "No. 3 Iteration: time 12 ms, residual 0.00123457".
    ui->textEdit_icp_info->append(QStringLiteral("No. %1 Iteration: time %2 ms, residual %3")
                                      .arg(mRet.iterations)
                                      .arg(mRet.iterationTime)
                                      .arg(general(mRet.residual)));
    mRet.denormalize();
    showOnClone(mRet.points);
}

void PelorinModule::nonrigidICPIterationFinished(NonrigidICPResult mRet)
{
    if (runningTab == Tab::None)
        return;
    // The first number is the stiffness level, the second the iteration within it: "No. 2.7" is
    // iteration 7 of level 2.
    ui->textEdit_icp_info->append(QStringLiteral("No. %1.%2 Iteration: time %3 ms, residual %4")
                                      .arg(mRet.level)
                                      .arg(mRet.iterations)
                                      .arg(mRet.iterationTime)
                                      .arg(general(mRet.residual)));
    mRet.denormalize();
    showOnClone(mRet.points);
}

namespace {

QString cpdLine(const cpd::Result& r)
{
    // The bandwidth is sqrt(2 sigma2) in normalised units: sigma2 = 0.02 gives sqrt(0.04) = 0.2.
    return QStringLiteral("No. %1 Iteration: BandWidth %2, E step time %3 ms, M step time %4 ms, Loss %5")
        .arg(r.iterations)
        .arg(general(std::sqrt(2.0 * r.sigma2)))
        .arg(r.eStepTime)
        .arg(r.mStepTime)
        .arg(general(r.loss));
}

} // namespace

template <class Record> void PelorinModule::cpdIterationFinished(Record record)
{
    if (runningTab == Tab::None)
        return;
    ui->textEdit_cpd_info->append(cpdLine(record));
    // The record is a copy taken by value, so mapping its points back onto the fixed set's
    // coordinates here leaves the worker's own record untouched.
    record.denormalize();
    showOnClone(record.points);
}

bool PelorinModule::writeResult(const QString& file, const Eigen::Matrix4d& M, int digits, QTextEdit* log)
{
    // On failure the text goes both to the application log and to the given tab's log; the caller
    // decides what else to show.
    if (writeMatrixFile(file, M, digits))
        return true;
    const QString text = QStringLiteral("cannot write %1").arg(file);
    LOG << text;
    log->append(text);
    return false;
}

void PelorinModule::regICPFinished()
{
    if (runningTab == Tab::None)
        return;
    runningTab = Tab::None;
    // The result is read from the worker after its end signal; `mode` is the one set at start, so
    // it picks the matching result type.
    if (worker->mode == RegistrationWorker::RigidIcpRun) {
        const RigidICPResult& r = worker->getRigidICPResult();
        ui->lineEdit_residual->setText(general(r.residual));
        ui->lineEdit_scale->setText(general(r.scale));
        ui->lineEdit_runtime->setText(QStringLiteral("%1 ms").arg(r.runtime));
        ui->lineEdit_icp_iter->setText(QString::number(r.iterations));
        const Eigen::Matrix4d M = homogeneous(r.rotation, r.translation);
        const bool written = writeResult(QStringLiteral("icp_matrix.txt"), M, 15, ui->textEdit_icp_info);
        const bool inverseWritten =
            writeResult(QStringLiteral("icp_matrix_inverse.txt"), inverseT(M), 15, ui->textEdit_icp_info);
        // The success line appears only when both the matrix and its inverse were written; the
        // matrix text below is appended either way.
        if (written && inverseWritten)
            ui->textEdit_icp_info->append(QStringLiteral("Results have been writen into icp_matrix.txt"));
        ui->textEdit_icp_info->append(matrixText(M, 6));
    } else if (worker->mode == RegistrationWorker::NonrigidIcpRun) {
        // Non-rigid ICP has no single matrix: only residual, runtime and iteration count are shown
        // and no file is written.
        const NonrigidICPResult& r = worker->getNonrigidICPResult();
        ui->lineEdit_residual->setText(general(r.residual));
        ui->lineEdit_runtime->setText(QStringLiteral("%1 ms").arg(r.runtime));
        ui->lineEdit_icp_iter->setText(QString::number(r.iterations));
    }
    ui->pushButton_ICPStart->setText(QStringLiteral("ICP Start"));
}

void PelorinModule::regCPDFinished()
{
    if (runningTab == Tab::None)
        return;
    runningTab = Tab::None;
    const auto common = [this](const cpd::Result& r) {
        ui->lineEdit_cpd_residual->setText(general(r.residual));
        // Integer division truncates to whole seconds: a runtime of 1999 ms shows as "1 s".
        ui->lineEdit_cpd_time->setText(QStringLiteral("%1 s").arg(r.runtime / 1000));
        ui->lineEdit_cpd_iter->setText(QString::number(r.iterations));
        ui->lineEdit_cpd_sigma2->setText(general(r.sigma2));
    };
    const auto report = [this](const QString& file, const Eigen::Matrix4d& M) {
        if (writeResult(file, M, 6, ui->textEdit_cpd_info))
            ui->textEdit_cpd_info->append(QStringLiteral("Results have been writen into %1").arg(file));
        ui->textEdit_cpd_info->append(matrixText(M, 6));
    };
    // The type is taken from the worker's stored parameters, not from the combo box, which may
    // have been changed during the run.
    const CPDParams::Type type = worker->getCPDParams().type;
    if (type == CPDParams::Rigid) {
        const cpd::RigidResult& r = worker->getRigidCPDResult();
        common(r);
        ui->lineEdit_cpd_scale->setText(general(r.scale));
        report(QStringLiteral("cpd_rigid_matrix.txt"), homogeneous(r.rotation, r.translation));
    } else if (type == CPDParams::Affine) {
        const cpd::AffineResult& r = worker->getAffineCPDResult();
        common(r);
        // The affine matrix carries its scaling inside itself, so the scale field shows 1.
        ui->lineEdit_cpd_scale->setText(QStringLiteral("1"));
        report(QStringLiteral("cpd_affine_matrix.txt"), homogeneous(r.matrix, r.translation));
    } else if (type == CPDParams::Nonrigid) {
        const cpd::NonrigidResult& r = worker->getNonrigidCPDResult();
        common(r);
        // Non-rigid CPD gives no matrix, so nothing is written for it.
        ui->lineEdit_cpd_scale->setText(QStringLiteral("1"));
    }
    ui->pushButton_CPDStart->setText(QStringLiteral("CPD Start"));
}
