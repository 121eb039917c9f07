// Drawing of point clouds: one instanced sphere mesh per point.
#include <GL/glew.h>

#include "scene/model/ItemDrawing.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/images/VolumeObject.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/drawing/DrawingSupport.h"

namespace {

void drawPointCloud(PointCloudObject& cloud, GLContextWnd* view, int pass)
{
    // Nothing is drawn for a hidden or empty cloud.
    if (!view || !cloud.isVisible() || cloud.getNumOfPoints() == 0)
        return;
    // Pass 0 draws only fully opaque clouds and pass 1 only translucent ones.
    if (pass == 0 && cloud.getOpacity() < 1.f)
        return;
    if (pass == 1 && cloud.getOpacity() == 1.f)
        return;
    // A slice view shows the points near its plane, whatever the pass and opacity.
    auto* sliceView = qobject_cast<GLSliceWnd*>(view);
    // A 3-D view draws nothing past pass 1, and a slice view needs a centre to cut with.
    if ((!sliceView && pass > 1) || (sliceView && !sliceView->getCenter()))
        return;
    ICOSphere* sphere = cloud.getSphere();
    if (!sphere || sphere->getNumOfIndice() == 0)
        return;
    // These are the view's buffers for the sphere mesh (vertices, indices) and for the cloud's
    // points; if any one is missing, nothing is drawn.
    const GLuint sphereVertices = view->getBufferId(sphere, 0);
    const GLuint sphereIndices = view->getBufferId(sphere, 1);
    const GLuint pointBuffer = view->getBufferId(&cloud, 0);
    if (!sphereVertices || !sphereIndices || !pointBuffer || !drawing::programLinked(12))
        return;

    glDepthFunc(GL_LESS);
    glUseProgram(view->getShaderProgram(12));
    GLuint pointTexture = 0;
    glGenTextures(1, &pointTexture);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_BUFFER, pointTexture);
    // The point buffer is read as a buffer texture of three-float texels, from which the shader
    // fetches each instance's data.
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGB32F, pointBuffer);

    const Eigen::Matrix4d& model = cloud.getModelMatrix();
    MyCamera& camera = view->getCamera();
    // The points stay in model space: the matrix includes the model transform, and the eye and,
    // below, the slice plane are moved into model space to match.
    const Eigen::Matrix4d matrix = camera.getCameraMatrix() * model;
    const Eigen::Vector3d eye = drawing::worldToModelPoint(model, camera.getEye());
    glUniformMatrix4dv(0, 1, GL_FALSE, matrix.data());
    glUniform3d(1, eye.x(), eye.y(), eye.z());
    glUniform3fv(2, 1, cloud.isSelected() ? drawing::kRed : cloud.getMaterialColor());
    glUniform4f(3, cloud.getAmbient(), cloud.getDiffuse(), cloud.getSpecular(), cloud.getPower());
    glUniform1i(4, cloud.getScalarColor() ? 1 : 0);
    glUniform1ui(5, cloud.getId());
    glUniform1f(6, cloud.getOpacity());
    // This is the stride divided by 3, counted in three-float texels; a stride of 6 gives 2.
    glUniform1i(7, cloud.getStride() / 3);
    if (sliceView && sliceView->getCenter()) {
        const double* c = sliceView->getCenter();
        const double* n = sliceView->getNormal();
        Eigen::Vector3d normal(n[0], n[1], n[2]);
        // A zero normal is left as it is rather than divided by its zero length.
        if (normal.norm() > 0)
            normal.normalize();
        const Eigen::Vector3d o = drawing::worldToModelPoint(model, Eigen::Vector3d(c[0], c[1], c[2]));
        const Eigen::Vector3d nm = drawing::worldToModelDirection(model, normal);
        VolumeObject* volume = sliceView->getCurrentVolume();
        // Half the voxel spacing along the view's orientation goes to the shader as the distance
        // from the plane, e.g. 0.4 for a spacing of 0.8; without a volume it is 1e-6.
        const float dist = volume ? float(0.5 * volume->getSpacing()[sliceView->getOrientation()]) : 1e-6f;
        glUniform3d(8, o.x(), o.y(), o.z());
        glUniform3d(9, nm.x(), nm.y(), nm.z());
        glUniform1i(10, 1);
        glUniform1f(11, dist);
    } else {
        // Uniform 10 set to 0 switches the plane test off outside a slice view.
        glUniform1i(10, 0);
    }

    glBindBuffer(GL_ARRAY_BUFFER, sphereVertices);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, sphereIndices);
    const int attributes = sphere->getNumOfAttrib();
    for (int i = 0; i < attributes; ++i) {
        glEnableVertexAttribArray(GLuint(i));
        glVertexAttribPointer(GLuint(i), sphere->getAttribSize(i), GL_FLOAT, GL_FALSE, sphere->getStrideInBytes(),
            reinterpret_cast<const void*>(uintptr_t(sphere->getAttribOffsetInByte(i))));
    }
    // The sphere mesh is drawn once per point, with the instance count equal to the number of
    // points.
    glDrawElementsInstanced(
        GL_TRIANGLES, GLsizei(sphere->getNumOfIndice()), GL_UNSIGNED_INT, nullptr, GLsizei(cloud.getNumOfPoints()));
    for (int i = 0; i < attributes; ++i)
        glDisableVertexAttribArray(GLuint(i));
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    // The buffer texture is made and deleted on every call; the point buffer itself stays with the
    // view.
    glDeleteTextures(1, &pointTexture);
    glDepthFunc(GL_LESS);
    glUseProgram(0);
}

// Fills this file's entries of the items' drawing table when the library is loaded.
const bool registered = [] {
    ItemDrawing& table = itemDrawing();
    table.pointCloud = &drawPointCloud;
    return true;
}();

} // namespace
