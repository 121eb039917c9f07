// The segmentation tools hosted by the real main window on real GL views under Xvfb: opening
// through the tool actions, replacement and closing, the thresholding preview in the slice
// program and in the frames, picks from the views, the mask lists, and the brushes the views
// paint and mark with.
#define QTEST_QPA_MOUSE_HANDLING
#include "processing/SegmentationOracle.h"
#include "support/MouseMoves.h"
#include "support/ShownViews.h"

#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "tools/ToolWidget.h"
#include "tools/segmentation/EditTool.h"
#include "tools/segmentation/MarkEditTool.h"
#include "tools/segmentation/MaskOpTool.h"
#include "tools/segmentation/MorphologyTool.h"
#include "tools/segmentation/RegionTool.h"
#include "tools/segmentation/ThresholdingTool.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/editors/RangeSlider.h"
#include "views/panels/SliceViewer.h"

#include <itkImage.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTabWidget>
#include <QMouseEvent>
#include <QTest>

#include <Eigen/Dense>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <set>

namespace {

// Builds an nx×ny×nz short image whose voxel (i, j, k) holds f(i, j, k), with the caller's three
// spacings or 1 on each axis, and wraps it in a new VolumeObject; the origin stays at the ITK
// image's default of zero.
VolumeObject* makeVolume(
    int nx, int ny, int nz, const std::function<short(int, int, int)>& f, const double* spacing = nullptr)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{unsigned(nx), unsigned(ny), unsigned(nz)}};
    image->SetRegions(size);
    image->Allocate();
    const double one[3] = {1, 1, 1};
    image->SetSpacing(spacing ? spacing : one);
    // The index (k*ny + j)*nx + i follows ITK's buffer order, in which x varies fastest; for
    // example, in a 24×24×12 image voxel (1, 2, 0) sits at 2*24 + 1 = 49.
    short* p = image->GetBufferPointer();
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                p[(size_t(k) * ny + j) * nx + i] = f(i, j, k);
    auto* v = new VolumeObject;
    v->setImage(image);
    return v;
}

// Gives the mask the volume's region only, so that voxel indices match; spacing and origin stay at
// the image defaults. The voxels hold whatever f returns, independent of `label`.
VolumeMask* makeMask(VolumeObject* v, const std::function<short(int, int, int)>& f, short label)
{
    const VolumeImagePointer& src = v->getImage();
    auto image = VolumeImageType::New();
    image->SetRegions(src->GetLargestPossibleRegion());
    image->Allocate();
    const auto size = src->GetLargestPossibleRegion().GetSize();
    short* p = image->GetBufferPointer();
    for (unsigned k = 0; k < size[2]; ++k)
        for (unsigned j = 0; j < size[1]; ++j)
            for (unsigned i = 0; i < size[0]; ++i)
                p[(size_t(k) * size[1] + j) * size[0] + i] = f(int(i), int(j), int(k));
    auto* m = new VolumeMask;
    m->setMaskImage(image);
    // The label is set apart from the voxel values, so a mask may hold other values too; the
    // morphology test stores 2 and 5 under label 2.
    m->setLabel(label);
    return m;
}

// The tests index this vector as (k*ny + j)*nx + i, so they rely on it coming back in buffer
// order.
std::vector<short> voxels(const VolumeMask* m) { return segtest::voxels(m->getMaskImage()); }

