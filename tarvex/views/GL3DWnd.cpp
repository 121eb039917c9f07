/*
 * Draws the 3-D view's part of each frame on top of GLContextWnd's frame. It ray-casts the current
 * volume between box entry and exit points, then draws point-set objects opaque first. When any
 * node of an object tree has opacity below one, the translucent fragments are gathered into
 * per-pixel linked lists and blended in one full-screen pass, and overlay text follows. It also
 * reads the resolved frame back for TIFF captures and a radiograph, and places the camera for
 * presets. Each render pass restores glDrawBuffers to all three attachments before it returns,
 * which later passes of the frame rely on.
 */
#include <GL/glew.h>

#include "views/GL3DWnd.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "views/GLTextLayout.h"
#include "views/capture/TiffWriter.h"
#include "views/gl/FrameTargets.h"
#include "views/input/PickedPoint.h"

#include <QMouseEvent>
#include <QOpenGLFramebufferObject>
#include <QOpenGLShaderProgram>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// glDrawBuffers takes a prefix of this array. A count of 1 writes colour only, 2 adds attachment 1
// (the point and object id that capture3DScene reads), and 3 adds attachment 2.
const GLenum kAttachments[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
// The pool holds width x height x 10 nodes; for a 512 x 512 frame that is 2,621,440 nodes.
constexpr int kNodesPerPixel = 10;
// One node is one GL_RGBA32UI texel (four 32-bit words), so the 512 x 512 pool takes 41,943,040
// bytes, and the texel limit queried below is also the node limit.
constexpr int kNodeBytes = 16;

// False both when the table has no program in that slot and when the program failed to link, so
// callers can skip a pass instead of binding an unusable program.
bool linked(int index)
{
    QOpenGLShaderProgram* p = GLContextWnd::shaderPrograms.program(index);
    return p && p->isLinked();
}

// Immediate-mode square over clip space [-1, 1] x [-1, 1], which covers the whole viewport for the
// full-screen passes whose shaders pass positions through.
void fullScreenQuad()
{
    glBegin(GL_QUADS);
    glVertex2f(-1.f, -1.f);
    glVertex2f(1.f, -1.f);
    glVertex2f(1.f, 1.f);
    glVertex2f(-1.f, 1.f);
    glEnd();
}

// Eigen matrices are column-major, as GL expects, hence no transpose. glUniformMatrix4dv needs the
// uniform at `location` to be declared as a dmat4.
void setMatrixUniform(int location, const Eigen::Matrix4d& m) { glUniformMatrix4dv(location, 1, GL_FALSE, m.data()); }

} // namespace

GL3DWnd::GL3DWnd(QWidget* parent)
    : GLContextWnd(parent)
{
    volumeRenderingOn = true;
    sliceMode = false;
}

GL3DWnd::~GL3DWnd() = default;

// ---------------------------------------------------------------------------------------
// Frame buffers and translucency resources

void GL3DWnd::createFrameBuffer(int width, int height)
{
    // Only grows: a smaller request, or one no larger in either dimension, keeps the current
    // buffers, so shrinking the widget never reallocates.
    if (!glReady || width <= 0 || height <= 0)
        return;
    if (getFrameBufferWidth() >= width && getFrameBufferHeight() >= height)
        return;
    GLContextWnd::createFrameBuffer(width, height);
    // The translucency lists follow on the first frame that has a translucent object: they
    // take some 170 bytes a pixel, which a scene of opaque objects never needs.
}

