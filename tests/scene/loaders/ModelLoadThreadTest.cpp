// The model loader on its thread: objects reach the receiver on the GUI thread, in file
// order, through the worker's signals; a file that fails does not stop the batch; the thread
// and its progress dialog delete themselves; a stop request ends the batch; the file dialog
// remembers its folder.
#include "LoaderTestSupport.h"
#include "support/DialogAnswer.h"

#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/ModelReaders.h"
#include "scene/loaders/ModelLoader.h"
#include "scene/ui/LoadDialogs.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointSetObject.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QProgressDialog>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using loadertest::LogCapture;
using loadertest::runPython;
using loadertest::writeText;
using tarvex::test::answerOpenDialog;
using tarvex::test::OpenDialogSeen;

namespace {

// Stands in for the Scene: the three add operations the loader connects to. Records where and
// in which order objects arrive and takes ownership as the Scene would.
class FakeScene : public QObject
{
public:
    struct Arrival
    {
        QString name;
        QString type;
        bool onGuiThread;  // the add operation ran on the GUI thread
        bool objectIsOurs; // the object belonged to the GUI thread when it arrived
        bool reset;
    };

    void addVolume(VolumeObject* v) { take(v, true); }
    void addPolyData(PointSetObject* p, bool reset) { take(p, reset); }
    void addSceneObject(SceneObject* o) { take(o, true); }

    QStringList names() const
    {
        QStringList out;
        for (const Arrival& a : arrivals)
            out << a.name;
        return out;
    }

    std::vector<Arrival> arrivals;
    std::vector<std::unique_ptr<SceneObject>> owned;

private:
    void take(SceneObject* o, bool reset)
    {
        QThread* gui = QCoreApplication::instance()->thread();
        arrivals.push_back({QString::fromUtf8(o->getName()), QString::fromLatin1(o->getType()),
            QThread::currentThread() == gui, o->thread() == gui, reset});
        owned.emplace_back(o);
    }
};

std::string binarySTL()
{
    std::string s(80, '\0');
    const uint32_t count = 1;
    s.append(reinterpret_cast<const char*>(&count), 4);
    const float facet[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    s.append(reinterpret_cast<const char*>(facet), sizeof facet);
    s.append(2, '\0');
    return s;
}

class ModelLoad : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("load"));
    QString at(const char* name) const { return dir + QLatin1Char('/') + QString::fromLatin1(name); }

    // a.nii.gz (nibabel), b.stl, c.xyz (unsupported), d.txt, e.hdr (malformed), f.tm, g.png (Qt).
    QStringList mixedBatch() const
    {
        runPython("import sys, numpy as np, nibabel as nib\n"
                  "nib.save(nib.Nifti1Image(np.ones((2, 2, 2), np.int16), np.eye(4)), sys.argv[1])\n",
            {at("a.nii.gz")});
        writeText(at("b.stl"), binarySTL());
        writeText(at("c.xyz"), "1 2 3\n");
        writeText(at("d.txt"), "1 2 3\n4 5 6\n");
        writeText(at("e.hdr"), "4 3\n");
        writeText(at("f.tm"), "3\n0 0 0 0 0 1 1 1 1\n1 0 0 0 0 1 1 1 1\n0 1 0 0 0 1 1 1 1\n0 1 2\n");
        QImage picture(4, 2, QImage::Format_RGB888);
        picture.fill(QColor(10, 20, 30));
        EXPECT_TRUE(picture.save(at("g.png")));
        return {at("a.nii.gz"), at("b.stl"), at("c.xyz"), at("d.txt"), at("e.hdr"), at("f.tm"), at("g.png")};
    }
};

} // namespace

TEST_F(ModelLoad, ObjectsArriveOnTheGuiThreadInFileOrderAndTheLoaderCleansUp)
{
    const QStringList files = mixedBatch();
    FakeScene scene;
    QPointer<ModelIOWorkerThread> thread = startModelLoad(&scene, files);
    ASSERT_TRUE(thread);
    QPointer<QProgressDialog> dialog = thread->getProgressDialog();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->labelText(), QStringLiteral("Reading Model Data..."));
    EXPECT_TRUE(dialog->isModal());

    ASSERT_TRUE(QTest::qWaitFor([&] { return thread.isNull() && dialog.isNull(); }, 120000));

    EXPECT_EQ(scene.names(), (QStringList {"a", "b", "d", "f", "g"})) << log.dump();
    const char* types[] = {"Volume", "Mesh", "PCL", "Mesh", "Image2D"};
    ASSERT_EQ(scene.arrivals.size(), 5u);
    for (size_t i = 0; i < scene.arrivals.size(); ++i) {
        const FakeScene::Arrival& a = scene.arrivals[i];
        SCOPED_TRACE(a.name.toStdString());
        EXPECT_EQ(a.type, QString::fromLatin1(types[i]));
        EXPECT_TRUE(a.onGuiThread);
        EXPECT_TRUE(a.objectIsOurs);
        EXPECT_TRUE(a.reset);
    }
    // One line for each file that could not be used, naming it among the files chosen together,
    // none for the others.
    EXPECT_EQ(log.count(QStringLiteral("Unsupported File")), 1) << log.dump();
    EXPECT_EQ(log.count(QStringLiteral("Unsupported File: \"%1\"").arg(at("c.xyz"))), 1) << log.dump();
    EXPECT_EQ(log.count(QStringLiteral("Cannot read raw volume header")), 1) << log.dump();
    EXPECT_EQ(log.lines().size(), 2) << log.dump();
}

