/*
 * Tests how VolumeObject handles rendering settings: which setters emit modified or
 * renderingSettingChanged, the default and preset colour and opacity transfer functions, removal
 * of observers when the volume dies, and binding to a BBX region of interest. The table-driven
 * test builds a fresh volume for each case and attaches QSignalSpy counters through SignalCount.
 * It then runs one action and checks the signal counts plus an optional predicate on the resulting
 * state. The box tests expect bbxChanged on binding, on an edit of the bound box, on deleting the
 * box and on destroying the volume.
 */
#include "scene/images/VolumeObject.h"

#include "VolumeTestImages.h"
#include "scene/annotations/BBX.h"

#include <vtkColorTransferFunction.h>
#include <vtkCommand.h>
#include <vtkPiecewiseFunction.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace voltest;

namespace {

// Counts the two volume signals that rendering settings use.
struct SignalCount
{
    // Spies only count signals emitted after they are built, so build this after any setup whose
    // signals should not count, as in the region-of-interest test after setImage.
    explicit SignalCount(VolumeObject& v)
        : modified(&v, &SceneObject::modified)
        , rendering(&v, &VolumeObject::renderingSettingChanged)
        , bbx(&v, &VolumeObject::bbxChanged)
    { }
    QSignalSpy modified, rendering, bbx;
};

} // namespace

