// The scene node chooser over a live Scene: item lists per type, the moments of
// currentNodeChanged, and its life next to a Scene that may go first.
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/images/Image2DObject.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "scene/annotations/Point3D.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "scene/images/VolumeObject.h"
#include "views/editors/NodeSelector.h"

#include <QComboBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Item texts in combo-box order, including the leading "None".
QStringList items(const NodeSelector& s)
{
    QStringList names;
    for (int i = 0; i < s.comboBox()->count(); ++i)
        names << s.comboBox()->itemText(i);
    return names;
}

// Names the object and returns it, so it can be created, named and added in one expression.
template <typename T> T* named(T* obj, const char* name)
{
    obj->setName(name);
    return obj;
}

class NodeSelectorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QSignalSpy can only store a SceneObject* argument once the type is registered.
        qRegisterMetaType<SceneObject*>(); // for QSignalSpy
        scene = std::make_unique<Scene>();
    }
    // The Scene is destroyed after each test; NodeSelectorWithoutScene expects no Scene instance
    // left behind.
    void TearDown() override { scene.reset(); }

    // One object of every kind, in the order they are added.
    void fill()
    {
        scene->addPolyData(named(new MeshObject, "mesh"));
        scene->addPolyData(named(new PointCloudObject, "cloud"));
        scene->addPolyData(named(new ICOSphere, "ico"));
        scene->addPolyData(named(new PlaneWidget, "plane"));
        scene->addPolyData(named(new PolylineObject, "path"));
        scene->addPolyData(named(new MultiBodyObject(nullptr), "robot"));
        scene->addVolume(named(new VolumeObject, "vol"));
        scene->addAnnotation(named(new Point3D, "pt"));
        scene->addSceneObject(named(new RigidTransformObject, "tf"));
        scene->addSceneObject(named(new Image2DObject, "img"));
    }

    std::unique_ptr<Scene> scene;
};

TEST_F(NodeSelectorTest, ListsByTypeCodeWhetherBuiltBeforeOrAfterTheObjects)
{
    // Read from the Scene instead of written out, because the cursor's name is set by the Scene.
    const QString cursor = QString::fromUtf8(scene->getCurosr3D()->getName());
    const QStringList cursorItems = {"X Plane", "Y Plane", "Z Plane", "Origin", cursor};
    struct Case
    {
        int type;
        QStringList expected;      // after "None"
        QStringList followed = {}; // when it differs: a selector built before the objects came
    };
    // Type 0 lists every object after "Global", and 42 stands for an unknown code that lists
    // nothing. The cursor and its planes exist from the Scene's creation, so a selector built
    // early already has them before the added objects.
    const std::vector<Case> cases = {
        {0,
            QStringList {"Global", "mesh", "cloud", "ico", "plane", "path", "robot", "vol"} + cursorItems +
                QStringList {"pt", "tf", "img"},
            QStringList {"Global"} + cursorItems +
                QStringList {"mesh", "cloud", "ico", "plane", "path", "robot", "vol", "pt", "tf", "img"}},
        {1, {"mesh", "ico"}},
        {2, {"mesh", "cloud", "ico"}},
        {3, {"vol"}},
        {4, cursorItems + QStringList {"pt"}},
        {5, {"tf"}},
        {6, {"robot"}},
        {7, {"img"}},
        {8, {"cloud"}},
        {9, {"plane"}},
        {42, {}},
    };
    // These selectors exist before fill(), so they can only learn of the objects from the Scene's
    // add notifications.
    std::vector<std::unique_ptr<NodeSelector>> early;
    for (const Case& c : cases)
        early.push_back(std::make_unique<NodeSelector>(nullptr, c.type));
    fill();
    for (size_t i = 0; i < cases.size(); ++i) {
        NodeSelector late(nullptr, cases[i].type);
        QStringList built = items(late);
        QStringList followed = items(*early[i]);
        EXPECT_EQ(built, QStringList {"None"} + cases[i].expected) << "built after, type " << cases[i].type;
        // Only the type-0 row gives a separate order for the early selector; the others expect the
        // same list either way.
        const QStringList& order = cases[i].followed.isEmpty() ? cases[i].expected : cases[i].followed;
        EXPECT_EQ(followed, QStringList {"None"} + order) << "followed, type " << cases[i].type;
    }
}

TEST_F(NodeSelectorTest, NamesFollowTheObjectAndDeletedItemsGo)
{
    NodeSelector s(nullptr, 1);
    auto* mesh = named(new MeshObject, "before");
    scene->addPolyData(mesh);
    // Renaming after adding must update the item text without rebuilding the list.
    mesh->setName("after");
    EXPECT_EQ(items(s), (QStringList {"None", "after"}));
    scene->deletePolyData(mesh);
    EXPECT_EQ(items(s), QStringList {"None"});
}

TEST_F(NodeSelectorTest, EmitsOnEveryChangeOfTheCurrentItemOnly)
{
    fill();
    NodeSelector s(nullptr, 1);
    QSignalSpy spy(&s, &NodeSelector::currentNodeChanged);
    EXPECT_EQ(s.getCurrentNode(), nullptr);
    EXPECT_EQ(spy.count(), 0) << "construction emits nothing";

    SceneObject* mesh = scene->getPolyDataFromName("mesh");
    s.setCurrentNode(mesh);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.takeFirst().at(0).value<SceneObject*>(), mesh);
    s.setCurrentNode(mesh);
    EXPECT_EQ(spy.count(), 0) << "the same item again";
    // Type 1 lists only mesh and ico, so an unlisted object is ignored and the current item stays.
    s.setCurrentNode(scene->getPolyDataFromName("cloud")); // not listed by type 1
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(s.getCurrentNode(), mesh);
    scene->addPolyData(named(new MeshObject, "later"));
    EXPECT_EQ(spy.count(), 0) << "adding does not change the current item";
    // Null selects "None", which is a change from the mesh and so emits once, carrying null.
    s.setCurrentNode(nullptr);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.takeFirst().at(0).value<SceneObject*>(), nullptr);
}

