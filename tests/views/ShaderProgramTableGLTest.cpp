// The shader-program table built on a real GL 4.5 compatibility context (Mesa under Xvfb):
// the fifteen programs written so far compile and link without a word, the transform
// feedback outputs are in place, and every source that is missing fails exactly one
// program, which keeps its index.
#include "GLTestSupport.h"

#include "shell/MsgLogger.h"
#include "views/ShaderProgramTable.h"

#include <QDir>
#include <QFile>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace viewstest;

namespace {

// Programs whose sources are not written yet (none: every slot has its program).
const std::set<int> kNotYetWritten = {};

std::set<int> failedIndices(const QStringList& records)
{
    std::set<int> failed;
    for (const QString& r : records) {
        for (int i = 0; i < shaderprograms::kProgramCount; ++i)
            if (r.startsWith(QStringLiteral("In GLContextWnd shader %1: ").arg(i)))
                failed.insert(i);
    }
    return failed;
}

class ShaderTableGL : public ::testing::Test
{
protected:
    void SetUp() override
    {
        GLContext& c = glContext();
        ASSERT_NE(c.gl, nullptr) << c.failure.toStdString();
        log = std::make_unique<MsgLogger>();
    }
    void TearDown() override
    {
        table.clear();
        log.reset();
    }

    // Loads the table and returns the log records it wrote.
    QStringList load(const QString& prefix = QStringLiteral(":/"))
    {
        const unsigned before = MsgLogger::NumOfMsg;
        table.load(prefix);
        return logRecordsAfter(before);
    }

    std::unique_ptr<MsgLogger> log;
    ShaderProgramTable table;
};

} // namespace

TEST_F(ShaderTableGL, ContextIsOpenGL45Compatibility)
{
    GL* gl = glContext().gl;
    const QString version = QString::fromLatin1(reinterpret_cast<const char*>(gl->glGetString(GL_VERSION)));
    EXPECT_TRUE(version.startsWith(QStringLiteral("4.5"))) << version.toStdString();
    GLint mask = 0;
    gl->glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &mask);
    EXPECT_TRUE(mask & GL_CONTEXT_COMPATIBILITY_PROFILE_BIT) << mask;
}

TEST_F(ShaderTableGL, EveryWrittenProgramLinksSilentlyAndTheOthersKeepTheirSlots)
{
    const QStringList records = load();
    ASSERT_EQ(table.size(), 16);

    // One line for each program not written yet, in index order, and nothing else.
    ASSERT_EQ(records.size(), int(kNotYetWritten.size())) << records.join(QStringLiteral("\n---\n")).toStdString();
    int k = 0;
    for (int index : kNotYetWritten) {
        QOpenGLShaderProgram* p = table.program(index);
        ASSERT_NE(p, nullptr) << index;
        EXPECT_FALSE(p->isLinked()) << index;
        // The log file holds the compiler's text as it came, up to its trailing newline.
        QString expected = shaderprograms::failureLine(index, p->log());
        while (expected.endsWith(QLatin1Char('\n')))
            expected.chop(1);
        EXPECT_EQ(records[k++].toStdString(), expected.toStdString()) << index;
        // The missing file reads as "wrong", which the compiler refuses.
        EXPECT_FALSE(p->log().isEmpty()) << index;
    }

    for (int index = 0; index < 16; ++index) {
        if (kNotYetWritten.count(index))
            continue;
        QOpenGLShaderProgram* p = table.program(index);
        ASSERT_NE(p, nullptr) << index;
        EXPECT_TRUE(p->isLinked()) << index;
        EXPECT_NE(table.programId(index), 0u) << index;
        // Not even a compiler or linker warning.
        EXPECT_TRUE(p->log().trimmed().isEmpty()) << index << ": " << p->log().toStdString();
        for (QOpenGLShader* s : p->shaders())
            EXPECT_TRUE(s->log().trimmed().isEmpty()) << index << ": " << s->log().toStdString();
    }

    // Every program is its own GL program; program 15 is the clipped-surface one.
    std::set<unsigned> ids;
    for (int index = 0; index < 16; ++index)
        ids.insert(table.programId(index));
    EXPECT_EQ(ids.size(), 16u);
    EXPECT_EQ(table.program(15)->shaders().size(), 3);
}

TEST_F(ShaderTableGL, FlatShadedProgramReusesCompiledShaders)
{
    load();
    const QList<QOpenGLShader*> flat = table.program(8)->shaders();
    ASSERT_EQ(flat.size(), 3);
    EXPECT_EQ(flat[0], table.program(0)->shaders().at(1)); // fragment shader of program 0
    EXPECT_EQ(flat[1], table.program(4)->shaders().at(0)); // vertex shader of program 4
    EXPECT_EQ(flat[2]->shaderType(), QOpenGLShader::Geometry);
}

