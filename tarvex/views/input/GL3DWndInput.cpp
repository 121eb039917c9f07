// The 3-D view's mouse: camera moves, object, widget and robot drags, the mark brush and
// its outline, and the context-menu request at a right click.
#include <GL/glew.h>

#include "views/GL3DWnd.h"

#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "scene/widgets/WidgetObject.h"
#include "views/gl/ContextGuard.h"
#include "views/input/KeyState.h"

#include <QMouseEvent>
#include <QOpenGLFramebufferObject>
#include <QPainter>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <set>

namespace {

// Uses the numbering of input.pressedButton: left 1, right 2, middle 3, any other button 0.
int buttonNumber(Qt::MouseButton b)
{
    switch (b) {
    case Qt::LeftButton:
        return 1;
    case Qt::RightButton:
        return 2;
    case Qt::MiddleButton:
        return 3;
    default:
        return 0;
    }
}

// A negative key state counts as held.
bool held(int key) { return GetKeyState(key) < 0; }

// Global orientation of a transform node (x, y, z, w as the node hands it out).
Eigen::Quaterniond globalRotation(RigidTransformObject* node)
{
    // The node hands out x, y, z, w, while Eigen's constructor takes w first, hence the
    // reordering. Normalizing absorbs a stored quaternion that is slightly off unit length.
    const double* q = node->getGlobalQ();
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized();
}

// The frame pixels that lie under widget pixel p when a frame of frameSize pixels is
// stretched over widgetSize pixels: the pixel a pick reads there and every other frame pixel
// the widget pixel covers.
void frameFootprint(int p, int widgetSize, int frameSize, int& first, int& last)
{
    // 64-bit products keep p * frameSize from overflowing. first rounds the left edge of widget
    // pixel p down and last rounds its right edge up. For example, widget 100 over frame 300 gives
    // pixel 5 the frame pixels 15 to 17, and widget 200 over frame 100 gives pixel 5 frame pixel 2
    // alone. widgetSize must be positive.
    const long long fs = frameSize, ws = widgetSize;
    first = int((p * fs) / ws);
    last = int(((p + 1) * fs + ws - 1) / ws) - 1;
    first = std::clamp(first, 0, frameSize - 1);
    // The clamps keep both ends inside the frame and never let last fall below first, so the range
    // holds at least one pixel.
    last = std::clamp(std::max(last, first), 0, frameSize - 1);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Press, move, release

void GL3DWnd::mousePressEvent(QMouseEvent* event)
{
    // Only one button drags at a time; passing a second press on would overwrite the press point
    // and the pick.
    if (input.pressedButton != 0)
        return; // a second button during a drag
    GLContextWnd::mousePressEvent(event);
    // The base class has now picked and set pressedButton. Only a plain left press in mark mode
    // goes on, since Space held means a camera move.
    if (input.pressedButton != 1 || interactionMode() != MarkMode || held(keystate::Space))
        return;
    auto* mesh = qobject_cast<MeshObject*>(input.objectInHand);
    const ToolBrush& brush = toolBrush();
    if (!mesh || brush.tool != BrushTool::Mark)
        return;
    // The press marks or erases the single picked cell at once, so a click without a move still
    // counts; moves then paint with the whole brush.
    if (brush.mark.erase)
        mesh->removeMarkedCell(unsigned(input.pickedPrimitive));
    else
        mesh->addMarkedCell(unsigned(input.pickedPrimitive));
    update();
}

void GL3DWnd::mouseMoveEvent(QMouseEvent* event)
{
    // The base class first updates moveX and moveY, the hover pick and any annotation being drawn.
    GLContextWnd::mouseMoveEvent(event);
    const int button = input.pressedButton;
    const int x = event->x();
    const int y = event->y();
    // With Space held, any button moves the camera: left rotates, right zooms, middle pans.
    if (button != 0 && held(keystate::Space)) {
        moveCamera(button == 1 ? CameraDrag::Rotate : button == 2 ? CameraDrag::Zoom : CameraDrag::Pan, x, y);
        return;
    }
    switch (interactionMode()) {
    case NormalMode:
        // An annotation in hand is adjusted by the base class, so no object or camera drag runs
        // alongside it.
        if (button != 0 && !input.annotationInHand)
            dragInNormalMode(x, y);
        break;
    case MarkMode:
        if (button == 1)
            if (auto* mesh = qobject_cast<MeshObject*>(input.objectInHand))
                markUnderBrush(mesh, x, y);
        // Repainted even with no button down, so the outline drawn in paintGL follows the cursor.
        update(); // the brush outline follows the cursor
        break;
    default:
        break;
    }
}

void GL3DWnd::mouseReleaseEvent(QMouseEvent* event)
{
    const int button = input.pressedButton;
    // Only the release of the button that started the drag ends it.
    if (button == 0 || buttonNumber(event->button()) != button)
        return;
    // The press point is saved for the context menu; the base class compares the release against
    // it to set clickWithoutMove.
    const QPoint press(input.pressX, input.pressY);
    GLContextWnd::mouseReleaseEvent(event);
    // The base class leaves pressedButton set, so it is cleared here, after the base has used it.
    input.pressedButton = 0;
    // A right click without a move asks for the context menu at the press point.
    if (button == 2 && input.clickWithoutMove)
        emit customContextMenuRequested(press);
}

// ---------------------------------------------------------------------------------------
// Drag quantities and camera moves

GL3DWnd::DragStep GL3DWnd::dragStep(int x, int y) const
{
    // Clamped to 1 so a zero-sized widget never divides by zero.
    const double W = std::max(1, width());
    const double H = std::max(1, height());
    // Offsets are taken from the press point, not the last move: every drag restores the pose
    // saved at the press and applies the whole offset again.
    const double dx = x - input.pressX;
    const double dy = y - input.pressY;
    // Reference depth: the grabbed point's, else the anchor's.
    const double depth =
        input.pickedId != 0 ? camera.getDistanceToPoint(input.pickedPos) : std::fabs(camera.getAnchor().z());
    // In projective mode the focus-plane extent is scaled to the reference depth, so a point at
    // that depth follows the cursor one to one.
    const double k = camera.isProjectiveMode() ? depth / camera.getFPDepth() : 1.0;
    DragStep step;
    step.cameraShift = Eigen::Vector3d(-dx * camera.getFPWidth() / W * k, dy * camera.getFPHeight() / H * k, 0.0);
    step.worldShift = camera.getqc().normalized() * step.cameraShift;
    // A drag across the whole diagonal turns 720 degrees. In an 800 x 600 view (diagonal 1000), a
    // 100-pixel drag turns 72 degrees.
    step.angleDeg = std::sqrt(dx * dx + dy * dy) / std::sqrt(W * W + H * H) * 720.0;
    // The axis is perpendicular to the drag in the camera frame, so the scene turns across the
    // cursor's path.
    step.axis = Eigen::Vector3d(dy, dx, 0.0);
    return step;
}

void GL3DWnd::moveCamera(CameraDrag kind, int x, int y)
{
    // Back to the pose saved at the press, so the offset from dragStep is applied once and does
    // not pile up over moves.
    camera.restorePose();
    const DragStep step = dragStep(x, y);
    switch (kind) {
    case CameraDrag::Rotate: {
        Eigen::Vector3d pivot = camera.getAnchor();
        // With a grabbed point, the rotation is about that point, brought into the camera frame by
        // the inverse camera rotation.
        if (input.pickedId != 0) {
            const Eigen::Matrix3d Rt = camera.getqc().normalized().toRotationMatrix().transpose();
            pivot = Rt * (Eigen::Vector3d(input.pickedPos) - camera.getEye());
        }
        camera.rotateCamera(step.axis.x(), step.axis.y(), 0.0, -step.angleDeg, pivot);
        break;
    }
    case CameraDrag::Zoom:
        // The step scales with the anchor depth: dragging up 50 pixels with the anchor at depth
        // 200 moves 20 units towards it. In parallel mode, a drag over the full view height
        // changes the plane position by 1.
        if (camera.isProjectiveMode())
            camera.moveTowardsAnchor((input.pressY - y) * std::fabs(camera.getAnchor().z()) / 500.0);
        else
            camera.setPosOfParallelPlane(
                camera.getPosOfParallelPlane() + double(input.pressY - y) / std::max(1, height()));
        break;
    case CameraDrag::Pan:
        camera.moveCameraFrame(step.cameraShift.x(), step.cameraShift.y(), 0.0);
        break;
    }
    update();
}

// ---------------------------------------------------------------------------------------
// Normal mode drags

void GL3DWnd::dragInNormalMode(int x, int y)
{
    const int button = input.pressedButton;
    PointSetObject* top = input.objectInHand;
    PointSetObject* part = input.pickedBody;
    const bool shift = held(keystate::Shift);
    auto* robot = qobject_cast<MultiBodyObject*>(top);

    // In normal mode the right button only zooms.
    if (button == 2) {
        moveCamera(CameraDrag::Zoom, x, y);
        return;
    }
    const DragStep step = dragStep(x, y);
    // v points into step, which outlives every use below.
    const double* v = step.worldShift.data();
    if (button == 1) {
        // dragKind was chosen at the press: 1 for a body of the robot's flange frame, 2 for a
        // movable link.
        if (input.dragKind == 1 && robot && robot->getFlangeFrame()) {
            robot->getFlangeFrame()->dragRotateTarget(part, v);
        } else if (input.dragKind == 2 && robot) {
            const Eigen::Vector3d back = -step.worldShift;
            robot->moveJoint(part, input.pickedPos, back.data());
        } else if (qobject_cast<WidgetObject*>(top)) {
            if (auto* plane = qobject_cast<PlaneWidget*>(top))
                dragPlaneWidgetHandle(plane, x, y);
            else if (auto* frame = qobject_cast<AxisFrameObject*>(top))
                frame->dragRotateObject(part, v);
        } else if (top && top->freeToDrag() && shift) {
            turnObject(top, step);
        } else {
            // With nothing draggable, the left button rotates the camera. moveCamera has already
            // repainted, hence the return.
            moveCamera(CameraDrag::Rotate, x, y);
            return;
        }
    } else if (button == 3) {
        if (input.dragKind == 1 && robot && robot->getFlangeFrame()) {
            robot->getFlangeFrame()->dragTranslateTarget(part, v);
        } else if (qobject_cast<WidgetObject*>(top)) {
            if (auto* frame = qobject_cast<AxisFrameObject*>(top))
                frame->dragTranslateObject(part, v);
        } else if (top && top->freeToDrag() && shift) {
            shiftObject(top, step);
        } else {
            // Likewise, the middle button pans the camera.
            moveCamera(CameraDrag::Pan, x, y);
            return;
        }
    }
    update();
}

void GL3DWnd::dragPlaneWidgetHandle(PlaneWidget* widget, int x, int y)
{
    // The cursor's point on the focus plane, camera frame; the focus plane spans the widget
    // (a fixed-resolution frame is stretched over it).
    const float* fp = camera.getFocusPlane(); // bottom-left, bottom-right, top-right, top-left
    const double W = std::max(1, width());
    const double H = std::max(1, height());
    // fp holds four corners of three floats each. x runs from the bottom-left to the bottom-right
    // corner, y from the top-left down to the bottom-left, at the focus plane's depth; the 0.5
    // takes the pixel centre.
    const Eigen::Vector3d onPlane(
        fp[0] + (x + 0.5) / W * (fp[3] - fp[0]), fp[10] - (y + 0.5) / H * (fp[10] - fp[1]), fp[2]);
    const Eigen::Matrix3d R = camera.getqc().normalized().toRotationMatrix();
    Eigen::Vector3d from, direction;
    if (camera.isProjectiveMode()) {
        from = camera.getEye();
        direction = R * onPlane;
    } else {
        // In parallel mode every ray runs along the view axis, starting one unit behind the
        // cursor's point on the focus plane.
        from = camera.getEye() + R * (onPlane + Eigen::Vector3d(0, 0, 1));
        direction = -R.col(2);
    }
    const Eigen::Matrix4d toLocal = widget->getModelMatrix().inverse();
    const Eigen::Vector3d o = (toLocal * from.homogeneous()).head<3>();
    const Eigen::Vector3d d = toLocal.topLeftCorner<3, 3>() * direction;
    // A ray in the widget's plane never cuts it.
    if (std::fabs(d.z()) < 1e-12)
        return;
    // The widget's plane is local z = 0. The ray is followed until z vanishes, and the handle goes
    // to that point's x and y.
    const Eigen::Vector3d cut = o - o.z() / d.z() * d;
    widget->moveHandle(input.pickedBody, cut.x(), cut.y());
}

void GL3DWnd::turnObject(PointSetObject* object, const DragStep& step)
{
    // Starts from the pose saved at the press, as the camera does, so the turn covers the whole
    // drag.
    object->restorePose();
    const Eigen::Quaterniond qo = object->getqo();
    const Eigen::Vector3d pos = object->getPos();
    // The turn is about the gravity centre as placed by the saved pose, not about the object's
    // origin.
    const Eigen::Vector3d centre = qo.normalized() * Eigen::Vector3d(object->getGravityCenter()) + pos;
    // The pose is relative to the object's transform node: the world axis goes into its frame.
    Eigen::Vector3d axis = camera.getqc().normalized() * step.axis;
    if (RigidTransformObject* node = object->getTfObject())
        axis = globalRotation(node).conjugate() * axis;
    // A zero-length drag leaves a zero axis, but its angle is zero too, so the rotation is the
    // identity.
    if (axis.norm() > 0)
        axis.normalize();
    const Eigen::Quaterniond q(Eigen::AngleAxisd(step.angleDeg * M_PI / 180.0, axis));
    // The position swings about the centre: q(pos - centre) + centre keeps the centre fixed.
    object->setFixedFrame((q * qo).normalized(), q * (pos - centre) + centre);
}

void GL3DWnd::shiftObject(PointSetObject* object, const DragStep& step)
{
    object->restorePose();
    Eigen::Vector3d t = step.worldShift;
    if (RigidTransformObject* node = object->getTfObject())
        t = globalRotation(node).conjugate() * t;
    // Subtracting the shift moves the object against the direction the camera would pan for the
    // same drag.
    object->setPos(Eigen::Vector3d(object->getPos() - t));
}

// ---------------------------------------------------------------------------------------
// Mark brush

void GL3DWnd::readCellIds(int x, int y, int w, int h, std::vector<unsigned int>& ids, unsigned int)
{
    QOpenGLFramebufferObject* resolved = frame.resolveFrameBuffer();
    // A rectangle not wholly inside the frame reads nothing and leaves ids as they were.
    if (!glReady || !resolved || !frame.isComplete() || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > frame.width() ||
        y + h > frame.height())
        return;
    // Attachment 2 gives two floats per pixel: a cell id, then the id of the mesh the cell belongs
    // to.
    std::vector<float> pairs(size_t(w) * size_t(h) * 2);
    {
        ContextGuard guard(this);
        GLint previousRead = 0;
        // The read binding and read buffer are put back afterwards, so later drawing finds them as
        // before.
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved->handle());
        glReadBuffer(GL_COLOR_ATTACHMENT2);
        glReadPixels(x, y, w, h, GL_RG, GL_FLOAT, pairs.data());
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previousRead));
    }
    ids.reserve(ids.size() + pairs.size());
    for (float f : pairs)
        ids.push_back(f > 0.f ? unsigned(f + 0.5f) : 0u);
}

