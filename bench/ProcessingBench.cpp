// Surfaces from a generated CT-like volume (512 x 512 x 400, int16) and a 10-label mask of
// the same size, at 1 thread and at every core (VTK's SMP threads and ITK's threads):
//  - iso-surface at 300 HU: extractIsoSurface (the extraction of processVolumeObject, image in,
//    poly data out) against a bare vtkFlyingEdges3D with the same settings (goal: ratio at most
//    1.0 at each thread count) and against vtkMarchingCubes; the whole processVolumeObject call
//    with the mesh build and the scene hand-over;
//  - 10-label mask: extractLabelSurfaces (the extraction of marchingCubeMask) against a bare
//    vtkDiscreteFlyingEdges3D with the ten values (goal: at most 1.0); the smoothing of the ten
//    surfaces and the whole marchingCubeMask call;
//  - Dice of two overlapping binary masks against ITK's LabelOverlapMeasuresImageFilter (goal:
//    at most 0.5, equal values).
// The peers get the voxels through the same copy-free vtkImageData as the functions.
// Every row runs its work once untimed first (thread pools started, memory touched), then
// three repetitions, all rows interleaved at random; the ratios after the table compare the
// medians at the same thread count.
//
// vtkSMPTools.h pulls in TBB, whose headers must be parsed before Qt's keyword macros.
#include <vtkSMPTools.h>

#include "RatioReport.h"

#include "tools/processing/SurfaceExtraction.h"
#include "tools/processing/VolumeProcessing.h"

#include "scene/Scene.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"

#include <benchmark/benchmark.h>

#include <itkImage.h>
#include <itkLabelOverlapMeasuresImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkMarchingCubes.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkShortArray.h>
#include <vtkSmartPointer.h>
#include <vtkSmoothPolyDataFilter.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <sched.h>
#include <vector>

namespace {

constexpr unsigned NX = 512, NY = 512, NZ = 400;
constexpr double kSpacing[3] = {0.7, 0.7, 1.25};

VolumeImagePointer newImage()
{
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{NX, NY, NZ}});
    image->SetRegions(region);
    image->Allocate();
    image->SetSpacing(kSpacing);
    const double origin[3] = {-179, -179, -250};
    image->SetOrigin(origin);
    return image;
}

// A smooth step from 0 to 1 over about two voxels around d = 0 (partial volume).
double ramp(double d) { return std::clamp(0.5 - d / 2, 0.0, 1.0); }

// Air outside an elliptic body of soft tissue, a spine, two rows of ribs and a skull-like
// shell of bone (700 HU), plus a fine texture as noise.
const VolumeImagePointer& ctVolume()
{
    static const VolumeImagePointer image = [] {
        VolumeImagePointer im = newImage();
        short* p = im->GetBufferPointer();
        for (unsigned z = 0; z < NZ; ++z)
            for (unsigned y = 0; y < NY; ++y)
                for (unsigned x = 0; x < NX; ++x) {
                    const double dx = x - 256.0, dy = y - 256.0, dz = z - 200.0;
                    const double body =
                        std::sqrt((dx / 220) * (dx / 220) + (dy / 170) * (dy / 170) + (dz / 190) * (dz / 190));
                    double hu = -1000 + 1040 * ramp((body - 1) * 180);
                    const double spine = std::hypot(dx, dy - 90) - 25;
                    const double rib =
                        std::hypot(std::hypot(dx / 1.3, dy) - 140, std::fmod(std::abs(dz) + 1000, 40) - 20) - 6;
                    const double shell = std::abs(std::sqrt(dx * dx + dy * dy + (dz - 120) * (dz - 120)) - 60) - 4;
                    const double bone = std::max({ramp(spine), ramp(rib), ramp(shell)});
                    hu += 660 * bone * ramp((body - 1) * 180);
                    *p++ = short(std::lround(hu) + int((x * 7 + y * 13 + z * 3) & 15) - 8);
                }
        return im;
    }();
    return image;
}

