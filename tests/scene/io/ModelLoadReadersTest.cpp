// The model loader's readers, called directly: every format in its good form and in the
// malformed forms that must be refused (one log line, no object), the choice of reader and the
// object name by file name, and numbers in a locale with a decimal comma.
#include "LoaderTestSupport.h"
#include "support/DialogAnswer.h"
#include "support/GermanLocale.h"

#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/volume/RawVolumeReader.h"
#include "scene/io/TextFormats.h"
#include "scene/model/SceneObject.h"
#include "scene/ui/SaveDialogs.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <functional>
#include <vector>

using loadertest::LogCapture;
using loadertest::RecordingMonitor;
using loadertest::runPython;
using loadertest::writeText;
using tarvex::test::answerSaveDialog;

namespace {

// Written by the mesh library and nibabel, not by us: a sphere (8 x 6 resolution, radius 5,
// centre 1, 2, 3) as binary and ASCII STL and as legacy VTK with point normals; pictures of
// 16 x 8 pixels whose colour depends on x only (so that row order does not matter): RGB
// (8x, 100, 200 - 8x) as PNG, TIFF and JPEG (quality 100), grey 10x as PNG; a 3 x 3 x 2 int16
// NIfTI. Prints what the library itself reads back from the STL.
const char* kMakeFixtures = R"PY(
import sys, json, vtk, numpy as np, nibabel as nib
out = sys.argv[1]
s = vtk.vtkSphereSource(); s.SetThetaResolution(8); s.SetPhiResolution(6); s.SetRadius(5); s.SetCenter(1, 2, 3)
s.Update()
for name, binary in (('sphere_bin.stl', True), ('sphere_ascii.stl', False)):
    w = vtk.vtkSTLWriter(); w.SetFileName(out + '/' + name); w.SetInputData(s.GetOutput())
    if binary: w.SetFileTypeToBinary()
    else: w.SetFileTypeToASCII()
    w.Write()
w = vtk.vtkPolyDataWriter(); w.SetFileName(out + '/sphere.vtk'); w.SetInputData(s.GetOutput()); w.Write()
w = vtk.vtkPolyDataWriter(); w.SetFileName(out + '/sphere_bin.vtk'); w.SetInputData(s.GetOutput())
w.SetFileTypeToBinary(); w.Write()
w = vtk.vtkPolyDataWriter(); w.SetFileName(out + '/sphere_v4.vtk'); w.SetInputData(s.GetOutput())
w.SetFileVersion(42); w.Write()
r = vtk.vtkSTLReader(); r.SetFileName(out + '/sphere_bin.stl'); r.Update()

def picture(components):
    img = vtk.vtkImageData(); img.SetDimensions(16, 8, 1); img.AllocateScalars(vtk.VTK_UNSIGNED_CHAR, components)
    a = vtk.util.numpy_support.vtk_to_numpy(img.GetPointData().GetScalars())
    for y in range(8):
        for x in range(16):
            if components == 3: a[y * 16 + x] = (8 * x, 100, 200 - 8 * x)
            else: a[y * 16 + x] = 10 * x
    return img
import vtk.util.numpy_support
for name, writer, components in (('rgb.png', vtk.vtkPNGWriter, 3), ('rgb.tif', vtk.vtkTIFFWriter, 3),
                                 ('rgb.jpg', vtk.vtkJPEGWriter, 3), ('grey.png', vtk.vtkPNGWriter, 1)):
    w = writer(); w.SetFileName(out + '/' + name); w.SetInputData(picture(components))
    if name.endswith('.jpg'): w.SetQuality(100)
    w.Write()
# A TIFF of a few hundred bytes whose directory declares 100000 x 100000 RGB pixels (one strip
# of 30 GB, which the file does not hold).
import struct
entries = [(256, 4, 100000), (257, 4, 100000), (258, 3, 8), (259, 3, 1), (262, 3, 2), (273, 4, 8),
           (277, 3, 3), (278, 4, 100000), (279, 4, 64)]
ifd = struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', t, k, 1, v) for t, k, v in entries) + b'\0' * 4
open(out + '/huge.tif', 'wb').write(b'II*\0' + struct.pack('<I', 8 + 64) + b'\7' * 64 + ifd)
data = np.arange(18, dtype=np.int16).reshape((3, 3, 2), order='F') - 5
nib.save(nib.Nifti1Image(data, np.diag([1.0, 1.0, 2.0, 1.0])), out + '/volume.nii.gz')
p = s.GetOutput()
print(json.dumps({'stl_points': r.GetOutput().GetNumberOfPoints(), 'points': p.GetNumberOfPoints(),
                  'triangles': p.GetNumberOfPolys(), 'bounds': list(p.GetBounds())}))
)PY";

