#pragma once

#include "scene/pointsets/PointSetObject.h"
#include "scene/widgets/TargetPoseReceiver.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class AxisFrameObject;
class LoadMonitor;
class JointTransformObject;
class RigidTransformObject;
struct RobotModel;

// Inertial data of one link as the URDF file gives it (kg, m, rad, kg m^2), all 0 at first.
struct LinkInertial
{
    double mass = 0;
    double origin[3] = {0, 0, 0}; // centre of mass
    double rpy[3] = {0, 0, 0};    // orientation of the inertial frame
    double ixx = 0, ixy = 0, ixz = 0, iyy = 0, iyz = 0, izz = 0;
};

// An articulated robot as one scene object (type "MultiBody"): a point set without vertices
// whose bodies are one MeshObject per link (named after the link) and one AxisFrameObject per
// joint (named "<joint>-frame"). Behind them a tree of transform nodes places every link:
//   base node (follows the robot's own model matrix) -> base link body;
//   for a joint J from P to C: C's link origin node (parent: the node P's body follows; local
//   pose: J's origin offset) -> J (local pose: the motion) -> C's body and J's frame body.
// Setting a joint value therefore moves everything below it.
//
// Chain order: links breadth first from the base link, children in the order of their joint
// elements; movable joint i (revolute or prismatic, in that order) is joint variable i.
// getDoFs() is the number of movable joints reached from the base, so every array and index
// form covers exactly the listed joints; index forms ignore an index outside [0, DoFs).
//
// Units: link poses in millimetres, revolute values in radians, prismatic values in
// millimetres; inertial records as read. The kinematic model of setTargetPose is in metres;
// prismatic values are converted at its entry and exit.
//
// Ownership: the robot owns its bodies, nodes, joints, inertial records and model; never the
// tool. Threads: built on a loader thread, used on the GUI thread after hand-over.
class TARVEX_EXPORT MultiBodyObject : public PointSetObject, public TargetPoseReceiver
{
    Q_OBJECT
public:
    using Hierarchy = std::map<std::string, std::pair<std::string, std::vector<std::string>>>;
    using Connections = std::map<std::string, std::pair<std::string, std::string>>;

    explicit MultiBodyObject(QObject* parent = nullptr);
    ~MultiBodyObject() override;

    // Draws every body in name order when visible.
    void render(GLContextWnd* view, int pass) override;
    // Always null: a robot is never cloned.
    PointSetObject* clone() override;
    // The world bounds over all bodies.
    bool getBoundsInWorld(double* bounds) override;

    // ---- structure ----
    int getDoFs() const { return dofs; }
    PointSetObject* getBaseLink() const { return baseLink; }
    PointSetObject* getFlange() const { return flange; }
    PointSetObject* getTool() const { return tool; }
    RigidTransformObject* getBaseTransform() const { return baseNode; }
    AxisFrameObject* getFlangeFrame() const { return flangeFrame; }
    PointSetObject* getLink(const char* name) const;
    JointTransformObject* getJoint(const char* name) const;
    // The first joint, in name order, from link `parent` to link `child`; null if none.
    JointTransformObject* getJoint(const char* parent, const char* child) const;
    // (parent body, child body) of the joint; (null, null) for an unknown joint.
    std::pair<PointSetObject*, PointSetObject*> getLinkPair(const char* joint) const;
    const std::vector<std::string>& getLinkNames() const { return linkNames; }
    const std::vector<std::string>& getJointNames() const { return jointNames; }
    const std::vector<std::string>& getJointVarNames() const { return jointVarNames; }
    const std::map<std::string, RigidTransformObject*>& getLinkTfs() const { return linkTfs; }
    const std::map<std::string, JointTransformObject*>& getJointTfs() const { return jointTfs; }
    const Hierarchy& getHierarchy() const { return hierarchy; }
    const Connections& getJointConnections() const { return jointConnections; }
    const std::map<std::string, LinkInertial*>& getInertials() const { return inertials; }
    // Movable joint i; null outside [0, DoFs).
    JointTransformObject* getJointVariable(int i) const;
    const RobotModel* getRobotModel() const { return robotModel.get(); }

