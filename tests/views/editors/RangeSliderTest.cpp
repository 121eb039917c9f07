// The range slider (values, signals, clicks and drags at a known width) and the threshold
// dialog.
#include "views/editors/RangeSlider.h"
#include "views/editors/SlideWnd.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QImage>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "lower 10", "upper 100", "range 10 100" in emission order.
class SignalLog
{
public:
    // Each of the three signals appends one line to the same vector, so the log keeps emission
    // order across signals. The connections have no context object, so the log must stay alive for
    // as long as the slider can still emit.
    explicit SignalLog(RangeSlider& s)
    {
        QObject::connect(
            &s, &RangeSlider::lowerValueChanged, [this](int v) { lines.push_back("lower " + std::to_string(v)); });
        QObject::connect(
            &s, &RangeSlider::upperValueChanged, [this](int v) { lines.push_back("upper " + std::to_string(v)); });
        QObject::connect(&s, &RangeSlider::rangeChanged,
            [this](int a, int b) { lines.push_back("range " + std::to_string(a) + " " + std::to_string(b)); });
    }
    std::vector<std::string> lines;
};

// Sends one synthetic mouse event straight to the slider with sendEvent, so its handlers have run
// by the time the call returns. The default y of 5 lies inside the 11-pixel-high slider the tests
// use, and y 0 is its top edge.
void mouse(RangeSlider& s, QEvent::Type type, int x, int y = 5)
{
    // After a release no button is still held; press and move keep the left button held, which is
    // what a drag needs.
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, QPointF(x, y), s.mapToGlobal(QPoint(x, y)),
        type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(&s, &event);
}

// 150 clamps to the maximum 100 and -5 to the minimum 0. A lower value of 80 above the upper 50 is
// kept as given, because only the range bounds clamp. No range signal appears when only a value
// changes.
TEST(RangeSlider, ValuesAreClampedToTheRangeNotToEachOther)
{
    RangeSlider s(nullptr);
    SignalLog log(s);
    s.setLowerValue(150);
    s.setLowerValue(-5);
    s.setUpperValue(50);
    s.setLowerValue(80);
    EXPECT_EQ(log.lines, (std::vector<std::string> {"lower 100", "lower 0", "upper 50", "lower 80"}));
    EXPECT_EQ(s.lower(), 80);
    EXPECT_EQ(s.upper(), 50);
}

// setRange(10, 20) logs two rounds, one while the maximum is still 100 and one with 20. Each round
// moves the lower handle to the minimum and the upper handle to the maximum.
TEST(RangeSlider, RangeChangesMoveBothHandlesToTheEnds)
{
    RangeSlider s(nullptr);
    SignalLog log(s);
    s.setRange(10, 20);
    EXPECT_EQ(log.lines,
        (std::vector<std::string> {"lower 10", "upper 100", "range 10 100", "lower 10", "upper 20", "range 10 20"}));
    log.lines.clear();
    s.setMaximum(5); // below the minimum 10: the range becomes 5..10
    EXPECT_EQ(s.minimumValue(), 5);
    EXPECT_EQ(s.maximumValue(), 10);
    EXPECT_EQ(log.lines, (std::vector<std::string> {"lower 5", "upper 10", "range 5 10"}));
    s.setMinimum(30); // above the maximum 10: 10..30
    EXPECT_EQ(s.minimumValue(), 10);
    EXPECT_EQ(s.maximumValue(), 30);
}

