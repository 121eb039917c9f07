/*
 * Stores the surface rule's parameters and, on iterate, hands the model's vertex buffer, neighbour
 * table and the view's volume textures to the shared surface stepper in that view's GL context.
 * The setters write only into the local rule copy, which reaches the shader through
 * setRuleUniforms at the next iterate. For the duration of a run the volume texture is switched to
 * a zero border, and it is set back to edge clamping afterwards.
 */
#include <GL/glew.h>

#include "tools/brain/BETModel.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "tools/brain/SurfaceStepping.h"
#include "views/GLContextWnd.h"
#include "views/ShaderProgramTable.h"
#include "views/gl/ContextGuard.h"

BETModel::BETModel(QObject* parent)
    : DeformableObject(parent)
{
    type = "BET-Brain";
}

BETModel::~BETModel() = default;

PointSetObject* BETModel::clone() { return nullptr; }

void BETModel::setIntensityParam(int t2, int t98, int t, int tm)
{
    rule.t2 = t2;
    rule.t98 = t98;
    rule.t = t;
    rule.tm = tm;
}

void BETModel::setRBTParam(float alpha, float beta, float bt, float theta)
{
    rule.alpha = alpha;
    rule.beta = beta;
    rule.bt = bt;
    rule.theta = theta;
}

void BETModel::setAB(float a, float b)
{
    rule.a = a;
    rule.b = b;
}

void BETModel::setDepthInto(int d1, int d2)
{
    rule.d1 = d1;
    rule.d2 = d2;
}

// out must hold four ints, filled in the same order the setter takes them.
void BETModel::getIntensityParam(int* out) const
{
    out[0] = rule.t2;
    out[1] = rule.t98;
    out[2] = rule.t;
    out[3] = rule.tm;
}

void BETModel::iterate(GLContextWnd* view, int steps)
{
    // evenSteps rounds an odd count up (3 gives 4) and gives 0 for a count of 0 or less, so this
    // one test covers the empty request.
    const int n = surfacestep::evenSteps(steps);
    if (n == 0 || !view || !view->context())
        return;
    VolumeObject* volume = view->getCurrentVolume();
    // A model without vertices (level or radius 0) or without table has nothing to step.
    if (!volume || numOfPoints == 0 || table.size() != size_t(numOfPoints) * size_t(tableWidth))
        return;

    // Every GL call below needs the view's context current, and the guard holds it for the rest of
    // this call.
    glview::ContextGuard guard(view);
    const GLuint program = view->getShaderProgram(shaderprograms::kDeformableStep);
    const GLuint buffer = view->getBufferId(this, 0);
    const unsigned* textures = view->getCurrentTex();
    GLint linked = 0;
    // A program id of 0, or a program that did not link, stops the call before any texture state
    // is changed.
    if (program)
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked || !buffer || !textures || !textures[0])
        return;

    const double* spacing = volume->getSpacing();
    const double* origin = volume->getOrigin();
    const unsigned* dims = volume->getDims();
    const double centre[3] = {pos.x(), pos.y(), pos.z()};
    surfacestep::setRuleUniforms(program, centre, origin, spacing, dims, rule);

    // Points outside the volume read 0 while the surface steps, not the edge voxels.
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glTextureParameteri(textures[0], wrap, GL_CLAMP_TO_BORDER);
    const GLint border[4] = {0, 0, 0, 0};
    glTextureParameterIiv(textures[0], GL_TEXTURE_BORDER_COLOR, border);

    surfacestep::Run run;
    run.program = program;
    run.vertexBuffer = buffer;
    run.vertexCount = numOfPoints;
    run.strideBytes = getStrideInBytes();
    // The per-vertex floats are counted in groups of three, so a stride of 6 floats gives 2.
    run.texelsPerVertex = getStride() / 3;
    for (int i = 0; i < getNumOfAttrib(); ++i)
        run.attributes.push_back({unsigned(i), getAttribSize(i), getAttribOffsetInByte(i)});
    run.neighbourTable = table.data();
    run.volumeTexture = textures[0];
    run.gradientTexture = textures[1];
    run.steps = n;
    run.autoStop = autoIteration;
    // The stepper writes the final vertices back into data, which keeps the CPU array equal to the
    // GPU buffer.
    run.cpuCopy = data.get();
    const surfacestep::Result result = surfacestep::run(run);

    // Edge clamping is restored before the result is checked, so a run that did not happen still
    // leaves the texture edge-clamped.
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glTextureParameteri(textures[0], wrap, GL_CLAMP_TO_EDGE);
    if (!result.ran)
        return;
    // Bounds follow the moved vertices only when the stepper actually ran.
    recomputeBounds();
    if (result.converged)
        LOG << QString("Iteration Times: %1").arg(result.stepsDone);
}
