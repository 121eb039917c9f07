// Brain extraction on real GL under Xvfb (Mesa llvmpipe), in the real main window: the
// surface rule of both GPU programs against the CPU reference, the model's stepping, the
// stripper's surface, rasterisation and phantom result, and the brain extraction dialog.
//
// llvmpipe runs vertex stages on one thread, so the surfaces here are small (level 3) except
// where the stripper's fixed level 5 is the point, and the phantoms are coarse.
#include "BrainOracle.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "support/LogCapture.h"
#include "support/BrainPhantom.h"
#include "support/SurfaceRuleReference.h"
#include "tools/brain/BETModel.h"
#include "tools/brain/BrainExtractionTool.h"
#include "tools/brain/BrainStatistics.h"
#include "tools/brain/BrainStripper.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/menu/ViewMenuServices.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QLineEdit>
#include <QOpenGLContext>
#include <QOpenGLFunctions_4_5_Core>
#include <QOpenGLShaderProgram>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

namespace {

VolumeObject* volumeOf(const brainphantom::Phantom& p)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{p.dims[0], p.dims[1], p.dims[2]}};
    image->SetRegions(size);
    image->Allocate();
    image->SetSpacing(p.spacing);
    image->SetOrigin(p.origin);
    std::copy(p.voxels.begin(), p.voxels.end(), image->GetBufferPointer());
    auto* v = new VolumeObject;
    v->setImage(image);
    return v;
}

brainstats::Volume statsVolume(const brainphantom::Phantom& p)
{
    brainstats::Volume v;
    v.voxels = p.voxels.data();
    for (int a = 0; a < 3; ++a) {
        v.dims[a] = p.dims[a];
        v.spacing[a] = p.spacing[a];
        v.origin[a] = p.origin[a];
    }
    return v;
}

using tarvex::test::LogCapture;

