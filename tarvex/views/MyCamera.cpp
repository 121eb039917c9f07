/*
 * Keeps a camera's pose (eye position and orientation quaternion qc), anchor, clip distances,
 * pinhole intrinsics and projection mode, and turns them into model-view and projection matrices
 * on demand. Every setter checks its input, stores it and raises modelViewDirty or projDirty. The
 * const queries call updateProjection or updateModelView, which rebuild the mutable cached
 * matrices and focus-plane corners only when their flag is set, then clear it. Intrinsics come
 * either from a field of view (automatic or fixed resolution) or from explicit pixel or sensor
 * values. The parallel projection takes its scale from camera::parallelScale at the chosen
 * fraction between the clips.
 */
#include "views/MyCamera.h"

#include "log/Log.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDefaultFov = 30.0;
constexpr double kDefaultPixelSize = 0.005;
// Sensor focal length of the pixel-unit intrinsics: sx = 15 / fx keeps f / sx = fx.
constexpr double kPixelIntrinsicsFocal = 15.0;

bool isFinite(double v) { return std::isfinite(v); }

// Shared by every size-taking setter: a zero or negative size is logged with the caller's name in
// `where`, and the caller returns before touching any field.
bool validSize(int w, int h, const char* where)
{
    if (w > 0 && h > 0)
        return true;
    LOG << QStringLiteral("MyCamera::%1: image size %2 x %3 is not positive; the camera is unchanged")
               .arg(QLatin1String(where))
               .arg(w)
               .arg(h);
    return false;
}

// Pinhole relation between half the sensor height and the half-angle: f = (h * sy / 2) / tan(fov /
// 2), with the degrees halved and turned into radians by pi / 360. The defaults h = 512, sy =
// 0.005, fov = 30 give 1.28 / tan(15 deg) = 1.28 / 0.2679, about 4.78.
double focalFromFov(int h, double sy, double fovDeg) { return h * sy * 0.5 / std::tan(fovDeg * kPi / 360.0); }

} // namespace

MyCamera::MyCamera(QObject* parent)
    : QObject(parent)
{
    // Goes through setAutoMode, so fov, pixel size, principal point and f are filled exactly as a
    // later setAutoMode(512, 512) would fill them.
    setAutoMode(512, 512);
    projDirty = true;
    modelViewDirty = true;
    projective = true;
    parallelPlane = 0.5;
    const double e[3] = {0.0, -1.0, 0.0};
    const double c[3] = {0.0, 0.0, 0.0};
    const double u[3] = {0.0, 0.0, 1.0};
    // The eye is one millimetre from the centre, so the anchor set by setCameraPose becomes (0, 0,
    // -1).
    setCameraPose(e, c, u);
}

MyCamera::~MyCamera() = default;

// --- pose and motion ---

void MyCamera::setCameraPose(const double* e, const double* c, const double* u)
{
    const Eigen::Vector3d eyePos(e[0], e[1], e[2]);
    const Eigen::Vector3d centre(c[0], c[1], c[2]);
    const Eigen::Vector3d up(u[0], u[1], u[2]);
    Eigen::Quaterniond q;
    // All three vectors and the derived orientation are checked before anything is assigned, so a
    // rejected pose leaves eye, anchor and qc as they were.
    if (!eyePos.allFinite() || !centre.allFinite() || !up.allFinite() ||
        !camera::lookAtOrientation(eyePos, centre, up, q)) {
        LOG << QStringLiteral("MyCamera::setCameraPose: eye (%1, %2, %3), centre (%4, %5, %6) and up (%7, %8, %9) "
                              "give no viewing direction; the camera is unchanged")
                   .arg(e[0])
                   .arg(e[1])
                   .arg(e[2])
                   .arg(c[0])
                   .arg(c[1])
                   .arg(c[2])
                   .arg(u[0])
                   .arg(u[1])
                   .arg(u[2]);
        return;
    }
    eye = eyePos;
    // The anchor keeps only the eye-to-centre distance along the camera's viewing axis (negative
    // z): eye (0, -1, 0) with the centre at the origin gives (0, 0, -1).
    anchor = Eigen::Vector3d(0.0, 0.0, -(eyePos - centre).norm());
    qc = q;
    modelViewDirty = true;
}

void MyCamera::setEye(const double* e)
{
    eye = Eigen::Vector3d(e[0], e[1], e[2]);
    modelViewDirty = true;
}

void MyCamera::setEye(const Eigen::Vector3d& e)
{
    eye = e;
    modelViewDirty = true;
}

