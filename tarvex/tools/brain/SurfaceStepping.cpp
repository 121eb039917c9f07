/*
 * Sets the surface rule's uniforms and runs the ping-pong transform-feedback loop. Each step draws
 * the vertices as points with rasterisation off, while the program reads the neighbour table and
 * the source positions through buffer textures and writes each vertex's new state into the other
 * buffer. Steps alternate between the caller's buffer and a scratch buffer made for the run, so an
 * even step count ends in the caller's buffer. With autoStop, every 1000th step compares the two
 * buffers to stop early. The run's own objects are deleted and the bindings reset before it
 * returns.
 */
#include <GL/glew.h>

#include "tools/brain/SurfaceStepping.h"

#include <algorithm>
#include <cstring>

namespace surfacestep {

void setRuleUniforms(unsigned program, const double centre[3], const double origin[3], const double spacing[3],
    const unsigned dims[3], const RuleParameters& p)
{
    // Uniforms are set by fixed location in the given program without binding it, and the double
    // values are narrowed to float.
    glProgramUniform3f(program, 0, float(centre[0]), float(centre[1]), float(centre[2]));
    glProgramUniform3f(program, 1, float(origin[0]), float(origin[1]), float(origin[2]));
    glProgramUniform3f(program, 2, float(spacing[0]), float(spacing[1]), float(spacing[2]));
    glProgramUniform3ui(program, 3, dims[0], dims[1], dims[2]);
    glProgramUniform4i(program, 4, p.t2, p.t98, p.t, p.tm);
    glProgramUniform4f(program, 5, p.alpha, p.beta, p.bt, p.theta);
    glProgramUniform2i(program, 6, p.d1, p.d2);
    glProgramUniform2i(program, 7, p.outlierTest, p.outlierValue);
    glProgramUniform2f(program, 8, p.a, p.b);
}

namespace {

    // The largest squared move of one step over all vertices, from a mapped read of both
    // buffers (the map waits for the feedback writes).
    double largestSquaredMove(unsigned before, unsigned after, uint32_t count, int strideBytes)
    {
        // Only the first count vertices are compared, and only the three position floats at the
        // start of each.
        const GLsizeiptr bytes = GLsizeiptr(count) * strideBytes;
        const auto* a = static_cast<const char*>(glMapNamedBufferRange(before, 0, bytes, GL_MAP_READ_BIT));
        const auto* b = static_cast<const char*>(glMapNamedBufferRange(after, 0, bytes, GL_MAP_READ_BIT));
        double largest = 0;
        if (a && b)
            for (uint32_t v = 0; v < count; ++v) {
                float p[3], q[3];
                std::memcpy(p, a + size_t(v) * size_t(strideBytes), sizeof p);
                std::memcpy(q, b + size_t(v) * size_t(strideBytes), sizeof q);
                const double dx = double(q[0]) - p[0], dy = double(q[1]) - p[1], dz = double(q[2]) - p[2];
                largest = std::max(largest, dx * dx + dy * dy + dz * dz);
            }
        else
            largest = 1e30; // an unreadable buffer never counts as converged
        if (a)
            glUnmapNamedBuffer(before);
        if (b)
            glUnmapNamedBuffer(after);
        return largest;
    }

} // namespace

Result run(const Run& r)
{
    Result result;
    const int steps = evenSteps(r.steps);
    // With nothing to draw, the Result stays all false with zero steps done.
    if (steps == 0 || r.vertexCount == 0 || !r.vertexBuffer || !r.program || !r.neighbourTable || r.strideBytes <= 0)
        return result;
    const GLsizeiptr bytes = GLsizeiptr(r.vertexCount) * r.strideBytes;
    GLint64 available = 0;
    // The caller's buffer must hold the whole vertex range; a smaller one ends the run before any
    // GL object is created.
    glGetNamedBufferParameteri64v(r.vertexBuffer, GL_BUFFER_SIZE, &available);
    if (available < bytes)
        return result;

    // The current vertex array is saved, so that a fresh one can hold this run's attribute setup
    // and the caller's can be rebound at the end.
    GLint previousVao = 0;
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previousVao);
    GLuint vao = 0, buffers[2] = {0, 0}, textures[2] = {0, 0};
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glCreateBuffers(2, buffers);
    const GLuint second = buffers[0], table = buffers[1];
    glNamedBufferData(second, bytes, nullptr, GL_DYNAMIC_COPY);
    // Six int32 entries are read per vertex, so the table must have been built with width 6;
    // GL_R32I gives the shader one entry per texel.
    glNamedBufferData(
        table, GLsizeiptr(r.vertexCount) * 6 * GLsizeiptr(sizeof(int32_t)), r.neighbourTable, GL_STATIC_COPY);
    glCreateTextures(GL_TEXTURE_BUFFER, 2, textures);
    const GLuint tableTexture = textures[0], vertexTexture = textures[1];
    glTextureBuffer(tableTexture, GL_R32I, table);

