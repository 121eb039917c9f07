// Drawing of paths: one line strip, with per-point normals or frames.
#include <GL/glew.h>

#include "scene/pointsets/PolylineObject.h"
#include "views/GLContextWnd.h"
#include "views/drawing/DrawingSupport.h"

void PolylineObject::render(GLContextWnd* view, int pass)
{
    if (!view || !isVisible())
        return;
    if (pass == 0 && opacity < 1.f)
        return;
    if (pass == 1 && opacity == 1.f)
        return;
    if (view->isSliceModeOn() || pass > 1 || numOfPoints < 2)
        return;
    const GLuint vertexBuffer = view->getBufferId(this, 0);
    if (!vertexBuffer || !drawing::programLinked(13))
        return;
    glDepthFunc(GL_LESS);
    glUseProgram(view->getShaderProgram(13));
    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix() * getModelMatrix();
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3fv(1, 1, selected ? drawing::kRed : getMaterialColor());
    glUniform1i(2, normalState ? 1 : 0);
    glUniform1i(3, poseState ? 1 : 0);
    glUniform1ui(4, getId());
    glUniform1f(5, opacity);
    glUniform3fv(6, 1, scale);

    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    const int attributes = getNumOfAttrib();
    for (int i = 0; i < attributes; ++i) {
        glEnableVertexAttribArray(GLuint(i));
        glVertexAttribPointer(GLuint(i), getAttribSize(i), GL_FLOAT, GL_FALSE, getStrideInBytes(),
                              reinterpret_cast<const void*>(uintptr_t(getAttribOffsetInByte(i))));
    }
    glDrawArrays(GL_LINE_STRIP, 0, GLsizei(numOfPoints));
    for (int i = 0; i < attributes; ++i)
        glDisableVertexAttribArray(GLuint(i));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}
