/*
 * Keeps lighting coefficients and a material colour, each derived colour held equal to its
 * coefficient times the material colour: a setter that changes either recomputes the colours it
 * affects. Setters return without a signal when nothing changes and emit modified otherwise.
 */
#include "scene/model/VisibleSceneObject.h"

#include <algorithm>

namespace {
// Colour (1, 0.5, 0) at coefficient 0.2 gives (0.2, 0.1, 0).
void scaleColor(const float* color, float coefficient, float* out)
{
    for (int i = 0; i < 3; ++i)
        out[i] = coefficient * color[i];
}

// "Differs" is plain float inequality, so a NaN argument always counts as a change.
bool differs(float a, float b) { return !(a == b); }
} // namespace

VisibleSceneObject::VisibleSceneObject(QObject* parent)
    : SceneObject(parent)
{
    type = "Visible Scene Object";
}

void VisibleSceneObject::setVisibility(bool on)
{
    if (visible == on)
        return;
    visible = on;
    emit modified();
}

void VisibleSceneObject::setAmbient(float v)
{
    // Once ambient is NaN, every later call counts as a change and emits again, even with NaN.
    if (!differs(ambient, v))
        return;
    ambient = v;
    scaleColor(materialColor, ambient, ambientColor);
    emit modified();
}

void VisibleSceneObject::setDiffuse(float v)
{
    if (!differs(diffuse, v))
        return;
    diffuse = v;
    scaleColor(materialColor, diffuse, diffuseColor);
    emit modified();
}

void VisibleSceneObject::setSpecular(float v)
{
    if (!differs(specular, v))
        return;
    specular = v;
    scaleColor(materialColor, specular, specularColor);
    emit modified();
}

void VisibleSceneObject::setPower(float v)
{
    if (!differs(power, v))
        return;
    power = v;
    emit modified();
}

void VisibleSceneObject::setMaterialColor(float r, float g, float b)
{
    // One changed component rewrites all three and recomputes all three derived colours.
    if (!differs(materialColor[0], r) && !differs(materialColor[1], g) && !differs(materialColor[2], b))
        return;
    materialColor[0] = r;
    materialColor[1] = g;
    materialColor[2] = b;
    scaleColor(materialColor, ambient, ambientColor);
    scaleColor(materialColor, diffuse, diffuseColor);
    scaleColor(materialColor, specular, specularColor);
    emit modified();
}

void VisibleSceneObject::setHiddingFromIDBuffer(bool hide)
{
    if (hiddenFromIdBuffer == hide)
        return;
    hiddenFromIdBuffer = hide;
    emit modified();
}

void VisibleSceneObject::copyTo(VisibleSceneObject* target)
{
    // The target's modified signal is emitted here, before the fields below are set, and no signal
    // follows them.
    SceneObject::copyTo(target);
    target->visible = visible;
    target->ambient = ambient;
    target->diffuse = diffuse;
    target->specular = specular;
    std::copy(materialColor, materialColor + 3, target->materialColor);
    std::copy(ambientColor, ambientColor + 3, target->ambientColor);
    std::copy(diffuseColor, diffuseColor + 3, target->diffuseColor);
    std::copy(specularColor, specularColor + 3, target->specularColor);
}
