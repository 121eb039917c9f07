// The "Data Manager" module over a real Scene and real GL views (Xvfb, llvmpipe): the four
// lists following the Scene and the objects' own signals, selections reaching the views, the
// editors filled without writing back, the rendering and radiograph controls, the probe, Dice
// and label files loaded as masks (fixtures written by nibabel at test time).
#include "views/GLContextWndTestFixture.h"

#include "log/Log.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Plane.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "shell/datamanager/DataManagerPanels.h"
#include "shell/datamanager/ModelModule.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "support/DialogAnswer.h"
#include "support/LogCapture.h"
#include "tools/processing/VolumeProcessing.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"
#include "views/editors/MaterialPropertyWidget.h"
#include "views/editors/NodeSelector.h"
#include "views/editors/TransferFuncWidget.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <cmath>
#include <memory>

namespace {

using glviewstest::makeVolume;

MeshObject* makeTriangles(const char* name, int triangles)
{
    auto* m = new MeshObject;
    std::vector<float> p;
    std::vector<uint32_t> idx;
    for (int t = 0; t < triangles; ++t) {
        const float z = float(t);
        p.insert(p.end(), {0, 0, z, 1, 0, z, 0, 1, z});
        idx.insert(idx.end(), {uint32_t(3 * t), uint32_t(3 * t + 1), uint32_t(3 * t + 2)});
    }
    m->setTriangleMesh(p, idx, {}, {});
    m->setName(name);
    return m;
}

// A point set with a tree of named parts, the way robots carry their links.
class Assembly : public PointSetObject
{
public:
    explicit Assembly(const char* name) { setName(name); }
    using PointSetObject::addBody;
};

VolumeMask* makeMask(VolumeObject* volume, const char* name, const std::function<short(size_t)>& label)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{volume->width(), volume->height(), volume->depth()}};
    image->SetRegions(size);
    image->Allocate();
    const size_t n = size_t(size[0]) * size[1] * size[2];
    for (size_t i = 0; i < n; ++i)
        image->GetBufferPointer()[i] = label(i);
    auto* mask = new VolumeMask;
    mask->setName(name);
    mask->setMaskImage(image);
    volume->addMask(mask);
    return mask;
}

// The rows of a list as indented text, one line a row: poly data by "name(type)", the other
// lists by name.
QStringList dump(QTreeWidget* list)
{
    const int column = list->objectName() == "treeWidget" ? 1 : 2;
    QStringList out;
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* item, int depth) {
        out << QString(depth * 2, QLatin1Char(' ')) + item->text(column);
        for (int i = 0; i < item->childCount(); ++i)
            walk(item->child(i), depth + 1);
    };
    for (int i = 0; i < list->topLevelItemCount(); ++i)
        walk(list->topLevelItem(i), 0);
    return out;
}

QCheckBox* checkBoxOf(QTreeWidget* list, QTreeWidgetItem* row, int column)
{
    return qobject_cast<QCheckBox*>(list->itemWidget(row, column));
}

// Answers the next modal message box with OK and records its text. The polling timer goes
// once it answered or after 500 polls.
void answerNextMessageBox(QString* text)
{
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, text, tries = 0]() mutable {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                *text = box->text();
                poll->stop();
                poll->deleteLater();
                box->accept();
                return;
            }
        }
        if (++tries >= 500) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

class DataManager : public glviewstest::ViewsFixture
{
protected:
    void SetUp() override
    {
        glviewstest::ViewsFixture::SetUp();
        if (HasFatalFailure())
            return;
        module = std::make_unique<ModelModule>();
        module->attachViews(views->master, {views->refs[0], views->refs[1], views->refs[2]});
        module->resize(470, 1980);
    }
    void TearDown() override
    {
        module.reset();
        glviewstest::ViewsFixture::TearDown();
    }
    QTreeWidget* poly() { return module->polyDataList(); }
    QTreeWidget* volumes() { return module->volumeList(); }
    QTreeWidget* annotations() { return module->annotationList(); }
    QTreeWidget* others() { return module->sceneObjectList(); }
    QTreeWidgetItem* row(QTreeWidget* list, SceneObject* obj) { return ModelModule::findRow(list, obj->getId()); }
    template <class W> W* widget(const char* name)
    {
        W* w = module->findChild<W*>(QString::fromLatin1(name));
        EXPECT_TRUE(w) << name;
        return w;
    }
    NodeSelector* chooserOf(PointSetObject* obj)
    {
        return qobject_cast<NodeSelector*>(poly()->itemWidget(row(poly(), obj), 6));
    }

    std::unique_ptr<ModelModule> module;
};

// ---------------------------------------------------------------------------------------------
// Lists

TEST_F(DataManager, StartUpRowsShowTheCursorWithItsFourPartsAndTheGlobalFrame)
{
    const QString cursor = QString::fromUtf8(scene->getCurosr3D()->getName());
    EXPECT_EQ(dump(annotations()), QStringList({cursor, "  X Plane", "  Y Plane", "  Z Plane", "  Origin"}));
    // The frame draws its own axes and origin sphere: they get no rows.
    EXPECT_EQ(dump(poly()), QStringList({"Global(Frame)"}));
    EXPECT_EQ(row(poly(), scene->getGlobalFrame())->text(0), QString::number(scene->getGlobalFrame()->getId()));
    EXPECT_EQ(volumes()->topLevelItemCount(), 0);
    EXPECT_EQ(others()->topLevelItemCount(), 0);
    EXPECT_EQ(module->getModuleName(), "Data Manager");
    EXPECT_EQ(module->getActions().size(), 1);
    EXPECT_EQ(module->getActions().at(0)->text(), "Dice");
}

