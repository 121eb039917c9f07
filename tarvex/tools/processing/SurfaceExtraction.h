#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <vector>

class MeshObject;
class Scene;
class VolumeMask;
class VolumeObject;
class vtkPolyData;

// Surfaces from volumes and masks, in world millimetres (the image's origin and spacing; the
// volume's held image always has the identity direction).
//
// The image reaches VTK without a copy: a vtkImageData whose scalar array points at the ITK
// buffer, valid while the ITK image lives (the functions hold it for the whole call).
//
// The mesh builders hand new MeshObjects (no parent, white, identity pose) to `scene` with
// Scene::addPolyData(mesh, true) and return them; nothing is added on a null argument, an
// image-less volume or mask, or a library error (logged, one line). GUI thread only.

// Iso-surface of `image` at `isoValue` as a new poly data (the caller releases it: one
// reference): triangles, point normals from the image gradient, no scalars. Flying edges;
// the same triangles as classic marching cubes with gradients and scalars off. Runs on VTK's
// SMP threads. Null for a null image.
TARVEX_EXPORT vtkPolyData* extractIsoSurface(const VolumeImagePointer& image, double isoValue);

// One surface per label of `labels` (in the given order) from a label image, each a new poly
// data (caller releases each): the boundary of the voxels equal to that label, vertices on
// the midpoints between a label voxel and a voxel of another value, as discrete marching cubes
// gives; no scalars, no normals. All labels come out of one pass over the image. A label
// absent from the image gives an empty poly data. Empty for a null image.
TARVEX_EXPORT std::vector<vtkPolyData*> extractLabelSurfaces(
    const VolumeImagePointer& image, const std::vector<short>& labels);

// The iso-surface of `volume` at its ISO value (getISOValue), with normals; the mesh is named
// like the volume.
TARVEX_EXPORT MeshObject* processVolumeObject(VolumeObject* volume, Scene* scene);

// One mesh per positive label of `mask`, in ascending label order: the label's surface
// smoothed by 100 Laplacian iterations (relaxation 0.1, feature edges off, boundary smoothing
// on), named "<mask>-label<l>". A mask without positive labels adds nothing.
TARVEX_EXPORT std::vector<MeshObject*> marchingCubeMask(VolumeMask* mask, Scene* scene);
