// The loader thread base and the two progress adapters: progress arithmetic, stop requests
// reaching the libraries' readers, nothing escaping run(), the registry of running loaders.
#include "LoaderTestSupport.h"

#include "scene/io/ProgressCommands.h"
#include "scene/loaders/IOWorkerThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QProgressDialog>
#include <QSignalSpy>
#include <QTimer>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageSeriesReader.h"
#include "vtkNew.h"
#include "vtkPolyDataAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>

using loadertest::LogCapture;

namespace {

// A loader whose reading is a given function.
class FunctionLoader : public IOWorkerThread
{
public:
    explicit FunctionLoader(std::function<void(FunctionLoader&)> body)
        : body(std::move(body))
    { }
    ~FunctionLoader() override { stopAndWait(); }

protected:
    void load() override { body(*this); }

private:
    std::function<void(FunctionLoader&)> body;
};

template <typename F> bool spinUntil(F done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

using ShortImage = itk::Image<short, 3>;

} // namespace

TEST(ProgressPercent, TruncatesToWholePercentsWithinRange)
{
    struct Case
    {
        double progress;
        unsigned percent;
    };
    const Case cases[] = {
        {0.505, 50},
        {0.0, 0},
        {1.0, 100},
        {0.999, 99},
        {0.29, 29},
        {double(0.29f), 29},
        {0.01, 1},
        {-0.5, 0},
        {1.5, 100},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(progressPercent(c.progress), c.percent) << c.progress;
}

TEST(ItkProgressCommand, ReaderProgressBecomesFinishedStepOfTheThread)
{
    FunctionLoader thread([](FunctionLoader&) {});
    QSignalSpy steps(&thread, &IOWorkerThread::finishedStep);
    auto command = itkProgressCommand::New();
    command->setMonitor(&thread);

    auto fileReader = itk::ImageFileReader<ShortImage>::New();
    fileReader->AddObserver(itk::ProgressEvent(), command);
    fileReader->UpdateProgress(0.505f);
    auto seriesReader = itk::ImageSeriesReader<ShortImage>::New();
    seriesReader->AddObserver(itk::ProgressEvent(), command);
    seriesReader->UpdateProgress(1.0f);
    // Other events of the same reader do not count.
    fileReader->AddObserver(itk::StartEvent(), command);
    fileReader->InvokeEvent(itk::StartEvent());

    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[0].at(0).toUInt(), 50u);
    EXPECT_EQ(steps[1].at(0).toUInt(), 100u);
    EXPECT_FALSE(seriesReader->GetAbortGenerateData());

    // A stop request reaches the reader at its next progress report.
    thread.requestStop();
    seriesReader->UpdateProgress(0.25f);
    EXPECT_TRUE(seriesReader->GetAbortGenerateData());
}

TEST(VtkProgressCommand, AlgorithmProgressBecomesFinishedStepAndStopAborts)
{
    FunctionLoader thread([](FunctionLoader&) {});
    QSignalSpy steps(&thread, &IOWorkerThread::finishedStep);
    vtkNew<vtkProgressCommand> command;
    command->setMonitor(&thread);
    vtkNew<vtkPolyDataAlgorithm> algorithm;
    algorithm->AddObserver(vtkCommand::ProgressEvent, command, 0.0f);
    algorithm->UpdateProgress(0.505);
    ASSERT_EQ(steps.size(), 1);
    EXPECT_EQ(steps[0].at(0).toUInt(), 50u);
    EXPECT_FALSE(algorithm->GetAbortExecute());

    thread.requestStop();
    algorithm->UpdateProgress(0.75);
    ASSERT_EQ(steps.size(), 2);
    EXPECT_EQ(steps[1].at(0).toUInt(), 75u);
    EXPECT_TRUE(algorithm->GetAbortExecute());
}

TEST(IOWorkerThread, NothingEscapesRunAndEachFailureIsOneLogLine)
{
    LogCapture log;
    struct Case
    {
        const char* name;
        std::function<void()> fail;
        const char* line;
    };
    const Case cases[] = {
        {"itk", [] { itkGenericExceptionMacro(<< "broken\nvolume"); }, "ExceptionObject caught !"},
        {"memory", [] { throw std::bad_alloc(); }, "Loading stopped: not enough memory"},
        {"std", [] { throw std::runtime_error("odd header"); }, "Loading stopped: odd header"},
        {"other", [] { throw 42; }, "Loading stopped: unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = log.lines().size();
        FunctionLoader thread([&](FunctionLoader&) { c.fail(); });
        QSignalSpy finished(&thread, &QThread::finished);
        thread.start();
        ASSERT_TRUE(thread.wait(30000));
        ASSERT_TRUE(spinUntil([&] { return log.lines().size() > before; }));
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].startsWith(QString::fromLatin1(c.line))) << added[0].toStdString();
        EXPECT_FALSE(added[0].contains(QLatin1Char('\n')));
        EXPECT_EQ(finished.size(), 1);
    }
}

