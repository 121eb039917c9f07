// Picking and the mouse and key input common to the 3-D and slice views.
#include <GL/glew.h>

#include "views/GLContextWnd.h"

#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/annotations/AnnotationObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/images/VolumeObject.h"
#include "views/gl/ContextGuard.h"
#include "views/input/KeyState.h"
#include "views/input/PickWindow.h"
#include "views/input/PickedPoint.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QOpenGLFramebufferObject>

#include <Eigen/Geometry>

#include <atomic>
#include <cmath>
#include <vector>

namespace {

// One mode for every view in the process, atomic so any thread can read it.
std::atomic<int> currentInteractionMode {GLContextWnd::NormalMode};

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

// True when obj is tree itself or any object the traversal reaches under it; null on either side
// gives false.
bool containsObject(PointSetObject* tree, PointSetObject* obj)
{
    if (!tree || !obj)
        return false;
    bool found = false;
    tree->transerseObjectTree([&](PointSetObject* p) { found = found || p == obj; });
    return found;
}

// Searches depth first: true when id names a or any descendant of a.
bool isAnnotationOrChild(AnnotationObject* a, unsigned id)
{
    if (!a)
        return false;
    if (a->getId() == id)
        return true;
    for (AnnotationObject* c : a->getChildren())
        if (isAnnotationOrChild(c, id))
            return true;
    return false;
}

// True when root is a itself or one of a's parents.
bool sameAnnotationTree(AnnotationObject* root, AnnotationObject* a)
{
    for (AnnotationObject* p = a; p; p = p->getParent())
        if (p == root)
            return true;
    return false;
}

} // namespace

int GLContextWnd::interactionMode() { return currentInteractionMode.load(); }

void GLContextWnd::setInteractionMode(int mode) { currentInteractionMode.store(mode); }

namespace {
// Like the mode, the brush and the placement hook are shared by every view.
ToolBrush currentToolBrush;
}

const ToolBrush& GLContextWnd::toolBrush() { return currentToolBrush; }

void GLContextWnd::setToolBrush(const ToolBrush& brush) { currentToolBrush = brush; }

namespace {
PlacementHook currentPlacementHook;
}

const PlacementHook& GLContextWnd::placementHook() { return currentPlacementHook; }

void GLContextWnd::setPlacementHook(PlacementHook hook) { currentPlacementHook = std::move(hook); }

void GLContextWnd::followSceneDeletions()
{
    // The input state holds raw scene pointers. These connections clear them when what they point
    // at is deleted, before they can be used again.
    keystate::installKeyStateFilter();
    Scene* scene = Scene::getInstance();
    if (!scene)
        return;
    connect(scene, &Scene::deleteAnnotationEvent, this, [this](AnnotationObject* a) {
        if (!a)
            return;
        // The deleted annotation is the one in hand or one of its ancestors.
        if (input.annotationInHand && sameAnnotationTree(a, input.annotationInHand)) {
            // Drawing grabbed the mouse, so the grab is released along with the annotation.
            if (input.annotationBeingDrawn)
                releaseMouse();
            input.annotationInHand = nullptr;
            input.annotationBeingDrawn = false;
        }
        if (input.hoverId && isAnnotationOrChild(a, input.hoverId))
            input.hoverId = 0;
    });
    connect(scene, &Scene::deletePolyDataEvent, this, [this](PointSetObject* obj) {
        if (!obj)
            return;
        // A deleted object takes its whole subtree with it, so the hand is emptied when either
        // pointer lies anywhere inside.
        if (containsObject(obj, input.objectInHand) || containsObject(obj, input.pickedBody)) {
            input.objectInHand = nullptr;
            input.pickedBody = nullptr;
            input.selectedByPress = input.hiddenByPress = false;
            input.dragKind = 0;
        }
        if (input.hoverId) {
            bool inside = false;
            obj->transerseObjectTree([&](PointSetObject* p) { inside = inside || p->getId() == input.hoverId; });
            if (inside)
                input.hoverId = 0;
        }
    });
}

// ---------------------------------------------------------------------------------------
// Picking

