// Building a MultiBodyObject from a URDF file. The file is parsed and checked completely
// before anything is built, so a refused file leaves the robot empty.

#include "robotics/robot/MultiBodyObject.h"

#include "log/Log.h"
#include "robotics/robot/JointTransformObject.h"
#include "robotics/robot/RobotFrames.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/pointsets/MeshObject.h"

#include <QFile>
#include <QFileInfo>

#include <tinyxml2.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <set>

namespace {

// Pi; the default lower and upper limit of every joint.
const double kHalfTurn = std::acos(-1.0);

// Offsets as the file gives them: metres and radians, zero where absent.
struct Origin
{
    double xyz[3] = {0, 0, 0};
    double rpy[3] = {0, 0, 0};
};

// hasVisual stays true even when no mesh can be used. The visual origin still applies, and
// visualProblem holds the reason that is logged at build time.
struct UrdfLink
{
    std::string name;
    bool hasVisual = false;
    std::string meshFile; // empty when the visual has no mesh
    std::string visualProblem;
    Origin visualOrigin;
    LinkInertial inertial;
};

// "continuous" maps to Revolute; "planar" and "floating" map to Fixed.
enum class JointKind
{
    Revolute,
    Prismatic,
    Fixed
};

// The has* flags record which dynamics attributes were present, so only those are passed on to the
// built joint. The axis defaults to z.
struct UrdfJoint
{
    std::string name;
    JointKind kind = JointKind::Fixed;
    std::string parent, child;
    double lower = -kHalfTurn, upper = kHalfTurn;
    bool hasDamping = false, hasStiffness = false, hasEquilibrium = false;
    double damping = 0, stiffness = 0, equilibrium = 0;
    Origin origin;
    double axis[3] = {0, 0, 1};
};

// Up to `count` blank-separated decimal numbers from text, in the C locale whatever the
// process locale is. Returns how many were read; the rest of out is left as it was.
int readNumbers(const char* text, double* out, int count)
{
    // An absent attribute arrives as null and reads nothing.
    if (!text)
        return 0;
    const char* p = text;
    const char* end = text + std::strlen(text);
    int n = 0;
    while (n < count) {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r'))
            ++p;
        // std::from_chars accepts neither leading blanks nor a '+', so both are skipped by hand.
        if (p < end && *p == '+')
            ++p;
        double value = 0;
        auto result = std::from_chars(p, end, value);
        // Reading stops at the first token that is no number or is infinite or NaN. For "1 2 x"
        // with count 3, the result is 2 and out[2] is kept.
        if (result.ec != std::errc() || !std::isfinite(value))
            break;
        out[n++] = value;
        p = result.ptr;
    }
    return n;
}

// A single number; 0 when the attribute holds none (or is absent).
double numberAttribute(const tinyxml2::XMLElement* e, const char* name)
{
    double v = 0;
    if (!readNumbers(e->Attribute(name), &v, 1))
        v = 0;
    return v;
}

void readTriple(const tinyxml2::XMLElement* e, const char* name, double* out)
{
    // Starting from out's current values keeps a default for each component not given. A default
    // axis (0,0,1) with xyz="1 0" becomes (1,0,1).
    double values[3] = {out[0], out[1], out[2]};
    readNumbers(e->Attribute(name), values, 3);
    std::copy(values, values + 3, out);
}

Origin readOrigin(const tinyxml2::XMLElement* parent)
{
    Origin o;
    // Only the first <origin> is used; without one, both triples stay zero.
    if (const tinyxml2::XMLElement* e = parent->FirstChildElement("origin")) {
        readTriple(e, "xyz", o.xyz);
        readTriple(e, "rpy", o.rpy);
    }
    return o;
}

Eigen::Quaterniond rpyQuaternion(const double* rpy) { return robotframes::rpyToQuaternion(rpy[0], rpy[1], rpy[2]); }

// Where a mesh file named in the URDF lies. "package://" is taken only as a prefix: the
// package folder is assumed two levels above the URDF's folder. An absolute path or a
// "file://" URI names that file; when it does not exist, it is looked for below the URDF's
// folder instead. Anything else is relative to the URDF's folder.
std::string resolveMeshPath(const std::string& folder, const std::string& name)
{
    static const std::string package = "package://";
    static const std::string fileUri = "file://";
    if (name.compare(0, package.size(), package) == 0)
        return folder + "../../" + name.substr(package.size());
    std::string path = name;
    if (name.compare(0, fileUri.size(), fileUri) == 0)
        path = name.substr(fileUri.size());
    if (!path.empty() && path[0] == '/') {
        if (QFileInfo::exists(QFile::decodeName(path.c_str())))
            return path;
        return folder + path.substr(1);
    }
    return folder + path;
}

struct ParsedUrdf
{
    std::string robotName;
    std::vector<UrdfLink> links;
    std::vector<UrdfJoint> joints; // only the joints that will be built
};

// Reads and checks the whole file; false after one log line when it is refused.
bool parseUrdf(const char* path, ParsedUrdf& out)
{
    const QString file = QString::fromLocal8Bit(path ? path : "");
    auto refuse = [&](const QString& why) {
        LOG << QStringLiteral("Cannot read robot \"%1\": %2; nothing loaded").arg(file, why);
        return false;
    };
    if (!path || !*path)
        return refuse(QStringLiteral("no file name"));
    // Entities are processed and whitespace is kept as it is.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError error = doc.LoadFile(path);
    // File access errors get their own message; any other tinyxml2 error is reported as malformed
    // XML with the parser's text.
    if (error == tinyxml2::XML_ERROR_FILE_NOT_FOUND || error == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
        error == tinyxml2::XML_ERROR_FILE_READ_ERROR)
        return refuse(QStringLiteral("the file cannot be opened"));
    if (error != tinyxml2::XML_SUCCESS)
        return refuse(QStringLiteral("it is no XML file (%1)").arg(QString::fromUtf8(doc.ErrorStr())));
    const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
    if (!robot)
        return refuse(QStringLiteral("it has no <robot> element"));
    if (const char* name = robot->Attribute("name"))
        out.robotName = name;

    // Holds link names and later "<joint>-frame" names. Both become bodies of one object, found by
    // name, so any clash between them is refused.
    std::set<std::string> bodyNames;
    for (const tinyxml2::XMLElement* e = robot->FirstChildElement("link"); e; e = e->NextSiblingElement("link")) {
        const char* name = e->Attribute("name");
        if (!name || !*name)
            return refuse(QStringLiteral("a link has no name"));
        UrdfLink link;
        link.name = name;
        if (!bodyNames.insert(link.name).second)
            return refuse(QStringLiteral("two links are named \"%1\"").arg(name));
        // Only the first <visual> and the first <inertial> of a link are read. Parts missing from
        // the inertial stay 0.
        if (const tinyxml2::XMLElement* visual = e->FirstChildElement("visual")) {
            link.hasVisual = true;
            link.visualOrigin = readOrigin(visual);
            const tinyxml2::XMLElement* geometry = visual->FirstChildElement("geometry");
            const tinyxml2::XMLElement* mesh = geometry ? geometry->FirstChildElement("mesh") : nullptr;
            const char* filename = mesh ? mesh->Attribute("filename") : nullptr;
            if (filename && *filename)
                link.meshFile = filename;
            else if (!geometry)
                link.visualProblem = "its visual has no geometry";
            else if (!mesh)
                link.visualProblem = "its visual geometry is no mesh";
            else
                link.visualProblem = "its mesh names no file";
        }
        if (const tinyxml2::XMLElement* inertial = e->FirstChildElement("inertial")) {
            const Origin o = readOrigin(inertial);
            std::copy(o.xyz, o.xyz + 3, link.inertial.origin);
            std::copy(o.rpy, o.rpy + 3, link.inertial.rpy);
            if (const tinyxml2::XMLElement* inertia = inertial->FirstChildElement("inertia")) {
                link.inertial.ixx = numberAttribute(inertia, "ixx");
                link.inertial.ixy = numberAttribute(inertia, "ixy");
                link.inertial.ixz = numberAttribute(inertia, "ixz");
                link.inertial.iyy = numberAttribute(inertia, "iyy");
                link.inertial.iyz = numberAttribute(inertia, "iyz");
                link.inertial.izz = numberAttribute(inertia, "izz");
            }
            if (const tinyxml2::XMLElement* mass = inertial->FirstChildElement("mass"))
                link.inertial.mass = numberAttribute(mass, "value");
        }
        out.links.push_back(link);
    }
    if (out.links.empty())
        return refuse(QStringLiteral("it has no link"));

    // A copy taken before frame names are added, so a joint can name only real links as parent or
    // child.
    std::set<std::string> linkNames = bodyNames;
    std::set<std::string> jointNames;
    for (const tinyxml2::XMLElement* e = robot->FirstChildElement("joint"); e; e = e->NextSiblingElement("joint")) {
        const char* name = e->Attribute("name");
        const char* type = e->Attribute("type");
        const tinyxml2::XMLElement* parent = e->FirstChildElement("parent");
        const tinyxml2::XMLElement* child = e->FirstChildElement("child");
        const char* parentLink = parent ? parent->Attribute("link") : nullptr;
        const char* childLink = child ? child->Attribute("link") : nullptr;
        if (!name || !*name)
            return refuse(QStringLiteral("a joint has no name"));
        if (!type)
            return refuse(QStringLiteral("joint \"%1\" has no type").arg(name));
        if (!parentLink || !childLink)
            return refuse(QStringLiteral("joint \"%1\" has no parent or child link").arg(name));
        if (!jointNames.insert(name).second)
            return refuse(QStringLiteral("two joints are named \"%1\"").arg(name));
        // Reserves the joint's frame body name at parse time, before it is known whether the joint
        // will be built.
        if (!bodyNames.insert(std::string(name) + "-frame").second)
            return refuse(QStringLiteral("the frame of joint \"%1\" would share its name with a link").arg(name));

        UrdfJoint joint;
        joint.name = name;
        joint.parent = parentLink;
        joint.child = childLink;
        const std::string kind = type;
        bool readLimits = true;
        if (kind == "revolute") {
            joint.kind = JointKind::Revolute;
        } else if (kind == "continuous") {
            // Limits are not read, so the range stays at plus or minus pi.
            joint.kind = JointKind::Revolute; // one turn either way, as drawn on screen
            readLimits = false;
        } else if (kind == "prismatic") {
            joint.kind = JointKind::Prismatic;
        } else if (kind == "fixed") {
            joint.kind = JointKind::Fixed;
        } else if (kind == "planar" || kind == "floating") {
            joint.kind = JointKind::Fixed;
            LOG << QStringLiteral("Robot \"%1\": joint \"%2\" of type %3 is held fixed").arg(file, name, type);
        } else {
            return refuse(QStringLiteral("joint \"%1\" has the unknown type \"%2\"").arg(name, type));
        }
        // A bound is replaced only when its attribute parses. Prismatic bounds are still in metres
        // here and are scaled when built.
        if (readLimits) {
            if (const tinyxml2::XMLElement* limit = e->FirstChildElement("limit")) {
                double v;
                if (readNumbers(limit->Attribute("lower"), &v, 1))
                    joint.lower = v;
                if (readNumbers(limit->Attribute("upper"), &v, 1))
                    joint.upper = v;
            }
        }
        if (const tinyxml2::XMLElement* dynamics = e->FirstChildElement("dynamics")) {
            joint.hasDamping = dynamics->Attribute("damping") != nullptr;
            joint.hasStiffness = dynamics->Attribute("stiffness") != nullptr;
            joint.hasEquilibrium = dynamics->Attribute("equilibrium") != nullptr;
            joint.damping = numberAttribute(dynamics, "damping");
            joint.stiffness = numberAttribute(dynamics, "stiffness");
            joint.equilibrium = numberAttribute(dynamics, "equilibrium");
        }
        joint.origin = readOrigin(e);
        if (const tinyxml2::XMLElement* axis = e->FirstChildElement("axis"))
            readTriple(axis, "xyz", joint.axis);

        // The joint is dropped, but its name and frame name stay reserved, so a later joint
        // reusing them is still refused.
        if (!linkNames.count(joint.parent) || !linkNames.count(joint.child)) {
            LOG << QStringLiteral("Robot \"%1\": joint \"%2\" names a link that does not exist; it is left out")
                       .arg(file, name);
            continue;
        }
        out.joints.push_back(joint);
    }

    // One parent per link, and no link its own ancestor.
    std::map<std::string, std::string> parentOf;
    // Self-joints and links with two parents are refused. After this, parentOf gives each child
    // exactly one parent.
    for (const UrdfJoint& joint : out.joints) {
        if (joint.parent == joint.child)
            return refuse(QStringLiteral("joint \"%1\" joins link \"%2\" to itself")
                              .arg(joint.name.c_str(), joint.child.c_str()));
        if (!parentOf.emplace(joint.child, joint.parent).second)
            return refuse(QStringLiteral("link \"%1\" has two parents").arg(joint.child.c_str()));
    }
    // From each child, walks up parents until a link without a parent is reached; a link seen
    // twice means a cycle. For a->b and b->a, the walk from b visits a, then b again, and is
    // refused. Each step either adds a new link or refuses, so the walk ends.
    for (const auto& entry : parentOf) {
        std::set<std::string> seen {entry.first};
        std::string up = entry.second;
        for (;;) {
            if (!seen.insert(up).second)
                return refuse(QStringLiteral("its joints form a cycle through link \"%1\"").arg(up.c_str()));
            auto it = parentOf.find(up);
            if (it == parentOf.end())
                break;
            up = it->second;
        }
    }
    return true;
}

} // namespace

