#pragma once

#include "TarvexExport.h"

class MeshObject;
class PointSetObject;
class Scene;

// Mesh post-processing. Each function reads its source in world coordinates (pose and
// transform node applied) and hands a new MeshObject (no parent, identity pose, so it shows
// where the source was shown) to `scene` with Scene::addPolyData(mesh, true), returning it;
// null when nothing was added. The source is not changed. GUI thread only.

// The triangles of `mesh` connected to triangle `cellId` through shared points (the picked
// piece of the surface), as an unnamed mesh. Nothing happens for a null mesh or scene, or
// when `cellId` is not a triangle of the mesh (negative or not below getNumOfPrimitives(),
// e.g. a pick that missed): logged.
TARVEX_EXPORT MeshObject* connectiveFiltering(MeshObject* mesh, Scene* scene, int cellId);

// Decimation of a mesh by `percent` of its triangles (0..100, clamped; 0 still adds a copy),
// named "<source>_decimate". Objects other than meshes are ignored. The proportion is asked
// by the caller (the menu), not here.
TARVEX_EXPORT MeshObject* decimatePointSetObject(PointSetObject* object, Scene* scene, double percent);

// 50 Laplacian smoothing iterations (relaxation 0.1, feature edges off, boundary smoothing on),
// named "<source>_smooth". Objects other than meshes are ignored.
TARVEX_EXPORT MeshObject* smoothPointSetObject(PointSetObject* object, Scene* scene);
