// Brain extraction on Mesa's llvmpipe under Xvfb (LP_NUM_THREADS fixed, 2 unless set), on
// the synthetic head of tests/support (256 x 256 x 180 at 1 mm):
//   - evolution: a level-5 brain model (10,242 vertices), 1000 steps with auto stop off,
//     BETModel::iterate (the views' program 11 by transform feedback) against the CPU
//     reference of the same rule (tests/support, one thread) from the same start;
//   - rasterisation: the stripper's level-5 sphere (20,480 triangles) filled into all 180
//     slices, rasterizeSurface (GPU cut, CPU row fill) against VTK's
//     vtkPolyDataToImageStencil + vtkImageStencil on the same triangles and grid. goal <= 1
// Rows report the median of three repetitions. Afterwards it prints both ratios, the Dice of
// the two rasterisations, and the wall time of a default extraction (20000 steps, auto stop)
// and of one BrainStripper::strip.
//
// llvmpipe runs vertex and geometry stages on one thread, so the "GPU" rows are CPU work too.
#include "ViewBenchSupport.h"

#include "log/Log.h"
#include "support/BrainPhantom.h"
#include "support/SurfaceRuleReference.h"
#include "tools/brain/BETModel.h"
#include "tools/brain/BrainStatistics.h"
#include "tools/brain/BrainStripper.h"

#include <benchmark/benchmark.h>

#include <vtkCellArray.h>
#include <vtkImageData.h>
#include <vtkImageStencil.h>
#include <vtkNew.h>
#include <vtkPointData.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataToImageStencil.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// State shared by main and the benchmark functions: main fills the phantom, its statistics, the
// view, the scene and the model before any benchmark runs. The benchmarks fill the medians and the
// two masks, and main reads them afterwards.
brainphantom::Phantom gPhantom;
brainstats::Statistics gStats;
viewbench::BenchView* gView = nullptr;
Scene* gScene = nullptr;
BETModel* gModel = nullptr;
std::map<std::string, double> gMedians;
std::vector<uint8_t> gOurMask, gVtkMask;

// Each call builds a new ITK image from the phantom's voxels, with the phantom's size, spacing and
// origin. The view's volume and every stripper therefore get their own copy.
VolumeImagePointer phantomImage()
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{gPhantom.dims[0], gPhantom.dims[1], gPhantom.dims[2]}};
    image->SetRegions(size);
    image->Allocate();
    image->SetSpacing(gPhantom.spacing);
    image->SetOrigin(gPhantom.origin);
    std::copy(gPhantom.voxels.begin(), gPhantom.voxels.end(), image->GetBufferPointer());
    return image;
}

// The `times` vectors are static, so they collect one entry per repetition. With one iteration and
// three repetitions, the median is stored when the third entry arrives. Any other repetition count
// leaves no median, and main then skips that ratio.
void record(benchmark::State& state, const char* name, std::vector<double>& times)
{
    state.counters["ms"] = times.back() * 1e3;
    if (times.size() == 3)
        gMedians[name] = viewbench::median(times);
}

void BM_EvolveGpu(benchmark::State& state)
{
    // Static so that the three repetitions add to one list; record takes the median from it.
    static std::vector<double> times;
    for (auto _ : state) {
        // Each repetition starts from a fresh level-5 sphere at the brain radius. The rebuild and
        // its queued events are kept out of the measured span.
        state.PauseTiming();
        gModel->generateIcosphere(float(gStats.radius), 5); // same sizes: the view overwrites its copy
        QCoreApplication::processEvents();
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        gModel->iterate(gView, 1000);
        // Only `iterate` is timed; that time is handed to the benchmark, which uses manual time.
        times.push_back(timer.nsecsElapsed() / 1e9);
        state.SetIterationTime(times.back());
    }
    record(state, "evolve gpu", times);
}

