// Drawing of section planes and of the 3-D cursor.
#include <GL/glew.h>

#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/ItemDrawing.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/drawing/DrawingSupport.h"

#include <cmath>
#include <vector>

namespace {

// The section polygon textured with the current volume's voxels through the slice-image
// program; the overlay volume and the current mask join in when the view has them.
void drawTexturedFace(GLContextWnd* view, const VolumeObject* volume, bool offset)
{
    // Without the view's current textures or a linked slice-image program nothing is drawn and no
    // GL state is touched.
    const unsigned* textures = view->getCurrentTex();
    if (!textures || !drawing::programLinked(shaderprograms::kSliceImage))
        return;
    const GLuint program = view->getShaderProgram(shaderprograms::kSliceImage);
    glUseProgram(program);
    // Binding point 0 carries the label colour table for the shader; it is unbound again before
    // returning.
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, view->getLabelColorTableBuffer());

    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix();
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    const int* wl = volume->getWindowLevel();
    glUniform2i(1, wl[0], wl[1]);
    glUniform1ui(2, volume->getId());
    const GLuint overlayTexture = view->getOverlayTex();
    // The mask counts only while the view has a current mask; otherwise unit 1 gets texture 0.
    const GLuint maskTexture = view->getCurrentMask() ? view->getMaskTex() : 0;
    // Tells the shader which optional textures are bound, e.g. an overlay without a mask gives (1,
    // 0).
    glUniform2i(3, overlayTexture ? 1 : 0, maskTexture ? 1 : 0);

    // Outside the box the polygon shows nothing: border texels are 0.
    const GLint border[4] = {0, 0, 0, 0};
    // Clamping to a zero border makes samples outside the volume read 0 instead of repeating the
    // edge voxels.
    auto bindVolumeTexture = [&border](GLenum unit, GLuint texture) {
        glActiveTexture(unit);
        glBindTexture(GL_TEXTURE_3D, texture);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_BORDER);
        glTexParameterIiv(GL_TEXTURE_3D, GL_TEXTURE_BORDER_COLOR, border);
    };
    // Wrap modes are stored in the texture object, so they are reset to edge clamping while it is
    // still bound on that unit, and only then is the unit emptied.
    auto releaseVolumeTexture = [](GLenum unit) {
        glActiveTexture(unit);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            glTexParameteri(GL_TEXTURE_3D, wrap, GL_CLAMP_TO_EDGE);
        glBindTexture(GL_TEXTURE_3D, 0);
    };
    bindVolumeTexture(GL_TEXTURE0, textures[0]);
    glActiveTexture(GL_TEXTURE1);
    // Unit 1 is bound even when maskTexture is 0, so a texture left there by earlier drawing is
    // not sampled.
    glBindTexture(GL_TEXTURE_3D, maskTexture);
    if (overlayTexture) {
        bindVolumeTexture(GL_TEXTURE2, overlayTexture);
        const VolumeObject* overlay = view->getOverlayVolume();
        const int* owl = overlay->getWindowLevel();
        glUniform2i(4, owl[0], owl[1]);
        glUniformMatrix4dv(7, 1, GL_FALSE, view->getOverlayMatrix());
        // Declared but not read by the colour rule, so the compiler may drop it.
        const GLint fusion = glGetUniformLocation(program, "fusionRatio");
        if (fusion >= 0)
            glUniform1f(fusion, view->getFusionRatio());
    }

    // In a 3-D view the outline was drawn first at the same depth; pushing the filled face back
    // keeps that outline visible.
    if (offset) {
        glEnable(GL_POLYGON_OFFSET_FILL);
        glPolygonOffset(1.f, 1.f);
    }
    // The four vertices of drawPlane's buffer, taken as a strip, make the two triangles of the
    // quad.
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (offset)
        glDisable(GL_POLYGON_OFFSET_FILL);

    if (overlayTexture)
        releaseVolumeTexture(GL_TEXTURE2);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_3D, 0);
    // Unit 0 is released last, so the active texture unit is back at 0 afterwards.
    releaseVolumeTexture(GL_TEXTURE0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
    glUseProgram(0);
}

