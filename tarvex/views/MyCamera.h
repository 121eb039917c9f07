#pragma once

#include "TarvexExport.h"
#include "views/CameraMath.h"

#include <QObject>

#include <Eigen/Core>
#include <Eigen/Geometry>

// The camera of every GL view: pose (orientation quaternion and eye), a pivot called the
// anchor, clip distances, pinhole intrinsics and a projection mode, perspective or parallel.
//
// Frames and units: world coordinates are scene millimetres. The camera frame has x to the
// right, y up and looks along its negative z axis. The orientation `qc` rotates camera-frame
// vectors into world vectors (R below; its columns are the camera axes in world
// coordinates). The anchor is held in CAMERA coordinates, normally (0, 0, -distance).
// Matrices are 4x4 doubles in column-major order. Pixels count from the centre of the
// top-left pixel with y downwards.
//
// Setters only store values and mark the model-view or projection matrix stale; the
// matrices and the focus plane are rebuilt on the next query. The camera emits nothing: the
// views repaint after they change it.
//
// Bad input (a non-positive image size, field of view or focal length, clip distances
// that are not 0 < near < far, a look-at with coincident points or a parallel up vector) is
// logged and changes nothing.
class TARVEX_EXPORT MyCamera : public QObject
{
    Q_OBJECT
public:
    // Identity orientation, eye (0, 0, 100), anchor (0, 0, -100), clips 0.5 and 10000,
    // automatic 512 x 512 intrinsics, perspective with parallel-plane fraction 0.5; then
    // setCameraPose((0, -1, 0), origin, (0, 0, 1)): one millimetre in front of the origin on
    // the negative y axis, looking along +y with +z up, anchor at the origin.
    explicit MyCamera(QObject* parent = nullptr);
    ~MyCamera() override;

    // --- pose and motion (each marks the model-view matrix stale) ---

    // Eye at `eye`, looking at `centre` with `up` (made perpendicular to the viewing
    // direction when it is not); the anchor becomes (0, 0, -|eye - centre|).
    void setCameraPose(const double* eye, const double* centre, const double* up);
    void setEye(const double* eye);
    void setEye(const Eigen::Vector3d& eye);
    void setQc(const Eigen::Quaterniond& qc);
    // qc = Rz(a) Ry(b) Rx(c), radians.
    void setZYXEuler(double a, double b, double c);
    // eye += R (dx, dy, dz): a move along the camera's own axes.
    void moveCameraFrame(double dx, double dy, double dz);
    // eye += (dx, dy, dz), world.
    void moveCameraGlobal(double dx, double dy, double dz);
    // The eye moves d forward along the viewing direction and the anchor distance shrinks
    // by d, so the anchor keeps its world position.
    void moveTowardsAnchor(double d);
    // Turns the camera by angleDeg degrees about the axis (ax, ay, az) through `pivot`, both
    // in camera coordinates; the pivot keeps its world position. A zero axis turns nothing.
    void rotateCamera(double ax, double ay, double az, double angleDeg, const Eigen::Vector3d& pivot);
    // Eye (0, 0, 100), identity orientation, anchor (0, 0, -100); the projection stays.
    void resetCamera();
    // Sets aside / brings back eye, orientation, anchor and parallel-plane fraction.
    // restorePose before any savePose does nothing.
    void savePose();
    void restorePose();
    // Anchor (0, 0, -d) / anchor = a, camera coordinates. The matrices do not depend on it.
    void setAnchor(double d);
    void setAnchor(const double* a);

    // --- intrinsics and projection (each marks the projection stale) ---

