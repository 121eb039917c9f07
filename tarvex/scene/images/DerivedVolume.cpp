#include "scene/images/DerivedVolume.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"

#include "itkImage.h"

namespace derivedvolume {

VolumeImagePointer inPatientFrame(VolumeObject& source, const VolumeImagePointer& image)
{
    if (!image)
        return nullptr;
    auto header = VolumeImageType::New();
    header->CopyInformation(image);
    header->SetRegions(image->GetLargestPossibleRegion());
    header->SetBufferedRegion(image->GetBufferedRegion());
    header->SetPixelContainer(image->GetPixelContainer());
    try {
        header->SetDirection(source.getDirections());
    } catch (const itk::ExceptionObject&) {
        DirectionMatrix identity;
        identity.SetIdentity();
        header->SetDirection(identity);
        LOG << std::string("Volume ") + source.getName() +
                   ": its direction matrix is singular; a volume made from it stands unrotated";
    }
    return header;
}

VolumeImagePointer inPatientFrame(VolumeObject& source) { return inPatientFrame(source, source.getImage()); }

} // namespace derivedvolume
