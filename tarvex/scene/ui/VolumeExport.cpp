#include "scene/ui/VolumeExport.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/DicomSeriesWriter.h"
#include "scene/io/VolumeIO.h"
#include "scene/ui/LastDirectory.h"

#include <QFileDialog>
#include <QFileInfo>

QString proposedNiftiPath(const QString& lastDirectory, const QString& name)
{
    return QStringLiteral("%1/%2.nii.gz").arg(lastDirectory, name);
}

void saveVolumeNiftiWithDialog(VolumeObject& volume)
{
    const QString proposal = proposedNiftiPath(lastDirectory(),
                                               QString::fromUtf8(volume.getName()));
    const QString file = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Volume"), proposal,
                                                      QStringLiteral("Volume Files (*.*)"));
    if (file.isEmpty())
        return;
    rememberLastDirectory(QFileInfo(file).absolutePath());
    writeVolumeNifti(volume, file);
}

void exportDicomSeriesWithDialog(VolumeObject& volume)
{
    const QString folder = QFileDialog::getExistingDirectory(
        nullptr, QStringLiteral("Open Directory"), lastDirectory(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (folder.isEmpty())
        return;
    rememberLastDirectory(QFileInfo(folder).absoluteFilePath());
    writeDicomSeries(volume, folder);
}
