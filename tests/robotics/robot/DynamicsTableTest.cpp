// "dynamics.txt": a golden two-joint chain, its fixed and prismatic variants, a recomputation
// of the arm's table with scipy's rotations, and a run under German numbers.
#include "RobotTestSupport.h"

#include "robotics/robot/MultiBodyObject.h"
#include "support/GermanLocale.h"

#include <gtest/gtest.h>

#include <clocale>

using loadertest::LogCapture;
using loadertest::writeText;
using namespace robottest;

namespace {

// Builds a three-link chain whose second joint takes its type from the argument. base has a mass
// and an inertial origin but no inertia. l1 has a full inertia with its centre 0.1 along x. l2 has
// its inertia at its own origin. j1 has no axis element and carries damping, stiffness and
// equilibrium. j2 sits 0.2 along x with axis x.
std::string chain(const std::string& type2)
{
    // The adjacent literals join into one const char array, and adding type2 to it turns the
    // result into a std::string.
    return "<robot name=\"c\">"
           "<link name=\"base\"><inertial><origin xyz=\"0.3 0 0\"/><mass value=\"9\"/></inertial></link>"
           "<link name=\"l1\"><inertial><origin xyz=\"0.1 0 0\"/><mass value=\"2\"/>"
           "<inertia ixx=\"0.1\" ixy=\"0\" ixz=\"0\" iyy=\"0.25\" iyz=\"0\" izz=\"0.3333333333\"/></inertial></link>"
           "<link name=\"l2\"><inertial><mass value=\"1\"/><inertia ixx=\"1e-05\" ixy=\"0\" ixz=\"0\" iyy=\"3\" "
           "iyz=\"0\" izz=\"0\"/></inertial></link>"
           "<joint name=\"j1\" type=\"revolute\"><parent link=\"base\"/><child link=\"l1\"/><origin xyz=\"0 0 0.5\"/>"
           "<dynamics damping=\"0.5\" stiffness=\"2\" equilibrium=\"-0.25\"/></joint>"
           "<joint name=\"j2\" type=\"" +
           type2 +
           "\"><parent link=\"l1\"/><child link=\"l2\"/><origin xyz=\"0.2 0 0\"/>"
           "<axis xyz=\"1 0 0\"/></joint></robot>";
}

class Dynamics : public ::testing::Test
{
protected:
    // Collects log lines so a failed load can print them with the assertion.
    LogCapture log;
    // Each test gets its own empty folder, so URDFs from earlier tests never mix in.
    QString dir = loadertest::freshFolder(QStringLiteral("dyn"));
    // Writes the URDF and loads it. It then returns the text of dynamics.txt, read by relative
    // name from the working directory, which the load is expected to have written.
    std::string table(const std::string& urdf)
    {
        writeText(dir + "/c.urdf", urdf);
        MultiBodyObject robot;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. A failed load still returns whatever file is present.
        EXPECT_TRUE(robot.loadURDFFile((dir + "/c.urdf").toLocal8Bit().constData())) << log.dump();
        return tarvex::test::readFile("dynamics.txt");
    }
};

} // namespace

// Each block holds mass and inertia (ixx ixy ixz iyy iyz izz, printed to six significant digits),
// a quaternion w x y z with the position of the child's centre relative to the parent's, a
// six-value motion line, and damping, stiffness and equilibrium. l2's position is 0 + 0.2 - 0.1 =
// 0.1. Its revolute axis x has r = 0, so v is 0. j2 has no dynamics element, so its last line
// reads 0 0 0.
TEST_F(Dynamics, GoldenChainWithItsVariants)
{
    // base's inertial origin is cleared on load; l1's centre of mass is 0.1 along x, so its
    // screw is w = (0, 0, 1), v = (0, 0.1, 0).
    EXPECT_EQ(table(chain("revolute")), "2\n"
                                        "2 0.1 0 0 0.25 0 0.333333\n"
                                        "1 0 0 0 0.1 0 0.5\n"
                                        "0 0 1 0 0.1 0\n"
                                        "0.5 2 -0.25\n"
                                        "\n"
                                        "1 1e-05 0 0 3 0 0\n"
                                        "1 0 0 0 0.1 0 0\n"
                                        "1 0 0 0 0 0\n"
                                        "0 0 0\n"
                                        "\n");
    // With j2 fixed, the count drops to 1. l2's block has no dynamics line, and its motion line
    // becomes the joint pose relative to l1's centre: 0.2 - 0.1 = 0.1 along x.
    EXPECT_EQ(table(chain("fixed")), "1\n"
                                     "2 0.1 0 0 0.25 0 0.333333\n"
                                     "1 0 0 0 0.1 0 0.5\n"
                                     "0 0 1 0 0.1 0\n"
                                     "0.5 2 -0.25\n"
                                     "\n"
                                     "1 1e-05 0 0 3 0 0\n"
                                     "1 0 0 0 0.1 0 0\n"
                                     "1 0 0 0 0.1 0 0\n"
                                     "\n");
    // A prismatic joint writes a zero angular part and its axis (1, 0, 0) as the linear part.
    EXPECT_EQ(table(chain("prismatic")), "2\n"
                                         "2 0.1 0 0 0.25 0 0.333333\n"
                                         "1 0 0 0 0.1 0 0.5\n"
                                         "0 0 1 0 0.1 0\n"
                                         "0.5 2 -0.25\n"
                                         "\n"
                                         "1 1e-05 0 0 3 0 0\n"
                                         "1 0 0 0 0.1 0 0\n"
                                         "0 0 0 1 0 0\n"
                                         "0 0 0\n"
                                         "\n");
}

