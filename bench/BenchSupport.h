#pragma once
// What the volume benchmarks share: the synthetic CT-like volume they load, and the measure of
// peak resident memory during one load.
//
// Peak memory: the kernel's high-water mark of the resident set (VmHWM) is reset through
// /proc/self/clear_refs before each load; the peak above the resident size at that moment is
// what the load cost. Reported in units of the voxel bytes (1.0 = the image itself, nothing
// more).

#include "PeakMemory.h"

#include "itkImage.h"

namespace benchsupport {

using Image = itk::Image<short, 3>;
constexpr unsigned NX = 512, NY = 512, NZ = 400;
constexpr double kVoxelBytes = double(NX) * NY * NZ * sizeof(short);

// A CT-like pattern: smooth shells plus a fine texture, so that compression works about as hard
// as on real data. `textureZ` weighs the slice in the texture (0: every slice has the same).
inline Image::Pointer makeCtLikeVolume(unsigned textureZ)
{
    auto image = Image::New();
    Image::SizeType size = {{NX, NY, NZ}};
    image->SetRegions(size);
    image->Allocate();
    const double spacing[3] = {0.7, 0.7, 1.25};
    image->SetSpacing(spacing);
    short* p = image->GetBufferPointer();
    for (unsigned z = 0; z < NZ; ++z)
        for (unsigned y = 0; y < NY; ++y)
            for (unsigned x = 0; x < NX; ++x) {
                const int dx = int(x) - 256, dy = int(y) - 256, dz = int(z) - 200;
                const int r2 = dx * dx + dy * dy + dz * dz;
                *p++ = short((r2 / 300) % 1500 - 1000 + ((x * 7 + y * 13 + z * textureZ) & 15));
            }
    return image;
}

using peakmemory::peakSince;
using peakmemory::startPeak;

} // namespace benchsupport
