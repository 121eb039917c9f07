// The README's first steps done in the running workstation: a CT-like head opened from a
// MetaImage file and ray cast in the 3-D view through the Data Manager's controls, and a small
// arm opened from its URDF. Each step checks what the views draw before its picture is saved
// (see ScreenshotSupport.h). Runs inside the application test program, which owns the
// QKelvoApp.
#include "ScreenshotSupport.h"
#include "RobotTestSupport.h"

#include "robotics/robot/MultiBodyObject.h"
#include "scene/Scene.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/ui/LoadDialogs.h"
#include "shell/datamanager/ModelModule.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/Composite3DView.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPointer>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include <itkImage.h>

#include <cmath>
#include <functional>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Polls the event loop until `done` holds; false after `ms` without it.
bool waitUntil(const std::function<bool()>& done, int ms = 20000)
{
    for (int waited = 0; !done(); waited += 20) {
        if (waited >= ms)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Loads `files` the way File > Open does once its dialog is answered, and waits until the
// loader thread has finished and its objects have reached the scene.
bool openFiles(const QStringList& files)
{
    QPointer<ModelIOWorkerThread> thread = startModelLoad(Scene::getInstance(), files);
    return thread && waitUntil([&] { return thread.isNull(); });
}

// A 64-cube head in Hounsfield units, 3 mm voxels: air around an ellipsoid of soft tissue
// (40) inside a bright skull shell (1200), with two darker ventricles (5). Written as a
// MetaImage header and its raw little-endian voxels.
constexpr int kHeadSize = 64;
constexpr short kAir = -1000, kBrain = 40, kSkull = 1200, kVentricle = 5;

short headVoxel(int i, int j, int k)
{
    const double c = (kHeadSize - 1) / 2.0;
    const double x = (i - c) / 27.0, y = (j - c) / 23.0, z = (k - c) / 29.0;
    const double r = std::sqrt(x * x + y * y + z * z);
    if (r > 1.0)
        return kAir;
    if (r > 0.86)
        return kSkull;
    for (double side : {-0.25, 0.25}) {
        const double vx = (x - side) / 0.12, vy = y / 0.35, vz = z / 0.3;
        if (vx * vx + vy * vy + vz * vz < 1.0)
            return kVentricle;
    }
    return kBrain;
}

QString writeHead(const QString& folder)
{
    QDir().mkpath(folder);
    QFile raw(folder + QStringLiteral("/head.raw"));
    if (!raw.open(QIODevice::WriteOnly))
        return {};
    std::vector<unsigned char> bytes;
    bytes.reserve(size_t(kHeadSize) * kHeadSize * kHeadSize * 2);
    for (int k = 0; k < kHeadSize; ++k)
        for (int j = 0; j < kHeadSize; ++j)
            for (int i = 0; i < kHeadSize; ++i) {
                const auto v = static_cast<unsigned short>(headVoxel(i, j, k));
                bytes.push_back(static_cast<unsigned char>(v & 0xff));
                bytes.push_back(static_cast<unsigned char>(v >> 8));
            }
    raw.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    raw.close();
    const QString header = folder + QStringLiteral("/head.mhd");
    QFile mhd(header);
    if (!mhd.open(QIODevice::WriteOnly | QIODevice::Text))
        return {};
    mhd.write("ObjectType = Image\n"
              "NDims = 3\n"
              "BinaryData = True\n"
              "BinaryDataByteOrderMSB = False\n"
              "CompressedData = False\n"
              "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
              "Offset = 0 0 0\n"
              "ElementSpacing = 3 3 3\n"
              "DimSize = 64 64 64\n"
              "ElementType = MET_SHORT\n"
              "ElementDataFile = head.raw\n");
    return header;
}

// A small upright arm in metres: a base, a turning shoulder, an upper arm and a forearm bent
// at the elbow, a wrist and a tool, each a box mesh standing on its joint's frame, so that
// the links meet end to end. Written with its STL meshes into `folder`; returns the URDF.
struct ArmLink
{
    const char* name;
    double width, depth, length; // the box, standing on z = 0
    const char* joint;           // the joint onto the previous link; null for the base
    const char* type;
    double z;     // the joint's height on the previous link
    double pitch; // the joint frame's turn about y
    const char* axis;
};

const ArmLink kArm[] = {
    {"base", 0.26, 0.26, 0.08, nullptr, nullptr, 0, 0, nullptr},
    {"shoulder", 0.14, 0.14, 0.16, "turn", "revolute", 0.08, 0, "0 0 1"},
    {"upper_arm", 0.09, 0.09, 0.5, "lift", "revolute", 0.16, 0.45, "0 1 0"},
    {"forearm", 0.07, 0.07, 0.4, "elbow", "revolute", 0.5, 1.3, "0 1 0"},
    {"wrist", 0.06, 0.06, 0.08, "twist", "revolute", 0.4, 0.5, "0 0 1"},
    {"tool", 0.02, 0.02, 0.12, "flange", "fixed", 0.08, 0, "0 0 1"},
};

QString writeSmallArm(const QString& folder)
{
    QDir(folder).mkpath(QStringLiteral("meshes"));
    std::ostringstream urdf;
    urdf.imbue(std::locale::classic());
    urdf << "<?xml version=\"1.0\"?>\n<robot name=\"arm\">\n";
    for (const ArmLink& l : kArm) {
        robottest::writeBoxSTL(folder + QStringLiteral("/meshes/") + QLatin1String(l.name) + QStringLiteral(".stl"),
            l.width, l.depth, l.length, 0, 0, l.length / 2);
        urdf << "  <link name=\"" << l.name << "\">\n"
             << "    <visual><geometry><mesh filename=\"meshes/" << l.name << ".stl\"/></geometry></visual>\n"
             << "    <inertial><mass value=\"1\"/><inertia ixx=\"0.01\" ixy=\"0\" ixz=\"0\" iyy=\"0.01\" iyz=\"0\" "
                "izz=\"0.01\"/></inertial>\n"
             << "  </link>\n";
    }
    for (size_t i = 1; i < std::size(kArm); ++i) {
        const ArmLink& l = kArm[i];
        urdf << "  <joint name=\"" << l.joint << "\" type=\"" << l.type << "\">\n"
             << "    <parent link=\"" << kArm[i - 1].name << "\"/><child link=\"" << l.name << "\"/>\n"
             << "    <origin xyz=\"0 0 " << l.z << "\" rpy=\"0 " << l.pitch << " 0\"/>\n"
             << "    <axis xyz=\"" << l.axis << "\"/>\n";
        if (std::string(l.type) != "fixed")
            urdf << "    <limit lower=\"-2.5\" upper=\"2.5\" effort=\"10\" velocity=\"1\"/>\n";
        urdf << "  </joint>\n";
    }
    urdf << "</robot>\n";
    const QString path = folder + QStringLiteral("/arm.urdf");
    loadertest::writeText(path, urdf.str());
    return path;
}

// Pixels of `frame` inside `area` for which `test` holds.
int countPixels(const QImage& frame, const QRect& area, const std::function<bool(QRgb)>& test)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += test(frame.pixel(x, y)) ? 1 : 0;
    return n;
}

// Pixels inside `area` whose colour differs between two frames of the same size.
int countChanged(const QImage& a, const QImage& b, const QRect& area)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            n += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 24 ? 1
                                                                                                                    : 0;
        }
    return n;
}