TEST(VolumeRendering, WhichSetterEmitsWhat)
{
    // modified and rendering hold the expected emission counts; a null holds skips the state
    // check.
    struct Case
    {
        const char* name;
        std::function<void(VolumeObject&)> action;
        int modified, rendering;
        std::function<bool(const VolumeObject&)> holds;
    };
    // The cases show the defaults: window/level 2000/0, ISO value 0, ISO mode on, shading 1, DRR
    // dark on with DRR level 0.4 and ray cast mode 0. The DRR setters signal even when the value
    // is unchanged. Editing a transfer function emits only renderingSettingChanged, never
    // modified. Preset 2 and unknown preset 9 both keep the 4-point defaults and emit nothing,
    // while preset 3 emits modified once and switches the ray cast mode to 1.
    const Case cases[] = {
        {"window/level unchanged", [](VolumeObject& v) { v.setWindowLevel(2000, 0); }, 0, 0,
            [](const VolumeObject& v) { return v.getWindowLevel()[0] == 2000; }},
        {"window changed", [](VolumeObject& v) { v.setWindowLevel(400, 0); }, 1, 0,
            [](const VolumeObject& v) { return v.getWindowLevel()[0] == 400 && v.getWindowLevel()[1] == 0; }},
        {"level changed by array",
            [](VolumeObject& v) {
                // Array overload: window stays 2000 and only the level moves to 40, which still
                // counts as one change.
                const int wl[2] = {2000, 40};
                v.setWindowLevel(wl);
            },
            1, 0, [](const VolumeObject& v) { return v.getWindowLevel()[1] == 40; }},
        {"DRR window/level unchanged still signals", [](VolumeObject& v) { v.setDRRWL(0.3f, 0.4f); }, 1, 0,
            [](const VolumeObject& v) { return v.getDRRWL()[0] == 0.3f; }},
        {"DRR parameters unchanged still signal", [](VolumeObject& v) { v.setDRRParam(1.0f, 0.005f, 1000.0f, 0.0f); },
            1, 0, [](const VolumeObject& v) { return v.getDRRParam()[2] == 1000.0f; }},
        {"DRR parameters in order", [](VolumeObject& v) { v.setDRRParam(2, 3, 4, 5); }, 1, 0,
            [](const VolumeObject& v) {
                // The returned array keeps the argument order, so 2, 3, 4, 5 come back at indices
                // 0 to 3.
                const float* p = v.getDRRParam();
                return p[0] == 2 && p[1] == 3 && p[2] == 4 && p[3] == 5;
            }},
        {"ISO value unchanged", [](VolumeObject& v) { v.setISOValue(0); }, 0, 0, nullptr},
        {"ISO value changed", [](VolumeObject& v) { v.setISOValue(300); }, 1, 0,
            [](const VolumeObject& v) { return v.getISOValue() == 300; }},
        {"ISO mode unchanged", [](VolumeObject& v) { v.setISORenderingMode(true); }, 0, 0, nullptr},
        {"ISO mode off", [](VolumeObject& v) { v.setISORenderingMode(false); }, 1, 0,
            [](const VolumeObject& v) { return !v.getISORendingMode(); }},
        {"shading unchanged", [](VolumeObject& v) { v.setVoxelShadingFlag(1); }, 0, 0, nullptr},
        {"shading off", [](VolumeObject& v) { v.setVoxelShadingFlag(0); }, 1, 0,
            [](const VolumeObject& v) { return v.getVoxelShadingFlag() == 0; }},
        {"DRR dark off flips the level", [](VolumeObject& v) { v.DRRDarkOnOff(0); }, 1, 0,
            [](const VolumeObject& v) { return v.isDRRDark() == 0 && std::abs(v.getDRRWL()[1] - 0.6f) < 1e-6f; }},
        {"DRR dark off twice does nothing the second time",
            [](VolumeObject& v) {
                // The second call finds dark already off, so it emits nothing and the level stays
                // at 0.6 rather than going back to 0.4.
                v.DRRDarkOnOff(0);
                v.DRRDarkOnOff(0);
            },
            1, 0, [](const VolumeObject& v) { return std::abs(v.getDRRWL()[1] - 0.6f) < 1e-6f; }},
        {"DRR dark unchanged", [](VolumeObject& v) { v.DRRDarkOnOff(1); }, 0, 0,
            [](const VolumeObject& v) { return v.getDRRWL()[1] == 0.4f; }},
        {"one colour point", [](VolumeObject& v) { v.getCtf()->AddRGBPoint(500, 1, 0, 0); }, 0, 1, nullptr},
        {"one opacity point", [](VolumeObject& v) { v.getOtf()->AddPoint(500, 0.5); }, 0, 1, nullptr},
        {"clearing the opacity function", [](VolumeObject& v) { v.getOtf()->RemoveAllPoints(); }, 0, 1,
            [](const VolumeObject& v) { return v.getOtf()->GetSize() == 0; }},
        {"preset 2 changes nothing", [](VolumeObject& v) { v.setVolumeRenderingPreset(2); }, 0, 0,
            [](const VolumeObject& v) { return v.getCtf()->GetSize() == 4 && v.getOtf()->GetSize() == 4; }},
        {"preset 3 switches to DRR", [](VolumeObject& v) { v.setVolumeRenderingPreset(3); }, 1, 0,
            [](const VolumeObject& v) { return v.getRayCastMode() == 1 && v.getCtf()->GetSize() == 4; }},
        {"unknown preset", [](VolumeObject& v) { v.setVolumeRenderingPreset(9); }, 0, 0,
            [](const VolumeObject& v) { return v.getRayCastMode() == 0 && v.getCtf()->GetSize() == 4; }},
        {"calGradInCpuOnOff emits nothing",
            [](VolumeObject&) {
                // Static call, exercised both ways, and expected to emit nothing on this volume.
                VolumeObject::calGradInCpuOnOff(true);
                VolumeObject::calGradInCpuOnOff(false);
            },
            0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new volume per case means every case starts from the defaults above rather than from
        // the previous case's edits.
        VolumeObject volume;
        SignalCount count(volume);
        c.action(volume);
        EXPECT_EQ(count.modified.count(), c.modified);
        EXPECT_EQ(count.rendering.count(), c.rendering);
        // None of these settings may touch the region-of-interest signal.
        EXPECT_EQ(count.bbx.count(), 0);
        if (c.holds) {
            EXPECT_TRUE(c.holds(volume));
        }
    }
}

TEST(VolumeRendering, DefaultTransferFunctions)
{
    VolumeObject volume;
    double rgb[3];
    volume.getCtf()->GetColor(144, rgb);
    EXPECT_NEAR(rgb[0], 157 / 255., 1e-12);
    EXPECT_NEAR(rgb[1], 91 / 255., 1e-12);
    EXPECT_NEAR(rgb[2], 47 / 255., 1e-12);
    // With VTK's default RGB interpolation between the points at 144 and 420, the green channel at
    // the midpoint is the mean of 91/255 and 239/255.
    volume.getCtf()->GetColor(282, rgb); // halfway between 144 and 420
    EXPECT_NEAR(rgb[1], (91 / 255. + 239 / 255.) / 2, 1e-9);
    EXPECT_NEAR(volume.getOtf()->GetValue(420), 0.83, 1e-12);
    // -3024 and 3071 are the opacity function's end points, giving 0 and 0.8.
    EXPECT_NEAR(volume.getOtf()->GetValue(-3024), 0.0, 1e-12);
    EXPECT_NEAR(volume.getOtf()->GetValue(3071), 0.8, 1e-12);
}

TEST(VolumeRendering, PresetsLoadTheirPointsAndResetTheRayCastMode)
{
    VolumeObject volume;
    // Switching to DRR first lets the reset to mode 0 by preset 0 show.
    volume.setVolumeRenderingPreset(3);
    ASSERT_EQ(volume.getRayCastMode(), 1);

    // Built after preset 3, so only the edits made by preset 0 are counted.
    QSignalSpy rendering(&volume, &VolumeObject::renderingSettingChanged);
    volume.setVolumeRenderingPreset(0);
    EXPECT_EQ(volume.getRayCastMode(), 0);
    EXPECT_EQ(volume.getCtf()->GetSize(), 6);
    EXPECT_EQ(volume.getOtf()->GetSize(), 6);
    EXPECT_NEAR(volume.getOtf()->GetValue(166), 0.69, 1e-12);
    double rgb[3];
    volume.getCtf()->GetColor(214, rgb);
    // Each channel is at most 1, so a sum of 3 means the colour at 214 is white.
    EXPECT_NEAR(rgb[0] + rgb[1] + rgb[2], 3.0, 1e-12);
    EXPECT_GT(rendering.count(), 1); // one per edit

    volume.setVolumeRenderingPreset(1);
    EXPECT_EQ(volume.getCtf()->GetSize(), 2);
    EXPECT_EQ(volume.getOtf()->GetSize(), 2);
    volume.getCtf()->GetColor(200, rgb);
    EXPECT_NEAR(rgb[0], 0.5, 1e-12);
    EXPECT_NEAR(volume.getOtf()->GetValue(300), 0.1, 1e-12);
    EXPECT_NEAR(volume.getOtf()->GetValue(100), 0.0, 1e-12);
}

// A function kept alive elsewhere must not call back into a deleted volume.
TEST(VolumeRendering, TransferFunctionOutlivingItsVolumeDoesNotCallBack)
{
    vtkColorTransferFunction* ctf = nullptr;
    vtkPiecewiseFunction* otf = nullptr;
    {
        VolumeObject volume;
        ctf = volume.getCtf();
        otf = volume.getOtf();
        // Extra references keep both functions alive after the volume's scope ends; the UnRegister
        // calls below release them.
        ctf->Register(nullptr);
        otf->Register(nullptr);
        // The volume observes ModifiedEvent on both functions; per the table this is how edits
        // turn into renderingSettingChanged.
        EXPECT_TRUE(ctf->HasObserver(vtkCommand::ModifiedEvent));
        EXPECT_TRUE(otf->HasObserver(vtkCommand::ModifiedEvent));
    }
    // The volume's observers left with it; were one still there, the edits below would call
    // into the deleted volume (which ASan would also report in the sanitized build).
    EXPECT_FALSE(ctf->HasObserver(vtkCommand::ModifiedEvent));
    EXPECT_FALSE(otf->HasObserver(vtkCommand::ModifiedEvent));
    // These edits fire ModifiedEvent with no observer left attached.
    ctf->AddRGBPoint(10, 1, 1, 1);
    otf->AddPoint(10, 1);
    ctf->UnRegister(nullptr);
    otf->UnRegister(nullptr);
}

TEST(VolumeRendering, RegionOfInterestBindingFollowsTheBox)
{
    VolumeObject volume;
    volume.setImage(makeImage({4, 4, 4}));
    // Address of the volume's own bounds, compared later to show it is used again after unbinding.
    const double* own = volume.getBBX();
    SignalCount count(volume);

    auto* box = new BBX;
    const double centre[3] = {1, 1, 1};
    // Centre 1 with size 2 on each axis gives a minimum of 0, checked below.
    box->setPos(centre, 2, 2, 2);
    volume.setBBXObj(box);
    EXPECT_EQ(count.bbx.count(), 1);
    // While bound, the volume returns the box's own array, so the pointers are equal.
    EXPECT_EQ(volume.getBBX(), box->getBBX());
    EXPECT_EQ(volume.getBBX()[0], 0.0);

    volume.setBBXObj(box); // already bound
    EXPECT_EQ(count.bbx.count(), 1);

    // Translating by the centre vector moves the bound box, which re-emits through the volume.
    box->translate(centre); // an edit of the box re-emits
    EXPECT_EQ(count.bbx.count(), 2);

    delete box; // unbinds
    EXPECT_EQ(count.bbx.count(), 3);
    EXPECT_EQ(volume.getBBXObj(), nullptr);
    // After unbinding the volume falls back to its own bounds, whose minimum for the 4x4x4 image
    // is -0.5.
    EXPECT_EQ(volume.getBBX(), own);
    EXPECT_EQ(volume.getBBX()[0], -0.5);
    // Binding, editing and losing the box never touch the modified or rendering signals.
    EXPECT_EQ(count.modified.count(), 0);
    EXPECT_EQ(count.rendering.count(), 0);
}

TEST(VolumeRendering, RebindingDisconnectsTheOldBox)
{
    VolumeObject volume;
    BBX first, second;
    volume.setBBXObj(&first);
    volume.setBBXObj(&second);
    // Created after both binds, so the bind emissions are not counted.
    QSignalSpy bbx(&volume, &VolumeObject::bbxChanged);
    const double d[3] = {1, 0, 0};
    // The first box was disconnected by rebinding, so its edit reaches nothing.
    first.translate(d);
    EXPECT_EQ(bbx.count(), 0);
    second.translate(d);
    EXPECT_EQ(bbx.count(), 1);
    // Unbinding with nullptr emits once more.
    volume.setBBXObj(nullptr);
    EXPECT_EQ(bbx.count(), 2);
}

TEST(VolumeRendering, DestroyingTheVolumeUnbindsItsBox)
{
    // The box outlives the volume, so the volume must disconnect itself when destroyed.
    BBX box;
    int changes = 0;
    {
        VolumeObject volume;
        volume.setBBXObj(&box);
        // Connected after binding, so the one change counted comes from the volume's destruction.
        QObject::connect(&volume, &VolumeObject::bbxChanged, [&] { ++changes; });
    }
    EXPECT_EQ(changes, 1);
    const double d[3] = {1, 0, 0};
    box.translate(d); // nothing is connected to a gone volume
    EXPECT_EQ(changes, 1);
}
