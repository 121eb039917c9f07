// The Data Manager's context menus on real widgets: what each kind of object is offered, the
// dialogs the entries ask with, and entries whose object goes away while a dialog is open.
#include "shell/datamanager/DataManagerMenus.h"

#include "RobotTestSupport.h"
#include "VolumeTestImages.h"
#include "log/Log.h"
#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/ui/LastDirectory.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "shell/datamanager/DataManagerActions.h"
#include "shell/datamanager/ModelModule.h"
#include "support/DialogAnswer.h"
#include "support/LogCapture.h"
#include "views/editors/SlideWnd.h"
#include "support/TestEnvironment.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace voltest;

namespace {

// ---- answering the number and text dialogs ----

// Waits (from inside the code's exec()) for the next shown, exposed dialog of class Dialog and
// hands it to `answer`, which must accept or reject it. When none comes within the watchdog
// time the test fails and every modal dialog is rejected, so that exec() returns.
template <typename Dialog> class DialogAnswer : public QObject
{
public:
    // Parented to qApp, so the helper outlives the caller's scope (the callers keep no pointer);
    // it polls every 20 ms, also from inside the nested event loop of the dialog's exec().
    explicit DialogAnswer(std::function<void(Dialog*)> answer)
        : QObject(qApp)
        , answer(std::move(answer))
    {
        clock.start();
        connect(&timer, &QTimer::timeout, this, &DialogAnswer::poll);
        timer.start(20);
    }

private:
    // Takes the first top-level widget of type Dialog that is visible, has an exposed window and
    // carries no answered mark. The mark is set first because a dialog stays a visible top-level
    // widget while answer runs and until it closes, so another pending helper would otherwise
    // answer it a second time.
    void poll()
    {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<Dialog*>(w);
            if (dialog && dialog->isVisible() && dialog->windowHandle() && dialog->windowHandle()->isExposed() &&
                !dialog->property("answered").toBool()) {
                dialog->setProperty("answered", true);
                // Stopped before answer, so no further poll of this helper runs while the answer
                // accepts or rejects and exec() returns.
                timer.stop();
                answer(dialog);
                // deleteLater because the helper is still inside its own timer slot.
                deleteLater();
                return;
            }
        }
        // Without an answer the dialog's exec() would never return and the test would hang;
        // rejecting every visible modal dialog lets the triggering call return so the failure can
        // be reported.
        if (clock.elapsed() > tarvex::test::kDialogWatchdogMs) {
            ADD_FAILURE() << "no " << Dialog::staticMetaObject.className() << " appeared";
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->isModal())
                    d->reject();
            timer.stop();
            deleteLater();
        }
    }

    std::function<void(Dialog*)> answer;
    QTimer timer;
    QElapsedTimer clock;
};

void answerNextInputDialog(std::function<void(QInputDialog*)> answer)
{
    // The helper deletes itself after answering or after the watchdog fires, so nothing has to
    // keep the pointer.
    new DialogAnswer<QInputDialog>(std::move(answer));
}

void answerNextSlideDialog(std::function<void(SlideWnd*)> answer) { new DialogAnswer<SlideWnd>(std::move(answer)); }

// What a number or text dialog showed.
struct InputSeen
{
    QString title, label, text;
    double value = 0, minimum = 0, maximum = 0;
    int decimals = 0;
    QInputDialog::InputMode mode = QInputDialog::TextInput;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    // True when the dialog was parented to the host widget that the menu context carries.
    bool parentIsHost = false;
};

// Copies every field before answer changes the dialog, since setTextValue or setDoubleValue would
// overwrite the text and value; each answer below calls it first.
void record(QInputDialog* d, InputSeen* seen, QWidget* host)
{
    seen->title = d->windowTitle();
    seen->label = d->labelText();
    seen->mode = d->inputMode();
    seen->text = d->textValue();
    seen->echo = d->textEchoMode();
    seen->value = d->doubleValue();
    seen->minimum = d->doubleMinimum();
    seen->maximum = d->doubleMaximum();
    seen->decimals = d->doubleDecimals();
    seen->parentIsHost = d->parentWidget() == host;
}

// ---- reading a menu ----

// One line per entry: "-" for a separator, "[x] " / "[ ] " before a checkable entry,
// "(off) " before a disabled one.
std::vector<std::string> describe(const QMenu* menu)
{
    // A null menu describes as an empty list, which is what rows expect when no menu is built. The
    // "(off) " mark is added last, so a disabled checked entry reads "(off) [x] Name".
    std::vector<std::string> lines;
    if (!menu)
        return lines;
    for (const QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            lines.push_back("-");
            continue;
        }
        std::string line = a->text().toStdString();
        if (a->isCheckable())
            line = (a->isChecked() ? "[x] " : "[ ] ") + line;
        if (!a->isEnabled())
            line = "(off) " + line;
        lines.push_back(line);
    }
    return lines;
}

// Exact match on the visible text; the first match wins, and null means there is no such entry,
// which trigger() asserts against.
QAction* entry(QMenu* menu, const char* text)
{
    for (QAction* a : menu->actions())
        if (a->text() == QLatin1String(text))
            return a;
    return nullptr;
}

// Concatenates expected entry lists, e.g. kCommon + kPoseEntries for a posed point set.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A point set whose bodies the tests choose (bodies are added through a protected call).
class BodyOwner : public PointSetObject
{
public:
    // Any PointSetObject subclass can be attached as a named body through the protected addBody,
    // so the menus can be checked on bodies of each kind.
    template <typename Body> Body* add(const char* name)
    {
        auto* body = new Body;
        body->setName(name);
        addBody(body);
        return body;
    }
};

// One triangle in the z = 0 plane with corners (0, 0, 0), (10, 0, 0) and (0, 10, 0); the
// extraction and mirror tests count its three vertices.
MeshObject* makeTriangle()
{
    auto* mesh = new MeshObject;
    mesh->setTriangleMesh({0, 0, 0, 10, 0, 0, 0, 10, 0}, {0, 1, 2}, {}, {});
    return mesh;
}

class Menus : public ::testing::Test
{
protected:
    // A fresh scene and host per test; the menus and their dialogs are parented to host, and
    // loadMask only records the volume, so Load Mask can be checked without a file dialog.
    void SetUp() override
    {
        // The program's tests share one working directory.
        QFile::remove(QStringLiteral("fiducials.txt"));
        scene = std::make_unique<Scene>();
        host = std::make_unique<QWidget>();
        context.scene = scene.get();
        context.parent = host.get();
        context.loadMask = [this](VolumeObject* v) { maskLoads.push_back(v); };
    }
    void TearDown() override
    {
        scene.reset();
        host.reset();
    }

public:
    // Public so that the tests can name them as &Menus::polyMenu.
    using MenuPtr = std::unique_ptr<QMenu>;
    // Each builder returns a menu the caller owns, or null; the unique_ptr deletes it when the
    // test is done with it.
    MenuPtr polyMenu(PointSetObject* o) { return MenuPtr(buildPolyDataMenu(context, o)); }
    MenuPtr volumeMenu(SceneObject* o) { return MenuPtr(buildVolumeMenu(context, o)); }
    MenuPtr annotationMenu(AnnotationObject* a) { return MenuPtr(buildAnnotationMenu(context, a)); }
    MenuPtr objectMenu(SceneObject* o) { return MenuPtr(buildSceneObjectMenu(context, o)); }

protected:
    // Builds the menu and triggers the entry, as a click on it would.
    template <typename Build, typename Object> void trigger(Build build, Object* object, const char* text)
    {
        MenuPtr menu = (this->*build)(object);
        ASSERT_TRUE(menu);
        QAction* a = entry(menu.get(), text);
        ASSERT_NE(a, nullptr) << text;
        a->trigger();
    }

