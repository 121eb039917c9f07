#pragma once

#include "TarvexExport.h"
#include "views/GLContextWnd.h"

#include <QString>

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

public slots:
    void redSliceOnOff(bool on);
    void greenSliceOnOff(bool on);
    void blueSliceOnOff(bool on);
    // Kept for the 3-D panel's camera-setting action; does nothing.
    void loadBackground();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Reads the resolve buffer's attachment `attachment` (camera size) into `out`.
    void readResolved(int attachment, unsigned format, unsigned type, void* out, int bytesPerPixel);
    int oitWidth = 0;
    int oitHeight = 0;
};
