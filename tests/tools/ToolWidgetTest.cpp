// The tool dialog base: the process-wide mask-label counter and the dialog's life span.
#include "tools/ToolWidget.h"
#include "support/FreshProcess.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/images/VolumeObject.h"
#include "shell/FormWheelGuard.h"
#include "tools/ModelTool.h"
#include "tools/segmentation/EditTool.h"
#include "tools/segmentation/MarkEditTool.h"
#include "tools/segmentation/MaskOpTool.h"
#include "tools/segmentation/MorphologyTool.h"
#include "tools/segmentation/RegionTool.h"
#include "tools/segmentation/ThresholdingTool.h"
#include "tools/volume/SubtractTool.h"
#include "views/GLContextWnd.h"
#include "views/editors/NodeSelector.h"

#include <itkImage.h>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <vector>

// The counter starts at 0 per process, whatever order the tests run in.
TEST(ToolWidgetLabels, FirstLabelOfTheProcessIsOneAndLabelsCountUp)
{
    tarvex::test::expectInFreshProcess([] {
        const int before = ToolWidget::cInd;
        const int first = ToolWidget::generateNextLabel();
        const int second = ToolWidget::generateNextLabel();
        std::fprintf(stderr, "counter %d, labels %d and %d, counter %d\n", before, first, second, ToolWidget::cInd);
        return before == 0 && first == 1 && second == 2 && ToolWidget::cInd == 2;
    });
}

TEST(ToolWidget, ClosingTheDialogDeletesItAndItKeepsItsMode)
{
    QPointer<ToolWidget> tool = new ToolWidget(nullptr, ToolWidget::ROIMode);
    EXPECT_EQ(tool->getInteractionMode(), 3);
    tool->show();
    tool->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tool.isNull());
}

namespace {

// The one subclass of the model dialog: counts the work Ok asks for, and whether the dialog
// was still open (not yet accepted) when it ran.
class CountingModelTool : public ModelTool
{
public:
    CountingModelTool()
        : ModelTool(nullptr, nullptr)
    { }
    int runs = 0;
    int resultDuringRun = -1;

protected:
    void applyToModel() override
    {
        ++runs;
        resultDuringRun = result();
    }
};

} // namespace

TEST(ModelTool, OkRunsTheWorkOnceThenAcceptsAndCancelRunsNothing)
{
    const struct
    {
        const char* name;
        QDialogButtonBox::StandardButton button;
        int runs;
        int result;
    } rows[] = {
        {"Ok", QDialogButtonBox::Ok, 1, QDialog::Accepted},
        {"Cancel", QDialogButtonBox::Cancel, 0, QDialog::Rejected},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CountingModelTool tool;
        tool.setResult(-7);
        EXPECT_EQ(tool.getModel(), nullptr);
        QSignalSpy accepted(&tool, &QDialog::accepted);
        QSignalSpy rejected(&tool, &QDialog::rejected);
        tool.show();
        tool.getButtonBox()->button(r.button)->click();
        EXPECT_EQ(tool.runs, r.runs);
        if (r.runs) {
            EXPECT_EQ(tool.resultDuringRun, -7); // the work runs before the dialog is accepted
        }
        EXPECT_EQ(tool.result(), r.result);
        EXPECT_EQ(accepted.count(), r.result == QDialog::Accepted ? 1 : 0);
        EXPECT_EQ(rejected.count(), r.result == QDialog::Rejected ? 1 : 0);
        EXPECT_FALSE(tool.isVisible());
    }
}

// Without a main window there is no view: every operation that needs one does nothing, and
// a brush tool still publishes its brush while it owns it.
TEST(SegmentationToolsWithoutHost, OperationsDoNothingAndTheBrushGoesWithItsOwner)
{
    const int label = ToolWidget::cInd;
    const int pick[3] = {1, 2, 3};
    {
        ThresholdingTool t;
        t.accept();
        RegionTool r;
        r.onPicking(pick);
        MorphologyTool m;
        m.onPicking(pick);
        m.apply();
        MaskOpTool o;
        o.apply();
        o.onCurrentViewChanged(nullptr);
    }
    EXPECT_EQ(ToolWidget::cInd, label);

    auto* edit = new EditTool;
    EXPECT_EQ(edit->getLabel(), 0);
    EXPECT_EQ(ToolWidget::cInd, label);
    EXPECT_EQ(GLContextWnd::toolBrush().tool, BrushTool::Mask);
    auto* mark = new MarkEditTool; // replaces the edit tool, which goes afterwards
    delete edit;
    EXPECT_EQ(GLContextWnd::toolBrush().tool, BrushTool::Mark);
    EXPECT_EQ(ToolWidget::viewStateOwner(ToolWidget::ViewState::Brush), mark);
    delete mark;
    EXPECT_EQ(GLContextWnd::toolBrush().tool, BrushTool::None);
    EXPECT_EQ(ToolWidget::viewStateOwner(ToolWidget::ViewState::Brush), nullptr);
}

namespace {

// One notch of the wheel over `box`, sent through the application as Qt delivers it.
void wheel(QWidget* box)
{
    QWheelEvent up(
        QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box, &up);
}

QString overrideShape()
{
    const QCursor* c = QApplication::overrideCursor();
    return c ? QString::number(c->shape()) : QStringLiteral("none");
}

VolumeObject* addVolume(Scene& scene, const char* name, unsigned slices)
{
    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{4, 4, slices}});
    image->Allocate(true);
    auto* v = new VolumeObject;
    v->setImage(image);
    v->setName(name);
    scene.addVolume(v);
    return v;
}

} // namespace