    // A 4 x 3 x 2 volume, named and added to the scene.
    VolumeObject* addVolume(const char* name)
    {
        auto* volume = new VolumeObject;
        volume->setImage(makeImage({4, 3, 2}));
        volume->setName(name);
        scene->addVolume(volume);
        return volume;
    }
    // Static so that lambdas in the case tables can add masks too; f fills each voxel of a 4 x 3 x
    // 2 mask.
    static VolumeMask* addMask(VolumeObject* volume, const char* name, const std::function<short(int, int, int)>& f)
    {
        auto* mask = new VolumeMask;
        mask->setName(name);
        mask->setMaskImage(makeImage({4, 3, 2}, {1, 1, 1}, {0, 0, 0}, identityDirection(), f));
        volume->addMask(mask);
        return mask;
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<QWidget> host;
    DataManagerMenuContext context;
    std::vector<VolumeObject*> maskLoads;
};

// The entries each point set menu in the table starts with.
const std::vector<std::string> kCommon = {"Rename", "Remove", "Serialize"};
// The pose entries in menu order, spelt as the menu shows them; the unchecked marks match an
// object in its default state.
const std::vector<std::string> kPoseEntries = {"-", "Load Matrix", "Clear Matrix", "Save Matrix", "[ ] Scalar Color",
    "Mirror-Red", "Mirror-Green", "Mirror-Blue", "[ ] Lock Postion"};

} // namespace

// ---- what each kind of object is offered ----

