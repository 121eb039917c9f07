#include "scene/DicomImport.h"

#include "scene/DicomIOWorkerThread.h"
#include "scene/Scene.h"

#include <QFile>

DicomIOWorkerThread* startDicomImport(Scene* scene, const QString& folder)
{
    auto* thread = new DicomIOWorkerThread();
    QObject::connect(thread, &DicomIOWorkerThread::readVolume, scene, &Scene::addVolume);
    thread->setFolder(QFile::encodeName(folder).toStdString());
    thread->startLoading(scene, createDicomProgressDialog());
    return thread;
}
