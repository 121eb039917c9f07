/*
 * Tests of the Scene registry: what a new Scene holds, which add and delete calls it ignores, the
 * order of its signals against list changes and deletions, how clearing and teardown delete each
 * item once, how lookups reach nested items, and how items reach file dialogs through the
 * fileDialogs() table. Assembly builds trees of bodies, makeVolume builds a tiny volume with
 * masks, Snapshot copies the four lists for comparison, and EventLog turns every registry signal
 * and every watched destruction into a string, noting whether the item was still listed. Tests
 * create the EventLog after the Scene, watch items before handing them over, and call take() to
 * drop setup events before the step under check.
 */
#include "scene/Scene.h"

#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/loaders/IOWorkerThread.h"
#include "scene/model/FileDialogs.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/AxisObject.h"

#include "support/TestEnvironment.h"

#include <itkImage.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A point set that can be given bodies from the test.
class Assembly : public PointSetObject
{
public:
    // A point set with no geometry, used only for its name and for the tree of bodies built with
    // add().
    explicit Assembly(const char* name) { setName(name); }
    // Creates a named body, hangs it under this one with addBody and returns it so calls can chain
    // into deeper levels; the teardown test expects the body to be destroyed together with its
    // parent, so callers never delete it themselves.
    Assembly* add(const char* name)
    {
        auto* body = new Assembly(name);
        addBody(body);
        return body;
    }
};

// Builds an n×n×n image; Allocate(true) zero-fills the buffer, so with n = 2 the volume has 8
// voxels that are all 0, enough for a VolumeObject to hold an image.
VolumeImagePointer makeImage(unsigned n)
{
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{n, n, n}});
    image->SetRegions(region);
    image->Allocate(true);
    return image;
}

// Each mask is named after the volume and its index, so makeVolume("volume", 2) gives
// "volume-mask0" and "volume-mask1", the names the delete test expects to read back.
VolumeObject* makeVolume(const char* name, int masks = 0)
{
    auto* v = new VolumeObject;
    v->setName(name);
    v->setImage(makeImage(2));
    for (int i = 0; i < masks; ++i) {
        auto* m = new VolumeMask;
        // The temporary string lives until the end of this statement, so setName receives a valid
        // pointer for the whole call.
        m->setName((std::string(name) + "-mask" + std::to_string(i)).c_str());
        v->addMask(m);
    }
    return v;
}

// Records, in order, every registry signal and every deletion of a watched item, together
// with whether the item was still listed at that moment.
struct EventLog
{
    // listed() reads this scene's four collections every time an event arrives, so the log must
    // not outlive the Scene while events can still come in.
    Scene& scene;
    // One string per event, e.g. "deleteVolume volume (listed)" or "addPolyData mesh keep", in the
    // order the signals and destructions happened.
    std::vector<std::string> events;
    // Context of every connection: they end with the log, also when the scene outlives it.
    QObject guard;

    explicit EventLog(Scene& s)
        : scene(s)
    {
        // Turns an item's name into a std::string so it can be concatenated into the event text.
        auto name = [](SceneObject* o) { return std::string(o->getName()); };
        // The [=] captures take `this` as well, so each lambda appends to this log's events; add
        // events record only the name (and the reset flag here), while delete events also record
        // whether the item is still listed at the moment the signal is emitted.
        QObject::connect(&scene, &Scene::addPolyDataEvent, &guard, [=](PointSetObject* o, bool reset) {
            events.push_back("addPolyData " + name(o) + (reset ? " reset" : " keep"));
        });
        QObject::connect(&scene, &Scene::deletePolyDataEvent, &guard,
            [=](PointSetObject* o) { events.push_back("deletePolyData " + name(o) + listed(o)); });
        QObject::connect(
            &scene, &Scene::addVolumeEvent, &guard, [=](VolumeObject* o) { events.push_back("addVolume " + name(o)); });
        QObject::connect(&scene, &Scene::deleteVolumeEvent, &guard,
            [=](VolumeObject* o) { events.push_back("deleteVolume " + name(o) + listed(o)); });
        QObject::connect(&scene, &Scene::addAnnotationEvent, &guard,
            [=](AnnotationObject* o) { events.push_back("addAnnotation " + name(o)); });
        QObject::connect(&scene, &Scene::deleteAnnotationEvent, &guard,
            [=](AnnotationObject* o) { events.push_back("deleteAnnotation " + name(o) + listed(o)); });
        QObject::connect(&scene, &Scene::addSceneObjectEvent, &guard,
            [=](SceneObject* o) { events.push_back("addSceneObject " + name(o)); });
        QObject::connect(&scene, &Scene::deleteSceneObjectEvent, &guard,
            [=](SceneObject* o) { events.push_back("deleteSceneObject " + name(o) + listed(o)); });
    }

