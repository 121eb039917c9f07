/*
 * Builds the 3-D panel: a tool bar of the form's actions and a resolution box sits above a scroll
 * area holding a GL3DWnd, and each action is wired to the view or to the scene. The three plane
 * actions stay in step with the scene cursor through followCursorPlanes, which runs on every
 * cursor modification. Resolution changes go through setWindowResolution, which sizes the view
 * only once setIntrinsicParameters has given the camera fixed intrinsics.
 */
#include "views/panels/Composite3DView.h"

#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/widgets/AxisFrameObject.h"
#include "views/GL3DWnd.h"
#include "ui_Composite3DView.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

Composite3DView::Composite3DView(QWidget* parent)
    : QWidget(parent)
{
    ui = new Ui_Composite3DView;
    ui->setupUi(this);

    scrollArea = new QScrollArea(this);
    scrollArea->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    view = new GL3DWnd(this);
    scrollArea->setWidget(view);
    scrollArea->setWidgetResizable(true);

    toolBar = new QToolBar(this);
    auto* label = new QLabel(QStringLiteral("3D"), toolBar);
    label->setFrameShape(QFrame::Box);
    toolBar->addWidget(label);
    for (QAction* action : {ui->actionProjectionMode, ui->actionvolumeRendering, ui->actionAnotation, ui->actionCapture,
             ui->actionFrame, ui->actionRed, ui->actionGreen, ui->actionBlue})
        toolBar->addAction(action);
    toolBar->setMovable(true);
    resolutionBox = new QComboBox(toolBar);
    resolutionBox->setMinimumWidth(80);
    resolutionBox->addItems({QStringLiteral("Auto"), QStringLiteral("20%"), QStringLiteral("40%"),
        QStringLiteral("60%"), QStringLiteral("80%"), QStringLiteral("100%")});
    toolBar->addWidget(resolutionBox);

    // activated fires only on the user's choice, not when the index is set from code.
    connect(resolutionBox, QOverload<int>::of(&QComboBox::activated), this, &Composite3DView::setWindowResolution);
    connect(ui->actionProjectionMode, &QAction::triggered, view, &GLContextWnd::setProjectionMode);
    connect(ui->actionvolumeRendering, &QAction::triggered, view, &GLContextWnd::setVolumeRenderingOnOff);
    connect(ui->actionAnotation, &QAction::triggered, view, [this](bool checked) {
        if (checked)
            view->renderAnnotationOn();
        else
            view->renderAnnotationOff();
    });
    connect(ui->actionCapture, &QAction::triggered, view, [this] { view->captureScreen(); });
    // The context is this, so the connection ends with the panel; a missing scene or global frame
    // makes the toggle do nothing.
    connect(ui->actionFrame, &QAction::triggered, this, [](bool checked) {
        if (Scene* scene = Scene::getInstance())
            if (AxisFrameObject* frame = scene->getGlobalFrame())
                frame->setVisibility(checked);
    });
    connect(ui->actionRed, &QAction::triggered, view, &GL3DWnd::redSliceOnOff);
    connect(ui->actionGreen, &QAction::triggered, view, &GL3DWnd::greenSliceOnOff);
    connect(ui->actionBlue, &QAction::triggered, view, &GL3DWnd::blueSliceOnOff);
    connect(ui->actioncameraSetting, &QAction::triggered, view, &GL3DWnd::loadBackground);

    toolBar->setOrientation(Qt::Horizontal);
    toolBar->setFixedHeight(32);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(toolBar);
    layout->addWidget(scrollArea);

    // Connected only when the scene and its cursor exist at this point; if the panel is built
    // earlier, the plane actions never follow the cursor.
    if (Scene* scene = Scene::getInstance())
        if (Cursor3D* cursor = scene->getCurosr3D())
            connect(cursor, &SceneObject::modified, this, &Composite3DView::followCursorPlanes);
}

Composite3DView::~Composite3DView() { delete ui; }

void Composite3DView::followCursorPlanes()
{
    Scene* scene = Scene::getInstance();
    Cursor3D* cursor = scene ? scene->getCurosr3D() : nullptr;
    if (!cursor)
        return;
    QAction* actions[3] = {ui->actionRed, ui->actionGreen, ui->actionBlue};
    for (int i = 0; i < 3; ++i) {
        Plane* plane = cursor->getPlane(i);
        if (!plane)
            continue;
        // Blocked so that following the cursor never reads as a user's toggle.
        const bool wasBlocked = actions[i]->blockSignals(true);
        actions[i]->setChecked(plane->isVisible());
        // Restores the earlier blocking state rather than unblocking, so a block set by the caller
        // survives.
        actions[i]->blockSignals(wasBlocked);
    }
}

void Composite3DView::setIntrinsicParameters(int w, int h, double fx, double fy, double cx, double cy)
{
    view->setCameraParameters(w, h, fx, fy, cx, cy);
    // Resizing is switched off first; otherwise the scroll area would size the view back to its
    // viewport.
    scrollArea->setWidgetResizable(false);
    view->resize(w, h);
}

void Composite3DView::setWindowResolution(int index)
{
    MyCamera& camera = view->getCamera();
    // The percentages scale the fixed camera image, which automatic mode does not have, so they
    // are ignored there.
    if (index != 0 && camera.isAutoMode())
        return;
    if (index == 0) {
        // Back in automatic mode, the scroll area again sizes the view to fill it.
        view->setCameraToAutomode();
        scrollArea->setWidgetResizable(true);
        return;
    }
    static const double kScale[] = {0.2, 0.4, 0.6, 0.8, 1.0};
    if (index < 1 || index > 5)
        return;
    // Example: index 3 takes kScale[2] = 0.6, so a 1280 x 720 camera gives a 768 x 432 view,
    // truncated toward zero.
    const int w = int(camera.getWidth() * kScale[index - 1]);
    const int h = int(camera.getHeight() * kScale[index - 1]);
    scrollArea->setWidgetResizable(false);
    view->resize(w, h);
}
