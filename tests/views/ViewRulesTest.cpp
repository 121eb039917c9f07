// The CPU rules behind the 3-D view's drawing and picking: the marked-run draw plan, the
// pick window and its chooser, the key-state layer and the capture file writer.
#include "support/FailingWrites.h"
#include "views/capture/TiffWriter.h"
#include "views/drawing/MeshDrawPlan.h"
#include "views/input/KeyState.h"
#include "views/input/PickWindow.h"

#include <QCoreApplication>
#include <QDir>
#include <QKeyEvent>
#include <QObject>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <tuple>
#include <vector>

namespace {

// One row of the draw-plan table: the marked triangle indices, the mesh's triangle count and the
// draws expected, in triangle order.
struct PlanCase
{
    const char* name;
    std::set<uint32_t> marked;
    // Marks at or above this count lie outside the mesh; the cases below expect them to be
    // dropped, not to lengthen the last draw.
    unsigned triangles;
    // (first, count, marked) per draw
    std::vector<std::tuple<unsigned, unsigned, bool>> draws;
};

TEST(MeshDrawPlan, RunsAndGapsInTriangleOrder)
{
    // Each triangle falls into exactly one draw, and neighbouring draws always differ in marking.
    // For example, {3, 7} over 10 splits into 0-2 unmarked, 3 marked, 4-6 unmarked, 7 marked and
    // 8-9 unmarked.
    const std::vector<PlanCase> cases = {
        {"nothing marked: one draw", {}, 10, {{0, 10, false}}},
        {"leading run", {0, 1, 2}, 10, {{0, 3, true}, {3, 7, false}}},
        {"two single marks", {3, 7}, 10, {{0, 3, false}, {3, 1, true}, {4, 3, false}, {7, 1, true}, {8, 2, false}}},
        {"last triangle: no trailing draw", {9}, 10, {{0, 9, false}, {9, 1, true}}},
        {"everything marked", {0, 1, 2, 3}, 4, {{0, 4, true}}},
        {"marks beyond the mesh are left out", {2, 10, 11}, 4, {{0, 2, false}, {2, 1, true}, {3, 1, false}}},
        {"only marks beyond the mesh", {5}, 4, {{0, 4, false}}},
        {"empty mesh", {}, 0, {}},
    };
    for (const PlanCase& c : cases) {
        // The plan depends only on the set and the count, so the same inputs always give the same
        // draws.
        const auto runs = meshdraw::plan(c.marked, c.triangles);
        // ASSERT rather than EXPECT, so a wrong draw count stops before the loop reads past the
        // shorter list.
        ASSERT_EQ(runs.size(), c.draws.size()) << c.name;
        for (size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, std::get<0>(c.draws[i])) << c.name << " draw " << i;
            EXPECT_EQ(runs[i].count, std::get<1>(c.draws[i])) << c.name << " draw " << i;
            EXPECT_EQ(runs[i].marked, std::get<2>(c.draws[i])) << c.name << " draw " << i;
        }
    }
    // The draw arguments of the {0, 1, 2} case: 9 indices at 0, then 21 indices at byte 36.
    const auto runs = meshdraw::plan({0, 1, 2}, 10);
    // Three indices per triangle: 3 marked triangles give 9 indices, and the next draw starts
    // after 9 indices, at byte 36, which is 4 bytes per index.
    EXPECT_EQ(runs[0].indexCount(), 9u);
    EXPECT_EQ(runs[0].byteOffset(), 0u);
    EXPECT_EQ(runs[1].indexCount(), 21u);
    EXPECT_EQ(runs[1].byteOffset(), 36u);
}

