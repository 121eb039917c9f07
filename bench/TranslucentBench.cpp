// Translucent surfaces of the 3-D view (per-pixel fragment lists, one resolve pass) against
// VTK's depth peeling (20 peels, occlusion ratio 0), both on Mesa's llvmpipe under Xvfb at
// 800x800 with one LP_NUM_THREADS: the skin of the 256^3 phantom (flying edges at -500,
// opacity 0.4) over its opaque bone (flying edges at 500), the same meshes and camera. VTK's
// window has no multisampling: its depth peeling needs a single-sample frame and otherwise
// quietly draws no translucent layer. Before a ratio is printed, both sides' last frames are
// read back and must have lit (non-background) pixel counts within 3% of each other: a peer that
// skipped the translucent shells would draw a fraction of the pixels.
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

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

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

long litPixels(const QImage& frame)
{
    const QImage rgb = frame.convertToFormat(QImage::Format_RGB888);
    std::vector<unsigned char> packed;
    packed.reserve(size_t(rgb.width()) * rgb.height() * 3);
    for (int y = 0; y < rgb.height(); ++y)
        packed.insert(packed.end(), rgb.constScanLine(y), rgb.constScanLine(y) + rgb.width() * 3);
    return litPixels(packed.data(), long(rgb.width()) * rgb.height(), 3);
}

void BM_Tarvex_TranslucentSkin(benchmark::State& state)
{
    viewbench::drawFrameMs(gView);
    state.counters["samples"] = gView->sampleCount();
    runFrames(state, "ours", [] { return viewbench::drawFrameMs(gView); });
    gLitPixels["ours"] = litPixels(gView->grabFramebuffer());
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

void BM_VTK_DepthPeeling(benchmark::State& state)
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
    skin->GetProperty()->SetOpacity(0.4);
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
    state.counters["samples"] = window->GetMultiSamples();
    runFrames(state, "vtk", [&] {
        QElapsedTimer timer;
        timer.start();
        window->Render();
        static_cast<vtkOpenGLRenderWindow*>(window.Get())->WaitForCompletion();
        return timer.nsecsElapsed() / 1e6;
    });
    state.counters["used_depth_peeling"] = renderer->GetLastRenderingUsedDepthPeeling();
    vtkNew<vtkUnsignedCharArray> pixels;
    const int* size = window->GetSize();
    window->GetPixelData(0, 0, size[0] - 1, size[1] - 1, 1, pixels);
    gLitPixels["vtk"] = litPixels(pixels->GetPointer(0), long(size[0]) * size[1], 3);
    state.counters["lit_pixels"] = double(gLitPixels["vtk"]);
}

} // namespace

BENCHMARK(BM_Tarvex_TranslucentSkin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_VTK_DepthPeeling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_Tarvex_OpaqueSkin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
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
        const long ours = gLitPixels["ours"], vtk = gLitPixels["vtk"];
        const double apart = double(std::abs(ours - vtk)) / double(std::max(1L, std::max(ours, vtk)));
        if (ours > 0 && apart <= 0.03) {
            std::printf("ratio Tarvex / VTK depth peeling (median frame): %.3f; skin %lld triangles; lit pixels "
                        "%ld and %ld\n",
                gMedians["ours"] / gMedians["vtk"], static_cast<long long>(gSkin->GetNumberOfPolys()), ours, vtk);
        } else {
            std::printf("no ratio: the two sides drew different pictures (lit pixels: ours %ld, VTK %ld)\n", ours, vtk);
            status = 1;
        }
    }
    scene.clearAllPolyData();
    return status;
}