void BM_EvolveCpuReference(benchmark::State& state)
{
    static std::vector<double> times;
    // Same start as the GPU row: a level-5 sphere at the brain radius, about the phantom's centre
    // from main.
    gModel->generateIcosphere(float(gStats.radius), 5);
    const size_t n = gModel->getNumOfPoints();
    // Three floats per vertex for position and normal. The `next` buffers take each step's output,
    // and `ties` has one byte per vertex.
    std::vector<float> pos(n * 3), nrm(n * 3), nextPos(n * 3), nextNrm(n * 3);
    std::vector<unsigned char> ties(n);
    surfaceref::Volume volume;
    volume.voxels = gPhantom.voxels.data();
    for (int a = 0; a < 3; ++a) {
        volume.dims[a] = gPhantom.dims[a];
        volume.spacing[a] = gPhantom.spacing[a];
        volume.origin[a] = gPhantom.origin[a];
    }
    surfaceref::Parameters p;
    for (int a = 0; a < 3; ++a)
        p.pos[a] = gStats.centre[a];
    p.t2 = gStats.t2;
    p.t98 = gStats.t98;
    p.t = gStats.t;
    p.tm = gStats.tm;
    // The outlier value is t98, as main sets on the model.
    p.outlierValue = gStats.t98;
    for (auto _ : state) {
        // The model's data holds 9 floats per vertex: position at 0..2 and normal at 6..8. Copying
        // them again restores the start before each repetition, outside the timer.
        for (size_t v = 0; v < n; ++v)
            for (int a = 0; a < 3; ++a) {
                pos[v * 3 + size_t(a)] = gModel->getData()[v * 9 + size_t(a)];
                nrm[v * 3 + size_t(a)] = gModel->getData()[v * 9 + 6 + size_t(a)];
            }
        QElapsedTimer timer;
        timer.start();
        // Double buffering: each step reads pos/nrm and writes next. The swap makes the output the
        // next input, so after 1000 steps pos holds the final surface.
        for (int s = 0; s < 1000; ++s) {
            surfaceref::step(volume, p, pos.data(), nrm.data(), gModel->getNeighbourTable().data(), n, nextPos.data(),
                nextNrm.data(), ties.data());
            pos.swap(nextPos);
            nrm.swap(nextNrm);
        }
        times.push_back(timer.nsecsElapsed() / 1e9);
        state.SetIterationTime(times.back());
    }
    record(state, "evolve cpu", times);
}

void BM_RasterizeStripper(benchmark::State& state)
{
    static std::vector<double> times;
    // rasterizeSurface does its cut on the GPU, so the view's GL context must be current. It is
    // released once the mask has been copied.
    gView->makeCurrent();
    BrainStripper stripper;
    stripper.setImage(phantomImage());
    stripper.setCentre(gStats.centre);
    stripper.generateSurface(float(gStats.radius), 5);
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        stripper.rasterizeSurface();
        times.push_back(timer.nsecsElapsed() / 1e9);
        state.SetIterationTime(times.back());
    }
    // The mask of the last repetition is kept for the Dice that main prints.
    const short* m = stripper.getMaskImage()->GetBufferPointer();
    gOurMask.assign(m, m + gPhantom.voxels.size());
    gView->doneCurrent();
    record(state, "raster ours", times);
}