struct Fixture
{
    Fixture()
    {
        qRegisterMetaType<VolumeMask*>("VolumeMask*");
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr);
        // "Generate Mask" labels through the views' menu, which takes its labels from the
        // tools' counter as the application installs it.
        viewmenu::Services services;
        services.nextLabel = [] { return ToolWidget::generateNextLabel(); };
        viewmenu::setServices(services);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
        gui->resize(1000, 800);
        gui->show();
        ok = QTest::qWaitForWindowExposed(gui.get()) && waitForViews();
    }
    ~Fixture()
    {
        viewmenu::setServices({});
        gui.reset();
        scene.reset();
    }
    bool waitForViews()
    {
        for (int n = 0; n < 300; ++n) {
            if (master()->getResolveFrameBuffer() && master()->getShaderProgram(11) != 0)
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    GLContextWnd* master() const { return gui->getMasterGLWnd(); }
    VolumeObject* show(VolumeObject* v)
    {
        scene->addVolume(v);
        QCoreApplication::processEvents();
        return v;
    }
    BrainExtractionTool* openTool()
    {
        gui->getAction("actionBET")->trigger();
        return qobject_cast<BrainExtractionTool*>(gui->getToolWidget());
    }
    void closeTool()
    {
        if (ToolWidget* t = gui->getToolWidget()) {
            t->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }
    QOpenGLFunctions_4_5_Core* gl()
    {
        master()->makeCurrent();
        auto* f = QOpenGLContext::currentContext()->versionFunctions<QOpenGLFunctions_4_5_Core>();
        f->initializeOpenGLFunctions();
        return f;
    }
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
    bool ok = false;
};

// A model at the brain statistics of `p`, level 3, added to the Scene (so the master view
// holds its buffer); auto stop off.
BETModel* addModel(Fixture& f, const brainphantom::Phantom& p, int level = 3)
{
    const brainstats::Statistics s = brainstats::compute(statsVolume(p), 2, 1.3, nullptr);
    auto* m = new BETModel;
    m->setAutoIteration(false);
    m->setPos(s.centre);
    m->setIntensityParam(s.t2, s.t98, s.t, s.tm);
    m->setOutlierValue(s.t98);
    m->generateIcosphere(float(s.radius), level);
    f.scene->addPolyData(m, false);
    QCoreApplication::processEvents();
    return m;
}

surfaceref::Parameters referenceParameters(const BETModel* m)
{
    surfaceref::Parameters p;
    for (int a = 0; a < 3; ++a)
        p.pos[a] = float(m->getPos()[a]); // the GPU gets the position as floats
    int t[4];
    m->getIntensityParam(t);
    p.t2 = t[0];
    p.t98 = t[1];
    p.t = t[2];
    p.tm = t[3];
    p.outlierTest = m->getOutlierTest();
    p.outlierValue = m->getOutlierValue();
    return p;
}

// One step of `program` on the GPU from `vertices` (strideFloats a vertex; attributes 0..n-1
// of three floats), the view's volume texture clamped to a zero border: the captured output.
std::vector<float> gpuStep(Fixture& f, GLuint program, const std::vector<float>& vertices, int strideFloats,
    int outFloats, const std::vector<int32_t>& table, const std::function<void()>& uniforms)
{
    QOpenGLFunctions_4_5_Core* gl = f.gl();
    const GLuint volume = f.master()->getCurrentTex()[0];
    const size_t count = vertices.size() / size_t(strideFloats);
    GLuint vao = 0, buffers[3] = {0, 0, 0}, textures[2] = {0, 0};
    gl->glCreateVertexArrays(1, &vao);
    gl->glCreateBuffers(3, buffers);
    gl->glNamedBufferData(buffers[0], GLsizeiptr(vertices.size() * 4), vertices.data(), GL_STATIC_DRAW);
    gl->glNamedBufferData(buffers[1], GLsizeiptr(table.size() * 4), table.data(), GL_STATIC_DRAW);
    gl->glNamedBufferData(buffers[2], GLsizeiptr(count * size_t(outFloats) * 4), nullptr, GL_DYNAMIC_COPY);
    gl->glCreateTextures(GL_TEXTURE_BUFFER, 2, textures);
    gl->glTextureBuffer(textures[0], GL_R32I, buffers[1]);
    gl->glTextureBuffer(textures[1], GL_RGB32F, buffers[0]);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        gl->glTextureParameteri(volume, wrap, GL_CLAMP_TO_BORDER);
    const int attributes = strideFloats / 3;
    for (int a = 0; a < attributes; ++a) {
        gl->glEnableVertexArrayAttrib(vao, GLuint(a));
        gl->glVertexArrayAttribFormat(vao, GLuint(a), 3, GL_FLOAT, GL_FALSE, GLuint(a * 12));
        gl->glVertexArrayAttribBinding(vao, GLuint(a), 0);
    }
    gl->glVertexArrayVertexBuffer(vao, 0, buffers[0], 0, strideFloats * 4);
    gl->glUseProgram(program);
    uniforms();
    gl->glBindVertexArray(vao);
    gl->glBindTextureUnit(0, textures[0]);
    gl->glBindTextureUnit(1, volume);
    gl->glBindTextureUnit(3, textures[1]);
    gl->glEnable(GL_RASTERIZER_DISCARD);
    gl->glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffers[2]);
    gl->glBeginTransformFeedback(GL_POINTS);
    gl->glDrawArrays(GL_POINTS, 0, GLsizei(count));
    gl->glEndTransformFeedback();
    gl->glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
    gl->glDisable(GL_RASTERIZER_DISCARD);
    std::vector<float> out(count * size_t(outFloats));
    // Reading the buffer back waits for the feedback writes.
    gl->glGetNamedBufferSubData(buffers[2], 0, GLsizeiptr(out.size() * 4), out.data());
    for (GLuint unit : {0u, 1u, 3u})
        gl->glBindTextureUnit(unit, 0);
    for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
        gl->glTextureParameteri(volume, wrap, GL_CLAMP_TO_EDGE);
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
    gl->glDeleteTextures(2, textures);
    gl->glDeleteBuffers(3, buffers);
    gl->glDeleteVertexArrays(1, &vao);
    EXPECT_EQ(gl->glGetError(), GLenum(GL_NO_ERROR));
    f.master()->doneCurrent();
    return out;
}

// Compares one GPU step with the reference: positions within 1e-4 mm except at vertices the
// reference flags as ties. Ties stay under 5 %: most are depths one unit in the last place
// below the saturated maximum, where the logistic curve of the depth flattens; a sphere's
// radius of curvature puts a few percent of the vertices there once the surface has moved.
// With d1 and d2 apart, the unmoved sphere's vertices on the x axis tie too: their
// neighbours' mean lies on that axis, where the angle choosing the depth has no stable value.
void compareWithReference(const std::vector<float>& gpu, int outStride, const std::vector<float>& positions,
    const std::vector<float>& normals, const std::vector<int32_t>& table, const surfaceref::Volume& volume,
    const surfaceref::Parameters& p, const char* what)
{
    const size_t count = positions.size() / 3;
    std::vector<float> refPos(count * 3), refNrm(count * 3);
    std::vector<unsigned char> ties(count);
    surfaceref::step(
        volume, p, positions.data(), normals.data(), table.data(), count, refPos.data(), refNrm.data(), ties.data());
    size_t tied = 0, moved = 0, onBoundary = 0, onInteger = 0, onBranch = 0, tiedAndOff = 0;
    double worst = 0;
    for (size_t v = 0; v < count; ++v) {
        double d = 0;
        for (int a = 0; a < 3; ++a)
            d = std::max(d, double(std::abs(gpu[v * size_t(outStride) + size_t(a)] - refPos[v * 3 + size_t(a)])));
        moved +=
            std::abs(refPos[v * 3] - positions[v * 3]) + std::abs(refPos[v * 3 + 2] - positions[v * 3 + 2]) > 1e-4f;
        if (ties[v]) {
            ++tied;
            onBoundary += (ties[v] & surfaceref::SampleOnBoundary) != 0;
            onInteger += (ties[v] & surfaceref::DepthOnInteger) != 0;
            onBranch += (ties[v] & surfaceref::AngleOnBranch) != 0;
            tiedAndOff += d > 1e-4;
            continue;
        }
        worst = std::max(worst, d);
    }
    EXPECT_LE(worst, 1e-4) << what;
    EXPECT_LT(double(tied), 0.05 * double(count))
        << what << ": " << tied << " ties (" << onBoundary << " samples on a voxel boundary, " << onInteger
        << " depths on an integer, " << onBranch << " angles on a branch; " << tiedAndOff
        << " of them off by more than 1e-4)";
    EXPECT_GT(moved, count / 2) << what << ": the step should move most vertices";
}

// Sets every uniform of the surface rule in `program` from `p` and the phantom's grid.
void setRuleUniforms(Fixture& f, GLuint program, const surfaceref::Parameters& p, const brainphantom::Phantom& phantom)
{
    QOpenGLFunctions_4_5_Core* gl = f.gl();
    gl->glProgramUniform3f(program, 0, float(p.pos[0]), float(p.pos[1]), float(p.pos[2]));
    gl->glProgramUniform3f(program, 1, float(phantom.origin[0]), float(phantom.origin[1]), float(phantom.origin[2]));
    gl->glProgramUniform3f(program, 2, float(phantom.spacing[0]), float(phantom.spacing[1]), float(phantom.spacing[2]));
    gl->glProgramUniform3ui(program, 3, phantom.dims[0], phantom.dims[1], phantom.dims[2]);
    gl->glProgramUniform4i(program, 4, p.t2, p.t98, p.t, p.tm);
    gl->glProgramUniform4f(program, 5, float(p.alpha), float(p.beta), float(p.bt), float(p.theta));
    gl->glProgramUniform2i(program, 6, p.d1, p.d2);
    gl->glProgramUniform2i(program, 7, p.outlierTest, p.outlierValue);
    gl->glProgramUniform2f(program, 8, float(p.a), float(p.b));
}

// The rule's parameters away from their defaults, every pair of uniforms with two different
// values, so that any two read in each other's place change the step: a/b, alpha/beta,
// bt/theta (theta sends about half the vertices to d2), d1/d2, and the outlier test on with
// the median as limit, so that about half the vertices inside the brain reverse.
surfaceref::Parameters otherParameters(const surfaceref::Parameters& defaults)
{
    surfaceref::Parameters p = defaults;
    p.alpha = 3;
    p.beta = 5;
    p.bt = 0.3;
    p.theta = 0.25;
    p.a = 2.5;
    p.b = 12;
    p.d1 = 12;
    p.d2 = 5;
    p.outlierTest = 1;
    p.outlierValue = p.tm;
    return p;
}

// The stripper's update program, built from the same sources the stripper links.
bool buildStripperUpdate(Fixture& f, QOpenGLShaderProgram& program)
{
    f.master()->makeCurrent();
    auto source = [](const char* name) {
        QFile file(QStringLiteral(":/shaders/%1.glsl").arg(QLatin1String(name)));
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
    };
    if (!program.addShaderFromSourceCode(QOpenGLShader::Vertex, source("stripperUpdate")) ||
        !program.addShaderFromSourceCode(QOpenGLShader::Vertex, source("surfaceRule")) || !program.link())
        return false;
    const char* varyings[] = {"newPos", "newNormal"};
    f.gl()->glTransformFeedbackVaryings(program.programId(), 2, varyings, GL_INTERLEAVED_ATTRIBS);
    return program.link();
}

TEST(BrainGL, BothGpuProgramsMatchTheReferenceAtSteps0_100_1000)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    const brainphantom::Phantom phantom = brainphantom::make(64, 64, 48, 3.0);
    f.show(volumeOf(phantom));
    BETModel* model = addModel(f, phantom, 3);
    ASSERT_GT(model->getNumOfPoints(), 0u);
    surfaceref::Volume volume;
    volume.voxels = phantom.voxels.data();
    for (int a = 0; a < 3; ++a) {
        volume.dims[a] = phantom.dims[a];
        volume.spacing[a] = phantom.spacing[a];
        volume.origin[a] = phantom.origin[a];
    }
    const surfaceref::Parameters defaults = referenceParameters(model);
    const std::vector<int32_t>& table = model->getNeighbourTable();
    QOpenGLShaderProgram stripperUpdate;
    ASSERT_TRUE(buildStripperUpdate(f, stripperUpdate));
    const GLuint program11 = f.master()->getShaderProgram(11);
    const struct
    {
        const char* name;
        surfaceref::Parameters p;
    } parameterSets[] = {{"default uniforms", defaults}, {"other uniforms", otherParameters(defaults)}};

    const int checkpoints[] = {0, 100, 1000};
    int done = 0;
    for (int at : checkpoints) {
        SCOPED_TRACE(at);
        if (at > done)
            model->iterate(f.master(), at - done);
        done = at;
        const size_t count = model->getNumOfPoints();
        std::vector<float> vertices(model->getData(), model->getData() + count * 9);
        std::vector<float> positions(count * 3), normals(count * 3), sixFloats(count * 6);
        for (size_t v = 0; v < count; ++v)
            for (int a = 0; a < 3; ++a) {
                positions[v * 3 + size_t(a)] = vertices[v * 9 + size_t(a)];
                normals[v * 3 + size_t(a)] = vertices[v * 9 + 6 + size_t(a)];
                sixFloats[v * 6 + size_t(a)] = vertices[v * 9 + size_t(a)];
                sixFloats[v * 6 + 3 + size_t(a)] = vertices[v * 9 + 6 + size_t(a)];
            }
        for (const auto& set : parameterSets) {
            SCOPED_TRACE(set.name);
            const surfaceref::Parameters& p = set.p;
            const std::vector<float> out11 =
                gpuStep(f, program11, vertices, 9, 9, table, [&] { setRuleUniforms(f, program11, p, phantom); });
            compareWithReference(out11, 9, positions, normals, table, volume, p, "program 11");
            // Colours pass through program 11.
            for (size_t v = 0; v < count; ++v)
                ASSERT_EQ(out11[v * 9 + 3], vertices[v * 9 + 3]);
            const std::vector<float> outStripper = gpuStep(f, stripperUpdate.programId(), sixFloats, 6, 6, table,
                [&] { setRuleUniforms(f, stripperUpdate.programId(), p, phantom); });
            compareWithReference(outStripper, 6, positions, normals, table, volume, p, "stripper update");
        }
    }
    f.master()->makeCurrent();
}

