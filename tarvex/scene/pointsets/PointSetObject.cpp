/*
 * Keeps the interleaved float vertex array, optional index array, pose and body tree shared by the
 * point-set kinds, together with bounds and gravity centre. The attribute table lists float counts
 * per attribute; the stride is their sum, and position is read as the first three floats of each
 * vertex. Edits emit polyDataUpdated with a byte offset and size into the array, or
 * polyDataModified when it was reallocated or rewritten. Deleting a vertex or replacing the array
 * destroys the kd-tree, which buildKDTree must rebuild before findNNPoint. The model matrix is
 * built lazily from orientation, position and an optional transform node; composedPose gives the
 * world box the same rotation and translation.
 */
#include "scene/pointsets/PointSetObject.h"

#include "log/Log.h"
#include "scene/math/KdTree.h"
#include "scene/math/QuaternionMath.h"
#include "scene/model/FileDialogs.h"
#include "scene/model/FileReplacement.h"
#include "scene/transforms/RigidTransformObject.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <stdexcept>

namespace {

const float kDefaultColors[11][3] = {
    {0.1f, 0.7f, 0.9f},
    {0.5f, 0.1f, 0.9f},
    {0.5f, 0.7f, 0.1f},
    {0.6f, 0.2f, 0.8f},
    {0.f, 0.f, 1.f},
    {1.f, 1.f, 1.f},
    {1.f, 1.f, 0.f},
    {1.f, 0.f, 1.f},
    {1.f, 0.f, 0.f},
    {0.f, 1.f, 1.f},
    {0.f, 1.f, 0.f},
};

// Minimum slots start high and maximum slots low, so the first widen sets both ends; with no
// points min stays above max.
const double kInitialBounds[6] = {2147483647., -2147483648., 2147483647., -2147483648., 2147483647., -2147483648.};

// Grows the box [xmin, xmax, ymin, ymax, zmin, zmax] to include one point.
void widen(double* bounds, double x, double y, double z)
{
    bounds[0] = std::min(bounds[0], x);
    bounds[1] = std::max(bounds[1], x);
    bounds[2] = std::min(bounds[2], y);
    bounds[3] = std::max(bounds[3], y);
    bounds[4] = std::min(bounds[4], z);
    bounds[5] = std::max(bounds[5], z);
}

// The rotation of q when it is not zero (a stored pose need not be normalised; a matrix from
// a non-unit quaternion would scale and shear).
Eigen::Matrix3d rotationOf(Eigen::Quaterniond q)
{
    if (q.squaredNorm() > 0)
        q.normalize();
    return q.toRotationMatrix();
}

} // namespace

PointSetObject::PointSetObject(QObject* parent)
    : VisibleSceneObject(parent)
{
    type = "PointSet";
    // Consecutive ids cycle through the eleven default colours.
    const float* c = kDefaultColors[getId() % 11];
    setMaterialColor(c[0], c[1], c[2]);
}

PointSetObject::~PointSetObject()
{
    // Not setTransformObject(nullptr): poseChanged from a half-destroyed object would reach
    // receivers that may call back into the parts of it already gone.
    if (tfObject) {
        // Drops both connections made in setTransformObject so no slot runs on this object during
        // destruction.
        disconnect(tfObject, nullptr, this, nullptr);
        tfObject = nullptr;
    }
    // The kd-tree is destroyed last, after the arrays it was built from.
    data.reset();
    indice.reset();
    clearBodies();
    destroyKDTree();
}

// ---------------------------------------------------------------------------------------
// Virtual operations

PointSetObject* PointSetObject::clone()
{
    auto* copy = new PointSetObject;
    copyTo(copy);
    return copy;
}

// ---------------------------------------------------------------------------------------
// Vertex data

unsigned PointSetObject::getDataSizeInBytes() const
{
    // Bytes of the whole allocation, not only the used vertices: 10 points of stride 6 without
    // reserved capacity give 10·6·4 = 240.
    return (preserved ? preserved : numOfPoints) * unsigned(getStride()) * 4u;
}

int PointSetObject::getStride() const
{
    int s = 0;
    for (int a : attributes)
        s += a;
    return s;
}

// Sum of the sizes before attribute i: table [3, 3, 3] gives offset 6 for i = 2.
int PointSetObject::getAttribOffset(int i) const
{
    int s = 0;
    for (int k = 0; k < i; ++k)
        s += attributes[size_t(k)];
    return s;
}

