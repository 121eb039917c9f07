// Mesh export: binary STL and legacy VTK read back by the mesh library's own readers in
// Debian's python, world coordinates of a moved mesh, the suffix in any letter case, failed
// writes, numbers in a locale with a decimal comma, and the save dialog.
#include "LoaderTestSupport.h"
#include "support/DialogAnswer.h"
#include "support/GermanLocale.h"

#include "scene/io/mesh/MeshExport.h"
#include "scene/ui/SaveDialogs.h"
#include "scene/pointsets/MeshObject.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSettings>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <vector>

using loadertest::LogCapture;
using loadertest::runPython;
using tarvex::test::answerSaveDialog;

namespace {

// What VTK's readers make of a file: the points in file order, the triangles as point ids,
// whether the point data holds normals and colour scalars (and their values), and, for
// STL, whether the file is binary (the reader accepts either).
const char* kReadBack = R"PY(
import sys, json, vtk
path, kind = sys.argv[1], sys.argv[2]
if kind == 'stl':
    r = vtk.vtkSTLReader(); r.MergingOff()
else:
    r = vtk.vtkPolyDataReader()
r.SetFileName(path); r.Update()
p = r.GetOutput()
pts = [list(p.GetPoint(i)) for i in range(p.GetNumberOfPoints())]
tris = []
ids = vtk.vtkIdList()
polys = p.GetPolys(); polys.InitTraversal()
while polys.GetNextCell(ids):
    tris.append([ids.GetId(k) for k in range(ids.GetNumberOfIds())])
pd = p.GetPointData()
def tuples(a):
    return None if a is None else [list(a.GetTuple(i)) for i in range(a.GetNumberOfTuples())]
head = open(path, 'rb').read(5)
print(json.dumps({'points': pts, 'triangles': tris, 'normals': tuples(pd.GetNormals()),
                  'scalars': tuples(pd.GetScalars()), 'ascii_head': head == b'solid'}))
)PY";

// A tetrahedron with its own colours and normals, turned a quarter about z and moved.
const std::vector<float> kPositions = {0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30};
// Four triangles, each a triple of indices into kPositions. expectWorldTriangles maps corner k of
// file triangle t back through this list, so the exporter must keep both the triangle order and
// the corner order; the first triangle is vertices 0, 2, 1.
const std::vector<uint32_t> kTriangles = {0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3};
// One RGB triple per vertex, in the range 0 to 1. The VTK test compares the scalars it reads back
// against these exact values, so the file must carry them unscaled.
const std::vector<float> kColours = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0.5f, 0.5f, 0.5f};
// One normal per vertex; only the count of 4 is checked after reading back.
const std::vector<float> kNormals = {0, 0, -1, 1, 0, 0, 0, 1, 0, 0, 0, 1};

// Builds the pose: a quarter turn about z, then a shift by (100, -50, 2.5). For example, vertex 1
// at (10, 0, 0) turns to (0, 10, 0) and lands at (100, -40, 2.5); vertex 3 at (0, 0, 30) lands at
// (100, -50, 32.5).
Eigen::Matrix4d pose()
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(100, -50, 2.5);
    return m;
}

// The fourth coordinate is 1, so the pose's translation applies as well as its rotation. This
// gives the world position a file must hold for that vertex.
Eigen::Vector3d world(int vertex)
{
    const Eigen::Vector4d p(
        kPositions[size_t(3 * vertex)], kPositions[size_t(3 * vertex + 1)], kPositions[size_t(3 * vertex + 2)], 1.0);
    return (pose() * p).head<3>();
}

// An empty vector leaves colours or normals out, and the VTK test expects the matching arrays to
// be absent from the file. The name "liver" is what the save dialog turns into liver.stl.
void makeTetrahedron(MeshObject& m, bool colours, bool normals)
{
    m.setTriangleMesh(
        kPositions, kTriangles, colours ? kColours : std::vector<float>(), normals ? kNormals : std::vector<float>());
    m.setName("liver");
    m.setMatrix(pose());
}

// Takes the first three numbers of one point from the reader's JSON output.
Eigen::Vector3d point(const QJsonArray& a)
{
    return Eigen::Vector3d(a[0].toDouble(), a[1].toDouble(), a[2].toDouble());
}

