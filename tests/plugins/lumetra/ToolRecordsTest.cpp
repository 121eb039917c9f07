// The tracking loop's arithmetic: relative poses against SciPy's rotations and closed-form
// cases, the records derived per refresh, the cell texts and the two small files.
#include "ToolRecords.h"
#include "support/SaveTargets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a Transform with status 0 from a scalar-first quaternion (q0 is the scalar, as the Python
// check reads it) and a translation; the handle defaults to 1.
Transform pose(double q0, double qx, double qy, double qz, double tx, double ty, double tz, uint16_t handle = 1)
{
    Transform t;
    t.toolHandle = handle;
    t.status = 0;
    t.q0 = q0;
    t.qx = qx;
    t.qy = qy;
    t.qz = qz;
    t.tx = tx;
    t.ty = ty;
    t.tz = tz;
    return t;
}

// Wraps a Transform in a ToolData record; fresh goes into dataIsNew and is 1 unless given.
ToolData record(const Transform& t, uint8_t fresh = 1)
{
    ToolData d;
    d.transform = t;
    d.dataIsNew = fresh;
    return d;
}

// Runs a shell command through popen and returns all it wrote to standard output; if popen fails
// the text is empty, which the caller then fails to parse.
std::string run(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        // Reads in 4096-byte chunks until fread returns 0 at the end of the output.
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// Writes 200 random reference and tool poses with relativeTo's result to a text file, then a
// Python script computes the expected pose with SciPy and prints the worst quaternion and
// translation differences, which must stay below the bounds.
TEST(RelativePoseTest, AgreesWithScipyOnRandomPoses)
{
    // A fixed seed gives the same poses on every run, so a failure can be repeated.
    std::mt19937 rng(20190802);
    std::normal_distribution<double> n(0, 1);
    std::uniform_real_distribution<double> u(-500, 500);
    const std::string path = ::testing::TempDir() + "relative-poses.txt";
    std::ofstream out(path);
    // Seventeen significant digits let Python read back each double exactly.
    out.precision(17);
    for (int i = 0; i < 200; ++i) {
        double qr[4], q[4];
        // Four normal samples divided by their length give a uniformly random unit quaternion.
        for (double* v : {qr, q}) {
            double s = 0;
            for (int k = 0; k < 4; ++k) {
                v[k] = n(rng);
                s += v[k] * v[k];
            }
            for (int k = 0; k < 4; ++k)
                v[k] /= std::sqrt(s);
        }
        const Transform ref = pose(qr[0], qr[1], qr[2], qr[3], u(rng), u(rng), u(rng));
        const Transform tool = pose(q[0], q[1], q[2], q[3], u(rng), u(rng), u(rng));
        const Transform rel = lumetra::relativeTo(ref, tool);
        // Each line holds 21 numbers: reference, tool and result, each as q0 qx qy qz tx ty tz.
        for (const Transform* t : {&ref, &tool, &rel})
            out << t->q0 << ' ' << t->qx << ' ' << t->qy << ' ' << t->qz << ' ' << t->tx << ' ' << t->ty << ' ' << t->tz
                << ' ';
        out << '\n';
    }
    out.close();
    // SciPy's from_quat takes (x, y, z, w), so the script moves q0 to the end. The expected
    // rotation is R_ref⁻¹·R_tool and the translation R_ref⁻¹(t_tool − t_ref); since q and −q are
    // the same rotation, the smaller of the two differences counts.
    const std::string script = R"(
import sys, numpy as np
from scipy.spatial.transform import Rotation as R
worst_q = worst_t = 0.0
for line in open(sys.argv[1]):
    v = [float(x) for x in line.split()]
    ref, tool, ours = v[0:7], v[7:14], v[14:21]
    rr = R.from_quat([ref[1], ref[2], ref[3], ref[0]])
    rt = R.from_quat([tool[1], tool[2], tool[3], tool[0]])
    want_r = rr.inv() * rt
    want_t = rr.inv().apply(np.array(tool[4:7]) - np.array(ref[4:7]))
    wq = want_r.as_quat()
    oq = np.array([ours[1], ours[2], ours[3], ours[0]])
    worst_q = max(worst_q, min(np.abs(wq - oq).max(), np.abs(wq + oq).max()))
    worst_t = max(worst_t, np.abs(want_t - np.array(ours[4:7])).max())
print(worst_q, worst_t)
)";
    const std::string scriptPath = ::testing::TempDir() + "relative-poses.py";
    std::ofstream(scriptPath) << script;
    std::istringstream result(run("/usr/bin/python3 " + scriptPath + " " + path));
    // Both start above their bounds, so nothing read leaves the test failing.
    double worstQ = 1, worstT = 1;
    // No output (python3 or SciPy absent, or the script failing) makes the extraction fail and
    // stops the test here.
    ASSERT_TRUE(result >> worstQ >> worstT) << "python3 with scipy did not answer";
    EXPECT_LT(worstQ, 1e-12);
    EXPECT_LT(worstT, 1e-9);
}

