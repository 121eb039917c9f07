#pragma once

#include "scene/model/SceneObject.h"

// A scene item that can be drawn: visibility, a Phong material and a flag that keeps it out
// of the picking buffer. The ambient, diffuse and specular colours are always the
// coefficient times the material colour; setters recompute them before they signal.
// Setters emit modified only when the value differs (a NaN always differs).
class TARVEX_EXPORT VisibleSceneObject : public SceneObject
{
    Q_OBJECT
public:
    explicit VisibleSceneObject(QObject* parent = nullptr);

    bool isVisible() const { return visible; }
    void setVisibility(bool on);

    float getAmbient() const { return ambient; }
    void setAmbient(float v);
    float getDiffuse() const { return diffuse; }
    void setDiffuse(float v);
    float getSpecular() const { return specular; }
    void setSpecular(float v);
    float getPower() const { return power; }
    void setPower(float v);

    const float* getMaterialColor() const { return materialColor; }
    void setMaterialColor(float r, float g, float b);
    // Pre-multiplied colours as the shaders read them (3 floats each).
    const float* getAmbientColor() const { return ambientColor; }
    const float* getDiffuseColor() const { return diffuseColor; }
    const float* getSpecularColor() const { return specularColor; }

    bool isHiddingFromIDBuffer() const { return hiddenFromIdBuffer; }
    void setHiddingFromIDBuffer(bool hide);

protected:
    // Name, visibility, coefficients and colours; power and the ID-buffer flag stay the target's.
    void copyTo(VisibleSceneObject* target);

private:
    bool visible = true;
    float materialColor[3] = {1.f, 1.f, 1.f};
    float ambientColor[3] = {0.2f, 0.2f, 0.2f};
    float diffuseColor[3] = {0.7f, 0.7f, 0.7f};
    float specularColor[3] = {0.3f, 0.3f, 0.3f};
    float ambient = 0.2f;
    float diffuse = 0.7f;
    float specular = 0.3f;
    float power = 40.f;
    bool hiddenFromIdBuffer = false;
};
