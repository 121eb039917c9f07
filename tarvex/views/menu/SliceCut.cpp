/*
 * Cuts a closed mesh with the plane of every slice of a volume grid on the GPU and hands each
 * slice's segments to the row fill. A vertex array, feedback buffer, atomic counter and query are
 * created once and reused for every slice, with the counter reset and the plane-point uniform
 * updated each time. They are deleted at the end, and the caller's program, array buffer and
 * vertex array are restored. A current GL context with GLEW entry points is required.
 */
#include <GL/glew.h>

#include "views/menu/SliceCut.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <vector>

namespace slicefill {

void cutAndFill(const CutMesh& mesh, const Grid& grid, short label, short* labels)
{
    if (!mesh.program || !mesh.vertexBuffer || !mesh.indexBuffer || mesh.indexCount == 0 || !labels)
        return;
    // The plane is expressed in model space: the rotation block of the inverse model matrix
    // carries the world slice normal +z into the model. The shader can then test mesh vertices as
    // they are.
    const Eigen::Matrix4d toModel = mesh.toWorld.inverse();
    const Eigen::Vector3d planeNormal = (toModel.topLeftCorner<3, 3>() * Eigen::Vector3d::UnitZ()).normalized();
    // 4 MiB over 12 bytes per point gives 349525 points. Further down, this is rounded down to an
    // even count so that no segment is split.
    const size_t capacityPoints = size_t(kCutFeedbackBytes) / (3 * sizeof(float));

    GLint previousProgram = 0, previousArray = 0, previousVao = 0;
    glGetIntegerv(GL_CURRENT_PROGRAM, &previousProgram);
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previousArray);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVao);
    GLuint feedback = 0, counter = 0, query = 0, vao = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &counter);
    glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, counter);
    const GLuint zero = 0;
    glBufferData(GL_ATOMIC_COUNTER_BUFFER, sizeof(zero), &zero, GL_DYNAMIC_COPY);
    glGenBuffers(1, &feedback);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
    glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, kCutFeedbackBytes, nullptr, GL_DYNAMIC_COPY);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, feedback);
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, counter);
    glGenQueries(1, &query);
    // Only transform feedback is wanted from the draw, so rasterizer discard keeps anything from
    // reaching the frame.
    glEnable(GL_RASTERIZER_DISCARD);

    glUseProgram(mesh.program);
    glBindBuffer(GL_ARRAY_BUFFER, mesh.vertexBuffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mesh.indexBuffer);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(
        0, 3, GL_FLOAT, GL_FALSE, mesh.strideBytes, reinterpret_cast<const void*>(intptr_t(mesh.positionOffsetBytes)));
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    // The matrix uniform is identity because the vertices and the plane are both in model
    // coordinates; the points are moved to world only after readback.
    glUniformMatrix4dv(0, 1, GL_FALSE, identity.data());
    glUniform3d(2, planeNormal.x(), planeNormal.y(), planeNormal.z());

    std::vector<Eigen::Vector3d> points;
    for (int k = 0; k < grid.dims[2]; ++k) {
        // This is a world point on slice k's plane, at the grid's middle column and row, computed
        // by integer halving (dims 5 gives index 2).
        const Eigen::Vector4d onPlane(grid.origin[0] + double(grid.dims[0] / 2) * grid.spacing[0],
            grid.origin[1] + double(grid.dims[1] / 2) * grid.spacing[1], grid.origin[2] + k * grid.spacing[2], 1.0);
        const Eigen::Vector3d planePoint = (toModel * onPlane).head<3>();
        unsigned first = 0, count = mesh.indexCount;
        if (mesh.range)
            mesh.range(k, planePoint.z(), first, count);
        // Clamps the range to the index buffer and rounds down to whole triangles. For example,
        // indexCount 300, first 290 and count 20 give 10, then 9.
        count = std::min(count, first < mesh.indexCount ? mesh.indexCount - first : 0u) / 3 * 3;
        if (count == 0)
            continue;
        glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, counter);
        // The atomic counter at binding 0 is reset before each slice's draw so that its count
        // starts from zero.
        glBufferSubData(GL_ATOMIC_COUNTER_BUFFER, 0, sizeof(zero), &zero);
        glUniform3d(1, planePoint.x(), planePoint.y(), planePoint.z());
        // Segments are counted as primitives written: the emitted-vertex counter also counts
        // the single points of strips that make no segment.
        glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
        glBeginTransformFeedback(GL_LINES);
        glDrawElements(GL_TRIANGLES, GLsizei(count), GL_UNSIGNED_INT,
            reinterpret_cast<const void*>(uintptr_t(first) * sizeof(GLuint)));
        glEndTransformFeedback();
        glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        GLuint segments = 0;
        glGetQueryObjectuiv(query, GL_QUERY_RESULT, &segments);
        // Two points per segment. For example, 1000 segments read 2000 points, well under the
        // capacity.
        const size_t n = std::min(capacityPoints & ~size_t(1), size_t(segments) * 2);
        if (n == 0)
            continue;
        points.resize(n);
        glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, feedback);
        // The map waits for the feedback writes of the draw above.
        const auto* p = static_cast<const float*>(
            glMapBufferRange(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(n * 3 * sizeof(float)), GL_MAP_READ_BIT));
        // A failed map skips this slice's fill, and the loop goes on with the next slice.
        if (!p)
            continue;
        for (size_t i = 0; i < n; ++i)
            points[i] = (mesh.toWorld * Eigen::Vector4d(p[3 * i], p[3 * i + 1], p[3 * i + 2], 1.0)).head<3>();
        glUnmapBuffer(GL_TRANSFORM_FEEDBACK_BUFFER);
        fillSlice(points, grid, k, label, labels);
    }

    glDisableVertexAttribArray(0);
    // The element buffer binding belongs to the bound vertex array, so clearing it here, while the
    // temporary array is still bound, leaves the caller's array untouched.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, 0);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, 0);
    glBindBuffer(GL_ATOMIC_COUNTER_BUFFER, 0);
    glDisable(GL_RASTERIZER_DISCARD);
    glDeleteQueries(1, &query);
    glDeleteBuffers(1, &feedback);
    glDeleteBuffers(1, &counter);
    glBindVertexArray(GLuint(previousVao));
    glDeleteVertexArrays(1, &vao);
    glBindBuffer(GL_ARRAY_BUFFER, GLuint(previousArray));
    glUseProgram(GLuint(previousProgram));
}

} // namespace slicefill
