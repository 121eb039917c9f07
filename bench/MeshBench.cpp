// Taking over a large triangle mesh: MeshObject::setPolyData (points, triangles, topology
// tables, vertex normals) and its two heavy steps on their own, against VTK's
// vtkPolyDataNormals on the same poly data. Two inputs of about a million triangles:
//   0 a subdivided sphere (regular, 6 neighbours a vertex, vertices in subdivision order);
//   1 a marching-cubes gyroid (irregular valences, vertices in scan order).
// vtkPolyDataNormals runs twice: with its defaults (edge splitting at 30 degrees and
// orientation consistency, what a VTK pipeline usually pays) and with both off, which
// computes exactly our normals (unweighted mean of unit face normals).
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"

#include <benchmark/benchmark.h>

#include <vtkCellArray.h>
#include <vtkFloatArray.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataNormals.h>
#include <vtkSmartPointer.h>

#include <cmath>
#include <memory>

namespace {

class BenchMesh : public MeshObject
{
public:
    using MeshObject::calNormals;
    // Frees the tables, newest nodes first like the destructor, so that a following
    // generateTopology builds from scratch.
    void dropTopology()
    {
        EdgeSet().swap(edges);
        AdjacentTriangles().swap(adjacentTriangles);
        AdjacencyList().swap(adjacents);
    }
};

vtkSmartPointer<vtkPolyData> subdividedSphere()
{
    ICOSphere sphere;
    sphere.generateSphere(100.f, 8); // 1,310,720 triangles
    vtkSmartPointer<vtkPolyData> pd;
    pd.TakeReference(sphere.convertToVTKPolyData(false));
    return pd;
}

vtkSmartPointer<vtkPolyData> gyroid()
{
    const int n = 150;
    const double k = 2 * M_PI / 34.0;
    vtkNew<vtkImageData> image;
    image->SetDimensions(n, n, n);
    image->AllocateScalars(VTK_FLOAT, 1);
    auto* v = static_cast<float*>(image->GetScalarPointer());
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x)
                *v++ = float(std::sin(k * x) * std::cos(k * y) + std::sin(k * y) * std::cos(k * z) +
                             std::sin(k * z) * std::cos(k * x));
    vtkNew<vtkMarchingCubes> mc;
    mc->SetInputData(image);
    mc->SetValue(0, 0.0);
    mc->ComputeNormalsOff();
    mc->Update();
    vtkSmartPointer<vtkPolyData> pd = mc->GetOutput();
    return pd;
}

// Built once per input; every benchmark reads the same poly data (no normals in it, so
// setPolyData computes them).
vtkPolyData* input(int which)
{
    static vtkSmartPointer<vtkPolyData> inputs[2];
    if (!inputs[which]) {
        inputs[which] = which == 0 ? subdividedSphere() : gyroid();
        inputs[which]->GetPointData()->SetNormals(nullptr);
    }
    return inputs[which];
}

void label(benchmark::State& state, vtkPolyData* pd)
{
    state.counters["triangles"] = double(pd->GetNumberOfPolys());
    state.counters["points"] = double(pd->GetNumberOfPoints());
    state.SetItemsProcessed(state.iterations() * pd->GetNumberOfPolys());
    state.SetLabel(state.range(0) == 0 ? "subdivided sphere" : "marching-cubes gyroid");
}

void BM_Tarvex_SetPolyData(benchmark::State& state)
{
    vtkPolyData* pd = input(int(state.range(0)));
    for (auto _ : state) {
        MeshObject mesh;
        mesh.setPolyData(pd, 1, 1, 1);
        benchmark::DoNotOptimize(mesh.getData());
        state.PauseTiming(); // freeing the tables is not part of taking the mesh over
        mesh.setTriangleMesh({}, {}, {}, {});
        state.ResumeTiming();
    }
    label(state, pd);
}

// Building the tables where there were none (what setPolyData does for a new mesh).
void BM_Tarvex_GenerateTopology(benchmark::State& state)
{
    vtkPolyData* pd = input(int(state.range(0)));
    BenchMesh mesh;
    mesh.setPolyData(pd, 1, 1, 1);
    for (auto _ : state) {
        state.PauseTiming();
        mesh.dropTopology();
        state.ResumeTiming();
        mesh.generateTopology();
        benchmark::DoNotOptimize(mesh.getEdges().size());
    }
    label(state, pd);
}

// Rebuilding them: freeing the old tables is part of the cost.
void BM_Tarvex_RegenerateTopology(benchmark::State& state)
{
    vtkPolyData* pd = input(int(state.range(0)));
    MeshObject mesh;
    mesh.setPolyData(pd, 1, 1, 1);
    for (auto _ : state) {
        mesh.generateTopology();
        benchmark::DoNotOptimize(mesh.getEdges().size());
    }
    label(state, pd);
}

void BM_Tarvex_CalNormals(benchmark::State& state)
{
    vtkPolyData* pd = input(int(state.range(0)));
    BenchMesh mesh;
    mesh.setPolyData(pd, 1, 1, 1);
    for (auto _ : state) {
        mesh.calNormals(2);
        benchmark::DoNotOptimize(mesh.getData());
    }
    label(state, pd);
}

void runVtkNormals(benchmark::State& state, bool defaults)
{
    vtkPolyData* pd = input(int(state.range(0)));
    for (auto _ : state) {
        vtkNew<vtkPolyDataNormals> normals;
        normals->SetInputData(pd);
        if (!defaults) {
            normals->SplittingOff();
            normals->ConsistencyOff();
        }
        normals->Update();
        benchmark::DoNotOptimize(normals->GetOutput()->GetPointData()->GetNormals());
    }
    label(state, pd);
}

void BM_Vtk_PolyDataNormals_Defaults(benchmark::State& state) { runVtkNormals(state, true); }

void BM_Vtk_PolyDataNormals_NoSplitNoConsistency(benchmark::State& state) { runVtkNormals(state, false); }

} // namespace

BENCHMARK(BM_Tarvex_SetPolyData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Tarvex_GenerateTopology)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Tarvex_RegenerateTopology)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Tarvex_CalNormals)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Vtk_PolyDataNormals_Defaults)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Vtk_PolyDataNormals_NoSplitNoConsistency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    // Both inputs are made before anything is timed, so every benchmark starts from the same
    // heap (building the sphere input leaves a freed topology behind).
    input(0);
    input(1);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
