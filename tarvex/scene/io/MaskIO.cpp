/*
 * Saves a mask as NIfTI on its reference volume's grid and frame. loggedWrite runs the write, and
 * any library exception it throws is logged and becomes false.
 */
#include "scene/io/MaskIO.h"

#include "log/Log.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/ErrorLines.h"
#include "scene/io/VolumeReadSupport.h"

#include <QFile>

bool writeMaskNifti(VolumeMask& mask, const QString& path)
{
    VolumeObject* volume = mask.getRefVolume();
    const VolumeImagePointer& image = mask.getMaskImage();
    // Without a reference volume there is no origin or direction to place the mask, so nothing is
    // written.
    if (!volume || !image) {
        LOG << std::string("Cannot save mask ") + mask.getName() + ": it belongs to no volume";
        return false;
    }
    // On its volume's grid, so placed in the patient frame as the volume is saved.
    return volio::loggedWrite(path, [&] {
        volio::writeNifti(volimg::withOrigin(image, volume->getPatientOrigin()), volume->getDirections(),
            QFile::encodeName(path).toStdString());
        // The empty text tells loggedWrite that the write succeeded; failures arrive only as
        // exceptions.
        return QString();
    });
}
