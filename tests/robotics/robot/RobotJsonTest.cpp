// The robot JSON model: field mapping, rotation vectors against scipy, the joint count, and
// files that must be refused without losing the robot's previous model.
#include "RobotTestSupport.h"

#include "robotics/kinematics/RobotModel.h"
#include "robotics/robot/MultiBodyObject.h"
#include "robotics/robot/RobotJson.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <stdexcept>

using loadertest::LogCapture;
using loadertest::writeText;

namespace {

class RobotJson : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("json"));
    // Writes the text into the test folder and returns the full path for the reader.
    std::string write(const char* name, const std::string& text)
    {
        writeText(dir + "/" + name, text);
        return (dir + "/" + name).toStdString();
    }
};

} // namespace

TEST_F(RobotJson, FieldsMapAsWritten)
{
    const RobotModel m = readRobotModel(write("m.json", R"({"gravity": [0, 0, -9.81], "dof": 2,
        "mass": [1.5, 2.5, 7, 8], "inertia": [[1, 2, 3, 4, 5, 6], [6, 5, 4, 3, 2, 1]],
        "A": [[0, 0, 1, 0, 0, 0], [0, 1, 0, 0.1, 0, 0]], "com": [[0.1, 0.2, 0.3]],
        "M": [[0, 0, 1.5707963267948966, 0.1, 0, 0.2], [1e-10, 0, 0, 0, 0, 0]],
        "ME": [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0.126], [0, 0, 0, 1]], "extra": true})")
                                            .c_str());
    // Only the first dof entries of mass are kept: four are given, two are read.
    EXPECT_EQ(m.dof, 2);
    EXPECT_EQ(m.mass(0), 1.5);
    EXPECT_EQ(m.mass(1), 2.5);
    EXPECT_EQ(m.mass.size(), 2);
    Eigen::Matrix3d I0;
    // The six inertia values fill xx, yy, zz, yz, xz, xy in that order: 1, 2, 3 on the diagonal, 4
    // at (1, 2), 5 at (0, 2), 6 at (0, 1).
    I0 << 1, 6, 5, 6, 2, 4, 5, 4, 3;
    EXPECT_EQ(m.inertia[0], I0);
    EXPECT_EQ(m.A(1, 3), 0.1);
    EXPECT_EQ(m.com(0, 2), 0.3);
    EXPECT_EQ(m.com(1, 0), 0); // missing row reads as 0
    EXPECT_LT((m.M[0].topLeftCorner<3, 3>() -
                  Eigen::AngleAxisd(1.5707963267948966, Eigen::Vector3d::UnitZ()).toRotationMatrix())
                  .cwiseAbs()
                  .maxCoeff(),
        1e-15);
    // Each M row is a rotation vector followed by a translation. Here a pi/2 turn about z, then
    // (0.1, 0, 0.2).
    EXPECT_EQ(Eigen::Vector3d(m.M[0].topRightCorner<3, 1>()), Eigen::Vector3d(0.1, 0, 0.2));
    EXPECT_EQ(m.M[1], Eigen::Matrix4d::Identity()); // a rotation vector of 1e-10 is no rotation
    EXPECT_EQ(m.ME(2, 3), 0.126);
    // TCP is absent from the file and stays all zero. The unknown key "extra" is ignored without
    // error.
    EXPECT_EQ(m.TCP, Eigen::Matrix4d::Zero());
    EXPECT_EQ(m.gravity, Eigen::Vector3d(0, 0, -9.81));
}

