/*
 * Keeps one lazily made OpenGL 4.5 compatibility context per test program in a function-local
 * static, and offers helpers that draw into and read back from off-screen framebuffers, build
 * shader programs, and own GL buffers, textures and vertex arrays. The helpers take the function
 * table from that shared state without checking it, so a live context from glContext is their
 * precondition; only the destructors skip their deletes once the table is null. A failed attempt
 * is kept as failure text, so later calls return at once without retrying. A Google Test global
 * environment releases the context after the last test. logRecordsAfter splits the program's log
 * file into numbered records.
 */
#include "GLTestSupport.h"

#include "support/TestEnvironment.h"

#include <QFile>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "support/Sanitizers.h"
#if TARVEX_TEST_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace viewstest {

namespace {
    // Built on the first call, so its construction does not depend on the order in which statics
    // of other files are initialised.
    GLContext& state()
    {
        static GLContext s;
        return s;
    }

    // Tears the shared context down after the last test, while Qt still runs: every program
    // that links this file gets it.
    class GLContextEnvironment : public ::testing::Environment
    {
    public:
        void TearDown() override { releaseGLContext(); }
    };
    // Google Test takes ownership of the environment; the pointer is kept only so that the
    // registration runs during static initialisation.
    const auto* const registered = ::testing::AddGlobalTestEnvironment(new GLContextEnvironment);

} // namespace

GLContext& glContext()
{
    GLContext& s = state();
    // A ready context is made current again because callers may have released it or switched to
    // another context in between.
    if (s.gl || !s.failure.isEmpty()) {
        if (s.gl)
            s.context->makeCurrent(s.surface);
        return s;
    }
    const QSurfaceFormat wanted = QSurfaceFormat::defaultFormat();
    s.surface = new QOffscreenSurface();
    s.surface->setFormat(wanted);
    s.surface->create();
    s.context = new QOpenGLContext();
    s.context->setFormat(wanted);
    // The surface must be valid and the context created before makeCurrent can bind them; any
    // failing step records the same reason.
    if (!s.surface->isValid() || !s.context->create() || !s.context->makeCurrent(s.surface)) {
        s.failure = QStringLiteral("no OpenGL context on this display");
        return s;
    }
    const QSurfaceFormat got = s.context->format();
    // qMakePair compares major then minor, so 4.6 passes while 4.4 or 3.3 fails.
    if (got.version() < qMakePair(4, 5) || got.profile() != QSurfaceFormat::CompatibilityProfile) {
        s.failure = QStringLiteral("got OpenGL %1.%2 profile %3, not a 4.5 compatibility context")
                        .arg(got.majorVersion())
                        .arg(got.minorVersion())
                        .arg(int(got.profile()));
        return s;
    }
    // versionFunctions gives null when the context does not match this version, and
    // initializeOpenGLFunctions resolves the entry points.
    GL* gl = s.context->versionFunctions<GL>();
    if (!gl || !gl->initializeOpenGLFunctions()) {
        s.failure = QStringLiteral("the 4.5 compatibility functions cannot be resolved");
        return s;
    }
    // As the views set it: rows of any byte length, tightly packed.
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // With the default alignment of 4, a 3-byte row of a 3-pixel single-channel byte image would
    // be taken as padded to 4 bytes.
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    absorbDriverFirstDraw(gl);
    s.gl = gl;
    return s;
}

void releaseGLContext()
{
    GLContext& s = state();
    if (s.context) {
        s.context->doneCurrent();
        delete s.context;
    }
    delete s.surface;
    // Resetting to a default GLContext also clears failure and gl, so a later glContext builds
    // afresh, and the wrappers' destructors skip their deletes.
    s = GLContext();
}