// Two steps of `program` on the GPU from `vertices`, with the uniforms of `p`.
std::vector<float> twoGpuSteps(Fixture& f, GLuint program, const std::vector<float>& vertices, int strideFloats,
    const std::vector<int32_t>& table, const surfaceref::Parameters& p, const brainphantom::Phantom& phantom)
{
    std::vector<float> out = vertices;
    for (int i = 0; i < 2; ++i)
        out = gpuStep(
            f, program, out, strideFloats, strideFloats, table, [&] { setRuleUniforms(f, program, p, phantom); });
    return out;
}

float largestDifference(const float* a, const float* b, size_t n)
{
    float worst = 0;
    for (size_t i = 0; i < n; ++i)
        worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

TEST(BrainGL, ModelAndStripperHandTheirParametersToTheRightUniforms)
{
    // The model's setters and the stripper's fields reach the rule through the uniforms the
    // model and the stripper set themselves; two of their steps must equal two steps of the
    // same program with every uniform set here (the programs themselves are checked against
    // the reference above).
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    const brainphantom::Phantom phantom = brainphantom::make(64, 64, 48, 3.0);
    f.show(volumeOf(phantom));
    {
        BETModel* model = addModel(f, phantom, 3);
        model->iterate(f.master(), 200); // off the sphere, onto the brain's edge
        const surfaceref::Parameters p = otherParameters(referenceParameters(model));
        model->setAB(float(p.a), float(p.b));
        model->setRBTParam(float(p.alpha), float(p.beta), float(p.bt), float(p.theta));
        model->setDepthInto(p.d1, p.d2);
        model->outlierTestOnOff(true);
        model->setOutlierValue(p.outlierValue);
        const size_t floats = model->getNumOfPoints() * 9;
        const std::vector<float> start(model->getData(), model->getData() + floats);
        const std::vector<float> expected =
            twoGpuSteps(f, f.master()->getShaderProgram(11), start, 9, model->getNeighbourTable(), p, phantom);
        model->iterate(f.master(), 2);
        EXPECT_LE(largestDifference(model->getData(), expected.data(), floats), 1e-6f);
        EXPECT_GT(largestDifference(start.data(), expected.data(), floats), 1e-3f) << "nothing moved";
    }
    {
        QOpenGLShaderProgram stripperUpdate;
        ASSERT_TRUE(buildStripperUpdate(f, stripperUpdate));
        f.master()->makeCurrent();
        std::unique_ptr<VolumeObject> owner(volumeOf(phantom));
        BrainStripper stripper;
        stripper.setImage(owner->getImage());
        ASSERT_TRUE(stripper.computeIntensityParameters());
        stripper.generateSurface(float(stripper.getRadius()), 3);
        stripper.setAutoStop(false);
        stripper.evolveSurface(200);
        // The stripper's fixed parameters: the rule's defaults, t98 as outlier limit, test off.
        surfaceref::Parameters p;
        for (int a = 0; a < 3; ++a)
            p.pos[a] = stripper.getCentre()[a];
        p.t2 = stripper.getT2();
        p.t98 = stripper.getT98();
        p.t = stripper.getT();
        p.tm = stripper.getTm();
        p.outlierValue = stripper.getT98();
        const std::vector<float> start = stripper.getVertexArray();
        f.master()->doneCurrent();
        const std::vector<float> expected =
            twoGpuSteps(f, stripperUpdate.programId(), start, 6, stripper.getNeighbourTable(), p, phantom);
        f.master()->makeCurrent();
        stripper.evolveSurface(2);
        EXPECT_EQ(stripper.getStepsDone(), 2);
        EXPECT_LE(largestDifference(stripper.getVertexArray().data(), expected.data(), start.size()), 1e-6f);
        EXPECT_GT(largestDifference(start.data(), expected.data(), start.size()), 1e-3f) << "nothing moved";
        // The stripper and the program go while the context is current.
    }
}

// The vertex buffer the master view holds for `obj`, read back.
std::vector<float> gpuCopy(Fixture& f, PointSetObject* obj)
{
    QOpenGLFunctions_4_5_Core* gl = f.gl();
    std::vector<float> out(size_t(obj->getNumOfPoints()) * size_t(obj->getStride()));
    gl->glGetNamedBufferSubData(f.master()->getBufferId(obj, 0), 0, GLsizeiptr(out.size() * 4), out.data());
    f.master()->doneCurrent();
    return out;
}

TEST(BrainGL, SteppingCountsStopsAndKeepsCpuAndGpuInStep)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    const brainphantom::Phantom phantom = brainphantom::make(64, 64, 48, 3.0);
    f.show(volumeOf(phantom));
    LogCapture log;

    // An odd count runs one more step: 99 and 100 steps end in the same place.
    BETModel* odd = addModel(f, phantom);
    BETModel* even = addModel(f, phantom);
    const std::vector<float> start(odd->getData(), odd->getData() + odd->getNumOfPoints() * 9);
    odd->iterate(f.master(), 99);
    even->iterate(f.master(), 100);
    const size_t floats = odd->getNumOfPoints() * 9;
    EXPECT_TRUE(std::equal(odd->getData(), odd->getData() + floats, even->getData()));
    EXPECT_FALSE(std::equal(odd->getData(), odd->getData() + floats, start.data())) << "nothing moved";
    // The CPU array is the GPU buffer; colours stay white; normals are unit.
    EXPECT_EQ(gpuCopy(f, odd), std::vector<float>(odd->getData(), odd->getData() + floats));
    for (size_t v = 0; v < odd->getNumOfPoints(); ++v) {
        const float* vertex = odd->getData() + v * 9;
        ASSERT_EQ(vertex[3], 1.f);
        ASSERT_EQ(vertex[5], 1.f);
        ASSERT_NEAR(std::sqrt(vertex[6] * vertex[6] + vertex[7] * vertex[7] + vertex[8] * vertex[8]), 1.0, 1e-5);
    }

    // Auto stop: a run shorter than 1000 steps never stops early; a long one stops at exactly
    // 1000 once the surface has settled (no vertex moves 0.5 mm in a step), and says so.
    BETModel* settling = addModel(f, phantom);
    settling->setAutoIteration(true);
    settling->iterate(f.master(), 998);
    EXPECT_EQ(log.count(QStringLiteral("Iteration Times:")), 0);
    BETModel* stopping = addModel(f, phantom);
    stopping->setAutoIteration(true);
    BETModel* reference = addModel(f, phantom);
    stopping->iterate(f.master(), 5000);
    reference->iterate(f.master(), 1000);
    EXPECT_EQ(log.count(QStringLiteral("Iteration Times: 1000")), 1);
    EXPECT_EQ(log.count(QStringLiteral("Iteration Times:")), 1);
    EXPECT_TRUE(std::equal(stopping->getData(), stopping->getData() + floats, reference->getData()));

    // Nothing for 0 or fewer steps, or without a view.
    const std::vector<float> before(reference->getData(), reference->getData() + floats);
    reference->iterate(f.master(), 0);
    reference->iterate(f.master(), -4);
    reference->iterate(nullptr, 10);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), reference->getData()));

    // Empty models (level 0, radius 0) with the tool's 20000 steps: nothing, no GL error.
    for (std::pair<float, int> shape : {std::make_pair(20.f, 0), std::make_pair(0.f, 5)}) {
        auto* empty = new BETModel;
        empty->setIntensityParam(1, 2, 1, 2);
        empty->generateIcosphere(shape.first, shape.second);
        ASSERT_EQ(empty->getNumOfPoints(), 0u);
        f.scene->addPolyData(empty, false);
        QCoreApplication::processEvents();
        empty->iterate(f.master(), 20000);
        QOpenGLFunctions_4_5_Core* gl = f.gl();
        EXPECT_EQ(gl->glGetError(), GLenum(GL_NO_ERROR));
        f.master()->doneCurrent();
    }
    // A model that is not in the Scene has no buffer in the view: nothing happens.
    BETModel loose;
    loose.setIntensityParam(1, 2, 1, 2);
    loose.generateIcosphere(10.f, 2);
    const std::vector<float> looseBefore(loose.getData(), loose.getData() + loose.getNumOfPoints() * 9);
    loose.iterate(f.master(), 10);
    EXPECT_TRUE(std::equal(looseBefore.begin(), looseBefore.end(), loose.getData()));
}

