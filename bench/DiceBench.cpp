// Dice of two overlapping binary masks of 512 x 512 x 400 voxels: Tarvex's `dice` against
// ITK's LabelOverlapMeasuresImageFilter (its total Dice coefficient) on the same images, both
// at one thread and at all cores (argument 1 or 0: ITK's global default thread count, which
// both sides follow). Before timing, the two values must be equal (to 1e-12), or the program
// stops.
//
// Goal: `dice` in at most half the time of the filter at the same thread count.
#include "scene/images/VolumeMask.h"
#include "tools/processing/VolumeProcessing.h"

#include <benchmark/benchmark.h>

#include <itkImage.h>
#include <itkLabelOverlapMeasuresImageFilter.h>
#include <itkMultiThreaderBase.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

constexpr unsigned NX = 512, NY = 512, NZ = 400;

// A ball of radius `r` voxels around (cx, cy, cz), label 1 inside.
VolumeImagePointer ball(double cx, double cy, double cz, double r)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{NX, NY, NZ}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (unsigned z = 0; z < NZ; ++z)
        for (unsigned y = 0; y < NY; ++y)
            for (unsigned x = 0; x < NX; ++x) {
                const double dx = x - cx, dy = y - cy, dz = z - cz;
                *p++ = short(dx * dx + dy * dy + dz * dz <= r * r);
            }
    return image;
}

struct Masks
{
    VolumeImagePointer a = ball(230, 250, 190, 150);
    VolumeImagePointer b = ball(290, 262, 215, 140);
    std::unique_ptr<VolumeMask> maskA = std::make_unique<VolumeMask>();
    std::unique_ptr<VolumeMask> maskB = std::make_unique<VolumeMask>();
    Masks()
    {
        maskA->setMaskImage(a);
        maskB->setMaskImage(b);
    }
};

Masks& masks()
{
    static Masks m;
    return m;
}

// 0: all cores, otherwise that many threads, for everything ITK runs from here on.
void useThreads(int threads)
{
    static const int all = int(itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads());
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads == 0 ? all : threads);
}

const char* threadLabel(int threads) { return threads == 0 ? "all cores" : "1 thread"; }

double itkDice()
{
    auto filter = itk::LabelOverlapMeasuresImageFilter<VolumeImageType>::New();
    filter->SetSourceImage(masks().a);
    filter->SetTargetImage(masks().b);
    filter->Update();
    return filter->GetDiceCoefficient();
}

void checkEqualValues()
{
    const double ours = dice(masks().maskA.get(), masks().maskB.get());
    const double peer = itkDice();
    std::printf("Dice: Tarvex %.15g, LabelOverlapMeasuresImageFilter %.15g\n", ours, peer);
    if (!(std::abs(ours - peer) <= 1e-12)) {
        std::fprintf(stderr, "the two Dice values differ\n");
        std::exit(1);
    }
}

void BM_TarvexDice(benchmark::State& state)
{
    Masks& m = masks();
    const int threads = int(state.range(0));
    useThreads(threads);
    for (auto _ : state)
        benchmark::DoNotOptimize(dice(m.maskA.get(), m.maskB.get()));
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(NX) * NY * NZ * int64_t(sizeof(short)));
    state.SetLabel(threadLabel(threads));
    useThreads(0);
}
BENCHMARK(BM_TarvexDice)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ItkLabelOverlap(benchmark::State& state)
{
    masks();
    const int threads = int(state.range(0));
    useThreads(threads);
    for (auto _ : state)
        benchmark::DoNotOptimize(itkDice());
    state.SetLabel(threadLabel(threads));
    useThreads(0);
}
BENCHMARK(BM_ItkLabelOverlap)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    checkEqualValues();
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