void MyCamera::setQc(const Eigen::Quaterniond& q)
{
    qc = q;
    modelViewDirty = true;
}

void MyCamera::setZYXEuler(double a, double b, double c)
{
    qc = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(b, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(c, Eigen::Vector3d::UnitX());
    modelViewDirty = true;
}

void MyCamera::moveCameraFrame(double dx, double dy, double dz)
{
    // qc turns the camera-frame step into world coordinates, so (0, 0, -5) moves the eye 5 mm
    // along the viewing direction whatever the orientation.
    eye += qc * Eigen::Vector3d(dx, dy, dz);
    modelViewDirty = true;
}

void MyCamera::moveCameraGlobal(double dx, double dy, double dz)
{
    eye += Eigen::Vector3d(dx, dy, dz);
    modelViewDirty = true;
}

void MyCamera::moveTowardsAnchor(double d)
{
    // With anchor (0, 0, -100) and d = 30, the eye moves 30 forward and the anchor becomes (0, 0,
    // -70), the same world point; a negative d backs away.
    eye += qc * Eigen::Vector3d(0.0, 0.0, -d);
    anchor.z() += d;
    modelViewDirty = true;
}

void MyCamera::rotateCamera(double ax, double ay, double az, double angleDeg, const Eigen::Vector3d& pivot)
{
    Eigen::Vector3d axis(ax, ay, az);
    // The length check keeps normalize from dividing by zero.
    if (axis.squaredNorm() > 0.0)
        axis.normalize();
    const double theta = angleDeg / 180.0 * kPi;
    const Eigen::Vector3d v = axis * std::sin(theta / 2.0);
    // Unit quaternion for angleDeg about the axis, in Eigen's constructor order w, x, y, z; 90
    // degrees about (0, 1, 0) gives (cos 45, 0, sin 45, 0).
    const Eigen::Quaterniond q(std::cos(theta / 2.0), v.x(), v.y(), v.z());
    // The pivot sits in the world at eye + qc * pivot. Once qc becomes qc * q it would sit at eye
    // + qc * q * pivot, so the eye is first shifted by qc * (pivot - q * pivot), using the old qc,
    // to keep the two equal.
    eye += qc * (pivot - q * pivot);
    qc = qc * q;
    // Renormalizing stops rounding from many small turns from pulling qc off unit length, which
    // would scale the rotation in the model-view matrix.
    if (qc.squaredNorm() > 0.0)
        qc.normalize();
    modelViewDirty = true;
}

void MyCamera::resetCamera()
{
    eye = Eigen::Vector3d(0.0, 0.0, 100.0);
    qc = Eigen::Quaterniond::Identity();
    anchor = Eigen::Vector3d(0.0, 0.0, -100.0);
    modelViewDirty = true;
}

void MyCamera::savePose()
{
    savedEye = eye;
    savedQc = qc;
    savedAnchor = anchor;
    savedParallelPlane = parallelPlane;
    hasSavedPose = true;
}

void MyCamera::restorePose()
{
    if (!hasSavedPose)
        return;
    eye = savedEye;
    qc = savedQc;
    anchor = savedAnchor;
    parallelPlane = savedParallelPlane;
    modelViewDirty = true;
    // The projection is marked stale as well, because the restored parallel-plane fraction feeds
    // the parallel scale.
    projDirty = true;
}

void MyCamera::setAnchor(double d) { anchor = Eigen::Vector3d(0.0, 0.0, -d); }

void MyCamera::setAnchor(const double* a) { anchor = Eigen::Vector3d(a[0], a[1], a[2]); }

// --- intrinsics and projection ---

void MyCamera::setDefaultIntrinsics(int w, int h, bool automatic)
{
    // Common body of setAutoMode and setFixedResolutionMode, which differ only in autoMode. It
    // resets fov and the pixel size, so values from an earlier setFOV or setCameraParameters are
    // dropped.
    autoMode = automatic;
    fov = kDefaultFov;
    intr.sx = kDefaultPixelSize;
    intr.sy = kDefaultPixelSize;
    intr.width = w;
    intr.height = h;
    centrePrincipalPoint();
    intr.f = focalFromFov(h, intr.sy, fov);
    projDirty = true;
}

void MyCamera::centrePrincipalPoint()
{
    // Centre of the image when pixels count from the centre of the top-left pixel: 512 pixels give
    // 255.5, and 513 give exactly 256.
    intr.cx = (intr.width - 1) * 0.5;
    intr.cy = (intr.height - 1) * 0.5;
}

void MyCamera::setAutoMode(int w, int h)
{
    if (validSize(w, h, "setAutoMode"))
        setDefaultIntrinsics(w, h, true);
}

void MyCamera::setFixedResolutionMode(int w, int h)
{
    if (validSize(w, h, "setFixedResolutionMode"))
        setDefaultIntrinsics(w, h, false);
}

void MyCamera::setResolution(int w, int h)
{
    if (!validSize(w, h, "setResolution"))
        return;
    intr.width = w;
    intr.height = h;
    centrePrincipalPoint();
    // f follows the new height with fov and sy held, so the vertical angle of view is kept as the
    // image grows or shrinks.
    intr.f = focalFromFov(h, intr.sy, fov);
    projDirty = true;
}

void MyCamera::setFOV(double deg)
{
    // Written as a negated range so that NaN, which fails both comparisons, is rejected along with
    // out-of-range values.
    if (!(deg > 0.0 && deg < 180.0)) {
        LOG << QStringLiteral("MyCamera::setFOV: field of view %1 degrees is outside (0, 180); the camera is unchanged")
                   .arg(deg);
        return;
    }
    fov = deg;
    centrePrincipalPoint();
    intr.f = focalFromFov(intr.height, intr.sy, fov);
    projDirty = true;
}

void MyCamera::setCameraParameters(int w, int h, double fx, double fy, double cx, double cy)
{
    if (!validSize(w, h, "setCameraParameters"))
        return;
    if (!(fx > 0.0 && fy > 0.0 && isFinite(fx) && isFinite(fy) && isFinite(cx) && isFinite(cy))) {
        LOG << QStringLiteral("MyCamera::setCameraParameters: focal lengths (%1, %2) must be positive and the "
                              "principal point (%3, %4) finite; the camera is unchanged")
                   .arg(fx)
                   .arg(fy)
                   .arg(cx)
                   .arg(cy);
        return;
    }
    autoMode = false;
    intr.width = w;
    intr.height = h;
    // For example, fx = 600 and fy = 500 store sx = 0.025 and sy = 0.03, so f / sx and f / sy give
    // back 600 and 500 pixels; fov is not recomputed.
    intr.f = kPixelIntrinsicsFocal;
    intr.sx = kPixelIntrinsicsFocal / fx;
    intr.sy = kPixelIntrinsicsFocal / fy;
    intr.cx = cx;
    intr.cy = cy;
    projDirty = true;
}

void MyCamera::setCameraParameters(int w, int h, double f, double sx, double sy, double cx, double cy)
{
    if (!validSize(w, h, "setCameraParameters"))
        return;
    if (!(f > 0.0 && sx > 0.0 && sy > 0.0 && isFinite(f) && isFinite(sx) && isFinite(sy) && isFinite(cx) &&
            isFinite(cy))) {
        LOG << QStringLiteral("MyCamera::setCameraParameters: focal length %1 and pixel sizes (%2, %3) must be "
                              "positive and the principal point (%4, %5) finite; the camera is unchanged")
                   .arg(f)
                   .arg(sx)
                   .arg(sy)
                   .arg(cx)
                   .arg(cy);
        return;
    }
    autoMode = false;
    intr.width = w;
    intr.height = h;
    intr.f = f;
    intr.sx = sx;
    intr.sy = sy;
    intr.cx = cx;
    intr.cy = cy;
    projDirty = true;
}

void MyCamera::setClips(double n, double f)
{
    // The comparisons also reject NaN, and isFinite keeps an infinite far clip out. Together they
    // keep farClip - nearClip positive, which setAbsPosOfParallelPlane divides by.
    if (!(n > 0.0 && f > n && isFinite(f))) {
        LOG << QStringLiteral("MyCamera::setClips: clip distances %1 and %2 are not 0 < near < far; the camera is "
                              "unchanged")
                   .arg(n)
                   .arg(f);
        return;
    }
    nearClip = n;
    farClip = f;
    projDirty = true;
}

void MyCamera::setProjectionMode(int m)
{
    if (m != 0 && m != 1)
        return;
    projective = m == 0;
    projDirty = true;
}

void MyCamera::setPosOfParallelPlane(double p)
{
    // NaN fails both comparisons and would pass through a plain clamp.
    parallelPlane = p > 0.0 ? std::min(p, 1.0) : 0.0;
    // In perspective mode the matrices do not use the fraction, so it is only stored; switching to
    // parallel marks the projection stale through setProjectionMode.
    if (!projective)
        projDirty = true;
}

void MyCamera::setAbsPosOfParallelPlane(double depth)
{
    // With the default clips 0.5 and 10000, a depth of 5000.25 gives 4999.75 / 9999.5 = 0.5.
    setPosOfParallelPlane((depth - nearClip) / (farClip - nearClip));
}

// --- queries ---

double MyCamera::scale() const
{
    // Perspective mode uses scale 1, so there the focus-plane corners are the sensor rectangle
    // itself.
    return projective ? 1.0 : camera::parallelScale(intr, nearClip, farClip, parallelPlane);
}

void MyCamera::updateProjection() const
{
    if (!projDirty)
        return;
    // The same s sizes both the parallel matrix and the focus-plane corners, so the two stay
    // consistent.
    const double s = scale();
    projMatrix = projective ? camera::perspectiveMatrix(intr, nearClip, farClip)
                            : camera::parallelMatrix(intr, nearClip, farClip, s);
    const camera::SensorRect r = camera::sensorRect(intr);
    const float l = float(s * r.left);
    const float rt = float(s * r.right);
    const float b = float(s * r.bottom);
    const float t = float(s * r.top);
    // The corners lie at -s * f on z because the camera looks along its negative z axis; with the
    // perspective defaults they sit about 4.78 in front of the eye.
    const float z = float(-s * intr.f);
    const float corners[12] = {l, b, z, rt, b, z, rt, t, z, l, t, z};
    std::copy(corners, corners + 12, focusPlane);
    projDirty = false;
}

void MyCamera::updateModelView() const
{
    if (!modelViewDirty)
        return;
    // Built from qc and eye only, so changing the anchor never needs a rebuild.
    modelView = camera::modelViewMatrix(qc, eye);
    modelViewDirty = false;
}

Eigen::Matrix4d MyCamera::getCameraMatrix() const
{
    updateProjection();
    updateModelView();
    // The projection is applied after the model-view, so a world point goes through the camera
    // frame on its way to clip coordinates.
    return projMatrix * modelView;
}

const double* MyCamera::getProjMatrix() const
{
    updateProjection();
    // The pointer refers to the mutable cached matrix, so the next rebuild overwrites what it
    // points to.
    return projMatrix.data();
}

const double* MyCamera::getModelViewMatrix() const
{
    updateModelView();
    return modelView.data();
}

const float* MyCamera::getFocusPlane() const
{
    updateProjection();
    return focusPlane;
}

double MyCamera::getFPWidth() const
{
    updateProjection();
    // Corners 0 and 1 are bottom-left and bottom-right, and corners 1 and 2 are bottom-right and
    // top-right, so these two distances are the plane's width and height.
    const Eigen::Vector3f a(focusPlane[0], focusPlane[1], focusPlane[2]);
    const Eigen::Vector3f b(focusPlane[3], focusPlane[4], focusPlane[5]);
    return (b - a).norm();
}

double MyCamera::getFPHeight() const
{
    updateProjection();
    const Eigen::Vector3f b(focusPlane[3], focusPlane[4], focusPlane[5]);
    const Eigen::Vector3f c(focusPlane[6], focusPlane[7], focusPlane[8]);
    return (c - b).norm();
}

double MyCamera::getFPDepth() const
{
    updateProjection();
    // The same value as the corners' -z, kept in double rather than in the floats of focusPlane.
    return scale() * intr.f;
}

void MyCamera::getPointofPixel(int x, int y, double* out, double depth) const
{
    // Computed from intr, the mode and scale() directly rather than from the cached matrices, so
    // no update call is needed first.
    const Eigen::Vector3d p = camera::pointOfPixel(intr, projective, scale(), x, y, depth);
    out[0] = p.x();
    out[1] = p.y();
    out[2] = p.z();
}

double MyCamera::getDistanceToPoint(const double* p) const
{
    // The conjugate of the unit orientation takes the world offset from the eye into the camera
    // frame. A point 100 mm straight ahead gives local z = -100 and a result of 100; points behind
    // the eye give negative values.
    const Eigen::Vector3d local = qc.conjugate() * (Eigen::Vector3d(p[0], p[1], p[2]) - eye);
    return -local.z();
}

void MyCamera::getZYXEuler(double* out) const
{
    // Eigen may return a different triple than was passed to setZYXEuler for the same rotation, so
    // a round trip keeps the rotation but not necessarily the angles.
    const Eigen::Vector3d a = qc.toRotationMatrix().eulerAngles(2, 1, 0);
    out[0] = a[0];
    out[1] = a[1];
    out[2] = a[2];
}