// Labels of a 0/1 image and the brain ellipsoid, as 0/1 arrays.
std::vector<uint8_t> nonZero(const short* p, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = p[i] != 0;
    return out;
}

TEST(BrainGL, StripperSurfaceRasterisationAndPhantom)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    f.master()->makeCurrent();

    // The level-5 surface: counts, on the sphere, outward normals, neighbour table.
    {
        BrainStripper stripper;
        ASSERT_TRUE(stripper.shadersReady());
        stripper.generateSurface(20.f, 5);
        ASSERT_EQ(stripper.getVertexCount(), 10242u);
        ASSERT_EQ(stripper.getTriangleCount(), 20480u);
        const std::vector<float>& v = stripper.getVertexArray();
        for (size_t i = 0; i < 10242; ++i) {
            const Eigen::Vector3f p(&v[i * 6]), n(&v[i * 6 + 3]);
            ASSERT_NEAR(p.norm(), 20.f, 1e-4f) << i;
            ASSERT_GT(n.dot(p.normalized()), 0.99f) << i;
        }
        braintest::checkSphereTable(
            stripper.getNeighbourTable(), v.data(), 6, stripper.getIndexArray().data(), 20480, 10242);
    }

    // The un-evolved sphere r = 20 on 64^3 at 1 mm, rasterised twice: the same mask; against
    // a numpy ball and python VTK's stencil of the same triangles.
    {
        const unsigned n = 64;
        auto image = BrainStripper::ImageType::New();
        BrainStripper::ImageType::SizeType size = {{n, n, n}};
        image->SetRegions(size);
        image->Allocate(true);
        BrainStripper stripper;
        stripper.setImage(image);
        const double centre[3] = {31.3, 32.6, 30.8};
        stripper.setCentre(centre);
        stripper.generateSurface(20.f, 5);
        stripper.rasterizeSurface();
        const short* m = stripper.getMaskImage()->GetBufferPointer();
        const size_t total = size_t(n) * n * n;
        const std::vector<short> first(m, m + total);
        stripper.rasterizeSurface();
        EXPECT_TRUE(std::equal(first.begin(), first.end(), stripper.getMaskImage()->GetBufferPointer()));
        for (short value : first)
            ASSERT_TRUE(value == 0 || value == 1);

        std::vector<float> world;
        for (size_t i = 0; i < stripper.getVertexCount(); ++i)
            for (int a = 0; a < 3; ++a)
                world.push_back(stripper.getVertexArray()[i * 6 + size_t(a)] + float(centre[a]));
        ASSERT_TRUE(braintest::writeRaw(QStringLiteral("sphere.f32"), world.data(), world.size() * 4));
        const std::vector<uint32_t>& tri = stripper.getIndexArray();
        ASSERT_TRUE(braintest::writeRaw(QStringLiteral("sphere.u32"), tri.data(), tri.size() * 4));
        const QJsonObject answer = braintest::oracle(QStringLiteral("ball"),
            QJsonObject {{"dims", QJsonArray {int(n), int(n), int(n)}}, {"spacing", QJsonArray {1, 1, 1}},
                {"origin", QJsonArray {0, 0, 0}}, {"centre", QJsonArray {centre[0], centre[1], centre[2]}},
                {"radius", 20}, {"points", "sphere.f32"}, {"triangles", "sphere.u32"}, {"ballOut", "ball.i8"},
                {"stencilOut", "stencil.i8"}});
        ASSERT_FALSE(answer.isEmpty());
        const std::vector<uint8_t> ours = nonZero(first.data(), total);
        for (const char* file : {"ball.i8", "stencil.i8"}) {
            const std::vector<int8_t> theirs = braintest::readInt8(QString::fromLatin1(file));
            ASSERT_EQ(theirs.size(), total) << file;
            const std::vector<uint8_t> other(theirs.begin(), theirs.end());
            EXPECT_GE(brainphantom::dice(ours, other), 0.98) << file;
        }
    }

    // The phantom: 0/1 only, the input's geometry, Dice >= 0.85 against the brain ellipsoid,
    // and the statistics of the tool's function at sampling 2 and factor 1.3.
    {
        const brainphantom::Phantom phantom = brainphantom::make(96, 96, 72, 2.0);
        VolumeObject* volume = volumeOf(phantom);
        std::unique_ptr<VolumeObject> owner(volume);
        BrainStripper stripper;
        stripper.setImage(volume->getImage());
        ASSERT_TRUE(stripper.strip());
        const auto mask = stripper.getMaskImage();
        EXPECT_EQ(mask->GetLargestPossibleRegion(), volume->getImage()->GetLargestPossibleRegion());
        EXPECT_EQ(mask->GetSpacing(), volume->getImage()->GetSpacing());
        EXPECT_EQ(mask->GetOrigin(), volume->getImage()->GetOrigin());
        EXPECT_EQ(mask->GetDirection(), volume->getImage()->GetDirection());
        const size_t total = phantom.voxels.size();
        for (size_t i = 0; i < total; ++i)
            ASSERT_TRUE(mask->GetBufferPointer()[i] == 0 || mask->GetBufferPointer()[i] == 1);
        EXPECT_GE(brainphantom::dice(nonZero(mask->GetBufferPointer(), total), phantom.brain), 0.85);
        const brainstats::Statistics s = brainstats::compute(statsVolume(phantom), 2, 1.3, nullptr);
        EXPECT_EQ(stripper.getT2(), s.t2);
        EXPECT_EQ(stripper.getT98(), s.t98);
        EXPECT_EQ(stripper.getT(), s.t);
        EXPECT_EQ(stripper.getTm(), s.tm);
        EXPECT_EQ(stripper.getRadius(), s.radius);
        std::cout << "stripper steps on the phantom: " << stripper.getStepsDone() << std::endl;
    }

    // Programs that do not build: strip logs and leaves the mask alone.
    {
        LogCapture log;
        BrainStripper::setShaderSourcePrefix(QStringLiteral("nowhere/"));
        BrainStripper broken;
        BrainStripper::setShaderSourcePrefix(QStringLiteral(":/"));
        EXPECT_FALSE(broken.shadersReady());
        const brainphantom::Phantom phantom = brainphantom::make(16, 16, 16, 4.0);
        std::unique_ptr<VolumeObject> volume(volumeOf(phantom));
        broken.setImage(volume->getImage());
        EXPECT_FALSE(broken.strip());
        EXPECT_EQ(log.count(QStringLiteral("did not build")), 1);
    }
    f.master()->doneCurrent();
}

