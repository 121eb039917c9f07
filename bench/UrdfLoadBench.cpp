// Loading a URDF robot: loadURDFFile on a 6-link arm whose binary STL meshes hold 300,000
// triangles together, against
//  - the floor: urdfdom's parseURDFFile plus a bare vtkSTLReader update of every mesh;
//  - the landed mesh path: readMeshFile of the same STLs into MeshObjects.
// Goal: loadURDFFile at most 1.25 x the readMeshFile time. The files are generated once into a
// temporary folder (which is also the working directory, for "dynamics.txt").
#include "robotics/robot/MultiBodyObject.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/pointsets/MeshObject.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <urdf_parser/urdf_parser.h>

#include <vtkPolyData.h>
#include <vtkSTLReader.h>
#include <vtkSTLWriter.h>
#include <vtkSmartPointer.h>
#include <vtkSphereSource.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kLinks = 6;

QTemporaryDir& folder()
{
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/tarvex-urdf-bench-XXXXXX"));
    return dir;
}

std::string meshPath(int i) { return (folder().path() + QStringLiteral("/meshes/link%1.stl").arg(i)).toStdString(); }

// Six spheres of 50,000 triangles each (theta 250 x phi 102 facets), a chain of revolute joints.
const std::string& urdfPath()
{
    static const std::string path = [] {
        QDir(folder().path()).mkpath(QStringLiteral("meshes"));
        for (int i = 0; i < kLinks; ++i) {
            auto sphere = vtkSmartPointer<vtkSphereSource>::New();
            sphere->SetRadius(0.05 + 0.01 * i);
            sphere->SetThetaResolution(250);
            sphere->SetPhiResolution(102);
            auto writer = vtkSmartPointer<vtkSTLWriter>::New();
            writer->SetInputConnection(sphere->GetOutputPort());
            writer->SetFileTypeToBinary();
            writer->SetFileName(meshPath(i).c_str());
            writer->Write();
        }
        std::string urdf = "<robot name=\"bench\">\n";
        for (int i = 0; i < kLinks; ++i)
            urdf += "<link name=\"link" + std::to_string(i) + "\"><visual><geometry><mesh filename=\"meshes/link" +
                    std::to_string(i) +
                    ".stl\"/></geometry></visual><inertial><mass value=\"1\"/><inertia ixx=\"1\" ixy=\"0\" ixz=\"0\" "
                    "iyy=\"1\" iyz=\"0\" izz=\"1\"/></inertial></link>\n";
        for (int i = 1; i < kLinks; ++i)
            urdf += "<joint name=\"j" + std::to_string(i) + "\" type=\"revolute\"><parent link=\"link" +
                    std::to_string(i - 1) + "\"/><child link=\"link" + std::to_string(i) +
                    "\"/><origin xyz=\"0 0 0.2\" rpy=\"0 0.3 0\"/><axis xyz=\"0 1 0\"/>"
                    "<limit lower=\"-2\" upper=\"2\" effort=\"1\" velocity=\"1\"/></joint>\n";
        urdf += "</robot>\n";
        const std::string file = (folder().path() + QStringLiteral("/bench.urdf")).toStdString();
        std::ofstream(file) << urdf;
        QDir::setCurrent(folder().path());
        return file;
    }();
    return path;
}

void BM_LoadURDFFile(benchmark::State& state)
{
    const std::string& path = urdfPath();
    for (auto _ : state) {
        MultiBodyObject robot;
        if (!robot.loadURDFFile(path.c_str()))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(robot.getDoFs());
    }
}

void BM_ReadMeshFileOfTheSameSTLs(benchmark::State& state)
{
    urdfPath();
    for (auto _ : state) {
        for (int i = 0; i < kLinks; ++i) {
            auto mesh = readMeshFile(QString::fromStdString(meshPath(i)), MeshFileFormat::STL);
            benchmark::DoNotOptimize(mesh.get());
        }
    }
}

void BM_UrdfdomParseAndVtkSTLReader(benchmark::State& state)
{
    const std::string& path = urdfPath();
    for (auto _ : state) {
        urdf::ModelInterfaceSharedPtr model = urdf::parseURDFFile(path);
        benchmark::DoNotOptimize(model.get());
        for (int i = 0; i < kLinks; ++i) {
            auto reader = vtkSmartPointer<vtkSTLReader>::New();
            reader->SetFileName(meshPath(i).c_str());
            reader->Update();
            benchmark::DoNotOptimize(reader->GetOutput()->GetNumberOfCells());
        }
    }
}

BENCHMARK(BM_LoadURDFFile)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadMeshFileOfTheSameSTLs)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_UrdfdomParseAndVtkSTLReader)->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace

BENCHMARK_MAIN();