// A deleted choice must not hand its place to a neighbour (Subtraction's "From :" on A with B
// listed after it turned into B): the selector goes to "None" and says so once, while the
// deleted object still lives. Deleting anything else leaves the choice alone.
TEST_F(NodeSelectorTest, DeletingTheChosenObjectGoesToNoneWhileTheOldStillLives)
{
    struct Case
    {
        const char* name;
        const char* chosen;
        const char* deleted;
        const char* after; // null: "None"
        int emitted;
    };
    const Case cases[] = {
        {"first of three", "A", "A", nullptr, 1},
        {"middle", "B", "B", nullptr, 1},
        {"last", "C", "C", nullptr, 1},
        {"another before it", "B", "A", "B", 0},
        {"another after it", "B", "C", "B", 0},
        {"None stays None", nullptr, "B", nullptr, 0},
    };
    // Looks a volume up by name; a null name gives null, which is how the cases express "None".
    const auto volume = [this](const char* name) -> VolumeObject* {
        for (VolumeObject* v : scene->getVolumeCollection())
            if (name && std::string(v->getName()) == name)
                return v;
        return nullptr;
    };
    for (const Case& c : cases)
        for (const int type : {3, 0}) {
            SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(type));
            for (const char* name : {"A", "B", "C"})
                scene->addVolume(named(new VolumeObject, name));
            NodeSelector s(nullptr, type);
            s.setCurrentNode(volume(c.chosen));
            VolumeObject* victim = volume(c.deleted);
            // The id is taken while the victim exists, so the handler can ask the Scene whether it
            // still finds that object.
            const unsigned victimId = victim->getId();
            std::vector<SceneObject*> announced;
            bool victimAliveAtSignal = true;
            QObject::connect(&s, &NodeSelector::currentNodeChanged, [&](SceneObject* node) {
                announced.push_back(node);
                // True means the selector announced "None" before the Scene removed the object, so
                // listeners can still use it.
                victimAliveAtSignal = scene->getVolumeFromId(victimId) == victim;
            });
            scene->deleteVolume(victim);
            EXPECT_EQ(int(announced.size()), c.emitted);
            if (!announced.empty()) {
                EXPECT_EQ(announced.front(), nullptr);
                EXPECT_TRUE(victimAliveAtSignal);
            }
            EXPECT_EQ(s.getCurrentNode(), volume(c.after));
            EXPECT_EQ(s.comboBox()->currentText(), QString::fromLatin1(c.after ? c.after : "None"));
            EXPECT_FALSE(items(s).contains(QString::fromLatin1(c.deleted)));
            // Empties the volumes so each iteration starts again with exactly A, B and C.
            scene->clearAllVolume();
        }
}

TEST_F(NodeSelectorTest, TypeSevenChoosesEveryNewImageTypeZeroOnlyAppends)
{
    NodeSelector images(nullptr, 7);
    NodeSelector all(nullptr, 0);
    QSignalSpy imageSpy(&images, &NodeSelector::currentNodeChanged);
    QSignalSpy allSpy(&all, &NodeSelector::currentNodeChanged);
    // Each new image makes the type-7 selector emit and select it, so the last one added ends up
    // current.
    auto* first = new Image2DObject;
    auto* second = new Image2DObject;
    scene->addSceneObject(first);
    scene->addSceneObject(second);
    ASSERT_EQ(imageSpy.count(), 2);
    EXPECT_EQ(imageSpy.at(0).at(0).value<SceneObject*>(), first);
    EXPECT_EQ(imageSpy.at(1).at(0).value<SceneObject*>(), second);
    EXPECT_EQ(images.getCurrentNode(), second);
    EXPECT_EQ(allSpy.count(), 0);
    EXPECT_EQ(all.getCurrentNode(), nullptr);
}

TEST_F(NodeSelectorTest, SceneDeletedFirstLeavesAWorkingSelector)
{
    fill();
    auto selector = std::make_unique<NodeSelector>(nullptr, 0);
    selector->setCurrentNode(scene->getPolyDataFromName("mesh"));
    // Starts non-null, so a null value afterwards proves a signal delivered it.
    SceneObject* announced = scene->getGlobalFrame();
    QObject::connect(selector.get(), &NodeSelector::currentNodeChanged, [&](SceneObject* node) { announced = node; });
    scene.reset(); // every delete event reaches the selector, then the Scene is gone
    // The global frame and the cursor's parts leave without a signal: their items stay,
    // but they name nothing any more.
    EXPECT_EQ(items(*selector), (QStringList {"None", "Global", "X Plane", "Y Plane", "Z Plane", "Origin"}));
    // Index 1 is "Global", which now names nothing, so selecting it must yield null.
    selector->comboBox()->setCurrentIndex(1);
    EXPECT_EQ(announced, nullptr);
    EXPECT_EQ(selector->getCurrentNode(), nullptr);
    selector.reset(); // must not touch the freed Scene
}

TEST(NodeSelectorWithoutScene, HoldsOnlyNone)
{
    // Needs the fixture's TearDown to have destroyed any earlier Scene; with no Scene the selector
    // holds "None" alone.
    ASSERT_EQ(Scene::getInstance(), nullptr);
    NodeSelector s(nullptr, 0);
    EXPECT_EQ(items(s), QStringList {"None"});
    EXPECT_EQ(s.getCurrentNode(), nullptr);
}

} // namespace
