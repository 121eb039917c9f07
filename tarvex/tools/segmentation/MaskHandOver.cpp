/*
 * Hands a new mask to a volume and passes ownership only after the volume has accepted it. On a
 * thrown error or a wrong parent the unique_ptr still owns the mask and deletes it on return.
 */
#include "tools/segmentation/MaskHandOver.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"

#include <stdexcept>

VolumeMask* handOverMask(VolumeObject* volume, std::unique_ptr<VolumeMask> mask)
{
    if (!volume || !mask)
        return nullptr;
    try {
        // addMask can throw std::runtime_error. The unique_ptr keeps ownership until release, so
        // the mask is freed on that path.
        volume->addMask(mask.get());
    } catch (const std::runtime_error& e) {
        LOG << QStringLiteral("New mask not added to volume %1: %2")
                   .arg(QString::fromUtf8(volume->getName()), libraryMessage(e));
        return nullptr;
    }
    // An addMask that returns without making this volume the mask's reference volume counts as a
    // refusal.
    if (mask->getRefVolume() != volume)
        return nullptr;
    return mask.release();
}