TEST_F(Menus, CompositionForEveryKind)
{
    // The mesh is set to smooth shading and wireframe and the cloud to scalar colour and locked,
    // so their check marks differ from the defaults the body shows.
    auto* mesh = makeTriangle();
    mesh->setSmoothShadingOnOff(true);
    mesh->setRepToWireFrame();
    scene->addPolyData(mesh, false);
    auto* cloud = new PointCloudObject;
    cloud->setScalarColorOnOff(true);
    cloud->setFreeDrag(false);
    scene->addPolyData(cloud, false);
    auto* owner = new BodyOwner;
    MeshObject* body = owner->add<MeshObject>("link");
    scene->addPolyData(owner, false);
    auto* robot = new MultiBodyObject;
    scene->addPolyData(robot, false);
    auto* path = new PolylineObject;
    scene->addPolyData(path, false);
    auto* planeWidget = new PlaneWidget;
    scene->addPolyData(planeWidget, false);

    VolumeObject* volume = addVolume("ct");
    VolumeMask* mask = addMask(volume, "m", [](int, int, int) { return short(1); });

    auto* line = new Line3D;
    scene->addAnnotation(line);
    auto* point = new Point3D;
    scene->addAnnotation(point);
    auto* box = new BBX;
    scene->addAnnotation(box);
    auto* contour = new Contour;
    scene->addAnnotation(contour);
    // The cursor is the scene's own; its planes and origin point are annotations with menus of
    // their own.
    Cursor3D* cursor = scene->getCurosr3D();
    auto* node = new RigidTransformObject;
    scene->addSceneObject(node);

    // The entries that follow the pose entries on every mesh.
    const std::vector<std::string> meshTail = {"-", "Extract Points", "Decimate", "Smooth"};
    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<QMenu>()> build;
        std::vector<std::string> expected;
    };
    // Only objects with a pose get the pose entries; the global frame gets just scale, the plane
    // widget just the common three, and the robot its frame and model entries. A null object, and
    // a point set given to the volume builder, get no menu.
    const std::vector<Case> cases = {
        {"Global", [&] { return polyMenu(scene->getGlobalFrame()); },
            kCommon + std::vector<std::string> {"-", "scale"}},
        {"mesh, smooth, wireframe", [&] { return polyMenu(mesh); },
            kCommon + kPoseEntries + meshTail +
                std::vector<std::string> {"[x] Shading", "[ ] points", "[x] frame", "[ ] surface", "-"}},
        {"cloud, scalar colour, locked", [&] { return polyMenu(cloud); },
            kCommon + std::vector<std::string> {"-", "Load Matrix", "Clear Matrix", "Save Matrix", "[x] Scalar Color",
                          "Mirror-Red", "Mirror-Green", "Mirror-Blue", "[x] Lock Postion", "-", "Point Size"}},
        {"mesh body", [&] { return polyMenu(body); },
            kCommon + kPoseEntries + meshTail +
                std::vector<std::string> {"[ ] Shading", "[ ] points", "[ ] frame", "[x] surface", "-"}},
        {"robot", [&] { return polyMenu(robot); },
            kCommon + kPoseEntries + std::vector<std::string> {"-", "Show Frames", "Hide Frames", "Load Robot"}},
        {"other point set (path)", [&] { return polyMenu(path); }, kCommon + kPoseEntries},
        {"plane widget", [&] { return polyMenu(planeWidget); }, kCommon},
        {"volume", [&] { return volumeMenu(volume); },
            {"Rename", "Remove Volume", "Calculate 3D", "Remove ROI", "Save Volume", "Save DICOM", "Load Mask",
                "Combine Masks"}},
        {"mask", [&] { return volumeMenu(mask); },
            {"Rename", "Remove Mask", "Calculate 3D", "Save Mask", "Split Mask"}},
        {"line", [&] { return annotationMenu(line); }, {"Rename", "Remove"}},
        {"contour", [&] { return annotationMenu(contour); }, {"Rename", "Remove"}},
        {"point", [&] { return annotationMenu(point); }, {"Rename", "Remove", "save"}},
        {"box", [&] { return annotationMenu(box); }, {"Rename", "Remove", "set ROI", "Crop ROI", "AutoSeg"}},
        {"cursor", [&] { return annotationMenu(cursor); }, {"Reset"}},
        {"cursor plane X", [&] { return annotationMenu(cursor->getPlane(0)); }, {"View"}},
        {"cursor plane Z", [&] { return annotationMenu(cursor->getPlane(2)); }, {"View"}},
        {"cursor point Origin", [&] { return annotationMenu(cursor->getOrigin()); }, {"save"}},
        {"transform node", [&] { return objectMenu(node); }, {"Rename", "Remove"}},
        {"no object", [&] { return polyMenu(nullptr); }, {}},
        {"a point set in the volume list", [&] { return volumeMenu(mesh); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QMenu> menu = c.build();
        // Every menu that is built must be parented to the host given in the context.
        EXPECT_EQ(describe(menu.get()), c.expected);
        if (menu) {
            EXPECT_EQ(menu->parentWidget(), host.get());
        }
    }
    EXPECT_EQ(std::string(cursor->getOrigin()->getName()), "Origin");
}

TEST_F(Menus, RepresentationEntriesAreOneExclusiveGroup)
{
    auto* mesh = makeTriangle();
    scene->addPolyData(mesh, false);
    MenuPtr menu = polyMenu(mesh);
    QAction* points = entry(menu.get(), "points");
    QAction* frame = entry(menu.get(), "frame");
    QAction* surface = entry(menu.get(), "surface");
    ASSERT_TRUE(points && frame && surface);
    // The three representation entries share one exclusive QActionGroup, so checking one unchecks
    // the others.
    ASSERT_NE(points->actionGroup(), nullptr);
    EXPECT_TRUE(points->actionGroup()->isExclusive());
    EXPECT_EQ(frame->actionGroup(), points->actionGroup());
    EXPECT_EQ(surface->actionGroup(), points->actionGroup());

    struct Case
    {
        QAction* action;
        int rep;
    };
    // Each trigger sets the mesh's representation and leaves exactly one of the three checked.
    for (const Case c : {Case {points, MeshObject::RepPoints}, Case {frame, MeshObject::RepWireFrame},
             Case {surface, MeshObject::RepSurface}}) {
        c.action->trigger();
        EXPECT_EQ(mesh->getRep(), c.rep);
        EXPECT_TRUE(c.action->isChecked());
        EXPECT_EQ(int(points->isChecked()) + int(frame->isChecked()) + int(surface->isChecked()), 1);
    }
}

// ---- entries without dialogs ----

TEST_F(Menus, PointSetEntriesActOnTheirObject)
{
    auto* mesh = makeTriangle();
    scene->addPolyData(mesh, false);

    // Each trigger builds a fresh menu, so the check marks are taken from the object each time:
    // the two Lock Postion triggers lock and then free the mesh.
    trigger(&Menus::polyMenu, mesh, "Scalar Color");
    EXPECT_TRUE(mesh->getScalarColor());
    trigger(&Menus::polyMenu, mesh, "Lock Postion");
    EXPECT_FALSE(mesh->freeToDrag());
    trigger(&Menus::polyMenu, mesh, "Lock Postion");
    EXPECT_TRUE(mesh->freeToDrag());
    trigger(&Menus::polyMenu, mesh, "Shading");
    EXPECT_TRUE(mesh->getSmoothShading());

    // Clear Matrix must replace the moved pose with an exact identity.
    mesh->setPos(1, 2, 3);
    trigger(&Menus::polyMenu, mesh, "Clear Matrix");
    EXPECT_TRUE(mesh->getModelMatrix().isIdentity(0));

    // Extract Points appends one point cloud at the end of the collection, holding the triangle's
    // three vertices.
    const size_t before = scene->getPolyDataCollection().size();
    trigger(&Menus::polyMenu, mesh, "Extract Points");
    ASSERT_EQ(scene->getPolyDataCollection().size(), before + 1);
    auto* cloud = qobject_cast<PointCloudObject*>(scene->getPolyDataCollection().back());
    ASSERT_NE(cloud, nullptr);
    EXPECT_EQ(cloud->getNumOfPoints(), 3u);

    // The QPointer turns null when Remove deletes the mesh.
    QPointer<MeshObject> gone(mesh);
    trigger(&Menus::polyMenu, mesh, "Remove");
    EXPECT_TRUE(gone.isNull());

    // "Remove" on the global frame and on a body does nothing.
    auto* owner = new BodyOwner;
    PointSetObject* body = owner->add<PointSetObject>("part");
    scene->addPolyData(owner, false);
    trigger(&Menus::polyMenu, scene->getGlobalFrame(), "Remove");
    trigger(&Menus::polyMenu, body, "Remove");
    // The global frame is still there, and the body is still found by its id.
    EXPECT_NE(scene->getGlobalFrame(), nullptr);
    EXPECT_EQ(scene->getPolyDataFromId(body->getId()), body);
}

TEST_F(Menus, SplitAndCombineThroughTheVolumeMenu)
{
    VolumeObject* volume = addVolume("ct");
    // Label 1 where i is 0, else label 3 where k is 1, else 0: two labels, so the split gives two
    // masks.
    VolumeMask* m = addMask(volume, "m", [](int i, int, int k) { return short(i == 0 ? 1 : (k == 1 ? 3 : 0)); });
    auto names = [&] {
        std::vector<std::string> out;
        for (VolumeMask* mask : volume->getMasks())
            out.push_back(mask->getName());
        return out;
    };

    trigger(&Menus::volumeMenu, m, "Split Mask");
    EXPECT_EQ(names(), (std::vector<std::string> {"m-Label-1", "m-Label-3"}));

    // Combining merges the two split masks back into one named after the volume; (0, 0, 1) keeps
    // label 1 and (2, 0, 1) label 3.
    trigger(&Menus::volumeMenu, volume, "Combine Masks");
    ASSERT_EQ(names(), std::vector<std::string> {"ct-mask"});
    EXPECT_EQ(volume->getMasks()[0]->getVoxelLabel(0, 0, 1), 1);
    EXPECT_EQ(volume->getMasks()[0]->getVoxelLabel(2, 0, 1), 3);

    // Load Mask calls the context's loadMask with this volume, which SetUp records.
    trigger(&Menus::volumeMenu, volume, "Load Mask");
    EXPECT_EQ(maskLoads, std::vector<VolumeObject*> {volume});

    trigger(&Menus::volumeMenu, volume->getMasks()[0], "Remove Mask");
    EXPECT_TRUE(volume->getMasks().empty());

    auto* box = new BBX;
    scene->addAnnotation(box);
    volume->setBBXObj(box);
    // Remove ROI only unlinks the box from the volume; the box annotation stays in the scene.
    trigger(&Menus::volumeMenu, volume, "Remove ROI");
    EXPECT_EQ(volume->getBBXObj(), nullptr);
    EXPECT_EQ(scene->getAnnotationFromId(box->getId()), box);

    // The id is read first because the volume is deleted by the entry.
    const unsigned id = volume->getId();
    trigger(&Menus::volumeMenu, volume, "Remove Volume");
    EXPECT_EQ(scene->getVolumeFromId(id), nullptr);
}

TEST_F(Menus, PointSaveAppendsToTheFiducialFileEachTime)
{
    auto* point = new Point3D;
    const double p[3] = {1.25, -3, 40.5};
    point->setPosition(p);
    scene->addAnnotation(point);

    // The same point saved twice gives two equal lines, and the cursor origin, never moved, adds 0
    // 0 0; SetUp removed any earlier file, so the content can be compared exactly.
    trigger(&Menus::annotationMenu, point, "save");
    trigger(&Menus::annotationMenu, point, "save");
    trigger(&Menus::annotationMenu, scene->getCurosr3D()->getOrigin(), "save");

    EXPECT_EQ(tarvex::test::readFile("fiducials.txt"), "1.25 -3 40.5\n1.25 -3 40.5\n0 0 0\n");
}

TEST_F(Menus, AnnotationAndObjectRemoval)
{
    auto* line = new Line3D;
    scene->addAnnotation(line);
    QPointer<Line3D> lineAlive(line);
    // Remove deletes annotations and transform nodes as well, seen through the QPointers turning
    // null.
    trigger(&Menus::annotationMenu, line, "Remove");
    EXPECT_TRUE(lineAlive.isNull());

    auto* node = new RigidTransformObject;
    scene->addSceneObject(node);
    QPointer<RigidTransformObject> nodeAlive(node);
    trigger(&Menus::objectMenu, node, "Remove");
    EXPECT_TRUE(nodeAlive.isNull());
}

// ---- the dialogs ----

TEST_F(Menus, RenameAsksWithTheCurrentNameAndAppliesToTopObjectsOnly)
{
    auto* mesh = makeTriangle();
    mesh->setName("skull");
    scene->addPolyData(mesh, false);
    auto* owner = new BodyOwner;
    PointSetObject* link = owner->add<PointSetObject>("link1");
    scene->addPolyData(owner, false);
    VolumeObject* volume = addVolume("ct");
    VolumeMask* mask = addMask(volume, "m", [](int, int, int) { return short(0); });
    auto* line = new Line3D;
    line->setName("ruler");
    scene->addAnnotation(line);
    auto* node = new RigidTransformObject;
    node->setName("tool");
    scene->addSceneObject(node);
    // Shown as the lists show it: the direction mark as its visible escape, which taken back
    // unedited leaves the name as it was.
    VolumeObject* marked = addVolume(u8"x\u202Ey");

    struct Case
    {
        const char* name;
        std::function<MenuPtr()> build;
        SceneObject* object;
        std::string before;
        QString answer; // null: Cancel
        std::string after;
    };
    // The rows run in order on the same objects, so "before" is the name the previous row left.
    // QStringLiteral("") is empty but not null: it is accepted with empty text, which keeps the
    // name, unlike the null answer that cancels. The marked name is offered in its escaped form;
    // sending that back unchanged restores the original characters, while an edited text is stored
    // literally with its backslash.
    const std::vector<Case> cases = {
        {"mesh", [&] { return polyMenu(mesh); }, mesh, "skull", QStringLiteral("bone"), "bone"},
        {"mesh, cancelled", [&] { return polyMenu(mesh); }, mesh, "bone", QString(), "bone"},
        {"mesh, empty text", [&] { return polyMenu(mesh); }, mesh, "bone", QStringLiteral(""), "bone"},
        {"robot link keeps its name", [&] { return polyMenu(link); }, link, "link1", QStringLiteral("x"), "link1"},
        {"volume", [&] { return volumeMenu(volume); }, volume, "ct", QStringLiteral("head"), "head"},
        {"mask", [&] { return volumeMenu(mask); }, mask, "m", QStringLiteral("tumour"), "tumour"},
        {"line", [&] { return annotationMenu(line); }, line, "ruler", QStringLiteral("gap"), "gap"},
        {"transform node", [&] { return objectMenu(node); }, node, "tool", QStringLiteral("probe"), "probe"},
        {"marked name, unedited", [&] { return volumeMenu(marked); }, marked, "x\\u{202E}y",
            QStringLiteral("x\\u{202E}y"), u8"x\u202Ey"},
        {"marked name, edited", [&] { return volumeMenu(marked); }, marked, "x\\u{202E}y",
            QStringLiteral("x\\u{202E}yz"), "x\\u{202E}yz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputSeen seen;
        const QString answer = c.answer;
        // The answer runs inside the dialog's exec(), which returns before trigger() does, so seen
        // is filled when the checks below run.
        answerNextInputDialog([&seen, answer, this](QInputDialog* d) {
            record(d, &seen, host.get());
            if (answer.isNull()) {
                d->reject();
            } else {
                d->setTextValue(answer);
                d->accept();
            }
        });
        MenuPtr menu = c.build();
        entry(menu.get(), "Rename")->trigger();
        EXPECT_EQ(seen.title, QStringLiteral("QInputDialog::getText()"));
        EXPECT_EQ(seen.label, QStringLiteral("New name:"));
        EXPECT_EQ(seen.mode, QInputDialog::TextInput);
        EXPECT_EQ(seen.echo, QLineEdit::Normal);
        // The dialog starts with the current name, in escaped form for the marked volume.
        EXPECT_EQ(seen.text.toStdString(), c.before);
        EXPECT_TRUE(seen.parentIsHost);
        EXPECT_EQ(std::string(c.object->getName()), c.after);
    }
}

// "Save Mask" writes the format the chosen name says (the files are read back by other tools in
// the scene's tests): a MetaImage header with its voxels beside it, NIfTI, or, for a name that
// would not open again as what it holds, nothing at all.
TEST_F(Menus, SaveMaskWritesWhatTheChosenNameSays)
{
    VolumeObject* volume = addVolume("ct");
    // The label i + 4j + 12k is each voxel's index with i fastest, 0 to 23, so the raw bytes can
    // be checked in order.
    VolumeMask* mask = addMask(volume, "m", [](int i, int j, int k) { return short(i + 4 * j + 12 * k); });
    QDir folder(QDir::current().absoluteFilePath(QStringLiteral("masks")));
    // Emptied first, so the final listing shows only what these saves wrote.
    folder.removeRecursively();
    ASSERT_TRUE(QDir().mkpath(folder.absolutePath()));
    const QString at = folder.absolutePath() + QLatin1Char('/');
    tarvex::test::LogCapture log;
    // Each save answers the next save dialog with the given name and records the caption, proposed
    // name and filters that dialog showed.
    auto save = [&](const QString& name) {
        QString proposed, caption;
        QStringList filters;
        tarvex::test::answerSaveDialog(at + name, &proposed, &caption, &filters);
        trigger(&Menus::volumeMenu, mask, "Save Mask");
        EXPECT_EQ(caption, QStringLiteral("Save Mask"));
    };

    save(QStringLiteral("m.MHD"));
    // rfind(x, 0) == 0 is a starts-with test on the MetaImage header.
    EXPECT_TRUE(tarvex::test::readFile((at + "m.MHD").toStdString()).rfind("ObjectType = Image\n", 0) == 0);
    const std::string raw = tarvex::test::readFile((at + "m.raw").toStdString());
    // 24 voxels of two bytes each: 48 bytes, written beside the header under the same base name.
    ASSERT_EQ(raw.size(), 4u * 3u * 2u * 2u);
    for (size_t n = 0; n < 24; ++n) // little-endian shorts, i fastest: the labels 0..23
        EXPECT_EQ(uint8_t(raw[2 * n]) | uint8_t(raw[2 * n + 1]) << 8, int(n)) << n;

    save(QStringLiteral("m.nii.gz"));
    // A .nii.gz name must give gzip-compressed output, which starts with the bytes 1f 8b.
    EXPECT_EQ(tarvex::test::readFile((at + "m.nii.gz").toStdString()).substr(0, 2), "\x1f\x8b");

    // A .tif name and a name without an extension are refused: nothing is written and the log
    // explains why.
    for (const char* refused : {"m.tif", "m"}) {
        SCOPED_TRACE(refused);
        save(QString::fromLatin1(refused));
        EXPECT_FALSE(QFileInfo::exists(at + QString::fromLatin1(refused)));
        EXPECT_TRUE(log.lines().last().startsWith(QStringLiteral("Cannot save mask \"m\" as"))) << log.dump();
    }
    // Only the two accepted saves left files: the MetaImage header, its raw voxels and the NIfTI
    // file.
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList {"m.MHD", "m.nii.gz", "m.raw"}));
    // One success line per accepted save, two in all.
    EXPECT_EQ(log.count(QStringLiteral("Saving Mask Done! Wrote")), 2) << log.dump();
}