// Shows the real main window at 1400×1000. `ok` is true only if that succeeded and the master
// view's shader program 1 became non-zero within qWaitFor's default timeout. Every test asserts
// `ok` before touching GL.
struct Fixture : tarvex::test::MainWindowUnderTest
{
    Fixture()
    {
        // Registering these pointer types lets signals carrying them be spied; QSignalSpy
        // arguments are read back with value<VolumeMask*>().
        qRegisterMetaType<VolumeMask*>("VolumeMask*");
        qRegisterMetaType<const int*>("const int*");
        ok = MainWindowUnderTest::show(1400, 1000, true) &&
             QTest::qWaitFor([this] { return master()->getShaderProgram(1) != 0; });
    }
    GLContextWnd* master() const { return gui->getMasterGLWnd(); }
    // `o` picks one of the three slice panels; the tests use 2 as the axial view.
    GLSliceWnd* slice(int o) const { return gui->getSliceView(o)->getImageView(); }
    ToolWidget* open(const char* action)
    {
        // Triggering the action is all that opening takes; the result is whatever tool the window
        // holds afterwards, which callers check for the expected class.
        gui->getAction(action)->trigger();
        return gui->getToolWidget();
    }
    // Closes the open tool as its close button does and lets it go.
    void closeTool()
    {
        if (ToolWidget* t = gui->getToolWidget()) {
            // Flushing posted DeferredDelete events makes any deleteLater issued during close take
            // effect now, so callers see the tool gone from getToolWidget and findChildren at
            // once.
            t->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    // Adds the volume to the scene; the views make it current.
    VolumeObject* show(VolumeObject* v)
    {
        scene->addVolume(v);
        // Processing events lets the views react to the add before callers assert which volume is
        // current.
        QCoreApplication::processEvents();
        return v;
    }
    // isThresholding (location 5) and thr (location 6) of the slice-image program.
    void readPreview(int& on, std::array<int, 3>& thr)
    {
        // glGetUniformiv needs a current context; `thr` receives three ints, which the tests
        // compare with low, high and label.
        master()->makeCurrent();
        QOpenGLFunctions* gl = QOpenGLContext::currentContext()->functions();
        const GLuint program = master()->getShaderProgram(1);
        gl->glGetUniformiv(program, 5, &on);
        gl->glGetUniformiv(program, 6, thr.data());
        master()->doneCurrent();
    }
    bool ok = false;
};

// ---- life cycle ------------------------------------------------------------------------

TEST(SegmentationTools, EachActionOpensItsToolInItsMode)
{
    // Each row names an action, the tool class and interaction mode it must produce, and the
    // window title; the subtraction tool is expected to have an empty title.
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    const struct
    {
        const char* action;
        const char* className;
        int mode;
        const char* title;
    } rows[] = {
        {"actionThresholding", "ThresholdingTool", 1, "Threshold Tool"},
        {"actionRegion", "RegionTool", 1, "RegionTool"},
        {"actionFillHole", "MorphologyTool", 1, "MorphologyTool"},
        {"actionMaskOp", "MaskOpTool", 1, "MaskOpTool"},
        {"actionEdit", "EditTool", 7, "EditTool"},
        {"actionMark", "MarkEditTool", 8, "MarkEditTool"},
        {"actionFlip", "FlipTool", 1, "FlipTool"},
        {"actionPermutation", "PermutationTool", 1, "PermutationTool"},
        {"actionSubtraction", "SubtractTool", 1, ""},
        {"actionSmoothing", "SmoothingTool", 1, "SmoothingTool"},
        {"actionSphere", "GeometryTool", 5, "GeometryTool"},
        {"actionMirror", "MirrorTool", 1, "MirrorTool"},
    };
    // For every row, opening must give an enabled action, a non-modal visible tool parented to the
    // window, and the row's mode; closing must leave no tool and NormalMode, so the next row
    // starts from the same state.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.action);
        QAction* action = f.gui->getAction(r.action);
        ASSERT_TRUE(action);
        EXPECT_TRUE(action->isEnabled());
        // The tooltip may only be empty or equal the action's text.
        EXPECT_TRUE(action->toolTip().isEmpty() || action->toolTip() == action->text());
        ToolWidget* tool = f.open(r.action);
        ASSERT_TRUE(tool);
        EXPECT_STREQ(tool->metaObject()->className(), r.className);
        EXPECT_EQ(tool->getInteractionMode(), r.mode);
        EXPECT_EQ(int(f.gui->getInteractionMode()), r.mode);
        EXPECT_EQ(tool->windowTitle(), QString::fromLatin1(r.title));
        EXPECT_FALSE(tool->isModal());
        EXPECT_TRUE(tool->isVisible());
        EXPECT_EQ(tool->parent(), f.gui.get());
        f.closeTool();
        EXPECT_EQ(f.gui->getToolWidget(), nullptr);
        EXPECT_EQ(f.gui->getInteractionMode(), TarvexGUI::NormalMode);
    }
}

// Walks a fixed sequence of opens, mode switches and closes. After each step it checks which tool
// class remains, that at most one ToolWidget child exists, the mode, whether the previous tool was
// destroyed, uniform 5 and the shared brush's tool.
TEST(SegmentationTools, ReplacingSwitchingModesAndClosingKeepOneToolAndItsViewState)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    TarvexGUI* gui = f.gui.get();
    enum Kind
    {
        Open,
        Mode,
        Close
    };
    // The steps depend on their order: each one's expectations assume the state left by the one
    // before it.
    const struct Step
    {
        const char* name;
        Kind kind;
        const char* action;
        // A null `openClass` means no tool may remain; `oldDeleted` asks that the tool open before
        // the step be destroyed exactly once.
        const char* openClass; // null: no tool open afterwards
        int mode;
        bool oldDeleted;
        int preview; // uniform 5 afterwards
        BrushTool brush;
    } steps[] = {
        {"Thresholding", Open, "actionThresholding", "ThresholdingTool", 1, false, 1, BrushTool::None},
        {"Thresholding over Thresholding keeps the preview", Open, "actionThresholding", "ThresholdingTool", 1, true, 1,
            BrushTool::None},
        {"the line mode keeps Thresholding", Mode, "actionLine", "ThresholdingTool", 2, false, 1, BrushTool::None},
        {"closing a normal-mode tool after a mode switch", Close, nullptr, nullptr, 1, true, 0, BrushTool::None},
        {"Edit", Open, "actionEdit", "EditTool", 7, false, 0, BrushTool::Mask},
        {"Edit over Edit keeps the brush", Open, "actionEdit", "EditTool", 7, true, 0, BrushTool::Mask},
        {"the line mode closes Edit", Mode, "actionLine", nullptr, 2, true, 0, BrushTool::None},
        {"Mark", Open, "actionMark", "MarkEditTool", 8, false, 0, BrushTool::Mark},
        {"Mark over Mark keeps the brush", Open, "actionMark", "MarkEditTool", 8, true, 0, BrushTool::Mark},
        {"Edit over Mark takes the brush", Open, "actionEdit", "EditTool", 7, true, 0, BrushTool::Mask},
        {"Thresholding over Edit drops the brush", Open, "actionThresholding", "ThresholdingTool", 1, true, 1,
            BrushTool::None},
        {"Region over Thresholding ends the preview", Open, "actionRegion", "RegionTool", 1, true, 0, BrushTool::None},
        {"Esc keeps a normal-mode tool", Mode, "actionCursor", "RegionTool", 1, false, 0, BrushTool::None},
        {"closing", Close, nullptr, nullptr, 1, true, 0, BrushTool::None},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // QPointer goes null if the tool dies. The spy is attached before the action runs, so a
        // destruction during the trigger is counted.
        QPointer<ToolWidget> before = gui->getToolWidget();
        std::unique_ptr<QSignalSpy> destroyed;
        if (before)
            destroyed = std::make_unique<QSignalSpy>(before.data(), &QObject::destroyed);
        switch (s.kind) {
        case Open:
        case Mode:
            gui->getAction(s.action)->trigger();
            break;
        case Close:
            // A Close step needs a tool to close; the assertion ends the test otherwise.
            ASSERT_TRUE(before);
            f.closeTool();
            break;
        }
        // Replaced tools may be deleted later; flushing here makes the destroyed count and the
        // children list final before the checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        if (s.openClass) {
            ASSERT_TRUE(gui->getToolWidget());
            EXPECT_STREQ(gui->getToolWidget()->metaObject()->className(), s.openClass);
            EXPECT_EQ(gui->findChildren<ToolWidget*>().size(), 1);
        } else {
            EXPECT_EQ(gui->getToolWidget(), nullptr);
            EXPECT_TRUE(gui->findChildren<ToolWidget*>().isEmpty());
        }
        EXPECT_EQ(int(gui->getInteractionMode()), s.mode);
        // With no tool before the step there is no spy, so such steps must expect oldDeleted
        // false, as the first Edit and Mark steps do.
        EXPECT_EQ(destroyed ? destroyed->count() : 0, s.oldDeleted ? 1 : 0);
        int on = -1;
        std::array<int, 3> thr {};
        f.readPreview(on, thr);
        EXPECT_EQ(on, s.preview);
        EXPECT_EQ(GLContextWnd::toolBrush().tool, s.brush);
    }
}

