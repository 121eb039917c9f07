// The Data Manager's actions without their dialogs: the pose matrix files, renaming, the mask
// splits and combinations and the fiducial file.
#include "shell/datamanager/DataManagerActions.h"
#include "shell/datamanager/MatrixFile.h"

#include "VolumeTestImages.h"
#include "log/Log.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "support/FailingWrites.h"
#include "support/GermanLocale.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <vector>

using namespace voltest;

namespace {

// Binary mode writes the bytes exactly as given, so the reader table's "\n" and "\t" reach the
// file untranslated; trunc replaces whatever a previous case or run left at the same path.
void writeText(const QString& path, const std::string& text)
{
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the whole file as bytes, so the expectations compare exact text, including whether a
// final line break is there.
std::string readText(const QString& path) { return tarvex::test::readFile(path.toStdString()); }

// A recognisable pose that no row of the tables produces.
void setStartPose(PointSetObject& object)
{
    // A rotation of 0.3 rad about x and the translation (-7, 8, -9); the reader tests compare
    // against this pose to show that a refused file left the object untouched.
    object.setFixedFrame(
        Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())), Eigen::Vector3d(-7, 8, -9));
}

// Builds a homogeneous transform: the rotation by angle about the normalised axis fills the
// upper-left 3x3, t fills the last column, and the bottom row stays 0 0 0 1 from the identity.
// Example: axis z, angle pi/2 and t (1, 2, 3) give the rows 0 -1 0 1 / 1 0 0 2 / 0 0 1 3 / 0 0 0
// 1, the first row of the reader table.
Eigen::Matrix4d rotationAbout(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.block<3, 1>(0, 3) = t;
    return m;
}

} // namespace

// ---- the matrix writer ----

TEST(MatrixWriter, IdentityIsWrittenExactlyWithoutAFinalLineBreak)
{
    // Every number of the identity is one character wide, so no padding is added; rows are joined
    // by a line break with none after the last, and saving a default object writes the same bytes.
    EXPECT_EQ(formatMatrixText(Eigen::Matrix4d::Identity()).toStdString(), "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1");
    PointSetObject object;
    ASSERT_TRUE(saveObjectMatrix(&object, QStringLiteral("identity.txt")));
    EXPECT_EQ(readText(QStringLiteral("identity.txt")), "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1");
}

TEST(MatrixWriter, ColumnsAreAlignedToTheWidestNumberWithSixDigits)
{
    // -12.3456789 rounds to six significant digits as -12.3457, eight characters, so every column
    // is right-aligned to width 8 and columns are separated by one space: seven spaces of padding
    // before each 1 and 0, five before 0.5.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = -12.3456789;
    m(1, 1) = 0.5;
    EXPECT_EQ(formatMatrixText(m).toStdString(), "       1        0        0 -12.3457\n"
                                                 "       0      0.5        0        0\n"
                                                 "       0        0        1        0\n"
                                                 "       0        0        0        1");
}