TEST_F(Menus, NumberDialogsApplyOnOkAndChangeNothingOnCancel)
{
    // A cloud of two points with radius 4, and the global frame's starting size, which the scaled
    // sizes are compared against.
    auto* cloud = new PointCloudObject;
    cloud->setPointCloud(std::vector<double> {0, 0, 0, 30, 0, 0});
    cloud->setRadius(4);
    scene->addPolyData(cloud, false);
    AxisFrameObject* global = scene->getGlobalFrame();
    const double size = global->getSize();

    struct Case
    {
        const char* name;
        std::function<MenuPtr()> build;
        const char* entryText;
        std::optional<double> answer;
        std::function<double()> read;
        double expected;
        InputSeen dialog; // title, label, start, range, decimals
    };
    auto radius = [cloud] { return double(cloud->getSphere()->getRadius()); };
    auto frameSize = [global] { return global->getSize(); };
    // Point Size opens at 1 rather than the current radius 4 and allows 0 to 100000 with three
    // decimals; scale opens at 1.5 and allows 0 to 100 with two.
    InputSeen pointDialog;
    pointDialog.title = "Point Size";
    pointDialog.label = "Input Point Radius";
    pointDialog.value = 1;
    pointDialog.maximum = 100000;
    pointDialog.decimals = 3;
    InputSeen scaleDialog;
    scaleDialog.title = "input scale";
    scaleDialog.label = "scale:";
    scaleDialog.value = 1.5;
    scaleDialog.maximum = 100;
    scaleDialog.decimals = 2;
    // Rows build on each other: the 0 rows expect what the row before set (radius 2.5, size
    // doubled), so 0 must be ignored; a cancelled dialog keeps the current value.
    const std::vector<Case> cases = {
        {"Point Size, cancelled", [&] { return polyMenu(cloud); }, "Point Size", std::nullopt, radius, 4, pointDialog},
        {"Point Size, 2.5", [&] { return polyMenu(cloud); }, "Point Size", 2.5, radius, 2.5, pointDialog},
        {"Point Size, 0 is no size", [&] { return polyMenu(cloud); }, "Point Size", 0.0, radius, 2.5, pointDialog},
        {"scale, cancelled", [&] { return polyMenu(global); }, "scale", std::nullopt, frameSize, size, scaleDialog},
        {"scale, 2", [&] { return polyMenu(global); }, "scale", 2.0, frameSize, 2 * size, scaleDialog},
        {"scale, 0 changes nothing", [&] { return polyMenu(global); }, "scale", 0.0, frameSize, 2 * size, scaleDialog},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputSeen seen;
        const std::optional<double> answer = c.answer;
        answerNextInputDialog([&seen, answer, this](QInputDialog* d) {
            record(d, &seen, host.get());
            if (!answer) {
                d->reject();
            } else {
                d->setDoubleValue(*answer);
                d->accept();
            }
        });
        MenuPtr menu = c.build();
        entry(menu.get(), c.entryText)->trigger();
        // Both entries ask with a number dialog whose minimum is 0 and whose parent is the host.
        EXPECT_EQ(seen.mode, QInputDialog::DoubleInput);
        EXPECT_EQ(seen.title, c.dialog.title);
        EXPECT_EQ(seen.label, c.dialog.label);
        EXPECT_EQ(seen.value, c.dialog.value);
        EXPECT_EQ(seen.minimum, 0);
        EXPECT_EQ(seen.maximum, c.dialog.maximum);
        EXPECT_EQ(seen.decimals, c.dialog.decimals);
        EXPECT_TRUE(seen.parentIsHost);
        EXPECT_DOUBLE_EQ(c.read(), c.expected);
    }
}

