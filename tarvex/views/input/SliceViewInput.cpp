// The slice view's mouse: window and level, zoom and pan of the parallel camera, turning and
// moving objects in the slice plane, polygon contours on the shown slice, and the mask brush
// with its outline.
#include <GL/glew.h>

#include "views/GLSliceWnd.h"

#include "scene/Scene.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "views/gl/ContextGuard.h"
#include "views/input/KeyState.h"
#include "views/input/MaskBrush.h"
#include "views/input/PickWindow.h"
#include "views/input/PickedPoint.h"
#include "views/input/SliceDrag.h"

#include <QMouseEvent>
#include <QOpenGLFramebufferObject>

#include <itkIndex.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

bool held(int key) { return GetKeyState(key) < 0; }

bool maskBrushOpen() { return GLContextWnd::toolBrush().tool == BrushTool::Mask; }

// Builds the parent frame from the transform node the object follows. Without a node the identity
// frame is kept, so turn and move work in world coordinates. The node's quaternion array is read
// as x, y, z, w, and Eigen's constructor takes w first, which is why q[3] leads.
slicedrag::Frame frameOf(PointSetObject* obj)
{
    slicedrag::Frame f;
    if (RigidTransformObject* node = obj->getTfObject()) {
        const double* q = node->getGlobalQ();
        const double* t = node->getGlobalXYZ();
        f.q = Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
        f.t = Eigen::Vector3d(t[0], t[1], t[2]);
    }
    return f;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Drags

void GLSliceWnd::dragWindowLevel(int x, int y)
{
    // Every move starts from the camera pose saved at the press. The window and level come from
    // input.windowLevel rather than the volume's current values, so each move applies the whole
    // drag since the press exactly once.
    camera.restorePose();
    if (!currentVolume)
        return;
    const auto wl =
        slicedrag::windowLevel(input.windowLevel[0], input.windowLevel[1], input.pressX, input.pressY, x, y);
    currentVolume->setWindowLevel(wl[0], wl[1]);
    // updateAllViews, not update, because the volume's window and level show in every view of it.
    updateAllViews();
}

void GLSliceWnd::dragZoom(int y)
{
    camera.restorePose();
    // The depth is read from the restored camera. For example, depth 100, plane height 200 mm, a
    // 400 px widget and a 10 px upward drag give 100 + 0.5 * 10 * 5 = 125.
    camera.setAbsPosOfParallelPlane(
        slicedrag::zoomedPlaneDepth(camera.getFPDepth(), camera.getFPHeight(), height(), input.pressY, y));
    update();
}

void GLSliceWnd::dragPan(int x, int y)
{
    camera.restorePose();
    // For example, a 200 mm plane width over a 400 px widget and a 20 px drag to the right give x
    // = -10 mm. The camera moves left, so the grabbed point stays under the cursor.
    const Eigen::Vector3d d = slicedrag::panMove(
        camera.getFPWidth(), camera.getFPHeight(), width(), height(), input.pressX, input.pressY, x, y);
    camera.moveCameraFrame(d.x(), d.y(), d.z());
    update();
}

void GLSliceWnd::dragTurnObject(PointSetObject* obj, int y)
{
    // The object is put back to its press pose before its orientation and position are read, so
    // the turn is measured from the press and never compounds.
    obj->restorePose();
    slicedrag::Pose saved;
    saved.q = obj->getqo();
    saved.t = obj->getPos();
    // Column 2 of the camera rotation is the camera's z axis, the view direction. Turning about it
    // keeps the object turning within the slice plane, about the picked point.
    const Eigen::Vector3d axis = camera.getqc().toRotationMatrix().col(2);
    const slicedrag::Pose turned = slicedrag::turn(
        saved, frameOf(obj), axis, slicedrag::turnAngle(input.pressY, y, height()), Eigen::Vector3d(input.pickedPos));
    // Both orientation and position are set, because a turn about a pivot away from the object's
    // origin moves its position too.
    obj->setFixedFrame(turned.q, turned.t);
    updateAllViews();
}

void GLSliceWnd::dragMoveObject(PointSetObject* obj)
{
    obj->restorePose();
    slicedrag::Pose saved;
    saved.q = obj->getqo();
    saved.t = obj->getPos();
    // This is the world vector from the point grabbed at the press to the point under the cursor
    // now. Only the position changes; the saved orientation is kept.
    const Eigen::Vector3d delta = Eigen::Vector3d(input.hoverPos) - Eigen::Vector3d(input.pickedPos);
    obj->setPos(slicedrag::move(saved, frameOf(obj), delta).t);
    updateAllViews();
}

// ---------------------------------------------------------------------------------------
// Mouse

void GLSliceWnd::mousePressEvent(QMouseEvent* event)
{
    // Read before the base class records the new button. A second button pressed during a drag
    // leaves busy true, so the brush paints only on a fresh left press.
    const bool busy = input.pressedButton != 0;
    GLContextWnd::mousePressEvent(event);
    if (busy || input.pressedButton != 1)
        return;
    // Space turns the left drag into window and level: the press paints nothing then.
    if (interactionMode() == SegmentationMode && !held(keystate::Space) && currentMask && maskBrushOpen()) {
        const MaskBrushSettings& b = toolBrush().mask;
        labelRegion(event->x(), event->y(), b.sizeMm, b.shape, b.label, b.erase);
    }
}

void GLSliceWnd::mouseMoveEvent(QMouseEvent* event)
{
    GLContextWnd::mouseMoveEvent(event);
    const int x = event->x();
    const int y = event->y();
    const int button = input.pressedButton;

    // Space overrides every interaction mode: left adjusts window and level, right zooms, middle
    // pans, and nothing else runs for this move.
    if (held(keystate::Space)) {
        if (button == 1)
            dragWindowLevel(x, y);
        else if (button == 2)
            dragZoom(y);
        else if (button == 3)
            dragPan(x, y);
        return;
    }
    switch (interactionMode()) {
    case NormalMode: {
        // Moves made while an annotation is in hand but not being drawn are left alone here.
        if (input.annotationInHand && !input.annotationBeingDrawn)
            return;
        PointSetObject* top = input.objectInHand;
        // Objects move only when they are free to drag and Shift is held. Otherwise the left drag
        // falls back to window and level and the middle drag to panning.
        const bool draggable = top && top->freeToDrag() && held(keystate::Shift);
        if (button == 1) {
            if (draggable)
                dragTurnObject(top, y);
            else
                dragWindowLevel(x, y);
        } else if (button == 2) {
            dragZoom(y);
        } else if (button == 3) {
            // Moving also needs a nonzero hoverId, since dragMoveObject measures from
            // input.hoverPos.
            if (draggable && input.hoverId != 0)
                dragMoveObject(top);
            else
                dragPan(x, y);
        }
        break;
    }
    case SegmentationMode:
        if (button == 1) {
            // Each left move paints again at the cursor, so a drag leaves a trail of footprints;
            // the press painted the first one.
            if (currentMask && maskBrushOpen()) {
                const MaskBrushSettings& b = toolBrush().mask;
                labelRegion(x, y, b.sizeMm, b.shape, b.label, b.erase);
            }
        } else if (button == 2) {
            dragZoom(y);
        } else if (button == 3) {
            dragPan(x, y);
        } else if (currentMask) {
            update(); // the brush outline follows the cursor
        }
        break;
    default:
        break;
    }
}

void GLSliceWnd::mouseReleaseEvent(QMouseEvent* event)
{
    const int button = input.pressedButton;
    if (button == 0)
        return;
    // Pixel-exact: any movement between press and release means this was not a click. Only such
    // clicks add contour points or open the menu.
    const bool still = event->x() == input.pressX && event->y() == input.pressY;
    GLContextWnd::mouseReleaseEvent(event);
    bool closedContour = false;
    // Contour editing happens only in polyline mode, on a still click over something with a
    // nonzero picked id.
    if (interactionMode() == PolylineMode && still && input.pickedId != 0)
        closedContour = contourClick(button);
    input.pressedButton = 0;
    // The menu opens at the release of a right click (X11 would ask at the press, and a
    // right drag zooms): after the button is cleared, so that the menu's own event loop
    // finds the view idle. A right click that closed a contour was the user's "done".
    if (button == 2 && still && !closedContour)
        emit customContextMenuRequested(QPoint(input.pressX, input.pressY));
}

bool GLSliceWnd::contourClick(int button)
{
    Scene* scene = Scene::getInstance();
    // Only a Contour that is being drawn continues. Any other annotation in hand, or a contour not
    // being drawn, gives null here.
    auto* contour = input.annotationBeingDrawn ? qobject_cast<Contour*>(input.annotationInHand) : nullptr;
    if (button == 1) {
        if (contour) {
            // A click on another slice than the contour's would bend it out of its plane.
            if (contour->getSliceInd() == getCurrentSlice())
                contour->addControlPoint(input.pickedPos);
            update();
            return false;
        }
        // A new contour starts only when nothing is in hand. With another annotation held, the
        // click is dropped.
        if (!scene || input.annotationInHand)
            return false;
        // The scene receives the contour through addAnnotation. The contour records the view's
        // orientation and current slice, which later clicks are checked against.
        auto* made = new Contour;
        made->setOrientation(int(getOrientation()));
        made->setSliceInd(getCurrentSlice());
        made->addControlPoint(input.pickedPos);
        scene->addAnnotation(made);
        input.annotationInHand = made;
        input.annotationBeingDrawn = true;
        input.drawingMode = PolylineMode;
        // Later clicks must pick the slice under the contour, not the contour.
        made->setHiddingFromIDBuffer(true);
        // The grab keeps the clicks coming to this view until the right click that closes the
        // contour releases it.
        grabMouse();
        return false;
    }
    // A right click closes the contour, makes it pickable again and ends drawing. Returning true
    // tells the release handler not to open the menu.
    if (button == 2 && contour) {
        contour->setClosedFlag(true);
        contour->setHiddingFromIDBuffer(false);
        input.annotationInHand = nullptr;
        input.annotationBeingDrawn = false;
        releaseMouse();
        update();
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Mask brush

void GLSliceWnd::labelRegion(int x, int y, double sizeMm, int shape, short label, bool erase)
{
    if (!currentVolume || !currentMask)
        return;
    // The view's volume geometry is copied into the brush grid. The footprint is computed in voxel
    // indices and then turned into VoxelIndex entries for the mask.
    maskbrush::Grid grid;
    for (int a = 0; a < 3; ++a) {
        grid.origin[a] = origin[a];
        grid.spacing[a] = spacing[a];
        grid.dims[a] = int(dims[a]);
    }
    maskbrush::VoxelList voxels;
    Plane* shown = getPlane();
    // With the cursor off the volume's axes, the slice is oblique, so the footprint comes from
    // per-pixel world positions read back from the frame. Otherwise one pick, snapped onto the
    // slice, is enough for an axis-aligned footprint.
    if (cursor && !cursor->isAlignedWithVolume()) {
        // The brush size in millimetres becomes a pixel edge through the focus-plane width over
        // the widget width.
        const int edge = maskbrush::brushPixels(sizeMm, width(), camera.getFPWidth());
        const maskbrush::PixelWindow window = maskbrush::obliqueWindow(x, y, edge, width(), height());
        if (window.empty() || !shown)
            return;
        std::vector<float> pixels;
        const int count = readPositions(window, pixels);
        // A count of 0 means the position buffer could not be read or the window lay outside the
        // frame.
        if (count == 0)
            return;
        voxels = maskbrush::obliqueFootprint(
            pixels.data(), count, [](unsigned id, double* xyz) { pickedPointToWorld(Scene::getInstance(), id, xyz); },
            Eigen::Vector3d(shown->getPosition()), Eigen::Vector3d(shown->getNormal()), grid);
    } else {
        double picked[3] = {0, 0, 0};
        int primitive = 0;
        // If nothing is picked under the cursor, the voxel list stays empty and the mask call
        // below receives an empty list.
        if (pickObject(picked, primitive, x, y, nullptr) != 0) {
            // The pick is projected onto the shown slice so that the footprint lies in the slice
            // the user sees.
            projectPointToSlice(picked);
            voxels = maskbrush::alignedFootprint(grid, int(getOrientation()), Eigen::Vector3d(picked), sizeMm, shape);
        }
    }
    std::vector<VoxelIndex> list;
    list.reserve(voxels.size());
    for (const Eigen::Vector3i& v : voxels) {
        VoxelIndex idx;
        idx[0] = v.x();
        idx[1] = v.y();
        idx[2] = v.z();
        list.push_back(idx);
    }
    // The label is passed only when adding; erasing removes the listed voxels.
    if (erase)
        currentMask->removeVoxels(list);
    else
        currentMask->addVoxels(list, label);
    updateAllViews();
}

// Reads colour attachment 1 of the resolved frame buffer, four floats per pixel, over the brush
// window. It returns the pixel count, or 0, and out holds the rows bottom row first.
int GLSliceWnd::readPositions(const maskbrush::PixelWindow& window, std::vector<float>& out)
{
    QOpenGLFramebufferObject* resolved = getResolveFrameBuffer();
    if (!glReady || !resolved || !isFrameBufferComplete())
        return 0;
    // Widget pixels to frame pixels when the camera renders at a fixed size.
    int x0 = window.x0, x1 = window.x0 + window.width - 1;
    int y0 = window.y0, y1 = window.y0 + window.height - 1;
    int fw = width(), fh = height();
    if (!camera.isAutoMode()) {
        x0 = pickwindow::mapToFrame(x0, width(), camera.getWidth());
        x1 = pickwindow::mapToFrame(x1, width(), camera.getWidth());
        y0 = pickwindow::mapToFrame(y0, height(), camera.getHeight());
        y1 = pickwindow::mapToFrame(y1, height(), camera.getHeight());
        fw = camera.getWidth();
        fh = camera.getHeight();
    }
    // The frame buffer may be smaller than the frame, so the right and top ends of the window are
    // clipped to it. A window that ends up empty returns 0.
    fw = std::min(fw, getFrameBufferWidth());
    fh = std::min(fh, getFrameBufferHeight());
    x1 = std::min(x1, fw - 1);
    y1 = std::min(y1, fh - 1);
    if (x1 < x0 || y1 < y0)
        return 0;
    const maskbrush::PixelWindow inFrame {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    const int w = inFrame.width;
    const int h = inFrame.height;
    // The frame buffer's rows run bottom-up.
    const int row0 = inFrame.bottomRow(fh);
    // Four floats per pixel, matching GL_RGBA with GL_FLOAT.
    out.assign(size_t(w) * size_t(h) * 4, 0.f);
    glview::ContextGuard guard(this);
    GLint previousRead = 0;
    // The current read binding is saved and put back after the read, and the read buffer is set
    // back to attachment 0. This leaves the read state as the paint path had it.
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved->handle());
    glReadBuffer(GL_COLOR_ATTACHMENT1);
    // Float rows are always multiples of 4 bytes, so an alignment of 4 leaves no padding between
    // the rows in out.
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    glReadPixels(x0, row0, w, h, GL_RGBA, GL_FLOAT, out.data());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previousRead));
    return w * h;
}

// ---------------------------------------------------------------------------------------
// Brush outline

void GLSliceWnd::paintGL()
{
    GLContextWnd::paintGL();
    if (frameUnseen())
        return;
    // The outline is drawn over the finished frame, after the base class has painted.
    paintBrushOutline();
}

void GLSliceWnd::paintBrushOutline()
{
    // The outline shows only in segmentation mode, with the mask brush open, a volume shown and
    // the cursor inside the widget.
    if (!glReady || interactionMode() != SegmentationMode || !mouseInside || !currentVolume || !maskBrushOpen())
        return;
    const MaskBrushSettings& b = toolBrush().mask;
    // Only square (0) and circle (1) have an outline; any other shape draws nothing.
    if (b.shape != 0 && b.shape != 1)
        return;
    const int c = maskbrush::outlinePixels(b.sizeMm, width(), camera.getFPWidth());
    if (c <= 0)
        return;
    // The viewport covers device pixels, while glOrtho below stays in widget pixels, so the
    // outline sits at the cursor on high-DPI screens.
    const qreal dpr = devicePixelRatioF();
    const int W = int(width() * dpr);
    const int H = int(height() * dpr);
    // c / 2 is integer division. For c = 7 the box starts 3 px left of and above the cursor.
    const double left = input.moveX - c / 2;
    const double top = input.moveY - c / 2;

    // Draws straight to the default frame buffer with the fixed pipeline (program 0). Depth test
    // is off so the slice cannot hide the outline, and it is turned back on at the end.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, defaultFramebufferObject());
    glViewport(0, 0, W, H);
    glUseProgram(0);
    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    // Widget pixels, y down; +0.5 puts the lines on pixel centres.
    glOrtho(0, width(), height(), 0, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glColor4f(1.f, 1.f, 1.f, 1.f);
    glBegin(GL_LINE_LOOP);
    if (b.shape == 0) {
        glVertex2d(left + 0.5, top + 0.5);
        glVertex2d(left + c - 0.5, top + 0.5);
        glVertex2d(left + c - 0.5, top + c - 0.5);
        glVertex2d(left + 0.5, top + c - 0.5);
    } else {
        // The circle runs through the pixel centres of a c-pixel box. For c = 9, r = 4 and the
        // centre is at left + 4.5. It uses two segments per pixel of edge, and at least 16.
        const double r = (c - 1) / 2.0;
        const double cx = left + 0.5 + r, cy = top + 0.5 + r;
        const int segments = std::max(16, c * 2);
        for (int i = 0; i < segments; ++i) {
            const double a = 2.0 * M_PI * i / segments;
            glVertex2d(cx + r * std::cos(a), cy + r * std::sin(a));
        }
    }
    glEnd();
    // The stacks are popped in reverse order, which leaves modelview as the current matrix mode.
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glMatrixMode(GL_MODELVIEW);
    glEnable(GL_DEPTH_TEST);
}