TEST(MatrixWriter, ARotatedPoseIsReadBackByNumpy)
{
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    // Installs a decimal-comma punctuation in the global C++ locale while saving, so a writer that
    // formatted through the global locale would put commas in the file and numpy could not read
    // it.
    std::locale::global(std::locale(std::locale::classic(), new tarvex::test::GermanNumpunct));

    PointSetObject object;
    // A rotation about a skew axis gives entries with many digits, and the translation mixes
    // magnitudes from 0.001 to 300.25, so both the rounding and the column widths are exercised.
    const Eigen::Matrix4d pose = rotationAbout({1, 2, 3}, 0.7, {12.5, -300.25, 0.001});
    object.setMatrix(pose);
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("rotation.txt"));
    const bool saved = saveObjectMatrix(&object, path);
    // Restored before the assertion on saved, so a failed save cannot leave the comma punctuation
    // in place for the tests that follow.
    std::locale::global(std::locale::classic());
    ASSERT_TRUE(saved);

    std::string out;
    // numpy.loadtxt splits on white space; the script prints the shape on one line and then every
    // value in row order with repr, which keeps full double precision.
    const std::string script = "import numpy; m = numpy.loadtxt('" + path.toStdString() +
                               "'); print(m.shape); print(' '.join(repr(float(v)) for v in m.flatten()))";
    // runCommand returns the exit status and captures the output in out, which is printed when the
    // interpreter fails.
    ASSERT_EQ(tarvex::test::runCommand(std::string(tarvex::test::kDebianPython) + " -c \"" + script + "\"", &out), 0)
        << out;
    std::istringstream lines(out);
    std::string shape;
    std::getline(lines, shape);
    EXPECT_EQ(shape, "(4, 4)");
    std::vector<double> values;
    for (double v; lines >> v;)
        values.push_back(v);
    ASSERT_EQ(values.size(), 16u);
    const Eigen::Matrix4d& written = object.getModelMatrix();
    // The tolerance is relative for values of magnitude 1 or more and absolute below: six
    // significant digits move a value by at most half a unit in its sixth digit, e.g. 0.123456789
    // is written as 0.123457, off by about 2.1e-7, inside 5e-6.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            // Six significant digits.
            EXPECT_NEAR(values[size_t(4 * r + c)], written(r, c), 5e-6 * std::max(1.0, std::abs(written(r, c))))
                << "row " << r << " column " << c;
}

TEST(MatrixWriter, AFailedWriteIsLoggedAndKeepsTheOldFile)
{
    PointSetObject object;
    // The failed write must add exactly one log line, and that line must name the path it could
    // not write.
    const uint32_t before = tarvex::log::lineCount();
    EXPECT_FALSE(saveObjectMatrix(&object, QStringLiteral("no-such-folder/pose.txt")));
    EXPECT_EQ(tarvex::log::lineCount(), before + 1);
    EXPECT_NE(tarvex::test::lastLogLine().find("no-such-folder/pose.txt"), std::string::npos);

    // A folder in the file's place cannot be replaced either.
    QDir().mkpath(QStringLiteral("taken.txt"));
    EXPECT_FALSE(saveObjectMatrix(&object, QStringLiteral("taken.txt")));
    // Each failed save adds one line, so two failures leave the count two above the start.
    EXPECT_EQ(tarvex::log::lineCount(), before + 2);
}

// ---- the matrix reader, through "Load Matrix" on a posed object ----

struct ReadCase
{
    // Shown through SCOPED_TRACE so a failing row names itself.
    const char* name;
    std::string content;
    // Whether loadObjectMatrix should return true and change the pose.
    bool applied;
    Eigen::Vector3d position; // when applied
    // Compared up to sign, since q and -q describe the same rotation.
    Eigen::Quaterniond rotation;
};