template <typename W> W* child(QWidget* tool, const char* name)
{
    W* w = tool->findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

TEST(BrainTool, FormFollowsBoxesResetsItsDefaultsAndChainsTheOutlierBoxes)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    BrainExtractionTool* tool = f.openTool();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->windowTitle(), QStringLiteral("BrainExtractionTool"));
    EXPECT_EQ(tool->getInteractionMode(), 1);
    auto* roi = child<QLineEdit>(tool, "lineEditROI");

    // Boxes become the ROI as they are added; points are ignored; removing the ROI clears it.
    auto* first = new BBX;
    f.scene->addAnnotation(first);
    EXPECT_EQ(roi->text(), QString::number(first->getId()));
    EXPECT_EQ(tool->getRoi(), first);
    auto* second = new BBX;
    f.scene->addAnnotation(second);
    EXPECT_EQ(tool->getRoi(), second);
    f.scene->deleteAnnotation(first); // not the ROI
    EXPECT_EQ(tool->getRoi(), second);
    f.scene->deleteAnnotation(second);
    EXPECT_EQ(tool->getRoi(), nullptr);
    EXPECT_TRUE(roi->text().isEmpty());

    // "Choose ROI" starts drawing a box in the main window.
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonROISelect"), Qt::LeftButton);
    EXPECT_EQ(int(f.gui->getInteractionMode()), int(TarvexGUI::ROIMode));

    // "Default Parameters" resets everything but "step" and the outlier value and its box.
    auto* outlierTest = child<QCheckBox>(tool, "checkBoxOutlier");
    auto* specify = child<QCheckBox>(tool, "checkBox_outlier_value");
    auto* outliers = child<QSpinBox>(tool, "spinBox_outlier_value");
    auto* step = child<QSpinBox>(tool, "spinBoxStep");
    const struct
    {
        const char* name;
        double changed, standard;
    } doubles[] = {{"doubleSpinBox_a", 3, 1}, {"doubleSpinBox_b", 5, 8}, {"doubleSpinBox_alpha", 2, 1},
        {"doubleSpinBox_beta", 4, 8}, {"doubleSpinBoxBt", 0.25, 0.5}, {"doubleSpinBox_theta", 0.5, 0},
        {"doubleSpinBox_radius", 1.7, 1.3}};
    const struct
    {
        const char* name;
        int changed, standard;
    } ints[] = {{"spinBoxD1", 7, 20}, {"spinBoxD2", 9, 20}, {"spinBox", 3, 5}, {"spinBox_sampleStep", 4, 2},
        {"spinBoxIter", 300, 20000}};
    for (const auto& d : doubles)
        child<QDoubleSpinBox>(tool, d.name)->setValue(d.changed);
    for (const auto& i : ints)
        child<QSpinBox>(tool, i.name)->setValue(i.changed);
    child<QCheckBox>(tool, "checkBox_Iter")->setChecked(false);
    outlierTest->setChecked(true);
    specify->setChecked(true);
    outliers->setValue(1234);
    step->setValue(7);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonDefault"), Qt::LeftButton);
    for (const auto& d : doubles)
        EXPECT_DOUBLE_EQ(child<QDoubleSpinBox>(tool, d.name)->value(), d.standard) << d.name;
    for (const auto& i : ints)
        EXPECT_EQ(child<QSpinBox>(tool, i.name)->value(), i.standard) << i.name;
    EXPECT_TRUE(child<QCheckBox>(tool, "checkBox_Iter")->isChecked());
    EXPECT_FALSE(outlierTest->isChecked());
    EXPECT_EQ(step->value(), 7);
    EXPECT_EQ(outliers->value(), 1234);
    EXPECT_TRUE(specify->isChecked());

    // The enabling chain: "Outlier Test" enables "Specify Outlier Value", which enables
    // "Outliers"; unchecking "Outlier Test" disables its box but keeps its check state, and
    // the spin box keeps its enabled state.
    EXPECT_FALSE(specify->isEnabled());
    EXPECT_TRUE(outliers->isEnabled());
    specify->setChecked(false);
    EXPECT_FALSE(outliers->isEnabled());
    outlierTest->setChecked(true);
    EXPECT_TRUE(specify->isEnabled());
    specify->setChecked(true);
    EXPECT_TRUE(outliers->isEnabled());
    outlierTest->setChecked(false);
    EXPECT_FALSE(specify->isEnabled());
    EXPECT_TRUE(specify->isChecked());
    EXPECT_TRUE(outliers->isEnabled());

    // Without a volume or a model the buttons do nothing.
    tool->extract();
    tool->extract2();
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonEnvolve"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonMask"), Qt::LeftButton);
    EXPECT_EQ(tool->getModel(), nullptr);
}

