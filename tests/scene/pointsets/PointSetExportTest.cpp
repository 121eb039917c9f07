// Bounds in model and world coordinates and the text export (exact bytes,
// round trip, locale independence, failures, the save dialog).
#include "scene/pointsets/PointSetObject.h"

#include "log/Log.h"
#include "scene/transforms/RigidTransformObject.h"
#include "support/DialogAnswer.h"
#include "support/GermanLocale.h"
#include "support/TestEnvironment.h"

#include <QSettings>

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using tarvex::test::answerSaveDialog;
using tarvex::test::readFile;

namespace {

class Cloud : public PointSetObject
{
public:
    // A stride-3 set filled from xyz and named only when a name is given; an empty vector leaves a
    // null array.
    explicit Cloud(const std::vector<float>& xyz = {}, const char* name = nullptr)
    {
        attributes = {3};
        if (name)
            setName(name);
        float* a = xyz.empty() ? nullptr : new float[xyz.size()];
        std::copy(xyz.begin(), xyz.end(), a);
        replaceVertexArray(a, unsigned(xyz.size() / 3));
    }
    using PointSetObject::addBody;
};

std::vector<double> box(PointSetObject& p)
{
    // Prefilled with -99 so that an output left unwritten is visible.
    std::vector<double> b(6, -99);
    p.getBoundsInWorld(b.data());
    return b;
}

void expectBox(const std::vector<double>& b, const std::vector<double>& expected)
{
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(b[size_t(i)], expected[size_t(i)], 1e-12) << "bound " << i;
}

// A 90° turn about z: (x, y, z) becomes (-y, x, z).
Eigen::Quaterniond quarterTurnZ() { return Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())); }

std::string tempPath(const std::string& name) { return tarvex::test::privateWorkingDirectory() + "/" + name; }