// ---- thresholding ---------------------------------------------------------------------

// RGB of pixel (x, y) of a fresh frame of `view`, 0..1.
Eigen::Vector3d pixel(GLContextWnd* view, QPoint p)
{
    // The image comes from a newly drawn frame, so the colour reflects the state set just before
    // the call; QColor's F accessors give channels in 0..1.
    const QImage image = view->grabFramebuffer();
    const QColor c = image.pixelColor(p);
    return {c.redF(), c.greenF(), c.blueF()};
}

Eigen::Vector3d labelColour(GLContextWnd* master, int label)
{
    // The colour is read with the master's context current and widened to doubles for comparison
    // with pixel().
    float rgb[3];
    master->makeCurrent();
    master->getLabelColor(label, rgb);
    master->doneCurrent();
    return {rgb[0], rgb[1], rgb[2]};
}

TEST(SegmentationTools, ThresholdPreviewFollowsTheValuesAndEndsWithTheTool)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    // 1000 everywhere but a border of -1000: the view centre lies in range.
    VolumeObject* v = f.show(makeVolume(
        24, 24, 12, [](int i, int j, int) -> short { return i >= 4 && i < 20 && j >= 4 && j < 20 ? 1000 : -1000; }));
    // show() must have made the new volume current before the tool opens, since the tool's preview
    // works on it.
    ASSERT_EQ(f.master()->getCurrentVolume(), v);

    auto* tool = qobject_cast<ThresholdingTool*>(f.open("actionThresholding"));
    ASSERT_TRUE(tool);
    QSpinBox* low = tool->findChild<QSpinBox*>("spinBoxL");
    QSpinBox* high = tool->findChild<QSpinBox*>("spinBoxH");
    auto* slider = tool->findChild<RangeSlider*>("rangeSlider");
    ASSERT_TRUE(low && high && slider);
    // Defaults: the slider spans -3000..3000 with the range 330..3000, while the spin boxes accept
    // up to 30000, wider than the slider.
    EXPECT_EQ(slider->GetMinimun(), -3000);
    EXPECT_EQ(slider->GetMaximun(), 3000);
    EXPECT_EQ(slider->GetLowerValue(), 330);
    EXPECT_EQ(slider->GetUpperValue(), 3000);
    EXPECT_EQ(low->minimum(), -3000);
    EXPECT_EQ(low->maximum(), 30000);

    int on = 0;
    std::array<int, 3> thr {};
    f.readPreview(on, thr);
    EXPECT_EQ(on, 1);
    // While the tool is open the preview is on, with the slider's range and the label after
    // ToolWidget::cInd.
    EXPECT_EQ(thr, (std::array<int, 3> {330, 3000, ToolWidget::cInd + 1}));

    // Typing 5000 into the upper box: the slider stops at its end, the preview takes 5000.
    high->selectAll();
    // 5000 lies beyond the slider's 3000, so the slider clamps while the box and the preview keep
    // the typed value.
    QTest::keyClicks(high, "5000");
    EXPECT_EQ(high->value(), 5000);
    EXPECT_EQ(slider->GetUpperValue(), 3000);
    f.readPreview(on, thr);
    EXPECT_EQ(thr[1], 5000);

    // A drag of the lower handle: the box follows and the preview with it. The handle's
    // centre is where the slider draws it (an 11-pixel square at the value's fraction).
    ASSERT_TRUE(QTest::qWaitForWindowExposed(tool));
    // 24 pixels of the width are taken off for the ends, leaving the track; 330 sits at
    // (330+3000)/6000 = 0.555 of it. For a 324-pixel slider: 300*0.555 = 166.5, +1 gives int 167,
    // +5 centres on the 11-pixel square at 172.
    const int handle = int(double(slider->width() - 24) * (330.0 + 3000.0) / 6000.0 + 1) + 5;
    const QPoint grab(handle, slider->height() / 2);
    QTest::mousePress(slider, Qt::LeftButton, Qt::NoModifier, grab);
    // A 10-pixel drag to the right must raise the lower value while keeping it below 1000.
    tarvex::test::moveMouse(slider, grab + QPoint(10, 0), Qt::LeftButton);
    QTest::mouseRelease(slider, Qt::LeftButton, Qt::NoModifier, grab + QPoint(10, 0));
    const int dragged = slider->GetLowerValue();
    EXPECT_GT(dragged, 330);
    ASSERT_LT(dragged, 1000); // the probe voxel below stays in range
    EXPECT_EQ(low->value(), dragged);
    f.readPreview(on, thr);
    EXPECT_EQ(thr[0], dragged);

    // The tint in a slice frame, at a voxel in range away from the cursor's lines.
    GLSliceWnd* axial = f.slice(2);
    // Projects the world point (8.3, 9.6, current slice) through the camera to normalised
    // coordinates and then to widget pixels, flipping y. The point lies inside the 1000-valued
    // square (4..19) and off whole voxel positions.
    const Eigen::Vector4d c =
        axial->getCamera().getCameraMatrix() * Eigen::Vector4d(8.3, 9.6, axial->getCurrentSlice(), 1);
    const QPoint centre(int((c.x() / c.w() + 1) / 2 * axial->width()), int((1 - c.y() / c.w()) / 2 * axial->height()));
    const int next = ToolWidget::cInd + 1;
    // Sampled while the preview range [dragged, 5000] covers the voxel's 1000, so this pixel
    // carries the tint.
    const Eigen::Vector3d tinted = pixel(axial, centre);

    // Ok makes a mask and keeps the dialog; the preview keeps the label just used.
    QSignalSpy added(v, &VolumeObject::maskAdd);
    // Ok must add exactly one mask labelled `next`, advance ToolWidget::cInd to it and leave the
    // dialog open and current.
    tool->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok)->click();
    ASSERT_EQ(added.count(), 1);
    auto* mask = added.at(0).at(0).value<VolumeMask*>();
    EXPECT_EQ(mask->getLabel(), next);
    EXPECT_EQ(ToolWidget::cInd, next);
    EXPECT_EQ(f.gui->getToolWidget(), tool);
    EXPECT_TRUE(tool->isVisible());
    f.readPreview(on, thr);
    EXPECT_EQ(thr[2], next);

    // Nothing in range: plain grey, and no mask overlay while the preview is on.
    low->setValue(3001);
    f.readPreview(on, thr);
    EXPECT_EQ(thr, (std::array<int, 3> {3001, 5000, next + 1}));
    // With nothing in range and the overlay hidden, this pixel is the untinted base; equal
    // channels within 0.01 show it is grey.
    const Eigen::Vector3d grey = pixel(axial, centre);
    EXPECT_NEAR(grey.x(), grey.y(), 0.01);
    EXPECT_NEAR(grey.y(), grey.z(), 0.01);
    // The tint is checked as a 60/40 blend of that grey with the label colour, within a relative
    // tolerance of 0.02.
    EXPECT_TRUE(tinted.isApprox(0.6 * grey + 0.4 * labelColour(f.master(), next), 0.02))
        << tinted.transpose() << " vs grey " << grey.transpose();

    // Closing ends the preview: the mask's overlay comes back.
    f.closeTool();
    // Once the tool is closed uniform 5 reads 0, the new mask stays current, and its overlay at
    // the same pixel must match the same 60/40 blend the preview used.
    f.readPreview(on, thr);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(f.master()->getCurrentMask(), mask);
    const Eigen::Vector3d overlay = pixel(axial, centre);
    EXPECT_TRUE(overlay.isApprox(0.6 * grey + 0.4 * labelColour(f.master(), next), 0.02)) << overlay.transpose();
}

