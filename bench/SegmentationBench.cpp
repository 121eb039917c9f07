// The volume's values run from -1000 to about -430, so the threshold rows' [300, 3000] finds
// nothing there (the run costs the same); the region and morphology rows work on the shell
// [-900, -800] instead (radii about 173 to 245 voxels, cut by the z faces), the "bone" below;
// the morphology rows on its central eighth (256 x 256 x 200), so that the program stays within
// a few minutes (a whole-volume run takes several seconds a side).
//
// The segmentation tools' runs on the CT-like 512 x 512 x 400 volume of BenchSupport.h, each
// against the bare ITK filter it wraps, on the same input, with ITK's global thread count
// fixed per row (argument `threads`: 1, or 0 for all cores):
//   - thresholding at [300, 3000] up to the mask added to the volume (no views), against a
//     bare BinaryThresholdImageFilter;                                        goal <= 1.1
//   - "3D" region growing on the bone mask seeded in its largest 6-connected piece (filter,
//     new mask, added), against a bare ConnectedThresholdImageFilter, at one thread only (the
//     filter grows the region serially whatever the thread count);        goal <= 1.1
//   - dilate and erode with radius 1..5 on the central eighth, the tool's whole run (copy,
//     label removal, filter, merge, mask), against bare BinaryDilate/BinaryErodeImageFilter
//     with the same ball;
//                                                                             goal <= 1.1 each
// Every row runs its work once untimed first (warm on both sides), then three repetitions; the
// ratios printed after the table compare the medians. After them, the same dilations and
// erosions run once more at one ITK thread and are compared with scipy.ndimage (Debian's
// python3, one thread, same ball x^2 + y^2 + z^2 <= (r + 1/2)^2, erosion with border 1),
// run as a subprocess on the central eighth of the same mask; the ratios are printed.
#include "BenchSupport.h"
#include "RatioReport.h"

#include "scene/Scene.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "tools/processing/Segmentation.h"
#include "tools/segmentation/ThresholdingTool.h"

#include <benchmark/benchmark.h>

#include <itkBinaryBallStructuringElement.h>
#include <itkBinaryDilateImageFilter.h>
#include <itkBinaryErodeImageFilter.h>
#include <itkBinaryThresholdImageFilter.h>
#include <itkConnectedComponentImageFilter.h>
#include <itkConnectedThresholdImageFilter.h>
#include <itkImage.h>
#include <itkMultiThreaderBase.h>
#include <itkRelabelComponentImageFilter.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchsupport::NX;
using benchsupport::NY;
using benchsupport::NZ;
constexpr short kBone = 5;