// Each kind of item is added, shown as the listed rows, then deleted; its rows must go and
// every connection with them: the survivors then emit their signals under ASan.
TEST_F(DataManager, RowsMirrorAddingAndDeletingEveryKindOfItem)
{
    MeshObject* survivor = makeTriangles("survivor", 1);
    scene->addPolyData(survivor, false);
    const QStringList polyBase = dump(poly());
    const QStringList annBase = dump(annotations());

    struct Case
    {
        const char* name;
        std::function<SceneObject*()> add; // adds to the scene, returns the item to delete
        int list;                          // 0 poly data, 1 volumes, 2 annotations, 3 others
        QStringList rows;                  // the rows the item adds, as dump() shows them
    };
    const Case cases[] = {
        {"mesh",
            [&] {
                MeshObject* m = makeTriangles("m", 2);
                scene->addPolyData(m, false);
                return m;
            },
            0, {"m(Mesh)"}},
        {"point cloud: one row",
            [&] {
                auto* c = new PointCloudObject;
                c->setName("cloud");
                c->setPointCloud(std::vector<double> {0, 0, 0, 1, 1, 1, 2, 2, 2});
                scene->addPolyData(c, false);
                return c;
            },
            0, {"cloud(PCL)"}},
        {"nested bodies",
            [&] {
                auto* top = new Assembly("arm");
                auto* link1 = new Assembly("link1");
                auto* link2 = new Assembly("link2");
                link1->addBody(link2);
                top->addBody(link1);
                top->addBody(makeTriangles("tool", 1));
                scene->addPolyData(top, false);
                return top;
            },
            0, {"arm(PointSet)", "  link1(PointSet)", "    link2(PointSet)", "  tool(Mesh)"}},
        {"volume with two masks",
            [&] {
                VolumeObject* v = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
                v->setName("ct");
                makeMask(v, "liver", [](size_t) { return short(0); });
                makeMask(v, "spleen", [](size_t) { return short(0); });
                scene->addVolume(v);
                return v;
            },
            1, {"ct", "  liver", "  spleen"}},
        {"line",
            [&] {
                auto* l = new Line3D;
                l->setName("ruler");
                scene->addAnnotation(l);
                return l;
            },
            2, {"ruler"}},
        {"point",
            [&] {
                auto* p = new Point3D;
                p->setName("tip");
                scene->addAnnotation(p);
                return p;
            },
            2, {"tip"}},
        {"transform node",
            [&] {
                auto* t = new RigidTransformObject;
                t->setName("tracker");
                scene->addSceneObject(t);
                return t;
            },
            3, {"tracker"}},
    };
    QTreeWidget* lists[] = {poly(), volumes(), annotations(), others()};
    const QStringList bases[] = {polyBase, {}, annBase, {}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneObject* item = c.add();
        const unsigned id = item->getId();
        EXPECT_EQ(dump(lists[c.list]), bases[c.list] + c.rows);
        switch (c.list) {
        case 0:
            scene->deletePolyData(static_cast<PointSetObject*>(item));
            break;
        case 1:
            scene->deleteVolume(static_cast<VolumeObject*>(item));
            break;
        case 2:
            scene->deleteAnnotation(static_cast<AnnotationObject*>(item));
            break;
        case 3:
            scene->deleteSceneObject(item);
            break;
        }
        EXPECT_EQ(dump(lists[c.list]), bases[c.list]);
        EXPECT_EQ(ModelModule::findRow(lists[c.list], id), nullptr);
        // The survivors still talk to the module, which must only touch live rows.
        emit survivor->modified();
        emit survivor->poseChanged();
        emit survivor->polyDataModified(1);
        emit scene->getCurosr3D()->modified();
        emit scene->getGlobalFrame()->modified();
    }
    EXPECT_EQ(row(poly(), survivor)->text(1), "survivor(Mesh)");
}

TEST_F(DataManager, MaskRowsFollowTheVolumeAndTheDeletedMaskIsForgotten)
{
    VolumeObject* v = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
    v->setName("ct");
    scene->addVolume(v);
    VolumeMask* a = makeMask(v, "a", [](size_t) { return short(0); });
    makeMask(v, "b", [](size_t) { return short(0); });
    EXPECT_EQ(dump(volumes()), QStringList({"ct", "  a", "  b"}));
    // The newest mask row is current, chosen without telling the views.
    EXPECT_EQ(volumes()->currentItem()->text(2), "b");
    v->removeMask(a);
    EXPECT_EQ(dump(volumes()), QStringList({"ct", "  b"}));
    emit v->modified();
    v->getMasks().front()->setName("renamed");
    EXPECT_EQ(dump(volumes()), QStringList({"ct", "  renamed"}));
}

TEST_F(DataManager, RowsRefreshFromTheObjectsSignals)
{
    // "(crop)" while a box is bound, gone when it is unbound.
    VolumeObject* v = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
    v->setName("ct");
    scene->addVolume(v);
    auto* box = new BBX;
    scene->addAnnotation(box);
    v->setBBXObj(box);
    EXPECT_EQ(row(volumes(), v)->text(2), "ct(crop)");
    v->setName("head");
    EXPECT_EQ(row(volumes(), v)->text(2), "head(crop)");
    v->setBBXObj(nullptr);
    EXPECT_EQ(row(volumes(), v)->text(2), "head");

    // Pose text: three decimals, quaternion x, y, z, w.
    MeshObject* m = makeTriangles("m", 3);
    m->setMaterialColor(1.f, 1.f, 1.f);
    scene->addPolyData(m, false);
    EXPECT_EQ(row(poly(), m)->text(5), "(0.000, 0.000, 0.000):(0.000, 0.000, 0.000, 1.000)");
    m->setPos(1.5, -2, 1234.56789);
    m->setqo(Eigen::Quaterniond(0, 1, 0, 0));
    EXPECT_EQ(row(poly(), m)->text(5), "(1.500, -2.000, 1234.568):(1.000, 0.000, 0.000, 0.000)");
    EXPECT_EQ(row(poly(), m)->text(2), "3");
    EXPECT_EQ(row(poly(), m)->text(3), "9");

    // Colour: the diffuse colour at adding time, the material colour after a change.
    EXPECT_EQ(row(poly(), m)->foreground(0).color(), QColor(178, 178, 178));
    m->setMaterialColor(1.f, 0.5f, 0.f);
    EXPECT_EQ(row(poly(), m)->foreground(0).color(), QColor(255, 127, 0));

    // Visibility both ways; the refill does not echo back.
    QCheckBox* shown = checkBoxOf(poly(), row(poly(), m), 4);
    ASSERT_TRUE(shown);
    shown->setChecked(false);
    EXPECT_FALSE(m->isVisible());
    m->setVisibility(true);
    EXPECT_TRUE(shown->isChecked());

    // Distance: three decimals when added, four after the line's first change.
    auto* line = new Line3D;
    line->setPt1(0, 0, 0);
    line->setPt2(3, 4, 0);
    scene->addAnnotation(line);
    EXPECT_EQ(row(annotations(), line)->text(4), "distance: 5.000");
    line->setPt2(0, 0, 2.5);
    EXPECT_EQ(row(annotations(), line)->text(4), "distance: 2.5000");
    auto* point = new Point3D;
    const double at[3] = {1, 2.5, -3};
    point->setPosition(at);
    scene->addAnnotation(point);
    EXPECT_EQ(row(annotations(), point)->text(4), "position: (1.0000, 2.5000, -3.0000)");

    // The cursor's plane boxes follow the planes; "Origin" keeps its box.
    Cursor3D* cursor = scene->getCurosr3D();
    QTreeWidgetItem* cursorRow = row(annotations(), cursor);
    ASSERT_EQ(cursorRow->childCount(), 4);
    cursor->setPlaneVisibility(1, false);
    EXPECT_TRUE(checkBoxOf(annotations(), cursorRow->child(0), 3)->isChecked());
    EXPECT_FALSE(checkBoxOf(annotations(), cursorRow->child(1), 3)->isChecked());
    EXPECT_TRUE(checkBoxOf(annotations(), cursorRow->child(2), 3)->isChecked());
    checkBoxOf(annotations(), cursorRow->child(2), 3)->setChecked(false);
    EXPECT_FALSE(cursor->getPlane(2)->isVisible());

    // Other objects: the name.
    auto* node = new RigidTransformObject;
    scene->addSceneObject(node);
    node->setName("reference");
    EXPECT_EQ(row(others(), node)->text(2), "reference");
}