TEST_F(ShaderTableGL, TransformFeedbackOutputsOfPrograms6And11)
{
    load();
    GL* gl = glContext().gl;
    const std::vector<std::pair<int, std::vector<std::string>>> expected = {
        {6, {"fragPosition"}},
        {11, {"newPos", "newColor", "newNormal"}},
    };
    for (const auto& e : expected) {
        const GLuint id = table.programId(e.first);
        GLint linked = 0, count = 0, mode = 0;
        gl->glGetProgramiv(id, GL_LINK_STATUS, &linked);
        gl->glGetProgramiv(id, GL_TRANSFORM_FEEDBACK_VARYINGS, &count);
        gl->glGetProgramiv(id, GL_TRANSFORM_FEEDBACK_BUFFER_MODE, &mode);
        EXPECT_EQ(linked, GL_TRUE) << e.first;
        EXPECT_EQ(mode, GL_INTERLEAVED_ATTRIBS) << e.first;
        ASSERT_EQ(count, GLint(e.second.size())) << e.first;
        for (GLuint i = 0; i < GLuint(count); ++i) {
            char name[64] = {};
            GLsizei length = 0, size = 0;
            GLenum type = 0;
            gl->glGetTransformFeedbackVarying(id, i, sizeof name, &length, &size, &type, name);
            EXPECT_EQ(std::string(name), e.second[i]) << e.first;
            EXPECT_EQ(type, GLenum(GL_FLOAT_VEC3)) << e.first << " " << name;
        }
    }
    // No other program captures anything.
    for (int index = 0; index < 16; ++index) {
        if (index == 6 || index == 11 || kNotYetWritten.count(index))
            continue;
        GLint count = -1;
        gl->glGetProgramiv(table.programId(index), GL_TRANSFORM_FEEDBACK_VARYINGS, &count);
        EXPECT_EQ(count, 0) << index;
    }
}

// A missing source fails its own program and, through a borrowed shader, program 8; every
// other program keeps its index.
TEST_F(ShaderTableGL, MissingSourcesFailOnlyTheirPrograms)
{
    struct Row
    {
        const char* missing;
        std::set<int> alsoFailed;
    };
    const std::vector<Row> rows = {
        {"AAFragShader", {7}},
        {"vertexShader", {0, 8, 15}},
        {"annotationVertex", {4, 8}},
        {"GS_normal", {8}},
        {"vertexDynamic", {11}},
        {"imageViewFragShader_dicom", {1}},
        {"labelColor", {1, 3, 14}},
    };
    const QStringList files = QDir(QStringLiteral(":/shaders")).entryList(QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    for (const Row& row : rows) {
        // A copy of the sources on disk without one file, loaded with a file prefix.
        const QString folder = QStringLiteral("without-%1/shaders").arg(QLatin1String(row.missing));
        ASSERT_TRUE(QDir().mkpath(folder));
        for (const QString& f : files) {
            if (f != QLatin1String(row.missing) + QStringLiteral(".glsl")) {
                ASSERT_TRUE(QFile::copy(QStringLiteral(":/shaders/") + f, folder + QLatin1Char('/') + f));
            }
        }

        const QStringList records = load(QStringLiteral("without-%1/").arg(QLatin1String(row.missing)));
        std::set<int> expected = kNotYetWritten;
        expected.insert(row.alsoFailed.begin(), row.alsoFailed.end());
        EXPECT_EQ(failedIndices(records), expected) << row.missing;
        EXPECT_EQ(records.size(), int(expected.size())) << row.missing;
        ASSERT_EQ(table.size(), 16) << row.missing;
        for (int index = 0; index < 16; ++index)
            EXPECT_EQ(table.program(index)->isLinked(), expected.count(index) == 0) << row.missing << " " << index;
    }
}

TEST_F(ShaderTableGL, ReloadReplacesAndClearEmpties)
{
    load();
    load();
    EXPECT_EQ(table.size(), 16);
    EXPECT_TRUE(table.program(0)->isLinked());
    table.clear();
    EXPECT_TRUE(table.isEmpty());
    // Views that look a program up before the master has built the table get 0, the
    // program that draws nothing, never an index past the end.
    EXPECT_EQ(table.programId(0), 0u);
    EXPECT_EQ(table.programId(15), 0u);
    EXPECT_EQ(table.program(-1), nullptr);
}

TEST_F(ShaderTableGL, LoadWithoutContextBuildsNothing)
{
    QOpenGLContext* context = QOpenGLContext::currentContext();
    QSurface* surface = context->surface();
    context->doneCurrent();
    const QStringList records = load();
    context->makeCurrent(surface);
    EXPECT_TRUE(table.isEmpty());
    ASSERT_EQ(records.size(), 1);
    EXPECT_TRUE(records[0].contains(QStringLiteral("no current OpenGL context"))) << records[0].toStdString();
}
