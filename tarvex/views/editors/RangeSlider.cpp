/*
 * Two-handle integer range slider: handleX maps values to pixel x, the formulas in mouseMoveEvent
 * invert it for drags, and each value change emits its signal and schedules a repaint. A press
 * records which handle was hit and the pointer's offset from its centre in delta, which later
 * moves subtract so the handle does not jump; presses beside the handles step a value instead. The
 * range setters recompute interval and move both handles to the range's ends.
 */
#include "views/editors/RangeSlider.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace {
// The second handle is drawn this far right of its value's position, so equal values sit side by
// side.
constexpr int kHandle = 11;
}

RangeSlider::RangeSlider(QWidget* parent)
    : QWidget(parent)
{
    setMouseTracking(true);
}

// Both handles plus a one-pixel margin each side, which leaves handleX a track of 0.
QSize RangeSlider::minimumSizeHint() const { return QSize(24, 11); }

int RangeSlider::handleX(int value) const
{
    // An empty range has no fraction to take; both handles stand at its start.
    const double fraction = interval != 0 ? double(value - minimum) / double(interval) : 0.0;
    // Example: width 124, minimum 0, interval 100 and value 50 give 100 * 0.5 + 1 = 51.
    return int(double(width() - 24) * float(fraction) + 1);
}

double RangeSlider::dragSpan() const { return width() > 24 ? double(width() - 24) : 1.0; }

QRectF RangeSlider::firstHandleRect() const
{
    return QRectF(handleX(lowerValue), (height() - kHandle) / 2, kHandle, kHandle);
}

QRectF RangeSlider::secondHandleRect() const
{
    return QRectF(handleX(upperValue) + kHandle, (height() - kHandle) / 2, kHandle, kHandle);
}

void RangeSlider::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Qt4CompatiblePainting);
    const QRectF groove(1, (height() - 5) / 2, width() - 2, 5);
    painter.setPen(QPen(Qt::gray, 0.8, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.setBrush(QColor(208, 208, 208));
    painter.drawRoundedRect(groove, 1, 1);

    const QPen handlePen(Qt::darkGray, 0.0);
    painter.setPen(handlePen);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(QColor(250, 250, 250));
    const QRectF first = firstHandleRect();
    const QRectF second = secondHandleRect();
    painter.drawRoundedRect(first, 2, 2);
    painter.drawRoundedRect(second, 2, 2);

    painter.setRenderHint(QPainter::Antialiasing, false);
    QRectF band = groove;
    band.setLeft(first.right() + 0.5);
    band.setRight(second.left() - 0.5);
    painter.setBrush(currentBandColor);
    painter.drawRect(band);
}

void RangeSlider::mousePressEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QRectF first = firstHandleRect();
    const QRectF second = secondHandleRect();
    // The second handle wins where both rectangles hold the point, such as their shared edge at
    // equal values.
    secondHandlePressed = second.contains(event->pos());
    firstHandlePressed = !secondHandlePressed && first.contains(event->pos());
    if (secondHandlePressed)
        delta = event->x() - int(second.x() + kHandle / 2);
    else if (firstHandlePressed)
        delta = event->x() - int(first.x() + kHandle / 2);
    // The top and bottom two pixel rows only pick a handle; a press on a handle matches no branch
    // below and steps nothing.
    if (event->y() < 2 || event->y() > height() - 2)
        return;

    // Example: interval 100 steps by 10, interval 5 by 1.
    const int step = interval / 10 < 1 ? 1 : interval / 10;
    const double x = event->x();
    if (x < first.x()) {
        setLowerValue(lowerValue - step);
    } else if (x > first.x() + kHandle && x < second.x()) {
        // The nearer handle steps inward, stopping at the other value instead of crossing it.
        const double middle = (first.x() + kHandle + second.x()) / 2.0;
        if (x < middle)
            setLowerValue(std::min(lowerValue + step, upperValue));
        else
            setUpperValue(std::max(upperValue - step, lowerValue));
    } else if (x > second.x() + kHandle) {
        setUpperValue(upperValue + step);
    }
}

void RangeSlider::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const int x = event->x();
    if (firstHandlePressed) {
        int value;
        if (x - delta + 5 <= secondHandleRect().x()) {
            // x - delta is the handle centre, 5 right of its left edge, and handleX put that edge
            // at span * fraction + 1, hence - 6. Example: span 100, interval 100, minimum 0 and
            // centre 56 give 50.
            value = int(double(x - delta - 6) / dragSpan() * interval + minimum);
            value = std::min(value, maximum);
        } else {
            value = upperValue;
        }
        lowerValue = std::max(value, minimum);
        emit lowerValueChanged(lowerValue);
        update();
    } else if (secondHandlePressed) {
        int value;
        if (x - delta >= firstHandleRect().x() + 16.5)
            value = int(double(x - delta - 17) / dragSpan() * interval + minimum);
        else
            value = lowerValue;
        setUpperValue(value);
    }
}

void RangeSlider::mouseReleaseEvent(QMouseEvent*)
{
    firstHandlePressed = false;
    secondHandlePressed = false;
}

void RangeSlider::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        currentBandColor = isEnabled() ? rangeColor : disabledColor;
        update();
    }
    QWidget::changeEvent(event);
}

void RangeSlider::setLowerValue(int aLowerValue)
{
    // Clamped against the range only; emits even when nothing changed.
    lowerValue = std::clamp(aLowerValue, minimum, maximum);
    emit lowerValueChanged(lowerValue);
    update();
}

void RangeSlider::setUpperValue(int aUpperValue)
{
    upperValue = std::clamp(aUpperValue, minimum, maximum);
    emit upperValueChanged(upperValue);
    update();
}

void RangeSlider::rangeMoved()
{
    // Updated first so later handleX calls and click steps use the new span.
    interval = maximum - minimum;
    setLowerValue(minimum);
    setUpperValue(maximum);
    emit rangeChanged(minimum, maximum);
}

void RangeSlider::setMinimum(int aMinimum)
{
    if (aMinimum > maximum) {
        const int oldMaximum = maximum;
        maximum = aMinimum;
        minimum = oldMaximum;
    } else {
        minimum = aMinimum;
    }
    rangeMoved();
}

void RangeSlider::setMaximum(int aMaximum)
{
    if (aMaximum < minimum) {
        const int oldMinimum = minimum;
        minimum = aMaximum;
        maximum = oldMinimum;
    } else {
        maximum = aMaximum;
    }
    rangeMoved();
}

void RangeSlider::setRange(int aMin, int aMax)
{
    // Each step resets the handles and emits rangeChanged, so one call emits two of each signal.
    setMinimum(aMin);
    setMaximum(aMax);
}