TEST_F(ModelLoad, EveryFileStartsAtZeroAndTheBatchEndsAtOneHundred)
{
    const QStringList files = mixedBatch();
    FakeScene scene;
    std::vector<unsigned> progress;
    ModelIOWorkerThread* thread = createModelLoader(files);
    QPointer<ModelIOWorkerThread> alive = thread;
    QObject::connect(thread, &ModelIOWorkerThread::readVolume, &scene, &FakeScene::addVolume);
    QObject::connect(thread, &ModelIOWorkerThread::readPointSetObject, &scene, &FakeScene::addPolyData);
    QObject::connect(thread, &ModelIOWorkerThread::readSceneObject, &scene, &FakeScene::addSceneObject);
    QObject::connect(thread, &IOWorkerThread::finishedStep, &scene, [&](unsigned p) { progress.push_back(p); });
    thread->startLoading(nullptr, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 120000));

    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0u);
    EXPECT_EQ(progress.back(), 100u);
    // Each of the seven files begins at 0 (the unsupported and the malformed one report no more).
    EXPECT_GE(std::count(progress.begin(), progress.end(), 0u), 7);
    EXPECT_EQ(scene.arrivals.size(), 5u);
}

// Holds the loader inside one file of its batch: when the `nth` file starts (its progress 0,
// reported on the loader's own thread) the loader waits there until it has been asked to stop,
// and only then reads the file on. (A pipe no longer serves: it is refused before it is opened.)
class HeldRead
{
public:
    HeldRead(IOWorkerThread* loader, int nth)
    {
        QObject::connect(
            loader, &IOWorkerThread::finishedStep, loader,
            [this, loader, nth](unsigned progress) {
                if (progress != 0 || ++starts != nth)
                    return;
                reached.set_value();
                while (!loader->stopRequested())
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            },
            Qt::DirectConnection);
    }
    // Returns once the loader is held.
    void waitUntilHeld() { reached.get_future().wait(); }

private:
    int starts = 0; // only the loader's thread counts
    std::promise<void> reached;
};

TEST_F(ModelLoad, AStopRequestDropsTheCurrentObjectAndEndsTheBatchWithOneLine)
{
    writeText(at("held.txt"), "1 2 3\n");
    writeText(at("d.txt"), "1 2 3\n");
    FakeScene scene;
    ModelIOWorkerThread* thread = createModelLoader({at("held.txt"), at("d.txt")});
    QPointer<ModelIOWorkerThread> alive = thread;
    QObject::connect(thread, &ModelIOWorkerThread::readPointSetObject, &scene, &FakeScene::addPolyData);
    HeldRead held(thread, 1);
    thread->startLoading(nullptr, nullptr);
    held.waitUntilHeld();
    thread->requestStop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 60000));
    EXPECT_TRUE(scene.arrivals.empty());
    EXPECT_EQ(log.count(QStringLiteral("Reading model files stopped at")), 1) << log.dump();
    EXPECT_EQ(log.lines().size(), 1) << log.dump();
}

TEST_F(ModelLoad, StoppingAllLoadersDuringABatchWaitsForTheThread)
{
    writeText(at("held.txt"), "1 2 3\n");
    writeText(at("d.txt"), "1 2 3\n");
    const int loadersBefore = IOWorkerThread::loaderCount();
    FakeScene scene;
    ModelIOWorkerThread* thread = createModelLoader({at("held.txt"), at("d.txt")});
    QPointer<ModelIOWorkerThread> alive = thread;
    QObject::connect(thread, &ModelIOWorkerThread::readPointSetObject, &scene, &FakeScene::addPolyData);
    HeldRead held(thread, 1);
    thread->startLoading(nullptr, IOWorkerThread::createProgressDialog(modelLoadLabel()));
    held.waitUntilHeld();
    IOWorkerThread::stopAllLoaders();
    EXPECT_TRUE(thread->isFinished());
    QCoreApplication::sendPostedEvents();
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 60000));
    EXPECT_EQ(IOWorkerThread::loaderCount(), loadersBefore);
    EXPECT_TRUE(scene.arrivals.empty());
    EXPECT_EQ(log.count(QStringLiteral("Reading model files stopped at")), 1) << log.dump();
}

