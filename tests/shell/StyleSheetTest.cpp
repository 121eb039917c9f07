// The dark style sheet's check boxes, grabbed as pictures and read pixel by pixel: a box a
// user can tell on from off, and a disabled look, in buttons, group boxes and item views.
#include "shell/app/QKelvoApp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTreeWidget>

#include <functional>
#include <string>

namespace {

// What the indicator's pixels show.
struct Census
{
    int orange = 0; // the tick of an enabled, checked box
    int light = 0;  // the bright edge of an enabled box
    int grey = 0;   // the dim tick of a disabled, checked box
    int bright = 0; // anything a user would read as lit
};

Census count(const QImage& image, const QRect& area)
{
    Census c;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor p = image.pixelColor(x, y);
            const int r = p.red(), g = p.green(), b = p.blue();
            if (r > 200 && g > 110 && g < 200 && b < 90)
                ++c.orange;
            if (r > 180 && g > 180 && b > 180)
                ++c.light;
            if (r > 110 && r < 170 && std::abs(r - g) < 20 && std::abs(r - b) < 30)
                ++c.grey;
            if (std::max({r, g, b}) > 180)
                ++c.bright;
        }
    return c;
}

class StyleSheet : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A use of the library that holds the resources keeps it linked; no workstation runs.
        ASSERT_EQ(QKelvoApp::getApp(), nullptr);
        QApplication::setStyle(QStringLiteral("Fusion"));
        QFile sheet(QStringLiteral(":/Tarvex/css/mystyle.qss"));
        ASSERT_TRUE(sheet.open(QIODevice::ReadOnly)) << "the style sheet is not among the resources";
        qApp->setStyleSheet(QString::fromUtf8(sheet.readAll()));
    }
    static void TearDownTestSuite() { qApp->setStyleSheet(QString()); }
};

struct State
{
    bool checked, enabled;
    std::string name() const { return std::string(checked ? "checked" : "unchecked") + (enabled ? "" : " disabled"); }
};
const State kStates[] = {{true, true}, {false, true}, {true, false}, {false, false}};

// Every state tells itself apart: the tick only when checked, orange only when enabled, the
// bright edge only when enabled, nothing lit when disabled.
void expectLooks(const Census& c, const State& s, const std::string& where)
{
    const std::string what = where + ", " + s.name();
    if (s.enabled) {
        EXPECT_GT(c.light, 12) << what << ": the box has no bright edge";
        if (s.checked)
            EXPECT_GT(c.orange, 10) << what << ": no tick";
        else
            EXPECT_EQ(c.orange, 0) << what << ": a tick on an unchecked box";
    } else {
        EXPECT_EQ(c.orange, 0) << what << ": a disabled box looks enabled";
        EXPECT_EQ(c.bright, 0) << what << ": a disabled box is lit";
        if (s.checked)
            EXPECT_GT(c.grey, 8) << what << ": no dim tick";
        else
            EXPECT_LT(c.grey, 4) << what << ": a tick on an unchecked box";
    }
}

TEST_F(StyleSheet, CheckBoxIndicatorsShowTheirState)
{
    for (const State& s : kStates) {
        QCheckBox box;
        box.setChecked(s.checked);
        box.setEnabled(s.enabled);
        box.resize(box.sizeHint());
        const QImage image = box.grab().toImage();
        QStyleOptionButton option;
        option.initFrom(&box);
        const QRect indicator = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
        ASSERT_GE(indicator.width(), 14) << s.name();
        ASSERT_GE(indicator.height(), 14) << s.name();
        expectLooks(count(image, indicator & image.rect()), s, "QCheckBox");
    }
}

TEST_F(StyleSheet, GroupBoxesAndItemViewsDrawTheSameBoxes)
{
    struct Case
    {
        const char* where;
        std::function<QImage(const State&)> grab;
    };
    const Case cases[] = {
        {"checkable QGroupBox",
            [](const State& s) {
                QGroupBox group(QStringLiteral(" "));
                group.setCheckable(true);
                group.setChecked(s.checked);
                group.setEnabled(s.enabled);
                group.resize(120, 60);
                // The title row holds the indicator.
                return group.grab(QRect(0, 0, 40, 24)).toImage();
            }},
        {"row of a tree view",
            [](const State& s) {
                QTreeWidget tree;
                tree.setHeaderHidden(true);
                auto* item = new QTreeWidgetItem(&tree);
                item->setFlags(Qt::ItemIsUserCheckable | (s.enabled ? Qt::ItemIsEnabled : Qt::NoItemFlags));
                item->setCheckState(0, s.checked ? Qt::Checked : Qt::Unchecked);
                tree.resize(120, 60);
                tree.ensurePolished();
                const QRect row = tree.visualItemRect(item);
                QImage image = tree.viewport()->grab().toImage();
                return image.copy(QRect(row.left(), row.top(), 30, row.height()));
            }},
    };
    for (const Case& c : cases)
        for (const State& s : kStates) {
            const QImage image = c.grab(s);
            ASSERT_FALSE(image.isNull()) << c.where;
            expectLooks(count(image, image.rect()), s, c.where);
        }
}

} // namespace
