/*
 * Owns the 3-D view's offscreen GL targets: a multisampled framebuffer of three colour textures
 * and a depth texture, a single-sample QOpenGLFramebufferObject with matching colour formats, and
 * the translucency textures and buffers. With a context current, create makes names and resize
 * allocates storage; each frame runs beginFrame, drawing, resolve and blitTo; destroy deletes and
 * zeroes every name. GLEW comes first because its header must precede other GL headers.
 */
#include <GL/glew.h>

#include "views/gl/FrameTargets.h"

#include "log/Log.h"
#include "views/gl/GLHelpers.h"

#include <QOpenGLFramebufferObject>

#include <algorithm>
#include <iterator>

namespace {

const GLenum kDrawBuffers[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};

// Covers clip space -1..1, so with a pass-through vertex stage every viewport pixel gets a
// fragment.
void drawViewportQuad()
{
    glBegin(GL_QUADS);
    glVertex2f(-1.f, -1.f);
    glVertex2f(1.f, -1.f);
    glVertex2f(1.f, 1.f);
    glVertex2f(-1.f, 1.f);
    glEnd();
}

} // namespace

FrameTargets::FrameTargets() = default;
FrameTargets::~FrameTargets() = default;

void FrameTargets::create()
{
    // Translucency resources; the 3-D view gives them their sizes.
    // The head pointers are integer texels: an integer texture with linear filtering is
    // incomplete and reads as 0, which would discard every translucent fragment.
    oitHeadTex = glhelpers::createClampedTexture2D(GL_NEAREST);
    glGenTextures(1, &oitListTex);
    glGenBuffers(1, &oitClearBuffer);
    glGenBuffers(1, &oitListBuffer);
    glCreateBuffers(1, &oitCounterBuffer);
    // Four bytes, room for a single 32-bit counter.
    glNamedBufferData(oitCounterBuffer, 4, nullptr, GL_DYNAMIC_COPY);

    // llvmpipe offers 4 samples, not 8.
    GLint maxColor = 0, maxDepth = 0;
    glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &maxColor);
    glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &maxDepth);
    // The smallest of 8 and both device limits, at least 1; limits of 4 and 4 give 4.
    samples = std::max(1, std::min({8, int(maxColor), int(maxDepth)}));
    glGenTextures(4, multiSampleTex);
    glGenFramebuffers(1, &multiSampleFBO);
}

void FrameTargets::destroy()
{
    glDeleteTextures(4, multiSampleTex);
    // Zeroed names make a repeated destroy delete only name 0, which GL ignores.
    std::fill(std::begin(multiSampleTex), std::end(multiSampleTex), 0u);
    glDeleteFramebuffers(1, &multiSampleFBO);
    multiSampleFBO = 0;
    resolveFBO.reset();
    fbWidth = fbHeight = 0;
    complete = false;
    glDeleteTextures(1, &oitHeadTex);
    glDeleteTextures(1, &oitListTex);
    glDeleteBuffers(1, &oitClearBuffer);
    glDeleteBuffers(1, &oitListBuffer);
    glDeleteBuffers(1, &oitCounterBuffer);
    oitHeadTex = oitListTex = oitClearBuffer = oitListBuffer = oitCounterBuffer = 0;
}

void FrameTargets::resize(int width, int height)
{
    if (width <= 0 || height <= 0)
        return;
    // Storage only grows: after 800 x 600, a 640 x 480 request keeps it and 1024 x 600 reallocates
    // everything at 1024 x 600.
    if (fbWidth >= width && fbHeight >= height)
        return;
    // Indexed like multiSampleTex: two four-channel colours, one two-channel colour, then depth;
    // sample locations are fixed.
    const GLenum formats[4] = {GL_RGBA32F, GL_RGBA32F, GL_RG32F, GL_DEPTH_COMPONENT24};
    for (int i = 0; i < 4; ++i) {
        glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[i]);
        glTexImage2DMultisample(GL_TEXTURE_2D_MULTISAMPLE, samples, formats[i], width, height, GL_TRUE);
    }
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);

    GLint previousDraw = 0;
    // Saved and rebound to both read and draw targets once the checks are done.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previousDraw);
    bool ok = true;
    glBindFramebuffer(GL_FRAMEBUFFER, multiSampleFBO);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[3], 0);
    for (int i = 0; i < 3; ++i)
        glFramebufferTexture2D(GL_FRAMEBUFFER, kDrawBuffers[i], GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[i], 0);
    // An incomplete framebuffer is logged and clears complete, but the sizes are still recorded.
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        LOG << "multiSampleFBO Framebuffer Incomplete!";
        ok = false;
    }

    // Its three colour attachments use the same formats as the three multisampled colour textures.
    resolveFBO = std::make_unique<QOpenGLFramebufferObject>(
        width, height, QOpenGLFramebufferObject::Depth, GL_TEXTURE_2D, GL_RGBA32F);
    resolveFBO->addColorAttachment(width, height, GL_RGBA32F);
    resolveFBO->addColorAttachment(width, height, GL_RG32F);
    resolveFBO->bind();
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        LOG << "qFramebuffer Incomplete!";
        ok = false;
    }
    resolveFBO->release();
    glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previousDraw));
    fbWidth = width;
    fbHeight = height;
    complete = ok;
}

void FrameTargets::beginFrame()
{
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, multiSampleFBO);
    selectOutputs(3);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

// Example: 5 enables three outputs, 0 enables one.
void FrameTargets::selectOutputs(int count) { glDrawBuffers(std::clamp(count, 1, 3), kDrawBuffers); }

void FrameTargets::resolve(unsigned program)
{
    // One value per pixel for colour, position-and-id and primitive.
    resolveFBO->bind();
    selectOutputs(3);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Off so the depth buffer cannot reject the quad; re-enabled at the end.
    glDisable(GL_DEPTH_TEST);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[1]);
    // The third texture goes on unit 3; unit 2 is left alone.
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, multiSampleTex[2]);
    glUseProgram(program);
    glUniform1i(0, samples);
    drawViewportQuad();
    glUseProgram(0);
    glActiveTexture(GL_TEXTURE3);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D_MULTISAMPLE, 0);
    glEnable(GL_DEPTH_TEST);
}

void FrameTargets::blitTo(unsigned target, int srcWidth, int srcHeight, int dstWidth, int dstHeight)
{
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, target);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, resolveFBO->handle());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // Only attachment 0 is copied; GL_LINEAR filters when source and destination sizes differ.
    glBlitFramebuffer(0, 0, srcWidth, srcHeight, 0, 0, dstWidth, dstHeight, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    glBindFramebuffer(GL_FRAMEBUFFER, target);
}