bool MultiBodyObject::loadURDFFile(const char* path) { return loadURDFFile(path, nullptr); }

bool MultiBodyObject::loadURDFFile(const char* path, LoadMonitor* monitor)
{
    // Refuses a second load onto a robot that already has bodies or joints.
    if (!bodies.empty() || !jointTfs.empty()) {
        LOG << QStringLiteral("Robot %1 is already loaded; \"%2\" is not read into it")
                   .arg(getName(), QString::fromLocal8Bit(path ? path : ""));
        return false;
    }
    if (monitor)
        monitor->reportProgress(0);
    ParsedUrdf urdf;
    if (!parseUrdf(path, urdf))
        return false;

    name = urdf.robotName; // assigned directly: nothing listens yet
    const std::string file(path);
    const size_t slash = file.rfind('/');
    // "/r/urdf/x.urdf" gives "/r/urdf/". A path without '/' gives "", so mesh names stay as
    // written.
    const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
    dofs = 0;

    size_t done = 0;
    for (const UrdfLink& link : urdf.links) {
        std::unique_ptr<MeshObject> mesh;
        if (!link.meshFile.empty()) {
            const std::string meshPath = resolveMeshPath(folder, link.meshFile);
            mesh = readMeshFile(QFile::decodeName(meshPath.c_str()), MeshFileFormat::STL, nullptr, 1000.0);
            if (!mesh)
                LOG << QStringLiteral("Robot \"%1\": link \"%2\" is shown without geometry")
                           .arg(QString::fromLocal8Bit(path), link.name.c_str());
        } else if (link.hasVisual) {
            LOG << QStringLiteral("Robot \"%1\": link \"%2\" is shown without geometry: %3")
                       .arg(QString::fromLocal8Bit(path), link.name.c_str(), link.visualProblem.c_str());
        }
        // A link without a usable mesh still becomes an empty body, so every link exists by name
        // for the joints below.
        if (!mesh)
            mesh = std::make_unique<MeshObject>();
        mesh->setName(link.name.c_str());
        // Every link gets an origin node and an inertial copy. The node is used only when the link
        // is some joint's child.
        linkTfs[link.name] = new RigidTransformObject(this);
        inertials[link.name] = new LinkInertial(link.inertial);
        // Every body first follows the base node. The joints below re-parent each child body, so
        // only links that are no joint's child keep following it.
        mesh->setTransformObject(baseNode);
        // The visual origin becomes the body's own offset, with metres turned into millimetres.
        if (link.hasVisual) {
            mesh->setqo(rpyQuaternion(link.visualOrigin.rpy));
            const double* p = link.visualOrigin.xyz;
            mesh->setPos(1000 * p[0], 1000 * p[1], 1000 * p[2]);
        }
        addBody(mesh.release());
        if (monitor)
            monitor->reportProgress(unsigned(90 * ++done / urdf.links.size()));
    }

    for (const UrdfJoint& j : urdf.joints) {
        JointTransformObject* joint = nullptr;
        switch (j.kind) {
        case JointKind::Revolute:
            joint = new RevoluteJointObject(this);
            // Revolute limits stay in radians, while prismatic limits are scaled to millimetres
            // like the positions.
            joint->setLimits(j.lower, j.upper);
            break;
        case JointKind::Prismatic:
            joint = new PrismaticJointObject(this);
            joint->setLimits(1000 * j.lower, 1000 * j.upper);
            break;
        case JointKind::Fixed:
            joint = new FixedJointObject(this);
            break;
        }
        joint->setName(j.name.c_str());
        jointTfs[j.name] = joint;

        auto* frame = new AxisFrameObject(100);
        frame->setName((j.name + "-frame").c_str());
        // The frame body follows the joint node, so it moves with the joint value.
        frame->setAttachedTransform(joint);
        addBody(frame);

        if (j.hasDamping)
            joint->setDamp(j.damping);
        if (j.hasStiffness)
            joint->setStiffness(j.stiffness);
        if (j.hasEquilibrium)
            joint->setEquilibrium(j.equilibrium);

        jointConnections[j.name] = {j.parent, j.child};
        // operator[] creates the entries for both links; the parent's child list keeps file order.
        hierarchy[j.parent].second.push_back(j.child);
        hierarchy[j.child].first = j.parent;

        joint->setAxis(j.axis[0], j.axis[1], j.axis[2]);
        RigidTransformObject* origin = linkTfs[j.child];
        const Eigen::Quaterniond q = rpyQuaternion(j.origin.rpy);
        origin->setXYZandQ(
            1000 * j.origin.xyz[0], 1000 * j.origin.xyz[1], 1000 * j.origin.xyz[2], q.x(), q.y(), q.z(), q.w());
        // If P is itself the child of a later joint, this is still the base node here. That later
        // joint's loop at the end re-parents this origin node.
        origin->setParentTransform(bodies[j.parent]->getTfObject());
        joint->setParentTransform(origin);
        bodies[j.child]->setTransformObject(joint);
        // Origin nodes of C's children, set earlier while C still followed the base node, are
        // moved under this joint. This makes the tree independent of joint order in the file.
        for (const std::string& grandChild : hierarchy[j.child].second)
            linkTfs[grandChild]->setParentTransform(joint);
    }

    // The root: with joints, climb from the first linked link (name order); without, the
    // first link of the file is the whole robot (a tool, say).
    std::string root = urdf.links.front().name;
    // Climbs parents from the smallest name in the hierarchy. seen stops the climb if it ever
    // returns to a link. Links joined by no joint are never chosen while any joint exists.
    if (!hierarchy.empty()) {
        root = hierarchy.begin()->first;
        std::set<std::string> seen;
        while (!hierarchy[root].first.empty() && seen.insert(root).second)
            root = hierarchy[root].first;
    }
    baseLink = bodies[root];
    LinkInertial* rootInertial = inertials[root];
    // The root link's inertial origin and rpy are zeroed; its mass and inertia are kept.
    std::fill(rootInertial->origin, rootInertial->origin + 3, 0.0);
    std::fill(rootInertial->rpy, rootInertial->rpy + 3, 0.0);

    parseLinkandJointNameInOrder();
    // One saved value of 0 for each movable joint counted by parseLinkandJointNameInOrder, which
    // must run first.
    savedJointValues.assign(size_t(dofs), 0.0);
    if (monitor)
        monitor->reportProgress(100);
    return true;
}