std::vector<std::string> logLines()
{
    std::vector<std::string> lines;
    // The log file is read afresh on each call, so counts taken before and after a call give the
    // lines that call added.
    std::istringstream in(readFile("logger.txt"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(PointSetBounds, WorldBoxOfAMovedAndTurnedSet)
{
    Cloud cube({0, 0, 0, 1, 1, 1, 0.5f, 0.25f, 0.75f});
    // Quarter turn, then a shift of 10 in x: x in 0..1 becomes y in 0..1, and y in 0..1 becomes x
    // in -1..0, then 9..10.
    cube.setFixedFrame(quarterTurnZ(), Eigen::Vector3d(10, 0, 0));
    expectBox(box(cube), {9, 10, 0, 1, 0, 1});

    // Through a transform node: world = T · P, computed from the pose without the matrix.
    RigidTransformObject node;
    const Eigen::Quaterniond half(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX()));
    // The arguments are position x, y, z, then quaternion x, y, z, w.
    node.setXYZandQ(0, 0, 5, half.x(), half.y(), half.z(), half.w());
    cube.setTransformObject(&node);
    // P: x in [9, 10], y in [0, 1], z in [0, 1]; T turns y and z over and lifts by 5.
    expectBox(box(cube), {9, 10, -1, 0, 4, 5});

    Cloud empty;
    std::vector<double> untouched(6, -99);
    // An empty set reports false and writes nothing.
    EXPECT_FALSE(empty.getBoundsInWorld(untouched.data()));
    EXPECT_EQ(untouched, std::vector<double>(6, -99));
}

TEST(PointSetBounds, ModelCornersStartAtTheLowCornerAndGoRoundYLowThenYHigh)
{
    Cloud c({1, 2, 3, 4, 5, 6});
    double corners[24];
    c.calBBXInModel(corners);
    // The corners run (xmin,ymin,zmin), (xmax,ymin,zmin), (xmax,ymin,zmax), (xmin,ymin,zmax), then
    // the same four with ymax.
    const double expected[24] = {1, 2, 3, 4, 2, 3, 4, 2, 6, 1, 2, 6, 1, 5, 3, 4, 5, 3, 4, 5, 6, 1, 5, 6};
    EXPECT_EQ(std::vector<double>(corners, corners + 24), std::vector<double>(expected, expected + 24));
}

TEST(PointSetBounds, BodyBoxCoversTheBodiesThatHaveOne)
{
    Cloud top({100, 100, 100});
    std::vector<double> b(6, -99);
    // No bodies: false.
    EXPECT_FALSE(top.getBodyBoundsInWorld(b.data()));
    auto* empty = new Cloud({}, "empty");
    top.addBody(empty);
    // A body without points contributes nothing; with only that body the call fails and leaves b
    // alone.
    EXPECT_FALSE(top.getBodyBoundsInWorld(b.data()));
    EXPECT_EQ(b, std::vector<double>(6, -99));

    auto* left = new Cloud({-1, 0, 0, 0, 1, 0}, "left");
    auto* right = new Cloud({0, 0, 0, 1, 1, 1}, "right");
    right->setPos(5, 0, 0);
    top.addBody(left);
    top.addBody(right);
    // left spans x -1..0 and y 0..1. right is 0..1 on every axis, moved by 5 in x. Their union is
    // x -1..6, y 0..1, z 0..1.
    ASSERT_TRUE(top.getBodyBoundsInWorld(b.data()));
    EXPECT_EQ(b, (std::vector<double> {-1, 6, 0, 1, 0, 1})); // the top's own point is not included
}

TEST(PointSetExport, ExactBytesOfAKnownPoseAndOfGeneralNotation)
{
    Cloud two({0, 0, 0, 1.5f, 0, 0});
    two.setPos(1, 0, 0);
    ASSERT_TRUE(two.exportWorldPoints(QString::fromStdString(tempPath("two.txt"))));
    // World points are the model points plus the position: 0 + 1 and 1.5 + 1.
    EXPECT_EQ(readFile(tempPath("two.txt")), "1 0 0\n2.5 0 0\n");

    // %g with 6 significant digits: exponent forms, rounding, negative numbers.
    Cloud general({1234567.f, 0.0001f, 1e-5f, -3.25f, 100000.f, 123456.7f});
    ASSERT_TRUE(general.exportWorldPoints(QString::fromStdString(tempPath("general.txt"))));
    EXPECT_EQ(readFile(tempPath("general.txt")), "1.23457e+06 0.0001 1e-05\n-3.25 100000 123457\n");

    // World coordinates through a transform node (a half turn about x, exact in doubles); an
    // existing file is replaced.
    RigidTransformObject node;
    // Quaternion (1, 0, 0, 0) as x, y, z, w is a half turn about x, so (x, y, z) becomes (x, -y,
    // -z), then shifted by (0, 5, 3). The point (0,0,0) at position (1,2,0) gives (1, -2, 0) + (0,
    // 5, 3) = (1, 3, 3).
    node.setXYZandQ(0, 5, 3, 1, 0, 0, 0);
    two.setTransformObject(&node);
    two.setPos(1, 2, 0);
    ASSERT_TRUE(two.exportWorldPoints(QString::fromStdString(tempPath("two.txt"))));
    EXPECT_EQ(readFile(tempPath("two.txt")), "1 3 3\n2.5 3 3\n");

    Cloud empty;
    // An empty set still succeeds and writes an empty file.
    ASSERT_TRUE(empty.exportWorldPoints(QString::fromStdString(tempPath("two.txt"))));
    EXPECT_EQ(readFile(tempPath("two.txt")), "");
}

TEST(PointSetExport, RoundTripKeepsSixSignificantDigits)
{
    // A fixed seed gives the same 300 points in every run.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-500, 500);
    std::vector<float> xyz;
    for (int i = 0; i < 3 * 300; ++i)
        xyz.push_back(u(rng));
    Cloud c(xyz);
    c.setFixedFrame(Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized())),
        Eigen::Vector3d(12.5, -3, 1000));
    ASSERT_TRUE(c.exportWorldPoints(QString::fromStdString(tempPath("round.txt"))));

    std::istringstream in(readFile(tempPath("round.txt")));
    in.imbue(std::locale::classic());
    const Eigen::Matrix4d& m = c.getModelMatrix();
    for (unsigned i = 0; i < c.getNumOfPoints(); ++i) {
        Eigen::Vector3d read;
        ASSERT_TRUE(in >> read[0] >> read[1] >> read[2]) << "line " << i;
        const Eigen::Vector3d world = (m * Eigen::Vector4d(xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2], 1)).head<3>();
        for (int k = 0; k < 3; ++k)
            EXPECT_LE(std::abs(read[k] - world[k]), 5e-6 * std::abs(world[k]) + 1e-9) << "line " << i;
    }
    double extra;
    // Nothing follows the last point.
    EXPECT_FALSE(in >> extra);
}

