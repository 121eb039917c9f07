// Drawing of paths: one line strip, with per-point normals or frames.
#include <GL/glew.h>

#include "scene/model/ItemDrawing.h"
#include "scene/pointsets/PolylineObject.h"
#include "views/GLContextWnd.h"
#include "views/drawing/DrawingSupport.h"

namespace {

void drawPolyline(PolylineObject& polyline, GLContextWnd* view, int pass)
{
    if (!view || !polyline.isVisible())
        return;
    // Pass 0 takes opaque lines and pass 1 translucent ones; later passes and slice mode draw
    // nothing.
    if (pass == 0 && polyline.getOpacity() < 1.f)
        return;
    if (pass == 1 && polyline.getOpacity() == 1.f)
        return;
    // A line strip needs at least two points.
    if (view->isSliceModeOn() || pass > 1 || polyline.getNumOfPoints() < 2)
        return;
    const GLuint vertexBuffer = view->getBufferId(&polyline, 0);
    if (!vertexBuffer || !drawing::programLinked(13))
        return;
    glDepthFunc(GL_LESS);
    glUseProgram(view->getShaderProgram(13));
    // The model transform is folded into the matrix, so the vertex buffer stays in model
    // coordinates.
    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix() * polyline.getModelMatrix();
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3fv(1, 1, polyline.isSelected() ? drawing::kRed : polyline.getMaterialColor());
    // These flags turn on the per-point normals and frames in the shader, and uniform 6 passes the
    // polyline's scale.
    glUniform1i(2, polyline.getNormalState() ? 1 : 0);
    glUniform1i(3, polyline.getPoseState() ? 1 : 0);
    glUniform1ui(4, polyline.getId());
    glUniform1f(5, polyline.getOpacity());
    glUniform3fv(6, 1, polyline.getScale());

    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    const int attributes = polyline.getNumOfAttrib();
    // Attribute slots, sizes and offsets come from the polyline's own vertex layout, and every
    // slot enabled here is disabled again after drawing.
    for (int i = 0; i < attributes; ++i) {
        glEnableVertexAttribArray(GLuint(i));
        glVertexAttribPointer(GLuint(i), polyline.getAttribSize(i), GL_FLOAT, GL_FALSE, polyline.getStrideInBytes(),
            reinterpret_cast<const void*>(uintptr_t(polyline.getAttribOffsetInByte(i))));
    }
    glDrawArrays(GL_LINE_STRIP, 0, GLsizei(polyline.getNumOfPoints()));
    for (int i = 0; i < attributes; ++i)
        glDisableVertexAttribArray(GLuint(i));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}

// Fills this file's entries of the items' drawing table when the library is loaded.
const bool registered = [] {
    ItemDrawing& table = itemDrawing();
    table.polyline = &drawPolyline;
    return true;
}();

} // namespace