// Grows the lists to the current frame-buffer size when either dimension is larger than what they
// hold, and never shrinks them.
void GL3DWnd::sizeTranslucencyLists()
{
    const int width = getFrameBufferWidth();
    const int height = getFrameBufferHeight();
    if (width <= 0 || height <= 0 || (oitWidth >= width && oitHeight >= height))
        return;

    // Head pointers are one 32-bit unsigned integer per pixel, allocated without data.
    glBindTexture(GL_TEXTURE_2D, frame.listHeadTexture());
    glTexImage2D(GL_TEXTURE_2D, 0, GL_R32UI, width, height, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);

    // The zero buffer matches the head texture byte for byte (4 bytes a pixel), so each frame can
    // reset all heads by one upload from it instead of a clear.
    const GLsizeiptr headBytes = GLsizeiptr(width) * height * 4;
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, frame.listClearBuffer());
    glBufferData(GL_PIXEL_UNPACK_BUFFER, headBytes, nullptr, GL_STATIC_DRAW);
    if (void* p = glMapBuffer(GL_PIXEL_UNPACK_BUFFER, GL_WRITE_ONLY)) {
        std::memset(p, 0, size_t(headBytes));
        glUnmapBuffer(GL_PIXEL_UNPACK_BUFFER);
    }
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

    // The pool is one buffer texture; the driver bounds its texel count.
    GLint maxTexels = 0;
    glGetIntegerv(GL_MAX_TEXTURE_BUFFER_SIZE, &maxTexels);
    // Computed in 64 bits, because width x height x 10 x 16 bytes can exceed 32 bits for large
    // frames before the cap is applied.
    GLint64 nodes = GLint64(width) * height * kNodesPerPixel;
    if (maxTexels > 0)
        nodes = std::min<GLint64>(nodes, maxTexels);
    glBindBuffer(GL_TEXTURE_BUFFER, frame.listBuffer());
    glBufferData(GL_TEXTURE_BUFFER, GLsizeiptr(nodes * kNodeBytes), nullptr, GL_DYNAMIC_COPY);
    glBindBuffer(GL_TEXTURE_BUFFER, 0);
    glBindTexture(GL_TEXTURE_BUFFER, frame.listTexture());
    glTexBuffer(GL_TEXTURE_BUFFER, GL_RGBA32UI, frame.listBuffer());
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    // Recording the size is what makes hasTranslucencyLists() true and lets paintSurfModel run the
    // list pass.
    oitWidth = width;
    oitHeight = height;
}

// ---------------------------------------------------------------------------------------
// Surfaces

void GL3DWnd::paintSurfModel()
{
    Scene* scene = Scene::getInstance();
    if (!scene)
        return;
    // Takes a copy of the collection, so objects added or removed while rendering do not disturb
    // these loops.
    const std::vector<PointSetObject*> objects = scene->getPolyDataCollection();

    for (PointSetObject* obj : objects) {
        if (!obj)
            continue;
        // Objects hidden from the ID buffer write colour only, so they leave the pick attachments
        // as they were.
        glDrawBuffers(obj->isHiddingFromIDBuffer() ? 1 : 3, kAttachments);
        obj->render(this, 0);
    }

    // The whole tree of each object is searched, so a single translucent child is enough to
    // trigger the list pass.
    bool anyTranslucent = false;
    for (PointSetObject* obj : objects) {
        if (!obj)
            continue;
        obj->transerseObjectTree([&](PointSetObject* o) { anyTranslucent = anyTranslucent || o->getOpacity() < 1.f; });
    }
    if (anyTranslucent)
        sizeTranslucencyLists();
    // Without translucency, without list storage, or without the resolve program, the opaque pass
    // is all that is drawn.
    if (!anyTranslucent || !oitWidth || !linked(10)) {
        glDrawBuffers(3, kAttachments);
        return;
    }

    // Depth test stays on, so fragments behind opaque surfaces are dropped. Depth writes are off,
    // so translucent layers do not hide each other and every layer reaches the lists.
    glDepthFunc(GL_LESS);
    glDepthMask(GL_FALSE);
    const GLenum none = GL_NONE;
    // No colour attachment is written in the list pass; the fragment programs write only through
    // the image units bound below.
    glDrawBuffers(1, &none);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, frame.listClearBuffer());
    glBindTexture(GL_TEXTURE_2D, frame.listHeadTexture());
    // With a pixel-unpack buffer bound, the null pointer is an offset into that buffer, so every
    // head is reset to 0 from the zero buffer.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, oitWidth, oitHeight, GL_RED_INTEGER, GL_UNSIGNED_INT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    const GLuint one = 1;
    // The node counter starts at 1, so no node is handed index 0, which is the value a cleared
    // head holds.
    glNamedBufferSubData(frame.listCounterBuffer(), 0, sizeof(one), &one);
    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, frame.listCounterBuffer());
    // Image unit 0 holds the heads, which are read and written. Image unit 1 holds the node pool,
    // which is only written in this pass.
    glBindImageTexture(0, frame.listHeadTexture(), 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    glBindImageTexture(1, frame.listTexture(), 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32UI);

    // Render pass 1 is the translucent pass for every object, run after the heads and counter have
    // been reset.
    for (PointSetObject* obj : objects)
        if (obj)
            obj->render(this, 1);

    glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, 0);
    glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
    glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32UI);
    glDepthMask(GL_TRUE);

    // The lists were written through image stores; the resolve reads them by texture
    // fetches. Without the barrier a GPU may read lists still being written (llvmpipe
    // happens to finish every draw first).
    glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT);
    // The resolve program reads the heads from texture unit 0 and the pool from texture unit 1,
    // and blends the result over attachment 0 only.
    glUseProgram(getShaderProgram(10));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, frame.listHeadTexture());
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_BUFFER, frame.listTexture());
    glDrawBuffers(1, kAttachments);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Depth test is off so that the quad, at whatever depth it lands, is never rejected by the
    // opaque depth.
    glDisable(GL_DEPTH_TEST);
    fullScreenQuad();
    glEnable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glBindTexture(GL_TEXTURE_BUFFER, 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, 0);
    glUseProgram(0);
    // Restores the three outputs the frame expects before the next pass.
    glDrawBuffers(3, kAttachments);
}