// Each test gets its own log capture and its own export folder. at() joins a file name onto that
// folder with a '/'.
class MeshExport : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("export"));
    QString at(const char* name) const { return dir + QLatin1Char('/') + QString::fromLatin1(name); }
    QJsonObject readBack(const QString& path, const char* kind)
    {
        return runPython(kReadBack, {path, QString::fromLatin1(kind)}, true).object();
    }

    // Every triangle of the file, as world points, equals the tetrahedron's.
    void expectWorldTriangles(const QJsonObject& r)
    {
        // Corners are looked up through the reader's point ids, so the check holds whether or not
        // the file shares points between triangles.
        const QJsonArray points = r[QStringLiteral("points")].toArray();
        const QJsonArray triangles = r[QStringLiteral("triangles")].toArray();
        ASSERT_EQ(triangles.size(), 4);
        for (int t = 0; t < 4; ++t) {
            const QJsonArray ids = triangles[t].toArray();
            ASSERT_EQ(ids.size(), 3);
            for (int k = 0; k < 3; ++k) {
                const Eigen::Vector3d got = point(points[ids[k].toInt()].toArray());
                // The 1e-4 tolerance allows for rounding in the numbers the file stores, against
                // world coordinates such as 32.5.
                EXPECT_LT((got - world(int(kTriangles[size_t(3 * t + k)]))).norm(), 1e-4)
                    << "triangle " << t << " corner " << k;
            }
        }
    }
};

} // namespace

// Only the last suffix counts, in any letter case. A name without a suffix, one ending in
// .stl.txt, or one inside a folder named *.stl falls back to the point text list.
TEST(MeshExportFormat, SuffixIgnoresLetterCase)
{
    struct Case
    {
        const char* path;
        MeshExportFormat format;
    };
    const Case cases[] = {
        {"x.stl", MeshExportFormat::BinarySTL},
        {"x.STL", MeshExportFormat::BinarySTL},
        {"x.Stl", MeshExportFormat::BinarySTL},
        {"a.b.stl", MeshExportFormat::BinarySTL},
        {"x.vtk", MeshExportFormat::LegacyVTK},
        {"x.VTK", MeshExportFormat::LegacyVTK},
        {"x.txt", MeshExportFormat::PointText},
        {"x", MeshExportFormat::PointText},
        {"x.stl.txt", MeshExportFormat::PointText},
        {"/data/set.stl/liver", MeshExportFormat::PointText},
    };
    for (const Case& c : cases)
        EXPECT_EQ(meshExportFormat(QString::fromLatin1(c.path)), c.format) << c.path;
}

TEST_F(MeshExport, BinarySTLInWorldCoordinatesReadByVTK)
{
    MeshObject m;
    makeTetrahedron(m, true, true);
    for (const char* name : {"liver.stl", "LIVER.STL"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exportMesh(m, at(name)));
        // A binary STL file is an 84-byte head (80 bytes plus a 4-byte count) followed by 50 bytes
        // per triangle (12 floats and 2 spare bytes). For 4 triangles that is 284 bytes.
        EXPECT_EQ(QFileInfo(at(name)).size(), 84 + 50 * 4);
        const QJsonObject r = readBack(at(name), "stl");
        // The script sets ascii_head when the file starts with "solid". False here means the STL
        // reader took the file as binary.
        EXPECT_FALSE(r[QStringLiteral("ascii_head")].toBool());
        expectWorldTriangles(r);
    }
    // A successful export must not log anything.
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump();
}

