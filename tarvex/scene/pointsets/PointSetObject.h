#pragma once

#include "scene/model/VisibleSceneObject.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class GLContextWnd;
class RigidTransformObject;
class AxisFrameObject;
struct kdNode;

// Base of every item drawn from vertices (meshes, point clouds, polylines, icospheres, axis
// frames, manipulators, robot models), type "PointSet": the vertex data, the pose with its
// bodies and transform node, and the kd-tree, bounds and text export.
//
// Vertex storage: one interleaved float array; each vertex is getStride() floats, attribute i
// taking getAttribSize(i) floats from getAttribOffset(i) on. Attribute 0 is always the
// position (x, y, z) in model coordinates (millimetres). The array has room for capacity
// (getPreserved()) vertices when that is non-zero, else for exactly getNumOfPoints().
//
// Frames: vertices, bounds, gravity centre and kd-tree queries are in model coordinates. The
// pose (orientation q, position p) maps model to the parent frame: the world, or the global
// frame of the attached RigidTransformObject. getModelMatrix() = T·P (T the node's global
// pose, P the own pose), rebuilt lazily.
//
// Signals (the views keep their GPU copies with them); `buffer` is a bit mask,
// 1 vertex array, 2 index array:
//  - polyDataModified(buffer): the array(s) were replaced or reallocated;
//  - polyDataUpdated(buffer, start, byteSize): byteSize bytes at byte offset start of an
//    array of unchanged size were overwritten (byteSize 0: the whole array);
//  - poseChanged(): the pose or the attached transform node changed. Pose setters never
//    emit modified.
//
// Ownership: the object owns its arrays, its kd-tree and its bodies (deleted with it); it
// does not own its transform node, its frame or its reference object.
//
// Threads: GUI thread only, apart from construction on a loader thread before hand-over.
// getModelMatrix() writes the cached matrix; it is not a read-only call.
class TARVEX_EXPORT PointSetObject : public VisibleSceneObject
{
    Q_OBJECT
public:
    // Material colour := entry (id mod 11) of the default colour table.
    explicit PointSetObject(QObject* parent = nullptr);
    // Detaches the transform node without emitting poseChanged (the object is going away),
    // then frees arrays, bodies and kd-tree.
    ~PointSetObject() override;

    // ---- virtual operations, in slot order (after SceneObject::serialize) ----

    // Text export: asks for a ".txt" file (starting at "last_directory"/name)
    // and writes it with exportWorldPoints. Cancel writes nothing.
    void serialize() override;
    // Draws the item into `view` for render pass `pass` (0 opaque, 1 translucent, 2 slice
    // views). The base draws nothing; the kinds draw through scene/model/ItemDrawing.h.
    virtual void render(GLContextWnd* view, int pass);
    // A new object of the same kind holding copies of the data (see copyTo); the caller
    // owns it. The base clones into a plain PointSetObject.
    virtual PointSetObject* clone();
    // World box (xmin, xmax, ymin, ymax, zmin, zmax) around the 8 model-box corners mapped by
    // the pose (composed with the transform node); bodies not included. False, and bounds
    // untouched, when the set has no points.
    virtual bool getBoundsInWorld(double* bounds);
    // Replaces the first points.cols() floats of every vertex with the rows of `points`
    // (model coordinates), recomputes bounds and gravity centre and emits
    // polyDataUpdated(1, 0, 0). Throws std::exception "pts does not match PointSetObject",
    // changing nothing, when the rows differ from getNumOfPoints(), or the columns are fewer
    // than 3 or more than the stride. The kd-tree is kept (call buildKDTree again).
    virtual void updatePointData(const Eigen::MatrixXd& points);

    // ---- vertex data; no signal, no change ----

    const float* getData() const { return data.get(); }
    unsigned getDataSizeInBytes() const;
    const unsigned* getIndice() const { return indice.get(); }
    unsigned getIndiceSizeInBytes() const { return numOfIndice * 4u; }
    unsigned getNumOfPoints() const { return numOfPoints; }
    unsigned getNumOfIndice() const { return numOfIndice; }
    unsigned getNumOfPrimitives() const { return numOfPrimitives; }
    unsigned getPreserved() const { return preserved; }
    int getStride() const;
    int getStrideInBytes() const { return getStride() * 4; }
    int getNumOfAttrib() const { return int(attributes.size()); }
    int getAttribSize(int i) const { return attributes[size_t(i)]; }
    int getAttribOffset(int i) const;
    int getAttribOffsetInByte(int i) const { return getAttribOffset(i) * 4; }
    std::vector<int> getAttributs() const { return attributes; }
    // Copies attribute i of vertex `vertex` to out; the caller keeps both in range.
    void getAttributeValue(unsigned vertex, int i, float* out) const;
    // Model-space position of vertex i; false (xyz untouched) when i >= getNumOfPoints().
    bool getPoint(unsigned i, double* xyz) const;
    void getEigenPoints(Eigen::Matrix<double, Eigen::Dynamic, 3>& out) const;
    // Model box: xmin, xmax, ymin, ymax, zmin, zmax (mins 2147483647, maxima -2147483648
    // while no point was added).
    const double* getBounds() const { return bounds; }
    const double* getGravityCenter() const { return gravityCenter; }
    float getOpacity() const { return opacity; }
    bool getScalarColor() const { return scalarColor; }
    bool isSelected() const { return selected; }

