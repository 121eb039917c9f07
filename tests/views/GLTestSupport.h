#pragma once

// A real OpenGL 4.5 compatibility context for the view tests, plus small helpers to draw
// a few pixels and read them back. The context is made once per test program (under Xvfb);
// a test that cannot get it fails in its fixture, it never skips.
#include <QOpenGLFunctions_4_5_Compatibility>
#include <QString>
#include <QStringList>

#include <array>
#include <memory>
#include <utility>
#include <vector>

class QOffscreenSurface;
class QOpenGLContext;
class QOpenGLShaderProgram;

namespace viewstest {

using GL = QOpenGLFunctions_4_5_Compatibility;

// The shared context: null functions and a reason when it could not be had.
struct GLContext
{
    QOpenGLContext* context = nullptr;
    QOffscreenSurface* surface = nullptr;
    GL* gl = nullptr;
    QString failure;
};

// Creates the context on first use (with the default format the GUI test entry sets) and
// makes it current. Returns it whether or not that worked; check `gl`.
GLContext& glContext();
// Destroys the context; runs by itself once after the last test of the program, while Qt
// still runs.
void releaseGLContext();

// Mesa's llvmpipe keeps two small blocks from the first draw of a process until exit, out of
// reach of the leak checker's suppressions. glContext() calls this once; a program that
// makes its own context (a shown QOpenGLWidget) calls it with that context current before
// its first draw.
void absorbDriverFirstDraw(GL* gl);

// A frame buffer whose colour attachments are 2-D textures of the given internal formats.
struct ColorTarget
{
    GLuint fbo = 0;
    std::vector<GLuint> textures;
    int width = 0;
    int height = 0;
    ~ColorTarget();
};

std::unique_ptr<ColorTarget> makeColorTarget(int width, int height, const std::vector<GLenum>& formats);
// Binds the target for drawing with all its attachments as draw buffers, sets the viewport
// and clears every attachment to `clear`.
void bindAndClear(ColorTarget& target, const std::array<float, 4>& clear);
// One pixel of one attachment as four floats (missing channels read as 0, alpha as 1).
std::array<float, 4> readPixel(const ColorTarget& target, int attachment, int x, int y);

// Immediate-mode quad over the whole viewport, fixed-function vertex processing.
void drawFullScreenQuad();

// The translucency-resolve pass: `program` over the whole viewport of the bound target, with
// the list heads (GL_R32UI 2-D texture) on unit 0 and the list entries (GL_RGBA32UI buffer
// texture) on unit 1; both units and the program are unbound afterwards.
void drawFragmentListResolve(GLuint program, GLuint headTexture, GLuint listTexture);

// A program from GLSL texts; each entry is (stage, text). The texts may come from the
// library's resources with resourceSource(). When `varyings` is not empty they are
// captured interleaved. Returns null and sets `log` when building fails.
std::unique_ptr<QOpenGLShaderProgram> buildProgram(
    const std::vector<std::pair<int, QString>>& stages, const std::vector<const char*>& varyings, QString* log);
// ":/shaders/<name>.glsl" read whole.
QString resourceSource(const char* name);

// Buffer and texture helpers that delete their GL object with the test.
struct Buffer
{
    GLuint id = 0;
    explicit Buffer(const void* data = nullptr, GLsizeiptr bytes = 0, GLenum usage = GL_DYNAMIC_COPY);
    ~Buffer();
};
struct Texture
{
    GLuint id = 0;
    explicit Texture(GLenum target);
    ~Texture();
};
struct VertexArray
{
    GLuint id = 0;
    VertexArray();
    ~VertexArray();
};

// Log records written to "logger.txt" since the log counter stood at `afterNumber`: each
// record's text, continuation lines (a compiler log has several) included.
QStringList logRecordsAfter(unsigned afterNumber);

} // namespace viewstest
