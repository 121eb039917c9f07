#include "scene/annotations/AnnotationObject.h"

#include <algorithm>

namespace {
const float kHighlightColor[3] = {1.f, 0.f, 1.f};
}

AnnotationObject::AnnotationObject(QObject* parent)
    : VisibleSceneObject(parent)
{
    type = "Annotation";
}

AnnotationObject::~AnnotationObject()
{
    // Take the list first: each deletion fires the child's destroyed, whose handler edits
    // `children`.
    std::vector<AnnotationObject*> owned;
    owned.swap(children);
    for (AnnotationObject* child : owned) {
        disconnect(child, nullptr, this, nullptr);
        if (child->parentAnnotation == this)
            child->parentAnnotation = nullptr;
        delete child;
    }
}

bool AnnotationObject::hasDescendant(const AnnotationObject* candidate) const
{
    for (const AnnotationObject* c : children)
        if (c == candidate || c->hasDescendant(candidate))
            return true;
    return false;
}

void AnnotationObject::addChild(AnnotationObject* child)
{
    if (!child || child == this || child->hasDescendant(this))
        return;
    if (std::find(children.begin(), children.end(), child) != children.end())
        return;
    connect(child, &SceneObject::modified, this, &AnnotationObject::onChildModified);
    // A child deleted by someone else must not stay listed, or our destructor would delete
    // it again.
    connect(child, &QObject::destroyed, this, &AnnotationObject::forgetChild);
    children.push_back(child);
}

void AnnotationObject::forgetChild(QObject* child)
{
    // Compare addresses only: the object is already half destroyed.
    children.erase(std::remove_if(children.begin(), children.end(),
                       [child](AnnotationObject* c) { return static_cast<QObject*>(c) == child; }),
        children.end());
}

void AnnotationObject::setParent(AnnotationObject* p)
{
    if (parentAnnotation || !p || p == this || hasDescendant(p))
        return;
    parentAnnotation = p;
    p->addChild(this);
}

void AnnotationObject::setColor(float r, float g, float b)
{
    color[0] = r;
    color[1] = g;
    color[2] = b;
    emit modified();
}

void AnnotationObject::highlightOnOff(bool on)
{
    if (highlight == on)
        return;
    highlight = on;
    emit modified();
}

const float* AnnotationObject::drawColor() const { return highlight ? kHighlightColor : color; }

void AnnotationObject::adjust(int, const double*, const double*, VolumeObject*, unsigned int) { }

void AnnotationObject::adjustFinished() { }

void AnnotationObject::saveState() { }

void AnnotationObject::restoreState() { }

void AnnotationObject::serialize(std::ostream&) { }

void AnnotationObject::onChildModified() { emit modified(); }

// The base kind draws nothing; the kinds below it draw themselves.
void AnnotationObject::drawSelf(GLContextWnd*) { }
