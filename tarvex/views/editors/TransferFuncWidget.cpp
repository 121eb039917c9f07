/*
 * Qt Charts editor for a VTK opacity function and colour function. The constructor builds a dark
 * chart with two value axes and three series (the sampled opacity curve, the node markers and a
 * two-point marker line) and one vtkCallbackCommand; setCtf and setOtf give each function a
 * reference and this observer. Any opacity-function change reaches redraw, which refills the combo
 * box and both curve series. The controls feed displayNode, editNode, removeNode, chooseColor and
 * shadingClicked, and chart presses arrive through MyChartView::clicked as chartClicked.
 */
#include "views/editors/TransferFuncWidget.h"

#include "scene/images/VolumeObject.h"
#include "views/GLContextWnd.h"
#include "views/menu/ViewMenuServices.h"
#include "ui_TransferFuncWidget.h"

#include <QCheckBox>
#include <QColorDialog>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QtCharts/QChart>
#include <QtCharts/QLineSeries>
#include <QtCharts/QScatterSeries>
#include <QtCharts/QValueAxis>

#include <vtkCallbackCommand.h>
#include <vtkColorTransferFunction.h>
#include <vtkCommand.h>
#include <vtkPiecewiseFunction.h>

#include <algorithm>
#include <cmath>

using namespace QtCharts;

int tfeditor::nearestNode(const QVector<QPointF>& nodes, const QPointF& p)
{
    int best = -1;
    double bestDistance = 0.0;
    for (int i = 0; i < nodes.size(); ++i) {
        const double dx = nodes[i].x() - p.x();
        const double dy = nodes[i].y() - p.y();
        const double d = dx * dx + dy * dy;
        // best < 0 takes the first node as the starting minimum; afterwards only a strictly
        // smaller distance replaces it.
        if (best < 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    return best;
}

MyChartView::MyChartView(QWidget* parent)
    : QChartView(parent)
{ }

void MyChartView::mousePressEvent(QMouseEvent* event)
{
    QChartView::mousePressEvent(event);
    emit clicked(event->x(), event->y());
}

TransferFuncWidget::TransferFuncWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui_TransferFuncWidget>())
{
    // setupUi creates the form's controls; their pointers are copied into the public members for
    // callers.
    ui->setupUi(this);
    chartView = ui->chartView;
    chartView->setRenderHint(QPainter::Antialiasing);
    comboBox = ui->comboBox;
    spinBox = ui->spinBox;
    doubleSpinBoxOpacity = ui->doubleSpinBoxOpacity;
    doubleSpinBoxMid = ui->doubleSpinBoxMid;
    doubleSpinBoxSharpness = ui->doubleSpinBoxSharpness;
    pushButtonRemove = ui->pushButtonRemove;
    checkBoxAdd = ui->checkBoxAdd;
    checkBoxShading = ui->checkBoxShading;
    pushButtonColor = ui->pushButtonColor;

    chartObject = new QChart;
    chartObject->setTheme(QChart::ChartThemeDark);
    chartObject->legend()->hide();
    chartObject->setTitle(QStringLiteral("Transfer Function"));
    chartObject->setMargins(QMargins(1, 1, 1, 1));
    yAxis = new QValueAxis;
    yAxis->setLabelFormat(QStringLiteral("%.1f"));
    // Padded by 0.05 so nodes at opacity 0 or 1 are not drawn on the border.
    yAxis->setRange(-0.05, 1.05);
    yAxis->setTickType(QValueAxis::TicksDynamic);
    yAxis->setTickAnchor(0.0);
    yAxis->setTickInterval(0.2);
    xAxis = new QValueAxis;
    xAxis->setLabelFormat(QStringLiteral("%d"));
    chartObject->addAxis(xAxis, Qt::AlignBottom);
    chartObject->addAxis(yAxis, Qt::AlignLeft);
    opacityCurve = new QLineSeries;
    nodeMarkers = new QScatterSeries;
    marker = new QLineSeries;
    marker->setColor(QColor(255, 0, 0, 255));
    // Starts as a vertical line at grey value 0 spanning opacity 0 to 1.
    marker->append(0, 0);
    marker->append(0, 1);
    for (QXYSeries* s : {static_cast<QXYSeries*>(opacityCurve), static_cast<QXYSeries*>(nodeMarkers),
             static_cast<QXYSeries*>(marker)}) {
        // Every series uses the same two axes, so mapping a click through opacityCurve in
        // chartClicked gives grey and opacity values.
        chartObject->addSeries(s);
        s->attachAxis(xAxis);
        s->attachAxis(yAxis);
    }
    // The chart view made a default chart of its own and lets go of it on setChart.
    QChart* defaultChart = chartView->chart();
    chartView->setChart(chartObject);
    delete defaultChart;

    // New returns an owned reference, released by Delete in the destructor after both functions
    // have let go of the observer.
    observer = vtkCallbackCommand::New();
    observer->SetClientData(this);
    observer->SetCallback(&TransferFuncWidget::onFunctionModified);

    connect(comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &TransferFuncWidget::displayNode);
    connect(spinBox, QOverload<int>::of(&QSpinBox::valueChanged), this, &TransferFuncWidget::editNode);
    for (QDoubleSpinBox* box : {doubleSpinBoxOpacity, doubleSpinBoxMid, doubleSpinBoxSharpness})
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, &TransferFuncWidget::editNode);
    connect(pushButtonRemove, &QPushButton::clicked, this, &TransferFuncWidget::removeNode);
    connect(pushButtonColor, &QPushButton::clicked, this, &TransferFuncWidget::chooseColor);
    connect(checkBoxShading, &QCheckBox::clicked, this, &TransferFuncWidget::shadingClicked);
    connect(chartView, &MyChartView::clicked, this, &TransferFuncWidget::chartClicked);
}

