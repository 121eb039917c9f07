#pragma once
// What the volume benchmarks share: the synthetic CT-like volume they load, the measure of
// peak resident memory during one load, and large blocks in 2 MiB pages for both sides.
//
// Peak memory: the kernel's high-water mark of the resident set (VmHWM) is reset through
// /proc/self/clear_refs before each load; the peak above the resident size at that moment is
// what the load cost. Reported in units of the voxel bytes (1.0 = the image itself, nothing
// more).

#include "PeakMemory.h"

#include "itkImage.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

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

// The workstation runs with glibc.malloc.hugetlb=1 (scripts/start.sh), so its large blocks and
// the libraries' lie in 2 MiB pages; a peer compared without them would pay for TLB misses ours
// does not. The tunable is read only when the C library starts: true once it is set, otherwise
// the program starts itself again with it (and this returns false only when that failed).
// Peers run as subprocesses inherit it.
inline bool largeBlocksInHugePages(const char* program, char** argv)
{
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables && std::strstr(tunables, "glibc.malloc.hugetlb=1"))
        return true;
    const std::string value =
        std::string("glibc.malloc.hugetlb=1") + (tunables && *tunables ? std::string(":") + tunables : std::string());
    ::setenv("GLIBC_TUNABLES", value.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::fprintf(stderr, "%s: starting again with glibc.malloc.hugetlb=1: %s\n", program, std::strerror(errno));
    return false;
}

// The whole main of a benchmark program whose rows run in 2 MiB pages (see above).
inline int runInHugePages(const char* program, int argc, char** argv)
{
    if (!largeBlocksInHugePages(program, argv))
        return 1;
    std::printf("GLIBC_TUNABLES=%s\n", std::getenv("GLIBC_TUNABLES"));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

using peakmemory::peakSince;
using peakmemory::startPeak;

} // namespace benchsupport
