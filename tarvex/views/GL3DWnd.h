#pragma once

#include "TarvexExport.h"
#include "views/GLContextWnd.h"

#include <QString>

#include <Eigen/Core>

#include <vector>

class MeshObject;
class PlaneWidget;
class PointSetObject;

// The 3-D view and master view of the workstation. Each frame (the base frame order) it
// ray-casts the current volume (compositing through the transfer function, an iso or label
// surface, or a radiograph), draws the opaque surfaces, then the translucent ones into
// per-pixel fragment lists that one full-screen pass sorts and blends back to front, then
// the annotations and the overlay text.
//
// Translucency resources grow with the frame buffers (never shrink): a head-pointer texture
// (r32ui), a zero buffer that clears it, a pool of width x height x 10 list nodes (16 bytes
// each) and a node counter. A frame needing more nodes than the pool holds drops the extra
// fragments (the fragment programs check the pool size).
//
// Captures are written relative to the working directory into the folder "images" (made by
// the launcher); a failed write is logged and nothing else happens.
class TARVEX_EXPORT GL3DWnd : public GLContextWnd
{
    Q_OBJECT
public:
    // Volume rendering on, slice mode off.
    explicit GL3DWnd(QWidget* parent = nullptr);
    ~GL3DWnd() override;

    void renderVolume() override;
    void paintSurfModel() override;
    void paintAnnotation() override;
    void createFrameBuffer(int width, int height) override;
    // The last resolved frame (camera resolution) as "images/scene.tif", 8-bit RGB, top row
    // first.
    void captureScreen() override;
    // The last resolved frame as "images/scene_points.tif" (four 32-bit floats a pixel: the
    // WORLD point seen there in camera coordinates of the moment, x right, y down, z the depth
    // in front of the camera, then the object id; background pixels give the transformed
    // origin and id 0) and "images/scene_color.tif" (8-bit RGB), top rows first.
    void capture3DScene();
    // Renders background and volume off screen at the camera's size and writes the red
    // channel, top row first, into `out` (width x height bytes of the camera).
    void generateDRRImage(unsigned char* out);

    // Fixed intrinsics in pixels (see MyCamera::setCameraParameters); frames render at w x h
    // and are stretched to the widget.
    void setCameraParameters(int w, int h, double fx, double fy, double cx, double cy);
    // Back to intrinsics that follow the widget size.
    void setCameraToAutomode();
    // 1..6: look at the current volume from R, L, S, I, A, P (by its axis names) at three
    // times its extent; 0 or no current volume: nothing.
    void setViewDirection(int d);
    // Whether the translucency lists hold storage: only once a frame had a translucent object.
    bool hasTranslucencyLists() const { return oitWidth > 0; }

public slots:
    void redSliceOnOff(bool on);
    void greenSliceOnOff(bool on);
    void blueSliceOnOff(bool on);
    // Kept for the 3-D panel's camera-setting action; does nothing.
    void loadBackground();

    // The rectangle (x, y) .. (x + w - 1, y + h - 1) of the last resolved frame, in frame
    // pixels with row 0 at the bottom, as (primitive id, object id) integer pairs appended
    // to `ids` pixel by pixel from the bottom row up. A rectangle that is empty or not wholly
    // inside the frame appends nothing; so does a view without GL context. `objectId` is not
    // used (callers filter the pairs themselves).
    void readCellIds(int x, int y, int w, int h, std::vector<unsigned int>& ids, unsigned int objectId);

protected:
    // Mouse (views/input/GL3DWndInput.cpp). Every drag step restores the pose saved at the
    // press (camera, object or robot joints) and applies the whole displacement since the
    // press, so returning to the press pixel restores the start. Left rotates about the
    // grabbed point, right zooms, middle pans; in the normal mode the left and middle
    // buttons drag widgets, robot links and flange targets, and with Shift the object under
    // the press. Space held makes every drag a camera move whatever the mode. In the mark
    // mode the left button marks (or unmarks) the triangles of the pressed mesh under the
    // tool's brush. A second button during a drag is ignored, its release too.
    //
    // Context menu: the view takes no context-menu event (X11 sends it at the right PRESS,
    // which would open a menu at every right-drag zoom and swallow the release). Instead a
    // right release at the press pixel emits customContextMenuRequested(press position)
    // once, after the drag state is cleared.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // The base frame, then in the mark mode (mouse inside, a marking tool open) the brush
    // outline at the cursor.
    void paintGL() override;

private:
    enum class CameraDrag
    {
        Rotate,
        Zoom,
        Pan
    };
    // What the mouse moved since the press, for the pose of the camera as it stands.
    struct DragStep
    {
        Eigen::Vector3d cameraShift; // camera frame: moving the camera by it keeps the point
                                     // at the reference depth under the cursor
        Eigen::Vector3d worldShift;  // the same in world coordinates (R cameraShift)
        double angleDeg = 0;         // 720 degrees for the whole window diagonal
        Eigen::Vector3d axis;        // rotation axis, camera frame
    };
    DragStep dragStep(int x, int y) const;
    void moveCamera(CameraDrag kind, int x, int y);
    void dragInNormalMode(int x, int y);
    void dragPlaneWidgetHandle(PlaneWidget* widget, int x, int y);
    void turnObject(PointSetObject* object, const DragStep& step);
    void shiftObject(PointSetObject* object, const DragStep& step);
    void markUnderBrush(MeshObject* mesh, int x, int y);

    // Reads the resolve buffer's attachment `attachment` (camera size) into `out`.
    void readResolved(int attachment, unsigned format, unsigned type, void* out, int bytesPerPixel);
    // Gives the translucency lists the frame buffer's size, when they are smaller (at first
    // they have none). Context current.
    void sizeTranslucencyLists();
    int oitWidth = 0;
    int oitHeight = 0;
};
