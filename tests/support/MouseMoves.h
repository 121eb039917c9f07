#pragma once

// A mouse move delivered at once. On xcb, QTest::mouseMove warps the X pointer and processes
// events a single time; on a loaded machine the motion event comes back later (after the
// release, or after the frame a test grabs), and a drag loses its moves. This sends the move
// to the widget directly, with the buttons the test holds down.
#include <QCoreApplication>
#include <QMouseEvent>
#include <QWidget>

namespace tarvex::test {

inline void moveMouse(QWidget* widget, QPoint pos, Qt::MouseButtons held = Qt::NoButton)
{
    QMouseEvent move(
        QEvent::MouseMove, QPointF(pos), QPointF(widget->mapToGlobal(pos)), Qt::NoButton, held, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &move);
}

} // namespace tarvex::test
