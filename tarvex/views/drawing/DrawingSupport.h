#pragma once

// Small helpers shared by the scene objects' drawing code (views only; include after GLEW).
#include "views/GLContextWnd.h"

#include <QOpenGLShaderProgram>

#include <Eigen/Core>

namespace drawing {

// A program that failed to build has a GL name but is not linked; binding it would leave the
// previously bound program drawing, so such draws are skipped.
inline bool programLinked(int index)
{
    QOpenGLShaderProgram* p = GLContextWnd::shaderPrograms.program(index);
    return p && p->isLinked();
}

// World point / direction into the model frame of `modelMatrix` (a rigid transform).
inline Eigen::Vector3d worldToModelPoint(const Eigen::Matrix4d& modelMatrix, const Eigen::Vector3d& w)
{
    return modelMatrix.topLeftCorner<3, 3>().transpose() * (w - modelMatrix.topRightCorner<3, 1>());
}

inline Eigen::Vector3d worldToModelDirection(const Eigen::Matrix4d& modelMatrix, const Eigen::Vector3d& d)
{
    return modelMatrix.topLeftCorner<3, 3>().transpose() * d;
}

constexpr float kRed[3] = {1.f, 0.f, 0.f};
constexpr float kMagenta[3] = {1.f, 0.f, 1.f};

} // namespace drawing