// Ten labels: ellipsoids of 25 to 70 voxels, some touching, in a zero background.
const VolumeImagePointer& labelImage()
{
    static const VolumeImagePointer image = [] {
        VolumeImagePointer im = newImage();
        im->FillBuffer(0);
        struct Blob
        {
            double c[3], r[3];
        };
        const Blob blobs[10] = {
            {{150, 200, 150}, {60, 40, 50}},
            {{260, 200, 150}, {50, 50, 70}},
            {{360, 220, 160}, {40, 60, 45}},
            {{200, 330, 230}, {70, 35, 40}},
            {{330, 330, 240}, {45, 45, 45}},
            {{250, 120, 260}, {30, 30, 80}},
            {{120, 350, 300}, {25, 40, 30}},
            {{400, 380, 300}, {35, 25, 50}},
            {{260, 260, 320}, {55, 50, 30}},
            {{180, 120, 80}, {40, 30, 35}},
        };
        short* p = im->GetBufferPointer();
        for (unsigned z = 0; z < NZ; ++z)
            for (unsigned y = 0; y < NY; ++y)
                for (unsigned x = 0; x < NX; ++x, ++p)
                    for (int l = 0; l < 10; ++l) {
                        const Blob& b = blobs[l];
                        const double u = (x - b.c[0]) / b.r[0], v = (y - b.c[1]) / b.r[1], w = (z - b.c[2]) / b.r[2];
                        if (u * u + v * v + w * w <= 1) {
                            *p = short(l + 1);
                            break;
                        }
                    }
        return im;
    }();
    return image;
}