TEST_F(RobotJson, RotationVectorsMatchScipy)
{
    const std::vector<Eigen::Vector3d> vectors = {
        {0.3, -0.2, 0.9}, {2e-10, 0, 0}, {0, 3.1, 0.2}, {-1, 1, -1}, {1e-10, 0, 0}};
    std::ostringstream in;
    in.precision(17);
    for (const Eigen::Vector3d& r : vectors)
        in << r.x() << ' ' << r.y() << ' ' << r.z() << '\n';
    // One vector per line at 17 significant digits, so the script reads the same doubles back.
    writeText(QStringLiteral("rotvec.txt"), in.str());
    // The script prints one row-major flattened matrix per vector. That matches the k / 3, k % 3
    // indexing below.
    const QJsonDocument doc = loadertest::runPython(
        "import json, numpy as np\nfrom scipy.spatial.transform import Rotation\n"
        "print(json.dumps([Rotation.from_rotvec(r).as_matrix().ravel().tolist() for r in np.loadtxt('rotvec.txt')]))\n",
        {}, true);
    ASSERT_EQ(doc.array().size(), int(vectors.size()));
    for (size_t i = 0; i < vectors.size(); ++i) {
        // Vectors of norm up to 1e-10 are skipped, because the reader maps them to the exact
        // identity, not to scipy's near-identity.
        if (vectors[i].norm() <= 1e-10)
            continue; // taken as exactly no rotation, below
        const Eigen::Matrix3d R = rotationVectorToMatrix(vectors[i]);
        for (int k = 0; k < 9; ++k)
            EXPECT_NEAR(R(k / 3, k % 3), doc.array()[int(i)].toArray()[k].toDouble(), 1e-15) << i;
    }
    // 2e-10 is a rotation (off-diagonal entries), 1e-10 exactly the identity.
    EXPECT_NE(rotationVectorToMatrix({2e-10, 0, 0}), Eigen::Matrix3d::Identity());
    EXPECT_EQ(rotationVectorToMatrix({1e-10, 0, 0}), Eigen::Matrix3d::Identity());
}

TEST_F(RobotJson, JointCountTable)
{
    struct Case
    {
        const char* dof;
        int joints; // -1: refused
    } cases[] = {{"0", 0}, {"-3", 0}, {"null", 0}, {"6", 6}, {"64", 64}, {"65", -1}, {"100000000", -1}};
    for (const Case& c : cases) {
        const std::string path = write("dof.json", std::string("{\"dof\": ") + c.dof + "}");
        if (c.joints < 0) {
            EXPECT_THROW(readRobotModel(path.c_str()), std::runtime_error) << c.dof;
            continue;
        }
        const RobotModel m = readRobotModel(path.c_str());
        EXPECT_EQ(m.jointCount(), c.joints) << c.dof;
        // A and M are sized by the joint count, even when no rows are given.
        EXPECT_EQ(m.A.rows(), c.joints);
        EXPECT_EQ(m.M.size(), size_t(c.joints));
    }
}

TEST_F(RobotJson, MalformedFilesKeepThePreviousModel)
{
    // A valid one-joint model is loaded first, so each failure can be checked against it.
    const std::string good = write("good.json", "{\"dof\": 1, \"A\": [[0, 0, 1, 0, 0, 0]]}");
    struct Case
    {
        const char* what;
        std::string text; // empty: no file
        bool printsParserMessage;
    } cases[] = {
        {"missing file", "", true},
        {"not JSON", "{\"dof\": 1,,}", true},
        {"root is an array", "[1, 2]", false},
        {"mass is a number", "{\"dof\": 1, \"mass\": 5}", false},
        {"number as text", "{\"dof\": \"two\"}", false},
        {"too many joints", "{\"dof\": 1000}", false},
    };
    MultiBodyObject robot;
    ASSERT_TRUE(robot.loadRobotJsonFile(good.c_str()));
    const RobotModel* kept = robot.getRobotModel();
    ASSERT_TRUE(kept);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The missing-file case points at none.json, which is never written.
        const std::string path = c.text.empty() ? (dir + "/none.json").toStdString() : write("bad.json", c.text);
        const int before = log.lines().size();
        testing::internal::CaptureStdout();
        EXPECT_FALSE(robot.loadRobotJsonFile(path.c_str()));
        const std::string printed = testing::internal::GetCapturedStdout();
        // Each refused file adds exactly one log line.
        EXPECT_EQ(log.lines().size(), before + 1) << log.dump();
        // The same model object stays in place after every failure, still with one joint.
        EXPECT_EQ(robot.getRobotModel(), kept);
        EXPECT_EQ(robot.getRobotModel()->jointCount(), 1);
        // Only a missing file or text that is not JSON prints a parser message on stdout. Only
        // those cases end the log with "can not read robot json file".
        EXPECT_EQ(!printed.empty(), c.printsParserMessage) << printed;
        if (c.printsParserMessage) {
            EXPECT_NE(log.lines().last().indexOf(QStringLiteral("can not read robot json file")), -1) << log.dump();
        }
    }
}
