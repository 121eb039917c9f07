// The transfer-function editor on a volume's default functions and on small hand-made ones.
#include "ColorDialogAnswer.h"

#include "scene/images/VolumeObject.h"
#include "views/editors/TransferFuncWidget.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QCheckBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <vtkColorTransferFunction.h>
#include <vtkNew.h>
#include <vtkPiecewiseFunction.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

// vtkPiecewiseFunction::GetNodeValue fills x, opacity, midpoint and sharpness in that order. The
// array is zero-initialised, so any entry left unwritten stays 0.
std::array<double, 4> opacityNode(vtkPiecewiseFunction* f, int i)
{
    std::array<double, 4> n {};
    f->GetNodeValue(i, n.data());
    return n;
}

// A colour node has six values: x, red, green, blue, midpoint and sharpness. Index 0 is the grey
// value and index 4 the midpoint.
std::array<double, 6> colourNode(vtkColorTransferFunction* f, int i)
{
    std::array<double, 6> n {};
    f->GetNodeValue(i, n.data());
    return n;
}

// Each test gets a shown, exposed 456 by 300 editor, so the chart has real geometry for pixel
// mapping. The editor is attached to a fresh volume's default colour and opacity functions.
class TransferFunctionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        editor = std::make_unique<TransferFuncWidget>();
        editor->resize(456, 300);
        editor->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(editor.get()));
        volume = std::make_unique<VolumeObject>();
        ctf = volume->getCtf();
        otf = volume->getOtf();
        editor->setCtf(ctf);
        editor->setOtf(otf);
    }

    // The view pixel where chart value (x, y) is drawn.
    QPoint pixelOf(double x, double y)
    {
        // Maps the value through the axes of the curve series into chart coordinates, then into
        // the scene and then the view. chartClicked therefore receives the pixel a user would
        // click.
        QtCharts::QChart* chart = editor->chart();
        const QPointF inChart = chart->mapToPosition(QPointF(x, y), editor->curve());
        return editor->chartView->mapFromScene(chart->mapToScene(inChart));
    }

    std::unique_ptr<TransferFuncWidget> editor;
    std::unique_ptr<VolumeObject> volume;
    // Both pointers are borrowed from the volume; the tests compare them with what the editor
    // writes.
    vtkColorTransferFunction* ctf = nullptr;
    vtkPiecewiseFunction* otf = nullptr;
};

TEST_F(TransferFunctionTest, DefaultFunctionsDrawTheirCurveAxisAndNodes)
{
    // The default opacity function has four nodes, listed as "0" to "3", and node 0 sits at -3024.
    ASSERT_EQ(editor->comboBox->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(editor->comboBox->itemText(i), QString::number(i));
    EXPECT_EQ(editor->comboBox->currentIndex(), 0);
    EXPECT_EQ(editor->spinBox->value(), -3024);
    // The axis runs from 300 below the first node (-3024) to 300 above the last node (3071).
    EXPECT_DOUBLE_EQ(editor->axisX()->min(), -3324.0);
    EXPECT_DOUBLE_EQ(editor->axisX()->max(), 3371.0);
    EXPECT_EQ(editor->axisX()->tickCount(), 5);
    EXPECT_EQ(editor->markers()->count(), 4);
    // The curve has one point per unit from -3324 to 3371 inclusive: 3371 - (-3324) + 1 = 6696
    // points. Each point sits at the opacity function's value there.
    const QVector<QPointF> points = editor->curve()->pointsVector();
    ASSERT_EQ(points.size(), 6696);
    for (int k = 0; k < points.size(); ++k) {
        ASSERT_DOUBLE_EQ(points[k].x(), -3324.0 + k);
        ASSERT_DOUBLE_EQ(points[k].y(), otf->GetValue(points[k].x())) << k;
    }
}

TEST_F(TransferFunctionTest, EditingANodeWritesItsOwnValuesToBothFunctions)
{
    const auto colourBefore = colourNode(ctf, 2);
    editor->comboBox->setCurrentIndex(2);
    // The midpoint control writes to the node chosen in the combo box, here index 2 at grey value
    // 420.
    editor->doubleSpinBoxMid->setValue(0.3);
    // Node 2 keeps its grey value in both functions; the controls still show node 2.
    EXPECT_DOUBLE_EQ(opacityNode(otf, 2)[0], 420.0);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 2)[2], 0.3);
    const auto colourAfter = colourNode(ctf, 2);
    EXPECT_DOUBLE_EQ(colourAfter[0], 420.0) << "not node 0's grey value";
    // Index 4 of a colour node is its midpoint; red at [1] and blue at [3] must be unchanged.
    EXPECT_DOUBLE_EQ(colourAfter[4], 0.3);
    EXPECT_DOUBLE_EQ(colourAfter[1], colourBefore[1]);
    EXPECT_DOUBLE_EQ(colourAfter[3], colourBefore[3]);
    EXPECT_EQ(editor->comboBox->currentIndex(), 2);
    EXPECT_EQ(editor->spinBox->value(), 420);
    EXPECT_DOUBLE_EQ(editor->doubleSpinBoxMid->value(), 0.3);
}