uint GLContextWnd::pickObject(double* pos, int& primitiveID, int x, int y, int* window)
{
    // Outside the widget or without a complete frame, nothing is picked and pos is left untouched.
    if (x < 0 || y < 0 || x >= width() || y >= height())
        return 0;
    QOpenGLFramebufferObject* resolved = frame.resolveFrameBuffer();
    if (!glReady || !resolved || !frame.isComplete())
        return 0;
    int w = width();
    int h = height();
    // With a fixed camera resolution the frame is stretched over the widget, so the cursor is
    // mapped to frame pixels and the frame size is used.
    if (!camera.isAutoMode()) {
        x = pickwindow::mapToFrame(x, w, camera.getWidth());
        y = pickwindow::mapToFrame(y, h, camera.getHeight());
        w = camera.getWidth();
        h = camera.getHeight();
    }
    // The frame is never larger than the resolve buffer; a widget larger than the frame
    // (before the first resize reached it) reads only what exists.
    w = std::min(w, frame.width());
    h = std::min(h, frame.height());
    if (x >= w || y >= h)
        return 0;
    // GL rows count from the bottom.
    const int row = h - y - 1;
    const pickwindow::Rect rect = pickwindow::readRect(x, row, w, h, window);
    const size_t n = size_t(rect.width) * size_t(rect.height);
    std::vector<float> positions(n * 4);
    std::vector<float> primitives(n);
    {
        glview::ContextGuard guard(this);
        GLint previousRead = 0;
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previousRead);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, resolved->handle());
        glReadBuffer(GL_COLOR_ATTACHMENT1);
        // Attachment 1 holds the picked position in xyz and the object id in w; attachment 2 holds
        // the primitive id.
        glReadPixels(rect.x0, rect.y0, rect.width, rect.height, GL_RGBA, GL_FLOAT, positions.data());
        glReadBuffer(GL_COLOR_ATTACHMENT2);
        glReadPixels(rect.x0, rect.y0, rect.width, rect.height, GL_RED, GL_FLOAT, primitives.data());
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(previousRead));
    }
    std::vector<unsigned> ids(n);
    for (size_t i = 0; i < n; ++i)
        ids[i] = unsigned(std::max(0.f, positions[4 * i + 3]) + 0.5f);
    const unsigned volumeId = currentVolume ? currentVolume->getId() : 0u;
    // With a window, choosePixel chooses among the pixels read, given the current volume's id.
    // Without a window, the first pixel read is taken.
    const int chosen = window ? pickwindow::choosePixel(ids.data(), rect, x, row, volumeId) : 0;
    const unsigned id = ids[size_t(chosen)];
    // primitiveID is written even on a miss.
    primitiveID = int(std::lround(primitives[size_t(chosen)]));
    if (id == 0)
        return 0;
    const float* p = &positions[4 * size_t(chosen)];
    pos[0] = p[0];
    pos[1] = p[1];
    pos[2] = p[2];
    // The stored position is turned into world coordinates for the object hit.
    pickedPointToWorld(Scene::getInstance(), id, pos);
    emit pickingObjectEvent(id, primitiveID, pos);
    return id;
}

void GLContextWnd::setCursorPos(const double* xyz)
{
    if (!currentVolume || !xyz)
        return;
    int ijk[3] = {0, 0, 0};
    int value = 0;
    // Any nonzero result leaves the cursor and the volume untouched.
    if (xyz2ijkv(xyz, ijk, value) != 0)
        return;
    // The cursor snaps to the voxel's corner on the grid: index 10 at spacing 0.5 and origin -2
    // gives 3.
    const double centre[3] = {
        ijk[0] * spacing[0] + origin[0], ijk[1] * spacing[1] + origin[1], ijk[2] * spacing[2] + origin[2]};
    if (cursor) {
        cursor->setPosition(centre);
        cursor->update(currentVolume);
    }
    currentVolume->saveCursorPos(centre);
    emit selectVoxel(ijk);
}

// ---------------------------------------------------------------------------------------
// Mouse and keys