TEST(SegmentationTools, ThresholdOkWithoutVolumeDoesNothing)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    auto* tool = qobject_cast<ThresholdingTool*>(f.open("actionThresholding"));
    ASSERT_TRUE(tool);
    // With no volume, accept must neither use up a label nor close the tool.
    const int label = ToolWidget::cInd;
    tool->accept();
    EXPECT_EQ(ToolWidget::cInd, label);
    EXPECT_EQ(f.gui->getToolWidget(), tool);
}

// ---- region --------------------------------------------------------------------------

// Label 3 in two pieces on every slice (a big square round the centre and a bar apart from
// it), label 5 beside the square; nothing on slice 0.
short regionPhantom(int i, int j, int k)
{
    // The pieces are kept apart by one-voxel gaps (column 4 between bar and square, column 15
    // between square and the label-5 block), so 4-connected growth from one never reaches another.
    if (k == 0)
        return 0;
    if (i >= 5 && i <= 14 && j >= 5 && j <= 14)
        return 3;
    if (i >= 1 && i <= 3 && j >= 2 && j <= 17)
        return 3;
    if (i >= 16 && i <= 18 && j >= 5 && j <= 14)
        return 5;
    return 0;
}

TEST(SegmentationTools, RegionPicksFromTheViews)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    // A uniform volume of 100, 20×20×9, under a mask built from the phantom and labelled 3.
    VolumeObject* v = f.show(makeVolume(20, 20, 9, [](int, int, int) -> short { return 100; }));
    VolumeMask* m = makeMask(v, regionPhantom, 3);
    v->addMask(m);
    ASSERT_EQ(f.master()->getCurrentMask(), m);
    auto* tool = qobject_cast<RegionTool*>(f.open("actionRegion"));
    ASSERT_TRUE(tool);
    EXPECT_TRUE(tool->findChild<QRadioButton*>("radioButton_2d")->isChecked());
    const std::vector<short> original = voxels(m);

    // Nothing: background, "2D" from the 3-D view, no mask. No label is used.
    const int label = ToolWidget::cInd;
    // (0, 0, 4) lies outside every piece, so this pick must change nothing.
    const int background[3] = {0, 0, 4};
    tool->onPicking(background);
    const double inSquare[3] = {10, 10, 4};
    f.master()->setCursorPos(inSquare); // the 3-D view emits the pick
    EXPECT_EQ(voxels(m), original);
    EXPECT_EQ(ToolWidget::cInd, label);

    // A click in the axial view in "2D": the voxel under the cursor is in the square.
    GLSliceWnd* axial = f.slice(2);
    const int s = axial->getCurrentSlice();
    ASSERT_GT(s, 0);
    QSignalSpy picked(axial, &GLContextWnd::selectVoxel);
    axial->grabFramebuffer();
    QTest::mouseClick(axial, Qt::LeftButton, Qt::NoModifier, QPoint(axial->width() / 2, axial->height() / 2));
    ASSERT_EQ(picked.count(), 1);
    const double* cursor = f.scene->getCurosr3D()->getPosition();
    // With spacing 1 and origin 0, the rounded world cursor is the voxel index under the click.
    const int ci = int(std::lround(cursor[0])), cj = int(std::lround(cursor[1]));
    ASSERT_EQ(regionPhantom(ci, cj, s), 3) << ci << " " << cj;
    // Slice s keeps only the square (scipy, 4-connected); other slices are untouched.
    std::vector<short> sliceValues(original.begin() + s * 400, original.begin() + (s + 1) * 400);
    // The oracle runs the 2-D region keep on that slice from seed (ci, cj); an empty result means
    // the oracle gave nothing, so the test stops there.
    const std::vector<short> expected =
        segtest::oracle("region2d", sliceValues, 20, 20, 1, {QString::number(ci), QString::number(cj)});
    ASSERT_FALSE(expected.empty());
    const std::vector<short> after = voxels(m);
    EXPECT_EQ(std::vector<short>(after.begin() + s * 400, after.begin() + (s + 1) * 400), expected);
    // Every voxel off slice s must keep its original value.
    for (size_t n = 0; n < after.size(); ++n) {
        if (int(n / 400) != s) {
            ASSERT_EQ(after[n], original[n]) << n;
        }
    }
    // A 2-D run edits the current mask in place: no label is used and the mask stays labelled 3.
    EXPECT_EQ(ToolWidget::cInd, label);
    EXPECT_EQ(m->getLabel(), 3);

    // "3D" on the bar above slice s (the "2D" run cut the bar there): a new mask with a new
    // label holding that part of the bar only.
    ASSERT_LT(s, 7);
    tool->findChild<QRadioButton*>("radioButton_3d")->setChecked(true);
    QSignalSpy added(v, &VolumeObject::maskAdd);
    const int bar[3] = {2, 9, 7};
    tool->onPicking(bar);
    ASSERT_EQ(added.count(), 1);
    auto* region = added.at(0).at(0).value<VolumeMask*>();
    EXPECT_EQ(region->getLabel(), label + 1);
    EXPECT_EQ(f.master()->getCurrentMask(), region);
    const std::vector<short> values = voxels(region);
    for (int k = 0; k < 9; ++k)
        for (int j = 0; j < 20; ++j)
            for (int i = 0; i < 20; ++i) {
                // Only bar voxels above s are expected: on slice s the bar was cleared, which cuts
                // the path down, and slice 0 holds nothing. Those voxels carry the new label,
                // everything else 0.
                const bool inBar = k > s && i >= 1 && i <= 3 && j >= 2 && j <= 17;
                ASSERT_EQ(values[size_t(k * 400 + j * 20 + i)], inBar ? label + 1 : 0) << i << j << k;
            }

    // Without a current mask nothing happens.
    f.master()->setCurrentVolume(v);
    ASSERT_EQ(f.master()->getCurrentMask(), nullptr);
    tool->onPicking(bar);
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(ToolWidget::cInd, label + 1);
}