    // Automatic resolution: the views resize the image with the widget. Field of view 30
    // degrees, pixel size 0.005, principal point at the image centre.
    void setAutoMode(int w, int h);
    // The same intrinsics as setAutoMode, with the image size fixed.
    void setFixedResolutionMode(int w, int h);
    // New image size, principal point re-centred, f from the stored field of view; the
    // resolution mode stays.
    void setResolution(int w, int h);
    // Vertical field of view in degrees (0 < deg < 180); re-centres the principal point.
    void setFOV(double deg);
    // Intrinsics in pixels (focal lengths fx, fy; principal point cx, cy): f = 15,
    // sx = 15 / fx, sy = 15 / fy; fixed resolution; the stored field of view stays.
    void setCameraParameters(int w, int h, double fx, double fy, double cx, double cy);
    // Intrinsics in sensor units, stored as given; fixed resolution.
    void setCameraParameters(int w, int h, double f, double sx, double sy, double cx, double cy);
    // Clip distances in millimetres, 0 < nearClip < farClip.
    void setClips(double nearClip, double farClip);
    // 0 perspective, 1 parallel; any other value changes nothing.
    void setProjectionMode(int m);
    // Fraction between near (0) and far (1) at which the parallel projection keeps the
    // perspective scale; clamped to [0, 1]. Marks the projection stale in parallel mode only.
    void setPosOfParallelPlane(double p);
    // The same with a depth in millimetres: p = clamp((depth - near) / (far - near), 0, 1).
    void setAbsPosOfParallelPlane(double depth);

    // --- queries ---

    // Projection x model-view: world to clip coordinates.
    Eigen::Matrix4d getCameraMatrix() const;
    // 16 doubles, column-major, valid until the camera changes.
    const double* getProjMatrix() const;
    const double* getModelViewMatrix() const;
    // Four corners of the visible rectangle at the focal distance (times the parallel scale
    // in parallel mode), camera frame, as 12 floats: bottom-left, bottom-right, top-right,
    // top-left.
    const float* getFocusPlane() const;
    // Width and height of the focus plane (corner distances) and its distance in front of
    // the eye.
    double getFPWidth() const;
    double getFPHeight() const;
    double getFPDepth() const;
    // The camera-frame point seen at pixel (x, y), at `depth` millimetres in front of the
    // eye (0: at the focus plane). Writes three doubles.
    void getPointofPixel(int x, int y, double* out, double depth) const;
    // Depth of world point p in front of the camera: -(R^T (p - eye)).z.
    double getDistanceToPoint(const double* p) const;
    // Angles a in [0, pi], b and c in [-pi, pi] with R = Rz(a) Ry(b) Rx(c).
    void getZYXEuler(double* out) const;

    const Eigen::Vector3d& getEye() const { return eye; }
    const Eigen::Quaterniond& getqc() const { return qc; }
    const Eigen::Vector3d& getAnchor() const { return anchor; }
    double getFOV() const { return fov; }
    int getWidth() const { return intr.width; }
    int getHeight() const { return intr.height; }
    bool isAutoMode() const { return autoMode; }
    bool isProjectiveMode() const { return projective; }
    double getPosOfParallelPlane() const { return parallelPlane; }
    double getNear() const { return nearClip; }
    double getFar() const { return farClip; }
    const camera::Intrinsics& getIntrinsics() const { return intr; }

private:
    void setDefaultIntrinsics(int w, int h, bool automatic);
    void centrePrincipalPoint();
    double scale() const;
    void updateProjection() const;
    void updateModelView() const;

    bool autoMode = true;
    mutable bool projDirty = true;
    mutable bool modelViewDirty = true;

    Eigen::Quaterniond qc = Eigen::Quaterniond::Identity();
    Eigen::Vector3d eye {0.0, 0.0, 100.0};
    Eigen::Vector3d anchor {0.0, 0.0, -100.0};

    bool hasSavedPose = false;
    Eigen::Quaterniond savedQc = Eigen::Quaterniond::Identity();
    Eigen::Vector3d savedEye = Eigen::Vector3d::Zero();
    Eigen::Vector3d savedAnchor = Eigen::Vector3d::Zero();
    double savedParallelPlane = 0.5;

    mutable Eigen::Matrix4d projMatrix = Eigen::Matrix4d::Identity();
    mutable Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();
    mutable float focusPlane[12] = {};

    double fov = 30.0;
    camera::Intrinsics intr;
    double nearClip = 0.5;
    double farClip = 10000.0;
    bool projective = true;
    double parallelPlane = 0.5;
};
