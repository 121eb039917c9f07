// Translucent surfaces of the 3-D view (per-pixel fragment lists, one resolve pass) against
// VTK's depth peeling (20 peels, occlusion ratio 0), both on Mesa's llvmpipe under Xvfb at
// 800x800 with one LP_NUM_THREADS: the skin of the 256^3 phantom (flying edges at -500,
// opacity 0.4) over its opaque bone (flying edges at 500), the same meshes and camera, and
// VTK's window given as many samples per pixel as our view's frame targets (4 on llvmpipe).
// Reports the median frame times and their ratio (ours / VTK; goal <= 0.5).
#include "ViewBenchSupport.h"

#include "scene/pointsets/MeshObject.h"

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

#include <Eigen/Geometry>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

viewbench::BenchView* gView = nullptr;
std::map<std::string, double> gMedians;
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

void BM_Tarvex_TranslucentSkin(benchmark::State& state)
{
    viewbench::drawFrameMs(gView);
    state.counters["samples"] = gView->sampleCount();
    runFrames(state, "ours", [] { return viewbench::drawFrameMs(gView); });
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
    window->SetMultiSamples(gView->sampleCount());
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
}

} // namespace

BENCHMARK(BM_Tarvex_TranslucentSkin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_VTK_DepthPeeling)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_Tarvex_OpaqueSkin)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv)
{
    viewbench::prepareGL();
    QApplication app(argc, argv);
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    viewbench::prepareWorkingDirectory(&argc, argv);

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
    if (gMedians.count("ours") && gMedians.count("vtk") && gMedians["vtk"] > 0)
        std::printf("ratio Tarvex / VTK depth peeling (median frame): %.3f; skin %lld triangles\n",
            gMedians["ours"] / gMedians["vtk"], static_cast<long long>(gSkin->GetNumberOfPolys()));
    scene.clearAllPolyData();
    return 0;
}