TEST(BrainTool, ExtractionOnThePhantomThenMaskEvolveAndTheStripper)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    LogCapture log;
    const brainphantom::Phantom phantom = brainphantom::make(128, 128, 96, 1.5);
    VolumeObject* volume = f.show(volumeOf(phantom));
    volume->setName("head");
    BrainExtractionTool* tool = f.openTool();
    ASSERT_NE(tool, nullptr);

    // "Iterations" 0 adds the model without evolving it; the statistics are the shared
    // function's at the form's sampling and radius factor.
    child<QSpinBox>(tool, "spinBoxIter")->setValue(0);
    child<QSpinBox>(tool, "spinBox")->setValue(2);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonExtract"), Qt::LeftButton);
    BETModel* still = tool->getModel();
    ASSERT_NE(still, nullptr);
    EXPECT_STREQ(still->getName(), "head_brain");
    const brainstats::Statistics s = brainstats::compute(statsVolume(phantom), 2, 1.3, nullptr);
    EXPECT_EQ(child<QLineEdit>(tool, "lineEditT2")->text(), QString::number(s.t2));
    EXPECT_EQ(child<QLineEdit>(tool, "lineEditT98")->text(), QString::number(s.t98));
    EXPECT_EQ(child<QLineEdit>(tool, "lineEditT")->text(), QString::number(s.t));
    EXPECT_EQ(child<QLineEdit>(tool, "lineEditTm")->text(), QString::number(s.tm));
    for (size_t v = 0; v < still->getNumOfPoints(); ++v) {
        const float* p = still->getData() + v * 9;
        ASSERT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), s.radius, 1e-3);
    }
    EXPECT_EQ(log.count(QStringLiteral("brain extraction finished in")), 1);

    // The default extraction (division 5, 20000 steps, auto stop), then "Generate Mask".
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonDefault"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonExtract"), Qt::LeftButton);
    BETModel* model = tool->getModel();
    ASSERT_NE(model, nullptr);
    ASSERT_NE(model, still);
    EXPECT_EQ(model->getNumOfPoints(), 10242u);
    EXPECT_EQ(log.count(QStringLiteral("Iteration Times:")), 1);
    const int masksBefore = int(volume->getMasks().size());
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonMask"), Qt::LeftButton);
    ASSERT_EQ(int(volume->getMasks().size()), masksBefore + 1) << log.lines().join(QLatin1Char('\n')).toStdString();
    VolumeMask* mask = f.master()->getCurrentMask();
    ASSERT_NE(mask, nullptr);
    const size_t total = phantom.voxels.size();
    EXPECT_GE(brainphantom::dice(nonZero(mask->getMaskImage()->GetBufferPointer(), total), phantom.brain), 0.85);

    // "Envolve" steps the model "step" steps further, auto stop off.
    const std::vector<float> before(model->getData(), model->getData() + model->getNumOfPoints() * 9);
    child<QSpinBox>(tool, "spinBoxStep")->setValue(3); // four steps
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonEnvolve"), Qt::LeftButton);
    EXPECT_FALSE(model->getAutoIteration());
    EXPECT_FALSE(std::equal(before.begin(), before.end(), model->getData()));

    // A deleted model: "Envolve" and "Generate Mask" do nothing.
    f.scene->deletePolyData(model);
    EXPECT_EQ(tool->getModel(), nullptr);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonEnvolve"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonMask"), Qt::LeftButton);
    EXPECT_EQ(int(volume->getMasks().size()), masksBefore + 1);
    f.closeTool();
}