// A name holding a character that turns the direction text reads in, or one that starts a new
// line, shows in its row with the log's visible mark for it: "scan<U+202E>gpj.exe" must not
// read as "scanexe.jpg", nor "a<U+2028>b" take two lines. The lists' own display text is read,
// in every list, when the row is made and when a rename writes it again.
TEST_F(DataManager, NamesThatChangeHowTheyReadShowTheLogsVisibleMarks)
{
    const char* reversed = u8"scan\u202Egpj.exe";
    const QString reversedShown = QStringLiteral("scan\\u{202E}gpj.exe");
    const char* twoLines = u8"a\u2028b\u200Fc";
    const QString twoLinesShown = QStringLiteral("a\\u{2028}b\\u{200F}c");
    auto shown = [](QTreeWidgetItem* item, int column) { return item->data(column, Qt::DisplayRole).toString(); };

    VolumeObject* v = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
    v->setName(reversed);
    scene->addVolume(v);
    VolumeMask* mask = makeMask(v, twoLines, [](size_t) { return short(0); });
    MeshObject* mesh = makeTriangles(reversed, 1);
    scene->addPolyData(mesh, false);
    auto* line = new Line3D;
    line->setName(twoLines);
    scene->addAnnotation(line);
    auto* node = new RigidTransformObject;
    node->setName(reversed);
    scene->addSceneObject(node);

    EXPECT_EQ(shown(row(volumes(), v), 2), reversedShown);
    EXPECT_EQ(shown(row(volumes(), mask), 2), twoLinesShown);
    EXPECT_EQ(shown(row(poly(), mesh), 1), reversedShown + QStringLiteral("(Mesh)"));
    EXPECT_EQ(shown(row(annotations(), line), 2), twoLinesShown);
    EXPECT_EQ(shown(row(others(), node), 2), reversedShown);
    // The mesh's transform chooser in its row offers the node under the same text.
    QComboBox* nodes = chooserOf(mesh)->comboBox();
    EXPECT_EQ(nodes->itemText(nodes->findData(node->getId())), reversedShown);

    // Renamed: the rows are written again, with the marks.
    v->setName(twoLines);
    mask->setName(reversed);
    mesh->setName(twoLines);
    line->setName(reversed);
    node->setName(twoLines);
    EXPECT_EQ(shown(row(volumes(), v), 2), twoLinesShown);
    EXPECT_EQ(shown(row(volumes(), mask), 2), reversedShown);
    EXPECT_EQ(shown(row(poly(), mesh), 1), twoLinesShown + QStringLiteral("(Mesh)"));
    EXPECT_EQ(shown(row(annotations(), line), 2), reversedShown);
    EXPECT_EQ(shown(row(others(), node), 2), twoLinesShown);
    EXPECT_EQ(nodes->itemText(nodes->findData(node->getId())), twoLinesShown);
    // The objects keep their names as they are.
    EXPECT_EQ(QString::fromUtf8(v->getName()), QString::fromUtf8(twoLines));
}

// A crop of a RAS volume (the image library's direction diag(-1, -1, 1)) is drawn over its box
// but saved at its voxels' patient positions, which part along x and y. Its row shows the
// origin its file holds: the one nibabel reads from the saved file, and the one the file's
// volume shows when opened again.
TEST_F(DataManager, AVolumeRowShowsTheOriginItsSavedFileHolds)
{
    const double sp[3] = {1.5, 1.5, 2};
    const double org[3] = {40, -25, -18};
    VolumeObject* v = makeVolume(
        10, 8, 6, [](int i, int j, int k) { return short(i + 10 * j + 100 * k); }, sp, org);
    DirectionMatrix ras;
    ras.SetIdentity();
    ras(0, 0) = ras(1, 1) = -1;
    v->setDirections(ras);
    v->setName("ras");
    scene->addVolume(v);
    EXPECT_EQ(row(volumes(), v)->text(7), "(40,-25,-18)");

    // Voxels 1..4, 1..3, 1..2: drawn from origin + spacing = (41.5, -23.5, -16), saved from
    // origin + D spacing = (38.5, -26.5, -16).
    BBX box;
    const double centre[3] = {40 + 1.5 * 2.5, -25 + 1.5 * 2, -18 + 2 * 1.5};
    box.setPos(centre, 1.5 * 3, 1.5 * 2, 2 * 1);
    VolumeObject* crop = cropVolume(v, &box, scene.get());
    ASSERT_TRUE(crop);
    ASSERT_EQ(crop->width(), 4u);
    EXPECT_NEAR(crop->getOrigin()[0], 41.5, 1e-12);
    EXPECT_EQ(row(volumes(), crop)->text(7), "(38.5,-26.5,-16)");
    crop->setName("renamed"); // the row is written again
    EXPECT_EQ(row(volumes(), crop)->text(7), "(38.5,-26.5,-16)");

    const QString path = QDir::currentPath() + QStringLiteral("/ras_crop_origin.nii.gz");
    ASSERT_TRUE(writeVolumeNifti(*crop, path));
    QProcess nibabel;
    nibabel.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
            QStringLiteral("import sys, nibabel as nib; a = nib.load(sys.argv[1]).affine; "
                           "print('(%g,%g,%g)' % (-a[0, 3], -a[1, 3], a[2, 3]))"),
            path});
    ASSERT_TRUE(nibabel.waitForFinished(60000));
    ASSERT_EQ(nibabel.exitCode(), 0) << nibabel.readAllStandardError().toStdString();
    // nibabel's affine is RAS; its x and y turned to the image library's LPS.
    EXPECT_EQ(QString::fromUtf8(nibabel.readAllStandardOutput()).trimmed(), row(volumes(), crop)->text(7));

    std::unique_ptr<VolumeObject> reopened = readVolumeFile(path);
    ASSERT_TRUE(reopened);
    VolumeObject* again = reopened.release();
    scene->addVolume(again);
    EXPECT_EQ(row(volumes(), again)->text(7), row(volumes(), crop)->text(7));
}