TEST(RangeSlider, ClicksStepTheNearerValue)
{
    RangeSlider s(nullptr);
    // From the expected values at this width, the first handle starts at x 1 plus the value's
    // fraction times 200, and the second at x 12 plus the same. Each handle is about 12 pixels
    // wide, so lower 50 puts the first handle at 101..112.
    s.resize(224, 11);   // 200 pixels of travel
    s.setLowerValue(50); // first handle at x 101
    struct Case
    {
        const char* name;
        int x;
        int lower;
        int upper;
    };
    // After each click: lower 50 -> 40 (left of it); gap between 92 and 212, middle 152.
    const Case cases[] = {
        {"left of the lower handle", 50, 40, 100},
        {"left half of the gap", 100, 50, 100},
        {"right half of the gap", 200, 50, 90},
        {"right of the upper handle", 210, 50, 100},
        {"on the lower handle", 105, 50, 100},
    };
    // Over 0..100 a click steps by 10. At x 50, left of the handle at 101, lower goes from 50 to
    // 40. The gap is then 92..212, so x 100 falls in its left half and steps lower back to 50. The
    // gap becomes 112..212 (middle 162), so x 200 steps upper down to 90, putting its handle at
    // 192. Then x 210 is right of that handle and steps upper back to 100. Finally x 105 is on the
    // first handle and changes nothing.
    for (const Case& c : cases) {
        mouse(s, QEvent::MouseButtonPress, c.x);
        mouse(s, QEvent::MouseButtonRelease, c.x);
        EXPECT_EQ(s.lower(), c.lower) << c.name;
        EXPECT_EQ(s.upper(), c.upper) << c.name;
    }
    mouse(s, QEvent::MouseButtonPress, 50, 0); // on the top edge: no step
    EXPECT_EQ(s.lower(), 50);
    // setRange resets the handles to 0 and 5. Lower 3 then puts the first handle at 1 + 0.6 × 200
    // = 121, so a click at x 10 lands left of it.
    s.setRange(0, 5);
    s.setLowerValue(3);
    mouse(s, QEvent::MouseButtonPress, 10);
    EXPECT_EQ(s.lower(), 2) << "a small range steps by 1";
}

TEST(RangeSlider, DragsFollowThePointerAndStopAtTheOtherHandle)
{
    RangeSlider s(nullptr);
    s.resize(224, 11);
    // Lower handle at x 1..12 (centre 6): dragging its centre to x 106 gives 50.
    mouse(s, QEvent::MouseButtonPress, 6);
    // From the handle centre at x 6, a move to 106 covers 100 of the 200 pixels, which is half the
    // range, so lower becomes 50. At x 223 the value would pass the upper 100, so it is held at
    // 100.
    mouse(s, QEvent::MouseMove, 106);
    EXPECT_EQ(s.lower(), 50);
    mouse(s, QEvent::MouseMove, 223); // past the upper handle: pinned to it
    EXPECT_EQ(s.lower(), 100);
    mouse(s, QEvent::MouseButtonRelease, 223);

    s.setLowerValue(40); // first handle x 81
    s.setUpperValue(80); // second handle x 172, centre 177
    // The second handle's x is 12 + 0.8 × 200 = 172. Asserting it first makes sure the press below
    // lands on the handle and drags, rather than hitting the gap and stepping.
    ASSERT_DOUBLE_EQ(s.secondHandleRect().x(), 172.0);
    mouse(s, QEvent::MouseButtonPress, 177);
    mouse(s, QEvent::MouseMove, 147); // 30 pixels left: 15 values
    EXPECT_EQ(s.upper(), 65);
    mouse(s, QEvent::MouseMove, 20); // left of the lower handle: pinned to it
    EXPECT_EQ(s.upper(), 40);
    mouse(s, QEvent::MouseButtonRelease, 20);
    mouse(s, QEvent::MouseMove, 150); // released: nothing moves
    EXPECT_EQ(s.upper(), 40);
}