TEST_F(Menus, MatrixFilesThroughTheirDialogs)
{
    auto* mesh = makeTriangle();
    scene->addPolyData(mesh, false);
    QDir().mkpath(QStringLiteral("poses"));
    const QString folder = QDir(QStringLiteral("poses")).absolutePath();

    // Save: identity, into a file chosen in the dialog; the folder is remembered.
    QString proposed, caption;
    QStringList filters;
    // The save dialog is answered with pose.txt in the poses folder and records the caption and
    // filters the code asked with.
    tarvex::test::answerSaveDialog(folder + QStringLiteral("/pose.txt"), &proposed, &caption, &filters);
    trigger(&Menus::polyMenu, mesh, "Save Matrix");
    EXPECT_EQ(caption, QStringLiteral("Open Matrix"));
    EXPECT_EQ(filters, QStringList {QStringLiteral("Txt Files (*.txt)")});
    EXPECT_EQ(tarvex::test::readFile((folder + "/pose.txt").toStdString()), "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1");
    // The folder of the chosen file becomes the remembered directory, which the load dialog below
    // opens in.
    EXPECT_EQ(lastDirectory(), folder);

    // Load: a pose file with a ".tfm" name, from the remembered folder.
    {
        // Seven numbers with w = 2: position (10, 20, 30) and, after normalising, the identity
        // rotation; the .tfm name does not change how it is read.
        std::ofstream out((folder + "/pose.tfm").toStdString());
        out << "10 20 30 0 0 0 2";
    }
    tarvex::test::OpenDialogSeen seen;
    // Picks pose.tfm in folder and records the dialog's filters and starting directory.
    tarvex::test::answerOpenDialog(folder, QStringLiteral("pose.tfm"), &seen);
    QSignalSpy poseChanged(mesh, &PointSetObject::poseChanged);
    trigger(&Menus::polyMenu, mesh, "Load Matrix");
    EXPECT_EQ(seen.filters, QStringList {QStringLiteral("Txt Files (*.txt *.tfm)")});
    EXPECT_EQ(seen.directory, folder);
    EXPECT_EQ(poseChanged.count(), 1);
    EXPECT_EQ(mesh->getPos(), Eigen::Vector3d(10, 20, 30));
    EXPECT_TRUE(mesh->getqo().isApprox(Eigen::Quaterniond::Identity()));

    // Cancel: nothing.
    tarvex::test::answerOpenDialog(folder, QString(), &seen);
    trigger(&Menus::polyMenu, mesh, "Load Matrix");
    EXPECT_EQ(poseChanged.count(), 1);
}

// ---- the object goes away while a dialog or the menu is open ----