TEST_F(DataManager, SelectingRowsMakesVolumesAndMasksCurrentInTheViews)
{
    VolumeObject* first = makeVolume(4, 3, 2, [](int, int, int) { return short(1); });
    VolumeObject* second = makeVolume(5, 3, 2, [](int, int, int) { return short(2); });
    scene->addVolume(first);
    VolumeMask* mask = makeMask(first, "m", [](size_t) { return short(0); });
    scene->addVolume(second);
    ASSERT_EQ(views->master->getCurrentVolume(), second);

    volumes()->setCurrentItem(row(volumes(), first));
    EXPECT_EQ(views->master->getCurrentVolume(), first);
    for (GLContextWnd* ref : views->refs)
        EXPECT_EQ(ref->getCurrentVolume(), first);
    volumes()->setCurrentItem(row(volumes(), second));
    EXPECT_EQ(views->master->getCurrentVolume(), second);

    // A mask of another volume brings its volume along.
    volumes()->setCurrentItem(row(volumes(), mask));
    EXPECT_EQ(views->master->getCurrentVolume(), first);
    EXPECT_EQ(views->master->getCurrentMask(), mask);

    // The view's own choice selects the row without coming back.
    views->master->setCurrentVolume(second);
    EXPECT_EQ(volumes()->currentItem(), row(volumes(), second));
    views->master->setCurrentMask(mask);
    EXPECT_EQ(volumes()->currentItem(), row(volumes(), mask));
}

TEST_F(DataManager, TransformChooserAttachesDetachesAndLetsGoOfADeletedNode)
{
    auto* tool = new RigidTransformObject;
    tool->setName("tool");
    auto* other = new RigidTransformObject;
    other->setName("other tool");
    scene->addSceneObject(tool);
    scene->addSceneObject(other);
    MeshObject* m = makeTriangles("m", 1);
    scene->addPolyData(m, false);
    NodeSelector* chooser = chooserOf(m);
    ASSERT_TRUE(chooser);
    EXPECT_EQ(chooser->comboBox()->currentText(), "None");

    chooser->setCurrentNode(tool);
    EXPECT_EQ(m->getTfObject(), tool);
    chooser->setCurrentNode(nullptr);
    EXPECT_EQ(m->getTfObject(), nullptr);

    // Deleting the node on show would move the chooser to the next node; the object must not
    // follow that node but be detached, with "None" shown.
    chooser->setCurrentNode(tool);
    ASSERT_EQ(m->getTfObject(), tool);
    QSignalSpy poses(m, &PointSetObject::poseChanged);
    scene->deleteSceneObject(tool);
    EXPECT_EQ(m->getTfObject(), nullptr);
    EXPECT_EQ(chooser->comboBox()->currentText(), "None");
    EXPECT_EQ(chooser->getCurrentNode(), nullptr);
    // Moving the node that was offered in its place leaves the object alone.
    poses.clear();
    other->setXYZandQ(5, 0, 0, 0, 0, 0, 1);
    EXPECT_EQ(poses.count(), 0);
    // The chooser still works afterwards.
    chooser->setCurrentNode(other);
    EXPECT_EQ(m->getTfObject(), other);

    // Bodies get no chooser.
    auto* top = new Assembly("arm");
    top->addBody(new Assembly("link"));
    scene->addPolyData(top, false);
    QTreeWidgetItem* topRow = row(poly(), top);
    EXPECT_TRUE(poly()->itemWidget(topRow, 6));
    EXPECT_FALSE(poly()->itemWidget(topRow->child(0), 6));
}

// Filling the editors from an object must not change it: no rounding to two decimals, no cap
// on the power, no `modified`.
TEST_F(DataManager, FillingTheMaterialEditorsWritesNothingBack)
{
    MeshObject* m = makeTriangles("m", 1);
    m->setAmbient(0.123f);
    m->setDiffuse(0.456f);
    m->setSpecular(0.789f);
    m->setPower(80.f);
    m->setOpacity(0.333f);
    scene->addPolyData(m, false);
    QSignalSpy meshModified(m, &SceneObject::modified);
    poly()->setCurrentItem(row(poly(), m));
    EXPECT_EQ(meshModified.count(), 0);
    EXPECT_FLOAT_EQ(m->getAmbient(), 0.123f);
    EXPECT_FLOAT_EQ(m->getDiffuse(), 0.456f);
    EXPECT_FLOAT_EQ(m->getSpecular(), 0.789f);
    EXPECT_FLOAT_EQ(m->getPower(), 80.f);
    EXPECT_FLOAT_EQ(m->getOpacity(), 0.333f);
    EXPECT_NEAR(module->surfaceMaterialEditor()->getAmbient(), 0.12, 0.006);

    // A user's edit reaches the object of the current row.
    emit module->surfaceMaterialEditor()->ambientChanged(0.5f);
    EXPECT_FLOAT_EQ(m->getAmbient(), 0.5f);
    emit module->surfaceMaterialEditor()->opacityChanged(0.25f);
    EXPECT_FLOAT_EQ(m->getOpacity(), 0.25f);

    VolumeObject* v = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
    v->setAmbient(0.111f);
    v->setPower(77.7f);
    VolumeObject* w = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
    scene->addVolume(v);
    scene->addVolume(w);
    QSignalSpy volumeModified(v, &SceneObject::modified);
    views->master->setCurrentVolume(v);
    EXPECT_EQ(volumeModified.count(), 0);
    EXPECT_FLOAT_EQ(v->getAmbient(), 0.111f);
    EXPECT_FLOAT_EQ(v->getPower(), 77.7f);
    emit module->isoMaterialEditor()->specularPowerChanged(12.f);
    EXPECT_FLOAT_EQ(v->getPower(), 12.f);
}

