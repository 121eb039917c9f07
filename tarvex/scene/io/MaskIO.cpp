#include "scene/io/MaskIO.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/VolumeReadSupport.h"

#include <QFile>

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
        // On its volume's grid, so placed in the patient frame as the volume is saved.
        volio::writeNifti(volimg::withOrigin(image, volume->getPatientOrigin()), volume->getDirections(),
            QFile::encodeName(path).toStdString());
        return true;
    } catch (const itk::ExceptionObject& e) {
        // One line in the user's words, without the library's head.
        LOG << libraryMessage(e);
    } catch (const std::bad_alloc&) {
        LOG << QStringLiteral("Not enough memory to write %1").arg(path);
    }
    return false;
}
