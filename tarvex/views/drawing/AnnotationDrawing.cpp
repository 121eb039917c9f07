// Drawing of the simple annotations: points, lines, boxes and contours.
#include <GL/glew.h>
#include <GL/freeglut.h>

#include "scene/annotations/AnnotationObject.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/ItemDrawing.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/SliceViewMath.h"
#include "views/drawing/DrawingSupport.h"

#include <Eigen/Geometry>

namespace {

// A highlighted annotation is drawn in magenta instead of its own colour, in every draw function
// that uses this helper.
const float* annotationColour(const AnnotationObject* a)
{
    return a->isHighlighted() ? drawing::kMagenta : a->getColor();
}

// Program 4 with the camera matrix, the colour and the id; false when it cannot draw.
bool useAnnotationProgram(GLContextWnd* view, const AnnotationObject* a)
{
    if (!drawing::programLinked(4))
        return false;
    glUseProgram(view->getShaderProgram(4));
    const Eigen::Matrix4d matrix = view->getCamera().getCameraMatrix();
    // The uniforms are set by fixed location numbers (0 matrix, 2 colour, 3 id), so these must
    // match the locations program 4 declares.
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3fv(2, 1, annotationColour(a));
    glUniform1ui(3, a->getId());
    return true;
}

// Draws the point as a sphere of the point's radius with the lit surface program 0, placed by a
// translation-only model matrix at the point's position.
void drawPoint(Point3D& point, GLContextWnd* view)
{
    if (!view || !drawing::programLinked(0))
        return;
    const double* position = point.getPosition();
    // On a slice the marker shows only on the slice through it.
    if (auto* sliceView = qobject_cast<GLSliceWnd*>(view)) {
        VolumeObject* volume = sliceView->getCurrentVolume();
        if (!volume)
            return;
        // The point's coordinate on the view's axis is turned into a slice index; for example,
        // position 12.4, origin 0 and spacing 2.5 give round(4.96) = 5, so the marker shows only
        // while slice 5 is current.
        const unsigned o = sliceView->getOrientation();
        if (sliceview::sliceIndexAt(position[o], volume->getOrigin()[o], volume->getSpacing()[o]) !=
            sliceView->getCurrentSlice())
            return;
    }
    MyCamera& camera = view->getCamera();
    Eigen::Matrix4d translation = Eigen::Matrix4d::Identity();
    translation.topRightCorner<3, 1>() = Eigen::Vector3d(position[0], position[1], position[2]);
    const Eigen::Matrix4d matrix = camera.getCameraMatrix() * translation;
    // The eye is given relative to the point because the sphere's vertices are centred on the
    // origin of its model frame.
    const Eigen::Vector3d eye = camera.getEye() - Eigen::Vector3d(position[0], position[1], position[2]);
    glUseProgram(view->getShaderProgram(0));
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3d(1, eye.x(), eye.y(), eye.z());
    // Fixed material in the slot the mesh program fills with ambient, diffuse, specular and power;
    // the zeros and one below turn off scalar colour, smooth shading and clipping, set full
    // opacity and set the base primitive id to 0.
    glUniform4f(2, 0.2f, 0.6f, 0.2f, 0.1f);
    glUniform3fv(3, 1, annotationColour(&point));
    glUniform1i(4, 0);
    glUniform1ui(5, point.getId());
    glUniform1f(6, 1.0f);
    glUniform1i(7, 0);
    glUniform1i(8, 0);
    glUniform1i(11, 0);
    // The sphere comes from client-side arrays: no vertex or index buffer may be bound.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glutSolidSphere(point.getRadius(), 50, 50);
    glUseProgram(0);
}

void drawLine(Line3D& line, GLContextWnd* view)
{
    if (!view || !useAnnotationProgram(view, &line))
        return;
    // In slice mode only fragments whose depth equals the stored depth pass, so the line shows
    // only where it lies in the drawn slice.
    glDepthFunc(view->isSliceModeOn() ? GL_EQUAL : GL_LEQUAL);
    glLineWidth(2.f);
    glBegin(GL_LINES);
    glVertex3dv(line.getPt1());
    glVertex3dv(line.getPt2());
    glEnd();
    // A highlighted line also gets 4-pixel dots at its two ends.
    if (line.isHighlighted()) {
        glPointSize(4.f);
        glBegin(GL_POINTS);
        glVertex3dv(line.getPt1());
        glVertex3dv(line.getPt2());
        glEnd();
        glPointSize(1.f);
    }
    glLineWidth(1.f);
    // Restores GL_LESS, the depth function every draw function here leaves set.
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}

void drawBox(BBX& box, GLContextWnd* view)
{
    if (!view || !useAnnotationProgram(view, &box))
        return;
    // In slice mode the box outline is drawn over everything, whatever its depth.
    if (view->isSliceModeOn())
        glDepthFunc(GL_ALWAYS);
    glLineWidth(box.isHighlighted() ? 4.f : 2.f);
    // Temporary buffers are created and deleted on each draw: 24 floats are 8 corners of 3
    // coordinates, and 24 indices are 12 edges of 2 ends.
    GLuint buffers[2] = {0, 0};
    glGenBuffers(2, buffers);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
    glBufferData(GL_ARRAY_BUFFER, 24 * sizeof(float), box.getBBXf(), GL_STREAM_DRAW);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffers[1]);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, 24 * sizeof(unsigned), BBX::getEdgeIndices(), GL_STREAM_DRAW);
    glEnableVertexAttribArray(0);
    // A stride of 12 bytes is 3 floats per corner.
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    glDrawElements(GL_LINES, 24, GL_UNSIGNED_INT, nullptr);
    glDisableVertexAttribArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glDeleteBuffers(2, buffers);
    glLineWidth(1.f);
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}

