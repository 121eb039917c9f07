// Pose, model matrix, saved pose, transform nodes, bodies and clones.
#include "scene/pointsets/PointSetObject.h"

#include "scene/transforms/RigidTransformObject.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

// Test-only point set with stride 3. It lets tests add and clear bodies and fill arrays directly
// from vectors.
class Assembly : public PointSetObject
{
public:
    explicit Assembly(const char* name = nullptr, QObject* parent = nullptr)
        : PointSetObject(parent)
    {
        if (name)
            setName(name);
        attributes = {3};
    }
    using PointSetObject::addBody;
    using PointSetObject::clearBodies;
    // Creating an Assembly before copyTo keeps the clone's dynamic type, so a cloned body is still
    // an Assembly.
    PointSetObject* clone() override
    {
        auto* c = new Assembly;
        copyTo(c);
        return c;
    }
    void setVertices(const std::vector<float>& v)
    {
        // Exactly v.size() floats, which matches the stride of 3 set in the constructor.
        float* a = new float[v.size()];
        std::copy(v.begin(), v.end(), a);
        replaceVertexArray(a, unsigned(v.size() / 3));
    }
    void setIndices(const std::vector<unsigned>& v)
    {
        unsigned* a = new unsigned[v.size()];
        std::copy(v.begin(), v.end(), a);
        replaceIndexArray(a, unsigned(v.size()));
    }
};

Eigen::Vector3d apply(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) { return (m * p.homogeneous()).head<3>(); }

Eigen::Quaterniond quarterTurnZ() { return Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ())); }

void setNode(RigidTransformObject& node, const Eigen::Vector3d& p, const Eigen::Quaterniond& q)
{
    // setXYZandQ takes the quaternion as x, y, z, w, not Eigen's w-first constructor order.
    node.setXYZandQ(p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w());
}

void expectQuat(const Eigen::Quaterniond& q, double x, double y, double z, double w, double tol = 0)
{
    EXPECT_NEAR(q.x(), x, tol);
    EXPECT_NEAR(q.y(), y, tol);
    EXPECT_NEAR(q.z(), z, tol);
    EXPECT_NEAR(q.w(), w, tol);
}

} // namespace

TEST(PointSetPose, SetqoStoresNormalisedWithWFirst)
{
    PointSetObject p;
    // The arguments are w, x, y, z: (0,1,0,0) stores x = 1, and (2,0,0,0) is scaled to w = 1.
    p.setqo(0, 1, 0, 0);
    expectQuat(p.getqo(), 1, 0, 0, 0);
    p.setqo(2, 0, 0, 0);
    expectQuat(p.getqo(), 0, 0, 0, 1);
    p.setqo(0, 0, 0, 0); // zero stays zero
    expectQuat(p.getqo(), 0, 0, 0, 0);
    // Quaterniond(2,0,0,0) has w = 2, and this overload keeps that length.
    p.setqo(Eigen::Quaterniond(2, 0, 0, 0)); // the Eigen overload stores unchanged
    expectQuat(p.getqo(), 0, 0, 0, 2);
}

