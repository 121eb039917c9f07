/*
 * Keeps a parallel camera aimed at one of the 3-D cursor's planes, turns wheel steps into cursor
 * moves, draws the overlay text and ruler, and copies the shown slice into a new 2-D image object.
 * setOrientation chooses the cursor plane and hands it to setPlane. setPlane connects the plane's
 * modified signal to onPlaneModified, which runs followPlane to re-aim the camera and recompute
 * currentSlice from the base view's origin, spacing and dims. The wheel and setCursorPosInt move
 * the cursor, not the plane, and currentSlice is assigned only in followPlane. paintAnnotation and
 * extractCurrentSlice both read currentSlice and orientation.
 */
#include <GL/glew.h>

#include "views/GLSliceWnd.h"

#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "views/GLTextLayout.h"
#include "views/SliceViewMath.h"
#include "views/gl/FrameTargets.h"

#include <QWheelEvent>

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <algorithm>
#include <cmath>
#include <vector>

GLSliceWnd::GLSliceWnd(QWidget* parent)
    : GLContextWnd(parent)
{
    camera.setProjectionMode(1);
    sliceMode = true;
    // X11 asks for the menu at the press; the release handler asks instead.
    setContextMenuPolicy(Qt::PreventContextMenu);
}

GLSliceWnd::~GLSliceWnd() = default;

void GLSliceWnd::orientationColor(unsigned int o, float* rgb)
{
    // Only the first three entries are written, so a 4-float colour keeps its alpha; an o above 2
    // gives black.
    rgb[0] = o == 0 ? 1.f : 0.f;
    rgb[1] = o == 1 ? 1.f : 0.f;
    rgb[2] = o == 2 ? 1.f : 0.f;
}

double GLSliceWnd::getCurrentSlicePos() const
{
    if (!currentVolume)
        return 0.0;
    // Worked example: slice 10, spacing 0.5 and origin -20 give -15 mm.
    return currentSlice * spacing[orientation] + origin[orientation];
}

// The pointer comes from the plane and is null once the plane is gone, because the destroyed
// handler clears plane.
const double* GLSliceWnd::getCenter() const { return plane ? plane->getPosition() : nullptr; }

const double* GLSliceWnd::getNormal() const { return plane ? plane->getNormal() : nullptr; }

// ---------------------------------------------------------------------------------------
// Plane and orientation

void GLSliceWnd::setOrientation(unsigned int o)
{
    // The orientation indexes dims, spacing and the cursor's planes.
    if (o > 2)
        return;
    // This is set before setPlane because followPlane indexes origin, spacing and the plane
    // position with orientation.
    orientation = o;
    // Without a cursor, setPlane(nullptr) disconnects the old plane and leaves the view with no
    // plane.
    setPlane(cursor ? cursor->getPlane(int(o)) : nullptr);
    updateViewLables(plane);
    if (currentVolume) {
        if (plane)
            plane->generate(currentVolume);
        emit orientationChanged(o);
    }
    update();
}

void GLSliceWnd::setPlane(Plane* p)
{
    // Returning here avoids a second set of connections, which would run followPlane twice for
    // every modification.
    if (p == plane)
        return;
    // This removes every connection from the old plane to this view, including the destroyed
    // handler below.
    if (plane)
        disconnect(plane, nullptr, this, nullptr);
    plane = p;
    if (!plane)
        return;
    connect(plane, &Plane::modified, this, &GLSliceWnd::onPlaneModified);
    // Clears plane when the shown plane object is deleted, so later calls take their no-plane
    // paths instead of using a freed pointer.
    connect(plane, &QObject::destroyed, this, [this](QObject* gone) {
        if (gone == plane)
            plane = nullptr;
    });
    // The new plane is followed at once so the camera and currentSlice match it before any
    // modified signal arrives.
    followPlane();
}

void GLSliceWnd::onPlaneModified()
{
    followPlane();
    update();
}

void GLSliceWnd::followPlane()
{
    if (!plane)
        return;
    // This passes false, unlike flipPlane and resetCamera, which pass true to fit the slice into
    // the view again.
    setCameraToViewPlane(plane, false);
    // Worked example: a plane at -15 mm with origin -20 and spacing 0.5 lies on slice 10.
    if (currentVolume)
        currentSlice =
            sliceview::sliceIndexAt(plane->getPosition()[orientation], origin[orientation], spacing[orientation]);
}