// Quitting during a load: the registry stops the loader before it goes, and an object the
// loader had already handed over (still queued) is owned and deleted with the registry
// instead of leaking or arriving at a deleted registry (ASan checks both).
TEST_F(ModelLoad, DeletingTheSceneDuringALoadStopsItAndOwnsWhatArrived)
{
    writeText(at("d.txt"), "1 2 3\n4 5 6\n");
    writeText(at("held.txt"), "1 2 3\n");
    auto* scene = new Scene;
    QPointer<PointSetObject> arrived;
    QObject::connect(scene, &Scene::addPolyDataEvent, [&](PointSetObject* obj, bool) {
        if (obj->getNumOfPoints() == 2)
            arrived = obj;
    });
    // startModelLoad's steps, with the hold in place before the thread starts.
    ModelIOWorkerThread* thread = createModelLoader({at("d.txt"), at("held.txt")});
    QObject::connect(
        thread, &ModelIOWorkerThread::readPointSetObject, scene, qOverload<PointSetObject*, bool>(&Scene::addPolyData));
    HeldRead held(thread, 2);
    thread->startLoading(scene, IOWorkerThread::createProgressDialog(modelLoadLabel()));
    QPointer<ModelIOWorkerThread> alive = thread;
    held.waitUntilHeld(); // d.txt has been handed over; its add is still queued
    delete scene;
    EXPECT_TRUE(thread->isFinished());
    EXPECT_TRUE(arrived.isNull()); // it reached the registry and went with it
    ASSERT_TRUE(QTest::qWaitFor([&] { return alive.isNull(); }, 60000));
}

TEST_F(ModelLoad, NothingToLoadStartsNothing)
{
    const int loadersBefore = IOWorkerThread::loaderCount();
    FakeScene scene;
    EXPECT_EQ(startModelLoad(&scene, QStringList()), nullptr);
    EXPECT_EQ(IOWorkerThread::loaderCount(), loadersBefore);
}

TEST_F(ModelLoad, FileDialogStartsInTheLastFolderAndStoresTheChosenOne)
{
    const QString start = loadertest::freshFolder(QStringLiteral("start"));
    writeText(at("d.txt"), "1 2 3\n");
    writeText(at("c.xyz"), "1 2 3\n");
    QSettings().setValue("last_directory", start);

    OpenDialogSeen seen;
    answerOpenDialog(QString(), QString(), &seen);
    EXPECT_TRUE(chooseModelFiles().isEmpty());
    EXPECT_EQ(seen.directory, start);
    EXPECT_EQ(seen.filters, QStringList {modelFileFilter()});
    EXPECT_EQ(modelFileFilter(), QStringLiteral("Data Files (*.vtk *.stl *.tm *.urdf *.txt *.rgb *.path "
                                                "*.nii *.mhd *.nii.gz *.hdr *.png *.jpg *.tif)"));
    EXPECT_TRUE(seen.existingFiles);
    EXPECT_TRUE(seen.detail);
    EXPECT_EQ(QSettings().value("last_directory").toString(), start); // cancelled: unchanged

    // Two files typed as the dialog takes them, in another folder.
    answerOpenDialog(dir, QStringLiteral("\"d.txt\" \"c.xyz\""), &seen);
    const QStringList chosen = chooseModelFiles();
    EXPECT_EQ(chosen.size(), 2);
    EXPECT_TRUE(chosen.contains(at("d.txt")));
    EXPECT_TRUE(chosen.contains(at("c.xyz")));
    EXPECT_EQ(QSettings().value("last_directory").toString(), dir);

    // Stored even when nothing chosen will load.
    QSettings().setValue("last_directory", start);
    answerOpenDialog(dir, QStringLiteral("c.xyz"), &seen);
    EXPECT_EQ(chooseModelFiles(), QStringList {at("c.xyz")});
    EXPECT_EQ(QSettings().value("last_directory").toString(), dir);

    // A full path typed while the dialog still shows the start folder: the file's folder counts.
    QSettings().setValue("last_directory", start);
    answerOpenDialog(start, at("c.xyz"), &seen);
    EXPECT_EQ(chooseModelFiles(), QStringList {at("c.xyz")});
    EXPECT_EQ(QSettings().value("last_directory").toString(), dir);
}

