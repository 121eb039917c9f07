#include "views/editors/MaterialPropertyWidget.h"

#include <QColorDialog>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

namespace {

QDoubleSpinBox* makeSpinBox(QWidget* parent, const char* name, double max, double value, const QFont& font)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setDecimals(2);
    box->setRange(0.0, max);
    box->setSingleStep(0.1);
    box->setValue(value);
    box->setFont(font);
    return box;
}

} // namespace

MaterialPropertyWidget::MaterialPropertyWidget(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("MaterialPropertyWidget"));
    resize(228, 149);
    setWindowTitle(QStringLiteral("MaterialPropertyWidget"));
    QFont labelFont(QStringLiteral("微软雅黑"), 9);
    QFont boxFont(QStringLiteral("微软雅黑"));

    formLayout_2 = new QFormLayout(this);
    formLayout_2->setObjectName(QStringLiteral("formLayout_2"));
    formLayout_2->setHorizontalSpacing(3);
    formLayout_2->setVerticalSpacing(3);
    formLayout_2->setContentsMargins(3, 3, 3, 3);
    formLayout_2->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    formLayout_2->setFormAlignment(Qt::AlignRight | Qt::AlignTop);

    colorFrame = new QLabel(this);
    colorFrame->setObjectName(QStringLiteral("colorFrame"));
    colorFrame->setFrameShape(QFrame::Box);
    colorFrame->setMinimumWidth(40);
    pushButtonColor = new QPushButton(QStringLiteral("Color"), this);
    pushButtonColor->setObjectName(QStringLiteral("pushButtonColor"));
    pushButtonColor->setFont(labelFont);
    formLayout_2->addRow(colorFrame, pushButtonColor);

    auto addRow = [&](const char* labelName, const char* text, QDoubleSpinBox* box) {
        auto* label = new QLabel(QLatin1String(text), this);
        label->setObjectName(QLatin1String(labelName));
        label->setFont(labelFont);
        formLayout_2->addRow(label, box);
        return label;
    };
    doubleSpinBoxAmbient = makeSpinBox(this, "doubleSpinBoxAmbient", 1.0, ambient, boxFont);
    doubleSpinBoxDiffuse = makeSpinBox(this, "doubleSpinBoxDiffuse", 1.0, diffuse, boxFont);
    doubleSpinBoxSpecular = makeSpinBox(this, "doubleSpinBoxSpecular", 1.0, specular, boxFont);
    doubleSpinBoxPower = makeSpinBox(this, "doubleSpinBoxPower", 50.0, power, boxFont);
    doubleSpinBoxOpacity = makeSpinBox(this, "doubleSpinBoxOpacity", 1.0, opacity, boxFont);
    addRow("label", "Ambient", doubleSpinBoxAmbient);
    addRow("label_2", "Diffuse", doubleSpinBoxDiffuse);
    addRow("label_3", "Specular", doubleSpinBoxSpecular);
    addRow("label_4", "Power", doubleSpinBoxPower);
    labelOpacity = addRow("label_5", "Opacity", doubleSpinBoxOpacity);
    showColor();

    // Connected last, so that filling the form above emits nothing.
    auto relay = [this](QDoubleSpinBox* box, float* field, void (MaterialPropertyWidget::*signal)(float)) {
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this, [this, field, signal](double v) {
            *field = float(v);
            emit(this->*signal)(float(v));
        });
    };
    relay(doubleSpinBoxAmbient, &ambient, &MaterialPropertyWidget::ambientChanged);
    relay(doubleSpinBoxDiffuse, &diffuse, &MaterialPropertyWidget::diffuseChanged);
    relay(doubleSpinBoxSpecular, &specular, &MaterialPropertyWidget::specularChanged);
    relay(doubleSpinBoxPower, &power, &MaterialPropertyWidget::specularPowerChanged);
    relay(doubleSpinBoxOpacity, &opacity, &MaterialPropertyWidget::opacityChanged);
    connect(pushButtonColor, &QPushButton::clicked, this, &MaterialPropertyWidget::colorButtonClicked);
}

MaterialPropertyWidget::~MaterialPropertyWidget() = default;

void MaterialPropertyWidget::showColor()
{
    colorFrame->setStyleSheet(QStringLiteral("QLabel { background-color : rgb(%1,%2,%3)}")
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
    ambient = v;
    doubleSpinBoxAmbient->setValue(v);
}

void MaterialPropertyWidget::setDiffuse(float v)
{
    diffuse = v;
    doubleSpinBoxDiffuse->setValue(v);
}

void MaterialPropertyWidget::setSpecular(float v)
{
    specular = v;
    doubleSpinBoxSpecular->setValue(v);
}

void MaterialPropertyWidget::setPower(float v)
{
    power = v;
    doubleSpinBoxPower->setValue(v);
}

void MaterialPropertyWidget::setOpacity(float v)
{
    opacity = v;
    doubleSpinBoxOpacity->setValue(v);
}

void MaterialPropertyWidget::opacityOnOff(int on)
{
    doubleSpinBoxOpacity->setVisible(on != 0);
    labelOpacity->setVisible(on != 0);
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
    emit colorChanged(color);
}
