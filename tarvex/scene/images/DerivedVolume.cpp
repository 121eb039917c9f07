#include "scene/images/DerivedVolume.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"

#include "itkImage.h"

namespace derivedvolume {

namespace {

    // A new header over `image`'s voxels with its information and regions.
    VolumeImagePointer headerOver(const VolumeImagePointer& image)
    {
        auto header = VolumeImageType::New();
        header->CopyInformation(image);
        header->SetRegions(image->GetLargestPossibleRegion());
        header->SetBufferedRegion(image->GetBufferedRegion());
        header->SetPixelContainer(image->GetPixelContainer());
        return header;
    }

} // namespace

VolumeImagePointer inPatientFrame(VolumeObject& source, const VolumeImagePointer& image)
{
    if (!image)
        return nullptr;
    VolumeImagePointer header = headerOver(image);
    const DirectionMatrix& d = source.getDirections();
    const double* o = source.getOrigin();
    const double* p = source.getPatientOrigin();
    const auto x = image->GetOrigin();
    VolumeImageType::PointType placed;
    for (unsigned r = 0; r < 3; ++r) {
        placed[r] = p[r];
        for (unsigned c = 0; c < 3; ++c)
            placed[r] += d(r, c) * (x[c] - o[c]);
    }
    header->SetOrigin(placed);
    try {
        header->SetDirection(d);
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

void takeResult(VolumeObject& result, const VolumeObject& source, const VolumeImagePointer& image)
{
    if (!image)
        return;
    const auto patient = image->GetOrigin();
    VolumeImagePointer placed = headerOver(image);
    auto scene = patient;
    for (unsigned a = 0; a < 3; ++a)
        scene[a] += source.getOrigin()[a] - source.getPatientOrigin()[a];
    placed->SetOrigin(scene);
    result.setImage(placed);
    if (result.getImage() != placed)
        return; // refused and logged by the volume
    const double p[3] = {patient[0], patient[1], patient[2]};
    result.setPatientOrigin(p);
}

} // namespace derivedvolume
