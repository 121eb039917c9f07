#include "shell/FormWheelGuard.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>

FormWheelGuard::FormWheelGuard(QObject* parent)
    : QObject(parent)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool FormWheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel)
        return false;
    // A spin box's line edit passes the wheel up to the box, where it is caught.
    if (!qobject_cast<QAbstractSpinBox*>(watched) && !qobject_cast<QComboBox*>(watched))
        return false;
    // Ignored rather than accepted: the application then offers it to the parents.
    event->ignore();
    return true;
}