// ---------------------------------------------------------------------------------------
// Volume

void GL3DWnd::renderVolume()
{
    // Needs a current volume, volume rendering switched on, and a single-sample resolve buffer to
    // hold the ray end points.
    if (!currentVolume || !volumeRenderingOn || !frame.resolveFrameBuffer())
        return;
    const unsigned* textures = getCurrentTex();
    if (!textures)
        return;
    const bool iso = currentVolume->getISORendingMode();
    // The program in slot 3 serves iso rendering and every ray-cast mode other than 1; otherwise
    // the program in slot 14 is used. The uniforms set below differ between the two.
    const int programIndex = (iso || currentVolume->getRayCastMode() != 1) ? 3 : 14;
    if (!linked(2) || !linked(programIndex))
        return;
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    const Eigen::Matrix4d cameraMatrix = camera.getCameraMatrix();
    GLint frameFbo = 0;
    // Saves the frame's draw buffer, so drawing can return to it after the end points are written
    // into the resolve buffer.
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &frameFbo);

    // Entry and exit points of every pixel's ray, in world coordinates, into the
    // single-sample buffer's first two attachments.
    frame.resolveFrameBuffer()->bind();
    glDrawBuffers(2, kAttachments);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_CULL_FACE);
    glFrontFace(GL_CCW);
    glUseProgram(getShaderProgram(2));
    setMatrixUniform(0, cameraMatrix);
    QOpenGLBuffer* box = getBBXBuffer();
    box[0].bind();
    box[1].bind();
    glEnableVertexAttribArray(0);
    // Attribute 0 reads three floats per vertex, packed tightly (12 bytes apart).
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
    glDrawBuffers(1, &kAttachments[0]);
    glCullFace(GL_BACK);
    // 36 indices form the box's 12 triangles. Culling back faces keeps the faces towards the eye,
    // and their positions go to attachment 0.
    glDrawElements(GL_TRIANGLES, 36, GL_UNSIGNED_INT, nullptr);
    // The depth is cleared between the two draws; otherwise the back faces would fail the depth
    // test against the front faces already drawn.
    glClear(GL_DEPTH_BUFFER_BIT);
    glDrawBuffers(1, &kAttachments[1]);
    // Culling front faces keeps the far side of the box, whose positions go to attachment 1.
    glCullFace(GL_FRONT);
    glDrawElements(GL_TRIANGLES, 36, GL_UNSIGNED_INT, nullptr);
    glDisableVertexAttribArray(0);
    box[0].release();
    box[1].release();
    glUseProgram(0);
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);

    // Back on the frame's multisampled buffer, with colour and attachment 1 enabled, so the volume
    // pass can write both.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(frameFbo));
    glDrawBuffers(2, kAttachments);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, getColorTableBuffer());
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, getLabelColorTableBuffer());

    glUseProgram(getShaderProgram(programIndex));
    const bool hasMask = currentMask != nullptr;
    if (programIndex == 3) {
        // Location 6 takes the mask label when a mask is current and the volume's iso value
        // otherwise. Location 9 packs the iso flag, the mask flag and the voxel-shading flag.
        glUniform1i(6, hasMask ? int(currentMask->getLabel()) : int(currentVolume->getISOValue()));
        glUniform4f(7, currentVolume->getAmbient(), currentVolume->getDiffuse(), currentVolume->getSpecular(),
            currentVolume->getPower());
        glUniform3fv(8, 1, currentVolume->getMaterialColor());
        glUniform3i(9, iso ? 1 : 0, hasMask ? 1 : 0, currentVolume->getVoxelShadingFlag());
    } else {
        // Location 6 packs the mask flag, the dark flag and the camera's pixel size.
        glUniform4i(6, hasMask ? 1 : 0, currentVolume->isDRRDark(), cw, ch);
        glUniform4fv(7, 1, currentVolume->getDRRParam());
        glUniform2fv(8, 1, currentVolume->getDRRWL());
    }
    const Eigen::Vector3d eye = camera.getEye();
    glUniform3f(0, float(eye.x()), float(eye.y()), float(eye.z()));
    // Origin, spacing and dims are the copies setCurrentVolume made from the current volume.
    glUniform3f(1, float(origin[0]), float(origin[1]), float(origin[2]));
    glUniform3f(2, float(spacing[0]), float(spacing[1]), float(spacing[2]));
    glUniform3ui(3, dims[0], dims[1], dims[2]);
    setMatrixUniform(4, cameraMatrix);
    glUniform1ui(5, currentVolume->getId());

    const QVector<GLuint> qtTextures = frame.resolveFrameBuffer()->textures();
    const std::vector<GLuint> resolveTextures(qtTextures.begin(), qtTextures.end());
    // Units 0 and 1 get the entry and exit textures, falling back to 0 if the resolve buffer has
    // fewer attachments. Units 2 and 3 get the volume's two 3-D textures, and unit 4 gets the mask
    // or 0.
    const GLuint units[5] = {resolveTextures.size() > 0 ? resolveTextures[0] : 0u,
        resolveTextures.size() > 1 ? resolveTextures[1] : 0u, textures[0], textures[1], hasMask ? getMaskTex() : 0u};
    const GLenum targets[5] = {GL_TEXTURE_2D, GL_TEXTURE_2D, GL_TEXTURE_3D, GL_TEXTURE_3D, GL_TEXTURE_3D};
    for (int i = 0; i < 5; ++i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(targets[i], units[i]);
    }
    fullScreenQuad();
    // Unbinds in reverse order, so unit 0 is the active unit again afterwards.
    for (int i = 4; i >= 0; --i) {
        glActiveTexture(GLenum(GL_TEXTURE0 + i));
        glBindTexture(targets[i], 0);
    }
    glUseProgram(0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, 0);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);
    glDrawBuffers(3, kAttachments);
}

