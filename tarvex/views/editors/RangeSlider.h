#pragma once

#include "TarvexExport.h"

#include <QColor>
#include <QRectF>
#include <QWidget>

// A horizontal slider with two 11 x 11 handles choosing a lower and an upper integer within
// [minimum, maximum]. Each value is kept inside the range, not against the other one (a call
// may put the lower value above the upper one; a drag cannot). Changing the range moves both
// handles to its ends. Left-button clicks beside a handle step by interval / 10 (at least 1).
//
// Degenerate geometry: with an interval of 0 both handles stand at the start (fraction 0);
// with a width of 24 pixels or less the drag formulas use a denominator of 1.
class TARVEX_EXPORT RangeSlider : public QWidget
{
    Q_OBJECT
public:
    explicit RangeSlider(QWidget* parent = nullptr);

    int GetMinimun() const { return minimum; }
    int GetMaximun() const { return maximum; }
    int GetLowerValue() const { return lowerValue; }
    int GetUpperValue() const { return upperValue; }
    int minimumValue() const { return minimum; }
    int maximumValue() const { return maximum; }
    int lower() const { return lowerValue; }
    int upper() const { return upperValue; }
    QColor bandColor() const { return currentBandColor; }

    void setRange(int aMin, int aMax);
    QSize minimumSizeHint() const override;

    // Handle rectangles in widget pixels (for tests and painting).
    QRectF firstHandleRect() const;
    QRectF secondHandleRect() const;

public slots:
    void setLowerValue(int aLowerValue);
    void setUpperValue(int aUpperValue);
    void setMinimum(int aMinimum);
    void setMaximum(int aMaximum);

signals:
    void lowerValueChanged(int aLowerValue);
    void upperValueChanged(int aUpperValue);
    void rangeChanged(int aMin, int aMax);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int handleX(int value) const;
    // w - 24, at least 1.
    double dragSpan() const;
    void rangeMoved();

    int minimum = 0;
    int maximum = 100;
    int interval = 100;
    int lowerValue = 0;
    int upperValue = 100;
    bool firstHandlePressed = false;
    bool secondHandlePressed = false;
    int delta = 0;
    QColor rangeColor {30, 144, 255};
    QColor disabledColor {Qt::darkGray};
    QColor currentBandColor {30, 144, 255};
};