void PointSetObject::getAttributeValue(unsigned vertex, int i, float* out) const
{
    // No range check; the caller keeps vertex below the allocated count and i inside the table.
    const float* src = data.get() + size_t(vertex) * size_t(getStride()) + size_t(getAttribOffset(i));
    std::copy(src, src + getAttribSize(i), out);
}

bool PointSetObject::getPoint(unsigned i, double* xyz) const
{
    // Out-of-range indices leave xyz untouched and report false.
    if (i >= numOfPoints)
        return false;
    const float* p = data.get() + size_t(i) * size_t(getStride());
    xyz[0] = p[0];
    xyz[1] = p[1];
    xyz[2] = p[2];
    return true;
}

void PointSetObject::getEigenPoints(Eigen::Matrix<double, Eigen::Dynamic, 3>& out) const
{
    // One row per used vertex, positions widened to double.
    out.resize(numOfPoints, 3);
    const size_t s = size_t(getStride());
    for (unsigned i = 0; i < numOfPoints; ++i)
        for (int c = 0; c < 3; ++c)
            out(i, c) = data[i * s + size_t(c)];
}

void PointSetObject::setOpacity(float o)
{
    opacity = o;
    emit modified();
}

void PointSetObject::setScalarColorOnOff(bool on)
{
    scalarColor = on;
    emit modified();
}

void PointSetObject::setSelected(bool on)
{
    // Early return keeps repeated selection from redrawing.
    if (selected == on)
        return;
    selected = on;
    emit modified();
}

void PointSetObject::addPoint(const std::vector<double>& values)
{
    // Values beyond the stride are ignored; missing ones leave the rest of the vertex zero.
    const unsigned s = unsigned(getStride());
    // Both would write past the vertex: no table means no room at all, and fewer than three
    // values leave the position undefined.
    if (s < 3 || values.size() < 3) {
        LOG << QStringLiteral("addPoint refused on \"%1\": %2")
                   .arg(QString::fromUtf8(getName()),
                       s < 3 ? QStringLiteral("no attribute table") : QStringLiteral("fewer than 3 values"));
        return;
    }
    const unsigned n = numOfPoints;
    bool reallocated = false;
    // Capacity grows to 2n + 1 (0 → 1, 1 → 3, 3 → 7) so a run of appends reallocates only a
    // logarithmic number of times.
    if (preserved < n + 1) {
        const unsigned capacity = 2 * n + 1;
        float* grown = new float[size_t(capacity) * s];
        if (data)
            std::memcpy(grown, data.get(), size_t(n) * s * sizeof(float));
        data.reset(grown);
        preserved = capacity;
        reallocated = true;
    }
    float* v = data.get() + size_t(n) * s;
    std::fill(v, v + s, 0.f);
    const size_t count = std::min(values.size(), size_t(s));
    for (size_t k = 0; k < count; ++k)
        v[k] = float(values[k]);
    // Running mean: with centre x 2 over 2 points and a new x of 5, the centre becomes (2·2 + 5) /
    // 3 = 3.
    for (int c = 0; c < 3; ++c)
        gravityCenter[c] = (n * gravityCenter[c] + values[size_t(c)]) / (n + 1);
    numOfPoints = n + 1;
    widen(bounds, values[0], values[1], values[2]);
    // A new array must be uploaded whole; otherwise only the new vertex changes, e.g. stride 6 and
    // n = 4 give offset 96 and size 24 bytes.
    if (reallocated)
        emit polyDataModified(1);
    else
        emit polyDataUpdated(1, n * s * 4, s * 4);
}

void PointSetObject::addPoint(double x, double y, double z) { addPoint(std::vector<double> {x, y, z}); }

void PointSetObject::updatePoint(unsigned i, double* xyz)
{
    if (i >= numOfPoints)
        return;
    const unsigned s = unsigned(getStride());
    float* p = data.get() + size_t(i) * s;
    for (int c = 0; c < 3; ++c)
        p[c] = float(xyz[c]);
    emit polyDataUpdated(1, i * s * 4, s * 4);
}