TEST_F(TransferFunctionTest, MovingANodePastItsNeighbourKeepsThePairing)
{
    const auto colourOfNode1 = colourNode(ctf, 1);
    const double opacityOfNode1 = opacityNode(otf, 1)[1];
    editor->comboBox->setCurrentIndex(1);
    // The functions keep their nodes in x order. The node moved to 500 therefore becomes index 2,
    // and the old node 2 at 420 becomes index 1. Both functions still have four nodes, and the
    // moved node carries its own opacity and colour with it.
    editor->spinBox->setValue(500); // past node 2 at 420
    ASSERT_EQ(otf->GetSize(), 4);
    ASSERT_EQ(ctf->GetSize(), 4);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 1)[0], 420.0);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 2)[0], 500.0);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 2)[1], opacityOfNode1);
    const auto moved = colourNode(ctf, 2);
    EXPECT_DOUBLE_EQ(moved[0], 500.0);
    EXPECT_DOUBLE_EQ(moved[1], colourOfNode1[1]);
    EXPECT_DOUBLE_EQ(moved[2], colourOfNode1[2]);
    // The combo box keeps index 1, which now names the node at 420.
    EXPECT_EQ(editor->comboBox->currentIndex(), 1);
    EXPECT_EQ(editor->spinBox->value(), 420);
}

TEST(TransferFunctionNearest, LowestIndexWinsATie)
{
    const QVector<QPointF> nodes = {{0, 0}, {100, 0}, {100, 1}};
    // (50, 0) is 50 from both node 0 and node 1, and the lower index wins. (51, 0) is 49 from node
    // 1. (100, 0.5) is 0.5 from both nodes 1 and 2, so node 1 wins. An empty list gives -1.
    EXPECT_EQ(tfeditor::nearestNode(nodes, QPointF(50, 0)), 0);
    EXPECT_EQ(tfeditor::nearestNode(nodes, QPointF(51, 0)), 1);
    EXPECT_EQ(tfeditor::nearestNode(nodes, QPointF(100, 0.5)), 1);
    EXPECT_EQ(tfeditor::nearestNode({}, QPointF(0, 0)), -1);
}

TEST_F(TransferFunctionTest, ClickChoosesTheNearestNodeAndAddClampsTheOpacity)
{
    // Without "Add": node 3 (3071) is chosen, nothing changes, the marker goes to the click.
    const QPoint nearLast = pixelOf(2900, 0.5);
    // The click is at x 2900 and opacity 0.5, and the nearest node is node 3 at 3071.
    editor->chartClicked(nearLast.x(), nearLast.y());
    EXPECT_EQ(otf->GetSize(), 4);
    EXPECT_EQ(editor->comboBox->currentIndex(), 3);
    EXPECT_EQ(editor->spinBox->value(), 3071);
    // The marker line follows the clicked x, within 40 units to allow for pixel rounding, and not
    // the chosen node's x.
    const double markerX = editor->markerLine()->at(0).x();
    EXPECT_NEAR(markerX, 2900, 40);
    EXPECT_NE(markerX, 3071.0);

    // With "Add", high in the plot (above opacity 1): the new node gets opacity 1.
    editor->checkBoxAdd->setChecked(true);
    // This click is above the top of the opacity range, so the added node's opacity is clamped to
    // 1.
    const QPoint high = pixelOf(1500, 1.04);
    editor->chartClicked(high.x(), high.y());
    ASSERT_EQ(otf->GetSize(), 5);
    ASSERT_EQ(ctf->GetSize(), 5);
    // 1500 lies between 420 and 3071, so the new node becomes index 3 in both functions.
    const auto added = opacityNode(otf, 3);
    EXPECT_NEAR(added[0], 1500, 40);
    EXPECT_DOUBLE_EQ(added[1], 1.0);
    const auto white = colourNode(ctf, 3);
    EXPECT_DOUBLE_EQ(white[0], added[0]);
    // Each channel is at most 1, so a sum of 3 means the added colour is white.
    EXPECT_DOUBLE_EQ(white[1] + white[2] + white[3], 3.0);
    EXPECT_EQ(editor->comboBox->currentIndex(), 3) << "the new node is displayed";
}