    // ---- vertex setters ----

    // Emit modified without comparing.
    void setOpacity(float o);
    void setScalarColorOnOff(bool on);
    // Emits modified only when the value changes.
    void setSelected(bool on);
    // Appends one vertex: the values fill it from its first float on (position first), the
    // rest of the vertex is 0. At most stride values are copied; extra values are ignored.
    // Refused (nothing changes, a log line) when the attribute table is empty or fewer than
    // three values are given. Grows the capacity to 2n + 1 when full and then emits
    // polyDataModified(1), else polyDataUpdated(1, n·stride·4, stride·4). Widens bounds,
    // updates the gravity centre; the kd-tree is kept (its indices stay valid).
    void addPoint(const std::vector<double>& values);
    void addPoint(double x, double y, double z);
    // Overwrites the position of vertex i; emits polyDataUpdated(1, i·stride·4, stride·4).
    // Ignored when i is out of range. Bounds, centre and kd-tree are left as they were.
    void updatePoint(unsigned i, double* xyz);
    // Removes vertex i keeping the allocated size (capacity becomes n when it was 0). Emits
    // modified when i was the last vertex, else polyDataUpdated for the moved tail. Ignored
    // when i is out of range. Drops the kd-tree (the set shrank).
    void deletePoint(unsigned i);
    // Moves the vertices so that the gravity centre becomes the model origin; emits
    // polyDataModified(1). The pose is unchanged.
    void centeralized();

    // ---- pose: every setter marks the matrix out of date and emits
    // poseChanged() (no comparison, never modified) ----

    // Stored unchanged (not normalised).
    void setqo(const Eigen::Quaterniond& q);
    // Note the argument order w first; normalised when the norm is above 0.
    void setqo(double w, double x, double y, double z);
    void setPos(const Eigen::Vector3d& p);
    void setPos(double x, double y, double z);
    void setPos(const double* p);
    // Orientation from the rotation nearest to the upper-left 3x3 (orthonormalised first, so
    // a uniformly scaled rotation keeps its exact rotation; the scale is dropped), position
    // from the fourth column.
    void setMatrix(const Eigen::Matrix4d& m);
    // 16 doubles in row-major order (row r, column c at m[4r + c]).
    void setMatrix(const double* m);
    // Orientation := q (not normalised), position := t.
    void setFixedFrame(const Eigen::Quaterniond& q, const Eigen::Vector3d& t);
    void clearFixedFrame();
    // Remembers the pose; no signal, the matrix stays valid.
    void savePose();
    // Restores the saved pose; before any savePose that is the construction pose (identity
    // orientation, position 0).
    void restorePose();
    const Eigen::Quaterniond& getqo() const { return qo; }
    const Eigen::Vector3d& getPos() const { return pos; }
    // Column-major 4x4, model to world; rebuilt here when out of date.
    const Eigen::Matrix4d& getModelMatrix();

    // ---- transform node ----

    // Nothing when t is the current node. Otherwise disconnects the old node, connects t's
    // destroyed -> transformDetached and modified -> transformChanged, marks the matrix out
    // of date and emits poseChanged(). Null detaches.
    void setTransformObject(RigidTransformObject* t);
    RigidTransformObject* getTfObject() const { return tfObject; }

    // ---- frame and drag flag (no signal) ----

    void setFrame(AxisFrameObject* f) { frame = f; }
    AxisFrameObject* getFrame() const { return frame; }
    void setFreeDrag(bool on) { freeDrag = on; }
    bool freeToDrag() const { return freeDrag; }

    // ---- bodies: owned, walked in ascending byte-wise name order ----

    const std::map<std::string, PointSetObject*>& getBodies() const { return bodies; }
    bool isLeaf() const { return bodies.empty(); }
    PointSetObject* getRefObj() const { return refObj; }
    PointSetObject* getTopObj();
    bool isRenderBodies() const { return renderBodies; }
    // Calls f on this item and every item below it, depth-first pre-order, bodies in
    // ascending name order. f may not change the tree.
    void transerseObjectTree(std::function<void(PointSetObject*)> f);

    // ---- kd-tree, bounds and text export ----