// The tool has the reference's rotation and sits at t_ref + R_ref(10, 0, 0), so the relative pose
// must be the identity rotation at (10, 0, 0). Example for 90° about y: (10, 0, 0) turns to (0, 0,
// −10), plus (0, 0, 100) gives (0, 0, 90).
TEST(RelativePoseTest, AToolTenMillimetresAlongTheReferenceXAxis)
{
    const double h = std::sqrt(0.5);
    const struct
    {
        const char* name;
        Transform ref;
        double toolAt[3]; // ref.t + R_ref (10, 0, 0)
    } cases[] = {
        {"identity", pose(1, 0, 0, 0, 0, 0, 0), {10, 0, 0}},
        {"shifted", pose(1, 0, 0, 0, 5, -3, 2), {15, -3, 2}},
        {"90 deg about z", pose(h, 0, 0, h, 5, -3, 2), {5, 7, 2}},
        {"90 deg about y", pose(h, 0, h, 0, 0, 0, 100), {0, 0, 90}},
        {"180 deg about z", pose(0, 0, 0, 1, 1, 1, 1), {-9, 1, 1}},
    };
    for (const auto& c : cases) {
        const Transform tool = pose(c.ref.q0, c.ref.qx, c.ref.qy, c.ref.qz, c.toolAt[0], c.toolAt[1], c.toolAt[2]);
        const Transform rel = lumetra::relativeTo(c.ref, tool);
        EXPECT_NEAR(rel.tx, 10, 1e-12) << c.name;
        EXPECT_NEAR(rel.ty, 0, 1e-12) << c.name;
        EXPECT_NEAR(rel.tz, 0, 1e-12) << c.name;
        // Only |q0| is checked, as q and −q are the same rotation.
        EXPECT_NEAR(std::abs(rel.q0), 1, 1e-12) << c.name;
        // The measurement text rounds each coordinate to three decimals.
        EXPECT_EQ(lumetra::measurementText(rel), "(10.000, 0.000, 0.000)") << c.name;
    }
}