    glUseProgram(r.program);
    glEnable(GL_RASTERIZER_DISCARD);
    glBindTextureUnit(0, tableTexture);
    glBindTextureUnit(1, r.volumeTexture);
    if (r.gradientTexture)
        glBindTextureUnit(2, r.gradientTexture);
    glBindTextureUnit(3, vertexTexture);

    int done = 0;
    for (int i = 0; i < steps; ++i) {
        // Even steps read the caller's buffer and write the scratch one, and odd steps do the
        // reverse: four steps go caller, scratch, caller, scratch, caller.
        const GLuint source = (i % 2 == 0) ? r.vertexBuffer : second;
        const GLuint target = (i % 2 == 0) ? second : r.vertexBuffer;
        // The vertex texture is reattached each step so that neighbour lookups see the current
        // source; texel v * (strideBytes / 12) is vertex v's position.
        glTextureBuffer(vertexTexture, GL_RGB32F, source);
        glBindBuffer(GL_ARRAY_BUFFER, source);
        for (const Attribute& a : r.attributes) {
            glEnableVertexAttribArray(a.location);
            glVertexAttribPointer(a.location, a.size, GL_FLOAT, GL_FALSE, r.strideBytes,
                reinterpret_cast<const void*>(intptr_t(a.offsetBytes)));
        }
        // The captured output goes to feedback binding 0 of the target, which is never the step's
        // source buffer.
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, target);
        glBeginTransformFeedback(GL_POINTS);
        glDrawArrays(GL_POINTS, 0, GLsizei(r.vertexCount));
        glEndTransformFeedback();
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
        for (const Attribute& a : r.attributes)
            glDisableVertexAttribArray(a.location);
        done = i + 1;
        // Only after an odd step has the own buffer received the output, so a check after an
        // even count of steps (every 1000th) leaves the result where the caller expects it.
        if (r.autoStop && done % 1000 == 0 && largestSquaredMove(source, target, r.vertexCount, r.strideBytes) < 0.25) {
            result.converged = true;
            break;
        }
    }
    result.stepsDone = done;
    result.ran = true;

    // The result is in the caller's buffer; the map waits for the last feedback writes.
    if (r.cpuCopy) {
        const void* p = glMapNamedBufferRange(r.vertexBuffer, 0, bytes, GL_MAP_READ_BIT);
        if (p) {
            std::memcpy(r.cpuCopy, p, size_t(bytes));
            glUnmapNamedBuffer(r.vertexBuffer);
        }
    }

    glBindBuffer(GL_ARRAY_BUFFER, 0);
    // Units 0 to 3 are cleared, including unit 2 when no gradient texture was bound.
    for (GLuint unit = 0; unit < 4; ++unit)
        glBindTextureUnit(unit, 0);
    glDisable(GL_RASTERIZER_DISCARD);
    glUseProgram(0);
    glDeleteTextures(2, textures);
    glDeleteBuffers(2, buffers);
    // The saved vertex array is bound again before this run's array is deleted.
    glBindVertexArray(GLuint(previousVao));
    glDeleteVertexArrays(1, &vao);
    return result;
}

} // namespace surfacestep
