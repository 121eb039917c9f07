#pragma once
// Surfaces the registration benchmarks run on: a bone-like closed surface (marching cubes of
// an implicit shaft with two knobs), area-weighted samples of it, and a 10k-vertex sphere mesh
// with a deformed copy.

#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace benchshapes {

// Signed distance of a femur-like shape in millimetres: a shaft (capsule) along z with a
// round head offset at the top and a wider condyle block at the bottom.
inline double boneDistance(double x, double y, double z)
{
    auto capsule = [](double x, double y, double z, double h, double r) {
        const double cz = std::clamp(z, -h, h);
        return std::sqrt(x * x + y * y + (z - cz) * (z - cz)) - r;
    };
    const double shaft = capsule(x, y, z, 70, 11 + 0.03 * z);
    const double head = std::sqrt((x - 18) * (x - 18) + y * y + (z - 85) * (z - 85)) - 22;
    const double condyles = std::min(std::sqrt((x - 12) * (x - 12) + (y + 4) * (y + 4) + (z + 78) * (z + 78)) - 19,
        std::sqrt((x + 14) * (x + 14) + (y - 3) * (y - 3) + (z + 80) * (z + 80)) - 17);
    return std::min({shaft, head, condyles});
}

// Triangles (as corner triples) of the bone's iso-surface on a 1 mm grid.
inline std::vector<Eigen::Vector3f> boneTriangles()
{
    vtkNew<vtkImageData> grid;
    const int nx = 90, ny = 70, nz = 230;
    grid->SetDimensions(nx, ny, nz);
    grid->SetOrigin(-45, -35, -115);
    grid->SetSpacing(1, 1, 1);
    vtkNew<vtkFloatArray> values;
    values->SetNumberOfValues(vtkIdType(nx) * ny * nz);
    vtkIdType k = 0;
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                values->SetValue(k++, float(boneDistance(-45 + x, -35 + y, -115 + z)));
    grid->GetPointData()->SetScalars(values);
    vtkNew<vtkMarchingCubes> mc;
    mc->SetInputData(grid);
    mc->SetValue(0, 0.0);
    mc->ComputeNormalsOff();
    mc->Update();
    vtkPolyData* surface = mc->GetOutput();
    std::vector<Eigen::Vector3f> corners;
    const vtkIdType* ids = nullptr;
    vtkIdType n = 0;
    auto polys = surface->GetPolys();
    for (polys->InitTraversal(); polys->GetNextCell(n, ids);)
        if (n == 3)
            for (int c = 0; c < 3; ++c) {
                double p[3];
                surface->GetPoint(ids[c], p);
                corners.emplace_back(float(p[0]), float(p[1]), float(p[2]));
            }
    return corners;
}

// `count` points on the surface, uniform by area, from `seed`.
inline std::vector<Eigen::Vector3f> sampleSurface(
    const std::vector<Eigen::Vector3f>& corners, size_t count, unsigned seed)
{
    std::vector<double> cumulative;
    double total = 0;
    for (size_t t = 0; t + 2 < corners.size(); t += 3) {
        total += 0.5 * (corners[t + 1] - corners[t]).cross(corners[t + 2] - corners[t]).norm();
        cumulative.push_back(total);
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Eigen::Vector3f> out;
    out.reserve(count);
    while (out.size() < count) {
        const size_t t =
            size_t(std::lower_bound(cumulative.begin(), cumulative.end(), u(rng) * total) - cumulative.begin());
        double a = u(rng), b = u(rng);
        if (a + b > 1) {
            a = 1 - a;
            b = 1 - b;
        }
        const Eigen::Vector3f& p0 = corners[3 * t];
        out.push_back(p0 + float(a) * (corners[3 * t + 1] - p0) + float(b) * (corners[3 * t + 2] - p0));
    }
    return out;
}

inline std::unique_ptr<MeshObject> cloudOf(const std::vector<Eigen::Vector3f>& points)
{
    std::vector<float> xyz;
    xyz.reserve(points.size() * 3);
    for (const auto& p : points)
        xyz.insert(xyz.end(), {p.x(), p.y(), p.z()});
    auto mesh = std::make_unique<MeshObject>();
    mesh->setTriangleMesh(xyz, {}, {}, {});
    return mesh;
}

} // namespace benchshapes
