// Three slice viewers around real slice views, ref views of a 3-D master view: the bars'
// ranges and end letters, the bar and cursor following each other without feedback, the
// orientation frame and the per-view annotation switch.
#include "GLContextWndTestFixture.h"

#include "scene/annotations/Cursor3D.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"
#include "ui_SliceViewer.h"

#include <QAction>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QOpenGLFramebufferObject>
#include <QScrollBar>
#include <QSignalSpy>

#include <cmath>

namespace {

// The fixture puts the master view in column 1, spanning three rows, and one slice viewer per
// orientation in column 0, each tied to the master. The value spies are made only after the first
// frames, so changes during setup are not counted.
class SlicePanels : public ::testing::Test
{
protected:
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        VolumeObject::calGradInCpuOnOff(false);
        scene = std::make_unique<Scene>();
        window = std::make_unique<QWidget>();
        auto* grid = new QGridLayout(window.get());
        grid->setContentsMargins(0, 0, 0, 0);
        master = new GL3DWnd(window.get());
        grid->addWidget(master, 0, 1, 3, 1);
        for (int o = 0; o < 3; ++o) {
            panels[o] = new SliceViewer(window.get());
            panels[o]->setOrientation(o);
            panels[o]->getImageView()->setMasterView(master);
            grid->addWidget(panels[o], o, 0);
        }
        window->resize(500, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(tarvex::test::waitForFirstFrames(
            {master, panels[0]->getImageView(), panels[1]->getImageView(), panels[2]->getImageView()}))
            << "the views got no GL context";
        for (int o = 0; o < 3; ++o)
            spies[o] = std::make_unique<QSignalSpy>(bar(o), &QScrollBar::valueChanged);
    }
    void TearDown() override
    {
        // The spies are destroyed before the window that owns the bars they watch.
        for (auto& s : spies)
            s.reset();
        window.reset();
        scene.reset();
    }
    QScrollBar* bar(int o) { return panels[o]->getForm()->sliceBar; }
    QString low(int o) { return panels[o]->getForm()->label->text(); }
    QString high(int o) { return panels[o]->getForm()->label_2->text(); }
    // Spacing and origin differ per axis, so that an index is never mistaken for millimetres.
    VolumeObject* addVolume(unsigned nx = 12, unsigned ny = 10, unsigned nz = 8)
    {
        // The same spacing and origin are repeated in cursorIndex. The two must stay equal for the
        // index conversion to match the volume.
        const double sp[3] = {0.5, 2.0, 1.5}, org[3] = {-3.0, 4.0, 10.0};
        VolumeObject* v = glviewstest::makeVolume(
            nx, ny, nz, [](int i, int, int) { return short(i * 10); }, sp, org);
        scene->addVolume(v);
        return v;
    }
    std::array<int, 3> cursorIndex()
    {
        const double* p = scene->getCurosr3D()->getPosition();
        const double sp[3] = {0.5, 2.0, 1.5}, org[3] = {-3.0, 4.0, 10.0};
        std::array<int, 3> ijk {};
        for (int a = 0; a < 3; ++a)
            ijk[size_t(a)] = int(std::lround((p[a] - org[a]) / sp[a]));
        return ijk;
    }
    // Every valueChanged since SetUp, whether from a drag or from code.
    int userMoves(int o) { return spies[o]->count(); }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<QWidget> window;
    GL3DWnd* master = nullptr;
    SliceViewer* panels[3] = {nullptr, nullptr, nullptr};
    std::unique_ptr<QSignalSpy> spies[3];
};

TEST_F(SlicePanels, FormAndOrientationFrame)
{
    const SliceViewer* p = panels[1];
    EXPECT_EQ(p->windowTitle(), "SliceViewer");
    const Ui_SliceViewer* ui = p->getForm();
    EXPECT_EQ(ui->actionAnotation->text(), "Anotation");
    EXPECT_TRUE(ui->checkBox_ann->isChecked());
    EXPECT_EQ(ui->checkBox_ann->toolTip(), "show annotation");
    EXPECT_EQ(ui->sliceBar->orientation(), Qt::Horizontal);
    EXPECT_EQ(ui->verticalLayout->contentsMargins(), QMargins(2, 2, 2, 2));
    EXPECT_EQ(ui->verticalLayout->spacing(), 2);
    // Control row above the view, letters either side of the bar.
    EXPECT_EQ(ui->verticalLayout->itemAt(0)->widget(), ui->frame);
    EXPECT_EQ(ui->verticalLayout->itemAt(1)->widget(), p->getImageView());
    EXPECT_LT(ui->label->geometry().right(), ui->sliceBar->geometry().left());
    EXPECT_LT(ui->sliceBar->geometry().right(), ui->label_2->geometry().left());
    EXPECT_EQ(ui->label->palette().color(QPalette::Active, QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(ui->label->palette().color(QPalette::Disabled, QPalette::WindowText), QColor(120, 120, 120));

    // The 2-pixel margin around the view shows the orientation's colour.
    const QColor colours[3] = {Qt::red, Qt::green, Qt::blue};
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(o);
        EXPECT_EQ(panels[o]->palette().color(QPalette::Window), colours[o]);
        const QImage shot = panels[o]->grab().toImage();
        // (0, h/2) and the bottom-right corner both fall in the 2-pixel margin, so they must show
        // the orientation's colour.
        EXPECT_EQ(shot.pixelColor(0, shot.height() / 2), colours[o]);
        EXPECT_EQ(shot.pixelColor(shot.width() - 1, shot.height() - 1), colours[o]);
        EXPECT_EQ(panels[o]->getImageView()->getOrientation(), unsigned(o));
    }
    // Orientations other than 0..2 change nothing, neither the frame nor the view.
    for (int bad : {-1, 3, 7}) {
        panels[1]->setOrientation(bad);
        EXPECT_EQ(panels[1]->palette().color(QPalette::Window), colours[1]) << bad;
        EXPECT_EQ(panels[1]->getImageView()->getOrientation(), 1u) << bad;
    }
}

TEST_F(SlicePanels, BarRangesAndLettersFollowTheVolumeAndResetOnRemoval)
{
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(o);
        EXPECT_EQ(bar(o)->minimum(), 0);
        EXPECT_EQ(bar(o)->maximum(), 0);
        EXPECT_EQ(low(o), "L");
        EXPECT_EQ(high(o), "R");
    }

    VolumeObject* v = addVolume(12, 10, 8);
    const struct
    {
        int maximum;
        const char* low;
        const char* high;
    } expected[3] = {{11, "-X(R)", "+X(L)"}, {9, "-Y(A)", "+Y(P)"}, {7, "-Z(I)", "+Z(S)"}};
    const std::array<int, 3> at = cursorIndex();
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(o);
        EXPECT_EQ(bar(o)->minimum(), 0);
        // Each maximum is the volume's size along that axis minus 1: 12, 10 and 8 give 11, 9 and
        // 7.
        EXPECT_EQ(bar(o)->maximum(), expected[o].maximum);
        EXPECT_EQ(low(o), expected[o].low);
        EXPECT_EQ(high(o), expected[o].high);
        EXPECT_EQ(bar(o)->value(), at[size_t(o)]);
        EXPECT_EQ(bar(o)->value(), panels[o]->getImageView()->getCurrentSlice());
    }