// ---- morphology ------------------------------------------------------------------------

TEST(SegmentationTools, MorphologyFollowsPicksAndAddsItsResult)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    // A 16³ zero volume with a 5³ block labelled 2 at 4..8 and one voxel of 5 touching its +x
    // face.
    VolumeObject* v = f.show(makeVolume(16, 16, 16, [](int, int, int) -> short { return 0; }));
    VolumeMask* m = makeMask(
        v,
        [](int i, int j, int k) -> short {
            if (i >= 4 && i <= 8 && j >= 4 && j <= 8 && k >= 4 && k <= 8)
                return 2;
            return i == 9 && j == 6 && k == 6 ? 5 : 0; // right beside the block
        },
        2);
    v->addMask(m);
    auto* tool = qobject_cast<MorphologyTool*>(f.open("actionFillHole"));
    ASSERT_TRUE(tool);
    QSpinBox* fg = tool->findChild<QSpinBox*>("spinBox");
    // The foreground box starts at the mask's label 2, with radius 1 and dilation chosen.
    EXPECT_EQ(fg->value(), 2);
    EXPECT_EQ(fg->maximum(), 1000);
    EXPECT_EQ(tool->findChild<QSpinBox*>("spinBox_radius")->value(), 1);
    EXPECT_TRUE(tool->findChild<QRadioButton*>("radioButton_dilate")->isChecked());

    const struct
    {
        const char* name;
        std::array<double, 3> at;
        int shown;
    } picks[] = {{"on label 5", {9, 6, 6}, 5}, {"on background shows 1", {1, 1, 1}, 1}, {"on label 2", {6, 6, 6}, 2}};
    for (const auto& p : picks) {
        SCOPED_TRACE(p.name);
        f.master()->setCursorPos(p.at.data());
        EXPECT_EQ(fg->value(), p.shown);
    }

    const std::vector<short> source = voxels(m);
    QSignalSpy added(v, &VolumeObject::maskAdd);
    // The button runs the operation with foreground 2, radius 1 and dilation, adding the result as
    // a new mask and leaving the source unchanged.
    tool->findChild<QPushButton*>("pushButton")->click();
    ASSERT_EQ(added.count(), 1);
    auto* result = added.at(0).at(0).value<VolumeMask*>();
    EXPECT_EQ(result->getLabel(), 2);
    EXPECT_EQ(f.master()->getCurrentMask(), result);
    EXPECT_EQ(voxels(m), source);
    // (3, 3, 3) is diagonal to the block's corner (4, 4, 4) at distance √3 ≈ 1.73, beyond radius
    // 1, while (3, 6, 6) is one step from the face.
    EXPECT_EQ(result->getVoxelLabel(9, 6, 6), 5); // dilation grows into background only
    EXPECT_EQ(result->getVoxelLabel(3, 6, 6), 2);
    EXPECT_EQ(result->getVoxelLabel(3, 3, 3), 0); // beyond the ball's reach of the corner

    // No current mask: nothing.
    f.master()->setCurrentVolume(v);
    tool->apply();
    EXPECT_EQ(added.count(), 1);
}

// ---- mask operation --------------------------------------------------------------------

QStringList items(const QComboBox* box)
{
    // Collects the item texts in their listed order so that lists can be compared whole.
    QStringList out;
    for (int n = 0; n < box->count(); ++n)
        out << box->itemText(n);
    return out;
}