void GLContextWnd::mousePressEvent(QMouseEvent* event)
{
    // A second button pressed while one is held changes nothing.
    if (input.pressedButton != 0)
        return;
    const int button = buttonNumber(event->button());
    if (button == 0)
        return;
    input.pressedButton = button;
    input.pressX = input.moveX = event->x();
    input.pressY = input.moveY = event->y();
    // The window level at the press is kept for drags that change it.
    if (currentVolume) {
        input.windowLevel[0] = currentVolume->getWindowLevel()[0];
        input.windowLevel[1] = currentVolume->getWindowLevel()[1];
    }
    input.dragKind = 0;
    // Every drag restores this pose and applies its whole offset from the press.
    camera.savePose();
    std::copy(input.pickedPos, input.pickedPos + 3, input.previousPickedPos);
    // Presses pick with a 17 x 17 window; hover picks use none.
    int window[2] = {17, 17};
    input.pickedId = pickObject(input.pickedPos, input.pickedPrimitive, input.pressX, input.pressY, window);
    projectPointToSlice(input.pickedPos);

    Scene* scene = Scene::getInstance();
    if (!scene || input.pickedId == 0)
        return;
    switch (interactionMode()) {
    case NormalMode:
        if (AnnotationObject* a = scene->getAnnotationFromId(input.pickedId)) {
            // A child annotation is taken by its parent, so grabbing a part moves the whole
            // annotation.
            AnnotationObject* top = a->getParent() ? a->getParent() : a;
            input.annotationInHand = top;
            input.annotationBeingDrawn = false;
            // saveState lets each move restore this state and adjust by the whole drag. Hiding it
            // from the id buffer lets hover picks see what lies behind it.
            top->saveState();
            top->setHiddingFromIDBuffer(true);
        } else if (PointSetObject* body = scene->getPolyDataFromId(input.pickedId)) {
            // The picked part is kept for joint and frame drags; its top object is what moves.
            input.pickedBody = body;
            input.objectInHand = body->getTopObj();
            if (auto* frame = qobject_cast<AxisFrameObject*>(input.objectInHand)) {
                if (PointSetObject* attached = frame->getAttachedObject())
                    attached->savePose();
            }
            if (auto* robot = qobject_cast<MultiBodyObject*>(input.objectInHand)) {
                AxisFrameObject* flangeFrame = robot->getFlangeFrame();
                // A body of the flange frame drags the robot's target. Any other mesh link drags
                // its joint, unless it is the base or sits on a fixed joint.
                if (flangeFrame && flangeFrame->findBody(body)) {
                    input.dragKind = 1;
                    flangeFrame->capturePose();
                } else if (qobject_cast<MeshObject*>(body) && body != robot->getBaseLink() &&
                           !qobject_cast<FixedJointObject*>(body->getTfObject())) {
                    input.dragKind = 2;
                    robot->saveJointPositions();
                }
            }
            // Control selects the object for the length of the drag only. selectedByPress and
            // hiddenByPress record what the press changed, so the release undoes just that.
            if (GetKeyState(keystate::Control) < 0 && !input.objectInHand->isSelected()) {
                input.objectInHand->setSelected(true);
                input.selectedByPress = true;
            }
            if (!input.objectInHand->isHiddingFromIDBuffer()) {
                input.objectInHand->setHiddingFromIDBuffer(true);
                input.hiddenByPress = true;
            }
            input.objectInHand->savePose();
        }
        break;
    case MarkMode:
        // In mark mode only a mesh is taken; GL3DWnd does the marking.
        if (auto* mesh = qobject_cast<MeshObject*>(scene->getPolyDataFromId(input.pickedId)))
            input.objectInHand = mesh;
        break;
    case PCLMode:
        if (auto* cloud = qobject_cast<PointCloudObject*>(scene->getPolyDataFromId(input.pickedId))) {
            input.objectInHand = cloud;
            // Hidden so hover picks during the drag hit the surface under the moved point, not the
            // cloud itself.
            if (!cloud->isHiddingFromIDBuffer()) {
                cloud->setHiddingFromIDBuffer(true);
                input.hiddenByPress = true;
            }
        }
        break;
    default:
        break;
    }
}

