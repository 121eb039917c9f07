#pragma once

#include <QPointer>

#include <functional>
#include <memory>

class PolylineObject;
class QObject;
class Scene;

// The recorded flange path of the "Move It!" panel: a yellow polyline "robot path" whose
// vertices are the flange position and its z and y axes (see brenno::pathVertex).
//
// Lifetime: start() makes a new path that stays with the recorder until its first vertex,
// which hands it to the Scene (added without resetting the camera). stop() deletes it through
// the Scene, or itself when it never got a vertex. When somebody else deletes the path from
// the Scene while recording, the recorder lets go of it and calls `pathLost`; nothing is
// recorded until the next start().
//
// Bound: at most vertexLimit() vertices (kMaxPathVertices unless set); the vertices beyond it
// are dropped, with one log line a recording.
class PathRecorder
{
public:
    // A million nine-float vertices: 36 MB.
    static constexpr unsigned kMaxPathVertices = 1000000;

    // `context` owns the connections (the module); `scene` receives the path; `pathLost` is
    // called when the path was deleted by somebody else.
    PathRecorder(QObject* context, Scene* scene, std::function<void()> pathLost);
    // An unused path is deleted; a path in the Scene stays there.
    ~PathRecorder();

    // Ends a running recording, then starts a new one with an empty path.
    void start();
    void stop();
    bool isRecording() const { return recording; }
    // The path of this recording, or null.
    PolylineObject* path() const;

    // One vertex from the flange's world rotation R (row-major) and position t (mm). The
    // first vertex of a recording gets the scale and puts the path into the Scene.
    void record(const double* R, const double* t, const float* scale);
    // The path's drawn axis lengths; nothing without a path.
    void rescale(float x, float y, float z);

    void setVertexLimit(unsigned limit) { vertexLimit = limit; }
    unsigned getVertexLimit() const { return vertexLimit; }

private:
    void letGo();

    QObject* context;
    Scene* scene;
    std::function<void()> pathLost;
    std::unique_ptr<PolylineObject> unused; // the path before its first vertex
    QPointer<PolylineObject> inScene;       // the path once the Scene holds it
    bool recording = false;
    bool limitLogged = false;
    unsigned vertexLimit = kMaxPathVertices;
};