// mapToFrame takes the widget coordinate, the widget size and the frame size, in that order.
TEST(PickWindow, FixedResolutionMapsWidgetToFramePixels)
{
    // Half the widget size: widget pixel 10 reads frame pixel 5.
    EXPECT_EQ(pickwindow::mapToFrame(10, 200, 100), 5);
    EXPECT_EQ(pickwindow::mapToFrame(0, 200, 100), 0);
    EXPECT_EQ(pickwindow::mapToFrame(199, 200, 100), 99);
    // Same size is the identity; a larger frame spreads.
    EXPECT_EQ(pickwindow::mapToFrame(37, 64, 64), 37);
    // Plain scaling would give 1 * 300 / 100 = 3. The expected 4 matches sampling at the pixel
    // centre: (1 + 0.5) * 3 = 4.5, truncated to 4.
    EXPECT_EQ(pickwindow::mapToFrame(1, 100, 300), 4);
}

TEST(PickWindow, ReadRectangleIsClippedToTheFrame)
{
    // Width and height of the read window in frame pixels; 17 reaches 8 pixels on each side of the
    // centre.
    const int window[2] = {17, 17};
    struct Case
    {
        const char* name;
        int x, row;
        // Null asks for the single pixel under the cursor.
        const int* window;
        pickwindow::Rect expected;
    };
    // The frame is 100 x 80. Inside, 50 - 8 = 42 with the full 17. At (99, 79) the start is 91 and
    // 71, and the far edges clip to 100 - 91 = 9 and 80 - 71 = 9.
    const std::vector<Case> cases = {
        {"single pixel", 5, 7, nullptr, {5, 7, 1, 1}},
        {"inside", 50, 50, window, {42, 42, 17, 17}},
        {"bottom-left corner", 0, 0, window, {0, 0, 9, 9}},
        {"top-right corner", 99, 79, window, {91, 71, 9, 9}},
    };
    for (const Case& c : cases) {
        const auto r = pickwindow::readRect(c.x, c.row, 100, 80, c.window);
        EXPECT_EQ(r.x0, c.expected.x0) << c.name;
        EXPECT_EQ(r.y0, c.expected.y0) << c.name;
        EXPECT_EQ(r.width, c.expected.width) << c.name;
        EXPECT_EQ(r.height, c.expected.height) << c.name;
    }
}

TEST(PickWindow, ChooserPrefersTheNearestObjectOverBackgroundAndVolume)
{
    // A 5 x 5 window around its centre pixel (2, 2); ids row by row from the bottom.
    const pickwindow::Rect rect {0, 0, 5, 5};
    // Builds the 25 ids of the window, all 0 (background) except the listed cells.
    auto grid = [](std::vector<std::pair<int, unsigned>> cells) {
        std::vector<unsigned> ids(25, 0u);
        for (auto& c : cells)
            ids[size_t(c.first)] = c.second;
        return ids;
    };
    // Row-major index with y = 0 as the bottom row, matching the row order of the read rectangle.
    auto at = [](int x, int y) { return y * 5 + x; };
    struct Case
    {
        const char* name;
        std::vector<unsigned> ids;
        // Id of the current volume; pixels with this id yield to any other object in the window. 0
        // means there is no volume to yield.
        unsigned volumeId;
        int expected;
    };
    // The result is an index into ids. With a background centre, (3, 2) at distance 1 beats (0, 0)
    // at distance sqrt(8).
    const std::vector<Case> cases = {
        {"object at the centre wins", grid({{at(2, 2), 7}, {at(2, 3), 8}}), 0, at(2, 2)},
        {"background centre takes the nearest object", grid({{at(0, 0), 7}, {at(3, 2), 8}}), 0, at(3, 2)},
        {"nothing near: the centre stays", grid({}), 0, at(2, 2)},
        {"volume at the centre gives way to a mesh", grid({{at(2, 2), 5}, {at(4, 4), 9}}), 5, at(4, 4)},
        {"only the volume: it stays", grid({{at(2, 2), 5}, {at(1, 1), 5}}), 5, at(2, 2)},
        {"no current volume: any id counts", grid({{at(1, 2), 5}}), 0, at(1, 2)},
        // (1, 2) and (2, 1) are equally near; columns left to right come first.
        {"tie: leftmost column first", grid({{at(2, 1), 3}, {at(1, 2), 4}}), 0, at(1, 2)},
        // (2, 1) and (2, 3) in the same column: bottom first.
        {"tie in a column: bottom first", grid({{at(2, 3), 3}, {at(2, 1), 4}}), 0, at(2, 1)},
    };
    // The centre is passed as (2, 2) in window coordinates, so it can differ from the middle of
    // the rectangle.
    for (const Case& c : cases)
        EXPECT_EQ(pickwindow::choosePixel(c.ids.data(), rect, 2, 2, c.volumeId), c.expected) << c.name;
}