std::string binarySTL(uint32_t declared, const std::vector<std::array<float, 9>>& triangles)
{
    std::string s(80, '\0');
    s.append(reinterpret_cast<const char*>(&declared), 4);
    for (const auto& t : triangles) {
        const float normal[3] = {0, 0, 1};
        s.append(reinterpret_cast<const char*>(normal), 12);
        s.append(reinterpret_cast<const char*>(t.data()), 36);
        s.append(2, '\0');
    }
    return s;
}

const std::array<float, 9> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};

const char* kTm = "3\n"
                  "0 0 0   0 0 1   1 0 0\n"
                  "1 0 0   0 0 1   0 1 0\n"
                  "0 1 0   0 0 1   0 0 1\n"
                  "0 1 2\n";

const char* kVtkHead = "# vtk DataFile Version 3.0\nfixture\nASCII\n";

enum class Kind
{
    None,
    Volume,
    Mesh,
    Cloud,
    Path,
    Image
};

Kind kindOf(SceneObject* o)
{
    if (!o)
        return Kind::None;
    if (qobject_cast<VolumeObject*>(o))
        return Kind::Volume;
    if (qobject_cast<MeshObject*>(o))
        return Kind::Mesh;
    if (qobject_cast<PointCloudObject*>(o))
        return Kind::Cloud;
    if (qobject_cast<PolylineObject*>(o))
        return Kind::Path;
    if (qobject_cast<Image2DObject*>(o))
        return Kind::Image;
    return Kind::None;
}

std::vector<float> attribute(const PointSetObject& p, int a)
{
    std::vector<float> out;
    for (unsigned i = 0; i < p.getNumOfPoints(); ++i) {
        float v[3];
        p.getAttributeValue(i, a, v);
        out.insert(out.end(), v, v + 3);
    }
    return out;
}

std::vector<unsigned> indices(const PointSetObject& p)
{
    return std::vector<unsigned>(p.getIndice(), p.getIndice() + p.getNumOfIndice());
}

class ModelFiles : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("models"));
    QString at(const QString& name) const { return dir + QLatin1Char('/') + name; }
    void write(const char* name, const std::string& text) const { writeText(at(QString::fromLatin1(name)), text); }
};

} // namespace