// The middle half of a frame, where the fitted scene lies.
QRect middle(const QImage& frame)
{
    return QRect(frame.width() / 4, frame.height() / 4, frame.width() / 2, frame.height() / 2);
}

bool isGrey(QRgb p, int atLeast)
{
    const int lo = std::min({qRed(p), qGreen(p), qBlue(p)}), hi = std::max({qRed(p), qGreen(p), qBlue(p)});
    return lo >= atLeast && hi - lo < 16;
}

// Every test starts and ends with no volume and no model but the global frame, so that its
// pictures show only what it opened.
class FirstSteps : public testing::Test
{
protected:
    void SetUp() override
    {
        gui = TarvexGUI::getInstance();
        ASSERT_TRUE(gui);
        master = gui->getMasterGLWnd();
        ASSERT_TRUE(waitUntil([this] { return master->getResolveFrameBuffer() != nullptr; }))
            << "the 3-D view got no GL context";
        clearScene();
        dataManager = qobject_cast<ModelModule*>(gui->getModule(QStringLiteral("Data Manager")));
        ASSERT_TRUE(dataManager);
        volumeRendering = gui->get3DView()->findChild<QAction*>(QStringLiteral("actionvolumeRendering"));
        ASSERT_TRUE(volumeRendering);
        ASSERT_TRUE(volumeRendering->isChecked());
    }

    void TearDown() override { clearScene(); }

    static void clearScene()
    {
        Scene::getInstance()->clearAllVolume();
        Scene::getInstance()->clearAllPolyData();
    }

    template <typename W> W* control(const char* name) const
    {
        return dataManager->findChild<W*>(QString::fromLatin1(name));
    }

    TarvexGUI* gui = nullptr;
    GLContextWnd* master = nullptr;
    ModelModule* dataManager = nullptr;
    QAction* volumeRendering = nullptr;
};