void useThreads(int threads)
{
    static const int all = int(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(unsigned(threads == 0 ? all : threads));
}

// The central eighth of the volume (256 x 256 x 200), where the morphology rows and scipy run.
constexpr unsigned CX = NX / 2, CY = NY / 2, CZ = NZ / 2;

struct Data
{
    Scene scene {nullptr};
    VolumeObject* volume = nullptr;
    VolumeImagePointer bone;     // kBone on [-900, -800], 0 elsewhere
    VolumeImagePointer cropBone; // its central eighth
    VolumeMask cropMask;
    int seed[3] = {0, 0, 0};
    Data()
    {
        volume = new VolumeObject;
        volume->setImage(benchsupport::makeCtLikeVolume(3));
        bone = segmentation::threshold(volume->getImage(), -900, -800, kBone);
        cropBone = VolumeImageType::New();
        VolumeImageType::SizeType size = {{CX, CY, CZ}};
        cropBone->SetRegions(size);
        cropBone->Allocate();
        const short* from = bone->GetBufferPointer();
        short* to = cropBone->GetBufferPointer();
        for (unsigned z = NZ / 4; z < NZ / 4 + CZ; ++z)
            for (unsigned y = NY / 4; y < NY / 4 + CY; ++y)
                for (unsigned x = NX / 4; x < NX / 4 + CX; ++x)
                    *to++ = from[(size_t(z) * NY + y) * NX + x];
        cropMask.setMaskImage(cropBone);
        // The seed: a voxel of the largest 6-connected piece of bone.
        using Labels = itk::Image<unsigned, 3>;
        auto cc = itk::ConnectedComponentImageFilter<VolumeImageType, Labels>::New();
        cc->SetInput(bone);
        cc->SetFullyConnected(false);
        auto relabel = itk::RelabelComponentImageFilter<Labels, Labels>::New();
        relabel->SetInput(cc->GetOutput());
        relabel->Update();
        const unsigned* p = relabel->GetOutput()->GetBufferPointer();
        const size_t n = size_t(NX) * NY * NZ;
        const size_t at = size_t(std::find(p, p + n, 1u) - p);
        if (at == n) {
            std::fprintf(stderr, "the bone mask is empty\n");
            std::exit(1);
        }
        seed[0] = int(at % NX);
        seed[1] = int(at / NX % NY);
        seed[2] = int(at / (size_t(NX) * NY));
    }
};

Data& data()
{
    static Data d;
    return d;
}

void dropMasks() { data().volume->removeAllMasks(); }

// ---- thresholding ---------------------------------------------------------------------

void BM_Thresholding(benchmark::State& state)
{
    useThreads(int(state.range(0)));
    std::vector<VolumeObject*> unused;
    ThresholdingTool::thresholding(data().volume, unused, 300, 3000);
    dropMasks();
    for (auto _ : state) {
        VolumeMask* m = ThresholdingTool::thresholding(data().volume, unused, 300, 3000);
        benchmark::DoNotOptimize(m);
        state.PauseTiming();
        dropMasks();
        state.ResumeTiming();
    }
    useThreads(0);
}

void BM_ThresholdPeer(benchmark::State& state)
{
    useThreads(int(state.range(0)));
    const auto run = [] {
        auto f = itk::BinaryThresholdImageFilter<VolumeImageType, VolumeImageType>::New();
        f->SetInput(data().volume->getImage());
        f->SetLowerThreshold(300);
        f->SetUpperThreshold(3000);
        f->SetInsideValue(7);
        f->SetOutsideValue(0);
        f->Update();
        benchmark::DoNotOptimize(f->GetOutput()->GetBufferPointer());
    };
    run();
    for (auto _ : state)
        run();
    useThreads(0);
}

// ---- region growing -------------------------------------------------------------------

// What the region tool does in "3D": the filter, a new mask with the new label, added.
void BM_Region3D(benchmark::State& state)
{
    useThreads(int(state.range(0)));
    const auto run = [] {
        VolumeImagePointer region = segmentation::connectedRegion(data().bone, data().seed, kBone, 9);
        auto mask = std::make_unique<VolumeMask>();
        mask->setLabel(9);
        mask->setMaskImage(region);
        data().volume->addMask(mask.release());
    };
    run();
    dropMasks();
    for (auto _ : state) {
        run();
        state.PauseTiming();
        dropMasks();
        state.ResumeTiming();
    }
    useThreads(0);
}

void BM_Region3DPeer(benchmark::State& state)
{
    useThreads(int(state.range(0)));
    const auto run = [] {
        auto f = itk::ConnectedThresholdImageFilter<VolumeImageType, VolumeImageType>::New();
        f->SetInput(data().bone);
        f->SetLower(kBone);
        f->SetUpper(kBone);
        f->AddSeed({{data().seed[0], data().seed[1], data().seed[2]}});
        f->SetReplaceValue(9);
        f->Update();
        benchmark::DoNotOptimize(f->GetOutput()->GetBufferPointer());
    };
    run();
    for (auto _ : state)
        run();
    useThreads(0);
}

// ---- morphology ----------------------------------------------------------------------

using Ball = itk::BinaryBallStructuringElement<short, 3>;

Ball ball(int r)
{
    Ball b;
    Ball::SizeType size;
    size.Fill(itk::SizeValueType(r));
    b.SetRadius(size);
    b.CreateStructuringElement();
    return b;
}

// range(0): 0 dilate, 1 erode; range(1): radius; range(2): threads.
void BM_Morphology(benchmark::State& state)
{
    const auto op = state.range(0) == 0 ? segmentation::MorphologyOp::Dilate : segmentation::MorphologyOp::Erode;
    useThreads(int(state.range(2)));
    segmentation::morphologyMask(data().cropMask, op, kBone, int(state.range(1)));
    for (auto _ : state) {
        std::unique_ptr<VolumeMask> r = segmentation::morphologyMask(data().cropMask, op, kBone, int(state.range(1)));
        benchmark::DoNotOptimize(r.get());
        state.PauseTiming();
        r.reset();
        state.ResumeTiming();
    }
    useThreads(0);
}

template <typename Filter> VolumeImagePointer bareFilter(int r)
{
    auto f = Filter::New();
    f->SetInput(data().cropBone);
    f->SetKernel(ball(r));
    f->SetForegroundValue(kBone);
    f->SetBackgroundValue(0);
    f->Update();
    return f->GetOutput();
}

void BM_MorphologyPeer(benchmark::State& state)
{
    useThreads(int(state.range(2)));
    const int r = int(state.range(1));
    const auto run = [&] {
        VolumeImagePointer out =
            state.range(0) == 0 ? bareFilter<itk::BinaryDilateImageFilter<VolumeImageType, VolumeImageType, Ball>>(r)
                                : bareFilter<itk::BinaryErodeImageFilter<VolumeImageType, VolumeImageType, Ball>>(r);
        benchmark::DoNotOptimize(out->GetBufferPointer());
    };
    run();
    for (auto _ : state)
        run();
    useThreads(0);
}

// Every radius at all cores; one thread at radius 1 (the scipy comparison covers one thread).
void morphologyArgs(benchmark::internal::Benchmark* b)
{
    for (int op = 0; op < 2; ++op) {
        b->Args({op, 1, 1});
        for (int r = 1; r <= 5; ++r)
            b->Args({op, r, 0});
    }
}

// ---- scipy at one thread ---------------------------------------------------------------

double secondsOf(const std::function<void()>& run)
{
    std::vector<double> t;
    for (int n = 0; n < 3; ++n) {
        const auto start = std::chrono::steady_clock::now();
        run();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[1];
}

const char* kScipy = R"(
import sys, time
import numpy as np, scipy.ndimage as ndi
nx, ny, nz = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fg = np.fromfile(sys.argv[1], dtype=np.uint8).reshape(nz, ny, nx).astype(bool)
for op in ("dilate", "erode"):
    for r in range(1, 6):
        zz, yy, xx = np.mgrid[-r:r + 1, -r:r + 1, -r:r + 1]
        ball = xx ** 2 + yy ** 2 + zz ** 2 <= (r + 0.5) ** 2
        t = []
        for _ in range(3):
            s = time.perf_counter()
            if op == "dilate":
                ndi.binary_dilation(fg, ball)
            else:
                ndi.binary_erosion(fg, ball, border_value=1)
            t.append(time.perf_counter() - s)
        print(op, r, sorted(t)[1], flush=True)
)";

// scipy runs on the central eighth of the bone mask, as the morphology rows do: its binary
// morphology walks the ball element by element, so the whole volume would take it minutes per
// radius.
void compareWithScipy()
{
    const std::string raw = "/tmp/segmentation_bench_bone.u8";
    {
        const short* q = data().cropBone->GetBufferPointer();
        std::vector<unsigned char> fg(size_t(CX) * CY * CZ);
        for (size_t n = 0; n < fg.size(); ++n)
            fg[n] = q[n] == kBone;
        std::ofstream f(raw, std::ios::binary);
        f.write(reinterpret_cast<const char*>(fg.data()), std::streamsize(fg.size()));
    }
    const VolumeMask& cropMask = data().cropMask;
    const std::string script = "/tmp/segmentation_bench_scipy.py";
    std::ofstream(script) << kScipy;
    const std::string command = "OMP_NUM_THREADS=1 /usr/bin/python3 " + script + " " + raw + " " + std::to_string(CX) +
                                " " + std::to_string(CY) + " " + std::to_string(CZ);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        std::printf("scipy: could not start python3\n");
        return;
    }
    useThreads(1);
    std::printf("\nMorphology at one ITK thread against scipy.ndimage on the central %u x %u x %u voxels of the bone "
                "mask (median of 3 runs each):\n",
        CX, CY, CZ);
    char op[16];
    int r = 0;
    double scipySeconds = 0;
    while (std::fscanf(pipe, "%15s %d %lf", op, &r, &scipySeconds) == 3) {
        const auto which =
            std::string(op) == "dilate" ? segmentation::MorphologyOp::Dilate : segmentation::MorphologyOp::Erode;
        const double ours = secondsOf([&] {
            auto m = segmentation::morphologyMask(cropMask, which, kBone, r);
            benchmark::DoNotOptimize(m.get());
        });
        std::printf(
            "  %-6s r=%d  tool run %.3f s  scipy %.3f s  ratio %.2f\n", op, r, ours, scipySeconds, ours / scipySeconds);
        std::fflush(stdout);
    }
    pclose(pipe);
    useThreads(0);
    std::remove(raw.c_str());
    std::remove(script.c_str());
}

} // namespace

