#pragma once

#include "TarvexExport.h"
#include "scene/io/LoadMonitor.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QThread>
#include <QTimer>

#include <atomic>

class QProgressDialog;
class Scene;

// Base of the threads that read files and DICOM series so that the interface stays
// responsive (the model loader and DicomIOWorkerThread). A subclass implements load(), which
// runs on the thread, reads through the plain reader functions with the thread as their
// LoadMonitor, and hands every finished object over:
//   1. construct it without parent and fill it (no other thread knows it yet);
//   2. handOver(obj): it now belongs to the GUI thread;
//   3. only then emit its result signal, which the starter connected (automatic, therefore
//      queued) to the Scene's add operation; the Scene owns it once that has run.
// The thread never touches the Scene or a view.
//
// Progress: finishedStep(p), p from 0 to 100 for the current file or series, is emitted on
// the worker thread for every report (each file or series starts with 0). The dialog hears
// shownStep(p) instead, on the GUI thread: the latest value, at most once every
// kShownStepMs and never more than one waiting in the GUI thread's queue, however fast the
// reader reports (a reader program writes its notes as fast as it likes; each repaint of a
// modal dialog costs the window far more). The starter connects it to the dialog's setValue.
//
// Failures: nothing escapes run(). An exception that load() lets through (ITK, std::bad_alloc,
// anything else) is caught on the worker thread and written to the log as one line; the
// thread then finishes normally.
//
// Life span: startLoading() connects finished to the deleteLater of the thread and of the
// dialog, so both go away on the GUI thread once run() has returned. Closing the dialog does
// not stop the thread. Every IOWorkerThread is listed in a process-wide registry from its
// construction to its destruction; stopAllLoaders() asks them all to stop and waits, which
// the Scene does before it and the log go away, so that quitting during a load neither
// crashes nor writes into a log being destroyed. It also runs when the application's event
// loop ends (QCoreApplication::aboutToQuit).
class TARVEX_EXPORT IOWorkerThread : public QThread, public LoadMonitor
{
    Q_OBJECT
public:
    explicit IOWorkerThread(QObject* parent = nullptr);
    // Asks a still running thread to stop and waits for it before going. A subclass whose
    // load() uses its own members calls stopAndWait() in its destructor, before they go.
    ~IOWorkerThread() override;

    // Set by the starter; the thread itself never reads them. The members that touch the
    // progress dialog (from setProgressDialog to createProgressDialog) reach the widget code
    // through the table of scene/loaders/ProgressDialogs.h, so the threads need no widgets.
    void setScene(Scene* scene) { scene_ = scene; }
    Scene* getScene() const { return scene_; }
    void setProgressDialog(QProgressDialog* dialog);
    // Null once the dialog is gone (closed by the user or deleted).
    QProgressDialog* getProgressDialog() const;

    // The common start of a loader, on the GUI thread: keeps the scene and the dialog,
    // connects finished to this thread's and the dialog's deleteLater and finishedStep to the
    // dialog's setValue, shows the dialog and starts the thread with inherited priority.
    // A null dialog is allowed (no progress shown). Returns at once.
    void startLoading(Scene* scene, QProgressDialog* dialog);

    // The modal progress dialog of a loader, without parent: no cancel button, `label`, range
    // 0 to 100, minimum width 300, automatic reset off, deleted when closed. Not shown yet.
    // Null, with a log line, in a program without the dialogs (no scene/ui).
    static QProgressDialog* createProgressDialog(const QString& label);

    // The shortest time between two shownStep signals.
    static constexpr int kShownStepMs = 250;

    // LoadMonitor: emits finishedStep(min(percent, 100)) on the calling thread, and has it shown
    // (shownStep) as soon as the pace allows.
    void reportProgress(unsigned percent) override;
    // True once requestStop() or stopAllLoaders() has been called for this thread (also
    // before it was started; the request is never withdrawn).
    bool stopRequested() const override;
    // LoadMonitor: emits voxelsRead(image) on the calling thread.
    void voxelsInHand(const VolumeImagePointer& image) override;
    // Asks the reader to stop at its next check; returns at once. Any thread.
    void requestStop();

    // Asks every listed loader thread to stop and waits until each has finished (the calling
    // thread itself is skipped). GUI thread. Results that a loader emitted before it stopped
    // may still wait in the event queue: deliver them (QCoreApplication::sendPostedEvents)
    // before their receiver goes, so that their objects are owned like the others.
    static void stopAllLoaders();
    // The number of loader threads that exist now (running or not yet deleted).
    static int loaderCount();

signals:
    void finishedStep(unsigned progress);
    // The progress to show, paced (see above); on the thread this object lives on (the GUI
    // thread, where the starter made it).
    void shownStep(unsigned progress);
    // From the loader thread: a volume's voxels are read and will not change; the volume
    // follows when its CPU gradient is done, or never (LoadMonitor::voxelsInHand). Connect it
    // directly (Scene::announceVolumeVoxels may be called from any thread).
    void voxelsRead(const VolumeImagePointer& image);

protected:
    // The reading itself, on the worker thread.
    virtual void load() = 0;
    // Asks the reader to stop and waits until run() has returned (not from the thread itself).
    void stopAndWait();
    // Moves `obj` (living on this worker thread, without parent) to the application's GUI
    // thread. Call it right before emitting the result signal for `obj`.
    static void handOver(QObject* obj);

private:
    void run() final;
    // On this object's thread: shows the latest value now, or once the pace allows.
    void showLatest();
    void showNow();

    Scene* scene_ = nullptr;
    // The dialog, valid while dialogObject_ (the same object, seen as a QObject) is not null.
    QProgressDialog* dialog_ = nullptr;
    QPointer<QObject> dialogObject_;
    // Not QThread's interruption flag: that one ignores requests before start() and is
    // cleared by it.
    std::atomic<bool> stop_ {false};
    // The latest value reported, and whether a showing of it is on its way (queued or timed):
    // a report while one is on its way only changes the value it will show.
    std::atomic<unsigned> latestStep_ {0};
    std::atomic<bool> showing_ {false};
    QElapsedTimer lastShown_;
    QTimer showTimer_;
};