TransferFuncWidget::~TransferFuncWidget()
{
    // Detaching removes the observer from each function and drops the references before the
    // observer is deleted, so no later modification calls back into this widget.
    setCtf(nullptr);
    setOtf(nullptr);
    observer->Delete();
}

void TransferFuncWidget::onFunctionModified(vtkObject* caller, unsigned long, void* clientData, void*)
{
    auto* self = static_cast<TransferFuncWidget*>(clientData);
    // Only the opacity function redraws; colour-function modifications pass through without
    // effect.
    if (caller == self->otf)
        self->redraw();
}

void TransferFuncWidget::setCtf(vtkColorTransferFunction* f)
{
    // Re-attaching the same function returns early, so its reference and observer are not doubled.
    if (f == ctf)
        return;
    if (ctf) {
        ctf->RemoveObserver(ctfTag);
        ctf->UnRegister(nullptr);
    }
    ctf = f;
    if (ctf) {
        ctf->Register(nullptr);
        ctfTag = ctf->AddObserver(vtkCommand::ModifiedEvent, observer);
    }
}

void TransferFuncWidget::setOtf(vtkPiecewiseFunction* f)
{
    // Unlike setCtf, the redraw below runs even when the function is unchanged.
    if (f != otf) {
        if (otf) {
            otf->RemoveObserver(otfTag);
            otf->UnRegister(nullptr);
        }
        otf = f;
        if (otf) {
            otf->Register(nullptr);
            otfTag = otf->AddObserver(vtkCommand::ModifiedEvent, observer);
        }
    }
    redraw();
}

