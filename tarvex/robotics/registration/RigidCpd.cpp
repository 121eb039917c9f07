#include "robotics/registration/RigidCpd.h"

#include "log/Log.h"
#include "robotics/registration/PoseRegistration.h"
#include "scene/pointsets/PointSetObject.h"

#include <Eigen/Geometry>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

namespace registration {

double rigidCpdInitialSigma2(const Eigen::Matrix3Xd& X, const Eigen::Matrix3Xd& Y)
{
    // Σ_mn |y_n − x_m|² = M·Σ|x_m − x̄|² + N·Σ|y_n − ȳ|² + N·M·|x̄ − ȳ|², without the N·M loop
    // and without the cancellation of raw sums of squares far from the origin.
    const double n = double(X.cols()), m = double(Y.cols());
    const Eigen::Vector3d xMean = X.rowwise().mean(), yMean = Y.rowwise().mean();
    const double sx = (X.colwise() - xMean).squaredNorm();
    const double sy = (Y.colwise() - yMean).squaredNorm();
    return (m * sx + n * sy + n * m * (xMean - yMean).squaredNorm()) / (3.0 * n * m);
}

bool rigidCpdIteration(const Eigen::Matrix3Xd& X, const Eigen::Matrix3Xd& Y, double w, const Eigen::Matrix3d& R,
    const Eigen::Vector3d& t, double s, double sigma2, RigidCpdStep& out)
{
    const Eigen::Index N = X.cols(), M = Y.cols();
    const double c = std::pow(2.0 * M_PI * sigma2, 1.5) * w / (1.0 - w) * double(N) / double(M);
    const double k = -1.0 / (2.0 * sigma2);
    const Eigen::Matrix3Xd Z = ((s * R) * X).colwise() + t;

    out.P1 = Eigen::VectorXd::Zero(N);
    out.Pt1 = Eigen::VectorXd::Zero(M);
    out.Np = 0;
    Eigen::Matrix3Xd PX = Eigen::Matrix3Xd::Zero(3, M); // column n: Σ_m P(m, n)·x_m
    std::vector<double> g(static_cast<size_t>(N));
    for (Eigen::Index n = 0; n < M; ++n) {
        const Eigen::Vector3d y = Y.col(n);
        double sum = 0;
        for (Eigen::Index m = 0; m < N; ++m) {
            g[size_t(m)] = std::exp(k * (y - Z.col(m)).squaredNorm());
            sum += g[size_t(m)];
        }
        const double d = c + sum;
        // With w = 0 a point beyond every Gaussian's reach has d = 0 and P = 0/0: it is
        // explained by nothing, so it adds nothing.
        if (!(d > 0) || !std::isfinite(d))
            continue;
        const double inv = 1.0 / d;
        Eigen::Vector3d px = Eigen::Vector3d::Zero();
        for (Eigen::Index m = 0; m < N; ++m) {
            const double p = g[size_t(m)] * inv;
            out.P1[m] += p;
            px += p * X.col(m);
        }
        PX.col(n) = px;
        out.Pt1[n] = sum * inv;
        out.Np += sum * inv;
    }
    if (!(out.Np > 0))
        return false;

    const Eigen::Vector3d muY = Y * out.Pt1 / out.Np;
    const Eigen::Vector3d muX = X * out.P1 / out.Np;
    // A = Σ_mn P(m, n)·(y_n − μ_y)(x_m − μ_x)ᵀ = Σ_n (y_n − μ_y)(PX_n − (Pᵀ·1)_n·μ_x)ᵀ
    const Eigen::Matrix3Xd Yc = Y.colwise() - muY;
    const Eigen::Matrix3d A = Yc * (PX - muX * out.Pt1.transpose()).transpose();
    const Eigen::Matrix3d Rn = properRotation(A);
    const double trace = A.cwiseProduct(Rn).sum(); // trace(Aᵀ·R)
    const double spreadX = (X.colwise() - muX).colwise().squaredNorm().dot(out.P1);
    const double spreadY = Yc.colwise().squaredNorm().dot(out.Pt1);
    out.R = Rn;
    out.s = trace / spreadX;
    out.t = muY - out.s * Rn * muX;
    out.sigma2 = (spreadY - out.s * trace) / (3.0 * out.Np);
    return Rn.allFinite() && out.t.allFinite() && std::isfinite(out.s) && std::isfinite(out.sigma2);
}

double pointSpread(const Eigen::Matrix3Xd& P)
{
    if (P.cols() == 0)
        return 0.0;
    const Eigen::Vector3d mean = P.rowwise().mean();
    return std::sqrt((P.colwise() - mean).colwise().squaredNorm().mean());
}

bool hasUsableSpread(const Eigen::Matrix3Xd& P)
{
    const double extent = P.cols() > 0 ? P.colwise().norm().maxCoeff() : 0.0;
    return pointSpread(P) > kMinimumRelativeSpread * extent;
}

} // namespace registration