void PointSetObject::deletePoint(unsigned i)
{
    const unsigned n = numOfPoints;
    if (i >= n)
        return;
    // Recording the old count as capacity lets the next addPoint reuse the freed slot without
    // reallocating.
    if (preserved == 0)
        preserved = n;
    numOfPoints = n - 1;
    // The tree holds the index n - 1, which is gone now.
    destroyKDTree();
    // Removing the last vertex moves nothing; only the count drops.
    if (i == n - 1) {
        emit modified();
        return;
    }
    const unsigned s = unsigned(getStride());
    // Shifts the tail one vertex down: i = 1, n = 4, stride 6 moves two vertices and reports
    // offset 24, size 48 bytes.
    std::memmove(data.get() + size_t(i) * s, data.get() + size_t(i + 1) * s, size_t(n - i - 1) * s * sizeof(float));
    emit polyDataUpdated(1, i * s * 4, (n - i - 1) * s * 4);
}

void PointSetObject::updatePointData(const Eigen::MatrixXd& points)
{
    const int s = getStride();
    // Checked before any write, so a mismatched matrix leaves the vertices, bounds and centre as
    // they were.
    if (points.rows() != Eigen::Index(numOfPoints) || points.cols() > s || points.cols() < 3)
        throw std::runtime_error("pts does not match PointSetObject");
    const Eigen::Index cols = points.cols();
    std::copy(kInitialBounds, kInitialBounds + 6, bounds);
    double sum[3] = {0, 0, 0};
    for (unsigned i = 0; i < numOfPoints; ++i) {
        float* v = data.get() + size_t(i) * size_t(s);
        // Only the given columns are written; the remaining attributes of each vertex keep their
        // values.
        for (Eigen::Index c = 0; c < cols; ++c)
            v[c] = float(points(i, c));
        // Bounds and centre come from the double input, not the floats stored.
        widen(bounds, points(i, 0), points(i, 1), points(i, 2));
        for (int c = 0; c < 3; ++c)
            sum[c] += points(i, c);
    }
    if (numOfPoints > 0)
        for (int c = 0; c < 3; ++c)
            gravityCenter[c] = sum[c] / numOfPoints;
    // Offset and size 0 report a change of the whole array.
    emit polyDataUpdated(1, 0, 0);
}

void PointSetObject::centeralized()
{
    const size_t s = size_t(getStride());
    for (unsigned i = 0; i < numOfPoints; ++i) {
        float* v = data.get() + i * s;
        for (int c = 0; c < 3; ++c)
            v[c] = float(v[c] - gravityCenter[c]);
    }
    // Bounds shift by the same centre, so with centre x 10 and bounds x 5..15 they become -5..5.
    for (int c = 0; c < 3; ++c) {
        bounds[2 * c] -= gravityCenter[c];
        bounds[2 * c + 1] -= gravityCenter[c];
        gravityCenter[c] = 0;
    }
    emit polyDataModified(1);
}

void PointSetObject::replaceVertexArray(float* vertices, unsigned count, unsigned capacity)
{
    // The tree indexes the old array, so it goes before that array can be freed.
    destroyKDTree();
    // Handing back the array already held keeps it.
    if (vertices != data.get())
        data.reset(vertices);
    numOfPoints = count;
    preserved = capacity;
    recomputeBounds();
}

void PointSetObject::replaceIndexArray(unsigned* indices, unsigned count)
{
    if (indices != indice.get())
        indice.reset(indices);
    // The count is in indices, three per triangle for meshes.
    numOfIndice = count;
}

void PointSetObject::recomputeBounds()
{
    std::copy(kInitialBounds, kInitialBounds + 6, bounds);
    double sum[3] = {0, 0, 0};
    const size_t s = size_t(getStride());
    for (unsigned i = 0; i < numOfPoints; ++i) {
        const float* v = data.get() + i * s;
        widen(bounds, v[0], v[1], v[2]);
        for (int c = 0; c < 3; ++c)
            sum[c] += v[c];
    }
    for (int c = 0; c < 3; ++c)
        gravityCenter[c] = numOfPoints ? sum[c] / numOfPoints : 0.0;
}

// ---------------------------------------------------------------------------------------
// Pose

void PointSetObject::setqo(const Eigen::Quaterniond& q)
{
    qo = q;
    matrixOutOfDate = true;
    emit poseChanged();
}

// Normalised here, unlike the quaternion overload, which stores q as given.
void PointSetObject::setqo(double w, double x, double y, double z)
{
    Eigen::Quaterniond q(w, x, y, z);
    if (q.squaredNorm() > 0)
        q.normalize();
    setqo(q);
}

void PointSetObject::setPos(const Eigen::Vector3d& p)
{
    pos = p;
    matrixOutOfDate = true;
    emit poseChanged();
}

void PointSetObject::setPos(double x, double y, double z) { setPos(Eigen::Vector3d(x, y, z)); }

