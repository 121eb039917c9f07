// Makes the scene's model loader read ".urdf" files: the loader cannot include the robot
// classes (they build on the scene), so the robot target registers its reader when the
// library loads.

#include "robotics/robot/MultiBodyObject.h"
#include "scene/io/ModelReaders.h"

#include <QFile>

namespace {

std::unique_ptr<SceneObject> readRobotFile(const QString& path, LoadMonitor* monitor)
{
    auto robot = std::make_unique<MultiBodyObject>();
    if (!robot->loadURDFFile(QFile::encodeName(path).constData(), monitor))
        return nullptr;
    return robot;
}

const bool registered = [] {
    registerModelFileReader(ModelFileKind::Robot, readRobotFile, true);
    return true;
}();

} // namespace