BENCHMARK(BM_Thresholding)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ThresholdPeer)
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Region3D)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Region3DPeer)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Morphology)
    ->Apply(morphologyArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_MorphologyPeer)
    ->Apply(morphologyArgs)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // A filtered run is for those rows only, unless TARVEX_BENCH_SCIPY asks for scipy too.
    bool scipy = std::getenv("TARVEX_BENCH_SCIPY") != nullptr;
    bool filtered = false;
    for (int n = 1; n < argc; ++n)
        filtered = filtered || std::string(argv[n]).rfind("--benchmark_filter", 0) == 0;
    scipy = scipy || !filtered;
    benchmark::Initialize(&argc, argv);
    data();
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nTool run / bare ITK filter, medians (threads 0: all cores):\n");
    for (const char* threads : {"1", "0"}) {
        const std::string t = std::string("/") + threads;
        reporter.printRatio(std::string("thresholding") + t, "BM_Thresholding" + t, "BM_ThresholdPeer" + t);
    }
    reporter.printRatio("3-D region/1", "BM_Region3D/1", "BM_Region3DPeer/1");
    for (const auto& row : reporter.seconds) {
        const std::string ours = row.first;
        if (ours.rfind("BM_Morphology/", 0) != 0)
            continue;
        const std::string args = ours.substr(std::string("BM_Morphology/").size());
        const char* op = args[0] == '0' ? "dilate" : "erode";
        reporter.printRatio(std::string(op) + " (op/radius/threads " + args + ")", ours, "BM_MorphologyPeer/" + args);
    }
    if (scipy)
        compareWithScipy();
    return 0;
}