    // Compares o by address with each entry of all four collections; it never dereferences o, so
    // it works while o is being destroyed, and an item found in any list counts as listed.
    std::string listed(const QObject* o) const
    {
        // Generic lambda so the same loop runs over each collection's element type; the cast to
        // const QObject* makes the pointers comparable whatever type the list holds.
        auto in = [o](const auto& list) {
            for (auto* e : list)
                if (static_cast<const QObject*>(e) == o)
                    return true;
            return false;
        };
        // Stops at the first collection that holds o; the order of the checks does not affect the
        // result.
        const bool held = in(scene.getPolyDataCollection()) || in(scene.getVolumeCollection()) ||
                          in(scene.getAnnotationCollection()) || in(scene.getObjectCollection());
        return held ? " (listed)" : " (unlisted)";
    }

    // Logs "deleted <label>" when `o` is destroyed; the label is taken now, since the object
    // is half gone by then.
    template <typename T> T* watch(T* o)
    {
        const std::string label = o->getName();
        // The destroyed handler captures o only as an address for listed(), which is how the log
        // tells whether the registry removed the item before or after deleting it.
        QObject::connect(
            o, &QObject::destroyed, &guard, [this, label, o] { events.push_back("deleted " + label + listed(o)); });
        // Returns the same pointer so watch can wrap a new-expression or a call to add() inline.
        return o;
    }

    // Moves the recorded events out and leaves the log empty, so every following check sees only
    // what happened after this call.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }
};

using Events = std::vector<std::string>;

// Returns the object it was given so naming can be done inside a new-expression and passed
// straight to watch.
template <typename T> T* named(T* o, const char* name)
{
    o->setName(name);
    return o;
}

// A copy of all four registry lists, used to prove that a call changed nothing.
struct Snapshot
{
    std::vector<PointSetObject*> polyData;
    std::vector<VolumeObject*> volumes;
    std::vector<AnnotationObject*> annotations;
    std::vector<SceneObject*> objects;
    // Copies the vectors, so later changes to the scene do not alter the snapshot.
    explicit Snapshot(const Scene& s)
        : polyData(s.getPolyDataCollection())
        , volumes(s.getVolumeCollection())
        , annotations(s.getAnnotationCollection())
        , objects(s.getObjectCollection())
    { }
    // Element-by-element pointer comparison, so a reordering counts as a change just like an
    // addition or removal.
    bool operator==(const Snapshot& o) const
    {
        return polyData == o.polyData && volumes == o.volumes && annotations == o.annotations && objects == o.objects;
    }
};

} // namespace

TEST(Scene, ConstructionHoldsTheCursorWithItsPartsAndTheGlobalFrame)
{
    Scene scene;
    // A Scene registers itself as the instance on construction.
    EXPECT_EQ(Scene::getInstance(), &scene);
    // The only poly data entry in a fresh scene is the global frame, which later tests expect to
    // survive every clear.
    ASSERT_EQ(scene.getPolyDataCollection().size(), 1u);
    AxisFrameObject* global = scene.getGlobalFrame();
    EXPECT_EQ(scene.getPolyDataCollection()[0], global);
    EXPECT_STREQ(global->getName(), "Global");
    EXPECT_DOUBLE_EQ(global->getSize(), 150);

    const auto& annotations = scene.getAnnotationCollection();
    // Five annotations: the cursor's four parts followed by the cursor itself, children before
    // their parent as for any annotation family.
    ASSERT_EQ(annotations.size(), 5u);
    Cursor3D* cursor = scene.getCurosr3D();
    EXPECT_EQ(annotations.back(), cursor);
    const char* parts[] = {"X Plane", "Y Plane", "Z Plane", "Origin"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(annotations[size_t(i)]->getName(), parts[i]);
        EXPECT_EQ(annotations[size_t(i)]->getParent(), cursor);
    }
    EXPECT_TRUE(scene.getVolumeCollection().empty());
    EXPECT_TRUE(scene.getObjectCollection().empty());
}

