// Drawing of point clouds: one instanced sphere mesh per point.
#include <GL/glew.h>

#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/PointCloudObject.h"
#include "views/GLContextWnd.h"
#include "views/drawing/DrawingSupport.h"

void PointCloudObject::render(GLContextWnd* view, int pass)
{
    if (!view || !isVisible() || numOfPoints == 0)
        return;
    if (pass == 0 && opacity < 1.f)
        return;
    if (pass == 1 && opacity == 1.f)
        return;
    // Points near the slice plane (pass 2) come with the slice view.
    if (view->isSliceModeOn() || pass > 1)
        return;
    ICOSphere* sphere = getSphere();
    if (!sphere || sphere->getNumOfIndice() == 0)
        return;
    const GLuint sphereVertices = view->getBufferId(sphere, 0);
    const GLuint sphereIndices = view->getBufferId(sphere, 1);
    const GLuint pointBuffer = view->getBufferId(this, 0);
    if (!sphereVertices || !sphereIndices || !pointBuffer || !drawing::programLinked(12))
        return;

    glDepthFunc(GL_LESS);
    glUseProgram(view->getShaderProgram(12));
    GLuint pointTexture = 0;
    glGenTextures(1, &pointTexture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_BUFFER, pointTexture);
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGB32F, pointBuffer);

    const Eigen::Matrix4d& model = getModelMatrix();
    MyCamera& camera = view->getCamera();
    const Eigen::Matrix4d matrix = camera.getCameraMatrix() * model;
    const Eigen::Vector3d eye = drawing::worldToModelPoint(model, camera.getEye());
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3d(1, eye.x(), eye.y(), eye.z());
    glUniform3fv(2, 1, selected ? drawing::kRed : getMaterialColor());
    glUniform4f(3, getAmbient(), getDiffuse(), getSpecular(), getPower());
    glUniform1i(4, scalarColor ? 1 : 0);
    glUniform1ui(5, getId());
    glUniform1f(6, opacity);
    glUniform1i(7, getStride() / 3);
    glUniform1i(10, 0);

    glBindBuffer(GL_ARRAY_BUFFER, sphereVertices);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, sphereIndices);
    const int attributes = sphere->getNumOfAttrib();
    for (int i = 0; i < attributes; ++i) {
        glEnableVertexAttribArray(GLuint(i));
        glVertexAttribPointer(GLuint(i), sphere->getAttribSize(i), GL_FLOAT, GL_FALSE, sphere->getStrideInBytes(),
                              reinterpret_cast<const void*>(uintptr_t(sphere->getAttribOffsetInByte(i))));
    }
    glDrawElementsInstanced(GL_TRIANGLES, GLsizei(sphere->getNumOfIndice()), GL_UNSIGNED_INT, nullptr,
                            GLsizei(numOfPoints));
    for (int i = 0; i < attributes; ++i)
        glDisableVertexAttribArray(GLuint(i));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    glDeleteTextures(1, &pointTexture);
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}
