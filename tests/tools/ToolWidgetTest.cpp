// The tool dialog base: the process-wide mask-label counter and the dialog's life span.
#include "tools/ToolWidget.h"

#include <QApplication>
#include <QPointer>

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
    QPointer<ToolWidget> tool = new ToolWidget(nullptr, 3);
    EXPECT_EQ(tool->getInteractionMode(), 3);
    tool->show();
    tool->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(tool.isNull());
}
