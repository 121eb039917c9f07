#pragma once

#include "TarvexExport.h"

#include <QObject>

// Keeps the mouse wheel from changing the spin boxes (every QAbstractSpinBox) and combo boxes
// (every QComboBox) of the whole application, the plug-ins' forms included: scrolling a dock
// or a panel must never change a setting the pointer happens to pass over.
//
// It is one event filter on the application object, so it covers every box made before or
// after it without any form taking part. The wheel event is not consumed but ignored, so
// Qt hands a real (spontaneous) wheel on to the box's parents and an enclosing scroll area
// still scrolls. A combo box's open popup list is a window of its own and keeps its wheel.
//
// The application object installs one for its lifetime; a test program that builds its own
// QApplication installs one the same way. Deleting the guard removes the filter. GUI thread.
class TARVEX_EXPORT FormWheelGuard : public QObject
{
    Q_OBJECT
public:
    // Installs itself on the running QCoreApplication (nothing when there is none).
    explicit FormWheelGuard(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};
