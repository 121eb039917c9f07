// The "Move It!" form in the main window's module dock: every widget the form lays out keeps at
// least its preferred height, however many joint rows the chosen robot adds.
#include "BrennoModule.h"
#include "BrennoTestSupport.h"

#include "scene/Scene.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "views/editors/NodeSelector.h"

#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

// The widgets placed by the form's layouts (not the parts inside a spin box or a tree).
QList<QWidget*> laidOutWidgets(QWidget* root)
{
    QList<QWidget*> out;
    for (QLayout* layout : root->findChildren<QLayout*>())
        for (int i = 0; i < layout->count(); ++i)
            if (QWidget* w = layout->itemAt(i)->widget(); w && w->isVisibleTo(root))
                out << w;
    return out;
}

QString describe(const QWidget* w)
{
    const auto* label = qobject_cast<const QLabel*>(w);
    return QStringLiteral("%1 \"%2\"")
        .arg(QString::fromLatin1(w->metaObject()->className()), label ? label->text() : w->objectName());
}

class BrennoLayout : public testing::Test
{
protected:
    void SetUp() override
    {
        log = std::make_unique<MsgLogger>(nullptr);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
        log.release(); // the window's splitter owns the log window now
        brenno::ControlSettings settings;
        settings.bindAddress = QStringLiteral("127.0.0.1");
        settings.port = 0;
        settings.peerAddress = QHostAddress(QHostAddress::LocalHost);
        settings.peerPort = brennotest::freePort();
        // Hosted as the window hosts a plug-in module: in a scroll area that resizes it, shown
        // in the dock.
        module = new BrennoModule(settings);
        auto* scroll = new QScrollArea(gui.get());
        scroll->setWidgetResizable(true);
        scroll->setWidget(module);
        module->activate();
        gui->resize(1280, 800);
        gui->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
        ASSERT_EQ(gui->getDockWidget()->widget(), scroll);
    }
    void TearDown() override
    {
        gui.reset(); // its dock's scroll area owns the module
        scene.reset();
    }

    std::unique_ptr<MsgLogger> log;
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
    BrennoModule* module = nullptr;
};

TEST_F(BrennoLayout, EveryRowKeepsItsHeightWithManyJoints)
{
    const struct
    {
        const char* name;
        std::string urdf;
        int joints;
    } cases[] = {
        {"two joints", brennotest::turnAndSlideUrdf(), 2},
        {"six joints", brennotest::revoluteChainUrdf(6, "six"), 6},
        {"seven joints", brennotest::revoluteChainUrdf(7, "seven"), 7},
    };
    auto* selector = module->findChild<QFrame*>("frame")->findChild<NodeSelector*>();
    ASSERT_TRUE(selector);
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiBodyObject* robot = brennotest::loadRobot(c.urdf, QStringLiteral("layout%1.urdf").arg(file++)).release();
        scene->addPolyData(robot, false);
        selector->setCurrentNode(robot);
        ASSERT_EQ(module->getRobot(), robot);
        QTest::qWait(50); // the layouts settle on posted events
        QCoreApplication::processEvents();

        const QList<QWidget*> widgets = laidOutWidgets(module);
        int spinBoxes = 0;
        for (QWidget* w : widgets) {
            spinBoxes += qobject_cast<QDoubleSpinBox*>(w) ? 1 : 0;
            const QSize hint = w->sizeHint();
            if (hint.isValid()) {
                EXPECT_GE(w->height(), hint.height()) << describe(w).toStdString();
            }
        }
        // Three scale boxes, six pose boxes each for robot and tool, one box per joint: the joint
        // rows were there.
        EXPECT_EQ(spinBoxes, 3 + 6 + 6 + c.joints);
        for (const char* name : {"doubleSpinBoxScaleX", "doubleSpinBoxScaleY", "doubleSpinBoxScaleZ"}) {
            auto* box = module->findChild<QDoubleSpinBox*>(name);
            ASSERT_TRUE(box);
            EXPECT_GE(box->height(), box->sizeHint().height()) << name;
        }
        selector->setCurrentNode(nullptr);
        scene->deletePolyData(robot);
    }
}

} // namespace
