// The views' right-click menu, section planes through drawn lines, and labelling the
// voxels inside a closed mesh or a contour.
#include <GL/glew.h>

#include "views/GLContextWnd.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Plane.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointSetObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "views/GLSliceWnd.h"
#include "views/gl/ContextGuard.h"
#include "views/menu/SliceCut.h"
#include "views/menu/SliceRowFill.h"
#include "views/menu/ViewMenuServices.h"

#include <QMenu>
#include <QPointer>

#include <itkImage.h>

#include <Eigen/Geometry>

#include <cmath>
#include <memory>

namespace viewmenu {

namespace {
    // The menu's service hooks, empty until setServices installs them. Each hook is checked before
    // use.
    Services installed;
}

// Copies all the hooks at once; a later call replaces every one of them.
void setServices(const Services& s) { installed = s; }

const Services& services() { return installed; }

// Null when no main 3-D view hook is installed.
GLContextWnd* mainWindow3DView() { return installed.main3DView ? installed.main3DView() : nullptr; }

} // namespace viewmenu

namespace {

// Index passed to getShaderProgram for the views' program with the mesh-cut stages.
constexpr int kContourProgram = 6;

// Takes a fresh label from the label counter hook. Without the hook it logs and returns false, so
// labelling stops before any mask is added.
bool nextLabel(int& label)
{
    const viewmenu::Services& s = viewmenu::services();
    if (!s.nextLabel) {
        LOG << "Labelling needs the label counter, which is not available";
        return false;
    }
    label = s.nextLabel();
    return true;
}

void addMask(VolumeObject* volume, const VolumeImagePointer& image, int label)
{
    // The new mask gets the label and the image, and is then handed to the volume.
    auto* mask = new VolumeMask;
    mask->setLabel(short(label));
    mask->setMaskImage(image);
    volume->addMask(mask);
}

// Finds an annotation of kind T: the picked object itself or, when a sub-part was picked, its
// parent. Null when neither matches.
template <typename T> T* annotationOfKind(AnnotationObject* a)
{
    if (T* t = qobject_cast<T*>(a))
        return t;
    return a ? qobject_cast<T*>(a->getParent()) : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Menu

QMenu* GLContextWnd::buildContextMenu(const QPoint& pos)
{
    // The unique_ptr owns the menu until it is known to have actions. An empty menu is deleted and
    // null is returned, so prepareMenu shows nothing.
    auto menu = std::make_unique<QMenu>(this);
    Scene* scene = Scene::getInstance();
    // The per-click actions are added only when the menu is asked for at the press position; a
    // menu requested elsewhere gets none of them.
    const bool atPress = pos == QPoint(input.pressX, input.pressY);
    if (auto* slice = qobject_cast<GLSliceWnd*>(this); slice && currentVolume && atPress) {
        // Each action captures a QPointer and checks it when triggered, because the view or object
        // may be deleted before the user chooses.
        QPointer<GLSliceWnd> view = slice;
        menu->addAction(QStringLiteral("Extract Image"), this, [view] {
            if (view)
                view->extractCurrentSlice();
        });
        const char* flips[3] = {"Flip Left-Right", "Flip Top-Down", "Flip Both"};
        // Types 0, 1 and 2 reach flipPlane in the order of the labels: left-right, top-down, both.
        for (int type = 0; type < 3; ++type)
            menu->addAction(QString::fromLatin1(flips[type]), this, [view, type] {
                if (view) {
                    view->flipPlane(type);
                    view->updateAllViews();
                }
            });
        menu->addAction(QStringLiteral("Reset Cursor"), this, [view] {
            Scene* s = Scene::getInstance();
            if (view && s && view->getCurrentVolume()) {
                s->getCurosr3D()->resetOrientation(view->getCurrentVolume());
                view->updateAllViews();
            }
        });
    }
    if (scene && atPress && input.pickedId != 0) {
        if (PointSetObject* picked = scene->getPolyDataFromId(input.pickedId)) {
            // The actions target the picked object's top object, so picking a part acts on the
            // whole object.
            QPointer<PointSetObject> top = picked->getTopObj();
            menu->addAction(QStringLiteral("Delete"), this, [top] {
                if (top && Scene::getInstance())
                    Scene::getInstance()->deletePolyData(top.data());
            });
            menu->addAction(QStringLiteral("Hide"), this, [this, top] {
                if (top) {
                    top->setVisibility(false);
                    updateAllViews();
                }
            });
            // Axis frames get no Pose toggle. The check mark shows whether a frame is attached;
            // switching it on adds a new AxisFrameObject attached to the object, and switching it
            // off detaches and deletes it.
            if (!qobject_cast<AxisFrameObject*>(top.data())) {
                QAction* pose = menu->addAction(QStringLiteral("Pose"));
                pose->setCheckable(true);
                pose->setChecked(top->getFrame() != nullptr);
                connect(pose, &QAction::triggered, this, [top](bool on) {
                    Scene* s = Scene::getInstance();
                    if (!top || !s)
                        return;
                    if (on) {
                        // A second switch-on while a frame exists does nothing, so an object never
                        // carries two frames.
                        if (top->getFrame())
                            return;
                        auto* frame = new AxisFrameObject(100);
                        s->addPolyData(frame, false);
                        frame->setAttachedObject(top.data());
                    } else if (AxisFrameObject* frame = top->getFrame()) {
                        frame->setAttachedObject(nullptr);
                        s->deletePolyData(frame);
                    }
                });
            }
            if (auto* mesh = qobject_cast<MeshObject*>(top.data())) {
                QPointer<MeshObject> m = mesh;
                // The picked cell is copied now, because input changes with later clicks.
                const int cell = input.pickedPrimitive;
                menu->addAction(QStringLiteral("Mask"), this, [this, m] {
                    if (m)
                        labelRegionByContour(m.data());
                });
                menu->addAction(QStringLiteral("Connected Region"), this, [m, cell] {
                    const viewmenu::Services& s = viewmenu::services();
                    if (!m)
                        return;
                    if (!s.connectedRegion) {
                        LOG << "Connected Region is not available";
                        return;
                    }
                    s.connectedRegion(m.data(), Scene::getInstance(), cell);
                });
                menu->addAction(QStringLiteral("Unmark All"), this, [m] {
                    if (m)
                        m->clearMarkedCells();
                });
                // One loop adds both split actions: false extracts the marked cells, true removes
                // them. The resulting piece, if any, is added to the scene.
                for (bool inverse : {false, true}) {
                    menu->addAction(inverse ? QStringLiteral("Remove Marked") : QStringLiteral("Extract Marked"), this,
                        [m, inverse] {
                            if (!m || !Scene::getInstance())
                                return;
                            if (MeshObject* piece = m->split(inverse))
                                Scene::getInstance()->addPolyData(piece, false);
                        });
                }
                menu->addAction(QStringLiteral("Clipping"), this, [m] {
                    if (!m || !Scene::getInstance())
                        return;
                    // The plane widget is attached to the mesh and set as its clipping plane
                    // before the scene receives it.
                    auto* widget = new PlaneWidget();
                    widget->setAttachedObject(m.data());
                    m->setClippingPlane(widget);
                    Scene::getInstance()->addPolyData(widget, false);
                });
            }
        } else if (AnnotationObject* a = scene->getAnnotationFromId(input.pickedId)) {
            if (Line3D* found = annotationOfKind<Line3D>(a)) {
                QPointer<Line3D> line = found;
                menu->addAction(QStringLiteral("Cut"), this, [this, line] {
                    if (line)
                        cutPlane(line.data(), false);
                });
                menu->addAction(QStringLiteral("Reverse Cut"), this, [this, line] {
                    if (line)
                        cutPlane(line.data(), true);
                });
                menu->addAction(QStringLiteral("Delete"), this, [line] {
                    if (line && Scene::getInstance())
                        Scene::getInstance()->deleteAnnotation(line.data());
                });
            } else if (Plane* foundPlane = annotationOfKind<Plane>(a)) {
                QPointer<Plane> plane = foundPlane;
                // View is offered only when a main 3-D view exists at menu time, and that view is
                // looked up again when the action is triggered.
                if (viewmenu::mainWindow3DView()) {
                    menu->addAction(QStringLiteral("View"), this, [plane] {
                        GLContextWnd* view = viewmenu::mainWindow3DView();
                        if (!plane || !view)
                            return;
                        view->setCameraToViewPlane(plane.data(), true);
                        view->update();
                    });
                }
                menu->addAction(QStringLiteral("Delete"), this, [plane] {
                    if (plane && Scene::getInstance())
                        Scene::getInstance()->deleteAnnotation(plane.data());
                });
            } else if (Contour* foundContour = annotationOfKind<Contour>(a)) {
                QPointer<Contour> contour = foundContour;
                menu->addAction(QStringLiteral("Mask"), this, [this, contour] {
                    if (contour)
                        labelVoxelsInContour(contour.data());
                });
            }
        }
    }
    if (menu->actions().isEmpty())
        return nullptr;
    // Ownership passes to the caller.
    return menu.release();
}

void GLContextWnd::prepareMenu(const QPoint& pos)
{
    // buildContextMenu hands over ownership; the unique_ptr deletes the menu once exec's modal
    // loop returns.
    std::unique_ptr<QMenu> menu(buildContextMenu(pos));
    if (menu)
        menu->exec(mapToGlobal(pos));
}

// ---------------------------------------------------------------------------------------
// Section plane through a line

void GLContextWnd::cutPlane(Line3D* line, bool reverse)
{
    Scene* scene = Scene::getInstance();
    if (!currentVolume || !line || !scene)
        return;
    const Eigen::Vector3d p1(line->getPt1()), p2(line->getPt2());
    const Eigen::Vector3d d = p2 - p1;
    // The plane contains both the line and the view direction (the camera's z axis). Its normal is
    // their cross product, flipped for Reverse Cut.
    Eigen::Vector3d axis = camera.getqc().normalized().toRotationMatrix().col(2);
    if (reverse)
        axis = -axis;
    const Eigen::Vector3d normal = axis.cross(d);
    // A plane needs a direction in the screen: a point-like line or one seen end-on has none.
    if (d.norm() < 1e-9 || normal.norm() < 1e-9 * d.norm()) {
        LOG << "Cut: the line has no length across the view; no plane is added";
        return;
    }
    // The plane is centred on the line's midpoint, with up along the line.
    const Eigen::Vector3d origin = 0.5 * (p1 + p2);
    const Eigen::Vector3d n = normal.normalized(), up = d.normalized();
    auto* plane = new Plane;
    plane->setPlane(currentVolume, origin.data(), n.data(), up.data());
    scene->addAnnotation(plane);
    if (GLContextWnd* view = viewmenu::mainWindow3DView()) {
        view->setCameraToViewPlane(plane, true);
        view->update();
    }
}

// ---------------------------------------------------------------------------------------
// Labelling

void GLContextWnd::labelRegionByContour(PointSetObject* obj)
{
    auto* mesh = qobject_cast<MeshObject*>(obj);
    if (!currentVolume || !mesh || !glReady)
        return;
    // Needs the cut program and this view's vertex and index buffers for the mesh; any of them
    // missing, or no indices, stops with a log line.
    const GLuint program = getShaderProgram(kContourProgram);
    const GLuint vertices = getBufferId(mesh, 0);
    const GLuint indices = getBufferId(mesh, 1);
    if (!program || !vertices || !indices || mesh->getNumOfIndice() == 0) {
        LOG << "Mask: the mesh has nothing to cut";
        return;
    }
    // The zero image the size of the volume is made before a label is drawn, so a failed image
    // uses up no label.
    VolumeImagePointer image = zeroMaskImage(currentVolume);
    if (!image)
        return;
    int label = 0;
    if (!nextLabel(label))
        return;

    slicefill::Grid grid;
    for (int i = 0; i < 3; ++i) {
        grid.dims[i] = int(dims[i]);
        grid.spacing[i] = spacing[i];
        grid.origin[i] = origin[i];
    }
    slicefill::CutMesh cut;
    cut.program = program;
    cut.vertexBuffer = vertices;
    cut.indexBuffer = indices;
    cut.indexCount = mesh->getNumOfIndice();
    cut.strideBytes = mesh->getStrideInBytes();
    cut.positionOffsetBytes = mesh->getAttribOffsetInByte(0);
    // Mesh model <-> world through the whole model matrix (pose and transform node).
    cut.toWorld = mesh->getModelMatrix();
    {
        // The cut runs with this view's context current, as cutAndFill requires, and the guard
        // ends with the block.
        ContextGuard guard(this);
        slicefill::cutAndFill(cut, grid, short(label), image->GetBufferPointer());
    }

    addMask(currentVolume, image, label);
}

void GLContextWnd::labelVoxelsInContour(Contour* contour)
{
    if (!currentVolume || !contour)
        return;
    std::vector<VoxelIndex> voxels;
    currentVolume->generateMaskUsingContour(contour, voxels);
    // With a mask selected, the contour's voxels join it under that mask's own label; otherwise a
    // new mask is made.
    if (currentMask) {
        currentMask->addVoxels(voxels, currentMask->getLabel());
        return;
    }
    VolumeImagePointer image = zeroMaskImage(currentVolume);
    int label = 0;
    if (!image || !nextLabel(label))
        return;
    const auto region = image->GetLargestPossibleRegion();
    // SetPixel receives only voxels inside the image's region; the others are skipped.
    for (const VoxelIndex& v : voxels)
        if (region.IsInside(v))
            image->SetPixel(v, short(label));
    addMask(currentVolume, image, label);
}