void BM_RasterizeVtk(benchmark::State& state)
{
    static std::vector<double> times;
    // The same triangles the stripper fills, in world millimetres.
    gView->makeCurrent();
    // The surface is generated with the view's context current, as for the stripper above. It is
    // only read from here on.
    BrainStripper surface;
    surface.setCentre(gStats.centre);
    surface.generateSurface(float(gStats.radius), 5);
    gView->doneCurrent();
    vtkNew<vtkPoints> points;
    // The vertex array has a stride of 6 floats. The first three are the position relative to the
    // centre, so adding the centre gives world coordinates.
    for (size_t v = 0; v < surface.getVertexCount(); ++v)
        points->InsertNextPoint(surface.getVertexArray()[v * 6] + gStats.centre[0],
            surface.getVertexArray()[v * 6 + 1] + gStats.centre[1],
            surface.getVertexArray()[v * 6 + 2] + gStats.centre[2]);
    vtkNew<vtkCellArray> cells;
    const std::vector<uint32_t>& tri = surface.getIndexArray();
    // The bound `t + 2 < size` stops before a trailing incomplete triangle.
    for (size_t t = 0; t + 2 < tri.size(); t += 3) {
        const vtkIdType ids[3] = {vtkIdType(tri[t]), vtkIdType(tri[t + 1]), vtkIdType(tri[t + 2])};
        cells->InsertNextCell(3, ids);
    }
    vtkNew<vtkPolyData> mesh;
    mesh->SetPoints(points);
    mesh->SetPolys(cells);
    // An image of ones on the phantom's grid. After the stencil, with background 0, voxels inside
    // the surface stay 1 and the rest become 0: the same kind of mask as the stripper's.
    vtkNew<vtkImageData> ones;
    ones->SetDimensions(int(gPhantom.dims[0]), int(gPhantom.dims[1]), int(gPhantom.dims[2]));
    ones->SetSpacing(gPhantom.spacing);
    ones->SetOrigin(gPhantom.origin);
    ones->AllocateScalars(VTK_SHORT, 1);
    std::fill_n(static_cast<short*>(ones->GetScalarPointer()), gPhantom.voxels.size(), short(1));
    vtkSmartPointer<vtkImageData> result;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        // The stencil pipeline is built inside the timed span, so each repetition pays for the
        // whole fill and not only an update.
        vtkNew<vtkPolyDataToImageStencil> stencil;
        stencil->SetInputData(mesh);
        stencil->SetOutputOrigin(gPhantom.origin);
        stencil->SetOutputSpacing(gPhantom.spacing);
        stencil->SetOutputWholeExtent(
            0, int(gPhantom.dims[0]) - 1, 0, int(gPhantom.dims[1]) - 1, 0, int(gPhantom.dims[2]) - 1);
        vtkNew<vtkImageStencil> apply;
        apply->SetInputData(ones);
        apply->SetStencilConnection(stencil->GetOutputPort());
        apply->SetBackgroundValue(0);
        apply->Update();
        // The smart pointer keeps the output alive after `apply` is destroyed at the end of the
        // iteration.
        result = apply->GetOutput();
        times.push_back(timer.nsecsElapsed() / 1e9);
        state.SetIterationTime(times.back());
    }
    const short* m = static_cast<const short*>(result->GetScalarPointer());
    gVtkMask.assign(m, m + gPhantom.voxels.size());
    record(state, "raster vtk", times);
}

} // namespace