// Mesa's llvmpipe keeps two small blocks from the first draw of the process until exit
// (a plain GLX program shows the same). They are reached from driver code without frame
// pointers, so the leak checker's fast unwinder cannot match them to the driver's
// suppressions. One throw-away draw with leak tracking paused takes that first-draw cost
// here, so the check stays on for everything the tests themselves allocate.
void absorbDriverFirstDraw(GL* gl)
{
    GLint previous = 0;
    // Saved so the throw-away framebuffer can be replaced by whatever was bound before.
    gl->glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    GLuint fbo = 0, tex = 0;
    gl->glCreateTextures(GL_TEXTURE_2D, 1, &tex);
    gl->glTextureStorage2D(tex, 1, GL_RGBA8, 1, 1);
    gl->glCreateFramebuffers(1, &fbo);
    gl->glNamedFramebufferTexture(fbo, GL_COLOR_ATTACHMENT0, tex, 0);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl->glViewport(0, 0, 1, 1);
#if TARVEX_TEST_ASAN
    __lsan_disable();
#endif
    // A triangle with corners (-1,-1), (3,-1) and (-1,3) covers the whole clip square, so the one
    // pixel is surely drawn.
    gl->glBegin(GL_TRIANGLES);
    gl->glVertex2f(-1.f, -1.f);
    gl->glVertex2f(3.f, -1.f);
    gl->glVertex2f(-1.f, 3.f);
    gl->glEnd();
    // Forces the driver to finish the draw, and so make its first-draw allocations, while leak
    // tracking is still paused.
    gl->glFinish();
#if TARVEX_TEST_ASAN
    __lsan_enable();
#endif
    gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous));
    gl->glDeleteFramebuffers(1, &fbo);
    gl->glDeleteTextures(1, &tex);
}

ColorTarget::~ColorTarget()
{
    // Null after releaseGLContext; deleting names then would call into a destroyed context.
    GL* gl = state().gl;
    if (!gl)
        return;
    gl->glDeleteFramebuffers(1, &fbo);
    gl->glDeleteTextures(GLsizei(textures.size()), textures.data());
}

