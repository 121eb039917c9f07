#pragma once

class QOpenGLContext;
class QOpenGLWidget;
class QSurface;

namespace glview {

// Makes a view's context current for the guard's lifetime and afterwards puts back whatever
// context (and surface) was current before, or leaves none current when none was: the views'
// slots run from inside other views' handlers and paints. The widget must outlive the guard.
//
// Kept apart from the GLEW code: Qt's context header must not follow <GL/glew.h>.
class ContextGuard
{
public:
    explicit ContextGuard(QOpenGLWidget* view);
    ~ContextGuard();
    ContextGuard(const ContextGuard&) = delete;
    ContextGuard& operator=(const ContextGuard&) = delete;

private:
    QOpenGLContext* previous;
    QSurface* previousSurface;
    QOpenGLWidget* view;
};

} // namespace glview
