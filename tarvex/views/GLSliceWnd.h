#pragma once

#include "TarvexExport.h"
#include "views/GLContextWnd.h"
#include "views/SliceViewMath.h"

#include <QString>

#include <array>
#include <vector>

class Plane;
class PointSetObject;
class QMouseEvent;
class QWheelEvent;

namespace maskbrush {
struct PixelWindow;
}

// The 2-D slice view: shows one of the three section planes of the scene's 3-D cursor
// head-on through a parallel camera. The plane draws the current volume's slice itself
// (slice-image program, table slot 1); meshes draw their cut with the plane (pass 2),
// clouds the points near it, annotations what lies on it. On top: the direction letters of
// the four edges, slice number, window/level, volume and mask names and a millimetre ruler.
//
// Orientation o (0, 1, 2; shown red, green, blue) is the cursor plane shown and the volume
// axis that is constant on it. The view is meant to be a ref view of the 3-D view; it draws
// no volume and keeps the base background.
//
// Without a current volume: no text, no ruler, no label update; setCursorPosInt and
// extractCurrentSlice do nothing; setOrientation still switches the plane but emits nothing.
// A slice index outside 0..dims[o]-1, or a plane almost parallel to the orientation axis,
// leaves the cursor where it is. setOrientation with a value outside 0..2 changes nothing.
class TARVEX_EXPORT GLSliceWnd : public GLContextWnd
{
    Q_OBJECT
public:
    // Parallel projection, slice mode on, orientation 2, no plane until setOrientation.
    explicit GLSliceWnd(QWidget* parent = nullptr);
    ~GLSliceWnd() override;

    unsigned int getOrientation() const { return orientation; }
    int getCurrentSlice() const { return currentSlice; }
    Plane* getPlane() const { return plane; }
    // Right, top, left, bottom edge letters (empty until a volume was current).
    const std::array<QString, 4>& getAxisLabels() const { return axisLabels; }
    // currentSlice * spacing[o] + origin[o] (world mm); 0 without a current volume.
    double getCurrentSlicePos() const;
    // The shown plane's position and normal; null without a plane.
    const double* getCenter() const;
    const double* getNormal() const;
    // 0: negate the plane's normal; 1: negate its up vector and normal; 2: negate its up
    // vector; other values do nothing. With a current volume, regenerates the plane and fits
    // the slice into the view again, centred and whole.
    void flipPlane(int type);
    // Orientation colour: red, green, blue for 0, 1, 2.
    static void orientationColor(unsigned int o, float* rgb);

    void projectPointToSlice(double* p) override;
    void resetCamera() override;
    void paintSurfModel() override;
    void paintAnnotation() override;
    void updateViewLables(Plane* p) override;

signals:
    // The orientation changed; emitted only while a volume is current.
    void orientationChanged(unsigned int o);

public slots:
    // Shows cursor plane o (0..2), refreshes the labels, and with a current volume
    // regenerates the plane and emits orientationChanged(o). Other values change nothing.
    void setOrientation(unsigned int o);
    // The shown plane moved or turned: re-aim the camera, recompute the current slice.
    void onPlaneModified();
    // Moves the cursor along the plane normal so that the plane shows slice i.
    void setCursorPosInt(int i);
    // Copies the shown slice (8-bit, the volume's window/level) and, with a current mask, its
    // labels (255 inside) into a new 2-D image object added to the scene.
    void extractCurrentSlice();

protected:
    // Switches the shown plane (not owned); follows its modified while shown.
    void setPlane(Plane* p);
    int getViewOrientation() const override { return int(orientation); }
    // One slice per 120 eighths of a degree; smaller touchpad deltas add up.
    void wheelEvent(QWheelEvent* event) override;

    // ---- mouse, contours and mask brush (views/input/SliceViewInput.cpp) ----
public:
    // Paints `label` (or erases, writing 0) into the current mask over the brush footprint at
    // widget pixel (x, y): a `sizeMm` square (shape 0) or circle (shape 1) of the shown slice's
    // voxels when the cursor planes are aligned with the volume, else every voxel seen under
    // the brush's square of pixels, projected onto the plane. Nothing without a current mask;
    // repaints all views after a change (the mask signals maskModified).
    void labelRegion(int x, int y, double sizeMm, int shape, short label, bool erase);

protected:
    // Base handling first, then window/level, zoom, pan, object turn and move in the plane,
    // the mask brush (SegmentationMode) and contours (PolylineMode). The release clears the
    // held button and then, for a right click without movement (that closed no contour),
    // emits customContextMenuRequested(press position); the view's context-menu policy is
    // Qt::PreventContextMenu, since X11 asks for the menu at the press.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // The base frame, then the brush outline at the cursor.
    void paintGL() override;

private:
    void dragWindowLevel(int x, int y);
    void dragZoom(int y);
    void dragPan(int x, int y);
    void dragTurnObject(PointSetObject* obj, int y);
    void dragMoveObject(PointSetObject* obj);
    // A click of `button` in PolylineMode; true when it closed the contour being drawn.
    bool contourClick(int button);
    // The position attachment over a window of widget pixels; returns the pixel count.
    int readPositions(const maskbrush::PixelWindow& window, std::vector<float>& out);
    void paintBrushOutline();

private:
    void followPlane();

    std::array<QString, 4> axisLabels;
    unsigned int orientation = 2;
    Plane* plane = nullptr;
    int currentSlice = 0;
    sliceview::WheelSteps wheel;
};