// The wheel over a tool's spin box or combo box changes nothing once the application's guard
// is in (the application object installs one); without it the same wheel would step them.
TEST(ToolForms, TheWheelLeavesSpinAndComboBoxesAlone)
{
    Scene scene;
    addVolume(scene, "A", 4);
    addVolume(scene, "B", 4);
    MorphologyTool morphology;
    MaskOpTool maskOp;
    SubtractTool subtract;
    auto* radius = morphology.findChild<QSpinBox*>(QStringLiteral("spinBox_radius"));
    auto* operation = maskOp.findChild<QComboBox*>(QStringLiteral("comboBox"));
    QComboBox* from = subtract.fromSelector()->comboBox();
    ASSERT_TRUE(radius && operation && from);
    radius->setValue(2);
    operation->setCurrentIndex(1);
    from->setCurrentIndex(1);
    const auto values = [&] {
        return std::vector<int> {radius->value(), operation->currentIndex(), from->currentIndex()};
    };
    const std::vector<int> before = values();

    {
        const FormWheelGuard guard;
        for (QWidget* box : std::initializer_list<QWidget*> {radius, operation, from})
            wheel(box);
        EXPECT_EQ(values(), before);
    }
    // The guard's end takes its filter away: the same wheels now step every box.
    for (QWidget* box : std::initializer_list<QWidget*> {radius, operation, from})
        wheel(box);
    const std::vector<int> after = values();
    for (size_t i = 0; i < after.size(); ++i)
        EXPECT_NE(after[i], before[i]) << "box " << i << " ignores the wheel by itself: the check above proves nothing";
}

// A long run shows the busy cursor and gives it back on every way out.
TEST(BusyCursor, ShowsWhileARunLastsAndGoesOnEveryWayOut)
{
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    const QString wait = QString::number(Qt::WaitCursor);
    {
        const ToolWidget::BusyCursor outer;
        EXPECT_EQ(overrideShape(), wait);
        {
            const ToolWidget::BusyCursor inner;
            EXPECT_EQ(overrideShape(), wait);
        }
        EXPECT_EQ(overrideShape(), wait) << "the inner guard took the outer one's cursor";
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);

    try {
        const ToolWidget::BusyCursor busy;
        throw std::runtime_error("filter failed");
    } catch (const std::runtime_error&) {
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }

    // A tool's Apply refused by the library: busy while it runs, the cursor back afterwards.
    Scene scene;
    SubtractTool tool;
    tool.fromSelector()->setCurrentNode(addVolume(scene, "four", 4));
    tool.subtractSelector()->setCurrentNode(addVolume(scene, "five", 5));
    QStringList atRefusal;
    const int watch = tarvex::log::subscribe([&](const QString& line) {
        if (line.contains(QStringLiteral("refused")))
            atRefusal << overrideShape();
    });
    tool.applyButton()->click();
    tarvex::log::unsubscribe(watch);
    EXPECT_EQ(atRefusal, QStringList {wait});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(scene.getVolumeCollection().size(), 2u);
}

// Subtraction's "From :" on A, "Subtract" on B: deleting A leaves "From :" on "None", so a
// later Apply subtracts nothing instead of working on B.
TEST(SubtractTool, DeletingTheChosenVolumeLeavesNoneAndApplyAddsNothing)
{
    Scene scene;
    VolumeObject* a = addVolume(scene, "A", 4);
    VolumeObject* b = addVolume(scene, "B", 4);
    SubtractTool tool;
    tool.fromSelector()->setCurrentNode(a);
    tool.subtractSelector()->setCurrentNode(b);
    scene.deleteVolume(a);
    EXPECT_EQ(tool.fromSelector()->getCurrentNode(), nullptr);
    EXPECT_EQ(tool.fromSelector()->comboBox()->currentText(), QStringLiteral("None"));
    EXPECT_EQ(tool.subtractSelector()->getCurrentNode(), b);
    tool.applyButton()->click();
    EXPECT_EQ(scene.getVolumeCollection().size(), 1u);
}

// The guard does not swallow the wheel: a real (spontaneous) wheel over a box still reaches the
// scroll area around the form, which scrolls, while the box keeps its value.
TEST(ToolForms, TheWheelOverABoxStillScrollsTheFormAroundIt)
{
    const FormWheelGuard guard;
    QScrollArea area;
    area.resize(200, 120);
    auto* form = new QWidget;
    form->setMinimumHeight(2000);
    auto* box = new QSpinBox(form);
    box->setGeometry(10, 10, 80, 24);
    box->setValue(5);
    area.setWidget(form);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    ASSERT_GT(area.verticalScrollBar()->maximum(), 0);
    ASSERT_EQ(area.verticalScrollBar()->value(), 0);

    QWheelEvent down(QPointF(20, 12), box->mapToGlobal(QPoint(20, 12)), QPoint(), QPoint(0, -120), Qt::NoButton,
        Qt::NoModifier, Qt::NoScrollPhase, false);
    // Delivered as QTest delivers real input: sendEvent would mark it synthetic, and Qt hands
    // only a real wheel on to the parents.
    QSpontaneKeyEvent::setSpontaneous(&down);
    QApplication::instance()->notify(box, &down);
    EXPECT_EQ(box->value(), 5);
    EXPECT_GT(area.verticalScrollBar()->value(), 0);
}
