// Translucent surfaces of the 3-D view (per-pixel fragment lists, one resolve pass) against
// VTK's depth peeling (20 peels, occlusion ratio 0), both on Mesa's llvmpipe under Xvfb at
// 800x800 with one LP_NUM_THREADS: the skin of the 256^3 phantom (flying edges at -500,
// opacity 0.4) over its opaque bone (flying edges at 500), the same meshes and camera.
//
// Samples per pixel: VTK's depth peeling needs a single-sample frame (multisampled, it quietly
// draws no translucent layer), so our view draws single-sample too. The view takes its sample
// count from GL_MAX_COLOR_TEXTURE_SAMPLES and GL_MAX_DEPTH_TEXTURE_SAMPLES; this program puts
// its own glGetIntegerv before the GL library's and caps both answers at
// TARVEX_BENCH_SAMPLES (default 1; 0 leaves the driver's 4). VTK loads its GL entry points
// through its own loader and is not touched by that.
//
// Before a ratio is printed, both sides' last frames are read back and compared: lit
// (non-background) pixel counts within 3%, and colours: over the pixels lit in either frame,
// the mean difference (0-255, the mean of the channels) and the share of pixels whose largest
// channel difference is over 48. A control frame of VTK with the skin opaque (what a peer
// without the translucent layer shows) is compared with ours the same way; it lights about the
// same pixels, so only the colours tell it apart, and the check must reject it.
// Reports the median frame times and their ratio (ours / VTK; goal <= 0.5).
#include "ViewBenchSupport.h"

#include "scene/pointsets/MeshObject.h"

#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkOpenGLRenderWindow.h>
#include <vtkPointData.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkShortArray.h>
#include <vtkSmartPointer.h>
#include <vtkUnsignedCharArray.h>

#include <Eigen/Geometry>

#include <GL/gl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

// The sample cap (see the head of the file); read before the view makes its frame targets.
int gSampleCap = 1;

extern "C" void glGetIntegerv(GLenum name, GLint* data)
{
    using Real = void (*)(GLenum, GLint*);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "glGetIntegerv"));
    real(name, data);
    if (gSampleCap > 0 && (name == GL_MAX_COLOR_TEXTURE_SAMPLES || name == GL_MAX_DEPTH_TEXTURE_SAMPLES))
        *data = std::min(*data, GLint(gSampleCap));
}