const std::vector<short> kLabels {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

vtkSmartPointer<vtkImageData> vtkView(const VolumeImagePointer& image)
{
    auto scalars = vtkSmartPointer<vtkShortArray>::New();
    scalars->SetArray(image->GetBufferPointer(), vtkIdType(image->GetLargestPossibleRegion().GetNumberOfPixels()), 1);
    auto view = vtkSmartPointer<vtkImageData>::New();
    view->SetDimensions(int(NX), int(NY), int(NZ));
    view->SetSpacing(kSpacing[0], kSpacing[1], kSpacing[2]);
    view->SetOrigin(image->GetOrigin()[0], image->GetOrigin()[1], image->GetOrigin()[2]);
    view->GetPointData()->SetScalars(scalars);
    return view;
}

void useThreads(benchmark::State& state)
{
    const int n = int(state.range(0));
    vtkSMPTools::Initialize(n);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(unsigned(n));
    state.counters["threads"] = n;
}

Scene& scene()
{
    static Scene s;
    return s;
}

// ---- iso-surface at 300 HU ----

void BM_IsoExtraction(benchmark::State& state)
{
    ctVolume();
    useThreads(state);
    const auto run = [] { return vtk::TakeSmartPointer(extractIsoSurface(ctVolume(), 300)); };
    run();
    for (auto _ : state)
        state.counters["triangles"] = double(run()->GetNumberOfPolys());
}

void BM_IsoFlyingEdgesPeer(benchmark::State& state)
{
    auto view = vtkView(ctVolume());
    useThreads(state);
    const auto run = [&] {
        vtkNew<vtkFlyingEdges3D> fe;
        fe->SetInputData(view);
        fe->SetValue(0, 300);
        fe->ComputeGradientsOff();
        fe->ComputeScalarsOff();
        fe->ComputeNormalsOn();
        fe->Update();
        return double(fe->GetOutput()->GetNumberOfPolys());
    };
    run();
    for (auto _ : state)
        state.counters["triangles"] = run();
}

void BM_IsoMarchingCubesPeer(benchmark::State& state)
{
    auto view = vtkView(ctVolume());
    useThreads(state);
    const auto run = [&] {
        vtkNew<vtkMarchingCubes> mc;
        mc->SetInputData(view);
        mc->SetValue(0, 300);
        mc->ComputeGradientsOff();
        mc->ComputeScalarsOff();
        mc->ComputeNormalsOn();
        mc->Update();
        return double(mc->GetOutput()->GetNumberOfPolys());
    };
    run();
    for (auto _ : state)
        state.counters["triangles"] = run();
}

void BM_IsoWholeCall(benchmark::State& state)
{
    auto* volume = new VolumeObject;
    volume->setImage(ctVolume());
    volume->setISOValue(300);
    scene().addVolume(volume);
    useThreads(state);
    scene().deletePolyData(processVolumeObject(volume, &scene()));
    for (auto _ : state) {
        MeshObject* mesh = processVolumeObject(volume, &scene());
        state.PauseTiming();
        state.counters["triangles"] = double(mesh ? mesh->getNumOfPrimitives() : 0);
        scene().deletePolyData(mesh);
        state.ResumeTiming();
    }
    scene().deleteVolume(volume);
}

// ---- 10-label mask ----

void BM_LabelExtraction(benchmark::State& state)
{
    labelImage();
    useThreads(state);
    const auto run = [] {
        std::vector<vtkPolyData*> surfaces = extractLabelSurfaces(labelImage(), kLabels);
        double triangles = 0;
        for (vtkPolyData* pd : surfaces) {
            triangles += double(pd->GetNumberOfPolys());
            pd->Delete();
        }
        return triangles;
    };
    run();
    for (auto _ : state)
        state.counters["triangles"] = run();
}

void BM_LabelDiscreteFlyingEdgesPeer(benchmark::State& state)
{
    auto view = vtkView(labelImage());
    useThreads(state);
    const auto run = [&] {
        vtkNew<vtkDiscreteFlyingEdges3D> fe;
        fe->SetInputData(view);
        for (int l = 0; l < 10; ++l)
            fe->SetValue(l, kLabels[size_t(l)]);
        fe->ComputeGradientsOff();
        fe->ComputeNormalsOff();
        fe->ComputeScalarsOn(); // the labels of the points, to tell the ten surfaces apart
        fe->Update();
        return double(fe->GetOutput()->GetNumberOfPolys());
    };
    run();
    for (auto _ : state)
        state.counters["triangles"] = run();
}

void BM_LabelSmoothing(benchmark::State& state)
{
    useThreads(state);
    std::vector<vtkSmartPointer<vtkPolyData>> surfaces;
    for (vtkPolyData* pd : extractLabelSurfaces(labelImage(), kLabels))
        surfaces.push_back(vtk::TakeSmartPointer(pd));
    for (auto _ : state) {
        vtkNew<vtkSmoothPolyDataFilter> smoother;
        smoother->SetNumberOfIterations(100);
        smoother->SetRelaxationFactor(0.1);
        smoother->FeatureEdgeSmoothingOff();
        smoother->BoundarySmoothingOn();
        for (auto& pd : surfaces) {
            smoother->SetInputData(pd);
            smoother->Update();
        }
    }
}

void BM_LabelWholeCall(benchmark::State& state)
{
    auto* volume = new VolumeObject;
    volume->setImage(ctVolume());
    auto* mask = new VolumeMask;
    volume->addMask(mask);
    mask->setMaskImage(labelImage());
    scene().addVolume(volume);
    useThreads(state);
    for (auto _ : state) {
        std::vector<MeshObject*> meshes = marchingCubeMask(mask, &scene());
        state.PauseTiming();
        state.counters["meshes"] = double(meshes.size());
        for (MeshObject* m : meshes)
            scene().deletePolyData(m);
        state.ResumeTiming();
    }
    scene().deleteVolume(volume);
}

// ---- Dice ----

struct DiceMasks
{
    VolumeObject* volume = nullptr;
    VolumeMask* a = nullptr;
    VolumeMask* b = nullptr;
};

DiceMasks& diceMasks()
{
    static DiceMasks m = [] {
        DiceMasks d;
        d.volume = new VolumeObject;
        d.volume->setImage(ctVolume());
        scene().addVolume(d.volume);
        d.a = new VolumeMask;
        d.b = new VolumeMask;
        d.volume->addMask(d.a);
        d.volume->addMask(d.b);
        const short* ct = ctVolume()->GetBufferPointer();
        short* pa = d.a->getMaskImage()->GetBufferPointer();
        short* pb = d.b->getMaskImage()->GetBufferPointer();
        const size_t n = size_t(NX) * NY * NZ;
        for (size_t i = 0; i < n; ++i) {
            pa[i] = ct[i] > 200 ? 1 : 0;
            pb[i] = ct[i] > 350 || (i % 97 == 0) ? 1 : 0;
        }
        return d;
    }();
    return m;
}

void BM_Dice(benchmark::State& state)
{
    DiceMasks& m = diceMasks();
    useThreads(state);
    dice(m.a, m.b);
    for (auto _ : state)
        state.counters["dice"] = dice(m.a, m.b);
}

void BM_DiceItkPeer(benchmark::State& state)
{
    DiceMasks& m = diceMasks();
    useThreads(state);
    const auto run = [&] {
        auto filter = itk::LabelOverlapMeasuresImageFilter<VolumeImageType>::New();
        filter->SetSourceImage(m.a->getMaskImage());
        filter->SetTargetImage(m.b->getMaskImage());
        filter->Update();
        return filter->GetDiceCoefficient();
    };
    run();
    for (auto _ : state)
        state.counters["dice"] = run();
}

// "Every core" is every core this process may run on (its affinity mask under taskset or a
// container's cpuset), not every core of the machine.
int usableCores()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) == 0)
        return std::max(1, CPU_COUNT(&mask));
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