TEST(Scene, InstanceIsClearedWithTheRegistry)
{
    {
        Scene scene;
    }
    // Destroying the scene resets the instance, so no dangling pointer remains for later tests.
    EXPECT_EQ(Scene::getInstance(), nullptr);
}

// Each row is a call the registry must ignore: no change of any list, no signal, nothing
// deleted.
TEST(Scene, IgnoredCallsChangeNothingSignalNothingDeleteNothing)
{
    Scene scene;
    EventLog log(scene);

    // mesh holds body, which holds deep; only mesh is registered, so the two bodies must never be
    // added or deleted on their own.
    auto* mesh = log.watch(new Assembly("mesh"));
    Assembly* body = log.watch(mesh->add("body"));
    Assembly* deepBody = log.watch(body->add("deep"));
    scene.addPolyData(mesh, true);
    // The single mask is a child of the volume and is reachable by id, but it must not be
    // deletable through the volume calls.
    auto* volume = log.watch(makeVolume("volume", 1));
    VolumeMask* mask = log.watch(volume->getMasks()[0]);
    scene.addVolume(volume);
    auto* parent = log.watch(named(new Point3D, "parent"));
    auto* child = log.watch(named(new Point3D, "child"));
    // child gets its parent before parent is added, so it is listed before parent, yet it still
    // must not be deleted on its own.
    child->setParent(parent);
    scene.addAnnotation(parent);
    auto* node = log.watch(named(new RigidTransformObject, "node"));
    scene.addSceneObject(node);

    // Stack objects that were never registered: if the registry deleted one of them, ASan or the
    // destructor at scope end would report a second delete.
    Assembly stranger("stranger");
    VolumeObject strangerVolume;
    Point3D strangerPoint;
    RigidTransformObject strangerNode;
    AnnotationObject* cursor = scene.getCurosr3D();
    AnnotationObject* cursorPart = scene.getCurosr3D()->getPlane(0);
    PointSetObject* global = scene.getGlobalFrame();
    // An id 1000 past the instance counter, which no object in this test has been given.
    const unsigned unknownId = SceneObject::NumOfInstance + 1000;
    // Drops the add events of the setup so each case starts with an empty log.
    log.take();

    struct Case
    {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"add null poly data", [&] { scene.addPolyData(nullptr, true); }},
        {"add null volume", [&] { scene.addVolume(nullptr); }},
        {"add null annotation", [&] { scene.addAnnotation(nullptr); }},
        {"add null scene object", [&] { scene.addSceneObject(nullptr); }},
        {"add poly data twice", [&] { scene.addPolyData(mesh, false); }},
        {"add the global frame again", [&] { scene.addPolyData(global, true); }},
        {"add volume twice", [&] { scene.addVolume(volume); }},
        {"add annotation twice", [&] { scene.addAnnotation(parent); }},
        {"add scene object twice", [&] { scene.addSceneObject(node); }},
        {"add a body", [&] { scene.addPolyData(body, true); }},
        {"add a body three levels down", [&] { scene.addPolyData(deepBody, true); }},
        {"add a body as scene object", [&] { scene.addSceneObject(body); }},
        {"add a child annotation", [&] { scene.addAnnotation(child); }},
        {"add a child annotation as scene object", [&] { scene.addSceneObject(child); }},
        {"add a mask as scene object", [&] { scene.addSceneObject(mask); }},
        {"add a listed mesh as scene object too", [&] { scene.addSceneObject(mesh); }},
        {"add a listed volume as scene object too", [&] { scene.addSceneObject(volume); }},
        {"add the cursor again", [&] { scene.addAnnotation(scene.getCurosr3D()); }},
        {"delete the global frame", [&] { scene.deletePolyData(global); }},
        {"delete the global frame by id", [&] { scene.deletePolyData(global->getId()); }},
        {"delete a body", [&] { scene.deletePolyData(body); }},
        {"delete a body by id", [&] { scene.deletePolyData(deepBody->getId()); }},
        {"delete a child annotation", [&] { scene.deleteAnnotation(child); }},
        {"delete a child annotation by id", [&] { scene.deleteAnnotation(child->getId()); }},
        {"delete a part of the cursor", [&] { scene.deleteAnnotation(cursorPart); }},
        {"delete the cursor", [&] { scene.deleteAnnotation(cursor); }},
        {"delete the cursor by id", [&] { scene.deleteAnnotation(cursor->getId()); }},
        {"delete an unknown point set", [&] { scene.deletePolyData(&stranger); }},
        {"delete an unknown volume", [&] { scene.deleteVolume(&strangerVolume); }},
        {"delete an unknown annotation", [&] { scene.deleteAnnotation(&strangerPoint); }},
        {"delete an unknown scene object", [&] { scene.deleteSceneObject(&strangerNode); }},
        {"delete null",
            [&] {
                scene.deletePolyData(static_cast<PointSetObject*>(nullptr));
                scene.deleteVolume(static_cast<VolumeObject*>(nullptr));
                scene.deleteAnnotation(static_cast<AnnotationObject*>(nullptr));
                scene.deleteSceneObject(static_cast<SceneObject*>(nullptr));
            }},
        {"delete a mask by id through deleteVolume", [&] { scene.deleteVolume(mask->getId()); }},
        {"delete unknown ids",
            [&] {
                scene.deletePolyData(unknownId);
                scene.deleteVolume(unknownId);
                scene.deleteAnnotation(unknownId);
                scene.deleteSceneObject(unknownId);
            }},
        {"delete a volume through the wrong list", [&] { scene.deleteSceneObject(volume); }},
        {"delete a mesh by id through the wrong list", [&] { scene.deleteVolume(mesh->getId()); }},
    };
    // For every case the lists must compare equal before and after, and the log must stay empty,
    // which covers both signals and destructions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Snapshot before(scene);
        c.call();
        EXPECT_TRUE(Snapshot(scene) == before);
        EXPECT_EQ(log.take(), Events {});
    }

    // Clearing a registry that holds only its own items.
    scene.clearAllPolyData();
    scene.clearAllVolume();
    scene.clearAllAnnotation();
    scene.clearAllSceneObjects();
    EXPECT_EQ(scene.getPolyDataCollection(), std::vector<PointSetObject*> {global});
    // Five entries: the cursor and its four parts, which clearAllAnnotation keeps.
    EXPECT_EQ(scene.getAnnotationCollection().size(), 5u);
    const Snapshot afterClear(scene);
    log.take();
    // A second clear of a registry that holds only its own items must change nothing and emit
    // nothing.
    scene.clearAllPolyData();
    scene.clearAllVolume();
    scene.clearAllAnnotation();
    scene.clearAllSceneObjects();
    EXPECT_TRUE(Snapshot(scene) == afterClear);
    EXPECT_EQ(log.take(), Events {});
}