TEST(ModelFileDispatch, TheKnownExtensionAtTheEndChoosesTheReaderAndTheRestIsTheName)
{
    struct Case
    {
        const char* path;
        ModelFileKind kind;
        const char* name;
    };
    const Case cases[] = {
        // One dot: as before.
        {"a.nii.gz", ModelFileKind::NiftiVolume, "a"},
        {"/data/set.v2/head.nii", ModelFileKind::NiftiVolume, "head"}, // a dot in a folder counts not
        {"scan.mhd", ModelFileKind::MetaImageVolume, "scan"},
        {"brain.hdr", ModelFileKind::RawVolume, "brain"},
        {"b.stl", ModelFileKind::StlMesh, "b"},
        {"B.STL", ModelFileKind::StlMesh, "B"},
        {"liver.vtk", ModelFileKind::VtkMesh, "liver"},
        {"m.tm", ModelFileKind::TriangleMesh, "m"},
        {"p.path", ModelFileKind::Polyline, "p"},
        {"c.txt", ModelFileKind::PointCloud, "c"},
        {"c.rgb", ModelFileKind::ColouredPointCloud, "c"},
        {"arm.urdf", ModelFileKind::Robot, "arm"},
        {"i.tif", ModelFileKind::TiffImage, "i"},
        {"i.png", ModelFileKind::PngImage, "i"},
        {"i.jpg", ModelFileKind::JpegImage, "i"},
        {"c.xyz", ModelFileKind::Unsupported, "c"},
        {"x.NII", ModelFileKind::NiftiVolume, "x"},
        {"x.nii.GZ", ModelFileKind::NiftiVolume, "x"},
        {"x.Nii.Gz", ModelFileKind::NiftiVolume, "x"},
        {"x.tiff", ModelFileKind::Unsupported, "x"},
        {"x.jpeg", ModelFileKind::Unsupported, "x"},
        {"x.volume", ModelFileKind::Unsupported, "x"},
        {"x.gz", ModelFileKind::Unsupported, "x"},
        {"noext", ModelFileKind::Unsupported, "noext"},
        {".stl", ModelFileKind::StlMesh, ""},
        // Any letter case, and dots before the extension belong to the name.
        {"CT_0.8mm.nii.gz", ModelFileKind::NiftiVolume, "CT_0.8mm"},
        {"CT v1.2.nii.gz", ModelFileKind::NiftiVolume, "CT v1.2"},
        {"sphere.v2.stl", ModelFileKind::StlMesh, "sphere.v2"},
        {"SPHERE2.VTK", ModelFileKind::VtkMesh, "SPHERE2"},
        {"scan.MHD", ModelFileKind::MetaImageVolume, "scan"},
        {"x.Stl", ModelFileKind::StlMesh, "x"},
        {"a.b.nii", ModelFileKind::NiftiVolume, "a.b"},
        {"a.b.c.txt", ModelFileKind::PointCloud, "a.b.c"},
        {"t.0.5.PATH", ModelFileKind::Polyline, "t.0.5"},
        {"brain.v2.hdr", ModelFileKind::RawVolume, "brain.v2"},
        {"photo.v1.JPG", ModelFileKind::JpegImage, "photo.v1"},
        {".hidden.stl", ModelFileKind::StlMesh, ".hidden"},
        {"scan.nii.bak", ModelFileKind::Unsupported, "scan.nii"},
        {"/data/set.v2/a.b.c.xyz", ModelFileKind::Unsupported, "a.b.c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(modelFileKind(QString::fromLatin1(c.path)), c.kind);
        EXPECT_EQ(modelObjectName(QString::fromLatin1(c.path)), QString::fromLatin1(c.name));
    }
}

// What Save Volume and a mesh's save write under the name their dialog proposes, dots in the
// object's name and all, or under a name with a dot the user types, File > Open reads again:
// the same kind, the same name, the same voxels or vertices.
TEST_F(ModelFiles, WhatTheSaveDialogsWriteOpensAgainUnderItsName)
{
    QSettings().setValue("last_directory", dir);
    QString proposed, caption;
    QStringList filters;

    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{4, 3, 2}});
    image->Allocate();
    for (int n = 0; n < 24; ++n)
        image->GetBufferPointer()[n] = short(100 * n - 1000);
    const double spacing[3] = {0.8, 0.9, 1.5};
    image->SetSpacing(spacing);
    VolumeObject volume;
    volume.setImage(image);
    volume.setName("CT v1.2"); // as Rename leaves it
    answerSaveDialog(at("CT v1.2.nii.gz"), &proposed, &caption, &filters);
    volume.serialize();
    EXPECT_EQ(proposed, at("CT v1.2.nii.gz"));
    EXPECT_EQ(log.count(QStringLiteral("Saving Volume Done!")), 1) << log.dump();
    {
        std::unique_ptr<SceneObject> back = readModelFile(at("CT v1.2.nii.gz"));
        ASSERT_EQ(kindOf(back.get()), Kind::Volume) << log.dump();
        auto& v = static_cast<VolumeObject&>(*back);
        EXPECT_EQ(QString::fromUtf8(v.getName()), QStringLiteral("CT v1.2"));
        ASSERT_EQ(v.width() * v.height() * v.depth(), 24u);
        EXPECT_TRUE(
            std::equal(image->GetBufferPointer(), image->GetBufferPointer() + 24, v.getImage()->GetBufferPointer()));
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR(v.getSpacing()[a], spacing[a], 1e-6) << a;
    }

    // A tetrahedron named with a dot, saved as the dialog proposes and under typed names.
    const std::vector<float> positions = {0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30};
    MeshObject mesh;
    mesh.setTriangleMesh(positions, {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}, {}, {});
    mesh.setName("sphere.v2");
    auto sortedVertices = [](const std::vector<float>& xyz) {
        std::vector<std::array<float, 3>> v;
        for (size_t i = 0; i + 2 < xyz.size(); i += 3)
            v.push_back({xyz[i], xyz[i + 1], xyz[i + 2]});
        std::sort(v.begin(), v.end());
        return v;
    };
    struct Case
    {
        const char* typed; // empty: the proposal is taken
        const char* file;
    };
    const Case cases[] = {{"", "sphere.v2.stl"}, {"sphere.v2.vtk", "sphere.v2.vtk"}, {"SPHERE2.VTK", "SPHERE2.VTK"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = at(QString::fromLatin1(c.file));
        answerSaveDialog(file, &proposed, &caption, &filters);
        saveMeshWithDialog(mesh);
        if (!*c.typed)
            EXPECT_EQ(proposed, file);
        std::unique_ptr<SceneObject> back = readModelFile(file);
        ASSERT_EQ(kindOf(back.get()), Kind::Mesh) << log.dump();
        EXPECT_EQ(QString::fromUtf8(back->getName()), modelObjectName(file));
        auto& m = static_cast<MeshObject&>(*back);
        EXPECT_EQ(m.getNumOfPrimitives(), 4u);
        EXPECT_EQ(sortedVertices(attribute(m, 0)), sortedVertices(positions));
    }
    EXPECT_EQ(log.count(QStringLiteral("Unsupported File")), 0) << log.dump();
}