    // A second volume with other names and sizes takes over every bar.
    VolumeObject* w = glviewstest::makeVolume(5, 6, 7, [](int, int, int) { return short(0); });
    // The names come in pairs, plus then minus, per axis. The low label is expected to show the
    // minus name and the high label the plus name.
    w->updateAxisNames("a+", "a-", "b+", "b-", "c+", "c-");
    scene->addVolume(w);
    const int maxima[3] = {4, 5, 6};
    const char* names[3][2] = {{"a-", "a+"}, {"b-", "b+"}, {"c-", "c+"}};
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(o);
        EXPECT_EQ(bar(o)->maximum(), maxima[o]);
        EXPECT_EQ(low(o), names[o][0]);
        EXPECT_EQ(high(o), names[o][1]);
    }

    // Removing the current volume resets every bar to 0..0, without a user move.
    scene->deleteVolume(w);
    ASSERT_EQ(master->getCurrentVolume(), nullptr);
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(o);
        EXPECT_EQ(bar(o)->minimum(), 0);
        EXPECT_EQ(bar(o)->maximum(), 0);
        EXPECT_EQ(bar(o)->value(), 0);
        // The count covers everything since SetUp, so zero means that none of the range and value
        // changes caused by adding or removing volumes emitted valueChanged.
        EXPECT_EQ(userMoves(o), 0);
    }
    (void)v;
}

