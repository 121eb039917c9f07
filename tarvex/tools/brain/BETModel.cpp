#include <GL/glew.h>

#include "tools/brain/BETModel.h"

#include "scene/images/VolumeObject.h"
#include "shell/log/Log.h"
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

void BETModel::setIntensityParam(int t2_, int t98_, int t_, int tm_)
{
    t2 = t2_;
    t98 = t98_;
    t = t_;
    tm = tm_;
}

void BETModel::setRBTParam(float alpha_, float beta_, float bt_, float theta_)
{
    alpha = alpha_;
    beta = beta_;
    bt = bt_;
    theta = theta_;
}

void BETModel::setAB(float a_, float b_)
{
    a = a_;
    b = b_;
}

void BETModel::setDepthInto(int d1_, int d2_)
{
    d1 = d1_;
    d2 = d2_;
}

void BETModel::getIntensityParam(int* out) const
{
    out[0] = t2;
    out[1] = t98;
    out[2] = t;
    out[3] = tm;
}

void BETModel::iterate(GLContextWnd* view, int steps)
{
    const int n = surfacestep::evenSteps(steps);
    if (n == 0 || !view || !view->context())
        return;
    VolumeObject* volume = view->getCurrentVolume();
    // A model without vertices (level or radius 0) or without table has nothing to step.
    if (!volume || numOfPoints == 0 || table.size() != size_t(numOfPoints) * size_t(tableWidth))
        return;

    glview::ContextGuard guard(view);
    const GLuint program = view->getShaderProgram(shaderprograms::kDeformableStep);
    const GLuint buffer = view->getBufferId(this, 0);
    const unsigned* textures = view->getCurrentTex();
    GLint linked = 0;
    if (program)
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked || !buffer || !textures || !textures[0])
        return;

    const double* spacing = volume->getSpacing();
    const double* origin = volume->getOrigin();
    const unsigned* dims = volume->getDims();
    glProgramUniform3f(program, 0, float(pos.x()), float(pos.y()), float(pos.z()));
    glProgramUniform3f(program, 1, float(origin[0]), float(origin[1]), float(origin[2]));
    glProgramUniform3f(program, 2, float(spacing[0]), float(spacing[1]), float(spacing[2]));
    glProgramUniform3ui(program, 3, dims[0], dims[1], dims[2]);
    glProgramUniform4i(program, 4, t2, t98, t, tm);
    glProgramUniform4f(program, 5, alpha, beta, bt, theta);
    glProgramUniform2i(program, 6, d1, d2);
    glProgramUniform2i(program, 7, outlierTest, outlierValue);
    glProgramUniform2f(program, 8, a, b);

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
    run.texelsPerVertex = getStride() / 3;
    for (int i = 0; i < getNumOfAttrib(); ++i)
        run.attributes.push_back({unsigned(i), getAttribSize(i), getAttribOffsetInByte(i)});
    run.neighbourTable = table.data();
    run.volumeTexture = textures[0];
    run.gradientTexture = textures[1];
    run.steps = n;
    run.autoStop = autoIteration;
    run.cpuCopy = data.get();
    const surfacestep::Result result = surfacestep::run(run);

    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        glTextureParameteri(textures[0], wrap, GL_CLAMP_TO_EDGE);
    if (!result.ran)
        return;
    recomputeBounds();
    if (result.converged)
        LOG << QString("Iteration Times: %1").arg(result.stepsDone);
}