TEST_F(Menus, TargetDeletedWhileADialogIsOpen)
{
    // pose.txt gives the open rows a valid file to pick after their object is gone.
    QDir().mkpath(QStringLiteral("in"));
    {
        std::ofstream out("in/pose.txt");
        out << "1 2 3 0 0 0 1";
    }
    const QString folder = QDir(QStringLiteral("in")).absolutePath();

    enum class Dialog
    {
        Text,
        Number,
        Open,
        Save,
        Folder
    };
    struct Case
    {
        const char* name;
        Dialog dialog;
        std::function<SceneObject*()> make; // adds the object to the scene
        std::function<MenuPtr(SceneObject*)> build;
        const char* entryText;
        std::function<void(SceneObject*)> remove; // what a loader or plug-in would do
    };
    // deletePolyData takes a point set, so the generic object is cast back.
    auto removePolyData = [this](SceneObject* o) { scene->deletePolyData(qobject_cast<PointSetObject*>(o)); };
    auto addMesh = [this]() -> SceneObject* {
        auto* m = makeTriangle();
        scene->addPolyData(m, false);
        return m;
    };
    auto addCloud = [this]() -> SceneObject* {
        auto* c = new PointCloudObject;
        scene->addPolyData(c, false);
        return c;
    };
    auto poly = [this](SceneObject* o) { return polyMenu(qobject_cast<PointSetObject*>(o)); };
    // The rows cover each kind of dialog an entry opens before acting: text, number, open file,
    // save file and choose folder.
    const std::vector<Case> cases = {
        {"Rename of a mesh", Dialog::Text, addMesh, poly, "Rename", removePolyData},
        {"Point Size", Dialog::Number, addCloud, poly, "Point Size", removePolyData},
        {"Load Matrix", Dialog::Open, addMesh, poly, "Load Matrix", removePolyData},
        {"Save Matrix", Dialog::Save, addMesh, poly, "Save Matrix", removePolyData},
        {"Serialize of a mesh", Dialog::Save, addMesh, poly, "Serialize", removePolyData},
        {"Serialize of a cloud", Dialog::Save, addCloud, poly, "Serialize", removePolyData},
        {"Save Volume", Dialog::Save, [this]() -> SceneObject* { return addVolume("s"); },
            [this](SceneObject* o) { return volumeMenu(o); }, "Save Volume",
            [this](SceneObject* o) { scene->deleteVolume(qobject_cast<VolumeObject*>(o)); }},
        {"Save DICOM", Dialog::Folder, [this]() -> SceneObject* { return addVolume("d"); },
            [this](SceneObject* o) { return volumeMenu(o); }, "Save DICOM",
            [this](SceneObject* o) { scene->deleteVolume(qobject_cast<VolumeObject*>(o)); }},
        {"Save Mask", Dialog::Save,
            [this]() -> SceneObject* { return addMask(addVolume("u"), "m", [](int, int, int) { return short(1); }); },
            [this](SceneObject* o) { return volumeMenu(o); }, "Save Mask",
            [](SceneObject* o) {
                auto* m = qobject_cast<VolumeMask*>(o);
                m->getRefVolume()->removeMask(m);
            }},
        {"Load Robot", Dialog::Open,
            [this]() -> SceneObject* {
                auto* r = new MultiBodyObject;
                scene->addPolyData(r, false);
                return r;
            },
            poly, "Load Robot", removePolyData},
        {"Rename of a mask", Dialog::Text,
            [this]() -> SceneObject* { return addMask(addVolume("v"), "m", [](int, int, int) { return short(0); }); },
            [this](SceneObject* o) { return volumeMenu(o); }, "Rename",
            [](SceneObject* o) {
                auto* m = qobject_cast<VolumeMask*>(o);
                m->getRefVolume()->removeMask(m);
            }},
        {"Rename of a volume", Dialog::Text, [this]() -> SceneObject* { return addVolume("w"); },
            [this](SceneObject* o) { return volumeMenu(o); }, "Rename",
            [this](SceneObject* o) { scene->deleteVolume(qobject_cast<VolumeObject*>(o)); }},
        {"Rename of an annotation", Dialog::Text,
            [this]() -> SceneObject* {
                auto* a = new Line3D;
                scene->addAnnotation(a);
                return a;
            },
            [this](SceneObject* o) { return annotationMenu(qobject_cast<AnnotationObject*>(o)); }, "Rename",
            [this](SceneObject* o) { scene->deleteAnnotation(qobject_cast<AnnotationObject*>(o)); }},
        {"Rename of a transform node", Dialog::Text,
            [this]() -> SceneObject* {
                auto* n = new RigidTransformObject;
                scene->addSceneObject(n);
                return n;
            },
            [this](SceneObject* o) { return objectMenu(o); }, "Rename",
            [this](SceneObject* o) { scene->deleteSceneObject(o); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneObject* object = c.make();
        QPointer<SceneObject> alive(object);
        MenuPtr menu = c.build(object);
        ASSERT_TRUE(menu);
        const auto remove = c.remove;
        switch (c.dialog) {
        case Dialog::Text:
            // Each answer removes the object while the dialog is still open and then accepts with
            // a value, so the entry meets a target deleted during its exec().
            answerNextInputDialog([=](QInputDialog* d) {
                remove(object);
                d->setTextValue(QStringLiteral("late"));
                d->accept();
            });
            break;
        case Dialog::Number:
            answerNextInputDialog([=](QInputDialog* d) {
                remove(object);
                d->setDoubleValue(3);
                d->accept();
            });
            break;
        case Dialog::Open:
        case Dialog::Save:
            tarvex::test::answerNextFileDialog([=](QFileDialog* d) {
                remove(object);
                d->setDirectory(folder);
                // Open rows pick the prepared pose.txt, save rows name new.txt, typed into the
                // dialog's file name field.
                d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))
                    ->setText(c.dialog == Dialog::Open ? QStringLiteral("pose.txt") : QStringLiteral("new.txt"));
                // accept is invoked as a slot by name through the meta-object system.
                QMetaObject::invokeMethod(d, "accept");
            });
            break;
        case Dialog::Folder:
            tarvex::test::answerNextFileDialog([=](QFileDialog* d) {
                remove(object);
                d->setDirectory(folder);
                QMetaObject::invokeMethod(d, "accept");
            });
            break;
        }
        const uint32_t before = tarvex::log::lineCount();
        // The entry must notice the deletion: one log line saying the object was removed
        // meanwhile, and the object itself gone.
        entry(menu.get(), c.entryText)->trigger();
        EXPECT_TRUE(alive.isNull());
        EXPECT_EQ(tarvex::log::lineCount(), before + 1);
        EXPECT_NE(tarvex::test::lastLogLine().find("removed meanwhile"), std::string::npos);
    }
    // No save row wrote new.txt and Save DICOM wrote nothing into the folder, so only the prepared
    // pose.txt remains.
    EXPECT_EQ(
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList {QStringLiteral("pose.txt")});
}

