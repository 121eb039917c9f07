// The chain order of a loaded robot and its dynamics table "dynamics.txt".

#include "robotics/robot/MultiBodyObject.h"

#include "log/Log.h"
#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/RobotFrames.h"
#include "scene/model/FileReplacement.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <locale>
#include <set>
#include <sstream>

namespace {

// Default stream formatting (6 significant digits), with -0 written as 0.
std::string fields(std::initializer_list<double> values)
{
    // The classic locale keeps a '.' decimal point and no digit grouping, whatever the user's
    // locale is, so the table reads the same everywhere.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    bool first = true;
    for (double v : values) {
        if (!first)
            out << ' ';
        // Adding 0.0 turns -0 into +0 under the default rounding mode, so a value of -0.0 is
        // written as "0".
        out << (v + 0.0);
        first = false;
    }
    return out.str();
}

struct Pose
{
    Eigen::Quaterniond q;
    Eigen::Vector3d p;
};

// A zero product is returned as it is instead of being normalised; any other quaternion is scaled
// to unit length.
Eigen::Quaterniond normalisedIfNonZero(const Eigen::Quaterniond& q) { return q.squaredNorm() > 0 ? q.normalized() : q; }

} // namespace

void MultiBodyObject::parseLinkandJointNameInOrder()
{
    // One table entry: a link reached from the base, its parent link, and the joint that connects
    // the two.
    struct Block
    {
        std::string link;
        std::string parent;
        JointTransformObject* joint;
    };
    std::vector<Block> blocks;
    std::set<std::string> visited;
    std::vector<std::string> queue;
    // With no base link nothing is walked: only unreached inertial links are listed, no blocks are
    // written and dofs is 0.
    if (baseLink) {
        queue.push_back(baseLink->getName());
        visited.insert(queue.front());
    }
    // Breadth first; the visited set keeps a damaged tree from being walked twice.
    for (size_t head = 0; head < queue.size(); ++head) {
        const std::string L = queue[head];
        linkNames.push_back(L);
        auto h = hierarchy.find(L);
        // hierarchy maps a link to (parent name, child names); a missing entry or an empty parent
        // means the link has no incoming joint.
        const std::string P = h == hierarchy.end() ? std::string() : h->second.first;
        if (!P.empty()) {
            // A link whose parent is joined to it by no joint gets no block, and so no rows in the
            // table.
            if (JointTransformObject* J = getJoint(P.c_str(), L.c_str())) {
                jointNames.push_back(J->getName());
                // Fixed joints are listed by name but are not variables: only the other kinds go
                // into jointVarNames and movableJoints.
                if (!qobject_cast<FixedJointObject*>(J)) {
                    jointVarNames.push_back(J->getName());
                    movableJoints.push_back(J);
                }
                blocks.push_back({L, P, J});
            }
        }
        if (h != hierarchy.end()) {
            for (const std::string& child : h->second.second)
                if (visited.insert(child).second)
                    queue.push_back(child);
        }
    }
    // Only the joints reached from the base can be driven; they alone count.
    dofs = int(movableJoints.size());

    // The flange is the link visited last in breadth-first order, which is a link at the deepest
    // level and not always the tip of a particular branch.
    if (!linkNames.empty())
        flange = getLink(linkNames.back().c_str());
    for (auto& entry : bodies) {
        auto* frame = qobject_cast<AxisFrameObject*>(entry.second);
        // If several axis frames hang on the flange's node, the last one in the order of bodies
        // wins.
        if (frame && flange && frame->getAttachedTransform() == flange->getTfObject())
            flangeFrame = frame;
    }
    // Links the walk did not reach follow, in name order (joint frames are not links).
    for (const auto& entry : inertials) {
        if (std::find(linkNames.begin(), linkNames.end(), entry.first) == linkNames.end())
            linkNames.push_back(entry.first);
    }
    for (const auto& entry : jointTfs) {
        if (std::find(jointNames.begin(), jointNames.end(), entry.first) == jointNames.end())
            jointNames.push_back(entry.first);
    }

    // Built in memory and written beside the old table, which is replaced only by a whole one.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    // The first line is the dof count; each block then has a mass/inertia line, an inertial-frame
    // line, and either a fixed-frame line or a motion-axis line plus a damping line.
    out << dofs << '\n';
    auto inertialFrame = [&](const std::string& link) {
        // A link without an inertial entry uses the identity, so its inertial frame is its link
        // frame.
        const LinkInertial* in = inertials.count(link) ? inertials.at(link) : nullptr;
        if (!in)
            return Pose {Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()};
        return Pose {robotframes::rpyToQuaternion(in->rpy[0], in->rpy[1], in->rpy[2]),
            Eigen::Vector3d(in->origin[0], in->origin[1], in->origin[2])};
    };
    for (const Block& b : blocks) {
        const LinkInertial zero;
        const LinkInertial& in = inertials.count(b.link) ? *inertials.at(b.link) : zero;
        const Pose IL = inertialFrame(b.link);
        const Pose IP = inertialFrame(b.parent);
        RigidTransformObject* origin = linkTfs.count(b.link) ? linkTfs.at(b.link) : nullptr;
        Pose TJ {Eigen::Quaterniond::Identity(), Eigen::Vector3d::Zero()};
        if (origin) {
            const double* q = origin->getQ();
            const double* p = origin->getXYZ();
            // Node quaternions are stored x y z w (w is q[3]), and Eigen's constructor takes w
            // first; positions are divided by 1000 to turn millimetres into metres.
            TJ = Pose {Eigen::Quaterniond(q[3], q[0], q[1], q[2]), Eigen::Vector3d(p[0], p[1], p[2]) / 1000.0};
        }
        const Eigen::Matrix3d RP = IP.q.toRotationMatrix();
        const Eigen::Matrix3d RT = TJ.q.toRotationMatrix();
        const Eigen::Matrix3d RL = IL.q.toRotationMatrix();

        out << fields({in.mass, in.ixx, in.ixy, in.ixz, in.iyy, in.iyz, in.izz}) << '\n';
        // The link's inertial frame in the parent's inertial frame, with the joint at its origin
        // pose: IPᵀ·TJ·IL. Example: identity rotations, IP.p = (0,0,0.1), TJ.p = (0,0,0.3) and
        // IL.p = (0,0,0.05) give p2 = (0,0,0.25).
        const Eigen::Quaterniond q2 = normalisedIfNonZero(IP.q.conjugate() * TJ.q * IL.q);
        const Eigen::Vector3d p2 = RP.transpose() * (RT * IL.p + TJ.p - IP.p);
        out << fields({q2.w(), q2.x(), q2.y(), q2.z(), p2.x(), p2.y(), p2.z()}) << '\n';
        const double* a = b.joint->getAxis();
        const Eigen::Vector3d axis(a[0], a[1], a[2]);
        if (qobject_cast<FixedJointObject*>(b.joint)) {
            // A fixed joint writes its origin frame in the parent's inertial frame and has no axis
            // line and no damping line.
            const Eigen::Quaterniond q3 = normalisedIfNonZero(IP.q.conjugate() * TJ.q);
            const Eigen::Vector3d p3 = RP.transpose() * (TJ.p - IP.p);
            out << fields({q3.w(), q3.x(), q3.y(), q3.z(), p3.x(), p3.y(), p3.z()}) << '\n';
        } else {
            if (qobject_cast<RevoluteJointObject*>(b.joint)) {
                // Revolute twist in the link's inertial frame: w is the axis turned by RLᵀ, r is
                // the joint origin in that frame, and v = −w×r. Example: w = (0,0,1) and r =
                // (1,0,0) give v = (0,−1,0).
                const Eigen::Vector3d w = RL.transpose() * axis;
                const Eigen::Vector3d r = -RL.transpose() * IL.p;
                const Eigen::Vector3d v = -w.cross(r);
                out << fields({w.x(), w.y(), w.z(), v.x(), v.y(), v.z()}) << '\n';
            } else {
                const Eigen::Vector3d d = RL.transpose() * axis;
                // A prismatic joint has no angular part; its linear part is the axis direction in
                // the link's inertial frame.
                out << "0 0 0 " << fields({d.x(), d.y(), d.z()}) << '\n';
            }
            // Damping, stiffness and equilibrium are written as stored, in the caller's units.
            out << fields({b.joint->getDamp(), b.joint->getStiffness(), b.joint->getEquilibrium()}) << '\n';
        }
        // A blank line separates one block from the next.
        out << '\n';
    }
    QString error;
    // On failure the reason is logged and the existing file stays as it was.
    if (!replaceFileContents(QStringLiteral("dynamics.txt"), QByteArray::fromStdString(out.str()), &error))
        LOG << QStringLiteral("Cannot write dynamics.txt: %1; the earlier file is kept").arg(error);
}