TEST(IOWorkerThread, StartLoadingShowsTheDialogAndBothGoWhenTheThreadEnds)
{
    QPointer<QProgressDialog> dialog = IOWorkerThread::createProgressDialog(QStringLiteral("Reading Model Data..."));
    auto* thread = new FunctionLoader([](FunctionLoader& self) {
        self.reportProgress(0);
        self.reportProgress(42);
        self.reportProgress(250); // out of range: shown as 100
    });
    QPointer<FunctionLoader> alive = thread;
    QSignalSpy steps(thread, &IOWorkerThread::finishedStep);
    thread->startLoading(nullptr, dialog);
    EXPECT_EQ(thread->getProgressDialog(), dialog.data());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Reading Model Data..."));
    ASSERT_TRUE(spinUntil([&] { return alive.isNull() && dialog.isNull(); }));
    ASSERT_EQ(steps.size(), 3);
    EXPECT_EQ(steps[2].at(0).toUInt(), 100u);
}

// A loader that reports without pause for a second (0 and 1 by turns, as a reader program
// may write them, then 37) freezes nothing: the dialog is shown the latest value at most once
// every kShownStepMs, whatever the reports, so a 100 ms timer of the GUI thread keeps its time
// (within 2 s, a bound a loaded machine keeps), and the value last reported is the one shown
// in the end.
TEST(IOWorkerThread, AFloodOfReportsReachesTheDialogPacedAndEndsAtTheLastValue)
{
    QPointer<QProgressDialog> dialog = IOWorkerThread::createProgressDialog(QStringLiteral("Reading DICOM Data..."));
    std::atomic<bool> release {false};
    std::atomic<long> reports {0};
    auto* thread = new FunctionLoader([&](FunctionLoader& self) {
        QElapsedTimer flood;
        flood.start();
        long n = 0;
        while (flood.elapsed() < 1000) {
            for (int i = 0; i < 1000; ++i, ++n)
                self.reportProgress(unsigned(n % 2));
        }
        self.reportProgress(37);
        reports = n + 1;
        while (!release && !self.stopRequested())
            QThread::msleep(2);
    });
    QPointer<FunctionLoader> alive = thread;
    QSignalSpy shown(thread, &IOWorkerThread::shownStep);
    qint64 latest = 0;
    QElapsedTimer clock;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    qint64 lastTick = 0;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        latest = std::max(latest, clock.elapsed() - lastTick - 100);
        lastTick = clock.elapsed();
    });
    clock.start();
    ticks.start(100);
    thread->startLoading(nullptr, dialog);
    const bool flooded = spinUntil([&] { return reports > 0; });
    // The showing of 37 may wait for the pace.
    const bool settled = spinUntil([&] { return !shown.isEmpty() && shown.back().at(0).toUInt() == 37u; });
    const qint64 took = clock.elapsed();
    ticks.stop();
    ASSERT_TRUE(flooded);
    ASSERT_TRUE(settled) << shown.size() << " shown";
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->value(), 37);
    EXPECT_GT(reports.load(), 10000);
    // One showing at once, then one for each step of the pace at most (the pace's timer is a
    // precise one), and one for the value that came while the last step ran.
    EXPECT_LE(shown.size(), took / IOWorkerThread::kShownStepMs + 2) << took << " ms";
    EXPECT_LT(latest, 2000);
    release = true;
    ASSERT_TRUE(spinUntil([&] { return alive.isNull() && dialog.isNull(); }));
}

TEST(IOWorkerThread, StopAllLoadersStopsAndWaitsForEveryRunningLoader)
{
    std::vector<QPointer<FunctionLoader>> threads;
    std::atomic<int> stoppedCleanly {0};
    for (int n = 0; n < 3; ++n) {
        auto* t = new FunctionLoader([&](FunctionLoader& self) {
            while (!self.stopRequested())
                QThread::msleep(2);
            ++stoppedCleanly;
        });
        t->startLoading(nullptr, nullptr);
        threads.emplace_back(t);
    }
    EXPECT_EQ(IOWorkerThread::loaderCount(), 3);
    IOWorkerThread::stopAllLoaders();
    EXPECT_EQ(stoppedCleanly.load(), 3);
    for (const auto& t : threads) {
        ASSERT_FALSE(t.isNull());
        EXPECT_TRUE(t->isFinished());
    }
    ASSERT_TRUE(spinUntil([] { return IOWorkerThread::loaderCount() == 0; }));
}

TEST(IOWorkerThread, DeletingARunningLoaderStopsItFirst)
{
    std::atomic<bool> sawStop {false};
    auto* t = new FunctionLoader([&](FunctionLoader& self) {
        while (!self.stopRequested())
            QThread::msleep(2);
        sawStop = true;
    });
    t->start();
    QThread::msleep(20);
    delete t; // would end the process if the thread were still running
    EXPECT_TRUE(sawStop);
    EXPECT_EQ(IOWorkerThread::loaderCount(), 0);
}

TEST(IOWorkerThread, TheEndOfTheEventLoopStopsRunningLoaders)
{
    std::atomic<bool> sawStop {false};
    auto* t = new FunctionLoader([&](FunctionLoader& self) {
        while (!self.stopRequested())
            QThread::msleep(2);
        sawStop = true;
    });
    QPointer<FunctionLoader> alive = t;
    t->startLoading(nullptr, nullptr);
    // What QCoreApplication::exec does when it returns.
    ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    EXPECT_TRUE(sawStop);
    EXPECT_TRUE(t->isFinished());
    ASSERT_TRUE(spinUntil([&] { return alive.isNull(); }));
}