TEST(MatrixReader, Table)
{
    const Eigen::Quaterniond identity = Eigen::Quaterniond::Identity();
    // rz is the quarter turn about z with translation (1, 2, 3) and qz the same rotation as a
    // quaternion; the matrix rows expect both.
    const Eigen::Matrix4d rz = rotationAbout({0, 0, 1}, M_PI / 2, {1, 2, 3});
    const Eigen::Quaterniond qz(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    // The rows expect these rules: sixteen numbers are a matrix read in row order; any other count
    // of at least seven takes the first seven as x y z and a quaternion in x y z w order,
    // normalised, so 0 0 0 2 becomes the identity; reading stops at the first token that is not a
    // number, so a comma or leading text leaves too few numbers; fewer than seven numbers, a zero
    // quaternion, nan or inf refuse the file.
    const std::vector<ReadCase> cases = {
        {"sixteen numbers, row order", "0 -1 0 1\n1 0 0 2\n0 0 1 3\n0 0 0 1", true, {1, 2, 3}, qz},
        {"sixteen numbers on one line", "0 -1 0 1 1 0 0 2 0 0 1 3 0 0 0 1", true, {1, 2, 3}, qz},
        {"sixteen numbers, then text", "0 -1 0 1 1 0 0 2 0 0 1 3 0 0 0 1 end 5", true, {1, 2, 3}, qz},
        {"what Save Matrix wrote", formatMatrixText(rz).toStdString(), true, {1, 2, 3}, qz},
        {"seven numbers, quaternion normalised", "10 20 30 0 0 0 2", true, {10, 20, 30}, identity},
        {"seven numbers, quarter turn about z", "1 2 3 0 0 0.7071067811865476 0.7071067811865476", true, {1, 2, 3}, qz},
        {"twelve numbers: the first seven", "10 20 30 0 0 0 1 9 9 9 9 9", true, {10, 20, 30}, identity},
        {"seventeen numbers: a pose", "10 20 30 0 0 0 1 0 0 0 0 0 0 0 0 0 0", true, {10, 20, 30}, identity},
        {"three numbers", "1 2 3", false, {}, {}},
        {"six numbers", "1 2 3 0 0 0", false, {}, {}},
        // Fifteen is not sixteen: x y z = 1 0 0 and the quaternion (0 0 1 0), a half turn about z.
        {"fifteen numbers: a pose", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0", true, {1, 0, 0}, Eigen::Quaterniond(0, 0, 0, 1)},
        {"a zero quaternion", "10 20 30 0 0 0 0", false, {}, {}},
        {"an empty file", "", false, {}, {}},
        {"only white space", " \n\t\n ", false, {}, {}},
        {"commas between numbers", "1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1", false, {}, {}},
        {"a decimal comma", "10,5 20 30 0 0 0 1", false, {}, {}},
        {"nan in a pose", "10 20 nan 0 0 0 1", false, {}, {}},
        {"inf in a quaternion", "10 20 30 0 0 inf 1", false, {}, {}},
        {"inf in a matrix", "1 0 0 inf 0 1 0 0 0 0 1 0 0 0 0 1", false, {}, {}},
        {"text first", "pose 1 2 3 0 0 0 1", false, {}, {}},
    };
    // Each row gets its own numbered file, so no row reads what another wrote.
    int n = 0;
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = QStringLiteral("read-%1.txt").arg(n++);
        writeText(path, c.content);
        PointSetObject object;
        setStartPose(object);
        // Captured before the load so a refused row can be checked for an exactly unchanged pose.
        const Eigen::Quaterniond startQ = object.getqo();
        const Eigen::Vector3d startP = object.getPos();
        // poseChanged must fire once for an applied file and never for a refused one.
        QSignalSpy poseChanged(&object, &PointSetObject::poseChanged);
        // An applied file logs nothing; a refused one logs exactly one line, and that line names
        // the file.
        const uint32_t before = tarvex::log::lineCount();

        const bool applied = loadObjectMatrix(&object, path);

        EXPECT_EQ(applied, c.applied);
        if (c.applied) {
            EXPECT_LT((object.getPos() - c.position).norm(), 1e-12);
            // The absolute dot product of two unit quaternions is 1 for the same rotation
            // whichever sign each has, so it replaces a comparison of coefficients.
            EXPECT_NEAR(std::abs(object.getqo().dot(c.rotation)), 1.0, 1e-12);
            // The stored quaternion must be unit length even when the file's was not, as in the 0
            // 0 0 2 row.
            EXPECT_NEAR(object.getqo().norm(), 1.0, 1e-12);
        }
        if (c.applied) {
            EXPECT_EQ(poseChanged.count(), 1);
            EXPECT_EQ(tarvex::log::lineCount(), before);
        } else {
            EXPECT_EQ(object.getqo().coeffs(), startQ.coeffs());
            EXPECT_EQ(object.getPos(), startP);
            EXPECT_EQ(poseChanged.count(), 0);
            EXPECT_EQ(tarvex::log::lineCount(), before + 1);
            EXPECT_NE(tarvex::test::lastLogLine().find(path.toStdString()), std::string::npos);
        }
    }
}

TEST(MatrixReader, AFileThatCannotBeReadChangesNothingAndLogsOnce)
{
    // A directory named a-folder.txt cannot be read as a file; with a path that does not exist it
    // covers both ways opening can fail.
    QDir().mkpath(QStringLiteral("a-folder.txt"));
    for (const QString& path : {QStringLiteral("missing.txt"), QStringLiteral("a-folder.txt")}) {
        SCOPED_TRACE(path.toStdString());
        PointSetObject object;
        setStartPose(object);
        const Eigen::Vector3d startP = object.getPos();
        const uint32_t before = tarvex::log::lineCount();
        EXPECT_FALSE(loadObjectMatrix(&object, path));
        EXPECT_EQ(object.getPos(), startP);
        EXPECT_EQ(tarvex::log::lineCount(), before + 1);
    }
}

TEST(MatrixReader, SavedIdentityLoadsBackAsTheSamePose)
{
    PointSetObject saved;
    // A default object has the identity pose, so this writes the identity text.
    ASSERT_TRUE(saveObjectMatrix(&saved, QStringLiteral("same.txt")));
    PointSetObject loaded;
    setStartPose(loaded);
    ASSERT_TRUE(loadObjectMatrix(&loaded, QStringLiteral("same.txt")));
    // isApprox with precision 0 demands exact equality: the identity's integer entries survive the
    // text form without rounding, and every part of the start pose must be replaced.
    EXPECT_TRUE(loaded.getModelMatrix().isApprox(Eigen::Matrix4d::Identity(), 0));
}

// ---- renaming ----

namespace {

// A point set that can own a body, so that the body rule can be checked.
class Owner : public PointSetObject
{
public:
    // addBody is protected in PointSetObject, so this subclass exposes it; the body is created on
    // the heap, named and attached, and the pointer returned lets the test try to rename it.
    PointSetObject* addNamedBody(const char* name)
    {
        auto* body = new PointSetObject;
        body->setName(name);
        addBody(body);
        return body;
    }
};

} // namespace

TEST(Rename, TopObjectsTakeTheNameBodiesAndEmptyNamesDoNot)
{
    Owner owner;
    owner.setName("robot");
    PointSetObject* link = owner.addNamedBody("link1");
    VolumeObject volume;

    struct Case
    {
        const char* name;
        SceneObject* object;
        QString newName;
        bool applied;
        std::string expected;
    };
    // The rows run in order on shared objects: the empty-name row expects "arm" because the first
    // row renamed the owner. The UTF-8 literal is split in two because a hex escape would
    // otherwise take the following letters d and e as further hex digits.
    const std::vector<Case> cases = {
        {"top point set", &owner, QStringLiteral("arm"), true, "arm"},
        {"non-ASCII name kept as UTF-8", &volume, QStringLiteral("Schädel"), true,
            "Sch\xc3\xa4"
            "del"},
        {"a body keeps its name", link, QStringLiteral("renamed"), false, "link1"},
        {"an empty name changes nothing", &owner, QString(), false, "arm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // modified must fire once for an applied rename and not at all for a refused one.
        QSignalSpy modified(c.object, &SceneObject::modified);
        EXPECT_EQ(renameObject(c.object, c.newName), c.applied);
        EXPECT_EQ(std::string(c.object->getName()), c.expected);
        EXPECT_EQ(modified.count(), c.applied ? 1 : 0);
    }
    // The refused rename also leaves the body listed in its owner under the old name.
    EXPECT_EQ(owner.getBodies().count("link1"), 1u);
}

// ---- splitting and combining masks ----

namespace {

// A 4 x 3 x 2 volume "ct" whose masks are filled from a label function.
class MaskFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QSignalSpy can record a signal argument only when its type is registered, and the mask
        // signals are spied on below.
        qRegisterMetaType<VolumeMask*>("VolumeMask*"); // for the signal spies
        // The masks below are made with the same makeImage arguments, so their grids match the
        // volume's.
        volume.setImage(makeImage({4, 3, 2}, {2, 1, 1}, {10, 0, 0}));
        volume.setName("ct");
    }

    VolumeMask* addMask(const char* name, const std::function<short(int, int, int)>& label)
    {
        auto* mask = new VolumeMask;
        mask->setName(name);
        // label is called for each voxel index (i, j, k) to fill the mask image.
        mask->setMaskImage(makeImage({4, 3, 2}, {2, 1, 1}, {10, 0, 0}, identityDirection(), label));
        volume.addMask(mask);
        return mask;
    }

    // Names in the volume's mask order, which the split and combine tests compare.
    std::vector<std::string> maskNames() const
    {
        std::vector<std::string> names;
        for (VolumeMask* m : volume.getMasks())
            names.push_back(m->getName());
        return names;
    }

    static short voxel(VolumeMask* mask, int i, int j, int k) { return mask->getVoxelLabel(i, j, k); }

    VolumeObject volume;
};

// Labels 1 and 3 (and 0) over the 24 voxels.
short labelsOneAndThree(int i, int j, int k)
{
    // i == 0 gives 6 voxels of label 1 (3 values of j times 2 of k); j == 2 and k == 1 with i from
    // 1 to 3 gives 3 voxels of label 3; the remaining 15 of the 24 are 0.
    if (i == 0)
        return 1;
    if (j == 2 && k == 1)
        return 3;
    return 0;
}

} // namespace