TEST(Scene, AddEventsComeAfterTheAppendOnce)
{
    Scene scene;
    EventLog log(scene);
    auto* mesh = new Assembly("mesh");
    auto* volume = makeVolume("volume");
    auto* box = new Point3D;
    box->setName("point");
    auto* node = new RigidTransformObject;
    node->setName("node");
    auto* picture = new Image2DObject;
    picture->setName("picture");

    int listedAtSignal = 0;
    // The lambda takes only the first argument of addPolyDataEvent, which Qt allows; it counts the
    // signals at which the item is already the last entry of the list.
    QObject::connect(&scene, &Scene::addPolyDataEvent, &log.guard,
        [&](PointSetObject* o) { listedAtSignal += scene.getPolyDataCollection().back() == o; });

    scene.addPolyData(mesh, false);
    scene.addVolume(volume);
    // Adding the same volume again yields no second addVolume event.
    scene.addVolume(volume);
    scene.addAnnotation(box);
    scene.addSceneObject(node);
    scene.addSceneObject(picture);
    EXPECT_EQ(log.take(), (Events {"addPolyData mesh keep", "addVolume volume", "addAnnotation point",
                              "addSceneObject node", "addSceneObject picture"}));
    // Exactly one addPolyData signal was emitted, and at that moment the mesh was already
    // appended.
    EXPECT_EQ(listedAtSignal, 1);
    // Both a transform and a 2D image go to the generic object list, in the order they were added.
    EXPECT_EQ(scene.getObjectCollection(), (std::vector<SceneObject*> {node, picture}));
}