TEST_F(MeshExport, LegacyVTKCarriesNormalsAndColoursOnlyWhenTheMeshHasThem)
{
    struct Case
    {
        const char* file;
        bool colours;
        bool smooth;
    };
    // The colours flag decides whether kColours is given to the mesh and smooth decides the same
    // for kNormals; the suffix case also varies between cases.
    const Case cases[] = {
        {"both.vtk", true, true},
        {"colours.VTK", true, false},
        {"normals.vtk", false, true},
        {"bare.vtk", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        MeshObject m;
        makeTetrahedron(m, c.colours, c.smooth);
        ASSERT_TRUE(exportMesh(m, at(c.file)));
        const QJsonObject r = readBack(at(c.file), "vtk");
        expectWorldTriangles(r);
        const QJsonValue scalars = r[QStringLiteral("scalars")];
        const QJsonValue normals = r[QStringLiteral("normals")];
        // The script reports null when the reader found no such array, so presence must match
        // exactly what the mesh was given.
        ASSERT_EQ(!scalars.isNull(), c.colours);
        ASSERT_EQ(!normals.isNull(), c.smooth);
        if (c.colours) {
            const QJsonArray s = scalars.toArray();
            ASSERT_EQ(s.size(), 4);
            for (int v = 0; v < 4; ++v)
                for (int k = 0; k < 3; ++k)
                    EXPECT_FLOAT_EQ(float(s[v].toArray()[k].toDouble()), kColours[size_t(3 * v + k)]);
        }
        if (c.smooth) {
            EXPECT_EQ(normals.toArray().size(), 4);
        }
    }
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump();
}

// Any other suffix writes one "x y z" line per vertex, in world coordinates and in vertex order.
// The looser 1e-3 tolerance allows for the digits the text keeps.
TEST_F(MeshExport, OtherSuffixesWriteTheWorldVertexList)
{
    MeshObject m;
    makeTetrahedron(m, false, false);
    for (const char* name : {"liver.txt", "liver"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(exportMesh(m, at(name)));
        const QStringList lines = QString::fromStdString(tarvex::test::readFile(at(name).toStdString()))
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 4);
        for (int v = 0; v < 4; ++v) {
            const QStringList xyz = lines[v].split(QLatin1Char(' '));
            ASSERT_EQ(xyz.size(), 3) << lines[v].toStdString();
            const Eigen::Vector3d got(xyz[0].toDouble(), xyz[1].toDouble(), xyz[2].toDouble());
            EXPECT_LT((got - world(v)).norm(), 1e-3) << lines[v].toStdString();
        }
    }
}

TEST_F(MeshExport, AFailedWriteLogsOneLineAndReportsFalse)
{
    MeshObject m;
    makeTetrahedron(m, true, true);
    // A full device: opening and writing succeed, the bytes are lost.
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), at("full.stl")));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), at("full.vtk")));
    // A missing folder makes the open fail for each of the three formats, and the full device
    // makes the write fail. Each case must return false and add exactly one log line that names
    // the path.
    for (const QString& path : {at("missing/liver.stl"), at("missing/liver.vtk"), at("missing/liver.txt"),
             at("full.stl"), at("full.vtk"), QStringLiteral("/dev/full")}) {
        SCOPED_TRACE(path.toStdString());
        // Counting lines first keeps only those that this path's export adds.
        const int before = log.lines().size();
        EXPECT_FALSE(exportMesh(m, path));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(lines[0].contains(path)) << lines[0].toStdString();
    }
}

TEST_F(MeshExport, VTKNumbersUseADecimalPointInAGermanLocale)
{
    MeshObject m;
    makeTetrahedron(m, true, true);
    // For as long as this object lives, numbers are formatted with a decimal comma. The test stops
    // with the reason if that locale cannot be set.
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    ASSERT_TRUE(exportMesh(m, at("de.vtk")));
    // Returns to the C numeric locale once the file is written; the checks below look at the
    // file's raw text.
    std::setlocale(LC_NUMERIC, "C");
    const std::string text = tarvex::test::readFile(at("de.vtk").toStdString());
    // 2.5 is the z shift in the world coordinates of vertices 0 to 2. It must appear with a point,
    // and no comma may appear anywhere in the file.
    EXPECT_NE(text.find("2.5"), std::string::npos);
    EXPECT_EQ(text.find(','), std::string::npos);
    expectWorldTriangles(readBack(at("de.vtk"), "vtk"));
}

TEST_F(MeshExport, SaveDialogProposesTheNameAndRemembersTheFolderOfMeshFilesOnly)
{
    const QString start = loadertest::freshFolder(QStringLiteral("start"));
    // Starts the remembered folder at an empty folder of its own, so that the proposed path and
    // any change to the setting can be seen.
    QSettings().setValue("last_directory", start);
    MeshObject m;
    makeTetrahedron(m, false, false);

    QString proposed, caption;
    QStringList filters;
    // An empty answer writes nothing: the folder stays empty and the setting keeps its value. The
    // proposed name, the caption and the filters still record what the dialog was shown.
    answerSaveDialog(QString(), &proposed, &caption, &filters);
    saveMeshWithDialog(m);
    EXPECT_EQ(proposed, start + QStringLiteral("/liver.stl")); // a name File > Open reads again
    EXPECT_EQ(caption, QStringLiteral("Save Model"));
    EXPECT_EQ(filters, QStringList {QStringLiteral("Model Files (*.stl *.vtk *.txt)")});
    EXPECT_TRUE(QDir(start).isEmpty());
    EXPECT_EQ(QSettings().value("last_directory").toString(), start);

    // A text list leaves the setting alone; an STL in capitals is an STL and moves it.
    answerSaveDialog(at("points.txt"), &proposed, &caption, &filters);
    saveMeshWithDialog(m);
    EXPECT_TRUE(QFileInfo::exists(at("points.txt")));
    EXPECT_EQ(QSettings().value("last_directory").toString(), start);

    answerSaveDialog(at("liver.STL"), &proposed, &caption, &filters);
    saveMeshWithDialog(m);
    EXPECT_EQ(QFileInfo(at("liver.STL")).size(), 84 + 50 * 4);
    // The setting now holds the folder of liver.STL, which is the fixture's folder.
    EXPECT_EQ(QSettings().value("last_directory").toString(), dir);
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump();
}
