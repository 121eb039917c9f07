#pragma once

#include "TarvexExport.h"

#include <memory>

class QOpenGLFramebufferObject;

// The render targets of one view's frame. Each frame is drawn into a multisample frame buffer
// with three colour outputs (0 colour, 1 model position and object id, 2 primitive id) and
// depth, resolved by the multisample-resolve program into a second frame buffer of the same
// three outputs, which picking reads, and blitted from there to the widget. The view also
// holds the resources of its translucency lists (head-pointer texture, list texture and
// buffer, clear buffer, atomic counter), which the 3-D view sizes.
//
// The sample count is min(8, GL_MAX_COLOR_TEXTURE_SAMPLES, GL_MAX_DEPTH_TEXTURE_SAMPLES), at
// least 1. An incomplete frame buffer is logged once when it is built and isComplete() stays
// false until a rebuild succeeds.
//
// Every member that touches GL needs the view's context current and GLEW loaded. The
// destructor deletes no GL object but the resolve frame buffer (Qt's object frees its own);
// destroy() deletes them all while the context is alive.
class TARVEX_EXPORT FrameTargets
{
public:
    FrameTargets();
    ~FrameTargets();
    FrameTargets(const FrameTargets&) = delete;
    FrameTargets& operator=(const FrameTargets&) = delete;

    // Names the objects and takes the sample count; the buffers get storage in resize().
    void create();
    void destroy();
    // Gives the frame buffers at least width x height pixels: a request that fits the current
    // size keeps them (they only grow), a non-positive size does nothing.
    void resize(int width, int height);

    // Binds the multisample frame buffer for drawing and clears all three outputs and depth;
    // afterwards all three outputs are selected.
    void beginFrame();
    // Selects the first `count` outputs (1 to 3) of the bound frame buffer for drawing.
    static void selectOutputs(int count);
    // Resolves the samples with `program` into the resolve frame buffer, which stays bound.
    void resolve(unsigned program);
    // Copies the resolved colour (srcWidth x srcHeight from the origin) onto frame buffer
    // `target` (dstWidth x dstHeight), linearly filtered, and leaves `target` bound.
    void blitTo(unsigned target, int srcWidth, int srcHeight, int dstWidth, int dstHeight);

    int sampleCount() const { return samples; }
    QOpenGLFramebufferObject* resolveFrameBuffer() const { return resolveFBO.get(); }
    bool isComplete() const { return complete; }
    int width() const { return fbWidth; }
    int height() const { return fbHeight; }

    // Translucency list resources (GL names), made in create().
    unsigned listHeadTexture() const { return oitHeadTex; }
    unsigned listTexture() const { return oitListTex; }
    unsigned listClearBuffer() const { return oitClearBuffer; }
    unsigned listBuffer() const { return oitListBuffer; }
    unsigned listCounterBuffer() const { return oitCounterBuffer; }

private:
    unsigned multiSampleFBO = 0;
    unsigned multiSampleTex[4] = {0, 0, 0, 0}; // colour 0, colour 1, colour 2, depth
    int samples = 8;
    std::unique_ptr<QOpenGLFramebufferObject> resolveFBO;
    int fbWidth = 0;
    int fbHeight = 0;
    bool complete = false;

    unsigned oitHeadTex = 0;
    unsigned oitListTex = 0;
    unsigned oitClearBuffer = 0;
    unsigned oitListBuffer = 0;
    unsigned oitCounterBuffer = 0;
};