TEST_F(DataManager, SelectingAnAnnotationRowHighlightsItAlone)
{
    auto* a = new Point3D;
    auto* b = new Line3D;
    scene->addAnnotation(a);
    scene->addAnnotation(b);
    annotations()->setCurrentItem(row(annotations(), a));
    EXPECT_TRUE(a->isHighlighted());
    annotations()->setCurrentItem(row(annotations(), b));
    EXPECT_FALSE(a->isHighlighted());
    EXPECT_TRUE(b->isHighlighted());
}

// ---------------------------------------------------------------------------------------------
// Panels

class DataManagerPanelsTest : public DataManager
{
protected:
    void SetUp() override
    {
        DataManager::SetUp();
        if (HasFatalFailure())
            return;
        other = makeVolume(4, 3, 2, [](int, int, int) { return short(0); });
        scene->addVolume(other);
        const double sp[3] = {2, 1, 1};
        const double org[3] = {10, 0, 0};
        volume = makeVolume(
            4, 3, 2, [](int i, int j, int k) { return short(100 * k + 10 * j + i); }, sp, org);
        volume->setISOValue(321);
        volume->setWindowLevel(1500, -400);
        volume->setDRRParam(2.5f, 0.0207f, 1500.f, 0.25f);
        volume->setDRRWL(0.8f, 0.3f);
        scene->addVolume(volume);
        views->master->setCurrentVolume(other);
    }
    VolumeObject* other = nullptr;
    VolumeObject* volume = nullptr;
};

TEST_F(DataManagerPanelsTest, RefillShowsTheVolumesSettingsAndWritesNothing)
{
    QSignalSpy modified(volume, &SceneObject::modified);
    QSignalSpy rendering(volume, &VolumeObject::renderingSettingChanged);
    views->master->setCurrentVolume(volume);
    EXPECT_EQ(modified.count(), 0);
    EXPECT_EQ(rendering.count(), 0);
    EXPECT_EQ(widget<QSlider>("SliderWidget")->value(), 321);
    EXPECT_EQ(widget<QSpinBox>("spinBoxISO")->value(), 321);
    EXPECT_EQ(widget<QSpinBox>("spinBox_window")->value(), 1500);
    EXPECT_EQ(widget<QSpinBox>("spinBox_level")->value(), -400);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("doubleSpinBox_I0")->value(), 2.5);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("doubleSpinBox_muw")->value(), 0.0207);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("doubleSpinBox_scale")->value(), 1500);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("doubleSpinBox_noise")->value(), 0.25);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("doubleSpinBox_w")->value(), 0.8);
    EXPECT_DOUBLE_EQ(widget<QDoubleSpinBox>("doubleSpinBox_l")->value(), 0.3);
    EXPECT_EQ(widget<QCheckBox>("checkBox_invert")->isChecked(), volume->isDRRDark() == 0);
    EXPECT_EQ(widget<QComboBox>("ComboBox")->currentIndex(), volume->getISORendingMode() ? 0 : 1);
    EXPECT_EQ(volumes()->currentItem(), row(volumes(), volume));
    EXPECT_FLOAT_EQ(volume->getDRRWL()[1], 0.3f);
}

TEST_F(DataManagerPanelsTest, ControlsWriteToTheCurrentVolume)
{
    views->master->setCurrentVolume(volume);
    QSignalSpy modified(volume, &SceneObject::modified);
    auto* slider = widget<QSlider>("SliderWidget");
    auto* spin = widget<QSpinBox>("spinBoxISO");
    slider->setValue(400);
    EXPECT_EQ(spin->value(), 400);
    EXPECT_EQ(volume->getISOValue(), 400);
    EXPECT_EQ(modified.count(), 1);
    spin->setValue(-25);
    EXPECT_EQ(slider->value(), -25);
    EXPECT_EQ(volume->getISOValue(), -25);
    EXPECT_EQ(modified.count(), 2);

    widget<QSpinBox>("spinBox_window")->setValue(80);
    EXPECT_EQ(volume->getWindowLevel()[0], 80);
    EXPECT_EQ(volume->getWindowLevel()[1], -400);
    widget<QDoubleSpinBox>("doubleSpinBox_noise")->setValue(0.5);
    EXPECT_FLOAT_EQ(volume->getDRRParam()[0], 2.5f);
    EXPECT_FLOAT_EQ(volume->getDRRParam()[3], 0.5f);
    widget<QDoubleSpinBox>("doubleSpinBox_w")->setValue(1.25);
    EXPECT_FLOAT_EQ(volume->getDRRWL()[0], 1.25f);

    // The method combo shows its tab.
    auto* method = widget<QComboBox>("ComboBox");
    method->setCurrentIndex(1);
    EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), 1);
    method->setCurrentIndex(0);
    EXPECT_EQ(widget<QTabWidget>("tabWidget")->currentIndex(), 0);

    // The other volume is untouched throughout.
    EXPECT_EQ(other->getISOValue(), 0);
}

TEST_F(DataManagerPanelsTest, ChoosingDrrTwiceAppliesThePresetTwice)
{
    views->master->setCurrentVolume(volume);
    auto* presets = widget<QComboBox>("comboBox");
    QSignalSpy modified(volume, &SceneObject::modified);
    presets->setCurrentIndex(3);
    emit presets->activated(3);
    EXPECT_EQ(volume->getRayCastMode(), 1);
    emit presets->activated(3);
    EXPECT_EQ(modified.count(), 2);
    emit presets->activated(2); // "Skin": only the ray-cast mode
    EXPECT_EQ(volume->getRayCastMode(), 0);
}

TEST_F(DataManagerPanelsTest, InvertBackgroundTurnsTheLevelAroundAndShowsIt)
{
    views->master->setCurrentVolume(volume);
    auto* invert = widget<QCheckBox>("checkBox_invert");
    const float level = volume->getDRRWL()[1];
    const int dark = volume->isDRRDark();
    invert->setChecked(dark != 0); // a checked box asks for a bright background
    EXPECT_FLOAT_EQ(volume->getDRRWL()[1], 1.f - level);
    EXPECT_NEAR(widget<QDoubleSpinBox>("doubleSpinBox_l")->value(), 1.0 - level, 0.006);
    invert->setChecked(dark == 0);
    EXPECT_FLOAT_EQ(volume->getDRRWL()[1], level);
}

