/*
 * Edits a material kept in the widget's own fields, which mirror a colour frame, a colour button
 * and five spin boxes. The constructor fills the boxes from the field defaults before connecting
 * them. After that, each box change writes its float back into its field and emits the matching
 * signal. The setters store the value and then set the box, so a changed value comes back through
 * that same relay. The colour is changed through the dialog or setColor and is shown by restyling
 * the frame.
 */
#include "views/editors/MaterialPropertyWidget.h"

#include "ui_MaterialPropertyWidget.h"

#include <QColorDialog>

MaterialPropertyWidget::MaterialPropertyWidget(QWidget* parent)
    : QWidget(parent)
    , ui(std::make_unique<Ui_MaterialPropertyWidget>())
{
    ui->setupUi(this);
    // The boxes start from the editor's own copy.
    ui->doubleSpinBoxAmbient->setValue(ambient);
    ui->doubleSpinBoxDiffuse->setValue(diffuse);
    ui->doubleSpinBoxSpecular->setValue(specular);
    ui->doubleSpinBoxPower->setValue(power);
    ui->doubleSpinBoxOpacity->setValue(opacity);
    showColor();

    // Connected last, so that filling the form above emits nothing.
    auto relay = [this](QDoubleSpinBox* box, float* field, void (MaterialPropertyWidget::*signal)(float)) {
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, field, signal](double v) {
            *field = float(v);
            emit(this->*signal)(float(v));
        });
    };
    relay(ui->doubleSpinBoxAmbient, &ambient, &MaterialPropertyWidget::ambientChanged);
    relay(ui->doubleSpinBoxDiffuse, &diffuse, &MaterialPropertyWidget::diffuseChanged);
    relay(ui->doubleSpinBoxSpecular, &specular, &MaterialPropertyWidget::specularChanged);
    relay(ui->doubleSpinBoxPower, &power, &MaterialPropertyWidget::specularPowerChanged);
    relay(ui->doubleSpinBoxOpacity, &opacity, &MaterialPropertyWidget::opacityChanged);
    connect(ui->pushButtonColor, &QPushButton::clicked, this, &MaterialPropertyWidget::colorButtonClicked);
}

MaterialPropertyWidget::~MaterialPropertyWidget() = default;

void MaterialPropertyWidget::showColor()
{
    // Channels in 0..1 are scaled to 0..255 and truncated, e.g. 0.5 gives 127.
    ui->colorFrame->setStyleSheet(QStringLiteral("QLabel { background-color : rgb(%1,%2,%3)}")
                                      .arg(int(color[0] * 255))
                                      .arg(int(color[1] * 255))
                                      .arg(int(color[2] * 255)));
}

void MaterialPropertyWidget::setColor(const float* rgb)
{
    if (!rgb)
        return;
    color[0] = rgb[0];
    color[1] = rgb[1];
    color[2] = rgb[2];
    showColor();
}

void MaterialPropertyWidget::setAmbient(float v)
{
    // If the box value changes, the relay runs and emits ambientChanged; setting the same value
    // again emits nothing.
    ambient = v;
    ui->doubleSpinBoxAmbient->setValue(v);
}

void MaterialPropertyWidget::setDiffuse(float v)
{
    diffuse = v;
    ui->doubleSpinBoxDiffuse->setValue(v);
}

void MaterialPropertyWidget::setSpecular(float v)
{
    specular = v;
    ui->doubleSpinBoxSpecular->setValue(v);
}

void MaterialPropertyWidget::setPower(float v)
{
    power = v;
    ui->doubleSpinBoxPower->setValue(v);
}

void MaterialPropertyWidget::setOpacity(float v)
{
    opacity = v;
    ui->doubleSpinBoxOpacity->setValue(v);
}

void MaterialPropertyWidget::opacityOnOff(int on)
{
    // The opacity box and its label hide and show together.
    ui->doubleSpinBoxOpacity->setVisible(on != 0);
    ui->label_5->setVisible(on != 0);
}

void MaterialPropertyWidget::colorButtonClicked()
{
    const QColor chosen = QColorDialog::getColor(Qt::white, nullptr, QString());
    // A cancelled dialog gives an invalid colour: keep the material as it was.
    if (!chosen.isValid())
        return;
    color[0] = float(chosen.redF());
    color[1] = float(chosen.greenF());
    color[2] = float(chosen.blueF());
    showColor();
    // The signal passes the editor's own array, not a copy.
    emit colorChanged(color);
}