TEST(SegmentationTools, MaskOpListsFollowTheVolumeAndCombine)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    // With no volume the tool is opened, applied with nothing to do and closed, so the next open
    // reads the volume added below.
    auto* empty = qobject_cast<MaskOpTool*>(f.open("actionMaskOp"));
    ASSERT_TRUE(empty);
    empty->apply(); // no volume, no masks: nothing
    f.closeTool();

    VolumeObject* v = f.show(makeVolume(10, 10, 4, [](int, int, int) -> short { return 0; }));
    // `a` covers i < 6 with 2 and `b` covers i ≥ 4 with 7, so they overlap at i = 4 and 5. Only
    // `a` is attached before the tool opens.
    VolumeMask* a = makeMask(
        v, [](int i, int, int) -> short { return i < 6 ? 2 : 0; }, 2);
    VolumeMask* b = makeMask(
        v, [](int i, int, int) -> short { return i >= 4 ? 7 : 0; }, 7);
    v->addMask(a);
    auto* tool = qobject_cast<MaskOpTool*>(f.open("actionMaskOp"));
    ASSERT_TRUE(tool);
    QComboBox* one = tool->findChild<QComboBox*>("comboBox_Mask1");
    QComboBox* two = tool->findChild<QComboBox*>("comboBox_Mask2");
    QComboBox* op = tool->findChild<QComboBox*>("comboBox");
    ASSERT_TRUE(one && two && op);
    EXPECT_EQ(items(op), (QStringList {"Union", "Intersect", "Subtract"}));
    const QString nameA = QString::fromUtf8(a->getName()), nameB = QString::fromUtf8(b->getName());
    EXPECT_EQ(items(one), QStringList {nameA});

    v->addMask(b); // an add is listed in both
    EXPECT_EQ(items(one), (QStringList {nameA, nameB}));
    EXPECT_EQ(items(two), (QStringList {nameA, nameB}));
    // Each item carries its mask's pointer as a qulonglong.
    EXPECT_EQ(one->itemData(1).value<qulonglong>(), qulonglong(reinterpret_cast<uintptr_t>(b)));

    // The same mask twice: nothing.
    QSignalSpy added(v, &VolumeObject::maskAdd);
    // Choosing the same mask on both sides must add nothing.
    one->setCurrentIndex(0);
    two->setCurrentIndex(0);
    tool->apply();
    EXPECT_EQ(added.count(), 0);

    // A choice by the user makes that mask current everywhere.
    ASSERT_EQ(f.master()->getCurrentMask(), b);
    QSignalSpy current(f.master(), &GLContextWnd::currentMaskChanged);
    // setCurrentIndex does not emit activated, so the signal is emitted by hand to act as a user's
    // choice, which must switch every view to `a`.
    one->setCurrentIndex(0);
    emit one->activated(0);
    EXPECT_EQ(f.master()->getCurrentMask(), a);
    for (int o = 0; o < 3; ++o)
        EXPECT_EQ(f.slice(o)->getCurrentMask(), a);

    // Union of 2 and 7: the result is listed at once and current.
    two->setCurrentIndex(1);
    op->setCurrentIndex(0);
    tool->findChild<QPushButton*>("pushButton")->click();
    ASSERT_EQ(added.count(), 1);
    auto* r = added.at(0).at(0).value<VolumeMask*>();
    EXPECT_EQ(r->getLabel(), 0);
    EXPECT_EQ(f.master()->getCurrentMask(), r);
    EXPECT_EQ(items(one).size(), 3);
    EXPECT_EQ(items(two).last(), QString::fromUtf8(r->getName()));
    // (5, 3, 1) is in both masks and comes out 2, `a`'s value; (8, 3, 1) is only in `b` and comes
    // out 7.
    EXPECT_EQ(r->getVoxelLabel(5, 3, 1), 2);
    EXPECT_EQ(r->getVoxelLabel(8, 3, 1), 7);

    // A delete leaves both lists; a new current volume empties them and lists its masks.
    v->removeMask(a);
    EXPECT_EQ(items(one), (QStringList {nameB, QString::fromUtf8(r->getName())}));
    EXPECT_EQ(items(two), items(one));
    // Making `w` current replaces the lists with its masks, none yet.
    VolumeObject* w = f.show(makeVolume(6, 6, 3, [](int, int, int) -> short { return 0; }));
    ASSERT_EQ(f.master()->getCurrentVolume(), w);
    EXPECT_TRUE(items(one).isEmpty());
    VolumeMask* c = makeMask(
        w, [](int, int, int) -> short { return 1; }, 1);
    w->addMask(c);
    EXPECT_EQ(items(one), QStringList {QString::fromUtf8(c->getName())});
    // A mask added to the other volume becomes current, with its volume: the lists follow.
    VolumeMask* d = makeMask(
        v, [](int, int, int) -> short { return 4; }, 4);
    v->addMask(d);
    ASSERT_EQ(f.master()->getCurrentVolume(), v);
    EXPECT_EQ(items(two), (QStringList {nameB, QString::fromUtf8(r->getName()), QString::fromUtf8(d->getName())}));
    EXPECT_EQ(items(one), items(two));
    w->addMask(makeMask(
        w, [](int, int, int) -> short { return 2; }, 2)); // w is not followed now...
    EXPECT_EQ(f.master()->getCurrentVolume(), w);         // ...until it becomes current
    // The two items are `c` and the mask just added to `w`.
    EXPECT_EQ(items(one).size(), 2);
}

// Mask names are shown as the log shows them, whether listed when the tool opens or added
// later: a newline must not split an item and an escape byte must not vanish.
TEST(SegmentationTools, MaskOpListsShowNamesWithTheLogsMarks)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    VolumeObject* v = f.show(makeVolume(6, 6, 3, [](int, int, int) -> short { return 0; }));
    VolumeMask* a = makeMask(
        v, [](int, int, int) -> short { return 1; }, 1);
    // The name holds a newline and an escape sequence.
    a->setName("liver\nsegment 2\x1b[31m");
    v->addMask(a);
    auto* tool = qobject_cast<MaskOpTool*>(f.open("actionMaskOp"));
    ASSERT_TRUE(tool);
    VolumeMask* b = makeMask(
        v, [](int, int, int) -> short { return 2; }, 2);
    // This name holds UTF-8 accented letters, a tab and a bell byte, and is added after the tool
    // opened.
    b->setName("J\xc3\xa9r\xc3\xb4me\ttab\x07");
    v->addMask(b);
    // Control bytes are expected as the literal backslash sequences in the raw strings, while the
    // accented letters stay as characters.
    const QStringList shown = {
        QStringLiteral(R"(liver\nsegment 2\x1b[31m)"), QString::fromUtf8(u8"Jérôme") + QStringLiteral(R"(\ttab\x07)")};
    for (const char* name : {"comboBox_Mask1", "comboBox_Mask2"}) {
        QComboBox* box = tool->findChild<QComboBox*>(name);
        ASSERT_TRUE(box) << name;
        EXPECT_EQ(items(box), shown) << name;
    }
}