TEST_F(ModelFiles, EveryFormatGoodAndMalformed)
{
    const QJsonObject fx = runPython(kMakeFixtures, {dir}, true).object();
    ASSERT_FALSE(fx.isEmpty());
    const unsigned sphereTriangles = unsigned(fx[QStringLiteral("triangles")].toInt());
    const QJsonArray sphereBounds = fx[QStringLiteral("bounds")].toArray();
    ASSERT_EQ(sphereTriangles, 64u);
    QFile::copy(at("sphere_bin.stl"), at("upper.STL"));

    auto sphere = [&](unsigned points, bool smooth) {
        return [=](SceneObject& o) {
            auto& m = static_cast<MeshObject&>(o);
            EXPECT_EQ(m.getNumOfPoints(), points);
            EXPECT_EQ(m.getNumOfPrimitives(), sphereTriangles);
            EXPECT_EQ(m.getSmoothShading(), smooth);
            for (int a = 0; a < 6; ++a)
                EXPECT_NEAR(m.getBounds()[a], sphereBounds[a].toDouble(), 1e-5) << a;
        };
    };
    auto picture = [](bool grey, int tolerance) {
        return [=](SceneObject& o) {
            const auto& img = static_cast<Image2DObject&>(o).getImage();
            ASSERT_TRUE(img);
            const auto size = img->GetBufferedRegion().GetSize();
            ASSERT_EQ(size[0], 16u);
            ASSERT_EQ(size[1], 8u);
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 16; ++x) {
                    const auto p = img->GetPixel({{x, y}});
                    const int want[3] = {grey ? 10 * x : 8 * x, grey ? 10 * x : 100, grey ? 10 * x : 200 - 8 * x};
                    for (int c = 0; c < 3; ++c)
                        ASSERT_NEAR(int(p[c]), want[c], tolerance) << x << "," << y << " channel " << c;
                }
        };
    };
    auto cloud = [](std::vector<float> xyz, std::vector<float> rgb) {
        return [=](SceneObject& o) {
            auto& c = static_cast<PointCloudObject&>(o);
            EXPECT_EQ(attribute(c, 0), xyz);
            EXPECT_EQ(attribute(c, 1), rgb);
        };
    };

    // The raw volume: 4 x 3 x 2 voxels after 5 header bytes, voxel (i, j, k) = i + 4j + 12k,
    // except the last, 200 (above the signed 8-bit range: read as magnitude).
    std::string voxels = "HEAD!";
    for (int v = 0; v < 24; ++v)
        voxels.push_back(char(v == 23 ? 200 : v));

    struct Case
    {
        const char* name;
        const char* file;
        std::function<void()> make;
        Kind kind;             // None: refused
        const char* logNeedle; // the one line expected (refused: the reason; loaded: a warning), or null for none
        std::function<void(SceneObject&)> check = nullptr; // none: nothing more to check
    };
    const std::vector<Case> cases = {
        // STL and legacy VTK, written by the mesh library.
        {"binary STL", "sphere_bin.stl", [] {}, Kind::Mesh, nullptr,
            sphere(unsigned(fx[QStringLiteral("stl_points")].toInt()), false)},
        {"ASCII STL", "sphere_ascii.stl", [] {}, Kind::Mesh, nullptr,
            sphere(unsigned(fx[QStringLiteral("stl_points")].toInt()), false)},
        {"STL in capitals", "upper.STL", [] {}, Kind::Mesh, nullptr, nullptr},
        {"legacy VTK with normals", "sphere.vtk", [] {}, Kind::Mesh, nullptr,
            sphere(unsigned(fx[QStringLiteral("points")].toInt()), true)},
        {"binary STL cut short", "short.stl", [&] { write("short.stl", binarySTL(5, {kTriangle})); }, Kind::None,
            "its 5 triangles need 334"},
        {"STL of zero triangles", "zero.stl", [&] { write("zero.stl", binarySTL(0, {})); }, Kind::None,
            "holds no triangles"},
        {"empty STL", "empty.stl", [&] { write("empty.stl", ""); }, Kind::None, "the reader failed"},
        {"STL of prose", "prose.stl", [&] { write("prose.stl", std::string(40, 'x') + "\nnot a mesh at all\n"); },
            Kind::None, "the reader failed"},
        {"ASCII STL with a bad number", "bad_ascii.stl",
            [&] {
                write("bad_ascii.stl", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 x\n"
                                       "vertex 0 1 0\nendloop\nendfacet\nendsolid a\n");
            },
            Kind::None, "the reader failed"},
        {"missing STL", "missing.stl", [] {}, Kind::None, "the reader failed"},
        {"VTK of another data set", "grid.vtk",
            [&] {
                write("grid.vtk", std::string(kVtkHead) +
                                      "DATASET UNSTRUCTURED_GRID\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
                                      "CELLS 1 4\n3 0 1 2\nCELL_TYPES 1\n5\n");
            },
            Kind::None, "the reader failed"},
        {"not a VTK file", "hello.vtk", [&] { write("hello.vtk", "hello\n"); }, Kind::None, "the reader failed"},
        {"VTK polygon beyond its points", "beyond.vtk",
            [&] {
                write("beyond.vtk", std::string(kVtkHead) + "DATASET POLYDATA\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
                                                            "POLYGONS 2 8\n3 0 1 2\n3 0 1 7\n");
            },
            Kind::None, "beyond the 3 points"},
        {"binary legacy VTK", "sphere_bin.vtk", [] {}, Kind::Mesh, nullptr,
            sphere(unsigned(fx[QStringLiteral("points")].toInt()), true)},
        {"legacy VTK of version 4.2", "sphere_v4.vtk", [] {}, Kind::Mesh, nullptr,
            sphere(unsigned(fx[QStringLiteral("points")].toInt()), true)},
        // A cell list that ends before its count made the library read on from a closed file.
        {"VTK polygons cut short by the next section", "cut.vtk",
            [&] {
                write("cut.vtk", std::string(kVtkHead) + "DATASET POLYDATA\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n"
                                                         "POLYGONS 2 8\n3 0 1 2\n3 0 2\nPOINT_DATA 3\n");
            },
            Kind::None, "POLYGONS hold fewer than the 8 numbers"},
        {"VTK strips cut short", "strips.vtk",
            [&] {
                write("strips.vtk", std::string(kVtkHead) +
                                        "DATASET POLYDATA\nPOINTS 4 float\n0 0 0 1 0 0 0 1 0 1 1 0\n"
                                        "TRIANGLE_STRIPS 1 5\n4 0 1 2");
            },
            Kind::None, "TRIANGLE_STRIPS hold fewer than the 5 numbers"},
        {"binary VTK with its points cut short", "binshort.vtk",
            [&] {
                write("binshort.vtk", "# vtk DataFile Version 3.0\nfixture\nBINARY\nDATASET POLYDATA\n"
                                      "POINTS 3 float\n" +
                                          std::string(20, '\0'));
            },
            Kind::None, "POINTS hold fewer than the 9 numbers"},
        {"VTK 5 connectivity cut short", "v5.vtk",
            [&] {
                write("v5.vtk", "# vtk DataFile Version 5.1\nfixture\nASCII\nDATASET POLYDATA\nPOINTS 3 float\n"
                                "0 0 0 1 0 0 0 1 0\nPOLYGONS 2 3\nOFFSETS vtktypeint64\n0 3\n"
                                "CONNECTIVITY vtktypeint64\n0 1\n");
            },
            Kind::None, "POLYGONS CONNECTIVITY are damaged or hold fewer than the 3 numbers"},
        {"VTK of points only", "points.vtk",
            [&] {
                write("points.vtk", std::string(kVtkHead) + "DATASET POLYDATA\nPOINTS 3 float\n0 0 0 1 0 0 0 1 0\n");
            },
            Kind::None, "holds no triangles"},

        // Point clouds and paths.
        {"txt", "c.txt", [&] { write("c.txt", "1 2 3\n-4.5 +5e1 6\n"); }, Kind::Cloud, nullptr,
            cloud({1, 2, 3, -4.5f, 50, 6}, {1, 1, 1, 1, 1, 1})},
        {"txt of seven numbers", "seven.txt", [&] { write("seven.txt", "1 2 3 4 5 6 7"); }, Kind::Cloud,
            "ignored 1 number(s) of an incomplete record", cloud({1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1})},
        {"txt with trailing words", "words.txt", [&] { write("words.txt", "1 2 3\n4 5 6\nend of data 7 8 9\n"); },
            Kind::Cloud, "\"end\" on line 3", cloud({1, 2, 3, 4, 5, 6}, {1, 1, 1, 1, 1, 1})},
        {"empty txt", "empty.txt", [&] { write("empty.txt", " \n\n"); }, Kind::None, "holds no record of 3 numbers"},
        {"txt of words", "prose.txt", [&] { write("prose.txt", "x y z\n1 2 3\n"); }, Kind::None,
            "\"x\" on line 1 is not a number"},
        {"txt with a decimal comma", "comma.txt", [&] { write("comma.txt", "1,5 2 3\n"); }, Kind::None,
            "\"1,5\" on line 1 is not a number"},
        {"missing txt", "missing.txt", [] {}, Kind::None, "Cannot read point cloud"},
        {"rgb", "c.rgb", [&] { write("c.rgb", "0 0 0 1 0 0\n1 1 1 0 0.5 1\n"); }, Kind::Cloud, nullptr,
            cloud({0, 0, 0, 1, 1, 1}, {1, 0, 0, 0, 0.5f, 1})},
        {"rgb of five numbers", "five.rgb", [&] { write("five.rgb", "0 0 0 1 0\n"); }, Kind::None,
            "holds no record of 6 numbers"},
        {"path", "p.path", [&] { write("p.path", "0 0 0\n1 0 0\n1 1 0\n1 1 1\n"); }, Kind::Path, nullptr,
            [](SceneObject& o) {
                EXPECT_EQ(attribute(static_cast<PolylineObject&>(o), 0),
                    (std::vector<float> {0, 0, 0, 1, 0, 0, 1, 1, 0, 1, 1, 1}));
            }},
        {"empty path", "empty.path", [&] { write("empty.path", ""); }, Kind::None, "holds no record of 3 numbers"},

        // The own triangle-mesh format.
        {"tm", "m.tm", [&] { write("m.tm", kTm); }, Kind::Mesh, nullptr,
            [](SceneObject& o) {
                auto& m = static_cast<MeshObject&>(o);
                EXPECT_EQ(attribute(m, 0), (std::vector<float> {0, 0, 0, 1, 0, 0, 0, 1, 0}));
                EXPECT_EQ(attribute(m, 1), (std::vector<float> {1, 0, 0, 0, 1, 0, 0, 0, 1}));
                EXPECT_EQ(attribute(m, 2), (std::vector<float> {0, 0, 1, 0, 0, 1, 0, 0, 1}));
                EXPECT_EQ(indices(m), (std::vector<unsigned> {0, 1, 2}));
                EXPECT_TRUE(m.getScalarColor());
                EXPECT_TRUE(m.getSmoothShading());
            }},
        {"tm with an incomplete last triangle", "tail.tm", [&] { write("tail.tm", std::string(kTm) + "2 1\n"); },
            Kind::Mesh, "ignored 2 number(s) of an incomplete record",
            [](SceneObject& o) {
                EXPECT_EQ(indices(static_cast<PointSetObject&>(o)), (std::vector<unsigned> {0, 1, 2}));
            }},
        {"tm with a negative count", "negative.tm", [&] { write("negative.tm", "-3\n0 0 0 0 0 1 1 1 1\n0 0 0\n"); },
            Kind::None, "the vertex count -3 is negative"},
        // Taken at its word this count would ask for 36 TB; the file holds three records.
        {"tm with an absurd count", "absurd.tm", [&] { write("absurd.tm", "1000000000000" + std::string(kTm + 1)); },
            Kind::None, "the vertex count 1000000000000 exceeds 32-bit vertex indices"},
        {"tm with a count above its records", "above.tm",
            [&] { write("above.tm", "4000000000" + std::string(kTm + 1)); }, Kind::None,
            "declares 4000000000 vertices but holds only 3 whole vertex records"},
        {"tm with a count one above its records", "four.tm", [&] { write("four.tm", "5" + std::string(kTm + 1)); },
            Kind::None, "declares 5 vertices but holds only 3"},
        {"tm naming a vertex that does not exist", "index.tm", [&] { write("index.tm", std::string(kTm) + "0 1 3\n"); },
            Kind::None, "triangle 1 names vertex 3, but the vertices are numbered 0 to 2"},
        {"tm naming a negative vertex", "minus.tm", [&] { write("minus.tm", std::string(kTm) + "0 -1 2\n"); },
            Kind::None, "names vertex -1"},
        {"tm without triangles", "flat.tm", [&] { write("flat.tm", std::string(kTm, std::strlen(kTm) - 6)); },
            Kind::None, "it holds no triangles"},
        {"tm with a fractional count", "half.tm", [&] { write("half.tm", "3.5\n0 0 0 0 0 1 1 1 1\n"); }, Kind::None,
            "not a vertex count"},

        // Volumes.
        {"hdr with buchar", "raw.hdr",
            [&] {
                write("raw.hdr", "4 3\n2   5\n");
                write("raw.buchar", voxels);
            },
            Kind::Volume, nullptr,
            [](SceneObject& o) {
                auto& v = static_cast<VolumeObject&>(o);
                ASSERT_EQ(v.width(), 4u);
                ASSERT_EQ(v.height(), 3u);
                ASSERT_EQ(v.depth(), 2u);
                EXPECT_DOUBLE_EQ(v.getSpacing()[0], 1.0);
                EXPECT_DOUBLE_EQ(v.getSpacing()[1], 1.0);
                EXPECT_DOUBLE_EQ(v.getSpacing()[2], 2.0);
                const short* p = v.getImage()->GetBufferPointer();
                for (int n = 0; n < 23; ++n)
                    ASSERT_EQ(p[n], n);
                EXPECT_EQ(p[23], 200);
            }},
        // Its voxel file is named as the header is, dots and all, beside one of the name up to
        // the first dot that must not be taken.
        {"hdr named with dots", "raw.v2.HDR",
            [&] {
                write("raw.v2.HDR", "4 3 2 5\n");
                write("raw.v2.buchar", voxels);
                write("raw.buchar", std::string(40, '\x09'));
            },
            Kind::Volume, nullptr,
            [](SceneObject& o) {
                auto& v = static_cast<VolumeObject&>(o);
                EXPECT_EQ(QString::fromUtf8(v.getName()), QStringLiteral("raw.v2"));
                ASSERT_EQ(v.width() * v.height() * v.depth(), 24u);
                EXPECT_EQ(v.getImage()->GetBufferPointer()[1], 1);
            }},
        {"hdr of three numbers", "three.hdr", [&] { write("three.hdr", "4 3 2\n"); }, Kind::None,
            "needs four integers"},
        {"hdr with a fraction", "frac.hdr", [&] { write("frac.hdr", "4 3 2.5 0\n"); }, Kind::None,
            "needs four integers"},
        {"hdr with a zero size", "zero.hdr", [&] { write("zero.hdr", "4 0 2 0\n"); }, Kind::None,
            "4 x 0 x 2 are not all positive"},
        {"hdr with a negative header", "neg.hdr",
            [&] {
                write("neg.hdr", "4 3 2 -5\n");
                write("neg.buchar", voxels);
            },
            Kind::None, "header size -5 is negative"},
        {"hdr whose voxel file is short", "short.hdr",
            [&] {
                write("short.hdr", "4 3 2 6\n"); // 6 + 24 bytes needed, 29 there
                write("short.buchar", voxels);
            },
            Kind::None, "holds 29 bytes"},
        {"hdr without voxel file", "alone.hdr", [&] { write("alone.hdr", "4 3 2 0\n"); }, Kind::None,
            "alone.buchar\" does not exist"},
        // 2^31 cubed overflows 64 bits.
        {"hdr whose sizes overflow", "huge.hdr",
            [&] {
                write("huge.hdr", "2147483648 2147483648 2147483648 0\n");
                write("huge.buchar", voxels);
            },
            Kind::None, "too large"},
        {"mhd", "s.mhd",
            [&] {
                write("s.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_SHORT\n"
                               "ElementSpacing = 0.5 1 2.5\nElementByteOrderMSB = False\nElementDataFile = s.raw\n");
                const int16_t v[8] = {-3, -2, -1, 0, 1, 2, 3, 1000};
                write("s.raw", std::string(reinterpret_cast<const char*>(v), sizeof v));
            },
            Kind::Volume, nullptr,
            [](SceneObject& o) {
                auto& v = static_cast<VolumeObject&>(o);
                EXPECT_DOUBLE_EQ(v.getSpacing()[2], 2.5);
                EXPECT_EQ(v.getImage()->GetBufferPointer()[7], 1000);
            }},
        {"mhd without its voxels", "lost.mhd",
            [&] {
                write("lost.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_SHORT\n"
                                  "ElementDataFile = lost.raw\n");
            },
            Kind::None, "ExceptionObject caught !"},
        {"nii.gz", "volume.nii.gz", [] {}, Kind::Volume, nullptr,
            [](SceneObject& o) {
                auto& v = static_cast<VolumeObject&>(o);
                ASSERT_EQ(v.depth(), 2u);
                EXPECT_EQ(v.getImage()->GetBufferPointer()[0], -5);
                EXPECT_EQ(v.getImage()->GetBufferPointer()[17], 12);
            }},
        {"corrupt nii", "corrupt.nii", [&] { write("corrupt.nii", std::string(400, '\x7f')); }, Kind::None,
            "ExceptionObject caught !"},

        // Pictures.
        {"png", "rgb.png", [] {}, Kind::Image, nullptr, picture(false, 0)},
        {"grey png", "grey.png", [] {}, Kind::Image, nullptr, picture(true, 0)},
        {"tif", "rgb.tif", [] {}, Kind::Image, nullptr, picture(false, 0)},
        {"jpg", "rgb.jpg", [] {}, Kind::Image, nullptr, picture(false, 6)},
        {"png of noise", "noise.png", [&] { write("noise.png", std::string(300, '\x42')); }, Kind::None,
            "ExceptionObject caught !"},
        {"tif of noise", "noise.tif", [&] { write("noise.tif", std::string(300, '\x42')); }, Kind::None,
            "ExceptionObject caught !"},
        {"tif declaring gigabytes", "huge.tif", [] {}, Kind::None, "lies beyond the end of the file"},
        {"jpg of noise", "noise.jpg", [&] { write("noise.jpg", std::string(300, '\x42')); }, Kind::None,
            "ExceptionObject caught !"},

        // A robot without links is refused by the robot reader the robotics target registers.
        {"robot model without links", "arm.urdf", [&] { write("arm.urdf", "<robot name=\"arm\"/>\n"); }, Kind::None,
            "it has no link"},

        // Not read.
        {"unknown suffix", "c.xyz", [&] { write("c.xyz", "1 2 3\n"); }, Kind::None, "Unsupported File: \""},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const int before = log.lines().size();
        RecordingMonitor monitor;
        std::unique_ptr<SceneObject> object = readModelFile(at(QString::fromLatin1(c.file)), &monitor);
        const QStringList lines = log.lines().mid(before);

        ASSERT_EQ(kindOf(object.get()), c.kind) << lines.join(QLatin1Char('\n')).toStdString();
        if (c.logNeedle) {
            ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.logNeedle))) << lines[0].toStdString();
            if (c.kind != Kind::None) {
                EXPECT_TRUE(lines[0].startsWith(QLatin1String("Warning"))) << lines[0].toStdString();
            }
        } else {
            EXPECT_TRUE(lines.isEmpty()) << lines.join(QLatin1Char('\n')).toStdString();
        }
        const std::vector<unsigned> progress = monitor.seen();
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.front(), 0u);
        if (!object)
            continue;
        EXPECT_EQ(QString::fromUtf8(object->getName()), modelObjectName(QString::fromLatin1(c.file)));
        EXPECT_EQ(progress.back(), 100u);
        if (c.check)
            c.check(*object);
    }
}