void GLSliceWnd::flipPlane(int type)
{
    if (!plane || type < 0 || type > 2)
        return;
    const double* n = plane->getNormal();
    const double* u = plane->getUp();
    const double negN[3] = {-n[0], -n[1], -n[2]};
    const double negU[3] = {-u[0], -u[1], -u[2]};
    // Type 1 takes both branches, so it negates the normal and the up vector together.
    if (type == 0 || type == 1)
        plane->setNormal(negN);
    if (type == 1 || type == 2)
        plane->setUp(negU);
    // Without a volume the flip still changes the plane's vectors, but nothing is regenerated or
    // refitted.
    if (!currentVolume)
        return;
    plane->generate(currentVolume);
    // Turning the camera about the cursor (as a plane's move does) would leave a flipped slice
    // off-centre and cut off when the cursor is away from the slice centre: fit it again.
    setCameraToViewPlane(plane, true);
}

void GLSliceWnd::setCursorPosInt(int i)
{
    if (!currentVolume || !plane || !cursor)
        return;
    double target[3];
    // This fails for an index outside 0..dims[o]-1 or a plane nearly parallel to axis o, and the
    // cursor then stays put.
    if (!sliceview::cursorForSlice(
            i, int(orientation), dims, spacing, origin, plane->getPosition(), plane->getNormal(), target))
        return;
    cursor->setPosition(target);
    cursor->update(currentVolume);
}

void GLSliceWnd::wheelEvent(QWheelEvent* event)
{
    // Accepted even when no whole step has built up yet, so the wheel never reaches a parent
    // widget.
    event->accept();
    // The remainder carries over between events: three deltas of 40 give no step, no step, then
    // one step.
    const int steps = wheel.add(event->angleDelta().y());
    // Steps are relative to the current slice, and setCursorPosInt rejects targets outside the
    // volume.
    if (steps != 0)
        setCursorPosInt(currentSlice + steps);
}

// ---------------------------------------------------------------------------------------
// Hooks of the base view

void GLSliceWnd::projectPointToSlice(double* p)
{
    if (plane && p)
        plane->projectPoint(p);
}

void GLSliceWnd::resetCamera()
{
    // Without a volume the camera is left as it is.
    if (currentVolume && plane)
        setCameraToViewPlane(plane, true);
}

void GLSliceWnd::updateViewLables(Plane* p)
{
    if (!currentVolume || !p)
        return;
    // The four labels come in right, top, left, bottom order and are derived from the plane's
    // right and up vectors.
    const std::array<std::string, 4> labels =
        sliceview::axisLabels(p->getRight(), p->getUp(), currentVolume->getAxisNames());
    for (int e = 0; e < 4; ++e)
        axisLabels[size_t(e)] = QString::fromStdString(labels[size_t(e)]);
}

void GLSliceWnd::paintSurfModel()
{
    Scene* scene = Scene::getInstance();
    if (!scene)
        return;
    for (PointSetObject* obj : scene->getPolyDataCollection()) {
        if (!obj)
            continue;
        // Objects hidden from the ID buffer draw with outputs 1, the others with 3, and each
        // object sets its own value.
        FrameTargets::selectOutputs(obj->isHiddingFromIDBuffer() ? 1 : 3);
        obj->render(this, 2);
    }
    // Restores 3 so drawing after this loop does not inherit the last hidden object's setting.
    FrameTargets::selectOutputs(3);
}