// `out` must hold camera width x height bytes. Nothing is written when the context, the resolve
// buffer or the program in slot 7 is missing. Only the background and the volume are drawn, with
// no surfaces or annotations.
void GL3DWnd::generateDRRImage(unsigned char* out)
{
    if (!out || !glReady || !frame.resolveFrameBuffer() || !linked(7))
        return;
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    makeCurrent();
    glViewport(0, 0, cw, ch);
    frame.beginFrame();
    FrameTargets::selectOutputs(1);
    glDisable(GL_DEPTH_TEST);
    paintBackground();
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    FrameTargets::selectOutputs(3);
    renderVolume();
    // The frame's own resolve.
    frame.resolve(getShaderProgram(7));

    glBindFramebuffer(GL_READ_FRAMEBUFFER, frame.resolveFrameBuffer()->handle());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    // An alignment of 1 packs rows of exactly cw bytes, which the row swap below assumes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, cw, ch, GL_RED, GL_UNSIGNED_BYTE, out);
    glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    doneCurrent();
    std::vector<unsigned char> row(static_cast<size_t>(cw));
    // GL returns the bottom row first, so row i is swapped with row ch - 1 - i. For ch = 5, rows 0
    // and 4 are swapped, then 1 and 3, and row 2 stays.
    for (int i = 0; i < ch / 2; ++i) {
        unsigned char* a = out + size_t(i) * cw;
        unsigned char* b = out + size_t(ch - 1 - i) * cw;
        std::memcpy(row.data(), a, size_t(cw));
        std::memcpy(a, b, size_t(cw));
        std::memcpy(b, row.data(), size_t(cw));
    }
}

// ---------------------------------------------------------------------------------------
// Overlay text

