/*
 * A base module widget that captures the scene, the main window and its master GL view once, at
 * construction. On activation it moves the module's scroll area into the main window's dock, and
 * it sizes itself from the primary screen.
 */
#include "shell/modules/ModuleWidget.h"

#include "scene/Scene.h"
#include "shell/mainwindow/TarvexGUI.h"

#include <QDockWidget>
#include <QGuiApplication>
#include <QScreen>

ModuleWidget::ModuleWidget(QWidget* parent)
    : QWidget(parent)
    , scene(Scene::getInstance())
    , gui(TarvexGUI::getInstance())
    , glView(gui ? gui->getMasterGLWnd() : nullptr)
{ }

ModuleWidget::~ModuleWidget() = default;

void ModuleWidget::activate()
{
    // gui is fixed at construction, so a module built before any main window existed never
    // activates.
    if (!gui || !gui->getDockWidget())
        return;
    // setupModules put the module into a scroll area's viewport; the scroll area is the
    // parent of the module's parent.
    QWidget* viewport = parentWidget();
    QWidget* scrollArea = viewport ? viewport->parentWidget() : nullptr;
    if (!scrollArea)
        return;
    QDockWidget* dock = gui->getDockWidget();
    dock->setWidget(scrollArea);
    dock->setWindowTitle(moduleName);
}

QSize ModuleWidget::sizeHint() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QWidget::sizeHint();
    const QRect r = screen->geometry();
    // For example, a 1920 x 1080 screen gives 480 x 1080.
    return QSize(r.width() / 4, r.height());
}