void drawPlane(Plane& plane, GLContextWnd* view)
{
    const VolumeObject* volume = plane.getVolume();
    // Only a plane on the view's current volume is drawn, because its face samples the view's
    // current textures.
    if (!view || !view->getCurrentTex() || !volume || view->getCurrentVolume() != volume)
        return;
    auto* sliceView = qobject_cast<GLSliceWnd*>(view);
    // ownPlane is the slice view's own section, shown only as its image; freePlane is a plane
    // without a parent.
    const bool ownPlane = sliceView && sliceView->getPlane() == &plane;
    const bool freePlane = plane.getParent() == nullptr;
    if (sliceView && freePlane && !ownPlane) {
        // A free plane shows in a slice view only as the line where it crosses the slice.
        const double* vn = sliceView->getNormal();
        const double* normal = plane.getNormal();
        if (!vn || std::fabs(normal[0] * vn[0] + normal[1] * vn[1] + normal[2] * vn[2]) > 1e-9)
            return;
    }
    // Four vertices of six floats each, a position and then a second three-float attribute: the
    // stride is 24 bytes and attribute 1 starts at byte 12.
    float vertices[24];
    plane.getStripVertices(vertices);
    // The buffer lives only for this call and is deleted at its end.
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STREAM_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 24, nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, 24, reinterpret_cast<const void*>(uintptr_t(12)));

    // Every plane gets an outline except the slice view's own one.
    if (!ownPlane && drawing::programLinked(shaderprograms::kAnnotation)) {
        glUseProgram(view->getShaderProgram(shaderprograms::kAnnotation));
        const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix();
        glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
        glUniform3fv(2, 1, plane.isHighlighted() ? drawing::kMagenta : plane.getColor());
        glUniform1ui(3, plane.getId());
        // Lines are 2 pixels wide in a 3-D view or when highlighted, else 1; the width is reset to
        // 1 afterwards.
        glLineWidth(!sliceView || plane.isHighlighted() ? 2.f : 1.f);
        if (sliceView) {
            // Seen edge-on the quad has no area; its edges as a loop still give the line.
            const GLubyte loop[4] = {0, 1, 3, 2};
            // With no element buffer bound, the indices are read from the local array.
            glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
            glDrawElements(GL_LINE_LOOP, 4, GL_UNSIGNED_BYTE, loop);
        } else {
            // Line mode turns the quad into its outline; fill mode is restored so that the
            // textured face which may follow is filled.
            glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
            glDrawArrays(GL_QUAD_STRIP, 0, 4);
            glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
        }
        glLineWidth(1.f);
        glUseProgram(0);
    }
    // The face is textured in a 3-D view for a free plane (with polygon offset) and in a slice
    // view only for its own plane (without offset).
    if ((freePlane && !sliceView) || ownPlane)
        drawTexturedFace(view, volume, !sliceView);

    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDeleteBuffers(1, &buffer);
}

void drawCursor(Cursor3D& cursor, GLContextWnd* view)
{
    if (!view)
        return;
    // A slice view draws its own plane's image first, so that the other planes' lines
    // through it (at the same depth) stay on top.
    auto* sliceView = qobject_cast<GLSliceWnd*>(view);
    // The own plane is drawn here only if it is one of the cursor's three planes; the loop below
    // skips it either way.
    Plane* own = sliceView ? sliceView->getPlane() : nullptr;
    if (own && (own == cursor.getPlane(0) || own == cursor.getPlane(1) || own == cursor.getPlane(2)))
        own->drawSelf(view);
    for (int i = 0; i < 3; ++i) {
        Plane* plane = cursor.getPlane(i);
        // In slice mode the planes are drawn even when hidden.
        if (plane && plane != own && (view->isSliceModeOn() || plane->isVisible()))
            plane->drawSelf(view);
    }
    // The origin marker and the axis lines are drawn only for a visible cursor in a 3-D view that
    // has a current volume.
    if (view->isSliceModeOn() || !cursor.isVisible() || !view->getCurrentVolume())
        return;
    if (Point3D* marker = cursor.getOrigin(); marker && marker->isVisible())
        marker->drawSelf(view);
    if (!drawing::programLinked(4))
        return;
    std::vector<double> lines;
    cursor.getAxisLines(lines);
    glUseProgram(view->getShaderProgram(4));
    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix();
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    const float yellow[3] = {1.f, 1.f, 0.f};
    glUniform3fv(2, 1, cursor.isHighlighted() ? drawing::kMagenta : yellow);
    glUniform1ui(3, cursor.getId());
    glLineWidth(2.f);
    glBegin(GL_LINES);
    // Three doubles make one vertex and consecutive vertices pair into segments; a trailing
    // partial vertex is skipped, e.g. 13 values give vertices at 0, 3, 6 and 9.
    for (size_t i = 0; i + 2 < lines.size(); i += 3)
        glVertex3dv(&lines[i]);
    glEnd();
    glLineWidth(1.f);
    glUseProgram(0);
}

// Fills this file's entries of the items' drawing table when the library is loaded.
const bool registered = [] {
    ItemDrawing& table = itemDrawing();
    table.plane = &drawPlane;
    table.cursor = &drawCursor;
    return true;
}();

} // namespace