TEST(KeyState, TracksPressesAndReleasesIgnoringRepeatAndFocusLoss)
{
    // The filter is installed for the whole application, and clearAll drops state left over from
    // earlier tests, since the key state is global.
    keystate::installKeyStateFilter();
    keystate::clearAll();
    // A plain QObject target shows that the filter sees key events sent to any object, not only to
    // the view.
    QObject target;
    auto send = [&](QEvent::Type type, int key, bool repeat) {
        QKeyEvent e(type, key, Qt::NoModifier, QString(), repeat);
        QCoreApplication::sendEvent(&target, &e);
    };
    send(QEvent::KeyPress, Qt::Key_Control, false);
    EXPECT_TRUE(keystate::isDown(keystate::Control));
    // GetKeyState is expected to report a held key as negative and a released one as 0, so callers
    // can test the sign.
    EXPECT_LT(GetKeyState(keystate::Control), 0);
    EXPECT_EQ(GetKeyState(keystate::Shift), 0);
    // An auto-repeated release (the key is still held) changes nothing.
    send(QEvent::KeyRelease, Qt::Key_Control, true);
    EXPECT_TRUE(keystate::isDown(keystate::Control));
    send(QEvent::KeyRelease, Qt::Key_Control, false);
    EXPECT_FALSE(keystate::isDown(keystate::Control));

    send(QEvent::KeyPress, Qt::Key_Shift, false);
    send(QEvent::KeyPress, Qt::Key_Space, false);
    EXPECT_TRUE(keystate::isDown(keystate::Shift));
    EXPECT_TRUE(keystate::isDown(keystate::Space));
    // Losing application focus must release every tracked key, because the matching key releases
    // would never arrive.
    QEvent deactivate(QEvent::ApplicationDeactivate);
    QCoreApplication::sendEvent(QCoreApplication::instance(), &deactivate);
    EXPECT_FALSE(keystate::isDown(keystate::Shift));
    EXPECT_FALSE(keystate::isDown(keystate::Space));
    // Other keys are not tracked.
    send(QEvent::KeyPress, Qt::Key_A, false);
    EXPECT_EQ(GetKeyState('A'), 0);
}

// Reads a TIFF with python3-tifffile and prints shape, dtype and a few values.
std::string readBackWithTifffile(const QString& path, const QString& expression)
{
    // Runs an interpreter outside this program, so the file's layout is checked by a reader that
    // shares no code with the writer.
    QProcess p;
    // Debian's interpreter, which has the reader installed.
    p.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
            QStringLiteral("import tifffile,sys\na=tifffile.imread(sys.argv[1])\nprint(%1)").arg(expression), path});
    // A timeout or a failing script returns the error text, so the comparison fails and shows the
    // reason.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return "failed: " + p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed().toStdString();
}