TEST_F(ModelFiles, HeaderOfA256By256By100ByteVolume)
{
    write("brain.hdr", "256 256 100 0");
    write("brain.buchar", std::string(256 * 256 * 100, '\x07'));
    const std::optional<RawVolumeHeader> h = readRawVolumeHeader(at("brain.hdr"));
    ASSERT_TRUE(h) << log.dump();
    EXPECT_EQ(h->voxelPath, at("brain.buchar"));
    auto v = readRawVolume(at("brain.hdr"));
    ASSERT_TRUE(v) << log.dump();
    EXPECT_EQ(v->width(), 256u);
    EXPECT_EQ(v->height(), 256u);
    EXPECT_EQ(v->depth(), 100u);
    EXPECT_DOUBLE_EQ(v->getSpacing()[2], 2.0);
    EXPECT_EQ(v->getImage()->GetBufferPointer()[256 * 256 * 100 - 1], 7);
}

TEST_F(ModelFiles, NumbersReadTheSameInALocaleWithDecimalComma)
{
    write("de.txt", "2.5 -1.25 3e-1\n");
    write("de.tm", "3\n0 0 0 0 0 1 0.5 0.5 0.5\n2.5 0 0 0 0 1 0.5 0.5 0.5\n0 1.5 0 0 0 1 0.5 0.5 0.5\n0 1 2\n");
    write("de.vtk",
        std::string(kVtkHead) + "DATASET POLYDATA\nPOINTS 3 float\n0 0 0 2.5 0 0 0 1.5 0\nPOLYGONS 1 4\n3 0 1 2\n");
    write("de.stl", "solid a\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 2.5 0 0\nvertex 0 1.5 0\n"
                    "endloop\nendfacet\nendsolid a\n");
    write("de.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 1 1 1\nElementType = MET_SHORT\n"
                    "ElementSpacing = 0.5 1.25 2.5\nElementDataFile = de.raw\n");
    write("de.raw", std::string(2, '\0'));

    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 2.5);
    EXPECT_STREQ(buffer, "2,5");

    auto cloud = readModelFile(at("de.txt"));
    ASSERT_TRUE(cloud) << log.dump();
    EXPECT_EQ(attribute(static_cast<PointSetObject&>(*cloud), 0), (std::vector<float> {2.5f, -1.25f, 0.3f}));
    for (const char* mesh : {"de.tm", "de.vtk", "de.stl"}) {
        SCOPED_TRACE(mesh);
        auto m = readModelFile(at(QString::fromLatin1(mesh)));
        ASSERT_TRUE(m) << log.dump();
        const double* b = static_cast<PointSetObject&>(*m).getBounds();
        EXPECT_DOUBLE_EQ(b[1], 2.5);
        EXPECT_DOUBLE_EQ(b[3], 1.5);
    }
    auto volume = readModelFile(at("de.mhd"));
    ASSERT_TRUE(volume) << log.dump();
    EXPECT_DOUBLE_EQ(static_cast<VolumeObject&>(*volume).getSpacing()[1], 1.25);
}

