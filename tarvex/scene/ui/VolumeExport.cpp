/*
 * Asks where to export a volume, either as one image file or as a DICOM series folder, and calls
 * the matching writer. Both dialogs start from lastDirectory(). Each stores the chosen place
 * before checking, through a QPointer, that the volume survived the blocking dialog, and writes
 * only if it did.
 */
#include "scene/ui/VolumeExport.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/ui/LastDirectory.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

namespace {

// A save dialog runs a nested event loop in which a loader or plug-in may delete the item.
bool itemStillThere(const QPointer<QObject>& item)
{
    if (item)
        return true;
    LOG << "Save: the object was removed meanwhile; nothing was written";
    return false;
}

} // namespace

QString proposedNiftiPath(const QString& lastDirectory, const QString& name)
{
    // Two-string arg fills %1 and %2 in one pass, so a % in the folder or name is not read as a
    // placeholder; ("/data", "ct") gives "/data/ct.nii.gz".
    return QStringLiteral("%1/%2.nii.gz").arg(lastDirectory, name);
}

void saveVolumeNiftiWithDialog(VolumeObject& volume)
{
    const QString proposal = proposedNiftiPath(lastDirectory(), QString::fromUtf8(volume.getName()));
    QPointer<QObject> guard(&volume);
    const QString file = QFileDialog::getSaveFileName(
        nullptr, QStringLiteral("Save Volume"), proposal, QStringLiteral("Volume Files (*.*)"));
    if (file.isEmpty())
        return;
    // The chosen file's folder, not the file itself.
    rememberLastDirectory(QFileInfo(file).absolutePath());
    if (!itemStillThere(guard))
        return;
    writeVolumeFile(volume, file);
}

void exportDicomSeriesWithDialog(VolumeObject& volume)
{
    QPointer<QObject> guard(&volume);
    const QString folder = QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Open Directory"), lastDirectory(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty())
        return;
    // absoluteFilePath stores the chosen directory itself, not its parent.
    rememberLastDirectory(QFileInfo(folder).absoluteFilePath());
    if (!itemStillThere(guard))
        return;
    writeDicomSeries(volume, folder);
}