// The reference (handle 1) is turned 90° about z at (100, 0, 0); tool 2 has the same rotation at
// (100, 10, 0), so R⁻¹(0, 10, 0) = (10, 0, 0) puts it 10 along the reference x axis.
TEST(RelativeRecordsTest, DerivesEveryRefreshFromTheRawRecords)
{
    const double h = std::sqrt(0.5);
    ToolData missing = record(pose(1, 0, 0, 0, 7, 7, 7, 3));
    // Status bit 0x0100 marks the record missing.
    missing.transform.status = 0x0100;
    const std::map<int, ToolData> raw = {
        {1, record(pose(h, 0, 0, h, 100, 0, 0, 1))}, // the reference
        {2, record(pose(h, 0, 0, h, 100, 10, 0, 2))},
        {3, missing},
    };

    // No reference: the raw records.
    std::map<int, ToolData> none = lumetra::relativeRecords(raw, 0);
    // Reference 0 leaves every record as read, so tool 2 keeps its raw y of 10.
    EXPECT_EQ(none.at(2).transform.ty, 10);

    // The reference at the origin, a tool 10 mm along its x axis, the missing one as read.
    const std::map<int, ToolData> rel = lumetra::relativeRecords(raw, 1);
    // The reference against itself is the identity at the origin.
    EXPECT_EQ(lumetra::measurementText(rel.at(1).transform), "(0.000, 0.000, 0.000)");
    EXPECT_EQ(rel.at(1).transform.q0, 1);
    EXPECT_EQ(lumetra::measurementText(rel.at(2).transform), "(10.000, 0.000, 0.000)");
    EXPECT_TRUE(rel.at(3).transform.isMissing());
    // A missing record passes through with its raw translation.
    EXPECT_EQ(rel.at(3).transform.tx, 7);
    // The raw records stay as read, so a second refresh without new data gives the same.
    const std::map<int, ToolData> again = lumetra::relativeRecords(raw, 1);
    EXPECT_EQ(again.at(2).transform.tx, rel.at(2).transform.tx);
    EXPECT_EQ(again.at(2).transform.ty, rel.at(2).transform.ty);
    EXPECT_EQ(raw.at(2).transform.tx, 100);

    // A reference that is missing or that nobody loaded: everything counts as missing.
    for (int reference : {3, 42}) {
        // For a missing reference (3) and one with no record (42), every output record is marked
        // missing but keeps its raw translation.
        const std::map<int, ToolData> out = lumetra::relativeRecords(raw, reference);
        for (const auto& [handle, r] : out) {
            EXPECT_TRUE(r.transform.isMissing()) << reference << " " << handle;
            EXPECT_EQ(r.transform.tx, raw.at(handle).transform.tx);
        }
        EXPECT_EQ(out.size(), raw.size()) << "no record is made up for the reference";
    }
}

TEST(CellTextTest, StateAndMeasurementColumns)
{
    // The low status values map to state words; bit 0x0100 gives "Missing" whatever the low byte
    // is (0x0109), while another high bit such as 0x0200 leaves "OK".
    const struct
    {
        uint16_t status;
        const char* state;
    } states[] = {{0, "OK"}, {3, "POV"}, {9, "OV"}, {14, "IF"}, {1, "OK"}, {0x0200, "OK"}, {0x0100, "Missing"},
        {0x0109, "Missing"}};
    for (const auto& s : states) {
        Transform t = pose(1, 0, 0, 0, 2.5, -0.25, 100);
        t.status = s.status;
        EXPECT_STREQ(lumetra::stateText(t), s.state) << s.status;
        // A missing record's measurement prints as dashes instead of numbers.
        EXPECT_EQ(lumetra::measurementText(t), t.isMissing() ? "(-,-, -)" : "(2.500, -0.250, 100.000)") << s.status;
    }
    // Three-decimal rounding: −0.0005 becomes −0.001 and −0.0004999 becomes 0.000, with no minus
    // sign on a value that rounds to zero.
    EXPECT_EQ(lumetra::measurementText(pose(1, 0, 0, 0, 1e6, -0.0005, -0.0004999)), "(1000000.000, -0.001, 0.000)");
    EXPECT_EQ(lumetra::measurementText(pose(1, 0, 0, 0, -1e-15, -0.0, 0)), "(0.000, 0.000, 0.000)");
}

