/*
 * Starts a DICOM import and picks the folder to import. startDicomImport wires the thread's
 * volumes to the scene, then starts the thread with its dialog. chooseDicomFolder lets the user
 * pick one file and returns that file's folder.
 */
#include "scene/loaders/DicomImport.h"

#include "scene/loaders/DicomIOWorkerThread.h"
#include "scene/model/Scene.h"
#include "scene/ui/LastDirectory.h"

#include <QFile>
#include <QFileDialog>

DicomIOWorkerThread* startDicomImport(Scene* scene, const QString& folder)
{
    auto* thread = new DicomIOWorkerThread();
    // This is connected before startLoading starts the thread, so no volume is emitted before a
    // receiver is attached.
    QObject::connect(thread, &DicomIOWorkerThread::readVolume, scene, &Scene::addVolume);
    thread->setFolder(QFile::encodeName(folder).toStdString());
    thread->startLoading(scene, createDicomProgressDialog());
    return thread;
}

QString chooseDicomFolder()
{
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(lastDirectory());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // The chosen file only points at the folder: every series in it is read.
    const QString folder = dialog.directory().absolutePath();
    rememberLastDirectory(folder);
    return folder;
}