void PointSetObject::setPos(const double* p) { setPos(Eigen::Vector3d(p[0], p[1], p[2])); }

void PointSetObject::setMatrix(const Eigen::Matrix4d& m)
{
    // Converting a scaled block directly and normalising afterwards turns 2·Rz(90°) into a
    // 106° turn: the trace formula assumes an orthonormal matrix.
    double q[4];
    // Projecting onto the nearest rotation first drops scale and shear; the quaternion array is
    // ordered x, y, z, w, as the constructor call below reorders it.
    quat::fromRotationMatrix(quat::nearestRotation(m.block<3, 3>(0, 0)), q);
    quat::normalizeIfNonZero(q);
    qo = Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
    // The translation is the last column; the bottom row of m is not read.
    pos = m.block<3, 1>(0, 3);
    matrixOutOfDate = true;
    emit poseChanged();
}

void PointSetObject::setMatrix(const double* m)
{
    Eigen::Matrix4d matrix;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            matrix(r, c) = m[4 * r + c];
    setMatrix(matrix);
}

void PointSetObject::setFixedFrame(const Eigen::Quaterniond& q, const Eigen::Vector3d& t)
{
    // Stored as given, without normalisation.
    qo = q;
    pos = t;
    matrixOutOfDate = true;
    emit poseChanged();
}

void PointSetObject::clearFixedFrame() { setFixedFrame(Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()); }

void PointSetObject::savePose()
{
    savedQo = qo;
    savedPos = pos;
}

// Emits poseChanged; savePose emits nothing.
void PointSetObject::restorePose() { setFixedFrame(savedQo, savedPos); }

const Eigen::Matrix4d& PointSetObject::getModelMatrix()
{
    // Rebuilt only after a pose or transform-node change set the flag.
    if (matrixOutOfDate)
        buildModelMatrix();
    return modelMatrix;
}

namespace {
// The composed pose T·P as a rotation and a translation; the model matrix and the world box
// both come from here so that they always agree.
void composedPose(const Eigen::Quaterniond& q, const Eigen::Vector3d& p, RigidTransformObject* tf,
    Eigen::Matrix3d& rotation, Eigen::Vector3d& translation)
{
    // Without a node the pose alone is the model transform.
    if (!tf) {
        rotation = rotationOf(q);
        translation = p;
        return;
    }
    const double* g = tf->getGlobalQ();
    const double* t = tf->getGlobalXYZ();
    // The node's global rotation is read as x, y, z, w.
    const Eigen::Quaterniond global(g[3], g[0], g[1], g[2]);
    rotation = rotationOf(global * q);
    // T·P: rotation R(g·q), translation R(g)·p + t; e.g. g identity, t (0, 0, 100) and p (1, 0, 0)
    // give (1, 0, 100).
    translation = rotationOf(global) * p + Eigen::Vector3d(t[0], t[1], t[2]);
}
} // namespace

void PointSetObject::buildModelMatrix()
{
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    composedPose(qo, pos, tfObject, rotation, translation);
    modelMatrix.setIdentity();
    modelMatrix.block<3, 3>(0, 0) = rotation;
    modelMatrix.block<3, 1>(0, 3) = translation;
    matrixOutOfDate = false;
}

// ---------------------------------------------------------------------------------------
// Transform node

void PointSetObject::setTransformObject(RigidTransformObject* t)
{
    // Returning on the same node keeps connections from being made twice.
    if (t == tfObject)
        return;
    if (tfObject)
        disconnect(tfObject, nullptr, this, nullptr);
    tfObject = t;
    if (t) {
        // destroyed clears the pointer before it can dangle; modified marks the matrix stale.
        connect(t, &QObject::destroyed, this, &PointSetObject::transformDetached);
        connect(t, &SceneObject::modified, this, &PointSetObject::transformChanged);
    }
    matrixOutOfDate = true;
    emit poseChanged();
}

void PointSetObject::transformChanged()
{
    matrixOutOfDate = true;
    emit poseChanged();
}

void PointSetObject::transformDetached()
{
    // The node is already being destroyed, so there is nothing to disconnect.
    tfObject = nullptr;
    matrixOutOfDate = true;
    emit poseChanged();
}

// ---------------------------------------------------------------------------------------
// Bodies