std::unique_ptr<ColorTarget> makeColorTarget(int width, int height, const std::vector<GLenum>& formats)
{
    GL* gl = state().gl;
    auto t = std::make_unique<ColorTarget>();
    t->width = width;
    t->height = height;
    t->textures.resize(formats.size());
    gl->glCreateFramebuffers(1, &t->fbo);
    // With no formats, the framebuffer gets no attachments.
    gl->glCreateTextures(GL_TEXTURE_2D, GLsizei(formats.size()), t->textures.data());
    for (size_t i = 0; i < formats.size(); ++i) {
        gl->glTextureStorage2D(t->textures[i], 1, formats[i], width, height);
        gl->glTextureParameteri(t->textures[i], GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTextureParameteri(t->textures[i], GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        // Attachment i holds the texture of formats[i], so readPixel's attachment index equals the
        // position in formats.
        gl->glNamedFramebufferTexture(t->fbo, GLenum(GL_COLOR_ATTACHMENT0 + i), t->textures[i], 0);
    }
    return t;
}

void bindAndClear(ColorTarget& target, const std::array<float, 4>& clear)
{
    GL* gl = state().gl;
    gl->glBindFramebuffer(GL_FRAMEBUFFER, target.fbo);
    std::vector<GLenum> buffers;
    for (size_t i = 0; i < target.textures.size(); ++i)
        buffers.push_back(GLenum(GL_COLOR_ATTACHMENT0 + i));
    // Draw buffer i maps to attachment i, so fragment output location i writes texture i.
    gl->glDrawBuffers(GLsizei(buffers.size()), buffers.data());
    gl->glViewport(0, 0, target.width, target.height);
    for (size_t i = 0; i < target.textures.size(); ++i)
        gl->glClearBufferfv(GL_COLOR, GLint(i), clear.data());
}

std::array<float, 4> readPixel(const ColorTarget& target, int attachment, int x, int y)
{
    GL* gl = state().gl;
    std::array<float, 4> out {};
    gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, target.fbo);
    gl->glReadBuffer(GLenum(GL_COLOR_ATTACHMENT0 + attachment));
    // The coordinates follow GL's convention, with y counted from the bottom row.
    gl->glReadPixels(x, y, 1, 1, GL_RGBA, GL_FLOAT, out.data());
    // Restores binding 0, not whatever read framebuffer was bound before the call.
    gl->glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return out;
}

void drawFullScreenQuad()
{
    GL* gl = state().gl;
    gl->glBegin(GL_QUADS);
    gl->glVertex2f(-1.f, -1.f);
    gl->glVertex2f(1.f, -1.f);
    gl->glVertex2f(1.f, 1.f);
    gl->glVertex2f(-1.f, 1.f);
    gl->glEnd();
}

void drawFragmentListResolve(GLuint program, GLuint headTexture, GLuint listTexture)
{
    GL* gl = state().gl;
    gl->glBindTextureUnit(0, headTexture);
    gl->glBindTextureUnit(1, listTexture);
    gl->glUseProgram(program);
    drawFullScreenQuad();
    gl->glUseProgram(0);
    gl->glBindTextureUnit(0, 0);
    gl->glBindTextureUnit(1, 0);
}

std::unique_ptr<QOpenGLShaderProgram> buildProgram(
    const std::vector<std::pair<int, QString>>& stages, const std::vector<const char*>& varyings, QString* log)
{
    auto program = std::make_unique<QOpenGLShaderProgram>();
    for (const auto& s : stages) {
        // The int is taken as a QOpenGLShader stage flag; the first failing stage ends the build
        // with its compile log.
        if (!program->addShaderFromSourceCode(QOpenGLShader::ShaderType(s.first), s.second)) {
            if (log)
                *log = program->log();
            return nullptr;
        }
    }
    if (!varyings.empty()) {
        // Attach-time setup: the varyings must be named before the link.
        program->create();
        // create() supplies a program id before linking, and the varyings only take effect if they
        // are set before the link.
        state().gl->glTransformFeedbackVaryings(
            program->programId(), GLsizei(varyings.size()), varyings.data(), GL_INTERLEAVED_ATTRIBS);
    }
    if (!program->link()) {
        if (log)
            *log = program->log();
        return nullptr;
    }
    return program;
}

QString resourceSource(const char* name)
{
    QFile f(QStringLiteral(":/shaders/%1.glsl").arg(QLatin1String(name)));
    // An unopenable resource yields an empty string, indistinguishable here from an empty file.
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromLatin1(f.readAll());
}

Buffer::Buffer(const void* data, GLsizeiptr bytes, GLenum usage)
{
    GL* gl = state().gl;
    gl->glCreateBuffers(1, &id);
    // With zero bytes the name exists but has no data store yet.
    if (bytes > 0)
        gl->glNamedBufferData(id, bytes, data, usage);
}

Buffer::~Buffer()
{
    if (state().gl)
        state().gl->glDeleteBuffers(1, &id);
}

// No null check, unlike the destructor: constructing needs a current context.
Texture::Texture(GLenum target) { state().gl->glCreateTextures(target, 1, &id); }

Texture::~Texture()
{
    if (state().gl)
        state().gl->glDeleteTextures(1, &id);
}

VertexArray::VertexArray() { state().gl->glCreateVertexArrays(1, &id); }

VertexArray::~VertexArray()
{
    if (state().gl)
        state().gl->glDeleteVertexArrays(1, &id);
}

QStringList logRecordsAfter(unsigned afterNumber)
{
    // A record head is a number, a parenthesised hh:mm:ss.mmm time and " : "; group 1 captures the
    // number.
    static const QRegularExpression head(QStringLiteral(R"(^(\d+) \(\d\d:\d\d:\d\d\.\d\d\d\) : )"));
    const QString text = QString::fromUtf8(QByteArray::fromStdString(tarvex::test::readFile("logger.txt")));
    QStringList records;
    bool taking = false;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = head.match(line);
        if (m.hasMatch()) {
            // Decided afresh at every head: with afterNumber 5, record 5 and its continuation
            // lines are skipped and record 6 is kept.
            taking = m.captured(1).toUInt() > afterNumber;
            if (taking)
                records.append(line.mid(m.capturedLength()));
        } else if (taking && !records.isEmpty()) {
            records.last() += QLatin1Char('\n') + line;
        }
    }
    // Trailing newlines come from blank lines that follow a record, including the empty piece
    // after the file's final newline.
    for (QString& r : records)
        while (r.endsWith(QLatin1Char('\n')))
            r.chop(1);
    return records;
}

} // namespace viewstest
