/*
 * Saves the current context and surface, makes the view's context current, and on destruction
 * switches back only if something else is current by then, or releases the view's context when
 * none was saved.
 */
#include "views/gl/ContextGuard.h"

#include <QOpenGLContext>
#include <QOpenGLWidget>
#include <QSurface>

namespace glview {

ContextGuard::ContextGuard(QOpenGLWidget* view)
    : previous(QOpenGLContext::currentContext())
    , previousSurface(previous ? previous->surface() : nullptr)
    , view(view)
{
    view->makeCurrent();
}

ContextGuard::~ContextGuard()
{
    if (previous && previousSurface) {
        if (QOpenGLContext::currentContext() != previous || previous->surface() != previousSurface)
            previous->makeCurrent(previousSurface);
    } else {
        view->doneCurrent();
    }
}

} // namespace glview