TEST_F(DataManagerPanelsTest, ProbeShowsVoxelsOfTheCurrentVolumeAndPicksOfOtherObjects)
{
    views->master->setCurrentVolume(volume);
    VolumeMask* mask = makeMask(volume, "labels", [](size_t i) { return short(i == 1 + 4 * (1 + 3 * 1) ? 7 : 0); });
    MeshObject* mesh = makeTriangles("m", 8);
    scene->addPolyData(mesh, false);

    struct Row
    {
        const char* name;
        unsigned id;
        int primitive;
        std::array<double, 3> pos;
        bool withMask;
        QStringList shown; // X, Y, Z, I, J, K, Value, id, Label
    };
    const QString vid = QString::number(volume->getId());
    const QString mid = QString::number(mesh->getId());
    const Row rows[] = {
        {"voxel centre (1, 1, 1), no mask", volume->getId(), 0, {12, 1, 1}, false,
            {"12", "1", "1", "1", "1", "1", "111", vid, "None"}},
        {"voxel centre (1, 1, 1) with its label", volume->getId(), 0, {12, 1, 1}, true,
            {"12", "1", "1", "1", "1", "1", "111", vid, "7"}},
        {"last voxel, near its far edge", volume->getId(), 0, {16.9, 2.4, 1.4}, true,
            {"16.9", "2.4", "1.4", "3", "2", "1", "123", vid, "0"}},
        {"half a voxel before the first", volume->getId(), 4, {8, 0, 0}, true,
            {"8", "0", "0", "None", "None", "None", "4", vid, "None"}},
        {"half a voxel beyond the last", volume->getId(), 4, {10, 0, 2.0}, true,
            {"10", "0", "2", "None", "None", "None", "4", vid, "None"}},
        {"a mesh pick", mesh->getId(), 5, {0.25, 0.5, 3.0}, true,
            {"0.25", "0.5", "3", "None", "None", "None", "5", mid, "None"}},
    };
    const char* edits[] = {"lineEdit_X", "lineEdit_Y", "lineEdit_Z", "lineEdit_i", "lineEdit_j", "lineEdit_k",
        "lineEdit_v", "lineEdit_id", "lineEdit_label"};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.withMask)
            views->master->setCurrentMask(mask);
        else
            views->master->setCurrentVolume(volume); // clears the mask
        ASSERT_EQ(views->master->getCurrentMask() != nullptr, r.withMask);
        // Every view's picks reach the probe: use a ref view for one row in two.
        GLContextWnd* from = (&r - rows) % 2 ? views->refs[1] : views->master;
        emit from->pickingObjectEvent(r.id, r.primitive, r.pos.data());
        QStringList shown;
        for (const char* e : edits)
            shown << widget<QLineEdit>(e)->text();
        EXPECT_EQ(shown, r.shown);
    }
}

TEST_F(DataManagerPanelsTest, NoCurrentVolumeDetachesTheTransferFunctionsOnly)
{
    views->master->setCurrentVolume(volume);
    auto* tf = widget<TransferFuncWidget>("graphicsView");
    EXPECT_EQ(tf->getCtf(), volume->getCtf());
    EXPECT_EQ(tf->getOtf(), volume->getOtf());
    views->master->setCurrentVolume(nullptr);
    EXPECT_EQ(tf->getCtf(), nullptr);
    EXPECT_EQ(tf->getOtf(), nullptr);
    EXPECT_EQ(widget<QSpinBox>("spinBox_window")->value(), 1500);
    widget<QSpinBox>("spinBox_window")->setValue(10); // written nowhere
    EXPECT_EQ(volume->getWindowLevel()[0], 1500);
}

// ---------------------------------------------------------------------------------------------
// Dice from the list selection

TEST_F(DataManagerPanelsTest, DiceOfTheTwoSelectedMasksIsShownAndOtherSizesSaySo)
{
    VolumeMask* a = makeMask(volume, "a", [](size_t i) { return short(i < 12 ? 1 : 0); });
    VolumeMask* b = makeMask(volume, "b", [](size_t i) { return short(i >= 6 && i < 18 ? 3 : 0); });
    VolumeObject* big = makeVolume(5, 3, 2, [](int, int, int) { return short(0); });
    scene->addVolume(big);
    VolumeMask* c = makeMask(big, "c", [](size_t) { return short(1); });
    // A name with a line separator shows its mark in the box, as in the list.
    VolumeMask* d = makeMask(volume, u8"d\u2028e", [](size_t i) { return short(i >= 6 && i < 18 ? 3 : 0); });

    auto select = [&](std::vector<SceneObject*> objs) {
        volumes()->clearSelection();
        for (SceneObject* o : objs)
            row(volumes(), o)->setSelected(true);
    };
    struct Case
    {
        const char* name;
        std::vector<SceneObject*> selected;
        QString message; // empty: no box at all
        int logLines;
    };
    const Case cases[] = {
        {"two masks", {a, b}, "Dice between a and b: 0.5", 0},
        {"one mask", {a}, "", 0},
        {"a mask and a volume", {a, volume}, "", 0},
        {"masks of other sizes", {a, c}, "Dice between a and c: the mask sizes differ", 1},
        {"a name with a line separator", {a, d}, "Dice between a and d\\u{2028}e: 0.5", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        select(k.selected);
        QString text;
        if (!k.message.isEmpty())
            answerNextMessageBox(&text);
        const uint32_t lines = tarvex::log::lineCount();
        module->getActions().at(0)->trigger();
        EXPECT_EQ(text, k.message);
        EXPECT_EQ(tarvex::log::lineCount() - lines, uint32_t(k.logLines));
    }
}

// ---------------------------------------------------------------------------------------------
// Label files as masks, written by nibabel

class LabelFiles : public DataManagerPanelsTest
{
protected:
    // Runs Debian's python with nibabel; returns its standard output.
    static QString python(const QString& script)
    {
        QProcess p;
        p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script});
        EXPECT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
        return QString::fromUtf8(p.readAllStandardOutput());
    }
};