TEST_F(TransferFunctionTest, DeleteRemovesTheNodeFromBothAndShowsNodeZero)
{
    // Remove deletes the node chosen in the combo box from both functions. Node 3071 then moves to
    // index 2, and the combo box is rebuilt with three entries and set back to 0.
    editor->comboBox->setCurrentIndex(2);
    editor->pushButtonRemove->click();
    EXPECT_EQ(otf->GetSize(), 3);
    EXPECT_EQ(ctf->GetSize(), 3);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 2)[0], 3071.0);
    EXPECT_DOUBLE_EQ(colourNode(ctf, 2)[0], 3071.0);
    EXPECT_EQ(editor->comboBox->count(), 3);
    EXPECT_EQ(editor->comboBox->currentIndex(), 0);
}

TEST_F(TransferFunctionTest, ColourDialogSetsTheNodeAndCancelKeepsIt)
{
    editor->comboBox->setCurrentIndex(1);
    // Queues the answer the next colour dialog gives. QColor(0, 128, 255) becomes red 0, green
    // 128/255 and blue 1 on node 1, whose grey value stays 144.
    editorstest::answerColorDialog(QColor(0, 128, 255));
    editor->pushButtonColor->click();
    auto node = colourNode(ctf, 1);
    EXPECT_NEAR(node[1], 0.0, 1e-6);
    EXPECT_NEAR(node[2], 128 / 255.0, 1e-6);
    EXPECT_NEAR(node[3], 1.0, 1e-6);
    EXPECT_DOUBLE_EQ(node[0], 144.0);

    // An invalid QColor is the cancelled-dialog answer; the node keeps the colour set before.
    editorstest::answerColorDialog(QColor());
    editor->pushButtonColor->click();
    node = colourNode(ctf, 1);
    EXPECT_NEAR(node[2], 128 / 255.0, 1e-6) << "cancel must not turn the node black";
}

TEST_F(TransferFunctionTest, ColourHalfIsSkippedWithoutAColourNode)
{
    // Colour function with fewer nodes than the opacity function.
    vtkNew<vtkColorTransferFunction> shortColour;
    // The colour function has one node, against four opacity nodes.
    shortColour->AddRGBPoint(-3024, 0.5, 0.5, 0.5);
    editor->setCtf(shortColour);
    editor->comboBox->setCurrentIndex(3);
    // The opacity edit reaches node 3 of the opacity function, while the colour function keeps its
    // single node at -3024.
    editor->doubleSpinBoxOpacity->setValue(0.25);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 3)[1], 0.25);
    ASSERT_EQ(shortColour->GetSize(), 1);
    EXPECT_DOUBLE_EQ(colourNode(shortColour, 0)[0], -3024.0);
    editor->pushButtonColor->click(); // no colour node 3: no dialog, nothing

    // No colour function at all.
    editor->setCtf(nullptr);
    // With no colour function, sharpness, Add and Remove act on the opacity function alone.
    // Sharpness is index 3 of the opacity node, Add grows the function to 5 nodes, and Remove
    // shrinks it back to 4.
    editor->comboBox->setCurrentIndex(2);
    editor->doubleSpinBoxSharpness->setValue(0.5);
    EXPECT_DOUBLE_EQ(opacityNode(otf, 2)[3], 0.5);
    editor->checkBoxAdd->setChecked(true);
    const QPoint p = pixelOf(0, 0.5);
    editor->chartClicked(p.x(), p.y());
    EXPECT_EQ(otf->GetSize(), 5);
    editor->pushButtonRemove->click();
    EXPECT_EQ(otf->GetSize(), 4);
}

TEST_F(TransferFunctionTest, DetachingEmptiesTheChartAndTheControlsDoNothing)
{
    // Detaching the opacity function clears the curve, the markers and the combo box. After that,
    // clicks, Remove and the grey-value spin box all leave the volume's function with its four
    // nodes.
    editor->setOtf(nullptr);
    EXPECT_EQ(editor->curve()->count(), 0);
    EXPECT_EQ(editor->markers()->count(), 0);
    EXPECT_EQ(editor->comboBox->count(), 0);
    editor->chartClicked(100, 100);
    editor->pushButtonRemove->click();
    editor->spinBox->setValue(77);
    EXPECT_EQ(otf->GetSize(), 4);
    // The editor's reference is gone: the volume's function is still the volume's.
    EXPECT_EQ(otf->GetReferenceCount(), 1);
}

} // namespace
