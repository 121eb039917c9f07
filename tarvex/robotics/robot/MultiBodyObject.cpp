/*
 * A robot scene object made of link bodies connected by joint transform nodes, whose own pose is
 * copied into a base node. Joint values are read and written through movableJoints (dofs of them);
 * each joint clamps its own value, and every setter emits modified once. setTargetPose solves
 * inverse kinematics on the loaded RobotModel in metres and writes the converted result back, and
 * moveJoint turns a drag into a step of one joint. The tool hangs under the flange's transform
 * node. removeLink cuts out a link's subtree together with its joints, frames and inertials, and
 * keeps saved values paired with their joints.
 */
#include "robotics/robot/MultiBodyObject.h"

#include "log/Log.h"
#include "robotics/kinematics/InverseKinematics.h"
#include "robotics/kinematics/RobotModel.h"
#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/RobotJson.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

namespace {

const double kPi = std::acos(-1.0);

Eigen::Quaterniond globalRotation(RigidTransformObject* node)
{
    // Global quaternions are stored x y z w; Eigen's constructor takes w first.
    const double* q = node->getGlobalQ();
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

// The 2 pi equivalent of a wrapped revolute value that lies inside [lower, upper] and is
// nearest the joint's current value; the value itself when none lies inside.
double equivalentInsideLimits(double wrapped, double lower, double upper, double current)
{
    // The negated test also sends NaN limits here. A range of 1e6 or more counts as unbounded.
    if (!(upper - lower < 1e6)) // an unbounded range: nothing to choose from
        return wrapped;
    const double twoPi = 2 * kPi;
    double best = wrapped;
    double bestDistance = std::numeric_limits<double>::infinity();
    // Every k for which wrapped + 2πk can lie in [lower, upper]. Example: wrapped 3.0, lower −2π,
    // upper 2π and current −3 give k ∈ {−1, 0}, that is −3.283 and 3.0; −3.283 is nearer −3 and
    // wins.
    const double kLow = std::ceil((lower - wrapped) / twoPi);
    const double kHigh = std::floor((upper - wrapped) / twoPi);
    for (double k = kLow; k <= kHigh; k += 1) {
        const double v = wrapped + k * twoPi;
        // This recheck catches values that ceil or floor let slightly past a limit through
        // rounding.
        if (v < lower || v > upper)
            continue;
        const double distance = std::abs(v - current);
        // With a strict comparison, a tie keeps the candidate with the smaller k.
        if (distance < bestDistance) {
            best = v;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

MultiBodyObject::MultiBodyObject(QObject* parent)
    : PointSetObject(parent)
{
    type = "MultiBody";
    renderBodies = true;
    // baseNode is a QObject child of the robot, so Qt deletes it together with the robot.
    baseNode = new RigidTransformObject(this);
    // A direct connection updates the base node inside the poseChanged emit, before the emit
    // returns.
    connect(this, &PointSetObject::poseChanged, this, &MultiBodyObject::followOwnPose, Qt::DirectConnection);
}

MultiBodyObject::~MultiBodyObject()
{
    if (tool)
        disconnect(tool, &QObject::destroyed, this, &MultiBodyObject::OnToolDestroyed);
    // The link-transform, inertial and joint maps hold raw pointers that the robot deletes here.
    for (auto& entry : linkTfs)
        delete entry.second;
    linkTfs.clear();
    for (auto& entry : inertials)
        delete entry.second;
    inertials.clear();
    for (auto& entry : jointTfs)
        delete entry.second;
    jointTfs.clear();
    movableJoints.clear();
    robotModel.reset();
}

void MultiBodyObject::followOwnPose() { baseNode->setMatrix(getModelMatrix()); }

void MultiBodyObject::render(GLContextWnd* view, int pass)
{
    if (!isVisible())
        return;
    for (auto& entry : bodies)
        entry.second->render(view, pass);
}

// A robot cannot be cloned: callers always get nullptr.
PointSetObject* MultiBodyObject::clone() { return nullptr; }

bool MultiBodyObject::getBoundsInWorld(double* b) { return getBodyBoundsInWorld(b); }

PointSetObject* MultiBodyObject::getLink(const char* name) const
{
    if (!name)
        return nullptr;
    auto it = bodies.find(name);
    return it == bodies.end() ? nullptr : it->second;
}

JointTransformObject* MultiBodyObject::getJoint(const char* name) const
{
    if (!name)
        return nullptr;
    auto it = jointTfs.find(name);
    return it == jointTfs.end() ? nullptr : it->second;
}

JointTransformObject* MultiBodyObject::getJoint(const char* parent, const char* child) const
{
    if (!parent || !child)
        return nullptr;
    // jointConnections maps a joint name to (parent link, child link); the first match in name
    // order is returned.
    for (const auto& entry : jointConnections) {
        if (entry.second.first == parent && entry.second.second == child)
            return getJoint(entry.first.c_str());
    }
    return nullptr;
}

std::pair<PointSetObject*, PointSetObject*> MultiBodyObject::getLinkPair(const char* joint) const
{
    if (!joint)
        return {nullptr, nullptr};
    auto it = jointConnections.find(joint);
    if (it == jointConnections.end())
        return {nullptr, nullptr};
    return {getLink(it->second.first.c_str()), getLink(it->second.second.c_str())};
}

JointTransformObject* MultiBodyObject::getJointVariable(int i) const
{
    if (i < 0 || i >= dofs)
        return nullptr;
    return movableJoints[size_t(i)];
}

void MultiBodyObject::getJointVariable(double* values) const
{
    // values must have room for dofs entries; they are filled in movableJoints order.
    for (int i = 0; i < dofs; ++i)
        values[i] = movableJoints[size_t(i)]->getJointVar();
}

void MultiBodyObject::setJointVariable(const double* values)
{
    // Reads dofs entries. A NaN entry leaves its joint unchanged; modified is emitted once, after
    // all joints are set.
    for (int i = 0; i < dofs; ++i)
        movableJoints[size_t(i)]->setJointParameter(values[i]);
    emit modified();
}

void MultiBodyObject::setJointVariable(int i, double x)
{
    if (i < 0 || i >= dofs)
        return;
    movableJoints[size_t(i)]->setJointParameter(x);
    emit modified();
}

void MultiBodyObject::setJointVariable(const char* name, double x)
{
    JointTransformObject* joint = getJoint(name);
    if (!joint)
        return;
    joint->setJointParameter(x);
    emit modified();
}

void MultiBodyObject::setJointVariable(std::map<std::string, double>& values)
{
    // Names that match no joint are skipped, and modified is emitted even when no name matched.
    for (const auto& entry : values) {
        if (JointTransformObject* joint = getJoint(entry.first.c_str()))
            joint->setJointParameter(entry.second);
    }
    emit modified();
}

void MultiBodyObject::goHome()
{
    // 0 is clamped into each joint's limits, so a joint whose lower limit is above 0 goes to that
    // lower limit.
    for (JointTransformObject* joint : movableJoints)
        joint->setJointParameter(0);
    emit modified();
}

void MultiBodyObject::saveJointPositions()
{
    savedJointValues.assign(size_t(dofs), 0.0);
    getJointVariable(savedJointValues.data());
}

void MultiBodyObject::restoreJointPositions()
{
    // resize instead of assign: if dofs grew since the last save, the new joints get 0; if it
    // shrank, the extra values are dropped.
    savedJointValues.resize(size_t(dofs), 0.0);
    setJointVariable(savedJointValues.data());
}

void MultiBodyObject::getLinkPoseInWorld(const char* link, double* R, double* t) const
{
    PointSetObject* body = getLink(link);
    if (!body)
        return;
    RigidTransformObject* node = body->getTfObject();
    if (!node)
        return;
    const Eigen::Matrix3d rotation = globalRotation(node).toRotationMatrix();
    // R is written row-major (R[3i+j] = row i, column j) and t in scene units; nothing is written
    // if the link or its node is missing.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            R[3 * i + j] = rotation(i, j);
    const double* p = node->getGlobalXYZ();
    std::copy(p, p + 3, t);
}

void MultiBodyObject::setTargetPose(const Eigen::Matrix4d& T)
{
    // This needs a loaded model with exactly dofs joints and at least one joint; otherwise nothing
    // happens.
    if (!robotModel || robotModel->jointCount() != dofs || dofs == 0)
        return;
    Eigen::Matrix4d target = T;
    // Only the translation is converted from millimetres to metres; the rotation part is unitless.
    target.block<3, 1>(0, 3) /= 1000.0;

    // The model is in metres: sliding joints go in and come out converted from and to mm.
    Eigen::VectorXd q0(dofs);
    std::vector<bool> sliding(static_cast<size_t>(dofs));
    for (int i = 0; i < dofs; ++i) {
        JointTransformObject* joint = movableJoints[size_t(i)];
        sliding[size_t(i)] = qobject_cast<PrismaticJointObject*>(joint) != nullptr;
        // The solver starts from the current joint values, converted the same way.
        q0(i) = joint->getJointVar() / (sliding[size_t(i)] ? 1000.0 : 1.0);
    }
    Eigen::VectorXd q;
    double success = 0;
    kin::solveInverseKinematics(*robotModel, target, q0, kin::IkTolerance(), q, success);
    // If the solver fails or returns a result of the wrong size or with non-finite values, the
    // joints are left unchanged.
    if (success == 0 || q.size() != dofs || !q.allFinite())
        return;

    std::vector<double> values(static_cast<size_t>(dofs));
    for (int i = 0; i < dofs; ++i) {
        JointTransformObject* joint = movableJoints[size_t(i)];
        if (sliding[size_t(i)])
            values[size_t(i)] = q(i) * 1000.0;
        else if (qobject_cast<RevoluteJointObject*>(joint))
            values[size_t(i)] =
                equivalentInsideLimits(q(i), joint->getLowerValue(), joint->getUpperValue(), joint->getJointVar());
        else
            values[size_t(i)] = q(i);
    }
    setJointVariable(values.data());
}

void MultiBodyObject::moveJoint(PointSetObject* link, const double* p, const double* d)
{
    if (!link || !p || !d || link == baseLink)
        return;
    // Restoring first measures each drag from the saved pose, so calls with a growing d replace
    // one another instead of adding up.
    restoreJointPositions();
    RigidTransformObject* node = link->getTfObject();
    if (!node)
        return;
    const double* o = node->getGlobalXYZ();
    const Eigen::Matrix3d R = globalRotation(node).normalized().toRotationMatrix();
    const Eigen::Vector3d drag(d[0], d[1], d[2]);
    double v = 0;
    if (auto* revolute = qobject_cast<RevoluteJointObject*>(node)) {
        const double* a = revolute->getAxis();
        const Eigen::Vector3d aw = R * Eigen::Vector3d(a[0], a[1], a[2]);
        Eigen::Vector3d n(p[0] - o[0], p[1] - o[1], p[2] - o[2]);
        if (n.squaredNorm() > 0)
            n.normalize();
        // Only the part of the drag perpendicular to both the lever and the axis turns the joint.
        // Example: aw = (0,0,1), n = (1,0,0) and drag = (0,50,0) give 50/100 = 0.5 rad.
        v = revolute->getJointVar() + aw.dot(n.cross(drag)) / 100.0;
    } else if (auto* prismatic = qobject_cast<PrismaticJointObject*>(node)) {
        const double* a = prismatic->getAxis();
        // For a prismatic joint the drag is projected on the world axis, with no scaling.
        v = prismatic->getJointVar() + (R * Eigen::Vector3d(a[0], a[1], a[2])).dot(drag);
    } else {
        return;
    }
    // The joint is looked up by its node's name; a name that is not in jointTfs changes nothing.
    setJointVariable(node->getName(), v);
}

void MultiBodyObject::setTool(PointSetObject* p)
{
    // The robot refuses itself, its current tool, and any object whose reference object is this
    // robot.
    if (p && p->getRefObj() == this)
        return;
    if (p == this || p == tool)
        return;
    auto nodeOf = [](PointSetObject* object) {
        // An object without a transform node gets a new one, which that object owns.
        if (!object->getTfObject())
            object->setTransformObject(new RigidTransformObject(object));
        return object->getTfObject();
    };
    if (tool) {
        disconnect(tool, &QObject::destroyed, this, &MultiBodyObject::OnToolDestroyed);
        // The old tool's node is moved to the root, so it no longer follows the flange.
        nodeOf(tool)->setParentTransform(nullptr);
    }
    tool = p;
    if (tool) {
        connect(tool, &QObject::destroyed, this, &MultiBodyObject::OnToolDestroyed);
        RigidTransformObject* node = nodeOf(tool);
        if (flange && flange->getTfObject())
            node->setParentTransform(flange->getTfObject());
    }
    emit modified();
}

void MultiBodyObject::OnToolDestroyed()
{
    tool = nullptr;
    emit modified();
}

void MultiBodyObject::setFlange(const char* name)
{
    PointSetObject* body = getLink(name);
    if (!body)
        return;
    flange = body;
    // flangeFrame is not changed here.
    emit modified();
}

void MultiBodyObject::showFrames(bool on)
{
    transerseObjectTree([on](PointSetObject* object) {
        if (auto* frame = qobject_cast<AxisFrameObject*>(object))
            frame->setVisibility(on);
    });
}

bool MultiBodyObject::loadRobotJsonFile(const char* path)
{
    try {
        // robotModel is replaced only after readRobotModel returns, so a throw leaves the old
        // model in place.
        auto model = std::make_unique<RobotModel>(readRobotModel(path));
        robotModel = std::move(model);
        return true;
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Cannot read robot model \"%1\": %2; the robot keeps its previous model")
                   .arg(QString::fromLocal8Bit(path ? path : ""), QString::fromLocal8Bit(e.what()));
    }
    return false;
}

// ---- removal ----

void MultiBodyObject::collectSubtree(
    const std::string& link, std::vector<std::string>& links, std::set<std::string>& seen) const
{
    // The seen set stops a link from being collected twice, so a damaged hierarchy cannot make the
    // recursion run forever.
    if (!seen.insert(link).second)
        return;
    links.push_back(link);
    auto it = hierarchy.find(link);
    if (it == hierarchy.end())
        return;
    for (const std::string& child : it->second.second)
        collectSubtree(child, links, seen);
}

void MultiBodyObject::removeBody(const std::string& name)
{
    auto it = bodies.find(name);
    if (it == bodies.end())
        return;
    PointSetObject* body = it->second;
    bodies.erase(it);
    delete body;
}

void MultiBodyObject::removeJoint(const char* name)
{
    if (!name)
        return;
    auto it = jointConnections.find(name);
    if (it == jointConnections.end())
        return;
    const std::string child = it->second.second;
    // The child's subtree contains the joint, since joints leading into removed links are also
    // removed.
    removeLink(child.c_str()); // also takes the joint that leads to the child
}

void MultiBodyObject::removeLink(const char* name)
{
    if (!name || !getLink(name))
        return;
    if (getLink(name) == baseLink) {
        LOG << QStringLiteral("The base link \"%1\" of robot %2 cannot be removed").arg(name, getName());
        return;
    }
    std::vector<std::string> links;
    std::set<std::string> seen;
    collectSubtree(name, links, seen);

    // Joints leading into the removed links, and those leaving them (already below).
    std::set<std::string> joints;
    for (const auto& entry : jointConnections) {
        // A joint is removed if either of its ends is a removed link.
        if (seen.count(entry.second.second) || seen.count(entry.second.first))
            joints.insert(entry.first);
    }
    const bool flangeGoes = flange && seen.count(flange->getName());
    // The tool is detached first, while the flange's node still exists.
    if (flangeGoes && tool)
        setTool(nullptr);

    // Movable joints and saved values keep their pairing.
    std::vector<JointTransformObject*> keptMovable;
    std::vector<double> keptSaved;
    for (size_t i = 0; i < movableJoints.size(); ++i) {
        if (joints.count(movableJoints[i]->getName()))
            continue;
        keptMovable.push_back(movableJoints[i]);
        // If savedJointValues is shorter than movableJoints, the kept list stays shorter too, and
        // a later restore pads it with 0.
        if (i < savedJointValues.size())
            keptSaved.push_back(savedJointValues[i]);
    }
    movableJoints = keptMovable;
    savedJointValues = keptSaved;
    dofs = int(movableJoints.size());

    for (const std::string& joint : joints) {
        // Joint frames are bodies named after the joint plus "-frame"; flangeFrame is cleared
        // before its body is deleted.
        if (flangeFrame && std::string(flangeFrame->getName()) == joint + "-frame")
            flangeFrame = nullptr;
        removeBody(joint + "-frame");
        auto jt = jointTfs.find(joint);
        if (jt != jointTfs.end()) {
            delete jt->second;
            jointTfs.erase(jt);
        }
        jointConnections.erase(joint);
        jointNames.erase(std::remove(jointNames.begin(), jointNames.end(), joint), jointNames.end());
        jointVarNames.erase(std::remove(jointVarNames.begin(), jointVarNames.end(), joint), jointVarNames.end());
    }
    for (const std::string& link : links) {
        removeBody(link);
        auto lt = linkTfs.find(link);
        if (lt != linkTfs.end()) {
            delete lt->second;
            linkTfs.erase(lt);
        }
        auto in = inertials.find(link);
        if (in != inertials.end()) {
            delete in->second;
            inertials.erase(in);
        }
        linkNames.erase(std::remove(linkNames.begin(), linkNames.end(), link), linkNames.end());
    }
    // The removed link leaves its parent's child list; its subtree's entries go with it.
    for (auto& entry : hierarchy) {
        auto& children = entry.second.second;
        // Removed names also leave the child lists of the links that remain.
        children.erase(
            std::remove_if(children.begin(), children.end(), [&](const std::string& c) { return seen.count(c) > 0; }),
            children.end());
    }
    for (const std::string& link : links)
        hierarchy.erase(link);

    if (flangeGoes) {
        // The last link of the chain order that is still there becomes the flange.
        flange = baseLink;
        if (baseLink) {
            std::vector<std::string> queue {baseLink->getName()};
            std::set<std::string> visited {queue.front()};
            for (size_t i = 0; i < queue.size(); ++i) {
                auto it = hierarchy.find(queue[i]);
                if (it == hierarchy.end())
                    continue;
                for (const std::string& child : it->second.second)
                    if (visited.insert(child).second)
                        queue.push_back(child);
            }
            // The queue holds at least the base, so back() is always valid here.
            if (PointSetObject* last = getLink(queue.back().c_str()))
                flange = last;
        }
        flangeFrame = nullptr;
        for (auto& entry : bodies) {
            auto* frame = qobject_cast<AxisFrameObject*>(entry.second);
            // As when the chain is loaded, the last axis frame on the new flange's node becomes
            // flangeFrame.
            if (frame && flange && frame->getAttachedTransform() == flange->getTfObject())
                flangeFrame = frame;
        }
    }
    emit modified();
}

SerialRobot::SerialRobot(QObject* parent)
    : MultiBodyObject(parent)
{
    type = "Serial Robot";
}
