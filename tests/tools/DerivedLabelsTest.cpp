// The edge letters of volumes made from another volume, in the main window's three slice views
// (red, green, blue) under Xvfb. Sources written by nibabel (oblique, RAS and a tilted
// sagittal one); the patient letter of each voxel axis's ends comes from the file's affine
// through derived_geometry.py ("letters"), not from the volume. Where each axis end shows in a
// view is the views' fixed layout, checked first on the source itself; every result of the
// tools and processing functions must then show the same letters as its source (a
// permutation's with its axes, a reorientation's those of the patient axes).
#include "support/ShownViews.h"
#include "support/TestEnvironment.h"

#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/volume/VolumeIO.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "tools/ToolWidget.h"
#include "tools/brain/BrainExtractionTool.h"
#include "tools/processing/VolumeProcessing.h"
#include "tools/volume/FlipTool.h"
#include "tools/volume/PermutationTool.h"
#include "tools/volume/SmoothingTool.h"
#include "tools/volume/SubtractTool.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"

#include <itkImage.h>

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using volumefilters::SmoothingSettings;

namespace {

const std::string kChecker = TARVEX_DERIVED_GEOMETRY;

// Per voxel axis of a file: the patient letter of its positive and of its negative end.
struct Letters
{
    char positive[3] = {0, 0, 0};
    char negative[3] = {0, 0, 0};
};

bool readLetters(const std::string& file, Letters& out)
{
    std::string text;
    const int status = tarvex::test::runCommand(
        std::string(tarvex::test::kDebianPython) + " " + kChecker + " letters " + file + " 2>&1", &text);
    std::istringstream words(text);
    for (int a = 0; a < 3; ++a) {
        std::string w;
        if (!(words >> w) || w.size() != 2) {
            ADD_FAILURE() << "letters of " << file << ": " << text;
            return false;
        }
        out.positive[a] = w[0];
        out.negative[a] = w[1];
    }
    return status == 0;
}

// An end of a voxel axis of the shown volume.
struct End
{
    int axis;
    bool positive;
};

// The views' layout: per orientation (the axis a view looks along), the axis ends at its right
// and top edges; left and bottom are their opposite ends. Axial (2): +x right, -y up; sagittal
// (0): -y right, +z up; coronal (1): +x right, +z up.
const std::array<std::array<End, 2>, 3> kLayout = {{
    {{{1, false}, {2, true}}},
    {{{0, true}, {2, true}}},
    {{{0, true}, {1, false}}},
}};

End opposite(End e) { return {e.axis, !e.positive}; }

// The name an axis end must carry: its sign and the source axis it came from (names travel
// with their axes through a permutation), then the patient letter of that end.
std::string nameOf(End e, const std::array<int, 3>& fromSourceAxis, const Letters& source)
{
    const int a = fromSourceAxis[size_t(e.axis)];
    std::string name = e.positive ? "+" : "-";
    name += "XYZ"[a];
    name += '(';
    name += e.positive ? source.positive[a] : source.negative[a];
    name += ')';
    return name;
}

struct Fixture : tarvex::test::MainWindowUnderTest
{
    Fixture() { ok = MainWindowUnderTest::show(1200, 900, true); }

    GLContextWnd* master() const { return gui->getMasterGLWnd(); }
    SliceViewer* viewer(int o) const { return gui->getSliceView(o); }

    // What the slice view of orientation o shows: the four edge letters (right, top, left,
    // bottom) drawn over the slice and the two ends of its slice bar (first, last slice).
    std::vector<std::string> shown(int o) const
    {
        std::vector<std::string> out;
        for (const QString& s : viewer(o)->getImageView()->getAxisLabels())
            out.push_back(s.toStdString());
        for (const char* bar : {"label", "label_2"}) {
            auto* label = viewer(o)->findChild<QLabel*>(QString::fromLatin1(bar));
            out.push_back(label ? label->text().toStdString() : std::string("(no ") + bar + ")");
        }
        return out;
    }

    bool ok = false;
};

// Checks that the three views show `volume` with the letters expected from `source`'s file.
void expectLetters(Fixture& f, VolumeObject* volume, const Letters& source, const std::array<int, 3>& fromSourceAxis)
{
    ASSERT_TRUE(volume);
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(testing::Message() << "view "
                                        << "RGB"[o]);
        ASSERT_EQ(f.viewer(o)->getImageView()->getCurrentVolume(), volume);
        const End right = kLayout[size_t(o)][0], up = kLayout[size_t(o)][1];
        const std::vector<std::string> expected = {
            nameOf(right, fromSourceAxis, source), nameOf(up, fromSourceAxis, source),
            nameOf(opposite(right), fromSourceAxis, source), nameOf(opposite(up), fromSourceAxis, source),
            nameOf({o, false}, fromSourceAxis, source), // slice bar: first slice
            nameOf({o, true}, fromSourceAxis, source),  // last slice
        };
        EXPECT_EQ(f.shown(o), expected);
    }
}

constexpr std::array<int, 3> kSameAxes = {0, 1, 2};

} // namespace

