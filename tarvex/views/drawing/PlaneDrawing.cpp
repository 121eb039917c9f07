// Drawing of section planes and of the 3-D cursor.
#include <GL/glew.h>

#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "views/GLContextWnd.h"
#include "views/drawing/DrawingSupport.h"

#include <vector>

void Plane::drawSelf(GLContextWnd* view)
{
    if (!view || !view->getCurrentTex() || !volume || view->getCurrentVolume() != volume)
        return;
    // The slice views' own planes and the textured faces come with the slice view and its
    // image program; the 3-D view draws the outline.
    if (view->isSliceModeOn() || !drawing::programLinked(4))
        return;
    float vertices[24];
    getStripVertices(vertices);
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STREAM_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 24, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(uintptr_t(12)));

    glUseProgram(view->getShaderProgram(4));
    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix();
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3fv(2, 1, isHighlighted() ? drawing::kMagenta : getColor());
    glUniform1ui(3, getId());
    glLineWidth(2.f);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glDrawArrays(GL_QUAD_STRIP, 0, 4);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    glLineWidth(1.f);
    glUseProgram(0);

    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
}

void Cursor3D::drawSelf(GLContextWnd* view)
{
    if (!view)
        return;
    for (int i = 0; i < 3; ++i) {
        Plane* plane = getPlane(i);
        if (plane && (view->isSliceModeOn() || plane->isVisible()))
            plane->drawSelf(view);
    }
    if (view->isSliceModeOn() || !isVisible() || !view->getCurrentVolume())
        return;
    if (Point3D* marker = getOrigin(); marker && marker->isVisible())
        marker->drawSelf(view);
    if (!drawing::programLinked(4))
        return;
    std::vector<double> lines;
    getAxisLines(lines);
    glUseProgram(view->getShaderProgram(4));
    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix();
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    const float yellow[3] = {1.f, 1.f, 0.f};
    glUniform3fv(2, 1, isHighlighted() ? drawing::kMagenta : yellow);
    glUniform1ui(3, getId());
    glLineWidth(2.f);
    glBegin(GL_LINES);
    for (size_t i = 0; i + 2 < lines.size(); i += 3)
        glVertex3dv(&lines[i]);
    glEnd();
    glLineWidth(1.f);
    glUseProgram(0);
}