void GLContextWnd::mouseMoveEvent(QMouseEvent* event)
{
    input.moveX = event->x();
    input.moveY = event->y();
    const unsigned previousHover = input.hoverId;
    double hover[3] = {0, 0, 0};
    int hoverPrimitive = 0;
    // Every move picks again, without a window.
    const unsigned hoverId = pickObject(hover, hoverPrimitive, input.moveX, input.moveY, nullptr);
    // hoverPos keeps the last hit, so a move over empty space leaves it unchanged.
    if (hoverId) {
        std::copy(hover, hover + 3, input.hoverPos);
        input.hoverPrimitive = hoverPrimitive;
        projectPointToSlice(input.hoverPos);
    }
    Scene* scene = Scene::getInstance();
    // The highlight moves from the annotation just left to the one just entered.
    if (hoverId != previousHover) {
        if (scene) {
            if (AnnotationObject* old = previousHover ? scene->getAnnotationFromId(previousHover) : nullptr)
                old->highlightOnOff(false);
            if (AnnotationObject* now = hoverId ? scene->getAnnotationFromId(hoverId) : nullptr)
                now->highlightOnOff(true);
        }
        input.hoverId = hoverId;
    }
    // Every edit below needs a hover point, so nothing happens over empty space.
    if (!scene || hoverId == 0)
        return;

    const int mode = interactionMode();
    AnnotationObject* a = input.annotationInHand;
    switch (mode) {
    case NormalMode:
        // An annotation is adjusted only with Control held, and always starting from the state
        // saved at the press.
        if (a && !input.annotationBeingDrawn && GetKeyState(keystate::Control) < 0) {
            a->restoreState();
            a->adjust(input.pressedButton, input.pickedPos, input.hoverPos, currentVolume, 0);
        }
        break;
    case LineMode:
        // Drawing goes on between clicks with no button down; the mouse grab taken at the first
        // click keeps the moves coming.
        if (input.pressedButton == 0 && input.annotationBeingDrawn) {
            if (auto* line = qobject_cast<Line3D*>(a))
                line->setPt2(input.hoverPos[0], input.hoverPos[1], input.hoverPos[2]);
        }
        break;
    case ROIMode:
        if (input.pressedButton == 0 && input.annotationBeingDrawn) {
            if (auto* box = qobject_cast<BBX*>(a)) {
                double d[3], size[3];
                for (int i = 0; i < 3; ++i) {
                    d[i] = input.hoverPos[i] - input.pickedPos[i];
                    size[i] = std::fabs(d[i]) >= 1e-9 ? 2 * std::fabs(d[i]) : 0.0;
                }
                // The box is twice the offset along each axis. The depth axis (the first of z, y,
                // x with no offset) takes the offset's length: d = (4, 3, 0) gives (8, 6, 5), and
                // d = (4, 0, 3) gives (8, 5, 6).
                const int depthAxis = std::fabs(d[2]) < 1e-9 ? 2 : (std::fabs(d[1]) < 1e-9 ? 1 : 0);
                size[depthAxis] = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                box->setPos(size[0], size[1], size[2]);
            }
        }
        break;
    case PlaneMode:
        if (input.pressedButton == 0 && input.annotationBeingDrawn) {
            if (auto* plane = qobject_cast<Plane*>(a)) {
                const Eigen::Vector3d up = Eigen::Vector3d(input.hoverPos) - Eigen::Vector3d(input.pickedPos);
                const Eigen::Vector3d axis = camera.getqc().toRotationMatrix().col(2);
                const double upLength = up.norm();
                // A hover at the press point has no direction and one along the view axis
                // no normal: such a move would leave a degenerate frame behind.
                if (upLength < 1e-9)
                    break;
                const Eigen::Vector3d unitUp = up / upLength;
                // The plane contains both the view axis and the up direction.
                const Eigen::Vector3d normal = axis.cross(unitUp);
                if (normal.norm() < 1e-9)
                    break;
                plane->setUp(unitUp.data());
                plane->setNormal(normal.data());
                plane->generate(currentVolume);
            }
        }
        break;
    case PCLMode:
        if (input.pressedButton == 1) {
            if (auto* cloud = qobject_cast<PointCloudObject*>(input.objectInHand)) {
                // The vertex array holds model positions; the hover point is a world point.
                const Eigen::Vector4d model =
                    cloud->getModelMatrix().inverse() *
                    Eigen::Vector4d(input.hoverPos[0], input.hoverPos[1], input.hoverPos[2], 1.0);
                double xyz[3] = {model.x(), model.y(), model.z()};
                // The picked primitive is the index of the point being moved.
                cloud->updatePoint(unsigned(input.pickedPrimitive), xyz);
            }
        }
        break;
    default:
        break;
    }
}

