#include "scene/loaders/IOWorkerThread.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/ErrorLines.h"
#include "scene/loaders/ProgressDialogs.h"

#include <QCoreApplication>

#include "itkMacro.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace {

std::mutex& registryMutex()
{
    static std::mutex m;
    return m;
}

std::vector<IOWorkerThread*>& registry()
{
    static std::vector<IOWorkerThread*> threads;
    return threads;
}

} // namespace

IOWorkerThread::IOWorkerThread(QObject* parent)
    : QThread(parent)
{
    showTimer_.setSingleShot(true);
    // A coarse timer may fire a twentieth early: the pace is a bound.
    showTimer_.setTimerType(Qt::PreciseTimer);
    connect(&showTimer_, &QTimer::timeout, this, &IOWorkerThread::showNow);
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        registry().push_back(this);
    }
    // Safety net for quitting: the event loop's end comes before the log window and the
    // Scene are destroyed, so no loader is left writing into them.
    static QPointer<QCoreApplication> watched;
    QCoreApplication* app = QCoreApplication::instance();
    if (app && watched != app && QThread::currentThread() == app->thread()) {
        watched = app;
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, &IOWorkerThread::stopAllLoaders);
    }
}

IOWorkerThread::~IOWorkerThread()
{
    {
        std::lock_guard<std::mutex> lock(registryMutex());
        auto& threads = registry();
        threads.erase(std::remove(threads.begin(), threads.end(), this), threads.end());
    }
    // A QThread destroyed while it runs ends the process.
    stopAndWait();
}

void IOWorkerThread::stopAndWait()
{
    if (isRunning() && QThread::currentThread() != this) {
        requestStop();
        wait();
    }
}

void IOWorkerThread::reportProgress(unsigned percent)
{
    percent = std::min(percent, 100u);
    emit finishedStep(percent);
    latestStep_ = percent;
    // One showing on its way at a time: whatever the reports, the GUI thread gets one event
    // for each it has handled.
    if (!showing_.exchange(true))
        QMetaObject::invokeMethod(this, &IOWorkerThread::showLatest, Qt::QueuedConnection);
}

void IOWorkerThread::showLatest()
{
    const qint64 since = lastShown_.isValid() ? lastShown_.elapsed() : qint64(kShownStepMs);
    if (since >= kShownStepMs)
        showNow();
    else
        showTimer_.start(int(kShownStepMs - since));
}

void IOWorkerThread::showNow()
{
    // Cleared before the value is read: a report after this line sends another showing.
    showing_ = false;
    lastShown_.start();
    emit shownStep(latestStep_.load());
}

bool IOWorkerThread::stopRequested() const { return stop_.load(); }

void IOWorkerThread::voxelsInHand(const VolumeImagePointer& image) { emit voxelsRead(image); }

void IOWorkerThread::requestStop()
{
    stop_ = true;
    requestInterruption();
}

void IOWorkerThread::stopAllLoaders()
{
    // The lock is held while waiting: the workers never take it, and a thread object can
    // only be unlisted by its destructor, which must not run while we wait on it.
    std::lock_guard<std::mutex> lock(registryMutex());
    QThread* self = QThread::currentThread();
    for (IOWorkerThread* t : registry()) {
        if (t != self)
            t->requestStop();
    }
    for (IOWorkerThread* t : registry()) {
        if (t != self)
            t->wait();
    }
}

void IOWorkerThread::setProgressDialog(QProgressDialog* dialog)
{
    ProgressDialogs& dialogs = progressDialogs();
    if (dialog && !dialogs.asObject) {
        LOG << "Loader progress: no progress dialogs in this program";
        dialog = nullptr;
    }
    dialog_ = dialog;
    dialogObject_ = dialog ? dialogs.asObject(dialog) : nullptr;
}

QProgressDialog* IOWorkerThread::getProgressDialog() const { return dialogObject_ ? dialog_ : nullptr; }

void IOWorkerThread::startLoading(Scene* scene, QProgressDialog* dialog)
{
    setScene(scene);
    setProgressDialog(dialog);
    connect(this, &QThread::finished, this, &QObject::deleteLater);
    if (QObject* shown = dialogObject_.data()) {
        connect(this, &QThread::finished, shown, &QObject::deleteLater);
        if (auto follow = progressDialogs().follow)
            follow(*this, dialog_);
    }
    start(QThread::InheritPriority);
}

QProgressDialog* IOWorkerThread::createProgressDialog(const QString& label)
{
    if (auto create = progressDialogs().create)
        return create(label);
    LOG << QStringLiteral("%1: no progress dialogs in this program").arg(label);
    return nullptr;
}

int IOWorkerThread::loaderCount()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    return static_cast<int>(registry().size());
}

void IOWorkerThread::handOver(QObject* obj)
{
    if (obj && QCoreApplication::instance())
        obj->moveToThread(QCoreApplication::instance()->thread());
}

void IOWorkerThread::run()
{
    // An exception leaving run() would end the process; the readers catch what they expect,
    // this is the last line for what they do not.
    try {
        load();
    } catch (const itk::ExceptionObject& e) {
        volio::logItkException(e);
    } catch (const std::bad_alloc&) {
        LOG << "Loading stopped: not enough memory";
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Loading stopped: %1").arg(libraryMessage(e));
    } catch (...) {
        LOG << "Loading stopped: unknown error";
    }
}
