/*
 * Runs the open dialogs for model files and DICOM folders and starts the DICOM import. Both
 * dialogs start in lastDirectory() and, when accepted, store the folder that chosenFolder derives
 * from the selection, so the next dialog opens there. startDicomImport connects the worker
 * thread's signals to the scene before calling startLoading.
 */
#include "scene/ui/LoadDialogs.h"

#include "scene/Scene.h"
#include "scene/loaders/DicomIOWorkerThread.h"
#include "scene/ui/LastDirectory.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QProgressDialog>

QString chosenFolder(const QFileDialog& dialog)
{
    // A full path typed into the name field leaves the dialog showing its old folder: the
    // folder of the chosen file is the one the user meant.
    const QStringList files = dialog.selectedFiles();
    // With several files chosen the first one decides; e.g. a selected /data/ct/a.dcm gives
    // /data/ct.
    if (!files.isEmpty())
        return QFileInfo(files.first()).absolutePath();
    // Nothing selected: the folder the dialog was showing.
    return dialog.directory().absolutePath();
}

QStringList chooseModelFiles()
{
    // A dialog with no parent, caption, folder or filter; exec() below blocks in a nested event
    // loop until it closes.
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(modelFileFilter());
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(lastDirectory());
    // A cancel returns before the setting is touched, so the old start folder stays.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // The list is returned as chosen, so files that later fail to load still move the start
    // folder.
    const QStringList files = dialog.selectedFiles();
    rememberLastDirectory(chosenFolder(dialog));
    return files;
}

QProgressDialog* createDicomProgressDialog()
{
    QProgressDialog* dialog = IOWorkerThread::createProgressDialog(QStringLiteral("Reading DICOM Data..."));
    dialog->setStyleSheet(QStringLiteral("color: #b1b1b1; background - color: #323232; "));
    return dialog;
}

DicomIOWorkerThread* startDicomImport(Scene* scene, const QString& folder)
{
    auto* thread = new DicomIOWorkerThread();
    // The default connection type; the header's queued delivery brings every volume to the scene's
    // thread.
    QObject::connect(thread, &DicomIOWorkerThread::readVolume, scene, &Scene::addVolume);
    // DirectConnection runs announceVolumeVoxels in the emitting thread when the signal fires, not
    // later on the GUI thread.
    QObject::connect(thread, &IOWorkerThread::voxelsRead, scene, &Scene::announceVolumeVoxels, Qt::DirectConnection);
    // encodeName gives the path in the local file-name encoding, so non-ASCII folder names reach
    // the std::string API as the file system stores them.
    thread->setFolder(QFile::encodeName(folder).toStdString());
    thread->startLoading(scene, createDicomProgressDialog());
    return thread;
}

QString chooseDicomFolder()
{
    QFileDialog dialog(nullptr, QString(), QString(), QString());
    // A file mode rather than a directory mode; only the chosen file's folder is used.
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setOption(QFileDialog::ReadOnly);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setDirectory(lastDirectory());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // The chosen file only points at the folder: every series in it is read.
    const QString folder = chosenFolder(dialog);
    rememberLastDirectory(folder);
    return folder;
}
