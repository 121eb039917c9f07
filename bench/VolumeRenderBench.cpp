// Volume ray casting of the 3-D view against VTK's GPU ray-cast mapper, both on Mesa's
// llvmpipe under Xvfb at 800x800 with one LP_NUM_THREADS: a 256^3 CT-like phantom of 1 mm
// voxels (air, tissue, bone shell, noise), the same transfer functions (VTK is handed the
// volume's own function objects), shading on with the same coefficients, nearest sampling,
// 1 mm steps without automatic adjustment (ours steps by the smallest spacing, 1 mm here),
// jitter on, as many samples per pixel as our view's frame targets (4 on llvmpipe), and VTK's
// camera set from ours. Both sides are timed to the same point: the frame drawn and glFinish
// returned, with no buffer swap on either side. Reports
// the median frame times and their ratio (ours / VTK; goal <= 1), then a 512x512x400 CT once.
#include "BenchSupport.h"
#include "ViewBenchSupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <benchmark/benchmark.h>

#include <vtkCamera.h>
#include <vtkColorTransferFunction.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkOpenGLGPUVolumeRayCastMapper.h>
#include <vtkOpenGLRenderWindow.h>
#include <vtkPiecewiseFunction.h>
#include <vtkRenderer.h>
#include <vtkShortArray.h>
#include <vtkPointData.h>
#include <vtkVolume.h>
#include <vtkVolumeProperty.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace {

viewbench::BenchView* gView = nullptr;
Scene* gScene = nullptr;
std::map<std::string, double> gMedians;

// Soft tissue faint, bone bright and nearly opaque.
void setTransferFunctions(VolumeObject* v)
{
    vtkColorTransferFunction* ctf = v->getCtf();
    ctf->RemoveAllPoints();
    ctf->AddRGBPoint(-1000, 0, 0, 0);
    ctf->AddRGBPoint(40, 0.8, 0.5, 0.4);
    ctf->AddRGBPoint(300, 0.9, 0.7, 0.5);
    ctf->AddRGBPoint(1000, 1, 1, 0.95);
    vtkPiecewiseFunction* otf = v->getOtf();
    otf->RemoveAllPoints();
    otf->AddPoint(-1000, 0);
    otf->AddPoint(-200, 0);
    otf->AddPoint(40, 0.01);
    otf->AddPoint(300, 0.05);
    otf->AddPoint(1000, 0.6);
    v->setISORenderingMode(false);
    v->setVoxelShadingFlag(1);
    v->setAmbient(0.2f);
    v->setDiffuse(0.7f);
    v->setSpecular(0.3f);
    v->setPower(40.f);
}

// The scene's volume made current, the camera looking at it from the front-left above.
VolumeObject* showVolume(const VolumeImagePointer& image)
{
    gScene->clearAllVolume();
    auto* v = new VolumeObject;
    v->setImage(image);
    setTransferFunctions(v);
    gScene->addVolume(v);
    const double* c = v->getBBX();
    const Eigen::Vector3d lo(c[0], c[1], c[2]), hi(c[21], c[22], c[23]);
    const Eigen::Vector3d centre = (lo + hi) / 2;
    const double extent = (hi - lo).maxCoeff();
    const Eigen::Vector3d eye = centre + Eigen::Vector3d(-0.8, -2.2, 0.9) * extent;
    const Eigen::Vector3d up(0, 0, 1);
    gView->getCamera().setCameraPose(eye.data(), centre.data(), up.data());
    return v;
}

// VTK's side: its own window, the same volume and functions, our camera.
struct VtkScene
{
    vtkNew<vtkImageData> data;
    vtkNew<vtkOpenGLGPUVolumeRayCastMapper> mapper;
    vtkNew<vtkVolumeProperty> property;
    vtkNew<vtkVolume> volume;
    vtkNew<vtkRenderer> renderer;
    vtkNew<vtkRenderWindow> window;