TEST(DerivedLabels, EveryDerivedVolumeShowsItsSourcesLettersInTheThreeSliceViews)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    const QString folder = QDir::currentPath() + QStringLiteral("/derived_labels");
    QDir(folder).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder));
    std::string made;
    ASSERT_EQ(tarvex::test::runCommand(
                  std::string(tarvex::test::kDebianPython) + " " + kChecker + " make " + folder.toStdString() + " 2>&1",
                  &made),
        0)
        << made;
    auto load = [&](const std::string& name) -> VolumeObject* {
        std::unique_ptr<VolumeObject> v =
            readVolumeFile(folder + QStringLiteral("/%1").arg(QString::fromStdString(name)));
        EXPECT_TRUE(v) << name;
        if (!v)
            return nullptr;
        v->setName(name.c_str());
        VolumeObject* raw = v.release();
        f.scene->addVolume(raw);
        QCoreApplication::processEvents();
        return raw;
    };

    for (const std::string kind : {"oblique", "ras", "sagittal"}) {
        SCOPED_TRACE(kind);
        Letters letters;
        ASSERT_TRUE(readLetters(folder.toStdString() + "/" + kind + ".nii", letters));
        VolumeObject* twin = load(kind + "_other.nii");
        VolumeObject* source = load(kind + ".nii");
        ASSERT_TRUE(source && twin);
        // The layout against the source's own letters.
        {
            SCOPED_TRACE("the source");
            expectLetters(f, source, letters, kSameAxes);
        }
        if (kind == "oblique") {
            // As a person reads the red view of the oblique file: the slice bar from -X(L) to
            // +X(R), the edges from +Y(A) at the left to -Y(P) at the right.
            const std::vector<std::string> red = f.shown(0);
            EXPECT_EQ(red[4] + " " + red[5], "-X(L) +X(R)");
            EXPECT_EQ(red[2] + " " + red[0], "+Y(A) -Y(P)");
        }

        const double* o = source->getOrigin();
        const double* s = source->getSpacing();
        BBX box;
        const double centre[3] = {o[0] + 4 * s[0], o[1] + 3 * s[1], o[2] + 2.5 * s[2]};
        box.setPos(centre, 4 * s[0], 4 * s[1], 3 * s[2]);

        const struct
        {
            const char* what;
            std::function<VolumeObject*()> make;
            std::array<int, 3> fromSourceAxis;
        } results[] = {
            {"flip x", [&] { return FlipTool::flip(source, 0, f.scene.get()); }, kSameAxes},
            {"flip y", [&] { return FlipTool::flip(source, 1, f.scene.get()); }, kSameAxes},
            {"flip z", [&] { return FlipTool::flip(source, 2, f.scene.get()); }, kSameAxes},
            {"permutation 2 1 0",
                [&] {
                    return PermutationTool::permute(source, {2, 1, 0}, f.scene.get());
                },
                {2, 1, 0}},
            {"permutation 1 2 0",
                [&] {
                    return PermutationTool::permute(source, {1, 2, 0}, f.scene.get());
                },
                {1, 2, 0}},
            {"recursive Gaussian", [&] { return SmoothingTool::smooth(source, SmoothingSettings(), f.scene.get()); },
                kSameAxes},
            {"sigmoid",
                [&] {
                    SmoothingSettings sigmoid;
                    sigmoid.method = SmoothingSettings::Method::Sigmoid;
                    return SmoothingTool::smooth(source, sigmoid, f.scene.get());
                },
                kSameAxes},
            {"smoothing volume", [&] { return smoothingVolume(source, f.scene.get()); }, kSameAxes},
            {"subtraction", [&] { return SubtractTool::subtract(source, twin, f.scene.get()); }, kSameAxes},
            {"crop", [&] { return cropVolume(source, &box, f.scene.get()); }, kSameAxes},
            {"apply mask", [&] { return applyMask(source, twin, f.scene.get()); }, kSameAxes},
            {"brain extraction",
                [&]() -> VolumeObject* {
                    // The tool strips the current volume of the views.
                    f.master()->setCurrentVolume(source);
                    f.gui->getAction("actionBET")->trigger();
                    auto* tool = qobject_cast<BrainExtractionTool*>(f.gui->getToolWidget());
                    if (!tool)
                        return nullptr;
                    const size_t before = f.scene->getVolumeCollection().size();
                    tool->extract2();
                    VolumeObject* out = f.scene->getVolumeCollection().size() == before + 1
                                            ? f.scene->getVolumeCollection().back()
                                            : nullptr;
                    tool->close();
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    return out;
                },
                kSameAxes},
        };
        for (const auto& r : results) {
            SCOPED_TRACE(r.what);
            VolumeObject* result = r.make();
            ASSERT_TRUE(result);
            QCoreApplication::processEvents();
            expectLetters(f, result, letters, r.fromSourceAxis);
        }
        // A reoriented volume is resampled onto the patient axes: its own axes run to the
        // patient's left, back and head, whatever the source's letters.
        {
            SCOPED_TRACE("reorientation");
            Letters patientAxes;
            for (int a = 0; a < 3; ++a) {
                patientAxes.positive[a] = "LPS"[a];
                patientAxes.negative[a] = "RAI"[a];
            }
            VolumeObject* turned = reorient(source, f.scene.get());
            QCoreApplication::processEvents();
            expectLetters(f, turned, patientAxes, kSameAxes);
        }
    }
}