TEST_F(LabelFiles, NiftiLabelsBecomeAMaskOfTheVolumeOnlyWhenTheSizesMatch)
{
    // seg.v2.nii.gz: 4x3x2 labels; big.nii.gz: 5x3x2; broken.nii.gz: not gzip at all. The
    // voxels are printed back by nibabel in the volume's memory order (x fastest).
    const QString out = python(QStringLiteral(R"(
import numpy as np, nibabel as nib
a = (np.arange(24, dtype=np.int16).reshape((4, 3, 2), order='F') * 7) % 5
nib.save(nib.Nifti1Image(a, np.diag([2.0, 1.0, 1.0, 1.0])), 'seg.v2.nii.gz')
nib.save(nib.Nifti1Image(np.ones((5, 3, 2), np.int16), np.eye(4)), 'big.nii.gz')
open('broken.nii.gz', 'wb').write(b'not a nifti file at all')
b = nib.load('seg.v2.nii.gz').get_fdata().astype(np.int16)
print(' '.join(str(int(x)) for x in b.flatten(order='F')))
)"));
    QStringList expected = out.trimmed().split(QLatin1Char(' '));
    ASSERT_EQ(expected.size(), 24);

    const size_t before = volume->getMasks().size();
    VolumeMask* seg = DataManagerPanels::loadMaskFile(volume, QStringLiteral("seg.v2.nii.gz"));
    ASSERT_TRUE(seg);
    EXPECT_EQ(QString::fromUtf8(seg->getName()), "seg");
    EXPECT_EQ(seg->getRefVolume(), volume);
    QStringList voxels;
    for (size_t i = 0; i < 24; ++i)
        voxels << QString::number(seg->getMaskImage()->GetBufferPointer()[i]);
    EXPECT_EQ(voxels, expected);
    EXPECT_EQ(dump(volumes()).filter("seg").size(), 1);

    EXPECT_EQ(DataManagerPanels::loadMaskFile(volume, QStringLiteral("big.nii.gz")), nullptr);
    EXPECT_EQ(volume->getMasks().size(), before + 1);

    const uint32_t lines = tarvex::log::lineCount();
    EXPECT_EQ(DataManagerPanels::loadMaskFile(volume, QStringLiteral("broken.nii.gz")), nullptr);
    EXPECT_EQ(tarvex::log::lineCount() - lines, 1u);
    EXPECT_EQ(volume->getMasks().size(), before + 1);

    // Through the dialog of the volume menu entry, which remembers the folder.
    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(QDir::currentPath(), QStringLiteral("seg.v2.nii.gz"), &seen);
    module->loadVolumeLable(volume);
    EXPECT_EQ(seen.filters, QStringList({"Model Files (*.nii *.nii.gz)"}));
    EXPECT_EQ(volume->getMasks().size(), before + 2);
    tarvex::test::answerOpenDialog(QDir::currentPath(), QString(), &seen);
    module->loadVolumeLable(volume);
    EXPECT_EQ(volume->getMasks().size(), before + 2);
}

// A label file saved under a name whose extension mixes cases (the workstation saves masks
// under whatever name is given, compressed when it ends in ".gz" in any case) loads as the
// same file under a lower-case name; the NIfTI library alone would refuse the name.
TEST_F(LabelFiles, MixedCaseNamesLoadAsTheyWereSaved)
{
    python(QStringLiteral(R"(
import gzip, numpy as np, nibabel as nib
a = (np.arange(24, dtype=np.int16).reshape((4, 3, 2), order='F') * 7) % 5
img = nib.Nifti1Image(a, np.eye(4))
open('mixed.nii.Gz', 'wb').write(gzip.compress(img.to_bytes()))
open('plain.Nii', 'wb').write(img.to_bytes())
nib.save(img, 'reference.nii.gz')
)"));
    VolumeMask* reference = DataManagerPanels::loadMaskFile(volume, QStringLiteral("reference.nii.gz"));
    ASSERT_TRUE(reference);
    for (const char* name : {"mixed.nii.Gz", "plain.Nii"}) {
        SCOPED_TRACE(name);
        const uint32_t lines = tarvex::log::lineCount();
        VolumeMask* mask = DataManagerPanels::loadMaskFile(volume, QString::fromLatin1(name));
        ASSERT_TRUE(mask);
        EXPECT_EQ(tarvex::log::lineCount(), lines);
        for (size_t i = 0; i < 24; ++i)
            EXPECT_EQ(mask->getMaskImage()->GetBufferPointer()[i], reference->getMaskImage()->GetBufferPointer()[i])
                << i;
    }
}

// Voxel types that hold values no 16-bit label can: a voxel outside -32768..32767 or not
// finite after the header's scaling refuses the file with one line (the toolkit's cast of it
// is undefined, or wraps into another label); whole values of wider types are taken as they
// are. (The NIfTI library itself reads stored non-finite floats as 0.)
TEST_F(LabelFiles, VoxelsThatAreNo16BitLabelsRefuseTheFile)
{
    python(QStringLiteral(R"(
import numpy as np, nibabel as nib
def save(name, a): nib.save(nib.Nifti1Image(a, np.eye(4)), name)
a = np.zeros((4, 3, 2), np.float32); a[1, 2, 1] = np.nan; a[0, 1, 0] = np.inf; save('nan.nii.gz', a)
import struct
a = np.zeros((4, 3, 2), np.int16); a[1, 2, 1] = 30000
d = bytearray(nib.Nifti1Image(a, np.eye(4)).to_bytes())
d[112:120] = struct.pack('<ff', 1e38, 0.0)  # scl_slope, scl_inter
open('scaled.nii', 'wb').write(bytes(d))
a = np.zeros((4, 3, 2), np.int32); a[3, 0, 1] = 70000; save('wide.nii.gz', a)
a = np.zeros((4, 3, 2), np.uint16); a[2, 2, 1] = 40000; save('unsigned.nii', a)
a = np.zeros((4, 3, 2), np.float64); a[0, 0, 0] = -32769; save('below.nii', a)
a = np.zeros((4, 3, 2), np.int32); a[1, 0, 0] = -32768; a[2, 0, 0] = 32767; save('edges.nii', a)
a = np.zeros((4, 3, 2), np.float32); a[3, 2, 1] = 7.0; a[0, 1, 1] = -2.0; save('float.nii', a)
)"));
    struct Case
    {
        const char* file;
        const char* value; // in the refusal line; null: loaded
        size_t index;      // of a voxel to check when loaded (x fastest)
        short expected;
    };
    const Case cases[] = {
        {"scaled.nii", "inf", 0, 0},
        {"nan.nii.gz", nullptr, 1 + 2 * 4 + 1 * 12, 0},
        {"nan.nii.gz", nullptr, 0 + 1 * 4, 0},
        {"wide.nii.gz", "70000", 0, 0},
        {"unsigned.nii", "40000", 0, 0},
        {"below.nii", "-32769", 0, 0},
        {"edges.nii", nullptr, 1, -32768},
        {"edges.nii", nullptr, 2, 32767},
        {"float.nii", nullptr, 3 + 2 * 4 + 1 * 12, 7},
        {"float.nii", nullptr, 0 + 1 * 4 + 1 * 12, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const size_t masks = volume->getMasks().size();
        tarvex::test::LogCapture log;
        VolumeMask* mask = DataManagerPanels::loadMaskFile(volume, QString::fromLatin1(c.file));
        const QStringList lines = log.lines();
        if (c.value) {
            EXPECT_EQ(mask, nullptr);
            EXPECT_EQ(volume->getMasks().size(), masks);
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].contains(QStringLiteral("Cannot load the label file %1: a voxel holds %2, which is no "
                                                         "16-bit label")
                                              .arg(QString::fromLatin1(c.file), QString::fromLatin1(c.value))))
                << lines[0].toStdString();
            continue;
        }
        ASSERT_TRUE(mask);
        EXPECT_EQ(mask->getMaskImage()->GetBufferPointer()[c.index], c.expected);
        EXPECT_TRUE(lines.isEmpty());
    }
}

// ---------------------------------------------------------------------------------------------
// In the main window

TEST(DataManagerInMainWindow, FollowsTheWindowsViewsAndShowsProbeLabelsInTheStatusBar)
{
    if (!MsgLogger::getInstance())
        new MsgLogger(nullptr); // the window's splitter takes it
    glviewstest::installFont();
    auto scene = std::make_unique<Scene>();
    auto gui = std::make_unique<TarvexGUI>();
    auto* module = qobject_cast<ModelModule*>(gui->getModule(QStringLiteral("Data Manager")));
    ASSERT_TRUE(module);
    EXPECT_EQ(gui->getModules().back(), module);
    EXPECT_EQ(gui->getActiveModule(), module);
    EXPECT_EQ(gui->getTabWidget()->currentIndex(), 0);
    EXPECT_EQ(module->getModuleView(), gui->getMasterGLWnd());

    // Hovering Dice puts its tip into the status bar.
    module->getActions().at(0)->hover();
    EXPECT_EQ(gui->statusBar()->currentMessage(), "Calculate DICE coefficients between two selected volume masks");
    // Triggered without two selected masks it shows no box and says what to select.
    module->getActions().at(0)->trigger();
    EXPECT_EQ(gui->statusBar()->currentMessage(), "Dice: select exactly two masks in the volume list (Ctrl+click)");

    gui->resize(1400, 1000);
    gui->show();
    gui->activeAllTabs();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gui.get()));
    GLContextWnd* master = gui->getMasterGLWnd();
    ASSERT_TRUE(tarvex::test::waitForFirstFrames({master})) << "the 3-D view got no GL context";

    // A volume row chosen in the list becomes current in the window's views.
    VolumeObject* first = makeVolume(4, 3, 2, [](int, int, int) { return short(5); });
    VolumeObject* second = makeVolume(4, 3, 2, [](int, int, int) { return short(6); });
    scene->addVolume(first);
    scene->addVolume(second);
    QTreeWidget* volumes = module->volumeList();
    volumes->setCurrentItem(ModelModule::findRow(volumes, first->getId()));
    EXPECT_EQ(master->getCurrentVolume(), first);

    // A pick in a slice view inside the current volume, with a current mask, shows the label
    // in the panel and in the status bar.
    VolumeMask* mask = makeMask(first, "labels", [](size_t i) { return short(i == 5 ? 7 : 0); });
    master->setCurrentMask(mask);
    const double pos[3] = {1, 1, 0}; // voxel (1, 1, 0), offset 5
    emit gui->getSliceView(2)->getImageView()->pickingObjectEvent(first->getId(), 0, pos);
    EXPECT_EQ(gui->statusBar()->currentMessage(), "Label: 7");
    EXPECT_EQ(module->findChild<QLineEdit*>("lineEdit_label")->text(), "7");
    EXPECT_EQ(module->findChild<QLineEdit*>("lineEdit_v")->text(), "5");
    gui.reset();
    scene.reset();
}