TEST(PoseFileTest, SevenNumbersInShortGeneralForm)
{
    const struct
    {
        Transform t;
        const char* text;
    } cases[] = {
        {pose(1, 0, 0, 0, 0, 0, 0), "0 0 0 0 0 0 1 "},
        {pose(0.5, 0.5, -0.5, 0.5, 1e-7, 2.5e6, -12.25), "1e-07 2.5e+06 -12.25 0.5 -0.5 0.5 0.5 "},
        {pose(1, 0, 0, 0, 123456.7, 0.0001, 0.00001), "123457 0.0001 1e-05 0 0 0 1 "},
        {pose(1, 0, 0, 0, 100, 999999.5, 1.0 / 3), "100 1e+06 0.333333 0 0 0 1 "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumetra::poseFileText(c.t), c.text);

    const std::string file = ::testing::TempDir() + "pose-file.txt";
    ASSERT_TRUE(lumetra::writeTextFile(file, "0 0 0 0 0 0 1 "));
    // Read back in binary so the bytes are compared exactly as written.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0 0 0 0 0 0 1 ");

    const std::string folder = ::testing::TempDir() + "pose-folder.txt";
    ::mkdir(folder.c_str(), 0700);
    EXPECT_FALSE(lumetra::writeTextFile(folder, "1 "));
    // A path whose parent folders do not exist must be refused.
    EXPECT_FALSE(lumetra::writeTextFile(::testing::TempDir() + "no/such/folder/pose.txt", "1 "));
}

TEST(PoseFileTest, AWriteFailingPartWayKeepsTheOldFileAndLeavesNothingBeside)
{
    // The process id in the folder name keeps parallel runs apart.
    const std::string folder = ::testing::TempDir() + "pose-full-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/pose.txt";
    const std::string old = "1 2 3 0 0 0 1 ";
    ASSERT_TRUE(lumetra::writeTextFile(file, old));

    // The child's files may not grow past 8 bytes (as on a full disk): the write fails with
    // EFBIG part-way.
    const pid_t child = ::fork();
    // The size limit is set only in a child, so the test process itself keeps writing freely.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        std::signal(SIGXFSZ, SIG_IGN);
        // The 27-byte new text cannot fit under the 8-byte soft and hard limit.
        struct rlimit limit
        {
            8, 8
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::_exit(lumetra::writeTextFile(file, "100 1e+06 0.333333 0 0 0 1 ") ? 1 : 0);
    }
    int status = 0;
    // The child exits 0 when writeTextFile reported failure and 1 when it claimed success.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed write reported as success";

    std::ifstream in(file, std::ios::binary);
    // The old content must survive the failed write untouched.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), old);
    DIR* d = ::opendir(folder.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    ::closedir(d);
    // Only pose.txt may remain, so no temporary file is left beside it.
    EXPECT_EQ(names, std::vector<std::string> {"pose.txt"});
}

// The pose file goes through the same safe replacement as the library's savers: read-only
// files and folders, loops of links and pipes are refused with a reason, links are followed.
TEST(PoseFileTest, ReadOnlyPlacesLinksAndPipes)
{
    const std::string root = ::testing::TempDir() + "pose-places-" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // Each target carries a path, whether it should be replaced and, if not, a reason the refusal
    // text must contain; checkSaveTarget must answer an empty text when the outcome matches the
    // target.
    const std::vector<tarvex::test::SaveTarget> targets = tarvex::test::makeSaveTargets(root, ".txt");
    ASSERT_FALSE(targets.empty()) << "the fixtures could not be made";
    for (const tarvex::test::SaveTarget& t : targets) {
        std::string why;
        const bool saved = lumetra::writeTextFile(t.path, "1 2 3 0 0 0 1 ", &why);
        if (!t.replaced) {
            EXPECT_NE(why.find(t.reason), std::string::npos) << t.name << ": " << why;
        }
        EXPECT_EQ(tarvex::test::checkSaveTarget(t, saved), "") << t.name;
    }
}

// The first three numbers must be finite and whole tokens; text after them is ignored ("notes").
// On failure the output keeps its old values and a reason is given.
TEST(TcpFileTest, ThreeFiniteNumbersOrNothing)
{
    const struct
    {
        const char* name;
        const char* text; // null: no file at all
        bool ok;
        double x, y, z;
    } cases[] = {
        {"three numbers", "1 2 3", true, 1, 2, 3},
        {"lines, signs, exponents, more text", "+1\n-2.5e1\t3\nnotes", true, 1, -25, 3},
        {"two numbers", "1 2", false, 0, 0, 0},
        {"a decimal comma", "1,5 2 3", false, 0, 0, 0},
        {"not a number", "nan 1 2", false, 0, 0, 0},
        {"infinite", "1 inf 2", false, 0, 0, 0},
        {"too large", "1 2 1e999", false, 0, 0, 0},
        {"a number with a tail", "1 2 3mm", false, 0, 0, 0},
        {"empty", "", false, 0, 0, 0},
        {"missing", nullptr, false, 0, 0, 0},
    };
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = ::testing::TempDir() + "tcp-" + std::to_string(i++) + ".txt";
        // Removing the file first makes sure the "missing" case finds none from an earlier run.
        std::remove(path.c_str());
        if (c.text)
            std::ofstream(path, std::ios::binary) << c.text;
        // Sentinel values show whether readTcpFile wrote the output.
        double out[3] = {-7, -8, -9};
        std::string why;
        EXPECT_EQ(lumetra::readTcpFile(path, out, &why), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out[0], c.x) << c.name;
            EXPECT_EQ(out[1], c.y) << c.name;
            EXPECT_EQ(out[2], c.z) << c.name;
        } else {
            EXPECT_EQ(out[0], -7) << c.name << ": untouched on failure";
            EXPECT_FALSE(why.empty()) << c.name;
        }
    }
}