    explicit VtkScene(VolumeObject* v)
    {
        const unsigned* d = v->getDims();
        data->SetDimensions(int(d[0]), int(d[1]), int(d[2]));
        data->SetSpacing(v->getSpacing());
        data->SetOrigin(v->getOrigin());
        vtkNew<vtkShortArray> scalars;
        const vtkIdType n = vtkIdType(d[0]) * d[1] * d[2];
        scalars->SetNumberOfTuples(n);
        std::memcpy(scalars->GetPointer(0), v->getImage()->GetBufferPointer(), size_t(n) * sizeof(short));
        data->GetPointData()->SetScalars(scalars);
        mapper->SetInputData(data);
        mapper->SetAutoAdjustSampleDistances(0);
        mapper->SetSampleDistance(1.0f);
        mapper->SetUseJittering(1);
        property->SetColor(v->getCtf());
        property->SetScalarOpacity(v->getOtf());
        property->SetInterpolationTypeToNearest();
        property->ShadeOn();
        property->SetAmbient(v->getAmbient());
        property->SetDiffuse(v->getDiffuse());
        property->SetSpecular(v->getSpecular());
        property->SetSpecularPower(v->getPower());
        volume->SetMapper(mapper);
        volume->SetProperty(property);
        renderer->AddVolume(volume);
        renderer->SetBackground(0, 0, 0);
        window->AddRenderer(renderer);
        window->SetMultiSamples(gView->sampleCount());
        window->SwapBuffersOff(); // ours draws and finishes without a swap too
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
        window->Render(); // shaders and upload outside the timing
    }
    double frameMs()
    {
        QElapsedTimer timer;
        timer.start();
        window->Render();
        static_cast<vtkOpenGLRenderWindow*>(window.Get())->WaitForCompletion();
        return timer.nsecsElapsed() / 1e6;
    }
};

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
}

VolumeImagePointer phantom256()
{
    static VolumeImagePointer image = viewbench::makePhantom(256);
    return image;
}

void BM_Tarvex_Phantom256(benchmark::State& state)
{
    VolumeObject* v = showVolume(phantom256());
    viewbench::drawFrameMs(gView);
    state.counters["samples"] = gView->sampleCount();
    state.counters["sample_mm"] = std::min({v->getSpacing()[0], v->getSpacing()[1], v->getSpacing()[2]});
    runFrames(state, "ours256", [] { return viewbench::drawFrameMs(gView); });
}

void BM_VTK_Phantom256(benchmark::State& state)
{
    VolumeObject* v = showVolume(phantom256());
    VtkScene vtk(v);
    state.counters["samples"] = vtk.window->GetMultiSamples();
    state.counters["sample_mm"] = vtk.mapper->GetSampleDistance();
    runFrames(state, "vtk256", [&] { return vtk.frameMs(); });
}

void BM_Tarvex_CT512x512x400(benchmark::State& state)
{
    showVolume(benchsupport::makeCtLikeVolume(3));
    viewbench::drawFrameMs(gView);
    runFrames(state, "ours512", [] { return viewbench::drawFrameMs(gView); });
}

} // namespace

BENCHMARK(BM_Tarvex_Phantom256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_VTK_Phantom256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);
BENCHMARK(BM_Tarvex_CT512x512x400)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char** argv)
{
    viewbench::BenchApplication app(argc, argv);

    MsgLogger log;
    VolumeObject::calGradInCpuOnOff(false);
    Scene scene;
    viewbench::BenchView view;
    view.resize(800, 800);
    view.show();
    if (!QTest::qWaitForWindowExposed(&view) || !QTest::qWaitFor([&] { return view.getResolveFrameBuffer(); }, 10000)) {
        std::fprintf(stderr, "volume_render_bench: the view got no GL context (is a display set?)\n");
        return 1;
    }
    // The picture only: the cursor's planes and marker and the global frame stay out.
    scene.getCurosr3D()->setVisibility(false);
    for (int i = 0; i < 3; ++i)
        scene.getCurosr3D()->setPlaneVisibility(i, false);
    for (PointSetObject* obj : scene.getPolyDataCollection())
        obj->setVisibility(false);
    gView = &view;
    gScene = &scene;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (gMedians.count("ours256") && gMedians.count("vtk256") && gMedians["vtk256"] > 0)
        std::printf(
            "ratio Tarvex / VTK (256^3 phantom, median frame): %.3f\n", gMedians["ours256"] / gMedians["vtk256"]);
    scene.clearAllVolume();
    return 0;
}
