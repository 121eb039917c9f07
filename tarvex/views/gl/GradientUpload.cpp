/*
 * Turns the processor's unit gradient, three floats a voxel, into the four signed bytes a voxel
 * that a GL_RGBA8_SNORM texture stores, then copies them into the bound 3-D texture slab by slab.
 * While GL copies one slab buffer, a second thread packs the next slices into the other. Each pack
 * spreads its voxels over a few cores.
 */
#include <GL/glew.h>

#include "views/gl/GradientUpload.h"

#include "views/gl/GLHelpers.h"

#include "scene/io/SideBySide.h"

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

namespace gradientupload {

void packSnorm8(const float* xyz, std::size_t voxels, signed char* rgba)
{
    for (std::size_t v = 0; v < voxels; ++v) {
        for (int c = 0; c < 3; ++c) {
            // Worked: 0.5 gives 63.5, which lrint rounds to 64; -2 is clamped to -1 and gives
            // -127.
            const float clamped = std::min(1.f, std::max(-1.f, xyz[3 * v + c]));
            // lrint rounds in the current mode, to the nearest and halves to even, as GL does.
            rgba[4 * v + c] = static_cast<signed char>(std::lrint(clamped * 127.f));
        }
        rgba[4 * v + 3] = 0;
    }
}

namespace {

    // Packs `voxels` from `xyz` into `rgba` on a few cores.
    void packSideBySide(const float* xyz, std::size_t voxels, signed char* rgba)
    {
        constexpr std::size_t kPart = std::size_t(1) << 16;
        // Rounded up: 150000 voxels make 3 parts of 65536, the last one 18928 voxels long.
        const std::size_t parts = (voxels + kPart - 1) / kPart;
        sidebyside::forEachIndex(
            parts,
            [&](std::size_t part) {
                const std::size_t begin = part * kPart, count = std::min(kPart, voxels - begin);
                packSnorm8(xyz + 3 * begin, count, rgba + 4 * begin);
            },
            4, 4);
    }

} // namespace

void uploadUnitGradient(const float* xyz, const unsigned dims[3], std::size_t slabVoxels)
{
    const std::size_t slice = std::size_t(dims[0]) * dims[1];
    if (slice == 0 || dims[2] == 0)
        return;
    // Whole slices per slab, at least one and at most the whole volume: a 512 x 512 slice is
    // 262144 voxels, so 1 << 20 voxels give 4 slices a slab.
    const unsigned slabSlices = unsigned(std::clamp<std::size_t>(slabVoxels / slice, 1, dims[2]));
    std::vector<signed char> slabs[2];
    for (auto& slab : slabs)
        slab.resize(std::size_t(slabSlices) * slice * 4);
    auto pack = [&](unsigned z, std::vector<signed char>& slab) {
        const std::size_t voxels = std::size_t(std::min(slabSlices, dims[2] - z)) * slice;
        packSideBySide(xyz + 3 * std::size_t(z) * slice, voxels, slab.data());
    };

    glhelpers::TightUnpackRows rows;
    pack(0, slabs[0]);
    // k names the slab GL copies this round. The join below ensures the other slab is full before
    // the next round hands it to GL.
    for (unsigned z = 0, k = 0; z < dims[2]; z += slabSlices, k ^= 1) {
        const unsigned next = z + slabSlices;
        std::thread packer;
        if (next < dims[2]) {
            try {
                packer = std::thread(pack, next, std::ref(slabs[k ^ 1]));
            } catch (const std::system_error&) {
                pack(next, slabs[k ^ 1]); // no thread to spare: one after the other
            }
        }
        // The last slab may be shorter: 10 slices at 4 a slab copy 4, 4, then 2.
        glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, GLint(z), GLsizei(dims[0]), GLsizei(dims[1]),
            GLsizei(std::min(slabSlices, dims[2] - z)), GL_RGBA, GL_BYTE, slabs[k].data());
        if (packer.joinable())
            packer.join();
    }
}

} // namespace gradientupload
