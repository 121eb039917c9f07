#pragma once

// Small synthetic volumes for the volume and mask tests, made in memory.

#include "scene/images/VolumeTypes.h"

#include "itkImage.h"
#include "itkMatrix.h"

#include <array>
#include <functional>

namespace voltest {

using Vec3 = std::array<double, 3>;
using Dims = std::array<unsigned, 3>;

// Value that encodes its own index: i + 10 j + 100 k (dims up to 10 per axis keep it unique).
inline short encode(int i, int j, int k) { return short(i + 10 * j + 100 * k); }

inline DirectionMatrix directionFromRows(std::array<std::array<double, 3>, 3> rows)
{
    DirectionMatrix m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m(r, c) = rows[r][c];
    return m;
}

inline DirectionMatrix identityDirection()
{
    DirectionMatrix m;
    m.SetIdentity();
    return m;
}

// An image of the given size and geometry whose voxel (i, j, k) holds value(i, j, k).
inline VolumeImagePointer makeImage(Dims dims, Vec3 spacing = {1, 1, 1}, Vec3 origin = {0, 0, 0},
    const DirectionMatrix& direction = identityDirection(), const std::function<short(int, int, int)>& value = encode)
{
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{dims[0], dims[1], dims[2]}});
    image->SetRegions(region);
    image->SetSpacing(spacing.data());
    image->SetOrigin(origin.data());
    image->SetDirection(direction);
    image->Allocate();
    for (unsigned k = 0; k < dims[2]; ++k)
        for (unsigned j = 0; j < dims[1]; ++j)
            for (unsigned i = 0; i < dims[0]; ++i)
                image->SetPixel({{i, j, k}}, value(int(i), int(j), int(k)));
    return image;
}

inline VolumeImagePointer makeZeroImage(Dims dims)
{
    return makeImage(dims, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int, int, int) { return short(0); });
}

} // namespace voltest