// ---- the brushes -----------------------------------------------------------------------

TEST(SegmentationTools, EditMakesAMaskOnceAndPublishesEveryChange)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    // Without a volume: nothing, label 0.
    auto* bare = qobject_cast<EditTool*>(f.open("actionEdit"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->getLabel(), 0);
    EXPECT_EQ(GLContextWnd::toolBrush().mask.label, 0);
    f.closeTool();

    // Unequal spacing lets the test check that the new mask takes the volume's geometry.
    const double spacing[3] = {0.7, 0.9, 2.5};
    VolumeObject* v = f.show(makeVolume(
        12, 10, 6, [](int, int, int) -> short { return 50; }, spacing));
    QSignalSpy added(v, &VolumeObject::maskAdd);
    // Opening over a volume with no current mask must add exactly one all-zero mask labelled cInd
    // + 1, with the volume's spacing, origin and region, and make it current.
    const int label = ToolWidget::cInd;
    auto* tool = qobject_cast<EditTool*>(f.open("actionEdit"));
    ASSERT_TRUE(tool);
    ASSERT_EQ(added.count(), 1);
    auto* m = added.at(0).at(0).value<VolumeMask*>();
    EXPECT_EQ(m->getLabel(), label + 1);
    EXPECT_EQ(tool->getLabel(), label + 1);
    EXPECT_EQ(f.master()->getCurrentMask(), m);
    EXPECT_EQ(m->getMaskImage()->GetSpacing(), v->getImage()->GetSpacing());
    EXPECT_EQ(m->getMaskImage()->GetOrigin(), v->getImage()->GetOrigin());
    EXPECT_EQ(m->getMaskImage()->GetLargestPossibleRegion(), v->getImage()->GetLargestPossibleRegion());
    for (short value : voxels(m))
        ASSERT_EQ(value, 0);

    // Each widget reaches the views' brush at once.
    const ToolBrush& brush = GLContextWnd::toolBrush();
    EXPECT_EQ(brush.tool, BrushTool::Mask);
    EXPECT_EQ(brush.mask.shape, 0);
    EXPECT_EQ(brush.mask.sizeMm, 10.0);
    EXPECT_EQ(brush.mask.label, label + 1);
    EXPECT_FALSE(brush.mask.erase);
    tool->findChild<QComboBox*>("comboBox")->setCurrentIndex(1);
    EXPECT_EQ(brush.mask.shape, 1);
    tool->findChild<QDoubleSpinBox*>("doubleSpinBox")->setValue(4.5);
    EXPECT_EQ(brush.mask.sizeMm, 4.5);
    tool->findChild<QCheckBox*>("checkBox")->setChecked(true);
    EXPECT_TRUE(brush.mask.erase);
    // The label box changes the painted label only; the mask keeps its own.
    tool->findChild<QSpinBox*>("spinBox_label")->setValue(9);
    EXPECT_EQ(brush.mask.label, 9);
    EXPECT_EQ(m->getLabel(), label + 1); // the painted label is not the mask's label
    EXPECT_EQ(tool->getPaintingShape(), 1);
    EXPECT_EQ(tool->getPaintingSize(), 4.5);
    EXPECT_TRUE(tool->isErasing());

    // Opening it again over the mask creates nothing and shows the mask's label.
    auto* again = qobject_cast<EditTool*>(f.open("actionEdit"));
    ASSERT_TRUE(again);
    EXPECT_EQ(added.count(), 1);
    EXPECT_EQ(again->getLabel(), label + 1);
    EXPECT_EQ(ToolWidget::cInd, label + 1);
    EXPECT_EQ(GLContextWnd::toolBrush().mask.sizeMm, 10.0);
}

