#pragma once

#include "TarvexExport.h"

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QGridLayout;
class QSlider;
class QSpinBox;

// A small dialog asking for one integer with a slider and a spin box kept in step, with
// optional "OK" and "NO" buttons. Both controls start at 10 (each clamps it to its range).
// getThreshold() is the spin box's value at the last accept, 10 before any accept.
class TARVEX_EXPORT SlideWnd : public QDialog
{
    Q_OBJECT
public:
    SlideWnd(QString title, bool withButtons, bool modal, int minimum, int maximum, int singleStep, QString suffix);
    // No title, no buttons, not modal, 0..100, step 1, suffix "%".
    SlideWnd();
    ~SlideWnd() override;

    void accept() override;
    int getThreshold() const { return threshold; }
    QSlider* slider() const { return horizontalSlider; }
    QSpinBox* spinBox() const { return spin; }
    QDialogButtonBox* buttons() const { return buttonBox; }

protected:
    void InitialGUI();

private:
    QString title;
    bool withButtons = false;
    bool modal = false;
    int minimum = 0;
    int maximum = 100;
    int singleStep = 1;
    QString suffix;
    int threshold = 10;

    QDialogButtonBox* buttonBox = nullptr;
    QSlider* horizontalSlider = nullptr;
    QSpinBox* spin = nullptr;
    QGridLayout* gridLayout = nullptr;
};