namespace {

viewbench::BenchView* gView = nullptr;
std::map<std::string, double> gMedians;
// Pixels of each side's last frame that differ from its background (the corner pixel).
std::map<std::string, long> gLitPixels;
vtkSmartPointer<vtkPolyData> gSkin;
vtkSmartPointer<vtkPolyData> gBone;

vtkSmartPointer<vtkPolyData> isoSurface(vtkImageData* data, double value)
{
    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputData(data);
    edges->SetValue(0, value);
    edges->ComputeNormalsOff();
    edges->ComputeScalarsOff();
    edges->Update();
    auto out = vtkSmartPointer<vtkPolyData>::New();
    out->ShallowCopy(edges->GetOutput());
    return out;
}

void runFrames(benchmark::State& state, const std::string& key, const std::function<double()>& frame)
{
    std::vector<double> frames;
    for (auto _ : state) {
        const double ms = frame();
        frames.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    gMedians[key] = viewbench::median(frames);
    state.counters["median_frame_ms"] = gMedians[key];
    state.counters["skin_triangles"] = double(gSkin->GetNumberOfPolys());
}

MeshObject* gSkinMesh = nullptr;

// Counts the pixels of an RGB(A) frame that differ from the first pixel (a corner, which both
// pictures leave as background) by more than a little in any channel.
long litPixels(const unsigned char* rgb, long pixels, int stride)
{
    long lit = 0;
    for (long i = 0; i < pixels; ++i) {
        const unsigned char* p = rgb + i * stride;
        if (std::abs(p[0] - rgb[0]) > 8 || std::abs(p[1] - rgb[1]) > 8 || std::abs(p[2] - rgb[2]) > 8)
            ++lit;
    }
    return lit;
}

// A frame as packed RGB rows, top row first.
struct Frame
{
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Frame frameOf(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    Frame f {rgb.width(), rgb.height(), {}};
    f.rgb.reserve(size_t(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
        f.rgb.insert(f.rgb.end(), rgb.constScanLine(y), rgb.constScanLine(y) + rgb.width() * 3);
    return f;
}

// VTK's pixels come bottom row first.
Frame frameOf(vtkRenderWindow* window)
{
    vtkNew<vtkUnsignedCharArray> pixels;
    const int* size = window->GetSize();
    window->GetPixelData(0, 0, size[0] - 1, size[1] - 1, 1, pixels);
    Frame f {size[0], size[1], std::vector<unsigned char>(size_t(size[0]) * size[1] * 3)};
    const size_t row = size_t(size[0]) * 3;
    for (int y = 0; y < size[1]; ++y)
        std::memcpy(f.rgb.data() + row * y, pixels->GetPointer(0) + row * (size[1] - 1 - y), row);
    return f;
}

long litPixels(const Frame& f) { return litPixels(f.rgb.data(), long(f.width) * f.height, 3); }

struct ColourDifference
{
    double mean = 0;     // mean channel difference over the pixels lit in either frame, 0-255
    double farShare = 0; // share of those pixels with a channel more than kFar apart
};
constexpr int kFar = 48;

ColourDifference colourDifference(const Frame& a, const Frame& b)
{
    ColourDifference d;
    if (a.width != b.width || a.height != b.height || a.rgb.empty()) {
        d.mean = 255;
        d.farShare = 1;
        return d;
    }
    const auto lit = [](const Frame& f, size_t i) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(f.rgb[3 * i + c] - f.rgb[c]) > 8)
                return true;
        return false;
    };
    long pixels = 0, far = 0;
    double sum = 0;
    for (size_t i = 0; i < size_t(a.width) * a.height; ++i) {
        if (!lit(a, i) && !lit(b, i))
            continue;
        ++pixels;
        int largest = 0;
        for (int c = 0; c < 3; ++c) {
            const int diff = std::abs(a.rgb[3 * i + c] - b.rgb[3 * i + c]);
            sum += diff / 3.0;
            largest = std::max(largest, diff);
        }
        far += largest > kFar;
    }
    if (pixels > 0) {
        d.mean = sum / double(pixels);
        d.farShare = double(far) / double(pixels);
    }
    return d;
}

std::map<std::string, Frame> gFrames;

void BM_Tarvex_TranslucentSkin(benchmark::State& state)
{
    viewbench::drawFrameMs(gView);
    state.counters["samples"] = gView->sampleCount();
    runFrames(state, "ours", [] { return viewbench::drawFrameMs(gView); });
    gFrames["ours"] = frameOf(gView->grabFramebuffer());
    gLitPixels["ours"] = litPixels(gFrames["ours"]);
    state.counters["lit_pixels"] = double(gLitPixels["ours"]);
}

// The same frame with the skin opaque: what the fragment lists and their resolve add.
void BM_Tarvex_OpaqueSkin(benchmark::State& state)
{
    gSkinMesh->setOpacity(1.f);
    viewbench::drawFrameMs(gView);
    runFrames(state, "oursOpaque", [] { return viewbench::drawFrameMs(gView); });
    gSkinMesh->setOpacity(0.4f);
}

// VTK's picture of the same scene; `skinOpacity` 1 gives the control frame.
void vtkScene(benchmark::State* state, double skinOpacity)
{
    vtkNew<vtkPolyDataMapper> skinMapper, boneMapper;
    skinMapper->SetInputData(gSkin);
    boneMapper->SetInputData(gBone);
    skinMapper->ScalarVisibilityOff();
    boneMapper->ScalarVisibilityOff();
    vtkNew<vtkActor> skin, bone;
    skin->SetMapper(skinMapper);
    bone->SetMapper(boneMapper);
    skin->GetProperty()->SetColor(0.9, 0.7, 0.6);
    skin->GetProperty()->SetOpacity(skinOpacity);
    bone->GetProperty()->SetColor(1, 1, 0.95);
    for (vtkActor* a : {skin.Get(), bone.Get()}) {
        a->GetProperty()->SetAmbient(0.2);
        a->GetProperty()->SetDiffuse(0.7);
        a->GetProperty()->SetSpecular(0.3);
        a->GetProperty()->SetSpecularPower(40);
    }
    vtkNew<vtkRenderer> renderer;
    renderer->AddActor(bone);
    renderer->AddActor(skin);
    renderer->SetUseDepthPeeling(1);
    renderer->SetMaximumNumberOfPeels(20);
    renderer->SetOcclusionRatio(0.0);
    vtkNew<vtkRenderWindow> window;
    window->SetAlphaBitPlanes(1);
    window->SetMultiSamples(0);
    window->AddRenderer(renderer);
    window->SetSize(gView->getCamera().getWidth(), gView->getCamera().getHeight());
    // Our view's background, from the corner of its frame.
    if (gFrames.count("ours") && !gFrames["ours"].rgb.empty()) {
        const unsigned char* corner = gFrames["ours"].rgb.data();
        renderer->SetBackground(corner[0] / 255.0, corner[1] / 255.0, corner[2] / 255.0);
    }
    MyCamera& ours = gView->getCamera();
    const Eigen::Matrix3d R = ours.getqc().toRotationMatrix();
    const Eigen::Vector3d eye = ours.getEye();
    const Eigen::Vector3d focal = eye - R.col(2) * 100.0;
    vtkCamera* camera = renderer->GetActiveCamera();
    camera->SetPosition(eye.data());
    camera->SetFocalPoint(focal.data());
    camera->SetViewUp(R.col(1).data());
    camera->SetViewAngle(ours.getFOV());
    camera->SetClippingRange(0.5, 10000);
    window->Render();
    if (!state) {
        gFrames["vtkOpaque"] = frameOf(window);
        return;
    }
    state->counters["samples"] = std::max(1, window->GetMultiSamples());
    runFrames(*state, "vtk", [&] {
        QElapsedTimer timer;
        timer.start();
        window->Render();
        static_cast<vtkOpenGLRenderWindow*>(window.Get())->WaitForCompletion();
        return timer.nsecsElapsed() / 1e6;
    });
    state->counters["used_depth_peeling"] = renderer->GetLastRenderingUsedDepthPeeling();
    gFrames["vtk"] = frameOf(window);
    gLitPixels["vtk"] = litPixels(gFrames["vtk"]);
    state->counters["lit_pixels"] = double(gLitPixels["vtk"]);
}

void BM_VTK_DepthPeeling(benchmark::State& state) { vtkScene(&state, 0.4); }

} // namespace

BENCHMARK(BM_Tarvex_TranslucentSkin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_VTK_DepthPeeling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_Tarvex_OpaqueSkin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    if (const char* cap = std::getenv("TARVEX_BENCH_SAMPLES"))
        gSampleCap = std::atoi(cap);
    viewbench::BenchApplication app(argc, argv);

    // The two surfaces of the phantom.
    const unsigned n = 256;
    VolumeImagePointer phantom = viewbench::makePhantom(n);
    vtkNew<vtkImageData> data;
    data->SetDimensions(int(n), int(n), int(n));
    data->SetSpacing(1, 1, 1);
    data->SetOrigin(0, 0, 0);
    vtkNew<vtkShortArray> scalars;
    scalars->SetNumberOfTuples(vtkIdType(n) * n * n);
    std::memcpy(scalars->GetPointer(0), phantom->GetBufferPointer(), size_t(n) * n * n * sizeof(short));
    data->GetPointData()->SetScalars(scalars);
    gSkin = isoSurface(data, -500);
    gBone = isoSurface(data, 500);

    MsgLogger log;
    Scene scene;
    viewbench::BenchView view;
    view.resize(800, 800);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || !QTest::qWaitFor([&] { return view.getResolveFrameBuffer(); }, 10000)) {
        std::fprintf(stderr, "translucent_bench: the view got no GL context (is a display set?)\n");
        return 1;
    }
    scene.getCurosr3D()->setVisibility(false);
    for (PointSetObject* obj : scene.getPolyDataCollection())
        obj->setVisibility(false);
    auto* bone = new MeshObject;
    bone->setPolyData(gBone);
    bone->setMaterialColor(1, 1, 0.95f);
    auto* skin = new MeshObject;
    skin->setPolyData(gSkin);
    skin->setMaterialColor(0.9f, 0.7f, 0.6f);
    skin->setOpacity(0.4f);
    gSkinMesh = skin;
    scene.addPolyData(bone, false);
    scene.addPolyData(skin, false);
    const Eigen::Vector3d centre(127.5, 127.5, 127.5);
    const Eigen::Vector3d eye = centre + Eigen::Vector3d(-0.8, -2.2, 0.9) * 256.0;
    const Eigen::Vector3d up(0, 0, 1);
    view.getCamera().setCameraPose(eye.data(), centre.data(), up.data());
    gView = &view;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    int status = 0;
    if (gMedians.count("ours") && gMedians.count("vtk") && gMedians["vtk"] > 0) {
        vtkScene(nullptr, 1.0);
        const long ours = gLitPixels["ours"], vtk = gLitPixels["vtk"];
        const double apart = double(std::abs(ours - vtk)) / double(std::max(1L, std::max(ours, vtk)));
        const ColourDifference same = colourDifference(gFrames["ours"], gFrames["vtk"]);
        const ColourDifference control = colourDifference(gFrames["ours"], gFrames["vtkOpaque"]);
        std::printf("samples per pixel: ours %d, VTK 1\n", gView->sampleCount());
        std::printf("colours against ours: VTK translucent: mean difference %.1f, %.1f%% of lit pixels over %d apart; "
                    "VTK with the skin opaque (control): %.1f, %.1f%%; lit pixels ours %ld, VTK %ld, control %ld\n",
            same.mean, 100 * same.farShare, kFar, control.mean, 100 * control.farShare, ours, vtk,
            litPixels(gFrames["vtkOpaque"]));
        // The same picture: lit pixels within 3%, at most 10% of them far apart, and clearly
        // closer than the control, which the same test must fail.
        const auto samePicture = [](const ColourDifference& d) { return d.farShare <= 0.10 && d.mean <= 16; };
        if (ours > 0 && apart <= 0.03 && samePicture(same) && !samePicture(control)) {
            std::printf("ratio Tarvex / VTK depth peeling (median frame, 1 sample a pixel each): %.3f; skin %lld "
                        "triangles\n",
                gMedians["ours"] / gMedians["vtk"], static_cast<long long>(gSkin->GetNumberOfPolys()));
        } else if (samePicture(control)) {
            std::printf("no ratio: the colour check cannot tell the control from the peer\n");
            status = 1;
        } else {
            std::printf("no ratio: the two sides drew different pictures\n");
            status = 1;
        }
    }
    scene.clearAllPolyData();
    return status;
}