// A refused file's field goes into the log: printable text only, escaped, bounded.
TEST(TcpFileTest, ARefusedFieldIsQuotedAsPrintableTextOfBoundedLength)
{
    using namespace std::string_literals;
    // With a bound of 8, the excerpt is wrapped in quotes, a quote or backslash gets a backslash
    // before it, bytes below 0x20, DEL and those above ASCII become uppercase \xHH, and text past
    // 8 bytes is cut with "..." after the closing quote.
    const struct
    {
        const char* name;
        std::string bytes;
        std::string quoted;
    } cases[] = {
        {"plain text", "abc1,5", "\"abc1,5\""},
        {"NUL, controls and DEL", "a\0b\x01\x1b[J\x7f"s, "\"a\\x00b\\x01\\x1B[J\\x7F\""},
        {"bytes above ASCII", "\xc3\xa9\xff", "\"\\xC3\\xA9\\xFF\""},
        {"quote and backslash", "say\"\\n\"", "\"say\\\"\\\\n\\\"\""},
        {"exactly the bound", std::string(8, 'x'), "\"xxxxxxxx\""},
        {"cut at the bound", std::string(9, 'x'), "\"xxxxxxxx\"..."},
        {"empty", "", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lumetra::quotedExcerpt(c.bytes, 8), c.quoted) << c.name;

    // A binary file: refused, and the reason is short printable ASCII whatever the bytes were.
    std::string binary;
    // Stepping by 37 modulo 256 runs through every byte value; spaces become NUL.
    for (int i = 0; i < 4096; ++i)
        binary += char((i * 37 + 11) % 256 == ' ' ? 0 : (i * 37 + 11) % 256);
    // A leading DEL makes the quoted reason begin with "\x7F.
    binary[0] = '\x7f';
    const std::string path = ::testing::TempDir() + "tcp-binary.txt";
    std::ofstream(path, std::ios::binary) << binary;
    double out[3] = {-7, -8, -9};
    std::string why;
    ASSERT_FALSE(lumetra::readTcpFile(path, out, &why));
    EXPECT_EQ(out[0], -7);
    // The bound allows 40 bytes escaped to four characters each, two quotes and three dots, then
    // the fixed suffix.
    EXPECT_LE(why.size(), 4u * 40 + 5 + std::string(" is not a finite number").size());
    EXPECT_EQ(why.rfind("\"\\x7F", 0), 0u) << why;
    // Every character of the reason must be printable ASCII.
    for (const char c : why)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(static_cast<unsigned char>(c)) << " in " << why;
}

} // namespace
