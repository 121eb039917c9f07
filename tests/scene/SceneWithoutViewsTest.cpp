// The scene's own targets linked alone: no views, no dialogs, no widget or GL library. The
// program is linked from the scene's object libraries only (tests/scene/CMakeLists.txt), so a
// scene file that starts calling into the views, the tools or scene/ui makes this program
// fail to link; the cases below check that such a program still loads files, and that the
// drawing and dialog entries it lacks are skipped cleanly.
#include "LoaderTestSupport.h"
#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "scene/loaders/ModelLoader.h"
#include "scene/pointsets/MeshObject.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

using namespace loadertest;

namespace {

QString at(const QString& name) { return QDir::current().absoluteFilePath(name); }

// The shared objects mapped into this process.
std::string mappedFiles()
{
    std::ifstream maps("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>());
}

} // namespace

TEST(SceneWithoutViews, NoWidgetGlOrWorkstationLibraryIsLoaded)
{
    const std::string maps = mappedFiles();
    ASSERT_NE(maps.find("libQt5Core"), std::string::npos) << "reading /proc/self/maps failed";
    for (const char* library : {"libQt5Widgets", "libQt5Gui", "libQt5OpenGL", "libGL.so", "libGLX", "libOpenGL",
             "libGLEW", "libglut", "libTarvex"})
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
}

TEST(SceneWithoutViews, TheModelLoaderReadsFilesIntoTheSceneWithoutAProgressDialog)
{
    // The volume comes from nibabel, so the spacing and size are checked against another
    // writer than ours.
    runPython("import sys, numpy as np, nibabel as nib\n"
              "img = nib.Nifti1Image(np.arange(24, dtype=np.int16).reshape(4, 3, 2), np.diag([1.5, 2.0, 2.5, 1.0]))\n"
              "nib.save(img, sys.argv[1])\n",
        {at("volume.nii.gz")});
    writeText(at("triangle.tm"), "3\n0 0 0 0 0 1 1 1 1\n1 0 0 0 0 1 1 1 1\n0 1 0 0 0 1 1 1 1\n0 1 2\n");

    LogCapture log;
    Scene scene;
    const size_t before = scene.getPolyDataCollection().size();
    QPointer<ModelIOWorkerThread> thread = createModelLoader({at("volume.nii.gz"), at("triangle.tm")});
    QObject::connect(thread, &ModelIOWorkerThread::readVolume, &scene, &Scene::addVolume);
    QObject::connect(thread, &ModelIOWorkerThread::readPointSetObject, &scene,
        qOverload<PointSetObject*, bool>(&Scene::addPolyData));
    // Without scene/ui there is no dialog to show: the loader runs without one.
    QProgressDialog* dialog = IOWorkerThread::createProgressDialog(modelLoadLabel());
    EXPECT_EQ(dialog, nullptr);
    thread->startLoading(&scene, dialog);
    EXPECT_EQ(thread->getProgressDialog(), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 120000)) << log.dump();
    QCoreApplication::sendPostedEvents();

    ASSERT_EQ(scene.getVolumeCollection().size(), 1u) << log.dump();
    const VolumeObject* volume = scene.getVolumeCollection().front();
    const unsigned dims[3] = {4, 3, 2};
    const double spacing[3] = {1.5, 2.0, 2.5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(volume->getDims()[i], dims[i]) << "axis " << i;
        EXPECT_DOUBLE_EQ(volume->getSpacing()[i], spacing[i]) << "axis " << i;
    }
    ASSERT_EQ(scene.getPolyDataCollection().size(), before + 1) << log.dump();
    auto* mesh = qobject_cast<MeshObject*>(scene.getPolyDataCollection().back());
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->getNumOfPoints(), 3u);
    EXPECT_EQ(mesh->getNumOfIndice(), 3u);
    EXPECT_EQ(log.count(QStringLiteral("no progress dialogs in this program")), 1) << log.dump();
}

TEST(SceneWithoutViews, ItemsDrawNothingAndDialogsOnlyLogWithoutTheirTables)
{
    LogCapture log;
    Scene scene;
    // The global frame and the cursor are the Scene's own items; with no views in the program
    // their drawing entries are empty and drawing them does nothing.
    for (PointSetObject* item : scene.getPolyDataCollection())
        for (int pass = 0; pass < 3; ++pass)
            item->render(nullptr, pass);
    for (AnnotationObject* item : scene.getAnnotationCollection())
        item->drawSelf(nullptr);

    scene.loadModel();
    scene.loadDicomData();
    EXPECT_EQ(log.count(QStringLiteral("no file dialogs in this program")), 2) << log.dump();
    EXPECT_EQ(IOWorkerThread::loaderCount(), 0);
}