void GL3DWnd::paintAnnotation()
{
    if (!currentVolume)
        return;
    // The volume and mask names go at anchor 6 and the resolution mode at anchor 0, both at size
    // 16 in opaque white.
    const float white[4] = {1, 1, 1, 1};
    const QString maskName = currentMask ? QString::fromUtf8(currentMask->getName()) : QString();
    const QString top =
        gltext::shownNames(QString::fromUtf8(currentVolume->getName()), currentMask ? &maskName : nullptr);
    renderText(top.toUtf8().constData(), 6, 16, white);
    renderText(camera.isAutoMode() ? "Camera Auto Resolution" : "Camera Fixed Resolution", 0, 16, white);
}

// ---------------------------------------------------------------------------------------
// Captures

void GL3DWnd::readResolved(int attachment, unsigned format, unsigned type, void* out, int bytesPerPixel)
{
    // Callers must make the context current and check that the resolve buffer exists. The read
    // covers the camera's size, not the widget's.
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    glBindFramebuffer(GL_READ_FRAMEBUFFER, frame.resolveFrameBuffer()->handle());
    glReadBuffer(GLenum(GL_COLOR_ATTACHMENT0 + attachment));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, cw, ch, GLenum(format), GLenum(type), out);
    // Restores attachment 0 as the read buffer, which later reads such as generateDRRImage rely
    // on.
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, defaultFramebufferObject());
    // Rows top first.
    const size_t rowBytes = size_t(cw) * size_t(bytesPerPixel);
    std::vector<unsigned char> tmp(rowBytes);
    auto* bytes = static_cast<unsigned char*>(out);
    for (int i = 0; i < ch / 2; ++i) {
        unsigned char* a = bytes + size_t(i) * rowBytes;
        unsigned char* b = bytes + size_t(ch - 1 - i) * rowBytes;
        std::memcpy(tmp.data(), a, rowBytes);
        std::memcpy(a, b, rowBytes);
        std::memcpy(b, tmp.data(), rowBytes);
    }
}

void GL3DWnd::captureScreen()
{
    if (!glReady || !frame.resolveFrameBuffer())
        return;
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    std::vector<unsigned char> rgb(size_t(cw) * size_t(ch) * 3);
    makeCurrent();
    // Attachment 0 holds the resolved colour.
    readResolved(0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data(), 3);
    doneCurrent();
    QString error;
    if (!tiffwriter::write(
            QStringLiteral("images/scene.tif"), cw, ch, 3, tiffwriter::SampleType::UInt8, rgb.data(), &error))
        LOG << error;
}

void GL3DWnd::capture3DScene()
{
    if (!glReady || !frame.resolveFrameBuffer())
        return;
    const int cw = camera.getWidth();
    const int ch = camera.getHeight();
    const size_t n = size_t(cw) * size_t(ch);
    std::vector<float> points(n * 4);
    std::vector<unsigned char> rgb(n * 3);
    makeCurrent();
    // Attachment 1 holds a point in xyz and the object id in w, four floats a pixel. Colour is
    // read second from attachment 0.
    readResolved(1, GL_RGBA, GL_FLOAT, points.data(), 16);
    readResolved(0, GL_RGB, GL_UNSIGNED_BYTE, rgb.data(), 3);
    doneCurrent();

    // Each pixel is mapped to the world as a pick maps it, then into the camera frame of the
    // moment.
    Scene* scene = Scene::getInstance();
    const Eigen::Matrix3d Rt = camera.getqc().toRotationMatrix().transpose();
    const Eigen::Vector3d eye = camera.getEye();
    for (size_t i = 0; i < n; ++i) {
        float* p = &points[4 * i];
        // Rounds the float id to the nearest integer, clamping negatives to 0, so 2.9999 gives 3.
        const unsigned id = unsigned(std::max(0.f, p[3]) + 0.5f);
        double world[3] = {p[0], p[1], p[2]};
        pickedPointToWorld(scene, id, world);
        // R^T (world - eye) maps the point into the camera frame, whose axes are the columns of R.
        const Eigen::Vector3d c = Rt * (Eigen::Vector3d(world) - eye);
        p[0] = float(c.x());
        // The camera frame has y up and looks along -z, so both are negated: a point 100 mm
        // straight ahead, c = (0, 0, -100), is stored as (0, 0, 100).
        p[1] = float(-c.y());
        p[2] = float(-c.z());
    }
    QString error;
    // If the points file fails, the colour file is not attempted; either failure logs its message
    // once.
    if (!tiffwriter::write(QStringLiteral("images/scene_points.tif"), cw, ch, 4, tiffwriter::SampleType::Float32,
            points.data(), &error) ||
        !tiffwriter::write(
            QStringLiteral("images/scene_color.tif"), cw, ch, 3, tiffwriter::SampleType::UInt8, rgb.data(), &error))
        LOG << error;
}

