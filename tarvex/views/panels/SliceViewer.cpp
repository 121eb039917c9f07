/*
 * Wraps a GLSliceWnd in a coloured panel whose slice bar tracks the scene cursor along the view's
 * orientation axis. A volume change resets or refreshes the bar, an orientation change sets its
 * range and end labels, and a cursor change sets its value. Each of these writes is blocked, so
 * only the user's moves reach setCursorPosInt.
 */
#include "views/panels/SliceViewer.h"

#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "views/GLSliceWnd.h"
#include "ui_SliceViewer.h"

#include <QAction>
#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

SliceViewer::SliceViewer(QWidget* parent)
    : QWidget(parent)
{
    ui = new Ui_SliceViewer;
    ui->setupUi(this);
    // Lets the palette's Window colour, set by setOrientation, fill the background.
    setAutoFillBackground(true);
    view = new GLSliceWnd(this);
    ui->verticalLayout->addWidget(view);

    connect(view, &GLContextWnd::currentViewChanged, this, &SliceViewer::onCurrentViewChanged);
    connect(view, &GLSliceWnd::orientationChanged, this, &SliceViewer::onOrientationChanged);
    if (Scene* scene = Scene::getInstance())
        if (Cursor3D* cursor = scene->getCurosr3D())
            connect(cursor, &SceneObject::modified, this, &SliceViewer::onCursorChanged);
    connect(ui->sliceBar, &QScrollBar::valueChanged, view, &GLSliceWnd::setCursorPosInt);
    connect(ui->checkBox_ann, &QCheckBox::stateChanged, view, [this](int state) {
        if (state != 0)
            view->renderAnnotationOn();
        else
            view->renderAnnotationOff();
    });
}

SliceViewer::~SliceViewer() { delete ui; }

void SliceViewer::setOrientation(int o)
{
    static const QColor kColours[3] = {Qt::red, Qt::green, Qt::blue};
    // An orientation indexes the volume's axes and the cursor's planes: nothing else is one.
    if (o < 0 || o > 2)
        return;
    // The colour goes to both the palette and frameColour, because paintEvent draws frameColour
    // itself; the view's orientation is set last.
    QPalette p = palette();
    p.setColor(QPalette::All, QPalette::Window, kColours[o]);
    setPalette(p);
    frameColour = kColours[o];
    update();
    view->setOrientation(unsigned(o));
}

void SliceViewer::paintEvent(QPaintEvent*)
{
    // Until a valid setOrientation call, the colour is invalid and nothing is painted here.
    if (!frameColour.isValid())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), frameColour);
}

void SliceViewer::onCurrentViewChanged(VolumeObject* v)
{
    // With a new volume, re-applies the view's current orientation to it.
    if (v)
        view->setOrientation(view->getOrientation());
    else {
        const QSignalBlocker blocker(ui->sliceBar);
        ui->sliceBar->setRange(0, 0);
        ui->sliceBar->setValue(0);
    }
}

void SliceViewer::onOrientationChanged(unsigned int o)
{
    VolumeObject* volume = view->getCurrentVolume();
    if (!volume || o > 2)
        return;
    // Example: dims[o] = 256 gives the range 0..255; a zero extent gives last = -1, which is
    // clamped to 0..0.
    const int last = int(volume->getDims()[o]) - 1;
    {
        // setRange can clamp the value and emit valueChanged, which would otherwise move the
        // cursor.
        const QSignalBlocker blocker(ui->sliceBar);
        ui->sliceBar->setRange(0, std::max(last, 0));
    }
    const std::vector<std::string>& names = volume->getAxisNames();
    // With six names, o = 1 puts names[4] on the negative-end label and names[1] on the
    // positive-end one; any other count leaves both labels alone.
    if (names.size() == 6) {
        ui->label->setText(QString::fromStdString(names[o + 3]));
        ui->label_2->setText(QString::fromStdString(names[o]));
    }
}

void SliceViewer::onCursorChanged()
{
    // A direct call has no Cursor3D sender and does nothing.
    auto* cursor = qobject_cast<Cursor3D*>(sender());
    if (!cursor)
        return;
    int ijk[3] = {0, 0, 0};
    int value = 0;
    // A non-zero result leaves the bar where it was.
    if (view->xyz2ijkv(cursor->getPosition(), ijk, value) != 0)
        return;
    const unsigned o = view->getOrientation();
    if (o > 2)
        return;
    const QSignalBlocker blocker(ui->sliceBar);
    ui->sliceBar->setValue(ijk[o]);
}