// A width of 20 leaves less than the 24 pixels two handles need, and a 7..7 range has no span to
// divide by. The test checks the handle position, paints, then drags, and neither value may leave
// 7.
TEST(RangeSlider, EmptyRangeAndNarrowWidgetStayDefined)
{
    RangeSlider s(nullptr);
    s.resize(20, 11);
    s.setRange(7, 7);
    EXPECT_DOUBLE_EQ(s.firstHandleRect().x(), 1.0); // an empty range has fraction 0
    s.grab();                                       // paints
    mouse(s, QEvent::MouseButtonPress, 6);
    mouse(s, QEvent::MouseMove, 15);
    mouse(s, QEvent::MouseButtonRelease, 15);
    EXPECT_EQ(s.lower(), 7);
    EXPECT_EQ(s.upper(), 7);
}

TEST(RangeSlider, DisabledBandIsDarkGrey)
{
    RangeSlider s(nullptr);
    s.resize(224, 21);
    s.setLowerValue(20);
    s.setUpperValue(80);
    // x 112 lies between the first handle at 41..52 (lower 20) and the second at 172 (upper 80),
    // and y 10 is the middle of the 21-pixel height, so this pixel is in the band. Disabling must
    // change both bandColor() and the painted pixel.
    const int bandX = 112;
    EXPECT_EQ(s.grab().toImage().pixelColor(bandX, 10), QColor(30, 144, 255));
    s.setEnabled(false);
    EXPECT_EQ(s.bandColor(), QColor(Qt::darkGray));
    EXPECT_EQ(s.grab().toImage().pixelColor(bandX, 10), QColor(Qt::darkGray));
}

TEST(ThresholdDialog, ControlsStayInStepAndOkStoresTheValue)
{
    // These arguments give a dialog with a button box over 0..100. Both controls start at 10, and
    // each follows the other when one is changed.
    SlideWnd w(QStringLiteral("Decimate"), true, false, 0, 100, 1, QStringLiteral("%"));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Decimate"));
    EXPECT_EQ(w.slider()->value(), 10);
    EXPECT_EQ(w.spinBox()->value(), 10);
    EXPECT_EQ(w.spinBox()->suffix(), QStringLiteral("%"));
    EXPECT_EQ(w.getThreshold(), 10) << "before any accept";
    w.slider()->setValue(35);
    EXPECT_EQ(w.spinBox()->value(), 35);
    w.spinBox()->setValue(60);
    EXPECT_EQ(w.slider()->value(), 60);

    // Buttons are found by their text. qobject_cast yields null for a button that is not a
    // QPushButton, so the assert catches a button that is missing or of another kind.
    QPushButton* no = nullptr;
    QPushButton* ok = nullptr;
    for (QAbstractButton* b : w.buttons()->buttons()) {
        if (b->text() == QLatin1String("NO"))
            no = qobject_cast<QPushButton*>(b);
        if (b->text() == QLatin1String("OK"))
            ok = qobject_cast<QPushButton*>(b);
    }
    ASSERT_TRUE(no && ok);
    // NO sets the Rejected result and leaves the threshold at its start value 10, even though both
    // controls show 60. Only OK copies the controls' value into getThreshold.
    no->click();
    EXPECT_EQ(w.result(), int(QDialog::Rejected));
    EXPECT_EQ(w.getThreshold(), 10);
    ok->click();
    EXPECT_EQ(w.result(), int(QDialog::Accepted));
    EXPECT_EQ(w.getThreshold(), 60);
}

TEST(ThresholdDialog, StartValueIsClampedByEachControl)
{
    // These arguments give no button box and a modal dialog. The start value 10 lies below the
    // 20..30 range, and the slider and spin box each clamp it to 20.
    SlideWnd w(QString(), false, true, 20, 30, 2, QStringLiteral(" px"));
    EXPECT_EQ(w.buttons(), nullptr);
    EXPECT_TRUE(w.isModal());
    EXPECT_EQ(w.slider()->value(), 20);
    EXPECT_EQ(w.spinBox()->value(), 20);
    // A default-built dialog is not modal, and its spin box goes up to 100.
    SlideWnd plain;
    EXPECT_EQ(plain.spinBox()->maximum(), 100);
    EXPECT_FALSE(plain.isModal());
}

} // namespace