// Each row measures one manually timed iteration, three times, and reports only the aggregates.
// The medians for the ratios come from record.
BENCHMARK(BM_EvolveGpu)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EvolveCpuReference)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RasterizeStripper)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_RasterizeVtk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    // The application object comes first, because everything below creates Qt and GL objects.
    viewbench::BenchApplication app(argc, argv);

    gPhantom = brainphantom::make(256, 256, 180, 1.0);
    brainstats::Volume sample;
    sample.voxels = gPhantom.voxels.data();
    for (int a = 0; a < 3; ++a) {
        sample.dims[a] = gPhantom.dims[a];
        sample.spacing[a] = gPhantom.spacing[a];
        sample.origin[a] = gPhantom.origin[a];
    }
    gStats = brainstats::compute(sample, 2, 1.3, nullptr);

    MsgLogger log;
    Scene scene;
    gScene = &scene;
    viewbench::BenchView view;
    view.resize(400, 400);
    view.show();
    // Without an exposed window and a resolve framebuffer within 10 s there is no GL context to
    // run on, so the program stops with status 1.
    if (!QTest::qWaitForWindowExposed(&view) || !QTest::qWaitFor([&] { return view.getResolveFrameBuffer(); }, 10000)) {
        std::fprintf(stderr, "brain_bench: the view got no GL context (is a display set?)\n");
        return 1;
    }
    gView = &view;
    auto* volume = new VolumeObject;
    volume->setImage(phantomImage());
    scene.addVolume(volume);
    QCoreApplication::processEvents();
    gModel = new BETModel;
    // Auto stop is off so that every benchmarked `iterate` runs all 1000 steps.
    gModel->setAutoIteration(false);
    gModel->setPos(gStats.centre);
    gModel->setIntensityParam(gStats.t2, gStats.t98, gStats.t, gStats.tm);
    gModel->setOutlierValue(gStats.t98);
    gModel->generateIcosphere(float(gStats.radius), 5);
    // The model is added to the scene, as `iterate` works through the view.
    scene.addPolyData(gModel, false);
    QCoreApplication::processEvents();

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("LP_NUM_THREADS=%s\n", qgetenv("LP_NUM_THREADS").constData());
    // Each ratio is printed only when both of its medians exist, that is when both rows ran with
    // exactly three repetitions.
    if (gMedians.count("evolve gpu") && gMedians.count("evolve cpu"))
        std::printf("ratio BETModel::iterate / CPU reference (1000 steps, 10242 vertices): %.3f\n",
            gMedians["evolve gpu"] / gMedians["evolve cpu"]);
    if (gMedians.count("raster ours") && gMedians.count("raster vtk"))
        std::printf("ratio rasterizeSurface / vtkPolyDataToImageStencil+vtkImageStencil (20480 triangles, 180 "
                    "slices): %.3f\n",
            gMedians["raster ours"] / gMedians["raster vtk"]);
    // Dice is computed only when both rasterisations ran and their masks have the same size.
    if (!gOurMask.empty() && gOurMask.size() == gVtkMask.size())
        std::printf("Dice of the two rasterisations: %.4f\n", brainphantom::dice(gOurMask, gVtkMask));

    // Wall times of a default extraction and of one strip.
    {
        // Auto stop is back on, with a fresh start sphere, for the default extraction.
        gModel->setAutoIteration(true);
        gModel->generateIcosphere(float(gStats.radius), 5);
        QCoreApplication::processEvents();
        QString stopped = QStringLiteral("no stop, 20000 steps");
        // The log line from "Iteration Times:" on is captured as the stop reason. If no such line
        // appears, the label stays "no stop, 20000 steps".
        const int id = tarvex::log::subscribe([&stopped](const QString& line) {
            if (line.contains(QStringLiteral("Iteration Times:")))
                stopped = line.mid(line.indexOf(QStringLiteral("Iteration Times:")));
        });
        QElapsedTimer timer;
        timer.start();
        gModel->iterate(&view, 20000);
        const double seconds = timer.nsecsElapsed() / 1e9;
        // Unsubscribing here matters because the callback holds a reference to `stopped`, which
        // lives only in this block.
        tarvex::log::unsubscribe(id);
        std::printf(
            "default extraction (20000 steps, auto stop): %.2f s (%s)\n", seconds, stopped.toUtf8().constData());
    }
    {
        // strip uses GL work, as rasterizeSurface does, so the view's context is made current. Its
        // time includes building the image.
        view.makeCurrent();
        QElapsedTimer timer;
        timer.start();
        BrainStripper stripper;
        stripper.setImage(phantomImage());
        stripper.strip();
        const double seconds = timer.nsecsElapsed() / 1e9;
        // The stripper's mask is reduced to 0/1 so it can be compared with the phantom's brain
        // mask.
        std::vector<uint8_t> mask(gPhantom.voxels.size());
        for (size_t i = 0; i < mask.size(); ++i)
            mask[i] = stripper.getMaskImage()->GetBufferPointer()[i] != 0;
        std::printf("BrainStripper::strip: %.2f s (%d steps), Dice against the brain %.4f\n", seconds,
            stripper.getStepsDone(), brainphantom::dice(mask, gPhantom.brain));
        view.doneCurrent();
    }
    return 0;
}