    // ---- joint values (each through the joint's clamp) ----
    // Writes the DoFs values in chain order.
    void getJointVariable(double* values) const;
    // Sets the DoFs values, then emits modified once.
    void setJointVariable(const double* values);
    // Movable joint i (ignored outside [0, DoFs)), then modified.
    void setJointVariable(int i, double x);
    // The joint of that name (any kind), then modified; an unknown name sets nothing.
    void setJointVariable(const char* name, double x);
    // Each named joint in key order, then modified once; unknown names are passed over.
    void setJointVariable(std::map<std::string, double>& values);
    // Every movable joint to 0 (clamped), then modified.
    void goHome();
    void saveJointPositions();
    void restoreJointPositions();

    // ---- poses ----
    // Global pose of the node the link body follows: R row-major 3x3, t in mm. An unknown
    // name writes nothing.
    void getLinkPoseInWorld(const char* link, double* R, double* t) const;
    // Inverse kinematics with the robot JSON model: T the end pose in the robot's model frame
    // (mm). Nothing changes without a model, with a model of another dof, when the solve
    // fails or when it yields anything non-finite. A revolute solution outside a joint's
    // limits takes its 2 pi equivalent inside them when there is one.
    void setTargetPose(const Eigen::Matrix4d& T) override;

    // ---- interaction, tool, flange, frames ----
    // Drag of one link from the saved joint values: p the picked point, d the drag since
    // the press, world mm.
    void moveJoint(PointSetObject* link, const double* p, const double* d);
    void setTool(PointSetObject* tool);
    void setFlange(const char* name);
    void showFrames(bool on);

    // ---- loading and removal ----
    // Builds the robot from a URDF file; see UrdfReader.cpp. Returns false after one log line
    // when the file is refused; the robot is then left empty. Called once on a new robot.
    bool loadURDFFile(const char* path);
    // The same, reporting progress to the loader (may be null).
    bool loadURDFFile(const char* path, LoadMonitor* monitor);
    // Reads a robot JSON model and makes it this robot's model. A file that cannot be used
    // gives one log line and keeps the previous model; nothing is thrown.
    bool loadRobotJsonFile(const char* path);
    // Removes the joint's child link (and everything below), then the joint with its frame.
    void removeJoint(const char* name);
    // Removes the link, its subtree, their joints and frames, and every table entry naming
    // them; the removed bodies are deleted. The base link cannot be removed this way.
    void removeLink(const char* name);

protected slots:
    void OnToolDestroyed();

protected:
    // Chain order, name lists, movable joints, flange, flange frame and "dynamics.txt".
    void parseLinkandJointNameInOrder();

private:
    void followOwnPose();
    void removeBody(const std::string& name);
    void collectSubtree(const std::string& link, std::vector<std::string>& links, std::set<std::string>& seen) const;

    std::map<std::string, LinkInertial*> inertials;
    std::map<std::string, RigidTransformObject*> linkTfs;
    std::map<std::string, JointTransformObject*> jointTfs;
    Hierarchy hierarchy;
    Connections jointConnections;
    int dofs = 0;
    std::vector<JointTransformObject*> movableJoints;
    RigidTransformObject* baseNode = nullptr;
    AxisFrameObject* flangeFrame = nullptr;
    PointSetObject* flange = nullptr;
    PointSetObject* baseLink = nullptr;
    PointSetObject* tool = nullptr;
    std::vector<std::string> jointNames;
    std::vector<std::string> linkNames;
    std::vector<std::string> jointVarNames;
    std::unique_ptr<RobotModel> robotModel;
    std::vector<double> savedJointValues;
};

// A MultiBodyObject of type "Serial Robot"; adds nothing.
class TARVEX_EXPORT SerialRobot : public MultiBodyObject
{
    Q_OBJECT
public:
    explicit SerialRobot(QObject* parent = nullptr);
};