void drawContour(Contour& contour, GLContextWnd* view)
{
    // Contours lie on one slice and show only in the slice view of that slice.
    auto* sliceView = qobject_cast<GLSliceWnd*>(view);
    const std::vector<double>& controlPoints = contour.getControlPoints();
    // The control points are flat x, y, z triples, so fewer than 3 values means not even one
    // point.
    if (!sliceView || controlPoints.size() < 3 || int(sliceView->getOrientation()) != contour.getOrientation() ||
        sliceView->getCurrentSlice() != contour.getSliceInd() || !useAnnotationProgram(view, &contour))
        return;
    const size_t count = controlPoints.size() / 3;
    glDepthFunc(GL_ALWAYS);
    glLineWidth(2.f);
    glBegin(GL_LINES);
    // A closed contour adds the edge from the last point back to the first through the modulo: 4
    // points give edges 0-1, 1-2, 2-3, 3-0 when closed and only the first three when open.
    const size_t segments = contour.isPolygonClosed() ? count : count - 1;
    for (size_t i = 0; i < segments; ++i) {
        glVertex3dv(&controlPoints[3 * i]);
        glVertex3dv(&controlPoints[3 * ((i + 1) % count)]);
    }
    glEnd();
    // The control points are drawn in green by overwriting the colour uniform after the edges, so
    // the edges keep the annotation colour.
    const float green[3] = {0.f, 1.f, 0.f};
    glUniform3fv(2, 1, green);
    glPointSize(6.f);
    glBegin(GL_POINTS);
    for (size_t i = 0; i < count; ++i)
        glVertex3dv(&controlPoints[3 * i]);
    glEnd();
    glPointSize(1.f);
    glLineWidth(1.f);
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}

// Fills this file's entries of the items' drawing table when the library is loaded.
const bool registered = [] {
    // Registers this file's draw functions in the shared table at load time.
    ItemDrawing& table = itemDrawing();
    table.point = &drawPoint;
    table.line = &drawLine;
    table.box = &drawBox;
    table.contour = &drawContour;
    return true;
}();

} // namespace