TEST_F(MaskFixture, SplitAddsOneMaskPerLabelInOrderAndRemovesTheSource)
{
    VolumeMask* m = addMask("m", labelsOneAndThree);
    // The QPointer turns null when the source mask is deleted, which is how the test sees it
    // removed.
    QPointer<VolumeMask> source(m);
    QSignalSpy added(&volume, &VolumeObject::maskAdd);
    QSignalSpy removed(&volume, &VolumeObject::maskDelete);

    // Two labels, 1 and 3, give two new masks named after the source and the label, in ascending
    // label order, followed by one removal of the source.
    ASSERT_TRUE(splitMask(m));

    EXPECT_EQ(maskNames(), (std::vector<std::string> {"m-Label-1", "m-Label-3"}));
    EXPECT_TRUE(source.isNull());
    EXPECT_EQ(added.count(), 2);
    EXPECT_EQ(removed.count(), 1);
    VolumeMask* one = volume.getMasks()[0];
    VolumeMask* three = volume.getMasks()[1];
    EXPECT_EQ(one->getLabel(), 1);
    EXPECT_EQ(three->getLabel(), 3);
    // Each new mask keeps its own label value where the source had it and 0 everywhere else.
    for (int k = 0; k < 2; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 4; ++i) {
                const short expected = labelsOneAndThree(i, j, k);
                EXPECT_EQ(voxel(one, i, j, k), expected == 1 ? 1 : 0);
                EXPECT_EQ(voxel(three, i, j, k), expected == 3 ? 3 : 0);
            }
}