void PointSetObject::addBody(PointSetObject* b)
{
    // A body has one owner: refObj is set only here, so a second addBody of the same body throws.
    if (b->refObj)
        throw std::runtime_error("cannot add other object's part");
    const std::string key = b->getName();
    if (bodies.count(key))
        throw std::runtime_error("already have the same name");
    // Keyed by the name at this moment; renaming later does not move the entry.
    bodies.emplace(key, b);
    b->setParent(this);
    b->refObj = this;
}

void PointSetObject::clearBodies()
{
    for (auto& entry : bodies) {
        entry.second->setParent(nullptr);
        delete entry.second;
    }
    bodies.clear();
}

PointSetObject* PointSetObject::getTopObj()
{
    PointSetObject* top = this;
    // Follows owners up to the object that no body list holds.
    while (top->refObj)
        top = top->refObj;
    return top;
}

void PointSetObject::transerseObjectTree(std::function<void(PointSetObject*)> f)
{
    std::vector<PointSetObject*> stack {this};
    while (!stack.empty()) {
        PointSetObject* item = stack.back();
        stack.pop_back();
        f(item);
        // Pushed in reverse so the bodies are visited in the map's own order, depth first.
        for (auto it = item->bodies.rbegin(); it != item->bodies.rend(); ++it)
            stack.push_back(it->second);
    }
}

void PointSetObject::copyTo(PointSetObject* target)
{
    // Copying the counts and layout first lets the array sizes below be computed from them.
    VisibleSceneObject::copyTo(target);
    target->numOfPoints = numOfPoints;
    target->numOfIndice = numOfIndice;
    target->numOfPrimitives = numOfPrimitives;
    target->preserved = preserved;
    target->attributes = attributes;
    target->qo = qo;
    target->pos = pos;
    target->modelMatrix = modelMatrix;
    target->matrixOutOfDate = matrixOutOfDate;
    target->opacity = opacity;
    target->scalarColor = scalarColor;
    // Connects the target to the same node and marks its matrix stale, so the copied matrix is
    // rebuilt on first use.
    target->setTransformObject(tfObject);
    std::copy(bounds, bounds + 6, target->bounds);
    std::copy(gravityCenter, gravityCenter + 3, target->gravityCenter);

    // The target's tree (if any) indexes its old array.
    target->destroyKDTree();
    target->data.reset();
    // The whole capacity is copied, so the target can append as far as this object could without
    // reallocating.
    const size_t floats = size_t(preserved ? preserved : numOfPoints) * size_t(getStride());
    if (floats > 0) {
        target->data.reset(new float[floats]);
        std::copy(data.get(), data.get() + floats, target->data.get());
    }
    target->indice.reset();
    if (numOfIndice > 0) {
        target->indice.reset(new uint32_t[numOfIndice]);
        std::copy(indice.get(), indice.get() + numOfIndice, target->indice.get());
    }
    target->renderBodies = renderBodies;
    // Removes whatever bodies the target already had before the clones go in.
    target->clearBodies();
    // Widgets do not clone (they return null): such a body is left out of the copy.
    for (auto& entry : bodies) {
        if (PointSetObject* body = entry.second->clone())
            target->addBody(body);
    }
}

// ---------------------------------------------------------------------------------------
// kd-tree, bounds and text export

void PointSetObject::buildKDTree()
{
    destroyKDTree();
    // No position attribute, no tree.
    if (getStride() < 3)
        return;
    std::vector<unsigned> indices(numOfPoints);
    for (unsigned i = 0; i < numOfPoints; ++i)
        indices[i] = i;
    kdRoot = createKDTree(indices, 0);
}

kdNode* PointSetObject::createKDTree(std::vector<unsigned>& indices, int axis)
{
    // The tree holds vertex indices into the array, which is why any replacement of the array must
    // destroy it first.
    return kdtree::build(data.get(), getStride(), indices, axis);
}

void PointSetObject::destroyKDTree()
{
    kdtree::destroy(kdRoot);
    kdRoot = nullptr;
}

unsigned PointSetObject::findNNPoint(const double* q, double* nearest, double& dist)
{
    // buildKDTree must have run since the last deletion or array replacement.
    if (!kdRoot)
        throw std::runtime_error("no kd-tree");
    const int s = getStride();
    double d2 = 0;
    const unsigned index = kdtree::nearest(kdRoot, data.get(), s, q, d2);
    const float* p = data.get() + size_t(index) * size_t(s);
    nearest[0] = p[0];
    nearest[1] = p[1];
    nearest[2] = p[2];
    // Passes on the value kdtree::nearest reports; the index of the found vertex is returned.
    dist = d2;
    return index;
}