TEST_F(FirstSteps, OpenACtSeeItsSlicesAndRayCastIt)
{
    const QString header = writeHead(QDir::current().absoluteFilePath(QStringLiteral("first-steps-ct")));
    ASSERT_FALSE(header.isEmpty());
    ASSERT_TRUE(openFiles({header})) << "the loader did not finish";
    const auto& volumes = Scene::getInstance()->getVolumeCollection();
    ASSERT_EQ(volumes.size(), 1u);
    VolumeObject* head = volumes.front();
    EXPECT_STREQ(head->getName(), "head");
    const auto size = head->getImage()->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0], 64u);
    EXPECT_EQ(size[2], 64u);

    // Chosen in the Data Manager's volume list, the head is current in every view.
    auto* list = control<QTreeWidget>("volumeTree");
    ASSERT_TRUE(list);
    QTreeWidgetItem* row = ModelModule::findRow(list, head->getId(), true);
    ASSERT_TRUE(row);
    list->setCurrentItem(row);
    EXPECT_EQ(master->getCurrentVolume(), head);

    // Each slice view shows the head's cut: a grey inside (soft tissue) and a bright ring
    // (skull) on the black air, so a good share of its middle is grey and some of it bright.
    for (int o = 0; o < 3; ++o) {
        GLSliceWnd* slice = gui->getSliceView(o)->getImageView();
        EXPECT_EQ(slice->getCurrentVolume(), head) << o;
        const QImage frame = slice->grabFramebuffer();
        ASSERT_FALSE(frame.isNull()) << o;
        const QRect area = middle(frame);
        const int all = area.width() * area.height();
        EXPECT_GT(countPixels(frame, area, [](QRgb p) { return isGrey(p, 40); }), all / 4) << "slice view " << o;
        EXPECT_GT(countPixels(frame, area, [](QRgb p) { return isGrey(p, 200); }), all / 100) << "slice view " << o;
    }

    // "Color Composition" with the "Hard Tissue" preset ray casts the skull: soft tissue and
    // air stay transparent, the shell shows near white.
    auto* method = control<QComboBox>("ComboBox");
    auto* presets = control<QComboBox>("comboBox");
    ASSERT_TRUE(method && presets);
    method->setCurrentIndex(method->findText(QStringLiteral("Color Composition")));
    EXPECT_FALSE(head->getISORendingMode());
    EXPECT_EQ(control<QTabWidget>("tabWidget")->currentIndex(), 1);
    const int hardTissue = presets->findText(QStringLiteral("Hard Tissue"));
    ASSERT_GE(hardTissue, 0);
    presets->setCurrentIndex(hardTissue);
    emit presets->activated(hardTissue);
    EXPECT_EQ(head->getRayCastMode(), 0);

    const QImage cast = master->grabFramebuffer();
    ASSERT_FALSE(cast.isNull());
    const QRect area = middle(cast);
    const int all = area.width() * area.height();
    EXPECT_GT(countPixels(cast, area,
                  [](QRgb p) {
                      return std::min({qRed(p), qGreen(p), qBlue(p)}) >= 150;
                  }),
        all / 5)
        << "no bright skull in the middle of the 3-D view";

    // The 3-D view's "Volume Rendering" switch takes the cast away and brings it back: what
    // changed in between is the ray cast's own picture.
    volumeRendering->trigger();
    EXPECT_FALSE(master->isVolumeRenderingOn());
    const QImage without = master->grabFramebuffer();
    volumeRendering->trigger();
    EXPECT_TRUE(master->isVolumeRenderingOn());
    ASSERT_EQ(without.size(), cast.size());
    EXPECT_GT(countChanged(cast, without, area), all / 10) << "the ray cast drew nothing of its own";
    const QImage again = master->grabFramebuffer();
    EXPECT_LT(countChanged(cast, again, area), all / 100) << "switching the cast back on did not restore it";

    saveScreenshot(gui, "ct-slices-raycast.png");
}

TEST_F(FirstSteps, OpenARobotAndSeeItsLinks)
{
    const QString dir = QDir::current().absoluteFilePath(QStringLiteral("first-steps-arm"));
    const QString urdf = writeSmallArm(dir);
    ASSERT_TRUE(openFiles({urdf})) << "the loader did not finish";
    MultiBodyObject* robot = nullptr;
    for (PointSetObject* o : Scene::getInstance()->getPolyDataCollection())
        if (auto* r = qobject_cast<MultiBodyObject*>(o))
            robot = r;
    ASSERT_TRUE(robot) << "no robot reached the scene";

    // The links' meshes, one per link, hang under the robot.
    std::vector<PointSetObject*> links;
    robot->transerseObjectTree([&](PointSetObject* o) {
        if (o != robot && o->getRefObj() == robot && !qobject_cast<AxisFrameObject*>(o))
            links.push_back(o);
    });
    ASSERT_EQ(links.size(), std::size(kArm));

    // With the camera fitted to the arm, hiding its links changes a visible share of the 3-D
    // view's middle, and showing them again draws the same picture.
    master->resetCamera();
    const QImage shown = master->grabFramebuffer();
    ASSERT_FALSE(shown.isNull());
    for (PointSetObject* link : links)
        link->setVisibility(false);
    const QImage hidden = master->grabFramebuffer();
    for (PointSetObject* link : links)
        link->setVisibility(true);
    const QImage again = master->grabFramebuffer();
    ASSERT_EQ(hidden.size(), shown.size());
    const QRect area = middle(shown);
    const int all = area.width() * area.height();
    EXPECT_GT(countChanged(shown, hidden, area), all / 50) << "the arm's links drew nothing";
    EXPECT_LT(countChanged(shown, again, area), all / 100);

    saveScreenshot(gui, "robot.png");
}

} // namespace