void GL3DWnd::markUnderBrush(MeshObject* mesh, int mx, int my)
{
    const ToolBrush& brush = toolBrush();
    // Shape 0 is a square and 1 a circle; any other shape marks nothing.
    if (brush.tool != BrushTool::Mark || (brush.mark.shape != 0 && brush.mark.shape != 1))
        return;
    const int s = std::max(0, brush.mark.sizePx);
    const int half = s / 2;
    const int W = width();
    const int H = height();
    // The brush box is clipped to the widget. Size 5 at x = 1 covers x 0 to 3.
    const int x0 = std::max(0, mx - half), x1 = std::min(mx + half, W - 1);
    const int y0 = std::max(0, my - half), y1 = std::min(my + half, H - 1);
    // The cursor far outside the view: nothing is under the brush.
    if (x0 > x1 || y0 > y1)
        return;

    // The brush is in widget pixels; the ids are in the frame, which a fixed camera
    // resolution stretches over the widget. Each widget pixel stands for the frame pixels it
    // covers (just itself at automatic resolution).
    int fw = camera.isAutoMode() ? W : camera.getWidth();
    int fh = camera.isAutoMode() ? H : camera.getHeight();
    // Never larger than the framebuffer, so the read stays inside it.
    fw = std::min(fw, getFrameBufferWidth());
    fh = std::min(fh, getFrameBufferHeight());
    if (fw <= 0 || fh <= 0)
        return;
    int fx0, fx1, fy0, fy1, unused;
    frameFootprint(x0, W, fw, fx0, unused);
    // The frame rectangle runs from the first frame pixel of the box's first widget pixel to the
    // last frame pixel of its last one.
    frameFootprint(x1, W, fw, unused, fx1);
    frameFootprint(y0, H, fh, fy0, unused);
    frameFootprint(y1, H, fh, unused, fy1);
    const int rw = fx1 - fx0 + 1;
    std::vector<unsigned> ids;
    // GL rows count from the bottom, so the box's lowest row fy1 becomes the first frame row read.
    readCellIds(fx0, fh - 1 - fy1, rw, fy1 - fy0 + 1, ids, mesh->getId());
    if (ids.empty())
        return;

    const unsigned meshId = mesh->getId();
    // Circle test in whole pixels. For size 5, radius2 is 6, so offset (2, 1) (distance² 5) is
    // inside and (2, 2) (distance² 8) is outside.
    const int radius2 = (s * s) / 4;
    // A set, so a cell seen under several pixels is marked once.
    std::set<unsigned> cells;
    for (int y = y0; y <= y1; ++y) {
        int ry0, ry1;
        frameFootprint(y, H, fh, ry0, ry1);
        for (int x = x0; x <= x1; ++x) {
            if (brush.mark.shape == 1 && (x - mx) * (x - mx) + (y - my) * (y - my) > radius2)
                continue;
            int rx0, rx1;
            frameFootprint(x, W, fw, rx0, rx1);
            for (int fy = ry0; fy <= ry1; ++fy) {
                // ids run from the bottom row (frame row fy1) up.
                const size_t rowStart = size_t(fy1 - fy) * size_t(rw);
                for (int fx = rx0; fx <= rx1; ++fx) {
                    const size_t i = 2 * (rowStart + size_t(fx - fx0));
                    // Only cells of this mesh count; pixels showing another object or the
                    // background are skipped.
                    if (ids[i + 1] == meshId)
                        cells.insert(ids[i]);
                }
            }
        }
    }
    if (cells.empty())
        return;
    if (brush.mark.erase)
        mesh->removeMarkedCells(cells);
    else
        mesh->addMarkedCells(cells);
}

void GL3DWnd::paintGL()
{
    GLContextWnd::paintGL();
    // Nothing is drawn over a frame that was not shown.
    if (frameUnseen())
        return;
    const ToolBrush& brush = toolBrush();
    if (interactionMode() != MarkMode || !mouseInside || brush.tool != BrushTool::Mark || !glReady)
        return;
    const int c = std::max(0, brush.mark.sizePx);
    if (brush.mark.shape != 0 && brush.mark.shape != 1)
        return;
    const QPoint at(input.moveX, input.moveY); // the last position the mouse reported
    // The outline is painted with QPainter over the GL frame without depth testing. The painter
    // closes before depth testing is switched back on.
    glDisable(GL_DEPTH_TEST);
    {
        QPainter painter(this);
        painter.setPen(Qt::white);
        // Centred on the last reported mouse position with the same size as the box markUnderBrush
        // clips.
        const QRect square(at.x() - c / 2, at.y() - c / 2, c, c);
        if (brush.mark.shape == 0)
            painter.drawRect(square);
        else
            painter.drawEllipse(square);
    }
    glEnable(GL_DEPTH_TEST);
}
