#pragma once
// Surfaces compared with Debian's python VTK (surface_oracle.py, run by /usr/bin/python3) and
// triangle lists matched within a tolerance, whatever the order of points and triangles.

#include "scene/images/VolumeTypes.h"
#include "scene/pointsets/MeshObject.h"

#include <itkImage.h>

#include <array>
#include <string>
#include <vector>

class vtkPolyData;

namespace oracle {

// Three corners, x y z each, in their winding order.
using Triangle = std::array<double, 9>;

// The triangles of a mesh (model coordinates) or of a poly data.
std::vector<Triangle> trianglesOf(const MeshObject& mesh);
std::vector<Triangle> trianglesOf(vtkPolyData* pd);

// Runs the oracle on `image` (its origin and spacing) in `mode` ("mc", "dmc", "dmcsmooth")
// at `value`. Returns the triangles; for "mc" also fills `normals` (the corner normals).
// An empty result with `ok` false when python failed.
std::vector<Triangle> run(const VolumeImageType* image, const std::string& mode, double value, bool& ok,
    std::vector<Triangle>* normals = nullptr);

// How many triangles of `a` find no partner in `b` (each used once) with the same corners in
// the same cyclic order within `tol` (mm), plus the surplus of `b`.
size_t unmatched(const std::vector<Triangle>& a, const std::vector<Triangle>& b, double tol);

} // namespace oracle
