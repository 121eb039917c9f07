// Drawing of triangle meshes (and so of icospheres, primitives and gizmo parts).
#include <GL/glew.h>

#include "scene/model/ItemDrawing.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/drawing/DrawingSupport.h"
#include "views/drawing/MeshDrawPlan.h"

#include <Eigen/Geometry>

namespace {

// Pass 0 takes only fully opaque meshes and pass 1 only translucent ones; a pass number above 1 is
// rejected only in the 3-D branch, so a slice view draws the cut in any such pass.
void drawMesh(MeshObject& mesh, GLContextWnd* view, int pass)
{
    if (!view || !mesh.isVisible() || mesh.getNumOfPoints() == 0 || mesh.getNumOfIndice() == 0)
        return;
    if (pass == 0 && mesh.getOpacity() < 1.f)
        return;
    if (pass == 1 && mesh.getOpacity() == 1.f)
        return;
    // Slot 0 is the vertex buffer and slot 1 the index buffer; with either name zero nothing is
    // drawn.
    const GLuint vertexBuffer = view->getBufferId(&mesh, 0);
    const GLuint indexBuffer = view->getBufferId(&mesh, 1);
    if (!vertexBuffer || !indexBuffer)
        return;
    // Selection overrides the material colour with red; marked triangles are later overridden
    // again with magenta.
    const float* colour = mesh.isSelected() ? drawing::kRed : mesh.getMaterialColor();
    const Eigen::Matrix4d& model = mesh.getModelMatrix();
    MyCamera& camera = view->getCamera();
    const Eigen::Matrix4d matrix = camera.getCameraMatrix() * model;

    // A slice view draws the line where the mesh crosses its plane, over everything.
    auto* sliceView = qobject_cast<GLSliceWnd*>(view);
    GLuint cutCounter = 0;
    GLint basePidLocation = 8;
    if (sliceView) {
        const double* centre = sliceView->getCenter();
        const double* normal = sliceView->getNormal();
        if (!sliceView->getCurrentVolume() || !centre || !normal ||
            !drawing::programLinked(shaderprograms::kMeshContour))
            return;
        const GLuint program = view->getShaderProgram(shaderprograms::kMeshContour);
        glUseProgram(program);
        glLineWidth(2.f);
        glDepthFunc(GL_ALWAYS);
        // The plane's centre and normal are moved into the mesh's model frame, so the cut is
        // computed on untransformed vertices; this inverse holds only for a rigid model matrix.
        const Eigen::Vector3d op = drawing::worldToModelPoint(model, Eigen::Vector3d(centre[0], centre[1], centre[2]));
        const Eigen::Vector3d np =
            drawing::worldToModelDirection(model, Eigen::Vector3d(normal[0], normal[1], normal[2]));
        glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
        glUniform3d(1, op.x(), op.y(), op.z());
        glUniform3d(2, np.x(), np.y(), np.z());
        glUniform3fv(3, 1, colour);
        glUniform1ui(4, mesh.getId());
        glUniform1i(5, mesh.getScalarColor() ? 1 : 0);
        // The cut program counts its vertices; it needs a counter to count on.
        const GLuint zero = 0;
        glGenBuffers(1, &cutCounter);
        glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, cutCounter);
        glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(zero), &zero, GL_STREAM_DRAW);
        glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, cutCounter);
        // Declared there only for a uniform interface like the surface program's.
        basePidLocation = glGetUniformLocation(program, "basePID");
    } else {
        if (pass > 1)
            return;
        // Program 15 is used only for a clipped mesh in pass 0; in pass 1 a clipped mesh uses
        // program 0, which still receives the plane uniforms below.
        const int programIndex = (pass == 0 && mesh.getClippingPlane()) ? 15 : 0;
        if (!drawing::programLinked(programIndex))
            return;
        const Eigen::Vector3d eye = drawing::worldToModelPoint(model, camera.getEye());

        glDepthFunc(GL_LESS);
        glUseProgram(view->getShaderProgram(programIndex));
        glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
        glUniform3d(1, eye.x(), eye.y(), eye.z());
        glUniform4f(2, mesh.getAmbient(), mesh.getDiffuse(), mesh.getSpecular(), mesh.getPower());
        glUniform3fv(3, 1, colour);
        glUniform1i(4, mesh.getScalarColor() ? 1 : 0);
        glUniform1ui(5, mesh.getId());
        glUniform1f(6, mesh.getOpacity());
        glUniform1i(7, mesh.getSmoothShading() ? 1 : 0);
        if (PlaneWidget* clippingPlane = mesh.getClippingPlane()) {
            const Eigen::Vector3d p0(clippingPlane->getOrigin());
            const Eigen::Vector3d p1(clippingPlane->getPoint1());
            const Eigen::Vector3d p2(clippingPlane->getPoint2());
            // The plane normal is the cross product of its two edge vectors; a degenerate plane
            // leaves a zero vector, which is not normalised.
            Eigen::Vector3d n = (p1 - p0).cross(p2 - p0);
            if (n.norm() > 0)
                n.normalize();
            const Eigen::Matrix4d& planeMatrix = clippingPlane->getModelMatrix();
            // The plane's origin and normal go through the plane's own model matrix into world
            // space and then into the mesh's model frame; the normal takes only the rotation part.
            const Eigen::Vector3d originWorld = (planeMatrix * p0.homogeneous()).head<3>();
            const Eigen::Vector3d normalWorld = planeMatrix.topLeftCorner<3, 3>() * n;
            const Eigen::Vector3d o = drawing::worldToModelPoint(model, originWorld);
            const Eigen::Vector3d nm = drawing::worldToModelDirection(model, normalWorld);
            glUniform3d(9, o.x(), o.y(), o.z());
            glUniform3d(10, nm.x(), nm.y(), nm.z());
            glUniform1i(11, 1);
        } else {
            glUniform1i(11, 0);
        }
    }

    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    const int attributes = mesh.getNumOfAttrib();
    // Each attribute's size and byte offset come from the mesh's interleaved layout; the same
    // count is disabled again after the draw.
    for (int i = 0; i < attributes; ++i) {
        glEnableVertexAttribArray(GLuint(i));
        glVertexAttribPointer(GLuint(i), mesh.getAttribSize(i), GL_FLOAT, GL_FALSE, mesh.getStrideInBytes(),
            reinterpret_cast<const void*>(uintptr_t(mesh.getAttribOffsetInByte(i))));
    }
    // The polygon mode follows the mesh's representation and is reset to fill after drawing.
    glPolygonMode(GL_FRONT_AND_BACK, GLenum(mesh.getRep()));

    // Without marked triangles the whole index buffer is one draw with base primitive id 0.
    if (mesh.getMarkedCells().empty()) {
        if (basePidLocation >= 0)
            glUniform1i(basePidLocation, 0);
        glDrawElements(GL_TRIANGLES, GLsizei(mesh.getNumOfIndice()), GL_UNSIGNED_INT, nullptr);
    } else {
        // Each run is its own draw, and run.first is passed as the base id because GL restarts
        // primitive numbering at 0 in each draw call; for example, marked {2, 3} in 6 triangles
        // gives 6 indices from byte 0, 6 from byte 24 in magenta and 6 from byte 48.
        for (const meshdraw::Run& run : meshdraw::plan(mesh.getMarkedCells(), mesh.getNumOfPrimitives())) {
            glUniform3fv(3, 1, run.marked ? drawing::kMagenta : colour);
            if (basePidLocation >= 0)
                glUniform1i(basePidLocation, int(run.first));
            glDrawElements(GL_TRIANGLES, GLsizei(run.indexCount()), GL_UNSIGNED_INT,
                reinterpret_cast<const void*>(run.byteOffset()));
        }
    }

    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    for (int i = 0; i < attributes; ++i)
        glDisableVertexAttribArray(GLuint(i));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // Only the slice branch creates a counter, so only that branch has one to unbind and delete.
    if (cutCounter) {
        glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, 0);
        glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, 0);
        glDeleteBuffers(1, &cutCounter);
    }
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}

// Fills this file's entries of the items' drawing table when the library is loaded.
const bool registered = [] {
    // Registers drawMesh as the table's mesh entry at load time.
    ItemDrawing& table = itemDrawing();
    table.mesh = &drawMesh;
    return true;
}();

} // namespace