void TransferFuncWidget::redraw()
{
    // Clearing emits currentIndexChanged(-1), which displayNode ignores; the first addItem below
    // then makes index 0 current, so displayNode shows node 0. Combo item i names node i.
    comboBox->clear();
    if (!otf) {
        opacityCurve->clear();
        nodeMarkers->clear();
        return;
    }
    const int n = otf->GetSize();
    QVector<QPointF> nodes;
    nodes.reserve(n);
    for (int i = 0; i < n; ++i) {
        double node[4];
        otf->GetNodeValue(i, node);
        comboBox->addItem(QString::number(i));
        nodes.append(QPointF(node[0], node[1]));
    }
    nodeMarkers->replace(nodes);
    double range[2] = {0.0, 0.0};
    otf->GetRange(range);
    // Example: nodes spanning grey 0 to 1000 give an axis of -300 to 1300 and 1601 curve samples,
    // one per integer grey value taken from GetValue.
    xAxis->setRange(range[0] - 300.0, range[1] + 300.0);
    xAxis->setTickCount(n + 1);
    const int first = int(range[0]) - 300;
    const int last = int(range[1]) + 300;
    QVector<QPointF> points;
    points.reserve(std::max(0, last - first + 1));
    for (int g = first; g <= last; ++g)
        points.append(QPointF(g, otf->GetValue(g)));
    // One replace instead of tens of thousands of appends, each of which would repaint.
    opacityCurve->replace(points);
}

void TransferFuncWidget::showButtonColor(const double* rgb)
{
    // Channels in 0..1 are scaled and truncated, so 0.5 becomes 127.
    pushButtonColor->setStyleSheet(QStringLiteral("QPushButton { background-color : rgb(%1,%2,%3)}")
                                       .arg(int(rgb[0] * 255))
                                       .arg(int(rgb[1] * 255))
                                       .arg(int(rgb[2] * 255)));
}

void TransferFuncWidget::moveMarker(double x) { marker->replace(QVector<QPointF> {QPointF(x, 0.0), QPointF(x, 1.0)}); }

void TransferFuncWidget::displayNode(int index)
{
    if (!otf || index < 0 || index >= otf->GetSize())
        return;
    double node[4];
    otf->GetNodeValue(index, node);
    // The colour is sampled from the colour function at the node's grey value, not taken from the
    // colour node of the same index.
    if (ctf) {
        double rgb[3];
        ctf->GetColor(node[0], rgb);
        showButtonColor(rgb);
    }
    {
        // Blocked so filling the controls does not call editNode and write the shown values
        // straight back; the blockers end with this scope.
        const QSignalBlocker b1(spinBox), b2(doubleSpinBoxOpacity), b3(doubleSpinBoxMid), b4(doubleSpinBoxSharpness);
        // The grey value is truncated for the integer spin box.
        spinBox->setValue(int(node[0]));
        doubleSpinBoxOpacity->setValue(node[1]);
        doubleSpinBoxMid->setValue(node[2]);
        doubleSpinBoxSharpness->setValue(node[3]);
    }
    moveMarker(node[0]);
}

void TransferFuncWidget::editNode()
{
    const int i = comboBox->currentIndex();
    if (!otf || i < 0 || i >= otf->GetSize())
        return;
    // All four controls are read first: writing the opacity node redraws, and the redraw
    // shows node 0 in these controls.
    const double grey = spinBox->value();
    const double opacity = doubleSpinBoxOpacity->value();
    const double mid = doubleSpinBoxMid->value();
    const double sharpness = doubleSpinBoxSharpness->value();
    // Decided before the opacity write, which redraws and makes node 0 current in the combo box.
    const bool hasColourNode = ctf && i < ctf->GetSize();
    double opacityNode[4] = {grey, opacity, mid, sharpness};
    otf->SetNodeValue(i, opacityNode);
    if (hasColourNode) {
        double colourNode[6];
        // A colour node holds grey, r, g, b, midpoint and sharpness; the colour is kept and the
        // rest follows the opacity node.
        ctf->GetNodeValue(i, colourNode);
        colourNode[0] = grey;
        colourNode[4] = mid;
        colourNode[5] = sharpness;
        ctf->SetNodeValue(i, colourNode);
    }
    comboBox->setCurrentIndex(i);
    // The redraw already made node 0 current; when i is 0 no index change shows it again.
    displayNode(i);
}

