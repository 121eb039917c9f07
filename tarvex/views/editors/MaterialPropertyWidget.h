#pragma once

#include "TarvexExport.h"

#include <QWidget>

#include <memory>

class Ui_MaterialPropertyWidget;

// Edits one Phong material held as the editor's own copy: colour (r, g, b in 0..1), ambient,
// diffuse, specular, specular power and opacity. It never touches a scene object; the owner
// fills it with the setters and applies what the signals announce.
//
// Signals: colorChanged after a colour was chosen in the dialog (a cancelled dialog changes
// and emits nothing); one signal per spin box whenever its value changes, also when a setter
// changed it (with the spin box's two-decimal value). setColor emits nothing; construction
// emits nothing.
class TARVEX_EXPORT MaterialPropertyWidget : public QWidget
{
    Q_OBJECT
public:
    explicit MaterialPropertyWidget(QWidget* parent = nullptr);
    ~MaterialPropertyWidget() override;

    void setColor(const float* rgb);
    void setAmbient(float v);
    void setDiffuse(float v);
    void setSpecular(float v);
    void setPower(float v);
    void setOpacity(float v);
    // Three floats r, g, b, valid while the editor lives.
    const float* getColor() const { return color; }
    double getAmbient() const { return ambient; }
    double getDiffuse() const { return diffuse; }
    double getSpecular() const { return specular; }
    double getPower() const { return power; }
    double getOpacity() const { return opacity; }
    // Shows (non-zero) or hides the opacity row; its value stays settable.
    void opacityOnOff(int on);

signals:
    void colorChanged(const float* newColor);
    void opacityChanged(float);
    void ambientChanged(float);
    void diffuseChanged(float);
    void specularChanged(float);
    void specularPowerChanged(float newSpecularPower);

protected:
    void colorButtonClicked();

private:
    void showColor();

    float color[3] = {1.f, 1.f, 1.f};
    float opacity = 1.f;
    float ambient = 0.2f;
    float diffuse = 0.5f;
    float specular = 0.7f;
    float power = 20.f;

    // The form (MaterialPropertyWidget.ui): "colorFrame" and "pushButtonColor", then one box
    // per value ("doubleSpinBoxAmbient" ...) beside its label ("label" ... "label_5").
    std::unique_ptr<Ui_MaterialPropertyWidget> ui;
};