// A real pick in the 3-D view reaches the probe: the mesh's id, the triangle under the mouse
// and the world point of the pick.
class DataManagerOn3DView : public glviewstest::ViewsFixtureT<GL3DWnd>
{ };

TEST_F(DataManagerOn3DView, APickOnAMeshShowsItsTriangle)
{
    ModelModule module;
    module.attachViews(views->master, {views->refs[0], views->refs[1], views->refs[2]});
    for (PointSetObject* obj : scene->getPolyDataCollection())
        obj->setVisibility(false);
    Cursor3D* cursor = scene->getCurosr3D();
    cursor->setVisibility(false);
    for (int i = 0; i < 3; ++i)
        cursor->setPlaneVisibility(i, false);
    // Ten triangles side by side along x, 4 mm wide each, seen from +z.
    auto* mesh = new MeshObject;
    std::vector<float> p;
    std::vector<uint32_t> idx;
    for (int t = 0; t < 10; ++t) {
        const float x0 = -20.f + 4.f * t;
        const uint32_t b = uint32_t(p.size() / 3);
        p.insert(p.end(), {x0, -5, 0, x0 + 4, -5, 0, x0 + 2, 5, 0});
        idx.insert(idx.end(), {b, b + 1, b + 2});
    }
    mesh->setTriangleMesh(p, idx, {}, {});
    scene->addPolyData(mesh, false);
    GL3DWnd* view = views->master;
    const double eye[3] = {0, 0, 100}, centre[3] = {0, 0, 0}, up[3] = {0, 1, 0};
    view->getCamera().setCameraPose(eye, centre, up);
    view->grabFramebuffer();

    const Eigen::Vector4d c = view->getCamera().getCameraMatrix() * Eigen::Vector4d(-6, -2, 0, 1);
    const int x = int(std::floor((c.x() / c.w() + 1) / 2 * view->width()));
    const int y = int(std::floor((1 - c.y() / c.w()) / 2 * view->height()));
    double pos[3];
    int prim = -1;
    ASSERT_EQ(view->pickObject(pos, prim, x, y, nullptr), mesh->getId());
    auto text = [&](const char* name) { return module.findChild<QLineEdit*>(name)->text(); };
    EXPECT_EQ(text("lineEdit_id"), QString::number(mesh->getId()));
    EXPECT_EQ(text("lineEdit_v"), "3");
    EXPECT_NEAR(text("lineEdit_X").toDouble(), -6, 0.5);
    EXPECT_NEAR(text("lineEdit_Y").toDouble(), -2, 0.5);
    EXPECT_NEAR(text("lineEdit_Z").toDouble(), 0, 1e-3);
    for (const char* none : {"lineEdit_i", "lineEdit_j", "lineEdit_k", "lineEdit_label"})
        EXPECT_EQ(text(none), "None") << none;
}

} // namespace