namespace {

Eigen::Matrix3Xd pointsOf(const PointSetObject* object, const Eigen::Matrix4d& M)
{
    const unsigned n = object->getNumOfPoints();
    const float* data = object->getData();
    const int stride = object->getStride();
    Eigen::Matrix3Xd P(3, n);
    for (unsigned i = 0; i < n; ++i) {
        const float* v = data + size_t(i) * size_t(stride);
        P.col(i) = M.topLeftCorner<3, 3>() * Eigen::Vector3d(v[0], v[1], v[2]) + M.topRightCorner<3, 1>();
    }
    return P;
}

double rmsToNearest(PointSetObject* target, const Eigen::Matrix3Xd& Z)
{
    double sum = 0;
    for (Eigen::Index i = 0; i < Z.cols(); ++i) {
        const double q[3] = {Z(0, i), Z(1, i), Z(2, i)};
        double c[3], d2 = 0;
        target->findNNPoint(q, c, d2);
        sum += d2;
    }
    return std::sqrt(sum / double(Z.cols()));
}

// Sets the source's world pose to `world`. With a transform node attached the model matrix is
// node·own, so the own pose is node⁻¹·world.
void setWorldPose(PointSetObject* source, const Eigen::Matrix4d& world)
{
    if (!world.allFinite())
        return;
    if (!source->getTfObject()) {
        source->setMatrix(world);
        return;
    }
    Eigen::Matrix4d own = Eigen::Matrix4d::Identity();
    own.topLeftCorner<3, 3>() = source->getqo().normalized().toRotationMatrix();
    own.topRightCorner<3, 1>() = source->getPos();
    const Eigen::Matrix4d node = source->getModelMatrix() * inverseT(own);
    source->setMatrix(inverseT(node) * world);
}

// An empty set passes: it has its own outcome (no iteration, or the target's "no kd-tree").
bool spreadOut(const Eigen::Matrix3Xd& points) { return points.cols() == 0 || registration::hasUsableSpread(points); }

} // namespace

double rigid_cpd(PointSetObject* source, PointSetObject* target, double w, double tolerance, int maxIterations,
    Eigen::Matrix4d& T, double& scale)
{
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    double s = 1.0;
    scale = s;
    const Eigen::Matrix4d MT = target->getModelMatrix();
    const Eigen::Matrix4d Mrel = inverseT(MT) * source->getModelMatrix();
    const Eigen::Matrix3Xd X = pointsOf(source, Mrel);
    // A coordinate that is not finite would send the kd-tree build and search astray.
    if (!X.allFinite() || !registration::finiteVertices(target)) {
        T = Mrel;
        return std::numeric_limits<double>::quiet_NaN();
    }
    // Points that all sit at one place (up to the rounding of their float storage) fix no
    // rotation or scale: the scale step divides by their rounding noise and flings the source
    // away. Judged on the stored coordinates, where that rounding happens.
    const Eigen::Matrix3Xd storedTarget = pointsOf(target, Eigen::Matrix4d::Identity());
    const char* degenerate = !spreadOut(pointsOf(source, Eigen::Matrix4d::Identity())) ? "source"
                             : !spreadOut(storedTarget)                                ? "target"
                                                                                       : nullptr;
    if (degenerate) {
        tarvex::log::write(QStringLiteral("Rigid CPD refused: the %1 points all lie at one place; "
                                          "the source's pose is unchanged.")
                               .arg(QString::fromLatin1(degenerate)));
        T = Mrel;
        return std::numeric_limits<double>::quiet_NaN();
    }
    target->buildKDTree();
    double rms = 0.0;
    bool moved = false;
    if (X.cols() > 0) {
        rms = rmsToNearest(target, X);
        const Eigen::Matrix3Xd& Y = storedTarget;
        double sigma2 = registration::rigidCpdInitialSigma2(X, Y);
        registration::RigidCpdStep step;
        for (int it = 0; it < maxIterations && rms > tolerance; ++it) {
            // Collapsed Gaussians would make the next E step divide by zero.
            if (!(sigma2 > 10 * DBL_EPSILON))
                break;
            if (!registration::rigidCpdIteration(X, Y, w, R, t, s, sigma2, step))
                break;
            R = step.R;
            t = step.t;
            s = step.s;
            sigma2 = step.sigma2;
            scale = s;
            moved = true;
            rms = rmsToNearest(target, ((s * R) * X).colwise() + t);
        }
    }
    Eigen::Matrix4d H = Eigen::Matrix4d::Identity();
    H.topLeftCorner<3, 3>() = R;
    H.topRightCorner<3, 1>() = t;
    Eigen::Matrix4d scaledRel = Mrel;
    scaledRel.topRightCorner<3, 1>() *= s;
    T = H * scaledRel;
    // Without an accepted iteration M_T·T is the old pose; leave it exactly as it was.
    if (moved)
        setWorldPose(source, MT * T);
    return rms;
}
