// The processor gradient of a 512 x 512 x 400 volume into the view's GL_RGBA8_SNORM texture:
// packed into the texture's bytes beside the copy (gradientupload::uploadUnitGradient) against
// the driver converting the same floats handed in as GL_RGB / GL_FLOAT, each into a texture
// made for the row (the storage's first touch is part of what the user waits for), until the
// driver is done. On llvmpipe under Xvfb, set up as the view benchmarks are; the process runs
// on the cores it is given (the packing uses up to 4 of them, the driver's conversion one).
// Three repetitions each, rows interleaved at random; the ratio after the table compares the
// medians.
#include "RatioReport.h"
#include "ViewBenchSupport.h"

#include "views/gl/GradientUpload.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QSurfaceFormat>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

bool loadGlewForCurrentContext(); // GlewLoader.cpp

namespace {

QOpenGLFunctions_4_5_Compatibility* gl = nullptr;

constexpr unsigned kDims[3] = {512, 512, 400};
constexpr size_t kVoxels = size_t(kDims[0]) * kDims[1] * kDims[2];

// Unit vectors that turn slowly across the volume, zero in a flat tenth of it.
const std::vector<float>& gradient()
{
    static const std::vector<float> xyz = [] {
        std::vector<float> v(kVoxels * 3);
        std::mt19937 random(3);
        std::uniform_real_distribution<float> angle(0.f, 6.2831853f);
        for (size_t i = 0; i < kVoxels; ++i) {
            if (i % 10 == 0)
                continue;
            const float a = angle(random), b = angle(random) / 2;
            v[3 * i] = std::cos(a) * std::sin(b);
            v[3 * i + 1] = std::sin(a) * std::sin(b);
            v[3 * i + 2] = std::cos(b);
        }
        return v;
    }();
    return xyz;
}

// Times `upload` into a new texture, glFinish included, then deletes the texture.
template <typename Upload> void timeUploads(benchmark::State& state, const Upload& upload)
{
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GLuint texture = 0;
        gl->glGenTextures(1, &texture);
        gl->glBindTexture(GL_TEXTURE_3D, texture);
        gl->glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA8_SNORM, kDims[0], kDims[1], kDims[2]);
        upload();
        gl->glFinish();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        gl->glBindTexture(GL_TEXTURE_3D, 0);
        gl->glDeleteTextures(1, &texture);
        gl->glFinish();
    }
    if (gl->glGetError() != GL_NO_ERROR)
        state.SkipWithError("GL error");
}

void BM_PackedGradientUpload(benchmark::State& state)
{
    timeUploads(state, [] { gradientupload::uploadUnitGradient(gradient().data(), kDims); });
}

void BM_DriverFloatGradientUpload(benchmark::State& state)
{
    timeUploads(state, [] {
        gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        gl->glTexSubImage3D(
            GL_TEXTURE_3D, 0, 0, 0, 0, kDims[0], kDims[1], kDims[2], GL_RGB, GL_FLOAT, gradient().data());
    });
}

void repeated(benchmark::internal::Benchmark* b)
{
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(3)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_PackedGradientUpload)->Apply(repeated);
BENCHMARK(BM_DriverFloatGradientUpload)->Apply(repeated);

} // namespace

int main(int argc, char** argv)
{
    viewbench::prepareGL();
    const QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    QGuiApplication app(argc, argv);
    QOpenGLContext context;
    context.setFormat(format);
    QOffscreenSurface surface;
    surface.setFormat(format);
    surface.create();
    if (!context.create() || !context.makeCurrent(&surface)) {
        std::fprintf(stderr, "gradient_upload_bench: no GL 4.5 context\n");
        return 1;
    }
    gl = context.versionFunctions<QOpenGLFunctions_4_5_Compatibility>();
    if (!gl || !gl->initializeOpenGLFunctions() || !loadGlewForCurrentContext()) {
        std::fprintf(stderr, "gradient_upload_bench: the GL functions did not load\n");
        return 1;
    }
    if (!ratioreport::initializeInterleaved(argc, argv))
        return 1;
    gradient(); // before any row, so that no row pays for making it
    ratioreport::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nOurs / peer, medians:\n");
    reporter.printRatio("gradient texture, packed beside the copy / the driver's float conversion",
        "BM_PackedGradientUpload", "BM_DriverFloatGradientUpload");
    benchmark::Shutdown();
    return 0;
}
