#pragma once

// Answers the next modal QColorDialog (opened with exec inside the code under test) from a
// timer: picks `colour` and accepts, or cancels when `colour` is invalid.
#include <QApplication>
#include <QColor>
#include <QColorDialog>
#include <QTimer>

namespace editorstest {

inline void answerColorDialog(const QColor& colour)
{
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, colour] {
        auto* dialog = qobject_cast<QColorDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        timer->stop();
        timer->deleteLater();
        if (colour.isValid()) {
            dialog->setCurrentColor(colour);
            dialog->accept();
        } else {
            dialog->reject();
        }
    });
    timer->start(20);
}

} // namespace editorstest