// The open dialog lists a file when its filter matches the name, in any letter case; every file
// it lists, chosen there, must open (these all hold what their names say), named by the file
// name without its extension. A name the loader does not read must not be listed.
TEST_F(ModelLoad, EveryFileTheOpenDialogListsOpensUnderItsName)
{
    // A folder the dialog has not shown before, so that its model reads it once it is opened.
    const QString listedFolder = loadertest::freshFolder(QStringLiteral("listed"));
    QSettings().setValue("last_directory", loadertest::freshFolder(QStringLiteral("start")));
    const auto listedFile = [&](const char* name) {
        return listedFolder + QLatin1Char('/') + QString::fromLatin1(name);
    };
    runPython("import sys, numpy as np, nibabel as nib\n"
              "nib.save(nib.Nifti1Image(np.ones((2, 2, 2), np.int16), np.eye(4)), sys.argv[1])\n",
        {listedFile("CT_0.8mm.nii.gz")});
    writeText(listedFile("sphere.v2.stl"), binarySTL());
    writeText(listedFile("SPHERE2.VTK"),
        "# vtk DataFile Version 3.0\ntriangle\nASCII\nDATASET POLYDATA\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
        "POLYGONS 1 4\n3 0 1 2\n");
    writeText(listedFile("scan.MHD"),
        "ObjectType = Image\nNDims = 3\nDimSize = 2 2 1\nElementType = MET_SHORT\nElementDataFile = scan.raw\n");
    writeText(listedFile("scan.raw"), std::string(8, '\1'));
    writeText(listedFile("a.b.c.txt"), "1 2 3\n4 5 6\n");
    writeText(listedFile("x.volume"), "1 2 3\n");
    writeText(listedFile("c.xyz"), "1 2 3\n");

    QStringList listed;
    tarvex::test::answerNextFileDialog([&](QFileDialog* dialog) {
        auto* model = dialog->findChild<QFileSystemModel*>();
        ASSERT_TRUE(model);
        bool loaded = false;
        const QMetaObject::Connection watch = QObject::connect(model, &QFileSystemModel::directoryLoaded, dialog,
            [&](const QString& path) { loaded = loaded || QDir(path) == QDir(listedFolder); });
        dialog->setDirectory(listedFolder);
        EXPECT_TRUE(QTest::qWaitFor([&] { return loaded; }, 30000));
        QObject::disconnect(watch);
        const QModelIndex folder = model->index(listedFolder);
        for (int row = 0; row < model->rowCount(folder); ++row)
            listed << model->fileName(model->index(row, 0, folder));
        QStringList quoted;
        for (const QString& name : listed)
            quoted << QLatin1Char('"') + name + QLatin1Char('"');
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(quoted.join(QLatin1Char(' ')));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const QStringList chosen = chooseModelFiles();
    const std::map<QString, QString> names = {{"CT_0.8mm.nii.gz", "CT_0.8mm"}, {"SPHERE2.VTK", "SPHERE2"},
        {"a.b.c.txt", "a.b.c"}, {"scan.MHD", "scan"}, {"sphere.v2.stl", "sphere.v2"}};
    listed.sort();
    QStringList expected;
    for (const auto& n : names)
        expected << n.first;
    EXPECT_EQ(listed, expected);
    ASSERT_EQ(chosen.size(), listed.size());
    for (const QString& file : chosen) {
        SCOPED_TRACE(file.toStdString());
        const int before = log.lines().size();
        std::unique_ptr<SceneObject> object = readModelFile(file);
        ASSERT_TRUE(object) << log.dump();
        const auto name = names.find(QFileInfo(file).fileName());
        ASSERT_NE(name, names.end());
        EXPECT_EQ(QString::fromUtf8(object->getName()), name->second);
        EXPECT_EQ(log.lines().size(), before) << log.dump();
    }
}

TEST_F(ModelLoad, DicomDialogTakesTheFolderOfATypedFullPath)
{
    const QString start = loadertest::freshFolder(QStringLiteral("dicom-start"));
    const QString series = loadertest::freshFolder(QStringLiteral("dicom-series"));
    writeText(series + QStringLiteral("/slice1.dcm"), "not really DICOM");
    QSettings().setValue("last_directory", start);

    OpenDialogSeen seen;
    answerOpenDialog(start, series + QStringLiteral("/slice1.dcm"), &seen);
    EXPECT_EQ(chooseDicomFolder(), series);
    EXPECT_EQ(seen.directory, start);
    EXPECT_EQ(QSettings().value("last_directory").toString(), series);
}
