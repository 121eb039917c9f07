/*
 * Dialog asking for one integer: the constructor stores its settings and InitialGUI builds a
 * slider and a spin box sharing range, step and start value, each driving the other, plus optional
 * OK and NO buttons. accept copies the spin box's value into threshold before closing.
 */
#include "views/editors/SlideWnd.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>

SlideWnd::SlideWnd(
    QString aTitle, bool buttonsWanted, bool isModal, int aMinimum, int aMaximum, int aSingleStep, QString aSuffix)
    : title(std::move(aTitle))
    , withButtons(buttonsWanted)
    , modal(isModal)
    , minimum(aMinimum)
    , maximum(aMaximum)
    , singleStep(aSingleStep)
    , suffix(std::move(aSuffix))
{
    InitialGUI();
}

SlideWnd::SlideWnd()
    : SlideWnd(QString(), false, false, 0, 100, 1, QStringLiteral("%"))
{ }

SlideWnd::~SlideWnd()
{
    // Deleting a child detaches it from this dialog, so the later QObject cleanup does not delete
    // it twice; buttonBox may be null.
    delete buttonBox;
    delete horizontalSlider;
    delete spin;
    delete gridLayout;
}

void SlideWnd::InitialGUI()
{
    gridLayout = new QGridLayout(this);
    gridLayout->setHorizontalSpacing(20);
    gridLayout->setVerticalSpacing(20);
    if (withButtons) {
        buttonBox = new QDialogButtonBox(this);
        // YesRole emits accepted and NoRole rejected, which reach accept and reject.
        buttonBox->addButton(QStringLiteral("OK"), QDialogButtonBox::YesRole);
        buttonBox->addButton(QStringLiteral("NO"), QDialogButtonBox::NoRole);
        gridLayout->addWidget(buttonBox, 3, 2, 1, 2);
        connect(buttonBox, &QDialogButtonBox::accepted, this, &SlideWnd::accept);
        connect(buttonBox, &QDialogButtonBox::rejected, this, &SlideWnd::reject);
    }
    horizontalSlider = new QSlider(Qt::Horizontal, this);
    spin = new QSpinBox(this);
    gridLayout->addWidget(horizontalSlider, 1, 1, 1, 2);
    gridLayout->addWidget(spin, 1, 3);
    horizontalSlider->setRange(minimum, maximum);
    horizontalSlider->setSingleStep(singleStep);
    horizontalSlider->setValue(10);
    spin->setRange(minimum, maximum);
    spin->setSingleStep(singleStep);
    spin->setValue(10);
    spin->setSuffix(suffix);
    // The loop ends because setValue with an unchanged value emits no valueChanged.
    connect(horizontalSlider, &QSlider::valueChanged, spin, &QSpinBox::setValue);
    connect(spin, QOverload<int>::of(&QSpinBox::valueChanged), horizontalSlider, &QSlider::setValue);

    // Drops the title-bar help button dialogs get by default.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    if (!title.isEmpty())
        setWindowTitle(title);
    setModal(modal);
}

void SlideWnd::accept()
{
    // Read before the base accept closes the dialog.
    threshold = spin->value();
    QDialog::accept();
}
