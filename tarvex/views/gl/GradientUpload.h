#pragma once

#include "TarvexExport.h"

#include <cstddef>

// The processor's unit gradient (three floats a voxel) into a GL_RGBA8_SNORM 3-D texture.
//
// Handed to GL as floats, the driver converts every voxel on the calling thread, which is the
// GUI thread: seconds for a CT, with the loading dialog standing still. Packed here into the
// texture's own bytes, GL copies them as they are, and the packing of the next few slices runs
// beside that copy.
namespace gradientupload {

// About this many voxels are packed and copied at a time (a few megabytes of bytes).
constexpr std::size_t kSlabVoxels = std::size_t(1) << 20;

// Four signed normalised bytes a voxel, as GL stores a float in a GL_RGBA8_SNORM texel: the
// value clamped to [-1, 1] times 127, rounded to the nearest integer (halves to even); the
// fourth byte 0.
TARVEX_EXPORT void packSnorm8(const float* xyz, std::size_t voxels, signed char* rgba);

// Fills level 0 of the texture bound to GL_TEXTURE_3D, whose storage (dims[0] x dims[1] x
// dims[2], GL_RGBA8_SNORM) is already made, from `xyz` (x fastest), whole slices at a time.
// Needs the context current and GLEW loaded.
TARVEX_EXPORT void uploadUnitGradient(const float* xyz, const unsigned dims[3], std::size_t slabVoxels = kSlabVoxels);

} // namespace gradientupload
