/*
 * Writes a volume as a NIfTI file or as a DICOM series after asking for the target. Both dialogs
 * start in, and then update, the folder remembered under last_directory, the same key the import
 * dialogs use. A cancelled dialog returns an empty string, and then nothing is written or
 * remembered.
 */
#include "scene/VolumeExport.h"

#include "scene/DicomSeriesWriter.h"
#include "scene/VolumeIO.h"
#include "scene/VolumeObject.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>

QString proposedNiftiPath(const QString& lastDirectory, const QString& name)
{
    // Example: last directory scans and name liver give scans/liver.nii.gz; an empty directory
    // gives /liver.nii.gz.
    return QStringLiteral("%1/%2.nii.gz").arg(lastDirectory, name);
}

void saveVolumeNiftiWithDialog(VolumeObject& volume)
{
    QSettings settings;
    const QString proposal = proposedNiftiPath(settings.value(QStringLiteral("last_directory")).toString(),
                                               QString::fromUtf8(volume.getName()));
    const QString file = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Volume"), proposal,
                                                      QStringLiteral("Volume Files (*.*)"));
    if (file.isEmpty())
        return;
    // absolutePath stores the folder that holds the chosen file, not the file itself.
    settings.setValue(QStringLiteral("last_directory"), QFileInfo(file).absolutePath());
    writeVolumeNifti(volume, file);
}

void exportDicomSeriesWithDialog(VolumeObject& volume)
{
    QSettings settings;
    const QString folder = QFileDialog::getExistingDirectory(
        nullptr, QStringLiteral("Open Directory"), settings.value(QStringLiteral("last_directory")).toString(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty())
        return;
    // For a chosen folder, absoluteFilePath keeps the folder itself, whereas absolutePath would
    // store its parent.
    settings.setValue(QStringLiteral("last_directory"), QFileInfo(folder).absoluteFilePath());
    writeDicomSeries(volume, folder);
}