TEST_F(Menus, TargetDeletedWhileTheMenuIsOpen)
{
    auto* mesh = makeTriangle();
    scene->addPolyData(mesh, false);
    VolumeObject* volume = addVolume("ct");
    VolumeMask* mask = addMask(volume, "m", [](int i, int, int) { return short(i == 0 ? 1 : 2); });
    auto* point = new Point3D;
    scene->addAnnotation(point);

    // The menus are built first and their objects deleted afterwards, as when an object goes away
    // while its menu is shown.
    MenuPtr meshMenu = polyMenu(mesh);
    MenuPtr maskMenu = volumeMenu(mask);
    MenuPtr pointMenu = annotationMenu(point);
    scene->deletePolyData(mesh);
    volume->removeMask(mask);
    scene->deleteAnnotation(point);

    const uint32_t before = tarvex::log::lineCount();
    // Six mesh entries, three mask entries and one point entry: each logs one line instead of
    // acting, ten in all.
    for (const char* text : {"Clear Matrix", "Scalar Color", "Mirror-Red", "Extract Points", "Remove", "points"})
        entry(meshMenu.get(), text)->trigger();
    for (const char* text : {"Split Mask", "Remove Mask", "Calculate 3D"})
        entry(maskMenu.get(), text)->trigger();
    entry(pointMenu.get(), "save")->trigger();
    EXPECT_EQ(tarvex::log::lineCount(), before + 10);
    // Split Mask added nothing to the volume after its mask was removed.
    EXPECT_TRUE(volume->getMasks().empty());
    // save on the removed point created no fiducial file.
    EXPECT_FALSE(QFile::exists(QStringLiteral("fiducials.txt")));
}

TEST_F(Menus, RunningAMenuDeletesItWhenItCloses)
{
    auto* mesh = makeTriangle();
    scene->addPolyData(mesh, false);
    QPointer<QMenu> menu(buildPolyDataMenu(context, mesh));
    ASSERT_TRUE(menu);
    // runContextMenu does not return until the menu closes, so a timer closes it after 200 ms; the
    // QPointer check covers a menu that is gone already.
    QTimer::singleShot(200, [menu] {
        if (menu)
            menu->close();
    });
    runContextMenu(menu, QPoint(20, 20));
    // Closing the menu also deleted it.
    EXPECT_TRUE(menu.isNull());
    // A null menu returns without showing anything.
    runContextMenu(nullptr, QPoint(0, 0));
}

// ---- entries that call the processing functions ----

TEST_F(Menus, MirrorEntriesAddTheReflectionAcrossEachCursorPlane)
{
    auto* mesh = makeTriangle();
    // The mesh sits 5 above the origin and the cursor at (3, -2, 7), so no mirror plane passes
    // through the mesh.
    mesh->setPos(0, 0, 5);
    scene->addPolyData(mesh, false);
    Cursor3D* cursor = scene->getCurosr3D();
    const double centre[3] = {3, -2, 7};
    cursor->setPosition(centre);
    const Eigen::Vector3d p(cursor->getPosition());

    struct Case
    {
        const char* entryText;
        int plane;
    };
    for (const Case c : {Case {"Mirror-Red", 0}, Case {"Mirror-Green", 1}, Case {"Mirror-Blue", 2}}) {
        SCOPED_TRACE(c.entryText);
        const Eigen::Vector3d n = Eigen::Vector3d(cursor->getPlane(c.plane)->getNormal()).normalized();
        // The cursor stands aligned: plane i is across axis i.
        EXPECT_NEAR(std::abs(n[c.plane]), 1.0, 1e-12);
        const size_t before = scene->getPolyDataCollection().size();
        trigger(&Menus::polyMenu, mesh, c.entryText);
        ASSERT_EQ(scene->getPolyDataCollection().size(), before + 1);
        PointSetObject* copy = scene->getPolyDataCollection().back();
        ASSERT_EQ(copy->getNumOfPoints(), 3u);
        for (unsigned i = 0; i < 3; ++i) {
            double source[3], mirrored[3];
            mesh->getPoint(i, source);
            copy->getPoint(i, mirrored);
            const Eigen::Vector3d w = (mesh->getModelMatrix() * Eigen::Vector3d(source).homogeneous()).head<3>();
            // Reflection across the plane through p with unit normal n: w - 2((w - p) . n) n, in
            // which the sign of n cancels. For the blue plane, n along z, the vertex (0, 0, 0)
            // lies at world (0, 0, 5), (w - p) . n is 5 - 7 = -2, so its mirror is (0, 0, 9).
            const Eigen::Vector3d expected = w - 2 * (w - p).dot(n) * n;
            const Eigen::Vector3d got = (copy->getModelMatrix() * Eigen::Vector3d(mirrored).homogeneous()).head<3>();
            EXPECT_LT((got - expected).norm(), 1e-4) << "vertex " << i;
        }
    }

    // A robot has no copy to mirror: nothing is added.
    auto* robot = new MultiBodyObject;
    scene->addPolyData(robot, false);
    const size_t before = scene->getPolyDataCollection().size();
    // A robot gets no mirrored copy: the collection keeps its size.
    trigger(&Menus::polyMenu, robot, "Mirror-Red");
    EXPECT_EQ(scene->getPolyDataCollection().size(), before);
}

TEST_F(Menus, DecimateAsksForTheProportionFirst)
{
    auto* mesh = makeTriangle();
    mesh->setName("skin");
    scene->addPolyData(mesh, false);

    struct Seen
    {
        QString title, suffix;
        int minimum = -1, maximum = -1, value = -1;
        bool modal = false;
    };
    struct Case
    {
        const char* name;
        int answer; // -1: Cancel
        size_t added;
    };
    // A cancelled dialog adds nothing; 50 % adds one decimated copy named after the mesh with
    // _decimate.
    for (const Case c : {Case {"cancelled", -1, 0}, Case {"50 %", 50, 1}}) {
        SCOPED_TRACE(c.name);
        Seen seen;
        const int answer = c.answer;
        // The slide dialog is read before answering: its title, percent suffix, 0 to 100 range,
        // start value 10 and modality.
        answerNextSlideDialog([&seen, answer](SlideWnd* d) {
            seen.title = d->windowTitle();
            seen.suffix = d->spinBox()->suffix();
            seen.minimum = d->spinBox()->minimum();
            seen.maximum = d->spinBox()->maximum();
            seen.value = d->spinBox()->value();
            seen.modal = d->isModal();
            if (answer < 0) {
                d->reject();
            } else {
                d->spinBox()->setValue(answer);
                d->accept();
            }
        });
        const size_t before = scene->getPolyDataCollection().size();
        trigger(&Menus::polyMenu, mesh, "Decimate");
        EXPECT_EQ(seen.title, QStringLiteral("Decimation proportion"));
        EXPECT_EQ(seen.suffix, QStringLiteral("%"));
        EXPECT_EQ(seen.minimum, 0);
        EXPECT_EQ(seen.maximum, 100);
        EXPECT_EQ(seen.value, 10);
        EXPECT_TRUE(seen.modal);
        ASSERT_EQ(scene->getPolyDataCollection().size(), before + c.added);
        if (c.added) {
            EXPECT_EQ(std::string(scene->getPolyDataCollection().back()->getName()), "skin_decimate");
        }
    }
}