TEST_F(SlicePanels, OneBarMovesOneCursorWithoutFeedback)
{
    addVolume(12, 10, 8);
    const std::array<int, 3> start = cursorIndex();
    const struct
    {
        int panel;
        int value;
    } moves[] = {{2, 7}, {0, 0}, {1, 9}, {2, 3}, {0, 11}};
    std::array<int, 3> at = start;
    int expectedMoves[3] = {0, 0, 0};
    for (const auto& m : moves) {
        SCOPED_TRACE("panel " + std::to_string(m.panel) + " to " + std::to_string(m.value));
        // Each setValue counts as exactly one move. The spies must match expectedMoves exactly, so
        // the bars that follow the cursor add no further emissions.
        bar(m.panel)->setValue(m.value); // as the user's drag does
        ++expectedMoves[m.panel];
        at[size_t(m.panel)] = m.value;
        // The cursor moved along that panel's axis only; every bar shows where it is now.
        EXPECT_EQ(cursorIndex(), at);
        for (int o = 0; o < 3; ++o) {
            EXPECT_EQ(bar(o)->value(), at[size_t(o)]) << o;
            EXPECT_EQ(userMoves(o), expectedMoves[o]) << o;
            EXPECT_EQ(panels[o]->getImageView()->getCurrentSlice(), at[size_t(o)]) << o;
        }
    }

    // The cursor moved from elsewhere: bars follow, no bar reports a move.
    Cursor3D* cursor = scene->getCurosr3D();
    // Indexes (4, 2, 6): -3 + 4 x 0.5 = -1, 4 + 2 x 2 = 8 and 10 + 6 x 1.5 = 19 millimetres.
    const double inside[3] = {-3.0 + 4 * 0.5, 4.0 + 2 * 2.0, 10.0 + 6 * 1.5};
    cursor->setPosition(inside);
    cursor->update(master->getCurrentVolume());
    for (int o = 0; o < 3; ++o) {
        EXPECT_EQ(bar(o)->value(), (std::array<int, 3> {4, 2, 6})[size_t(o)]) << o;
        EXPECT_EQ(userMoves(o), expectedMoves[o]) << o;
    }
    // Outside the volume the bars stay where they were.
    const double outside[3] = {100, 100, 100};
    // (100, 100, 100) lies beyond every axis of the 12 x 10 x 8 volume, so the bars must keep 4, 2
    // and 6.
    cursor->setPosition(outside);
    for (int o = 0; o < 3; ++o)
        EXPECT_EQ(bar(o)->value(), (std::array<int, 3> {4, 2, 6})[size_t(o)]) << o;
}

TEST_F(SlicePanels, CheckBoxHidesTheTextOfItsOwnViewOnly)
{
    addVolume(12, 10, 8);
    // Pixels in an orientation's pure colour: the slice number, names and ruler of that view.
    auto textPixels = [](const QImage& frame, int o) {
        int n = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x) {
                const QColor c = frame.pixelColor(x, y);
                const int channel[3] = {c.red(), c.green(), c.blue()};
                bool pure = channel[o] > 200;
                for (int k = 0; k < 3; ++k)
                    pure = pure && (k == o || channel[k] < 60);
                n += pure;
            }
        return n;
    };
    const QImage before0 = panels[0]->getImageView()->grabFramebuffer();
    const QImage before1 = panels[1]->getImageView()->grabFramebuffer();
    const int on = textPixels(before0, 0);
    EXPECT_GT(on, 30);
    panels[0]->getForm()->checkBox_ann->setChecked(false);
    const int off = textPixels(panels[0]->getImageView()->grabFramebuffer(), 0);
    // Unchecking the box on panel 0 must remove more than 30 such pixels from panel 0 while
    // leaving panel 1's count unchanged. Checking it again must restore panel 0's exact count.
    EXPECT_LT(off, on - 30);
    EXPECT_EQ(textPixels(panels[1]->getImageView()->grabFramebuffer(), 1), textPixels(before1, 1));
    panels[0]->getForm()->checkBox_ann->setChecked(true);
    EXPECT_EQ(textPixels(panels[0]->getImageView()->grabFramebuffer(), 0), on);
}

} // namespace
