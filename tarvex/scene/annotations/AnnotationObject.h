#pragma once

#include "scene/model/VisibleSceneObject.h"

#include <fstream>
#include <vector>

class GLContextWnd;
class VolumeObject;

// Base of the light-weight marks placed in the views (points, lines, boxes, contours,
// section planes, the 3-D cursor). Type "Annotation". Coordinates are world millimetres.
//
// Ownership: an annotation owns its children and deletes them in its destructor. A child
// that is deleted elsewhere first is dropped from every list it is in (no double delete).
// Children are drawn and picked as parts of their parent.
//
// Signals: setColor always emits modified; highlightOnOff only when the flag changes; a
// child's modified is re-emitted by its parent (onChildModified).
//
// Drag protocol (driven by the views): saveState() at the press; at every move
// restoreState() and then adjust(kind, from, to, volume, flags) with `from` the world point
// picked at the press, `to` the current world point and `kind` the mouse button (1 left,
// 2 right, 3 middle); adjustFinished() at the release. restoreState() never signals.
class TARVEX_EXPORT AnnotationObject : public VisibleSceneObject
{
    Q_OBJECT
public:
    explicit AnnotationObject(QObject* parent = nullptr);
    ~AnnotationObject() override;

    // Connects the child's modified to onChildModified() and lists it; does not set the
    // child's parent. A child already listed, null, this annotation itself or one that has
    // this annotation below it is not added (a listed-twice child would be deleted twice, a
    // cycle would make the destructors delete each other forever).
    void addChild(AnnotationObject* child);
    // The first non-null call stores `p` and calls p->addChild(this); later calls, null, and
    // a `p` that lies below this annotation change nothing. Hides QObject::setParent on purpose: the Qt owner is set
    // through the constructor only.
    void setParent(AnnotationObject* p);
    AnnotationObject* getParent() const { return parentAnnotation; }
    const std::vector<AnnotationObject*>& getChildren() const { return children; }

    // RGB in 0..1; initially yellow (1, 1, 0). Always emits modified.
    void setColor(float r, float g, float b);
    const float* getColor() const { return color; }

    // Emits modified only when the flag changes.
    void highlightOnOff(bool on);
    bool isHighlighted() const { return highlight; }

    // Draws into the given view while it paints with its GL context current. Nothing here;
    // the kinds draw through the table of scene/model/ItemDrawing.h, filled by the views.
    virtual void drawSelf(GLContextWnd* view);
    // Reshapes or moves the annotation by a drag from world point `from` to world point `to`
    // (3 doubles each). `volume` is the view's current volume (may be null).
    virtual void adjust(int kind, const double* from, const double* to, VolumeObject* volume, unsigned int flags);
    virtual void adjustFinished();
    virtual void saveState();
    // Back to the geometry of the last saveState(), without a signal; before the first
    // saveState() the kinds keep their geometry.
    virtual void restoreState();
    // Writes the annotation as text; nothing here. The parameterless serialize() of
    // SceneObject stays empty for annotations.
    virtual void serialize(std::ostream& out);
    using SceneObject::serialize;

protected slots:
    void onChildModified();

protected:
    // The colour to draw with: magenta while highlighted, else the annotation's colour.
    const float* drawColor() const;

private:
    void forgetChild(QObject* child);
    // Whether `candidate` is listed anywhere below this annotation.
    bool hasDescendant(const AnnotationObject* candidate) const;

    bool highlight = false;
    float color[3] = {1.f, 1.f, 0.f};
    AnnotationObject* parentAnnotation = nullptr;
    std::vector<AnnotationObject*> children;
};