TEST(Scene, AnnotationChildrenAreListedBeforeTheirParentAndAnnouncedWithIt)
{
    Scene scene;
    EventLog log(scene);
    auto* parent = new Point3D;
    parent->setName("parent");
    auto* a = new Point3D;
    a->setName("a");
    auto* b = new Point3D;
    b->setName("b");
    a->setParent(parent);
    b->setParent(parent);
    scene.addAnnotation(parent);
    const auto& list = scene.getAnnotationCollection();
    // Eight entries: the cursor's five, then a and b in the order they got their parent, then
    // parent itself.
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[5], a);
    EXPECT_EQ(list[6], b);
    EXPECT_EQ(list[7], parent);
    // Only the parent is announced, even though three entries were appended.
    EXPECT_EQ(log.take(), Events {"addAnnotation parent"});
}

TEST(Scene, DeleteEventComesWhileListedAndDeletionAfterRemoval)
{
    Scene scene;
    EventLog log(scene);
    auto* mesh = log.watch(new Assembly("mesh"));
    auto* volume = log.watch(makeVolume("volume", 2));
    auto* point = log.watch(named(new Point3D, "point"));
    auto* node = log.watch(named(new RigidTransformObject, "node"));
    scene.addPolyData(mesh, true);
    scene.addVolume(volume);
    scene.addAnnotation(point);
    scene.addSceneObject(node);
    log.take();

    // The observer can still read the volume's name and masks while the event is delivered.
    std::vector<std::string> seenMasks;
    // Runs while deleteVolumeEvent is delivered; reading the masks proves that the volume and its
    // masks are still intact at that moment.
    QObject::connect(&scene, &Scene::deleteVolumeEvent, &log.guard, [&](VolumeObject* v) {
        for (VolumeMask* m : v->getMasks())
            seenMasks.push_back(m->getName());
    });

    // Deletion by id and by pointer are mixed to check that both paths emit the signal before
    // removal and destroy the item after it.
    scene.deleteVolume(volume->getId());
    scene.deletePolyData(mesh);
    scene.deleteAnnotation(point->getId());
    scene.deleteSceneObject(node);
    EXPECT_EQ(log.take(), (Events {
                              "deleteVolume volume (listed)",
                              "deleted volume (unlisted)",
                              "deletePolyData mesh (listed)",
                              "deleted mesh (unlisted)",
                              "deleteAnnotation point (listed)",
                              "deleted point (unlisted)",
                              "deleteSceneObject node (listed)",
                              "deleted node (unlisted)",
                          }));
    EXPECT_EQ(seenMasks, (std::vector<std::string> {"volume-mask0", "volume-mask1"}));
}

// The children of a deleted annotation are found by identity. Counting entries in front of
// it took away (and left dangling) whatever annotation happened to stand there.
TEST(Scene, DeletingAnAnnotationTakesOutExactlyItsChildren)
{
    Scene scene;
    EventLog log(scene);

    auto* before = log.watch(named(new Point3D, "before"));
    scene.addAnnotation(before);
    auto* lateParent = log.watch(named(new Point3D, "late parent"));
    scene.addAnnotation(lateParent);
    // A child given after the parent was listed is not in the list at all.
    auto* lateChild = log.watch(named(new Point3D, "late child"));
    lateChild->setParent(lateParent);

    // A child that was listed on its own before it got its parent stands elsewhere.
    auto* early = log.watch(named(new Point3D, "early"));
    scene.addAnnotation(early);
    auto* between = log.watch(named(new Point3D, "between"));
    scene.addAnnotation(between);
    auto* parent = log.watch(named(new Point3D, "parent"));
    early->setParent(parent);
    scene.addAnnotation(parent);
    log.take();

    // lateChild was never listed, yet it is destroyed with lateParent, and before it; "before",
    // which stands right in front of lateParent, must stay.
    scene.deleteAnnotation(lateParent);
    EXPECT_EQ(log.take(), (Events {"deleteAnnotation late parent (listed)", "deleted late child (unlisted)",
                              "deleted late parent (unlisted)"}));
    // early stands at its own place in the list, not in front of parent; between, which does stand
    // in front of parent, must survive.
    scene.deleteAnnotation(parent);
    EXPECT_EQ(log.take(),
        (Events {"deleteAnnotation parent (listed)", "deleted early (unlisted)", "deleted parent (unlisted)"}));

    const auto& list = scene.getAnnotationCollection();
    // Seven entries: the cursor's five, before and between.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list[5], before);
    EXPECT_EQ(list[6], between);
}