TEST(PointSetExport, GermanLocaleStillWritesDecimalPoints)
{
    // Both the C locale and the C++ global locale are saved, to be restored below.
    const std::string savedC = std::setlocale(LC_ALL, nullptr);
    const std::locale savedCpp;
    const std::string why = tarvex::test::makeGermanLocaleAvailable();
    ASSERT_TRUE(why.empty()) << why;
    // As a Qt application under LANG=de_DE.UTF-8 has it, and a global C++ locale on top.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    std::locale::global(std::locale(std::locale::classic(), new tarvex::test::GermanNumpunct));
    // The locale really is German for both the C library and the C++ streams.
    char probe[16];
    // The probes prove the German locale took effect, so the check on the export means something.
    std::snprintf(probe, sizeof probe, "%g", 2.5);
    EXPECT_STREQ(probe, "2,5");
    std::ostringstream stream;
    stream << 2.5;
    EXPECT_EQ(stream.str(), "2,5");

    Cloud two({0, 0, 0, 1.5f, 0, 0});
    two.setPos(1, 0, 0);
    const bool written = two.exportWorldPoints(QString::fromStdString(tempPath("german.txt")));
    // The locales are restored before any assertion, so a failure here cannot leave later tests
    // running in German.
    std::locale::global(savedCpp);
    std::setlocale(LC_ALL, savedC.c_str());
    ASSERT_TRUE(written);
    EXPECT_EQ(readFile(tempPath("german.txt")), "1 0 0\n2.5 0 0\n");
}

TEST(PointSetExport, UnwritableFilesAreLoggedAndReported)
{
    Cloud c({1, 2, 3}, "liver");
    struct Row
    {
        const char* name;
        std::string path;
    };
    // A missing folder fails when the file is opened; /dev/full accepts the open and fails when
    // data is written.
    const Row rows[] = {
        {"missing folder", tempPath("no-such-folder/points.txt")},
        {"full device", "/dev/full"},
    };
    for (const Row& r : rows) {
        const size_t before = logLines().size();
        EXPECT_FALSE(c.exportWorldPoints(QString::fromStdString(r.path))) << r.name;
        const std::vector<std::string> lines = logLines();
        // Exactly one log line per failure, naming both the path and the object.
        ASSERT_EQ(lines.size(), before + 1) << r.name;
        EXPECT_NE(lines.back().find(r.path), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find("liver"), std::string::npos) << lines.back();
    }
}

TEST(PointSetExport, SerializeProposesLastDirectoryAndName)
{
    const std::string folder = tempPath("exports");
    std::filesystem::create_directories(folder);
    // The save dialog should propose this folder joined with the object's name.
    QSettings().setValue("last_directory", QString::fromStdString(folder));
    Cloud c({0, 0, 0, 1.5f, 0, 0}, "femur");
    c.setPos(1, 0, 0);

    QString proposed, caption;
    QStringList filters;
    // An empty answer stands for a cancelled dialog.
    answerSaveDialog(QString(), &proposed, &caption, &filters);
    c.serialize();
    EXPECT_EQ(proposed.toStdString(), folder + "/femur");
    EXPECT_EQ(caption, QStringLiteral("Save Model"));
    EXPECT_EQ(filters, QStringList {QStringLiteral("Model Files (*.txt)")});
    EXPECT_TRUE(std::filesystem::is_empty(folder)); // cancelled: nothing written

    const std::string chosen = tempPath("chosen.txt");
    answerSaveDialog(QString::fromStdString(chosen), &proposed, &caption, &filters);
    // With a path chosen, the world points are written there, and last_directory stays as it was.
    c.serialize();
    EXPECT_EQ(readFile(chosen), "1 0 0\n2.5 0 0\n");
    EXPECT_EQ(QSettings().value("last_directory").toString().toStdString(), folder); // not stored back
}
