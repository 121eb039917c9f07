/*
 * Masks are saved by one shared helper: it places the mask's image at its reference volume's
 * patient origin and passes it, with the volume's directions, to a writer for the chosen format.
 * writeMaskFile picks the NIfTI or MetaImage writer from the kind modelFileKind gives the path,
 * and refuses any other kind before writing.
 */
#include "scene/io/volume/MaskIO.h"

#include "log/Log.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/ErrorLines.h"
#include "scene/io/volume/MetaImageWriter.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/volume/VolumeReadSupport.h"

#include <QFile>
#include <QFileInfo>

#include <functional>

namespace {

// Writes the mask's image, placed on its volume's grid in the patient frame, with `write`, which
// returns what went wrong (empty when the files are written).
bool writeMaskWith(VolumeMask& mask, const QString& path,
    const std::function<QString(const VolumeImageType*, const DirectionMatrix&, QString&)>& write)
{
    VolumeObject* volume = mask.getRefVolume();
    const VolumeImagePointer& image = mask.getMaskImage();
    // Both the reference volume and the image are needed to place the mask, so an unbound mask
    // stops here, before any file is touched.
    if (!volume || !image) {
        LOG << std::string("Cannot save mask ") + mask.getName() + ": it belongs to no volume";
        return false;
    }
    // `saved` starts as the path's text; a writer may replace it with fuller names, which the
    // success line then reports.
    QString saved = volio::savedFilesText(path);
    if (!volio::loggedWrite(path, [&] {
            return write(volimg::withOrigin(image, volume->getPatientOrigin()), volume->getDirections(), saved);
        }))
        return false;
    LOG << QStringLiteral("Saving Mask Done! Wrote %1").arg(saved);
    return true;
}

} // namespace

bool writeMaskNifti(VolumeMask& mask, const QString& path)
{
    // The NIfTI writer reports nothing back, so this gives an empty reason and leaves `saved` as
    // it was.
    return writeMaskWith(mask, path, [&](const VolumeImageType* image, const DirectionMatrix& directions, QString&) {
        volio::writeNifti(image, directions, QFile::encodeName(path).toStdString());
        return QString();
    });
}

bool writeMaskMetaImage(VolumeMask& mask, const QString& path)
{
    return writeMaskWith(
        mask, path, [&](const VolumeImageType* image, const DirectionMatrix& directions, QString& saved) {
            return volio::writeMetaImage(image, directions, path, &saved);
        });
}

bool writeMaskFile(VolumeMask& mask, const QString& path)
{
    switch (modelFileKind(path)) {
    case ModelFileKind::NiftiVolume:
        return writeMaskNifti(mask, path);
    case ModelFileKind::MetaImageVolume:
        return writeMaskMetaImage(mask, path);
    // Every other kind falls through to the refusal below.
    default:
        break;
    }
    LOG << QStringLiteral("Cannot save mask \"%1\" as \"%2\": a mask is saved under a name ending in .nii.gz, "
                          ".nii or .mhd; nothing was written")
               .arg(QString::fromUtf8(mask.getName()), QFileInfo(path).absoluteFilePath());
    return false;
}