TEST(Scene, ClearAllAnnotationKeepsTheCursorAndDeletesEveryOtherFamily)
{
    Scene scene;
    EventLog log(scene);
    // Copy of the cursor's five entries, to check afterwards that clearing leaves exactly these,
    // in the same order.
    std::vector<AnnotationObject*> cursorEntries = scene.getAnnotationCollection();
    auto* p = log.watch(named(new Point3D, "p"));
    auto* pc = log.watch(named(new Point3D, "pc"));
    pc->setParent(p);
    auto* q = log.watch(named(new Point3D, "q"));
    scene.addAnnotation(p);
    scene.addAnnotation(q);
    log.take();

    scene.clearAllAnnotation();
    // Each family is announced by its parent while listed; the child is destroyed before the
    // parent, and the families go in list order.
    EXPECT_EQ(log.take(), (Events {"deleteAnnotation p (listed)", "deleted pc (unlisted)", "deleted p (unlisted)",
                              "deleteAnnotation q (listed)", "deleted q (unlisted)"}));
    EXPECT_EQ(scene.getAnnotationCollection(), cursorEntries);
}

TEST(Scene, ClearingTheOtherListsGoesFromTheFront)
{
    Scene scene;
    EventLog log(scene);
    for (const char* name : {"m1", "m2"})
        scene.addPolyData(log.watch(new Assembly(name)), true);
    for (const char* name : {"v1", "v2"})
        scene.addVolume(log.watch(makeVolume(name)));
    for (const char* name : {"n1", "n2"}) {
        auto* node = log.watch(named(new RigidTransformObject, name));
        scene.addSceneObject(node);
    }
    log.take();
    scene.clearAllPolyData();
    scene.clearAllVolume();
    scene.clearAllSceneObjects();
    EXPECT_EQ(log.take(), (Events {
                              "deletePolyData m1 (listed)",
                              "deleted m1 (unlisted)",
                              "deletePolyData m2 (listed)",
                              "deleted m2 (unlisted)",
                              "deleteVolume v1 (listed)",
                              "deleted v1 (unlisted)",
                              "deleteVolume v2 (listed)",
                              "deleted v2 (unlisted)",
                              "deleteSceneObject n1 (listed)",
                              "deleted n1 (unlisted)",
                              "deleteSceneObject n2 (listed)",
                              "deleted n2 (unlisted)",
                          }));
    // The global frame is the only poly data left after the clear.
    EXPECT_EQ(scene.getPolyDataCollection(), std::vector<PointSetObject*> {scene.getGlobalFrame()});
}

// An observer that reacts to a delete event by deleting the same item again must not make
// the registry delete it twice.
TEST(Scene, DeletingAgainFromTheDeleteEventIsIgnored)
{
    Scene scene;
    EventLog log(scene);
    auto* mesh = log.watch(new Assembly("mesh"));
    scene.addPolyData(mesh, true);
    // The handler deletes the same mesh again and clears all poly data while the first deletion is
    // still in progress; the expected log below demands a single signal and a single destruction.
    QObject::connect(&scene, &Scene::deletePolyDataEvent, &log.guard, [&](PointSetObject* o) {
        scene.deletePolyData(o);
        scene.clearAllPolyData();
    });
    log.take();
    scene.deletePolyData(mesh);
    EXPECT_EQ(log.take(), (Events {"deletePolyData mesh (listed)", "deleted mesh (unlisted)"}));
}