TEST(BrainTool, StripperExtractionAddsAZeroOneVolumeOrNothing)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    const brainphantom::Phantom phantom = brainphantom::make(48, 48, 36, 4.0);
    VolumeObject* head = f.show(volumeOf(phantom));
    BrainExtractionTool* tool = f.openTool();
    ASSERT_NE(tool, nullptr);
    const size_t before = f.scene->getVolumeCollection().size();

    // A box that holds no voxel of the volume: no model, one log line.
    {
        LogCapture log;
        auto* away = new BBX;
        const double far[3] = {5000, 0, 0};
        away->setPos(far, 10, 10, 10);
        f.scene->addAnnotation(away);
        const size_t models = f.scene->getPolyDataCollection().size();
        tool->extract();
        EXPECT_EQ(tool->getModel(), nullptr);
        EXPECT_EQ(f.scene->getPolyDataCollection().size(), models);
        EXPECT_EQ(log.count(QStringLiteral("no voxel of the volume lies in the box")), 1);

        // A typed id chooses the box afresh at extraction; a stale one means no box.
        auto* inside = new BBX;
        const double centre[3] = {4, -6, 2};
        inside->setPos(centre, 40, 50, 30);
        f.scene->addAnnotation(inside);
        f.scene->addAnnotation(new BBX); // becomes the ROI shown
        child<QSpinBox>(tool, "spinBoxIter")->setValue(0);
        child<QLineEdit>(tool, "lineEditROI")->setText(QString::number(inside->getId()));
        tool->extract();
        ASSERT_NE(tool->getModel(), nullptr);
        EXPECT_EQ(tool->getModel()->getPos(), Eigen::Vector3d(4, -6, 2));
        // The box radius is a third of the shortest edge, whatever "radius" says.
        const float* p = tool->getModel()->getData();
        EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), 10.0, 1e-4);
        child<QLineEdit>(tool, "lineEditROI")->setText(QStringLiteral("99999"));
        tool->extract();
        const brainstats::Statistics whole = brainstats::compute(statsVolume(phantom), 2, 1.3, nullptr);
        EXPECT_EQ(tool->getModel()->getPos(), Eigen::Vector3d(whole.centre[0], whole.centre[1], whole.centre[2]));
        f.scene->deleteAnnotation(away);
    }

    // Programs that do not build: nothing is added.
    BrainStripper::setShaderSourcePrefix(QStringLiteral("nowhere/"));
    tool->extract2();
    BrainStripper::setShaderSourcePrefix(QStringLiteral(":/"));
    EXPECT_EQ(f.scene->getVolumeCollection().size(), before);

    // The head as read from an oblique file: the 0/1 volume must be saved where it stands.
    DirectionMatrix tilted;
    tilted.SetIdentity();
    tilted(0, 0) = tilted(1, 1) = std::cos(0.35);
    tilted(0, 1) = -std::sin(0.35);
    tilted(1, 0) = std::sin(0.35);
    head->setDirections(tilted);
    tool->extract2();
    ASSERT_EQ(f.scene->getVolumeCollection().size(), before + 1);
    VolumeObject* result = f.scene->getVolumeCollection().back();
    ASSERT_NE(result, head);
    const auto image = result->getImage();
    EXPECT_EQ(image->GetLargestPossibleRegion(), head->getImage()->GetLargestPossibleRegion());
    EXPECT_EQ(image->GetSpacing(), head->getImage()->GetSpacing());
    EXPECT_EQ(image->GetOrigin(), head->getImage()->GetOrigin());
    EXPECT_EQ(result->getDirections(), tilted);
    size_t ones = 0;
    for (size_t i = 0; i < phantom.voxels.size(); ++i) {
        const short v = image->GetBufferPointer()[i];
        ASSERT_TRUE(v == 0 || v == 1);
        ones += v;
    }
    EXPECT_GT(ones, 0u);
    EXPECT_EQ(
        QString::fromUtf8(result->getName()), QStringLiteral("%1-%2").arg(result->getType()).arg(result->getId()));
}

} // namespace