// ---------------------------------------------------------------------------------------
// Camera presets

void GL3DWnd::setCameraParameters(int w, int h, double fx, double fy, double cx, double cy)
{
    // The frame buffers are asked for w x h, but the GL3DWnd override only ever grows them.
    camera.setCameraParameters(w, h, fx, fy, cx, cy);
    if (glReady) {
        makeCurrent();
        createFrameBuffer(w, h);
        doneCurrent();
    }
    update();
}

void GL3DWnd::setCameraToAutomode()
{
    // Sizes are in device pixels: an 800-pixel-wide widget at ratio 1.5 gives 1200.
    const qreal dpr = devicePixelRatioF();
    const int w = int(width() * dpr);
    const int h = int(height() * dpr);
    camera.setAutoMode(w, h);
    if (glReady) {
        makeCurrent();
        createFrameBuffer(w, h);
        doneCurrent();
    }
    update();
}

void GL3DWnd::setViewDirection(int d)
{
    if (d <= 0 || d > 6 || !currentVolume)
        return;
    static const char* letters[6] = {"R", "L", "S", "I", "A", "P"};
    // Without a matching axis name, d maps straight to index d - 1.
    int k = d - 1;
    const std::vector<std::string>& names = currentVolume->getAxisNames();
    // Names read like "+X(L)": the anatomical letter is the one in parentheses.
    auto letterOf = [](const std::string& name) {
        const size_t open = name.find('(');
        const size_t close = name.find(')', open == std::string::npos ? 0 : open);
        if (open == std::string::npos || close == std::string::npos)
            return name;
        return name.substr(open + 1, close - open - 1);
    };
    // Only the first six names are searched; the first name whose letter in parentheses matches
    // wins, and its index picks the axis (index mod 3) and the side (below 3 positive).
    for (size_t i = 0; i < names.size() && i < 6; ++i) {
        if (letterOf(names[i]) == letters[d - 1]) {
            k = int(i);
            break;
        }
    }
    const double* c = currentVolume->getBBX();
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    // The box is read as eight xyz corners, 24 doubles, and the centre is their mean.
    for (int i = 0; i < 8; ++i)
        centre += Eigen::Vector3d(c[3 * i], c[3 * i + 1], c[3 * i + 2]);
    centre /= 8.0;
    // Extents are corner 1 minus corner 0 in x, corner 2 minus corner 0 in y, and corner 4 minus
    // corner 0 in z.
    const double extents[3] = {c[3] - c[0], c[7] - c[1], c[14] - c[2]};
    const double e = extents[k % 3];
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    // The eye sits three extents out along the chosen axis. For k = 4 that is -3 x the y extent.
    offset[k % 3] = (k < 3 ? 3.0 : -3.0) * e;
    // Up is z, except when looking along z (k = 2 or 5), where z would be parallel to the viewing
    // direction; y or -y is used then.
    Eigen::Vector3d up(0, 0, 1);
    if (k == 2)
        up = Eigen::Vector3d(0, 1, 0);
    else if (k == 5)
        up = Eigen::Vector3d(0, -1, 0);
    const Eigen::Vector3d eye = centre + offset;
    camera.setCameraPose(eye.data(), centre.data(), up.data());
    update();
}

void GL3DWnd::redSliceOnOff(bool on)
{
    // Plane indices 0, 1 and 2 of the 3-D cursor stand for the red, green and blue slices.
    if (Scene* scene = Scene::getInstance())
        scene->getCurosr3D()->setPlaneVisibility(0, on);
}

void GL3DWnd::greenSliceOnOff(bool on)
{
    if (Scene* scene = Scene::getInstance())
        scene->getCurosr3D()->setPlaneVisibility(1, on);
}

void GL3DWnd::blueSliceOnOff(bool on)
{
    if (Scene* scene = Scene::getInstance())
        scene->getCurosr3D()->setPlaneVisibility(2, on);
}

void GL3DWnd::loadBackground() { }