    // Frees the existing tree and builds one over vertices 0..n-1 (none for an empty set or
    // a set without a position attribute).
    // The tree is not kept in step with later vertex changes; it is dropped when the vertex
    // array is replaced wholesale or shrinks.
    void buildKDTree();
    bool hasKDTree() const { return kdRoot != nullptr; }
    // Nearest vertex to q (model coordinates): returns its index, writes its position to
    // nearest[0..2] and the squared distance to dist. Ties: the vertex evaluated first wins.
    // Throws std::exception "no kd-tree" (outputs untouched) when there is no tree.
    unsigned findNNPoint(const double* q, double* nearest, double& dist);
    // The n nearest vertices as (index, squared distance), always sorted by ascending
    // distance, ties in search order (also when the set has fewer than n vertices: then all
    // of them); returns the index of the first pair. Throws std::exception "no kd-tree or
    // incorrect n" when there is no tree or n <= 0. Allocates nothing but `result` (and a
    // scratch buffer when n > 64). Searches do not write to the tree.
    unsigned findNNPoint(const double* q, int n, std::vector<std::pair<unsigned, double>>& result);
    // Box around the world boxes of the direct bodies that have one; false (bounds untouched)
    // when none has.
    bool getBodyBoundsInWorld(double* bounds);
    // The 8 model-box corners, 24 doubles (x, y, z each): (x0,y0,z0) (x1,y0,z0) (x1,y0,z1)
    // (x0,y0,z1), then the same four at y1, where x0/x1 are bounds[0]/bounds[1] and so on.
    void calBBXInModel(double* corners) const;
    // Writes every vertex's world position as "x y z\n" (%g-like, 6 significant digits, '.'
    // as decimal point whatever the process locale) to `path`, replacing it only with a whole
    // new file. Returns false and writes one log line when the file cannot be written; an
    // earlier file then stays as it was.
    bool exportWorldPoints(const QString& path);

signals:
    void polyDataModified(int buffer);
    void polyDataUpdated(int buffer, unsigned start = 0, unsigned byteSize = 0);
    void poseChanged();

public slots:
    // The transform node's global pose changed: matrix out of date, poseChanged().
    void transformChanged();
    // The transform node is being destroyed: forget it, matrix out of date, poseChanged().
    void transformDetached();

protected:
    // Enters b under its name, becomes its Qt parent and reference object. Throws
    // std::exception "cannot add other object's part" when b already has a reference object,
    // "already have the same name" when the name is taken; nothing changes before a throw.
    void addBody(PointSetObject* b);
    // Deletes every body; no signal.
    void clearBodies();

    // The copy every kind's clone() makes into a freshly constructed object.
    void copyTo(PointSetObject* target);

    void buildModelMatrix();

    // For the kinds' setters. Takes ownership of `vertices` (new float[], room for
    // max(capacity, count) vertices of the current stride; may be null when that is 0),
    // frees the old array, drops the kd-tree, recomputes bounds and gravity centre from the
    // first `count` vertices. Emits nothing: the caller emits polyDataModified.
    void replaceVertexArray(float* vertices, unsigned count, unsigned capacity = 0);
    // Takes ownership of `indices` (new unsigned[], may be null when count is 0).
    void replaceIndexArray(unsigned* indices, unsigned count);
    // Bounds and gravity centre from the first numOfPoints positions.
    void recomputeBounds();

    // kd-tree. createKDTree builds a detached subtree for `indices` (reordered
    // in place); destroyKDTree frees the point set's tree.
    kdNode* createKDTree(std::vector<unsigned>& indices, int axis);
    void destroyKDTree();

    // Fields in the order the plug-in layout expects; do not reorder.
    double bounds[6] = {2147483647., -2147483648., 2147483647., -2147483648., 2147483647., -2147483648.};
    double gravityCenter[3] = {0, 0, 0};
    uint32_t numOfPoints = 0;
    uint32_t numOfIndice = 0;
    uint32_t numOfPrimitives = 0;
    uint32_t preserved = 0;
    std::vector<int> attributes;
    std::unique_ptr<float[]> data;
    std::unique_ptr<uint32_t[]> indice;
    Eigen::Quaterniond qo = Eigen::Quaterniond::Identity();
    Eigen::Vector3d pos = Eigen::Vector3d::Zero();
    Eigen::Matrix4d modelMatrix = Eigen::Matrix4d::Identity();
    bool selected = false;
    bool matrixOutOfDate = true;
    Eigen::Quaterniond savedQo = Eigen::Quaterniond::Identity();
    Eigen::Vector3d savedPos = Eigen::Vector3d::Zero();
    float opacity = 1.f;
    bool scalarColor = false;
    RigidTransformObject* tfObject = nullptr;
    PointSetObject* refObj = nullptr;
    kdNode* kdRoot = nullptr;
    std::map<std::string, PointSetObject*> bodies;
    bool renderBodies = false;
    AxisFrameObject* frame = nullptr;
    bool freeDrag = true;
};