const int kCores = usableCores();

// Three repetitions of each row but the slow single-run ones.
void repeated(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_IsoExtraction)->Arg(1)->Arg(kCores)->Apply(repeated);
BENCHMARK(BM_IsoFlyingEdgesPeer)->Arg(1)->Arg(kCores)->Apply(repeated);
BENCHMARK(BM_IsoMarchingCubesPeer)->Arg(1)->Apply(repeated)->Iterations(1);
BENCHMARK(BM_IsoWholeCall)->Arg(1)->Arg(kCores)->Apply(repeated)->Iterations(1);
BENCHMARK(BM_LabelExtraction)->Arg(1)->Arg(kCores)->Apply(repeated);
BENCHMARK(BM_LabelDiscreteFlyingEdgesPeer)->Arg(1)->Arg(kCores)->Apply(repeated);
BENCHMARK(BM_LabelSmoothing)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LabelWholeCall)->Arg(1)->Arg(kCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Dice)->Arg(1)->Arg(kCores)->Apply(repeated);
BENCHMARK(BM_DiceItkPeer)->Arg(1)->Arg(kCores)->Apply(repeated);

} // namespace

int main(int argc, char** argv)
{
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    // The volumes before any row, so that no row pays for making them.
    ctVolume();
    labelImage();
    diceMasks();
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOurs / peer, medians at the same thread count:\n");
    for (int threads : {1, kCores}) {
        const std::string t = "/" + std::to_string(threads);
        const std::string at = " (" + std::to_string(threads) + " thread(s))";
        reporter.printRatio("iso-surface / flying edges" + at, "BM_IsoExtraction" + t, "BM_IsoFlyingEdgesPeer" + t);
        reporter.printRatio("label surfaces / discrete flying edges" + at, "BM_LabelExtraction" + t,
            "BM_LabelDiscreteFlyingEdgesPeer" + t);
        reporter.printRatio("Dice / ITK overlap" + at, "BM_Dice" + t, "BM_DiceItkPeer" + t);
        if (threads == 1)
            reporter.printRatio("iso-surface / marching cubes" + at, "BM_IsoExtraction/1", "BM_IsoMarchingCubesPeer/1");
        if (kCores == 1)
            break;
    }
    benchmark::Shutdown();
    return 0;
}