namespace {

TEST(BrainTool, ExtractionInsideABoxDrawnAroundTheBrainInTheAxialView)
{
    // "Choose ROI", then a box drawn in the axial view as a user does: a click on the brain's
    // centre, a move to beyond its corner, a click. The box is in the world frame the
    // statistics read voxels in (centre at the press point on the shown slice, sides twice the
    // move and its whole length as depth); the sphere starts at its centre with a third of its
    // shortest side, and the surface settles on the brain.
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    LogCapture log;
    const brainphantom::Phantom phantom = brainphantom::make(128, 128, 96, 1.5);
    VolumeObject* volume = f.show(volumeOf(phantom));
    BrainExtractionTool* tool = f.openTool();
    ASSERT_NE(tool, nullptr);
    GLSliceWnd* axial = f.gui->getSliceView(2)->getImageView();
    ASSERT_EQ(int(axial->getOrientation()), 2);
    auto pixel = [&](const Eigen::Vector3d& p) {
        const Eigen::Vector4d c = axial->getCamera().getCameraMatrix() * p.homogeneous();
        return QPoint(int(std::floor((c.x() / c.w() + 1) / 2 * axial->width())),
            int(std::floor((1 - c.y() / c.w()) / 2 * axial->height())));
    };
    auto mouse = [&](QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons) {
        axial->grabFramebuffer();
        QMouseEvent e(type, QPointF(p), QPointF(axial->mapToGlobal(p)), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(axial, &e);
    };
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonROISelect"), Qt::LeftButton);
    const double z = phantom.origin[2] + axial->getCurrentSlice() * phantom.spacing[2];
    const Eigen::Vector3d centre(phantom.centre[0], phantom.centre[1], z);
    const Eigen::Vector3d corner = centre + Eigen::Vector3d(phantom.semiAxes[0] + 2, phantom.semiAxes[1] + 2, 0);
    for (const Eigen::Vector3d& at : {centre, corner}) {
        mouse(QEvent::MouseMove, pixel(at), Qt::NoButton, Qt::NoButton);
        mouse(QEvent::MouseButtonPress, pixel(at), Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, pixel(at), Qt::LeftButton, Qt::NoButton);
    }
    BBX* box = tool->getRoi();
    ASSERT_NE(box, nullptr);
    // A pixel of the view spans about 1.5 mm.
    const Eigen::Vector3d boxCentre(box->getPos()), size(box->getSize());
    EXPECT_LE((boxCentre.head<2>() - centre.head<2>()).norm(), 2.5) << boxCentre.transpose();
    EXPECT_NEAR(boxCentre.z(), z, 1e-6);
    const Eigen::Vector2d move = (corner - centre).head<2>();
    EXPECT_NEAR(size.x(), 2 * move.x(), 4.0);
    EXPECT_NEAR(size.y(), 2 * move.y(), 4.0);
    EXPECT_NEAR(size.z(), move.norm(), 3.0);

    child<QSpinBox>(tool, "spinBoxIter")->setValue(0);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonExtract"), Qt::LeftButton);
    ASSERT_NE(tool->getModel(), nullptr);
    EXPECT_EQ(tool->getModel()->getPos(), boxCentre);
    const float* p = tool->getModel()->getData();
    EXPECT_NEAR(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]), size.minCoeff() / 3, 1e-3);

    QTest::mouseClick(child<QPushButton>(tool, "pushButtonDefault"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonExtract"), Qt::LeftButton);
    EXPECT_EQ(log.count(QStringLiteral("Iteration Times:")), 1) << "the surface did not settle";
    const int masksBefore = int(volume->getMasks().size());
    QTest::mouseClick(child<QPushButton>(tool, "pushButtonMask"), Qt::LeftButton);
    ASSERT_EQ(int(volume->getMasks().size()), masksBefore + 1);
    const auto mask = f.master()->getCurrentMask()->getMaskImage();
    EXPECT_GE(brainphantom::dice(nonZero(mask->GetBufferPointer(), phantom.voxels.size()), phantom.brain), 0.9);
    f.closeTool();
}

} // namespace