TEST(Scene, LookupsReachDeepBodiesAndMasks)
{
    Scene scene;
    auto* first = new Assembly("first");
    // The tree is first{a{link}, b{link{deep}}} and second{link, unnamed}, so "link" occurs three
    // times across two trees.
    Assembly* a = first->add("a");
    Assembly* aLink = a->add("link");
    Assembly* b = first->add("b");
    Assembly* bLink = b->add("link");
    Assembly* deep = bLink->add("deep");
    auto* second = new Assembly("second");
    second->add("link");
    Assembly* unnamed = second->add("");
    scene.addPolyData(first, true);
    scene.addPolyData(second, true);

    auto* volume = makeVolume("volume", 2);
    scene.addVolume(volume);
    auto* point = new Point3D;
    auto* child = new Point3D;
    child->setParent(point);
    scene.addAnnotation(point);
    auto* node = new RigidTransformObject;
    node->setName("node");
    scene.addSceneObject(node);

    // By id, anywhere in the trees.
    EXPECT_EQ(scene.getPolyDataFromId(deep->getId()), deep);
    EXPECT_EQ(scene.getPolyDataFromId(aLink->getId()), aLink);
    EXPECT_EQ(
        scene.getPolyDataFromId(scene.getGlobalFrame()->getArrow(2)->getId()), scene.getGlobalFrame()->getArrow(2));
    // A body found by id is still not deletable on its own.
    scene.deletePolyData(deep->getId());
    EXPECT_EQ(scene.getPolyDataFromId(deep->getId()), deep);

    // By name: the first tree that has one, and in it the last match in traversal order.
    EXPECT_EQ(scene.getPolyDataFromName("link"), bLink);
    EXPECT_EQ(scene.getPolyDataFromName("second"), second);
    EXPECT_EQ(scene.getPolyDataFromName(unnamed->getName()), unnamed);
    EXPECT_EQ(scene.getPolyDataFromName("Global"), scene.getGlobalFrame());
    EXPECT_EQ(scene.getPolyDataFromName("nothing"), nullptr);
    // A null name matches nothing instead of being compared with names.
    EXPECT_EQ(scene.getPolyDataFromName(nullptr), nullptr);

    VolumeMask* mask = volume->getMasks()[1];
    // Masks are reachable through the volume lookup by their own ids.
    EXPECT_EQ(scene.getVolumeFromId(mask->getId()), mask);
    EXPECT_EQ(scene.getVolumeFromId(volume->getId()), volume);
    EXPECT_EQ(scene.getAnnotationFromId(child->getId()), child);
    // The cursor's parts can be looked up like any annotation.
    EXPECT_EQ(scene.getAnnotationFromId(scene.getCurosr3D()->getOrigin()->getId()), scene.getCurosr3D()->getOrigin());
    EXPECT_EQ(scene.getSceneObjectFromName("node"), node);
    EXPECT_EQ(scene.getSceneObjectFromName(node->getName()), node);
    EXPECT_EQ(scene.getSceneObjectFromId(node->getId()), node);

    struct Case
    {
        const char* name;
        unsigned id;
        SceneObject* expected;
    };
    // getObjectFromId searches every kind of item; id 0 and an id past the instance counter give
    // null.
    const Case cases[] = {
        {"mask", mask->getId(), mask},
        {"volume", volume->getId(), volume},
        {"deep body", deep->getId(), deep},
        {"child annotation", child->getId(), child},
        {"scene object", node->getId(), node},
        {"id 0", 0, nullptr},
        {"unknown id", SceneObject::NumOfInstance + 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scene.getObjectFromId(c.id), c.expected);
    }
}