TEST(PointSetPose, SetMatrixAgainstKnownRotations)
{
    const double h = std::sqrt(0.5);
    Eigen::Matrix3d rz90;
    rz90 << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    Eigen::Matrix3d rx180;
    rx180 << 1, 0, 0, 0, -1, 0, 0, 0, -1;
    const Eigen::Matrix3d rx60 = Eigen::AngleAxisd(M_PI / 3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    struct Row
    {
        const char* name;
        Eigen::Matrix3d block;
        double x, y, z, w;
    };
    const Row rows[] = {
        {"identity", Eigen::Matrix3d::Identity(), 0, 0, 0, 1},
        {"quarter turn z", rz90, 0, 0, h, h},
        // Regression: converted directly and normalised, 2·Rz(90°) gave a 106° turn.
        {"quarter turn z scaled by 2", 2 * rz90, 0, 0, h, h},
        {"half turn x scaled by 0.5", 0.5 * rx180, 1, 0, 0, 0},
        {"60 degrees about x scaled by 3", 3 * rx60, 0.5, 0, 0, std::sqrt(0.75)},
    };
    for (const Row& r : rows) {
        PointSetObject p;
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.block<3, 3>(0, 0) = r.block;
        m.block<3, 1>(0, 3) = Eigen::Vector3d(1, -2, 3);
        // Only the rotation and translation are read; the model matrix is rebuilt with a bottom
        // row of (0,0,0,1).
        m.row(3) << 7, 7, 7, 7; // not kept
        p.setMatrix(m);
        SCOPED_TRACE(r.name);
        expectQuat(p.getqo(), r.x, r.y, r.z, r.w, 1e-15);
        EXPECT_EQ(p.getPos(), Eigen::Vector3d(1, -2, 3));
        const Eigen::Matrix4d& built = p.getModelMatrix();
        const Eigen::Matrix3d rotation = r.block / std::cbrt(r.block.determinant());
        EXPECT_TRUE(built.topLeftCorner(3, 3).isApprox(rotation, 1e-14));
        EXPECT_EQ(built.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }

    // Row-major doubles: element (r, c) at m[4r + c].
    const double rowMajor[16] = {0, -1, 0, 5, 1, 0, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
    PointSetObject p;
    p.setMatrix(rowMajor);
    expectQuat(p.getqo(), 0, 0, h, h, 1e-15);
    EXPECT_EQ(p.getPos(), Eigen::Vector3d(5, 6, 7));
}

TEST(PointSetPose, EverySetterEmitsPoseChangedOnceAndNeverModified)
{
    PointSetObject p;
    QSignalSpy pose(&p, &PointSetObject::poseChanged);
    QSignalSpy modified(&p, &SceneObject::modified);
    const double xyz[3] = {1, 2, 3};
    // Each setter fires poseChanged once, including setPos with the position it already has.
    const std::vector<std::pair<const char*, std::function<void()>>> calls = {
        {"setqo(q)", [&] { p.setqo(Eigen::Quaterniond::Identity()); }},
        {"setqo(w,x,y,z)", [&] { p.setqo(1, 0, 0, 0); }},
        {"setPos(vector)", [&] { p.setPos(Eigen::Vector3d(1, 2, 3)); }},
        {"setPos(x,y,z) unchanged", [&] { p.setPos(1, 2, 3); }},
        {"setPos(array)", [&] { p.setPos(xyz); }},
        {"setMatrix", [&] { p.setMatrix(Eigen::Matrix4d::Identity()); }},
        {"setFixedFrame", [&] { p.setFixedFrame(quarterTurnZ(), Eigen::Vector3d(4, 5, 6)); }},
        {"clearFixedFrame", [&] { p.clearFixedFrame(); }},
        {"restorePose", [&] { p.restorePose(); }},
    };
    for (const auto& call : calls) {
        pose.clear();
        call.second();
        EXPECT_EQ(pose.count(), 1) << call.first;
    }
    pose.clear();
    p.savePose();
    EXPECT_EQ(pose.count(), 0);
    // modified stays at 0 across all of the setters above, as well as savePose.
    EXPECT_EQ(modified.count(), 0);
}

TEST(PointSetPose, RestoreBeforeAnySaveGivesTheConstructionPose)
{
    PointSetObject p;
    p.setFixedFrame(quarterTurnZ(), Eigen::Vector3d(4, 5, 6));
    // No save has happened yet, so the restore returns the identity pose at the origin.
    p.restorePose();
    expectQuat(p.getqo(), 0, 0, 0, 1);
    EXPECT_EQ(p.getPos(), Eigen::Vector3d::Zero());
    EXPECT_EQ(p.getModelMatrix(), Eigen::Matrix4d::Identity());

    p.setFixedFrame(quarterTurnZ(), Eigen::Vector3d(4, 5, 6));
    p.savePose();
    p.setPos(0, 0, 0);
    p.setqo(0, 1, 0, 0);
    p.restorePose();
    EXPECT_EQ(p.getPos(), Eigen::Vector3d(4, 5, 6));
    EXPECT_TRUE(p.getqo().isApprox(quarterTurnZ(), 1e-15));
}

TEST(PointSetPose, ModelMatrixIsRebuiltLazilyFromThePose)
{
    PointSetObject p;
    EXPECT_EQ(p.getModelMatrix(), Eigen::Matrix4d::Identity());
    p.setPos(1, 2, 3);
    p.setqo(quarterTurnZ());
    // The model x axis goes to world y; the origin goes to the position.
    EXPECT_TRUE(apply(p.getModelMatrix(), Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(1, 3, 3), 1e-15));
    EXPECT_EQ(apply(p.getModelMatrix(), Eigen::Vector3d::Zero()), Eigen::Vector3d(1, 2, 3));
}

TEST(PointSetTransform, FollowsANodeAndAChainWithAMovedParent)
{
    RigidTransformObject node;
    setNode(node, {0, 5, 0}, quarterTurnZ());
    PointSetObject p;
    p.setPos(1, 0, 0);
    QSignalSpy pose(&p, &PointSetObject::poseChanged);
    p.setTransformObject(&node);
    EXPECT_EQ(pose.count(), 1);
    // Own (1,0,0) rotated by the node's quarter turn gives (0,1,0), plus (0,5,0) gives (0,6,0).
    EXPECT_TRUE(apply(p.getModelMatrix(), Eigen::Vector3d::Zero()).isApprox(Eigen::Vector3d(0, 6, 0), 1e-15));

    p.setTransformObject(&node); // the current one: nothing
    EXPECT_EQ(pose.count(), 1);

    // Chain: parent -> node -> point set. Moving the parent reaches the point set through the
    // node's modified.
    RigidTransformObject parent;
    node.setParentTransform(&parent);
    pose.clear();
    setNode(parent, {100, 0, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())));
    EXPECT_GE(pose.count(), 1);
    // parent: x 180° then +100x; node: z 90° then +5y; own: +1x.
    const Eigen::Isometry3d expected =
        (Eigen::Translation3d(100, 0, 0) * Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitX())) *
        (Eigen::Translation3d(0, 5, 0) * quarterTurnZ()) * Eigen::Translation3d(1, 0, 0);
    EXPECT_TRUE(p.getModelMatrix().isApprox(expected.matrix(), 1e-14));
    // The node's result (0,6,0), turned 180° about x, becomes (0,−6,0); shifting by 100 in x gives
    // (100,−6,0).
    EXPECT_TRUE(apply(p.getModelMatrix(), Eigen::Vector3d::Zero()).isApprox(Eigen::Vector3d(100, -6, 0), 1e-14));

    pose.clear();
    p.setTransformObject(nullptr);
    EXPECT_EQ(pose.count(), 1);
    // Once detached, only the own pose (1,0,0) applies, and later node changes no longer reach the
    // point set.
    EXPECT_EQ(apply(p.getModelMatrix(), Eigen::Vector3d::Zero()), Eigen::Vector3d(1, 0, 0));
    setNode(node, {9, 9, 9}, Eigen::Quaterniond::Identity());
    EXPECT_EQ(pose.count(), 1); // disconnected
}

TEST(PointSetTransform, DeletingTheNodeDetachesAndKeepsTheOwnPose)
{
    auto* node = new RigidTransformObject;
    setNode(*node, {0, 5, 0}, quarterTurnZ());
    PointSetObject p;
    p.setPos(1, 0, 0);
    p.setTransformObject(node);
    QSignalSpy pose(&p, &PointSetObject::poseChanged);
    // Deleting the node clears the link and emits one poseChanged; the own pose is kept.
    delete node;
    EXPECT_EQ(pose.count(), 1);
    EXPECT_EQ(p.getTfObject(), nullptr);
    EXPECT_EQ(apply(p.getModelMatrix(), Eigen::Vector3d::Zero()), Eigen::Vector3d(1, 0, 0));
}

TEST(PointSetTransform, DestructorDoesNotSignalFromAHalfDestroyedObject)
{
    // Regression: the destructor detached through setTransformObject, which emitted
    // poseChanged while the derived parts were already gone.
    RigidTransformObject node;
    int poseSignals = 0;
    {
        auto* p = new Assembly("moving");
        p->setTransformObject(&node);
        // Connected only now, so only signals sent during delete are counted.
        QObject::connect(p, &PointSetObject::poseChanged, [&] { ++poseSignals; });
        delete p;
    }
    EXPECT_EQ(poseSignals, 0);
    // The node no longer reaches the deleted item (ASan would report a use after free).
    setNode(node, {1, 1, 1}, Eigen::Quaterniond::Identity());
}

TEST(PointSetBodies, AddBodyRefusesForeignPartsAndTakenNames)
{
    Assembly a("A"), other("other");
    auto* axis = new Assembly("axis");
    a.addBody(axis);
    EXPECT_EQ(axis->getRefObj(), &a);
    EXPECT_EQ(axis->parent(), &a);
    EXPECT_FALSE(a.isLeaf());

    auto* second = new Assembly("axis");
    try {
        // A duplicate name throws and leaves second without a reference object or parent, which is
        // why it is deleted by hand at the end.
        a.addBody(second);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "already have the same name");
    }
    EXPECT_EQ(second->getRefObj(), nullptr);
    EXPECT_EQ(second->parent(), nullptr);
    try {
        // axis already belongs to a, so other refuses it and stays a leaf.
        other.addBody(axis);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "cannot add other object's part");
    }
    EXPECT_TRUE(other.isLeaf());
    EXPECT_EQ(a.getBodies().size(), 1u);

    // Default names count: a nameless body is entered as "PointSet-<id>".
    auto* nameless = new Assembly;
    a.addBody(nameless);
    EXPECT_EQ(a.getBodies().count(std::string("PointSet-") + std::to_string(nameless->getId())), 1u);
    delete second;
}