TEST_F(MaskFixture, SplitOfAMaskWithoutLabelsOrVolumeChangesNothing)
{
    // A mask holding only 0 has no labels to split, so splitMask refuses and the list stays as it
    // was.
    VolumeMask* empty = addMask("empty", [](int, int, int) { return short(0); });
    EXPECT_FALSE(splitMask(empty));
    EXPECT_EQ(maskNames(), std::vector<std::string> {"empty"});

    // This mask was never added to a volume; although it holds labels 1 and 3, splitMask refuses
    // it.
    VolumeMask unbound;
    unbound.setMaskImage(makeImage({4, 3, 2}, {1, 1, 1}, {0, 0, 0}, identityDirection(), labelsOneAndThree));
    EXPECT_FALSE(splitMask(&unbound));
}

TEST_F(MaskFixture, AFailedAllocationTakesBackTheLabelMasksAndKeepsTheSource)
{
    struct Case
    {
        const char* name;
        // The label whose image the producer below refuses to give.
        short failingLabel;
        bool throwsBadAlloc; // else the source gives no image
    };
    const std::vector<Case> cases = {
        {"the first label's image", 1, true},
        {"the second label's image", 3, true},
        {"no image for the second label", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from a single fresh source mask, since each row must leave the volume as
        // it found it.
        volume.removeAllMasks();
        VolumeMask* m = addMask("m", labelsOneAndThree);
        QSignalSpy added(&volume, &VolumeObject::maskAdd);
        QSignalSpy removed(&volume, &VolumeObject::maskDelete);
        const uint32_t before = tarvex::log::lineCount();

        // The second argument supplies each label's image; here it throws std::bad_alloc or
        // returns null for the failing label and asks the source for every other label.
        const bool split = splitMask(m, [&](short label) -> VolumeImagePointer {
            if (label == c.failingLabel) {
                if (c.throwsBadAlloc)
                    throw std::bad_alloc();
                return nullptr;
            }
            return m->getLabelImage(label);
        });

        EXPECT_FALSE(split);
        // The source stays in the list with its voxels unchanged, e.g. label 1 at (0, 0, 0) and
        // label 3 at (3, 2, 1).
        EXPECT_EQ(maskNames(), std::vector<std::string> {"m"});
        EXPECT_EQ(volume.getMasks()[0], m);
        EXPECT_EQ(voxel(m, 0, 0, 0), 1);
        EXPECT_EQ(voxel(m, 3, 2, 1), 3);
        // Whatever was added was announced as removed again.
        EXPECT_EQ(added.count(), removed.count());
        // One log line per failed split, naming the action.
        EXPECT_EQ(tarvex::log::lineCount(), before + 1);
        EXPECT_NE(tarvex::test::lastLogLine().find("Split Mask"), std::string::npos);
    }
}

TEST_F(MaskFixture, CombineLeavesOneMaskNamedAfterTheVolume)
{
    // Mask a sets label 1 where i is 0; mask b sets label 2 where i is 0 or 1, so both cover i ==
    // 0.
    addMask("a", [](int i, int, int) { return short(i == 0 ? 1 : 0); });
    addMask("b", [](int i, int, int) { return short(i <= 1 ? 2 : 0); });
    QSignalSpy removed(&volume, &VolumeObject::maskDelete);
    QSignalSpy added(&volume, &VolumeObject::maskAdd);

    // Both sources are removed (two maskDelete signals) and one combined mask is added, named
    // after the volume with -mask.
    VolumeMask* combined = combineVolumeMasks(&volume);

    ASSERT_NE(combined, nullptr);
    EXPECT_EQ(maskNames(), std::vector<std::string> {"ct-mask"});
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(added.count(), 1);
    // The combined mask is bound to the volume it came from.
    EXPECT_EQ(combined->getRefVolume(), &volume);
    // The earlier mask wins where both are set.
    EXPECT_EQ(voxel(combined, 0, 1, 1), 1);
    EXPECT_EQ(voxel(combined, 1, 1, 1), 2);
    EXPECT_EQ(voxel(combined, 2, 1, 1), 0);
}

TEST_F(MaskFixture, CombineWithFewerThanTwoMasksChangesNothing)
{
    // No masks and a single mask both return null; the single mask is neither removed nor renamed.
    EXPECT_EQ(combineVolumeMasks(&volume), nullptr);
    addMask("only", labelsOneAndThree);
    QSignalSpy removed(&volume, &VolumeObject::maskDelete);
    EXPECT_EQ(combineVolumeMasks(&volume), nullptr);
    EXPECT_EQ(maskNames(), std::vector<std::string> {"only"});
    EXPECT_EQ(removed.count(), 0);
}

// ---- fiducials ----

TEST(Fiducials, EachSaveAppendsOneLineWithADecimalPoint)
{
    // With decimal-comma punctuation in the global C++ locale the lines must still use decimal
    // points; the classic locale is restored before any expectation runs.
    std::locale::global(std::locale(std::locale::classic(), new tarvex::test::GermanNumpunct));
    Point3D point;
    const double p[3] = {1.5, -2, 3.25};
    point.setPosition(p);
    // The line already in the file stays: each save appends one "x y z" line, so the file grows
    // from one line to three.
    writeText(fiducialFileName(), "0 0 0\n");
    const bool first = appendFiducial(&point, fiducialFileName());
    const double q[3] = {100.125, 0, -0.5};
    point.setPosition(q);
    const bool second = appendFiducial(&point, fiducialFileName());
    std::locale::global(std::locale::classic());

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // The fiducial file name is relative, resolved against the shared working directory.
    EXPECT_EQ(fiducialFileName(), QStringLiteral("fiducials.txt"));
    // Numbers are written without trailing zeros: -2 as -2, 100.125 in full.
    EXPECT_EQ(readText(QStringLiteral("fiducials.txt")), "0 0 0\n1.5 -2 3.25\n100.125 0 -0.5\n");
}

TEST(Fiducials, AFileThatCannotBeOpenedIsLogged)
{
    Point3D point;
    const uint32_t before = tarvex::log::lineCount();
    // A missing folder makes the open fail: false and one log line.
    EXPECT_FALSE(appendFiducial(&point, QStringLiteral("no-such-folder/fiducials.txt")));
    EXPECT_EQ(tarvex::log::lineCount(), before + 1);
}

// ---- a disk that fills up during the write ----

TEST(SaveOver, MatrixAndFiducialFilesStayWholeWhenAWriteFailsPartWay)
{
    // Both cases write into their own folder, so strayEntries can look there for anything a failed
    // write left behind.
    QDir().mkpath(QStringLiteral("saveover"));
    const QString dir = QDir(QStringLiteral("saveover")).absolutePath();
    Point3D point;
    const double p[3] = {1.5, -2, 3.25};
    point.setPosition(p);
    std::string fiducials;
    // A hundred lines of 12 or 13 bytes, 1290 bytes in all.
    for (int i = 0; i < 100; ++i)
        fiducials += std::to_string(i) + " 0.5 -7.25\n";

    struct Case
    {
        const char* file;
        std::string old;
        long limit; // below what the new file needs
        std::function<bool(const QString&)> write;
    };
    // Identity * 1.25 has entries 1.25 and 0, four characters wide, so each row is 19 bytes and
    // the text 79, above the 40 allowed; the 300-byte old pose file is itself above 40. Appending
    // the 12-byte line "1.5 -2 3.25" to the 1290-byte file needs 1302 bytes, above the old size
    // plus 4.
    const Case cases[] = {
        {"pose.txt", std::string(300, 'm'), 40,
            [](const QString& path) { return writeMatrixFile(path, Eigen::Matrix4d::Identity() * 1.25); }},
        {"fiducials.txt", fiducials, long(fiducials.size()) + 4,
            [&point](const QString& path) { return appendFiducial(&point, path); }},
    };
    for (const Case& c : cases) {
        const QString path = dir + QLatin1Char('/') + QString::fromLatin1(c.file);
        writeText(path, c.old);
        // The result tells whether the write finished, what it returned and which log lines it
        // produced.
        const auto r = tarvex::test::writeWithFileSizeLimit(c.limit, [&] { return c.write(path); });
        ASSERT_TRUE(r.finished) << c.file;
        EXPECT_FALSE(r.returned) << c.file;
        // The file must hold its old bytes exactly, not a cut-off new text.
        EXPECT_EQ(readText(path), c.old) << c.file;
        ASSERT_EQ(r.log.size(), 1) << r.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(r.log.first().contains(path)) << r.log.first().toStdString();
        // The failed write must leave nothing but the target in the folder.
        EXPECT_EQ(tarvex::test::strayEntries(dir, {QString::fromLatin1(c.file)}), QStringList()) << c.file;
        // Removed so that the next case's strayEntries sees only its own file.
        QFile::remove(path);
    }
}

// ---- robot models ----

TEST(LoadRobot, AFileTheReaderRefusesKeepsTheModelAndIsLoggedOnce)
{
    // Truncated JSON, an empty file and a missing path: three ways the reader can refuse.
    writeText(QStringLiteral("broken.json"), "{ \"dof\": 6, ");
    writeText(QStringLiteral("empty.json"), "");
    MultiBodyObject robot;
    for (const QString& path :
        {QStringLiteral("broken.json"), QStringLiteral("empty.json"), QStringLiteral("missing.json")}) {
        SCOPED_TRACE(path.toStdString());
        const uint32_t before = tarvex::log::lineCount();
        // The same robot is reused, so each refusal must leave its model null, with one log line
        // each.
        EXPECT_FALSE(loadRobotModel(&robot, path));
        EXPECT_EQ(robot.getRobotModel(), nullptr);
        EXPECT_EQ(tarvex::log::lineCount(), before + 1);
    }
}