// Teardown deletes every item exactly once (ASan reports a second delete or a leak): poly
// data, volumes, annotations, scene objects, the cursor, and last the global frame, which
// alone goes without a signal.
TEST(Scene, TeardownDeletesEverythingOnce)
{
    std::vector<std::string> events;
    {
        // Held by unique_ptr so the scene can be destroyed with reset() while the log is still
        // alive to record the teardown.
        auto scene = std::make_unique<Scene>();
        EventLog log(*scene);
        auto* mesh = log.watch(new Assembly("mesh"));
        log.watch(mesh->add("body"));
        scene->addPolyData(mesh, true);
        // A second frame, given 100 and attached to the mesh, so teardown must cope with an item
        // that refers to another registered item.
        auto* frame = log.watch(named(new AxisFrameObject(100), "frame"));
        scene->addPolyData(frame, false);
        frame->setAttachedObject(mesh);
        auto* volume = log.watch(makeVolume("volume", 1));
        log.watch(volume->getMasks()[0]);
        scene->addVolume(volume);
        auto* point = log.watch(named(new Point3D, "point"));
        auto* child = log.watch(named(new Point3D, "child"));
        child->setParent(point);
        scene->addAnnotation(point);
        auto* node = log.watch(named(new RigidTransformObject, "node"));
        scene->addSceneObject(node);
        // The mesh now refers to an item of the generic object list; teardown must still delete
        // each of them once, in list order.
        mesh->setTransformObject(node);
        // The cursor and the global frame are watched too, so the log proves that both are
        // destroyed exactly once.
        log.watch(scene->getCurosr3D());
        log.watch(scene->getGlobalFrame());
        log.take();
        // Destroys the scene; every event recorded until now belongs to the teardown.
        scene.reset();
        events = log.take();
    }
    const Events expected = {
        "deletePolyData mesh (listed)",
        "deleted body (unlisted)",
        "deleted mesh (unlisted)",
        "deletePolyData frame (listed)",
        "deleted frame (unlisted)",
        // Masks are Qt children of their volume: Qt announces the volume first.
        "deleteVolume volume (listed)",
        "deleted volume (unlisted)",
        "deleted volume-mask0 (unlisted)",
        "deleteAnnotation point (listed)",
        "deleted child (unlisted)",
        "deleted point (unlisted)",
        "deleteSceneObject node (listed)",
        "deleted node (unlisted)",
        "deleteAnnotation Cursor (listed)",
        "deleted Cursor (unlisted)",
        "deleted Global (unlisted)",
    };
    EXPECT_EQ(events, expected);
}

// The items and the Scene reach their dialogs only through the table that the ui code fills:
// a registered entry gets the item itself, an empty one logs a line and opens nothing.
TEST(SceneFileDialogs, OperationsUseTheRegisteredDialogOrLogThatThereIsNone)
{
    // The dialog table is global: it is saved here and restored at the end, so later tests see it
    // unchanged.
    const FileDialogs saved = fileDialogs();
    Scene scene;
    VolumeObject volume;
    MeshObject mesh;

    Scene* loadedInto = nullptr;
    // Static so the captureless lambda stored in the table can record which scene it was given.
    static Scene* seen = nullptr;
    fileDialogs().loadModel = [](Scene& s) { seen = &s; };
    scene.loadModel();
    loadedInto = seen;
    EXPECT_EQ(loadedInto, &scene);

    struct Case
    {
        const char* name;
        std::function<void()> clear;
        std::function<void()> run;
        const char* line;
    };
    // Each case empties one entry of the table, runs the operation that would open that dialog,
    // and expects the log line naming the missing dialogs.
    const std::vector<Case> cases = {
        {"load model", [] { fileDialogs().loadModel = nullptr; }, [&] { scene.loadModel(); },
            "Opening model files: no file dialogs in this program"},
        {"DICOM import", [] { fileDialogs().loadDicomData = nullptr; }, [&] { scene.loadDicomData(); },
            "Importing DICOM data: no file dialogs in this program"},
        {"save volume", [] { fileDialogs().saveVolume = nullptr; }, [&] { volume.serialize(); },
            "Saving a volume: no file dialogs in this program"},
        {"export DICOM", [] { fileDialogs().exportVolumeDicom = nullptr; }, [&] { volume.serializeToDicom(); },
            "Exporting a DICOM series: no file dialogs in this program"},
        {"save mesh", [] { fileDialogs().saveMesh = nullptr; }, [&] { mesh.serialize(); },
            "Saving a mesh: no file dialogs in this program"},
    };
    for (const Case& c : cases) {
        c.clear();
        c.run();
        // The line is searched for " : " followed by the text, so only the message part is
        // matched, whatever comes before it.
        const std::string last = tarvex::test::lastLogLine();
        EXPECT_NE(last.find(std::string(" : ") + c.line), std::string::npos) << c.name << ": " << last;
    }
    // None of the operations with a missing dialog has started a loader thread.
    EXPECT_EQ(IOWorkerThread::loaderCount(), 0);
    // Restores the registered dialogs for later tests.
    fileDialogs() = saved;
}