TEST(PointSetBodies, TraversalIsPreOrderInAscendingNames)
{
    Assembly top("A");
    auto* b = new Assembly("b");
    auto* a = new Assembly("a");
    auto* c = new Assembly("c");
    auto* z = new Assembly("Z"); // byte-wise: upper case before lower case
    top.addBody(b);
    top.addBody(a);
    top.addBody(z);
    a->addBody(c);
    std::vector<std::string> order;
    top.transerseObjectTree([&](PointSetObject* o) { order.push_back(o->getName()); });
    // Pre-order, with siblings in byte order of names: "Z" (0x5A) comes before "a" (0x61), and a's
    // child c comes before b.
    EXPECT_EQ(order, (std::vector<std::string> {"A", "Z", "a", "c", "b"}));
    EXPECT_EQ(c->getTopObj(), &top);
    EXPECT_EQ(top.getTopObj(), &top);
}

TEST(PointSetBodies, ClearBodiesAndTheDestructorDeleteTheWholeTree)
{
    std::vector<std::string> destroyed;
    auto watch = [&](PointSetObject* o) {
        const std::string name = o->getName();
        QObject::connect(o, &QObject::destroyed, [&destroyed, name] { destroyed.push_back(name); });
    };
    auto* top = new Assembly("top");
    auto* a = new Assembly("a");
    auto* b = new Assembly("b");
    top->addBody(a);
    a->addBody(b);
    watch(a);
    watch(b);
    top->clearBodies();
    // A body's own bodies go first, from inside its destructor.
    EXPECT_EQ(destroyed, (std::vector<std::string> {"b", "a"}));
    EXPECT_TRUE(top->isLeaf());

    // After the clear, top can take new bodies; deleting top destroys c as well.
    auto* c = new Assembly("c");
    top->addBody(c);
    watch(c);
    delete top;
    EXPECT_EQ(destroyed, (std::vector<std::string> {"b", "a", "c"}));
}

