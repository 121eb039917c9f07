#include "scene/io/MaskIO.h"

#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/VolumeReadSupport.h"
#include "scene/ui/LastDirectory.h"
#include "scene/ui/VolumeExport.h"
#include "shell/MsgLogger.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>

#include <new>

bool writeMaskNifti(VolumeMask& mask, const QString& path)
{
    VolumeObject* volume = mask.getRefVolume();
    const VolumeImagePointer& image = mask.getMaskImage();
    if (!volume || !image) {
        LOG << std::string("Cannot save mask ") + mask.getName() + ": it belongs to no volume";
        return false;
    }
    try {
        volio::writeNifti(image, volume->getDirections(), QFile::encodeName(path).toStdString());
        return true;
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("ExceptionObject caught !") + volio::oneLine(QString::fromLocal8Bit(e.GetDescription()));
    } catch (const std::bad_alloc&) {
        LOG << QStringLiteral("Not enough memory to write %1").arg(path);
    }
    return false;
}

void saveMaskNiftiWithDialog(VolumeMask& mask)
{
    if (!mask.getRefVolume())
        return;
    const QString proposal = proposedNiftiPath(lastDirectory(),
                                               QString::fromUtf8(mask.getName()));
    const QString file = QFileDialog::getSaveFileName(nullptr, QStringLiteral("Save Mask"), proposal,
                                                      QStringLiteral("Mask Files (*.*)"));
    if (file.isEmpty())
        return;
    rememberLastDirectory(QFileInfo(file).absolutePath());
    writeMaskNifti(mask, file);
}