TEST_F(Dynamics, ArmTableMatchesScipyRecomputation)
{
    const Arm arm = sixAxisArm();
    // Writes the arm's URDF into the test folder, in the order fileOrder gives, and returns its
    // path.
    const QString path = writeArm(dir, arm, fileOrder(arm));
    MultiBodyObject robot;
    ASSERT_TRUE(robot.loadURDFFile(path.toLocal8Bit().constData()));
    // The recomputation reads the URDF itself (with the standard library's XML parser).
    const std::string script = R"(
import sys, numpy as np
import xml.etree.ElementTree as ET
from scipy.spatial.transform import Rotation as Rot
root = ET.parse(sys.argv[1]).getroot()
def triple(e, key):
    return np.array([float(x) for x in e.get(key, '0 0 0').split()]) if e is not None else np.zeros(3)
inert = {}
for link in root.findall('link'):
    o = link.find('inertial/origin')
    inert[link.get('name')] = (triple(o, 'xyz'), triple(o, 'rpy'))
joints = {j.find('child').get('link'): j for j in root.findall('joint')}
base = [l for l in inert if l not in joints][0]
inert[base] = (np.zeros(3), np.zeros(3))
def quat(rpy):
    return Rot.from_euler('xyz', rpy)
out = []
queue = [base]
while queue:
    L = queue.pop(0)
    for j in root.findall('joint'):
        if j.find('parent').get('link') == L:
            queue.append(j.find('child').get('link'))
    if L == base:
        continue
    j = joints[L]
    P = j.find('parent').get('link')
    cL, qL = inert[L][0], quat(inert[L][1])
    cP, qP = inert[P][0], quat(inert[P][1])
    o = j.find('origin')
    pT, qT = triple(o, 'xyz'), quat(triple(o, 'rpy'))
    q2 = qP.inv() * qT * qL
    p2 = qP.inv().apply(qT.apply(cL) + pT - cP)
    x, y, z, w = q2.as_quat()
    if w < 0: x, y, z, w = -x, -y, -z, -w
    line2 = [w, x, y, z] + list(p2)
    if j.get('type') == 'fixed':
        q3 = qP.inv() * qT
        x, y, z, w = q3.as_quat()
        if w < 0: x, y, z, w = -x, -y, -z, -w
        out.append(('fixed', line2, [w, x, y, z] + list(qP.inv().apply(pT - cP))))
    else:
        a = triple(j.find('axis'), 'xyz')
        wv = qL.inv().apply(a)
        r = -qL.inv().apply(cL)
        out.append(('rev', line2, list(wv) + list(-np.cross(wv, r))))
lines = open('dynamics.txt').read().split('\n')
assert lines[0] == '6', lines[0]
k = 1
for kind, line2, line3 in out:
    got2 = np.array([float(v) for v in lines[k + 1].split()])
    got3 = np.array([float(v) for v in lines[k + 2].split()])
    # Quaternions are the same rotation up to sign.
    if got2[0] * line2[0] < 0: got2[:4] = -got2[:4]
    assert np.allclose(got2, line2, atol=2e-6, rtol=2e-6), (k, got2, line2)
    if kind == 'fixed' and got3[0] * line3[0] < 0: got3[:4] = -got3[:4]
    assert np.allclose(got3, line3, atol=2e-6, rtol=2e-6), (k, got3, line3)
    k += 4 if kind == 'fixed' else 5
assert k == len(lines) - 1, (k, len(lines))
print('ok')
)";
    // The script walks links breadth-first from the one link that is no joint's child, and zeroes
    // that link's inertial origin as the loader does. It compares the quaternion line and the
    // motion line of each joint within 2e-6, flipping a quaternion whose w sign differs. It steps
    // 4 lines per fixed block and 5 otherwise, and ends on the empty string after the last
    // newline.
    loadertest::runPython(script, {path});
}

TEST_F(Dynamics, GermanNumbersStillWriteDecimalPoints)
{
    // Switches the C numeric locale to a German one. The test stops if no such locale can be set.
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    // Also swaps the global C++ locale for one whose numpunct is German, so streams created during
    // the load pick it up. The locale takes ownership of the facet made with new.
    std::locale previous = std::locale::global(std::locale(std::locale::classic(), new tarvex::test::GermanNumpunct));
    const std::string text = table(chain("revolute"));
    // Restored before the checks. table uses only EXPECT, so this line runs even after a failed
    // load.
    std::locale::global(previous);
    EXPECT_NE(text.find("0.333333"), std::string::npos) << text;
    EXPECT_NE(text.find("0 0 1 0 0.1 0"), std::string::npos) << text;
    // No comma anywhere, so neither locale's decimal separator leaked into the output.
    EXPECT_EQ(text.find(','), std::string::npos) << text;
}

TEST_F(Dynamics, SecondLoadReplacesTheFile)
{
    // The first load writes a two-joint table. The next load, with no joints at all, must
    // overwrite it with just the count, not append to it.
    table(chain("revolute"));
    writeText(dir + "/one.urdf", "<robot name=\"one\"><link name=\"a\"/></robot>");
    MultiBodyObject robot;
    ASSERT_TRUE(robot.loadURDFFile((dir + "/one.urdf").toLocal8Bit().constData()));
    EXPECT_EQ(tarvex::test::readFile("dynamics.txt"), "0\n");
}