TEST(PointSetClone, OwnArraysNewBodiesSameNodeNotSelected)
{
    RigidTransformObject node;
    Assembly src("src");
    src.setVertices({0, 0, 0, 1, 2, 3});
    src.setIndices({0, 1});
    src.setFixedFrame(quarterTurnZ(), Eigen::Vector3d(1, 2, 3));
    src.setOpacity(0.5f);
    src.setSelected(true);
    src.setTransformObject(&node);
    src.savePose();
    src.buildKDTree();
    auto* body = new Assembly("body");
    body->setVertices({5, 5, 5});
    src.addBody(body);

    PointSetObject* copy = src.clone();
    EXPECT_STREQ(copy->getName(), "src");
    EXPECT_NE(copy->getId(), src.getId());
    // The vertex and index arrays are separate copies with equal contents.
    EXPECT_NE(copy->getData(), src.getData());
    EXPECT_EQ(
        std::vector<float>(copy->getData(), copy->getData() + 6), std::vector<float>(src.getData(), src.getData() + 6));
    EXPECT_NE(copy->getIndice(), src.getIndice());
    EXPECT_EQ(copy->getNumOfIndice(), 2u);
    EXPECT_EQ(copy->getIndice()[1], 1u);
    EXPECT_EQ(copy->getTfObject(), &node);
    EXPECT_FALSE(copy->isSelected());
    EXPECT_FLOAT_EQ(copy->getOpacity(), 0.5f);
    EXPECT_EQ(copy->getModelMatrix(), src.getModelMatrix());
    // The kd-tree is not copied; the clone must build its own.
    EXPECT_FALSE(copy->hasKDTree());
    ASSERT_EQ(copy->getBodies().size(), 1u);
    PointSetObject* copiedBody = copy->getBodies().at("body");
    EXPECT_NE(copiedBody, body);
    // Bodies are cloned, not shared, and each clone's reference object is the copy.
    EXPECT_EQ(copiedBody->getRefObj(), copy);
    EXPECT_EQ(copiedBody->getData()[0], 5.f);
    delete copy;
    // The source is untouched by the copy's deletion.
    EXPECT_EQ(src.getBodies().at("body"), body);
    EXPECT_EQ(body->getData()[0], 5.f);
}
