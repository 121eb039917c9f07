/*
 * Keeps one recorded flange path alive across two kinds of ownership: a unique_ptr until the first
 * vertex, then a QPointer once the Scene holds it. While the Scene holds it, a destroyed-signal
 * connection on `context` clears the recorder when the path goes. start() always goes through
 * stop(), so a recording has at most one path.
 */
#include "PathRecorder.h"

#include "FlangeDisplay.h"
#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/pointsets/PolylineObject.h"

#include <vector>

PathRecorder::PathRecorder(QObject* context, Scene* scene, std::function<void()> pathLost)
    : context(context)
    , scene(scene)
    , pathLost(std::move(pathLost))
{ }

PathRecorder::~PathRecorder()
{
    // Without this, the destroyed connection, which captures this, could still run after the
    // recorder is gone.
    if (inScene)
        QObject::disconnect(inScene, nullptr, context, nullptr);
}

PolylineObject* PathRecorder::path() const { return unused ? unused.get() : inScene.data(); }

void PathRecorder::start()
{
    stop();
    unused = std::make_unique<PolylineObject>();
    unused->setMaterialColor(1, 1, 0);
    unused->setName("robot path");
    recording = true;
    limitLogged = false;
}

void PathRecorder::letGo()
{
    if (inScene)
        QObject::disconnect(inScene, nullptr, context, nullptr);
    inScene.clear();
    unused.reset();
    recording = false;
}

void PathRecorder::stop()
{
    // Taken before letGo() clears the pointer, so the Scene can still delete the path.
    PolylineObject* held = inScene.data();
    letGo();
    if (held && scene)
        scene->deletePolyData(held);
}

void PathRecorder::record(const double* R, const double* t, const float* scale)
{
    if (!recording)
        return;
    const std::array<double, 9> v = brenno::pathVertex(R, t);
    if (unused) {
        PolylineObject* path = unused.get();
        path->setPathWithPose({v[0], v[1], v[2]}, {v[3], v[4], v[5]}, {v[6], v[7], v[8]});
        path->setScale(scale[0], scale[1], scale[2]);
        // `unused` stays set, so each later call takes this branch again.
        if (!scene)
            return; // nowhere to show it: it stays ours
        inScene = unused.release();
        // Deleted by somebody else (the Data Manager): stop using it at once.
        QObject::connect(path, &QObject::destroyed, context, [this] {
            inScene.clear();
            recording = false;
            if (pathLost)
                pathLost();
        });
        scene->addPolyData(path, false);
        return;
    }
    PolylineObject* path = inScene.data();
    if (!path)
        return;
    // The first vertex is not checked here; only vertices added to a path already in the Scene
    // count against the limit.
    if (path->getNumOfPoints() >= vertexLimit) {
        if (!limitLogged) {
            LOG << QStringLiteral("Move It!: the robot path holds %1 vertices; further vertices are dropped until "
                                  "the next recording")
                       .arg(vertexLimit);
            limitLogged = true;
        }
        return;
    }
    path->addPoint(std::vector<double>(v.begin(), v.end()));
}

void PathRecorder::rescale(float x, float y, float z)
{
    if (PolylineObject* p = path())
        p->setScale(x, y, z);
}
