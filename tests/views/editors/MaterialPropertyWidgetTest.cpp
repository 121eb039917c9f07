// The material editor: its copy of the values, the signals of setters and edits, the colour.
#include "ColorDialogAnswer.h"

#include "views/editors/MaterialPropertyWidget.h"

#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Finds a spin box by its object name; a missing name gives null, which the callers then
// dereference.
QDoubleSpinBox* box(MaterialPropertyWidget& w, const char* name)
{
    return w.findChild<QDoubleSpinBox*>(QLatin1String(name));
}

TEST(MaterialEditor, StartsWithTheDefaultMaterial)
{
    MaterialPropertyWidget w;
    // The boxes show two decimals, so the texts reveal the rounding the widget applies.
    EXPECT_EQ(box(w, "doubleSpinBoxAmbient")->text(), QStringLiteral("0.20"));
    EXPECT_EQ(box(w, "doubleSpinBoxDiffuse")->text(), QStringLiteral("0.50"));
    EXPECT_EQ(box(w, "doubleSpinBoxSpecular")->text(), QStringLiteral("0.70"));
    EXPECT_EQ(box(w, "doubleSpinBoxPower")->text(), QStringLiteral("20.00"));
    EXPECT_EQ(box(w, "doubleSpinBoxOpacity")->text(), QStringLiteral("1.00"));
    EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("colorFrame"))->styleSheet(),
        QStringLiteral("QLabel { background-color : rgb(255,255,255)}"));
}

// Each row ties one property's setter, change signal and getter together by member pointer, so one
// loop covers all five.
TEST(MaterialEditor, SettersAndEditsEmitTheSpinBoxValueOnce)
{
    MaterialPropertyWidget w;
    struct Case
    {
        const char* box;
        void (MaterialPropertyWidget::*set)(float);
        void (MaterialPropertyWidget::*signal)(float);
        double (MaterialPropertyWidget::*get)() const;
    };
    const Case cases[] = {
        {"doubleSpinBoxAmbient", &MaterialPropertyWidget::setAmbient, &MaterialPropertyWidget::ambientChanged,
            &MaterialPropertyWidget::getAmbient},
        {"doubleSpinBoxDiffuse", &MaterialPropertyWidget::setDiffuse, &MaterialPropertyWidget::diffuseChanged,
            &MaterialPropertyWidget::getDiffuse},
        {"doubleSpinBoxSpecular", &MaterialPropertyWidget::setSpecular, &MaterialPropertyWidget::specularChanged,
            &MaterialPropertyWidget::getSpecular},
        {"doubleSpinBoxPower", &MaterialPropertyWidget::setPower, &MaterialPropertyWidget::specularPowerChanged,
            &MaterialPropertyWidget::getPower},
        {"doubleSpinBoxOpacity", &MaterialPropertyWidget::setOpacity, &MaterialPropertyWidget::opacityChanged,
            &MaterialPropertyWidget::getOpacity},
    };
    for (const Case& c : cases) {
        QSignalSpy spy(&w, c.signal);
        (w.*c.set)(0.333f);
        EXPECT_EQ(box(w, c.box)->text(), QStringLiteral("0.33")) << c.box;
        ASSERT_EQ(spy.count(), 1) << c.box;
        EXPECT_FLOAT_EQ(spy.takeFirst().at(0).toFloat(), 0.33f) << c.box;
        (w.*c.set)(0.333f);
        EXPECT_EQ(spy.count(), 0) << c.box << ": same value again";
        // setValue on the box stands in for a user edit; it must emit once and update what the
        // getter returns.
        box(w, c.box)->setValue(0.8); // as typed
        ASSERT_EQ(spy.count(), 1) << c.box;
        EXPECT_DOUBLE_EQ((w.*c.get)(), double(0.8f)) << c.box;
    }
}

TEST(MaterialEditor, ColourFromTheDialogOnlyWhenChosen)
{
    MaterialPropertyWidget w;
    QSignalSpy spy(&w, &MaterialPropertyWidget::colorChanged);
    const float red[3] = {1.f, 0.f, 0.f};
    // setColor updates the swatch without emitting colorChanged, unlike a colour picked in the
    // dialog.
    w.setColor(red);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(w.findChild<QLabel*>(QStringLiteral("colorFrame"))->styleSheet(),
        QStringLiteral("QLabel { background-color : rgb(255,0,0)}"));

    // The answer is armed before the click, because the click blocks inside the dialog's exec
    // until the timer closes it.
    editorstest::answerColorDialog(QColor(0, 255, 0));
    w.findChild<QPushButton*>(QStringLiteral("pushButtonColor"))->click();
    ASSERT_EQ(spy.count(), 1);
    EXPECT_FLOAT_EQ(w.getColor()[1], 1.f);
    EXPECT_FLOAT_EQ(w.getColor()[0], 0.f);

    editorstest::answerColorDialog(QColor());
    w.findChild<QPushButton*>(QStringLiteral("pushButtonColor"))->click();
    EXPECT_EQ(spy.count(), 1) << "a cancelled dialog emits nothing";
    EXPECT_FLOAT_EQ(w.getColor()[1], 1.f) << "and keeps the colour";
}

TEST(MaterialEditor, OpacityRowHidesButKeepsItsValue)
{
    MaterialPropertyWidget w;
    w.show();
    // show() is needed first, because isVisible is false for a widget that was never shown.
    w.opacityOnOff(0);
    EXPECT_FALSE(box(w, "doubleSpinBoxOpacity")->isVisible());
    EXPECT_FALSE(w.findChild<QLabel*>(QStringLiteral("label_5"))->isVisible());
    w.setOpacity(0.4f);
    EXPECT_DOUBLE_EQ(w.getOpacity(), double(0.4f));
    w.opacityOnOff(1);
    EXPECT_TRUE(box(w, "doubleSpinBoxOpacity")->isVisible());
}

} // namespace