TEST(SegmentationTools, EditStrokeWritesTheScannedBrushVoxelsAndErasesThem)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    const int nx = 30, ny = 26, nz = 5;
    VolumeObject* v = f.show(makeVolume(nx, ny, nz, [](int, int, int) -> short { return 50; }));
    auto* tool = qobject_cast<EditTool*>(f.open("actionEdit"));
    ASSERT_TRUE(tool);
    VolumeMask* m = f.master()->getCurrentMask();
    ASSERT_TRUE(m);
    // Shape 1, size 6.5 and label 4; the scan below models the footprint of shape 1 as a disc of
    // diameter 6.5.
    tool->findChild<QComboBox*>("comboBox")->setCurrentIndex(1);
    tool->findChild<QDoubleSpinBox*>("doubleSpinBox")->setValue(6.5);
    tool->findChild<QSpinBox*>("spinBox_label")->setValue(4);

    GLSliceWnd* axial = f.slice(2);
    const int s = axial->getCurrentSlice();
    // The world point at the centre of a widget pixel, from the camera alone, on the slice.
    auto worldAt = [&](QPoint p) {
        // Unprojects the pixel's centre at normalised depth 0, then places it on slice s; world
        // coordinates equal voxel indices here.
        const Eigen::Matrix4d inv = axial->getCamera().getCameraMatrix().inverse();
        const double x = (p.x() + 0.5) / axial->width() * 2 - 1;
        const double y = 1 - (p.y() + 0.5) / axial->height() * 2;
        Eigen::Vector4d w = inv * Eigen::Vector4d(x, y, 0, 1);
        Eigen::Vector3d q = w.head<3>() / w.w();
        q.z() = s; // spacing 1, origin 0
        return q;
    };
    // The inverse of worldAt: a world point to the widget pixel containing it, flooring both axes.
    auto project = [&](const Eigen::Vector3d& q) {
        const Eigen::Vector4d c = axial->getCamera().getCameraMatrix() * q.homogeneous();
        return QPoint(int(std::floor((c.x() / c.w() + 1) / 2 * axial->width())),
            int(std::floor((1 - c.y() / c.w()) / 2 * axial->height())));
    };
    using Voxel = std::array<int, 3>;
    // Voxels of slice s whose centres lie within size/2 of q; distances are in voxel units because
    // the spacing is 1.
    auto scan = [&](const Eigen::Vector3d& q, double size) {
        std::set<Voxel> out;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                if ((Eigen::Vector3d(i, j, s) - q).norm() <= size / 2)
                    out.insert({i, j, s});
        return out;
    };
    // The voxels holding `label`; any other non-zero value adds the sentinel {-1, -1, -1}, so
    // stray values break the equality checks.
    auto painted = [&](short label) {
        std::set<Voxel> out;
        const std::vector<short> values = voxels(m);
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    if (values[size_t((k * ny + j) * nx + i)] == label)
                        out.insert({i, j, k});
                    else if (values[size_t((k * ny + j) * nx + i)] != 0)
                        out.insert({-1, -1, -1});
        return out;
    };
    const QPoint p1 = project({9.3, 8.6, double(s)});
    const QPoint p2 = project({19.4, 15.2, double(s)});
    // The expected set is the discs at the two ends only; the equality below requires the stroke
    // to paint exactly these voxels.
    std::set<Voxel> expected = scan(worldAt(p1), 6.5);
    for (const Voxel& vx : scan(worldAt(p2), 6.5))
        expected.insert(vx);
    // Each disc holds about π·3.25² ≈ 33 voxels and the ends are about 12 voxels apart, so more
    // than 40 shows two separate full discs.
    ASSERT_GT(expected.size(), 40u);

    // A frame is drawn between the events, as in the region test's click, before each press, move
    // and release.
    axial->grabFramebuffer();
    QTest::mousePress(axial, Qt::LeftButton, Qt::NoModifier, p1);
    axial->grabFramebuffer();
    tarvex::test::moveMouse(axial, p2, Qt::LeftButton);
    axial->grabFramebuffer();
    QTest::mouseRelease(axial, Qt::LeftButton, Qt::NoModifier, p2);
    EXPECT_EQ(painted(4), expected);

    // The same stroke with erasing on must clear every voxel labelled 4 and leave no other
    // non-zero value.
    tool->findChild<QCheckBox*>("checkBox")->setChecked(true);
    axial->grabFramebuffer();
    QTest::mousePress(axial, Qt::LeftButton, Qt::NoModifier, p1);
    axial->grabFramebuffer();
    tarvex::test::moveMouse(axial, p2, Qt::LeftButton);
    axial->grabFramebuffer();
    QTest::mouseRelease(axial, Qt::LeftButton, Qt::NoModifier, p2);
    EXPECT_TRUE(painted(4).empty());
    (void)v;
}

TEST(SegmentationTools, MarkBrushOutlineInTheThreeDimensionalView)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    auto* tool = qobject_cast<MarkEditTool*>(f.open("actionMark"));
    ASSERT_TRUE(tool);
    auto* shape = tool->findChild<QComboBox*>("comboBox");
    auto* size = tool->findChild<QDoubleSpinBox*>("doubleSpinBox");
    // The defaults: "Circle" maps to shape 1 and the size is a whole 200 pixels.
    EXPECT_EQ(shape->currentText(), "Circle");
    EXPECT_EQ(size->value(), 200.0);
    EXPECT_EQ(size->decimals(), 0);
    EXPECT_EQ(GLContextWnd::toolBrush().tool, BrushTool::Mark);
    EXPECT_EQ(GLContextWnd::toolBrush().mark.sizePx, 200);
    EXPECT_EQ(GLContextWnd::toolBrush().mark.shape, 1);

    GLContextWnd* view = f.master();
    // The view must exceed 320 pixels each way so that the outline, 100 pixels from the centre,
    // and the 3×3 samples around it fit.
    ASSERT_GT(view->width(), 320);
    ASSERT_GT(view->height(), 320);
    const QPoint at(view->width() / 2, view->height() / 2);
    // Accepts any of the 3×3 pixels around (x, y) with every channel above 240, allowing for the
    // outline landing a pixel off.
    auto white = [&](const QImage& img, int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const QRgb c = img.pixel(x + dx, y + dy);
                if (qRed(c) > 240 && qGreen(c) > 240 && qBlue(c) > 240)
                    return true;
            }
        return false;
    };
    auto hover = [&] { tarvex::test::moveMouse(view, at); };
    // The outline is drawn only after the view has seen the pointer enter and a move to the cursor
    // position.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(view, &enter);
    hover();
    QImage img = view->grabFramebuffer();
    // Circle of 200 px: its edge 100 px from the cursor, nothing at the box corner.
    EXPECT_TRUE(white(img, at.x() - 100, at.y()));
    EXPECT_TRUE(white(img, at.x() + 99, at.y()));
    EXPECT_TRUE(white(img, at.x(), at.y() - 100));
    EXPECT_TRUE(white(img, at.x() + 71, at.y() + 70)); // on the circle at 45 degrees
    EXPECT_FALSE(white(img, at.x() - 100, at.y() - 100));
    EXPECT_FALSE(white(img, at.x(), at.y()));

    // Index 0 is the square, whose outline now passes through the corner that the circle missed.
    shape->setCurrentIndex(0);
    EXPECT_EQ(GLContextWnd::toolBrush().mark.shape, 0);
    hover();
    img = view->grabFramebuffer();
    EXPECT_TRUE(white(img, at.x() - 100, at.y() - 100)); // the square's corner
    EXPECT_TRUE(white(img, at.x() - 100, at.y()));

    // After Leave the next frame must show no outline at either the corner or the edge.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(view, &leave);
    img = view->grabFramebuffer();
    EXPECT_FALSE(white(img, at.x() - 100, at.y() - 100));
    EXPECT_FALSE(white(img, at.x() - 100, at.y()));
}

} // namespace
