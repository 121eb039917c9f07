#pragma once

// A plain MetaImage's voxels read straight into the reader program's shared memory: internal to
// the volume readers (VolumeIO.cpp).

#include "scene/images/VolumeTypes.h"

#include <string>

namespace volio {
struct FitReport;
}
namespace itk {
class ImageIOBase;
}

namespace metaimage {

// In the reader program a large image's voxels are shared memory (SharedVoxels.h), and each page of
// it first written through the mapping costs a fault, on some machines the better part of the read.
// So there the plain voxel files of an image of 8- or 16-bit voxels with one channel and three
// dimensions (one file, or one a slice, listed or numbered, without header bytes of their own) are
// read a part at a time into a buffer that is reused, swapped when the header says big-endian,
// widened to 16 bits as the image library converts them (16-bit unsigned ones above 32767 set to
// 32767 and counted in `fit`, as volio::foldWrappedUnsigned does), and written into the shared
// memory through its descriptor. Returns a new image with the information (regions, placement,
// tags) of `info`, which the library's reader gave, and those voxels. Null for any other file or
// image, and outside the program: the library then reads it. Throws itk::ExceptionObject naming the
// voxel file that cannot be opened or holds fewer bytes than its voxels. `file` is the header's
// name as the library opened it; `io` the library's MetaImage reader, which has read that header.
VolumeImagePointer readPlainVoxelsThroughDescriptor(
    const VolumeImageType* info, itk::ImageIOBase* io, const std::string& file, volio::FitReport& fit);

} // namespace metaimage