void TransferFuncWidget::chartClicked(int px, int py)
{
    if (!otf)
        return;
    // View pixels go to scene, then chart item coordinates, then grey and opacity on
    // opacityCurve's axes.
    const QPointF scenePoint = chartView->mapToScene(QPoint(px, py));
    const QPointF value = chartObject->mapToValue(chartObject->mapFromScene(scenePoint), opacityCurve);
    const double gx = value.x();
    const double gy = value.y();
    if (checkBoxAdd->isChecked()) {
        // The add fires a ModifiedEvent, so the chart and combo box are rebuilt before the nearest
        // node is searched; a new colour node starts white.
        otf->AddPoint(gx, std::clamp(gy, 0.0, 1.0));
        if (ctf)
            ctf->AddRGBPoint(gx, 1.0, 1.0, 1.0);
    }
    // Rebuilt from the function so a node just added takes part.
    QVector<QPointF> nodes;
    for (int i = 0; i < otf->GetSize(); ++i) {
        double node[4];
        otf->GetNodeValue(i, node);
        nodes.append(QPointF(node[0], node[1]));
    }
    const int best = tfeditor::nearestNode(nodes, QPointF(gx, gy));
    if (best >= 0) {
        double node[4];
        otf->GetNodeValue(best, node);
        if (ctf && best < ctf->GetSize()) {
            double colourNode[6];
            ctf->GetNodeValue(best, colourNode);
            // colourNode + 1 points at the r, g, b of colour node best.
            showButtonColor(colourNode + 1);
        }
        // The combo box is blocked too, so selecting best neither calls displayNode nor moves the
        // marker to the node.
        const QSignalBlocker b0(comboBox), b1(spinBox), b2(doubleSpinBoxOpacity), b3(doubleSpinBoxMid),
            b4(doubleSpinBoxSharpness);
        comboBox->setCurrentIndex(best);
        spinBox->setValue(int(node[0]));
        doubleSpinBoxOpacity->setValue(node[1]);
        doubleSpinBoxMid->setValue(node[2]);
        doubleSpinBoxSharpness->setValue(node[3]);
    }
    // The marker shows the clicked grey value, not the node's.
    moveMarker(gx);
}

void TransferFuncWidget::removeNode()
{
    const int i = comboBox->currentIndex();
    if (!otf || i < 0 || i >= otf->GetSize())
        return;
    double node[4];
    // Removal goes by grey value: the colour function drops its point there first, then removing
    // the opacity point redraws through the observer.
    otf->GetNodeValue(i, node);
    if (ctf)
        ctf->RemovePoint(node[0]);
    otf->RemovePoint(node[0]);
}

void TransferFuncWidget::chooseColor()
{
    const int i = comboBox->currentIndex();
    if (!otf || i < 0 || !ctf || i >= ctf->GetSize())
        return;
    // Offers white as the start colour, with no parent window.
    const QColor chosen = QColorDialog::getColor(Qt::white, nullptr, QString());
    // Cancelled: the node keeps its colour.
    if (!chosen.isValid())
        return;
    double colourNode[6];
    ctf->GetNodeValue(i, colourNode);
    // redF and its siblings give 0..1, the colour function's channel range.
    colourNode[1] = chosen.redF();
    colourNode[2] = chosen.greenF();
    colourNode[3] = chosen.blueF();
    ctf->SetNodeValue(i, colourNode);
    // Colour changes do not redraw, so the button is updated here directly.
    showButtonColor(colourNode + 1);
}

void TransferFuncWidget::shadingClicked(bool on)
{
    // The voxel shading of the main window's 3-D view's current volume; the box itself is
    // not updated from the volume. Without a main window there is no current volume.
    GLContextWnd* master = viewmenu::mainWindow3DView();
    if (VolumeObject* volume = master ? master->getCurrentVolume() : nullptr)
        volume->setVoxelShadingFlag(on ? 1 : 0);
}
