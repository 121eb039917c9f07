// The tool dialog base: the process-wide mask-label counter and the dialog's life span.
#include "tools/ToolWidget.h"

#include "tools/ModelTool.h"
#include "tools/segmentation/EditTool.h"
#include "tools/segmentation/MarkEditTool.h"
#include "tools/segmentation/MaskOpTool.h"
#include "tools/segmentation/MorphologyTool.h"
#include "tools/segmentation/RegionTool.h"
#include "tools/segmentation/ThresholdingTool.h"
#include "views/GLContextWnd.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

// Must stay the first test of this program: the counter starts at 0 per process.
TEST(ToolWidgetLabels, FirstLabelOfTheProcessIsOneAndLabelsCountUp)
{
    EXPECT_EQ(ToolWidget::cInd, 0);
    EXPECT_EQ(ToolWidget::generateNextLabel(), 1);
    EXPECT_EQ(ToolWidget::generateNextLabel(), 2);
    EXPECT_EQ(ToolWidget::cInd, 2);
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
        if (r.runs)
            EXPECT_EQ(tool.resultDuringRun, -7); // the work runs before the dialog is accepted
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