unsigned PointSetObject::findNNPoint(const double* q, int n, std::vector<std::pair<unsigned, double>>& result)
{
    if (!kdRoot || n <= 0)
        throw std::runtime_error("no kd-tree or incorrect n");
    // More pairs than vertices cannot be found; this also keeps the buffer small.
    const int wanted = int(std::min<unsigned>(unsigned(n), numOfPoints));
    kdtree::nearestN(kdRoot, data.get(), getStride(), q, wanted, result);
    return result.front().first;
}

bool PointSetObject::getBoundsInWorld(double* out)
{
    if (numOfPoints == 0)
        return false;
    Eigen::Matrix3d rotation;
    Eigen::Vector3d translation;
    // Computed directly rather than through the cached matrix, with the same result.
    composedPose(qo, pos, tfObject, rotation, translation);
    double corners[24];
    calBBXInModel(corners);
    double box[6];
    std::copy(kInitialBounds, kInitialBounds + 6, box);
    // Transforms the eight model-box corners and takes the axis-aligned box around them, which can
    // be larger than the rotated points need.
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector3d w =
            rotation * Eigen::Vector3d(corners[3 * k], corners[3 * k + 1], corners[3 * k + 2]) + translation;
        widen(box, w.x(), w.y(), w.z());
    }
    std::copy(box, box + 6, out);
    return true;
}

// Union of the world boxes of the direct bodies; bodies without points are skipped, and out is
// untouched when none has any.
bool PointSetObject::getBodyBoundsInWorld(double* out)
{
    bool any = false;
    double box[6];
    for (auto& entry : bodies) {
        double b[6];
        if (!entry.second->getBoundsInWorld(b))
            continue;
        if (!any) {
            std::copy(b, b + 6, box);
            any = true;
            continue;
        }
        for (int c = 0; c < 3; ++c) {
            box[2 * c] = std::min(box[2 * c], b[2 * c]);
            box[2 * c + 1] = std::max(box[2 * c + 1], b[2 * c + 1]);
        }
    }
    if (any)
        std::copy(box, box + 6, out);
    return any;
}

void PointSetObject::calBBXInModel(double* corners) const
{
    // The 24 outputs are eight corners of x, y, z each.
    const double x[2] = {bounds[0], bounds[1]}, y[2] = {bounds[2], bounds[3]}, z[2] = {bounds[4], bounds[5]};
    // (x0,y0,z0) (x1,y0,z0) (x1,y0,z1) (x0,y0,z1), then the same at y1.
    const int xi[4] = {0, 1, 1, 0}, zi[4] = {0, 0, 1, 1};
    for (int yk = 0; yk < 2; ++yk)
        for (int k = 0; k < 4; ++k) {
            double* c = corners + 3 * (4 * yk + k);
            c[0] = x[xi[k]];
            c[1] = y[yk];
            c[2] = z[zi[k]];
        }
}

bool PointSetObject::exportWorldPoints(const QString& path)
{
    // Built in memory and written beside the target, which is replaced only when every byte
    // is on the disk.
    std::ostringstream text;
    // The classic locale: a Qt application adopts the environment's locale, and a German one
    // must still give "2.5".
    text.imbue(std::locale::classic());
    // Each line is one vertex in world coordinates, "x y z".
    const Eigen::Matrix4d& m = getModelMatrix();
    const size_t s = size_t(getStride());
    for (unsigned i = 0; i < numOfPoints; ++i) {
        const float* v = data.get() + i * s;
        const Eigen::Vector4d w = m * Eigen::Vector4d(v[0], v[1], v[2], 1.0);
        text << w[0] << ' ' << w[1] << ' ' << w[2] << '\n';
    }
    const std::string bytes = text.str();
    QString error;
    // On failure the log line adds that the earlier file is kept when one exists at the path.
    if (!replaceFileContents(path, QByteArray::fromStdString(bytes), &error)) {
        LOG << QStringLiteral("Cannot write the points of \"%1\" to \"%2\": %3%4")
                   .arg(QString::fromUtf8(getName()), path, error,
                       QFileInfo(path).isFile() ? QStringLiteral("; the earlier file is kept") : QString());
        return false;
    }
    return true;
}

// The save dialog of the file-dialog table does the writing.
void PointSetObject::serialize() { openFileDialog(fileDialogs().savePointSet, *this, "Saving a point set"); }

// The base kind draws nothing; the kinds below it draw themselves.
void PointSetObject::render(GLContextWnd*, int) { }