void GLSliceWnd::paintAnnotation()
{
    if (!currentVolume)
        return;
    float colour[4] = {0.f, 0.f, 0.f, 1.f};
    orientationColor(orientation, colour);
    const float yellow[4] = {1.f, 1.f, 0.f, 1.f};
    const int anchors[4] = {3, 5, 7, 1}; // right, top, left, bottom
    for (int e = 0; e < 4; ++e)
        renderText(axisLabels[size_t(e)].toUtf8().constData(), anchors[e], 16, yellow);

    // Shown one-based: slice 0 of a 120-slice axis reads "1 / 120".
    const QString sliceText = QStringLiteral("%1 / %2").arg(currentSlice + 1).arg(dims[orientation]);
    renderText(sliceText.toUtf8().constData(), 4, 16, colour);
    const int* wl = currentVolume->getWindowLevel();
    const QString wlText = QStringLiteral("w/l:%1/%2").arg(wl[0]).arg(wl[1]);
    renderText(wlText.toUtf8().constData(), 2, 16, colour);

    // Ruler in camera coordinates at the focus plane, ticks at multiples of K from the axis.
    const int w = std::max(1, width());
    const int h = std::max(1, height());
    const float* fp = camera.getFocusPlane();
    const double left = fp[0], right = fp[3], bottom = fp[1], top = fp[7], depth = fp[2];
    // mx and my are world units per pixel, so the 10*mx and 10*my tick lengths stay 10 pixels at
    // any zoom.
    const double mx = camera.getFPWidth() / w;
    const double my = camera.getFPHeight() / h;
    const double K = sliceview::rulerSpacing(mx);
    // Fixed-function drawing: depth testing is off so the slice cannot hide the ticks. The
    // modelview is identity because the focus-plane coordinates are already camera coordinates.
    glUseProgram(0);
    glDisable(GL_DEPTH_TEST);
    glMatrixMode(GL_PROJECTION);
    glLoadMatrixd(camera.getProjMatrix());
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glColor4fv(colour);
    glBegin(GL_LINES);
    // Short ticks stand inward from the bottom and top edges here, and from the left and right
    // edges in the next loop.
    for (double x : sliceview::rulerTicks(left, right, K)) {
        glVertex3d(x, bottom, depth);
        glVertex3d(x, bottom + 10 * my, depth);
        glVertex3d(x, top, depth);
        glVertex3d(x, top - 10 * my, depth);
    }
    for (double y : sliceview::rulerTicks(bottom, top, K)) {
        glVertex3d(left, y, depth);
        glVertex3d(left + 10 * mx, y, depth);
        glVertex3d(right, y, depth);
        glVertex3d(right - 10 * mx, y, depth);
    }
    glEnd();
    // The projection is reset to identity rather than restored to its earlier value, and program 0
    // stays bound.
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glMatrixMode(GL_MODELVIEW);
    glEnable(GL_DEPTH_TEST);

    const QString maskName = currentMask ? QString::fromUtf8(currentMask->getName()) : QString();
    // The mask name pointer is passed only when a mask is current, which is what adds the second
    // line.
    const QString names =
        gltext::shownNames(QString::fromUtf8(currentVolume->getName()), currentMask ? &maskName : nullptr);
    renderText(names.toUtf8().constData(), 6, 16, colour);
    const QString scale = QStringLiteral("scale: %1 mm").arg(QString::number(K, 'g'));
    renderText(scale.toUtf8().constData(), 0, 16, colour);
}

// ---------------------------------------------------------------------------------------
// Extraction

void GLSliceWnd::extractCurrentSlice()
{
    if (!currentVolume)
        return;
    const VolumeImagePointer& image = currentVolume->getImage();
    const int o = int(orientation);
    const int s = currentSlice;
    // A slice step on an oblique plane can carry the cursor out of the box on this axis.
    if (!image || s < 0 || unsigned(s) >= dims[o])
        return;
    // g gives the width, height, spacing and origin of the 2-D picture cut across axis o.
    const sliceview::SliceGeometry g = sliceview::sliceGeometry(o, dims, spacing, origin);

    using Grey = Image2DObject::GreyImageType;
    // Both pictures are built from the same g, so the mask lines up pixel for pixel with the grey
    // slice.
    auto makeGrey = [&g]() {
        Grey::Pointer picture = Grey::New();
        Grey::RegionType region;
        region.SetSize(0, g.width);
        region.SetSize(1, g.height);
        picture->SetRegions(region);
        picture->SetSpacing(g.spacing);
        picture->SetOrigin(g.origin);
        picture->Allocate();
        return picture;
    };

    std::vector<uint8_t> table(65536);
    const int* wl = currentVolume->getWindowLevel();
    // The table is filled once from the window/level and passed to windowSlice along with the
    // whole volume buffer.
    sliceview::windowTable(wl[0], wl[1], table.data());
    Grey::Pointer picture = makeGrey();
    sliceview::windowSlice(image->GetBufferPointer(), dims, o, s, table.data(), picture->GetBufferPointer());

    Grey::Pointer maskPicture;
    // maskDims is read only when currentMask is set, because && stops first; a mask of other
    // dimensions is left out.
    const unsigned* maskDims = currentMask ? currentMask->getDims() : nullptr;
    if (currentMask && currentMask->getMaskImage() && std::equal(dims, dims + 3, maskDims)) {
        maskPicture = makeGrey();
        sliceview::maskSlice(
            currentMask->getMaskImage()->GetBufferPointer(), dims, o, s, maskPicture->GetBufferPointer());
    }

    // The grey slice always goes into the object; the mask goes in only when it was cut.
    auto* object = new Image2DObject();
    object->setImage(Image2DObject::GreyImagePointer(picture));
    if (maskPicture)
        object->setMask(Image2DObject::GreyImagePointer(maskPicture));
    if (Scene* scene = Scene::getInstance())
        scene->addSceneObject(object);
}