TEST(TiffWriter, FilesReadBackWithAnIndependentReader)
{
    // 3 x 2 RGB bytes, top row first.
    const unsigned char rgb[18] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90};
    // The writer fills this with a message only when it returns false.
    QString error;
    ASSERT_TRUE(tiffwriter::write(QStringLiteral("rgb.tif"), 3, 2, 3, tiffwriter::SampleType::UInt8, rgb, &error))
        << error.toStdString();
    // The shape is (rows, columns, samples), so a[1, 2] is the third pixel of the second row,
    // bytes 15 to 17.
    EXPECT_EQ(readBackWithTifffile(
                  QStringLiteral("rgb.tif"), QStringLiteral("a.shape, a.dtype, a[0,0].tolist(), a[1,2].tolist()")),
        std::string("(2, 3, 3) uint8 [255, 0, 0] [70, 80, 90]"));

    // 2 x 2 pixels of four floats.
    const float points[16] = {1.5f, -2.f, 3.25f, 7.f, 0, 0, 0, 0, 0, 0, 0, 0, -1.f, 1e-3f, 250.f, 42.f};
    ASSERT_TRUE(
        tiffwriter::write(QStringLiteral("points.tif"), 2, 2, 4, tiffwriter::SampleType::Float32, points, &error))
        << error.toStdString();
    // 1e-3f is stored as float32, and reading it back widens the value to 0.0010000000474974513.
    EXPECT_EQ(readBackWithTifffile(
                  QStringLiteral("points.tif"), QStringLiteral("a.shape, a.dtype, a[0,0].tolist(), a[1,1].tolist()")),
        std::string("(2, 2, 4) float32 [1.5, -2.0, 3.25, 7.0] [-1.0, 0.0010000000474974513, 250.0, 42.0]"));
    // The tags of the capture: little-endian, uncompressed RGB in one strip of interleaved
    // samples, the fourth an unspecified extra sample, IEEE floats.
    EXPECT_EQ(readBackWithTifffile(QStringLiteral("points.tif"),
                  QStringLiteral("tifffile.TiffFile(sys.argv[1]).byteorder, [(t.code, [int(v) for v in t.value] "
                                 "if isinstance(t.value, tuple) else int(t.value)) for t in sorted("
                                 "tifffile.TiffFile(sys.argv[1]).pages[0].tags.values(), key=lambda t: t.code) "
                                 "if t.code not in (273, 279)]")),
        std::string("< [(256, 2), (257, 2), (258, [32, 32, 32, 32]), (259, 1), (262, 2), (277, 4), (278, 2), "
                    "(284, 1), (338, [0]), (339, [3, 3, 3, 3])]"));

    // A folder that does not exist: refused with a message, nothing written.
    EXPECT_FALSE(
        tiffwriter::write(QStringLiteral("no/such/folder/x.tif"), 3, 2, 3, tiffwriter::SampleType::UInt8, rgb, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("no/such/folder/x.tif")));
    // A zero width is refused before any file is created.
    EXPECT_FALSE(tiffwriter::write(QStringLiteral("empty.tif"), 0, 2, 3, tiffwriter::SampleType::UInt8, rgb, &error));
    EXPECT_FALSE(QDir().exists(QStringLiteral("empty.tif")));
}

TEST(TiffWriter, AWriteFailingPartWayKeepsTheOldCapture)
{
    QDir().mkpath(QStringLiteral("captures"));
    const QString file = QStringLiteral("captures/scene.tif");
    // The large image is 128 * 128 * 3 = 49152 bytes, far above the 4096-byte limit below, so its
    // write must fail part-way.
    const std::vector<unsigned char> small(16 * 16 * 3, 200), large(128 * 128 * 3, 50);
    QString error;
    ASSERT_TRUE(tiffwriter::write(file, 16, 16, 3, tiffwriter::SampleType::UInt8, small.data(), &error));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray old = f.readAll();
    f.close();

    // The write runs under a 4096-byte file-size limit; finished means the call came back, and
    // returned carries its result.
    const auto r = tarvex::test::writeWithFileSizeLimit(4096, [&] {
        QString why;
        return tiffwriter::write(file, 128, 128, 3, tiffwriter::SampleType::UInt8, large.data(), &why);
    });
    ASSERT_TRUE(r.finished);
    EXPECT_FALSE(r.returned);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), old);
    // Only scene.tif may remain in the folder, so a failed write must leave no partial or
    // temporary file.
    EXPECT_EQ(tarvex::test::strayEntries(QStringLiteral("captures"), {QStringLiteral("scene.tif")}), QStringList());
}

} // namespace