TEST(TextFormats, ScannerKeepsWholeRecordsAndSaysWhereItStopped)
{
    struct Case
    {
        const char* name;
        const char* text;
        int width;
        std::vector<double> values;
        size_t leftover;
        size_t stopLine;
        const char* stopToken;
    };
    const Case cases[] = {
        {"empty", "", 3, {}, 0, 0, ""},
        {"line breaks mean nothing", "1\n2 3\t4\r\n5 6", 3, {1, 2, 3, 4, 5, 6}, 0, 0, ""},
        {"trailing numbers", "1 2 3 4", 3, {1, 2, 3}, 1, 0, ""},
        {"signs and exponents", "+1 -2 .5e1", 3, {1, -2, 5}, 0, 0, ""},
        {"stops at a word", "1 2 3\n\n4 five 6", 3, {1, 2, 3}, 1, 3, "five"},
        {"a number glued to a word", "1 2 3x", 3, {}, 2, 1, "3x"},
        {"nan and inf are no coordinates", "1 nan 3", 3, {}, 1, 1, "nan"},
        {"a double sign", "1 +-2 3", 1, {1}, 0, 1, "+-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NumberRecords r = parseNumberRecords(c.text, c.text + std::strlen(c.text), c.width);
        EXPECT_EQ(r.values, c.values);
        EXPECT_EQ(r.records, c.values.size() / size_t(c.width));
        EXPECT_EQ(r.leftoverNumbers, c.leftover);
        EXPECT_EQ(r.stopLine, c.stopLine);
        EXPECT_EQ(r.stopToken, c.stopToken);
    }
}