void GLContextWnd::mouseReleaseEvent(QMouseEvent* event)
{
    if (input.pressedButton == 0)
        return;
    // A click is a release on exactly the press pixel.
    input.clickWithoutMove = event->x() == input.pressX && event->y() == input.pressY;
    // Only an unmoved left press that hit something places or finishes annotations below.
    const bool click = input.clickWithoutMove && input.pressedButton == 1 && input.pickedId != 0;
    Scene* scene = Scene::getInstance();
    const int mode = interactionMode();

    // An annotation whose drawing mode was left meanwhile is finished as it stands.
    if (input.annotationInHand && input.annotationBeingDrawn && input.drawingMode != mode) {
        input.annotationInHand->setHiddingFromIDBuffer(false);
        input.annotationInHand = nullptr;
        input.annotationBeingDrawn = false;
        releaseMouse();
    }
    // What the press took in hand is given back whatever the mode has become since.
    if (input.annotationInHand && !input.annotationBeingDrawn) {
        // Ends the adjustment that began at the press.
        input.annotationInHand->adjustFinished();
        input.annotationInHand->setHiddingFromIDBuffer(false);
        input.annotationInHand = nullptr;
    }
    if (mode == PCLMode && input.pressedButton == 1 && input.clickWithoutMove && input.pickedId != 0)
        emit clickObjectEvent(input.pickedId, input.pickedPrimitive, input.pickedPos);
    // Only what the press changed is undone.
    if (input.objectInHand) {
        if (input.selectedByPress)
            input.objectInHand->setSelected(false);
        if (input.hiddenByPress)
            input.objectInHand->setHiddingFromIDBuffer(false);
    }
    input.objectInHand = nullptr;
    input.pickedBody = nullptr;
    input.selectedByPress = input.hiddenByPress = false;
    input.dragKind = 0;

    // pressedButton is not cleared here; GL3DWnd::mouseReleaseEvent clears it after this returns.
    if (!scene || !click)
        return;
    switch (mode) {
    case PointMode: {
        auto* point = new Point3D;
        point->setPosition(input.pickedPos);
        scene->addAnnotation(point);
        break;
    }
    case NormalMode:
        setCursorPos(input.pickedPos);
        break;
    case LineMode:
    case ROIMode:
    case PlaneMode:
        // A second click finishes the annotation being drawn. A first click makes a new one at the
        // pick and grabs the mouse for the moves in between.
        if (input.annotationInHand && input.annotationBeingDrawn) {
            input.annotationInHand->setHiddingFromIDBuffer(false);
            input.annotationInHand = nullptr;
            input.annotationBeingDrawn = false;
            releaseMouse();
        } else {
            AnnotationObject* made = nullptr;
            const double* p = input.pickedPos;
            if (mode == LineMode) {
                auto* line = new Line3D;
                line->setPt1(p[0], p[1], p[2]);
                line->setPt2(p[0], p[1], p[2]);
                made = line;
            } else if (mode == ROIMode) {
                auto* box = new BBX;
                box->setPos(p);
                made = box;
            } else {
                auto* plane = new Plane;
                plane->setPos(p);
                plane->setVolume(currentVolume);
                made = plane;
            }
            scene->addAnnotation(made);
            input.annotationInHand = made;
            input.annotationBeingDrawn = true;
            input.drawingMode = mode;
            // Hidden so picks while drawing pass through it.
            made->setHiddingFromIDBuffer(true);
            grabMouse();
        }
        break;
    case SphereMode: {
        // A copy: the maker may run code that replaces the installed one.
        const PlacementHook make = placementHook();
        PointSetObject* placed = make ? make() : nullptr;
        if (placed) {
            placed->setPos(input.pickedPos[0], input.pickedPos[1], input.pickedPos[2]);
            scene->addPolyData(placed, false);
        }
        break;
    }
    default:
        // Mark mode only released the mesh above.
        break;
    }
}

void GLContextWnd::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_R) {
        // R resets the camera in any mode.
        resetCamera();
        update();
        return;
    }
    // Esc acts only outside normal mode and only with no button down.
    if (event->key() != Qt::Key_Escape || interactionMode() == NormalMode || input.pressedButton != 0)
        return;
    Scene* scene = Scene::getInstance();
    if (input.annotationInHand && input.annotationBeingDrawn) {
        AnnotationObject* drawn = input.annotationInHand;
        input.annotationInHand = nullptr;
        input.annotationBeingDrawn = false;
        releaseMouse();
        // An unfinished annotation is deleted outright.
        if (scene)
            scene->deleteAnnotation(drawn);
        return;
    }
    // An object in hand is the user's own mesh or cloud: Esc lets it go, never deletes it.
    if (input.objectInHand) {
        if (input.hiddenByPress)
            input.objectInHand->setHiddingFromIDBuffer(false);
        input.objectInHand = nullptr;
        input.pickedBody = nullptr;
        input.hiddenByPress = input.selectedByPress = false;
        releaseMouse();
        return;
    }
    // Nothing in hand: Esc leaves the mode, which the main window owns (it switches back to
    // normal mode the way its mode actions do).
    emit leaveModeRequested();
}

void GLContextWnd::enterEvent(QEvent*)
{
    // GL3DWnd draws the brush outline only while the cursor is inside the view; the repaint shows
    // or hides it.
    mouseInside = true;
    update();
}

void GLContextWnd::leaveEvent(QEvent*)
{
    mouseInside = false;
    update();
}
