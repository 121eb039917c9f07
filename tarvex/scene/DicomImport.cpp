/*
 * Starts a DICOM import. chooseDicomFolder asks for one file and returns its folder, remembered
 * under last_directory. startDicomImport makes a loader thread for that folder, wires its
 * readVolume signal to Scene::addVolume and starts it under a progress dialog.
 */
#include "scene/DicomImport.h"

#include "scene/DicomIOWorkerThread.h"
#include "scene/Scene.h"

#include <QFile>
#include <QFileDialog>
#include <QSettings>

DicomIOWorkerThread* startDicomImport(Scene* scene, const QString& folder)
{
    auto* thread = new DicomIOWorkerThread();
    // Connected before the start, so no volume read by the thread can be emitted before the
    // registry listens.
    QObject::connect(thread, &DicomIOWorkerThread::readVolume, scene, &Scene::addVolume);
    // encodeName gives the path in the local file-system encoding that the loader's std::string
    // path expects.
    thread->setFolder(QFile::encodeName(folder).toStdString());
    thread->startLoading(scene, createDicomProgressDialog());
    return thread;
}

QString chooseDicomFolder()
{
    QSettings settings;
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(settings.value("last_directory").toString());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // The chosen file only points at the folder: every series in it is read.
    const QString folder = dialog.directory().absolutePath();
    settings.setValue("last_directory", folder);
    return folder;
}
