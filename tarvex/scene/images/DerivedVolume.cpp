#include "scene/images/DerivedVolume.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"

#include "itkImage.h"
#include "vnl/vnl_det.h"
#include "vnl/vnl_inverse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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

VoxelMap VoxelMap::flip(int along)
{
    VoxelMap m;
    if (along >= 0 && along < 3)
        m.reversed[along] = true;
    return m;
}

VoxelMap VoxelMap::permutation(const int* order)
{
    VoxelMap m;
    std::copy(order, order + 3, m.axis);
    return m;
}

VoxelMap VoxelMap::cut(const int* first)
{
    VoxelMap m;
    std::copy(first, first + 3, m.start);
    return m;
}

bool VoxelMap::keepingPositions(const VolumeObject& source, const VolumeImagePointer& image, VoxelMap& out)
{
    if (!image || !source.getImage())
        return false;
    // Source voxel n and result voxel m stand at one point, P + D S n = P' + D' S' m, so
    // n = c + Q m with c = S^-1 D^-1 (P' - P) and Q = S^-1 D^-1 D' S', which must be a signed
    // permutation with whole c for the voxels to fall on the source's.
    const vnl_matrix_fixed<double, 3, 3> d = source.getDirections().GetVnlMatrix();
    if (!(std::abs(vnl_det(d)) > 1e-12))
        return false;
    const vnl_matrix_fixed<double, 3, 3> toAxes = vnl_inverse(d);
    const vnl_matrix_fixed<double, 3, 3> q = toAxes * image->GetDirection().GetVnlMatrix();
    const double* s = source.getSpacing();
    const double* p = source.getPatientOrigin();
    const auto sr = image->GetSpacing();
    const auto pr = image->GetOrigin();
    const auto size = image->GetLargestPossibleRegion().GetSize();
    constexpr double tolerance = 1e-4;
    VoxelMap m;
    bool used[3] = {false, false, false};
    for (unsigned r = 0; r < 3; ++r) {
        int along = -1;
        for (unsigned a = 0; a < 3; ++a) {
            const double entry = q(a, r) * sr[r] / s[a];
            if (std::abs(std::abs(entry) - 1) < tolerance && along < 0) {
                along = int(a);
                m.reversed[r] = entry < 0;
            } else if (std::abs(entry) >= tolerance) {
                return false;
            }
        }
        if (along < 0 || used[along])
            return false;
        used[along] = true;
        m.axis[r] = along;
    }
    for (unsigned a = 0; a < 3; ++a) {
        double c = 0;
        for (unsigned b = 0; b < 3; ++b)
            c += toAxes(a, b) * (pr[b] - p[b]);
        c /= s[a];
        if (!(std::abs(c - std::round(c)) < tolerance))
            return false;
        m.start[a] = int(std::round(c));
    }
    // A reversed axis starts from the far end: n = c - m there.
    for (unsigned r = 0; r < 3; ++r) {
        if (m.reversed[r])
            m.start[m.axis[r]] -= int(size[r]) - 1;
    }
    out = m;
    return true;
}

namespace {

    // Where the source's whole stands from its own patient origin: O - P - (I - D) s k.
    void wholeShift(const VolumeObject& source, double* shift)
    {
        const DirectionMatrix& d = source.getDirections();
        const double* s = source.getSpacing();
        const int* k = source.getStartInWhole();
        for (unsigned r = 0; r < 3; ++r) {
            shift[r] = source.getOrigin()[r] - source.getPatientOrigin()[r] - s[r] * k[r];
            for (unsigned c = 0; c < 3; ++c)
                shift[r] += d(r, c) * s[c] * k[c];
        }
    }

    // Whether `map` takes a result of `size` voxels from the source's voxels.
    bool fits(const VoxelMap& map, const VolumeObject& source, const VolumeImageType::SizeType& size)
    {
        bool used[3] = {false, false, false};
        for (unsigned r = 0; r < 3; ++r) {
            const int a = map.axis[r];
            if (a < 0 || a > 2 || used[a])
                return false;
            used[a] = true;
            if (map.start[a] < 0 || int64_t(map.start[a]) + int64_t(size[r]) > int64_t(source.getDims()[a]))
                return false;
        }
        return true;
    }

} // namespace

void takeResult(VolumeObject& result, const VolumeObject& source, const VolumeImagePointer& image, const VoxelMap& map)
{
    takeResult(result, source, image, map, nullptr);
}

void takeResult(VolumeObject& result, const VolumeObject& source, const VolumeImagePointer& image, const VoxelMap& map,
    const VolumeGradientPointer& gradient)
{
    if (!image)
        return;
    const auto patient = image->GetOrigin();
    const DirectionMatrix direction = image->GetDirection();
    const auto spacing = image->GetSpacing();
    const auto size = image->GetLargestPossibleRegion().GetSize();

    double scene[3];
    wholeShift(source, scene);
    for (unsigned r = 0; r < 3; ++r)
        scene[r] += patient[r];
    // The result's place in the whole that the tool makes of the source's whole, and that
    // whole's size: the source's whole along the same axes, turned as the map turns them.
    int start[3] = {0, 0, 0};
    unsigned whole[3] = {unsigned(size[0]), unsigned(size[1]), unsigned(size[2])};
    if (fits(map, source, size)) {
        const int* k = source.getStartInWhole();
        for (unsigned r = 0; r < 3; ++r) {
            const int a = map.axis[r];
            const int first = k[a] + map.start[a];
            whole[r] = source.getWholeDims()[a];
            start[r] = map.reversed[r] ? int(whole[r]) - first - int(size[r]) : first;
        }
        // (I - D') s' m0: the whole result is drawn axis-aligned from its own patient origin,
        // P' - D' s' m0, so its voxel m0 is drawn s' m0 further on.
        for (unsigned r = 0; r < 3; ++r) {
            scene[r] += spacing[r] * start[r];
            for (unsigned c = 0; c < 3; ++c)
                scene[r] -= direction(r, c) * spacing[c] * start[c];
        }
    }

    VolumeImagePointer placed = headerOver(image);
    VolumeImageType::PointType origin;
    for (unsigned r = 0; r < 3; ++r)
        origin[r] = scene[r];
    placed->SetOrigin(origin);
    if (gradient) {
        result.setImage(placed, gradient);
        if (result.getImage() == placed)
            result.setDirections(direction);
    } else {
        result.setImage(placed);
    }
    if (result.getImage() != placed)
        return; // refused and logged by the volume
    const double p[3] = {patient[0], patient[1], patient[2]};
    result.setPatientOrigin(p);
    result.setPlaceInWhole(start, whole);
}

} // namespace derivedvolume