TEST_F(Menus, Calculate3DMakesSurfacesOfVolumesAndOfEachMaskLabel)
{
    auto* volume = new VolumeObject;
    // A ball of value 100 where the squared distance from (6, 6, 6) is at most 16, i.e. radius 4,
    // inside a 12-voxel cube.
    volume->setImage(makeImage({12, 12, 12}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int i, int j, int k) {
        return short((i - 6) * (i - 6) + (j - 6) * (j - 6) + (k - 6) * (k - 6) <= 16 ? 100 : 0);
    }));
    volume->setName("ball");
    scene->addVolume(volume);
    auto* labels = new VolumeMask;
    labels->setName("m");
    // A cube from 2 to 9 on each axis, label 1 where i < 6 and label 3 from i = 6 on, so the mask
    // has two labels.
    labels->setMaskImage(makeImage({12, 12, 12}, {1, 1, 1}, {0, 0, 0}, identityDirection(), [](int i, int j, int k) {
        const bool inside = i > 1 && i < 10 && j > 1 && j < 10 && k > 1 && k < 10;
        return short(!inside ? 0 : (i < 6 ? 1 : 3));
    }));
    volume->addMask(labels);

    auto names = [this] {
        std::vector<std::string> out;
        for (PointSetObject* o : scene->getPolyDataCollection())
            out.push_back(o->getName());
        return out;
    };
    const std::vector<std::string> before = names();
    trigger(&Menus::volumeMenu, volume, "Calculate 3D");
    trigger(&Menus::volumeMenu, labels, "Calculate 3D");
    // One surface for the volume, named after it, and one per mask label, named after the mask
    // with -label and the number, in label order.
    const std::vector<std::string> surfaces = {"ball", "m-label1", "m-label3"};
    EXPECT_EQ(names(), before + surfaces);
}

// ---- the module runs the menus ----

TEST_F(Menus, TheModuleShowsTheMenuOfTheRowUnderTheMouseAndNoneElsewhere)
{
    auto* mesh = makeTriangle();
    mesh->setName("skull");
    scene->addPolyData(mesh, false);
    ModelModule module;
    module.resize(600, 900);
    module.show();
    // The module is shown and exposed so the list has a real layout for visualItemRect and the
    // menu can pop up.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&module));
    QTreeWidget* list = module.polyDataList();
    QTreeWidgetItem* row = ModelModule::findRow(list, mesh->getId());
    ASSERT_NE(row, nullptr);

    // The request runs the menu modally: a timer reads and closes whatever menu it opened.
    struct Popup
    {
        bool shown = false;
        std::vector<std::string> entries;
        QWidget* parent = nullptr;
        QTimer closer;
    };
    // Records the entries and parent of whatever popup is active when the single-shot timer fires,
    // then closes it; shown stays false when no popup is active.
    auto watch = [](Popup* popup) {
        popup->closer.setSingleShot(true);
        QObject::connect(&popup->closer, &QTimer::timeout, [popup] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                popup->shown = true;
                popup->entries = describe(menu);
                popup->parent = menu->parentWidget();
                menu->close();
            }
        });
        popup->closer.start(300);
    };

    Popup onRow;
    watch(&onRow);
    // The centre of the mesh's row, as a right click there would report it.
    emit list->customContextMenuRequested(list->visualItemRect(row).center());
    EXPECT_TRUE(onRow.shown);
    // The menu is parented to the module rather than to the list.
    EXPECT_EQ(onRow.parent, &module);
    const std::vector<std::string> meshEntries = {
        "-", "Extract Points", "Decimate", "Smooth", "[ ] Shading", "[ ] points", "[ ] frame", "[x] surface", "-"};
    EXPECT_EQ(onRow.entries, kCommon + kPoseEntries + meshEntries);

    Popup onEmptySpace;
    watch(&onEmptySpace);
    // A point 5 pixels above the bottom of the viewport, below the single mesh row, so the module
    // opens no menu.
    emit list->customContextMenuRequested(QPoint(5, list->viewport()->height() - 5));
    // No menu ran while the request was handled, and none is left open.
    EXPECT_FALSE(onEmptySpace.shown);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // "Load Mask" goes to the module's own mask loader, which asks for a NIfTI file.
    VolumeObject* volume = addVolume("ct");
    // Built with the module as context, so Load Mask goes to the module's loader; the open dialog
    // is answered with no file and only its filters are checked.
    std::unique_ptr<QMenu> menu(datamanager::buildContextMenu(&module, datamanager::ListKind::Volumes, volume));
    ASSERT_TRUE(menu);
    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(QString(), QString(), &seen);
    entry(menu.get(), "Load Mask")->trigger();
    EXPECT_EQ(seen.filters, QStringList {QStringLiteral("Model Files (*.nii *.nii.gz)")});
    // The volume list refuses a point set.
    EXPECT_EQ(datamanager::buildContextMenu(&module, datamanager::ListKind::Volumes, mesh), nullptr);
}

// ---- robots ----

TEST_F(Menus, RobotEntriesShowAndHideItsFramesAndLoadItsModel)
{
    const QString dir = QDir::current().absoluteFilePath(QStringLiteral("arm"));
    const robottest::Arm arm = robottest::sixAxisArm();
    // A six-axis arm written as URDF gives the robot its links and axis frames.
    const QString urdf = robottest::writeArm(dir, arm, robottest::fileOrder(arm));
    auto* robot = new MultiBodyObject;
    ASSERT_TRUE(robot->loadURDFFile(urdf.toLocal8Bit().constData()));
    scene->addPolyData(robot, false);

    // (frames shown, frames hidden, links hidden) over the robot's body tree.
    auto visibility = [robot] {
        std::array<int, 3> counts = {0, 0, 0};
        robot->transerseObjectTree([&](PointSetObject* o) {
            if (o == robot)
                return;
            // Axis frames count as shown or hidden; other bodies attached to the robot count only
            // when hidden, so Hide Frames must leave every link visible.
            if (qobject_cast<AxisFrameObject*>(o))
                ++counts[o->isVisible() ? 0 : 1];
            else if (o->getRefObj() == robot && !o->isVisible())
                ++counts[2];
        });
        return counts;
    };
    // The total of axis frames, shown or not, before any entry changes them.
    const int frames = visibility()[0] + visibility()[1];
    ASSERT_GT(frames, 0);
    trigger(&Menus::polyMenu, robot, "Hide Frames");
    EXPECT_EQ(visibility(), (std::array<int, 3> {0, frames, 0}));
    trigger(&Menus::polyMenu, robot, "Show Frames");
    EXPECT_EQ(visibility(), (std::array<int, 3> {frames, 0, 0}));

    // The arm as JSON in the same folder; Load Robot reads it through an open dialog limited to
    // JSON files.
    loadertest::writeText(dir + QStringLiteral("/arm.json"), robottest::armJson(arm));
    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(dir, QStringLiteral("arm.json"), &seen);
    trigger(&Menus::polyMenu, robot, "Load Robot");
    EXPECT_EQ(seen.filters, QStringList {QStringLiteral("Json Files (*.json)")});
    EXPECT_NE(robot->getRobotModel(), nullptr);
    // The folder of the chosen file becomes the remembered directory.
    EXPECT_EQ(lastDirectory(), dir);
}
