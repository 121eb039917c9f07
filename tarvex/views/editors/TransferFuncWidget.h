#pragma once

#include "TarvexExport.h"

#include <QPointF>
#include <QVector>
#include <QWidget>
#include <QtCharts/QChartView>

#include <memory>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QPushButton;
class QSpinBox;
class Ui_TransferFuncWidget;
class vtkCallbackCommand;
class vtkColorTransferFunction;
class vtkObject;
class vtkPiecewiseFunction;

namespace QtCharts {
class QChart;
class QLineSeries;
class QScatterSeries;
class QValueAxis;
} // namespace QtCharts

namespace tfeditor {
// Index of the node nearest to `p` by squared distance in chart units (no scaling, so the
// grey value dominates); the lowest index among equal distances; -1 without nodes.
TARVEX_EXPORT int nearestNode(const QVector<QPointF>& nodes, const QPointF& p);
} // namespace tfeditor

// The chart view of the transfer-function editor: reports every mouse press (after the
// chart view handled it) in view pixels.
class TARVEX_EXPORT MyChartView : public QtCharts::QChartView
{
    Q_OBJECT
public:
    explicit MyChartView(QWidget* parent = nullptr);

signals:
    void clicked(int x, int y);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

// Edits a volume's opacity function (grey value -> opacity) and colour function (grey value
// -> r, g, b in 0..1) in place. Node i of one is paired with node i of the other. The chart
// shows the opacity curve for every integer grey value from 300 below the first node to 300
// above the last, the nodes as markers and a red marker line at the last clicked or chosen
// grey value. The editor holds one VTK reference to each attached function and observes
// their ModifiedEvents; only opacity changes redraw (which shows node 0 again).
//
// Every handler does nothing while no opacity function is attached or no node is current.
// The colour half of an edit is skipped when there is no colour function or it has no node
// of that index. A cancelled colour dialog changes nothing. A node added by a click gets
// its opacity clamped to [0, 1].
class TARVEX_EXPORT TransferFuncWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TransferFuncWidget(QWidget* parent = nullptr);
    ~TransferFuncWidget() override;

    // Attach (null detaches). setCtf does not redraw; setOtf redraws.
    void setCtf(vtkColorTransferFunction* ctf);
    void setOtf(vtkPiecewiseFunction* otf);
    vtkColorTransferFunction* getCtf() const { return ctf; }
    vtkPiecewiseFunction* getOtf() const { return otf; }

    // The form's controls and chart (TransferFuncWidget.ui, same object names), for the owner's
    // layout and for tests.
    MyChartView* chartView = nullptr;
    QComboBox* comboBox = nullptr;
    QSpinBox* spinBox = nullptr;
    QDoubleSpinBox* doubleSpinBoxOpacity = nullptr;
    QDoubleSpinBox* doubleSpinBoxMid = nullptr;
    QDoubleSpinBox* doubleSpinBoxSharpness = nullptr;
    QPushButton* pushButtonRemove = nullptr;
    QCheckBox* checkBoxAdd = nullptr;
    QCheckBox* checkBoxShading = nullptr;
    QPushButton* pushButtonColor = nullptr;
    QtCharts::QChart* chart() const { return chartObject; }
    QtCharts::QLineSeries* curve() const { return opacityCurve; }
    QtCharts::QScatterSeries* markers() const { return nodeMarkers; }
    QtCharts::QLineSeries* markerLine() const { return marker; }
    QtCharts::QValueAxis* axisX() const { return xAxis; }
    QtCharts::QValueAxis* axisY() const { return yAxis; }

    // The handlers, callable as the controls call them.
    void chartClicked(int px, int py);
    void removeNode();
    void chooseColor();
    void shadingClicked(bool on);

private:
    static void onFunctionModified(vtkObject* caller, unsigned long eventId, void* clientData, void* callData);
    void redraw();
    void displayNode(int index);
    void editNode();
    void showButtonColor(const double* rgb);
    void moveMarker(double x);

    vtkColorTransferFunction* ctf = nullptr;
    vtkPiecewiseFunction* otf = nullptr;
    vtkCallbackCommand* observer = nullptr;
    unsigned long ctfTag = 0;
    unsigned long otfTag = 0;

    std::unique_ptr<Ui_TransferFuncWidget> ui;
    QtCharts::QChart* chartObject = nullptr;
    QtCharts::QLineSeries* opacityCurve = nullptr;
    QtCharts::QScatterSeries* nodeMarkers = nullptr;
    QtCharts::QLineSeries* marker = nullptr;
    QtCharts::QValueAxis* xAxis = nullptr;
    QtCharts::QValueAxis* yAxis = nullptr;
};
