// Bad camera input is logged and changes nothing. A GUI program: the log window is a widget.
#include "shell/MsgLogger.h"
#include "views/MyCamera.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Gives each camera setter one invalid argument and requires exactly one logged message and no
// change in any observable camera state. Snapshot copies every getter result before and after the
// call and compares the two with exact equality. Each table row names one bad argument and applies
// it to a fresh camera that was first set to the same off-centre pixel intrinsics.
struct Snapshot
{
    Eigen::Vector3d eye, anchor;
    Eigen::Vector4d qc;
    Eigen::Matrix4d projection, modelView;
    double fov, f, sx, sy, cx, cy, nearClip, farClip;
    int width, height;
    bool autoMode;

    // Projection and model-view come as 16 doubles and are mapped column-major into 4x4 matrices;
    // the orientation is compared by its four quaternion coefficients.
    explicit Snapshot(const MyCamera& c)
        : eye(c.getEye())
        , anchor(c.getAnchor())
        , qc(c.getqc().coeffs())
        , projection(Eigen::Map<const Eigen::Matrix4d>(c.getProjMatrix()))
        , modelView(Eigen::Map<const Eigen::Matrix4d>(c.getModelViewMatrix()))
        , fov(c.getFOV())
        , f(c.getIntrinsics().f)
        , sx(c.getIntrinsics().sx)
        , sy(c.getIntrinsics().sy)
        , cx(c.getIntrinsics().cx)
        , cy(c.getIntrinsics().cy)
        , nearClip(c.getNear())
        , farClip(c.getFar())
        , width(c.getWidth())
        , height(c.getHeight())
        , autoMode(c.isAutoMode())
    { }
    // There is no tolerance, so even a recomputation that shifts a value by rounding counts as a
    // change.
    bool operator==(const Snapshot& o) const
    {
        return eye == o.eye && anchor == o.anchor && qc == o.qc && projection == o.projection &&
               modelView == o.modelView && fov == o.fov && f == o.f && sx == o.sx && sy == o.sy && cx == o.cx &&
               cy == o.cy && nearClip == o.nearClip && farClip == o.farClip && width == o.width && height == o.height &&
               autoMode == o.autoMode;
    }
};

} // namespace

TEST(CameraInput, BadInputIsLoggedAndChangesNothing)
{
    // MsgLogger::NumOfMsg is read as a static count; the logger is constructed before any row
    // runs.
    MsgLogger log;
    struct Row
    {
        const char* name;
        std::function<void(MyCamera&)> act;
    };
    const double nan = std::nan("");
    // The 6-argument setCameraParameters takes pixel focal lengths and a principal point, and the
    // 7-argument form takes a focal length and pixel sizes. A zero focal length, a negative pixel
    // size and a zero width must each be refused.
    const std::vector<Row> rows = {
        {"zero width", [](MyCamera& c) { c.setResolution(0, 480); }},
        {"negative height in auto mode", [](MyCamera& c) { c.setAutoMode(640, -1); }},
        {"zero size in fixed mode", [](MyCamera& c) { c.setFixedResolutionMode(0, 0); }},
        {"zero field of view", [](MyCamera& c) { c.setFOV(0); }},
        {"straight-angle field of view", [](MyCamera& c) { c.setFOV(180); }},
        {"field of view not a number", [nan](MyCamera& c) { c.setFOV(nan); }},
        {"zero focal length in pixels", [](MyCamera& c) { c.setCameraParameters(640, 480, 0.0, 800.0, 320.0, 240.0); }},
        {"negative pixel size", [](MyCamera& c) { c.setCameraParameters(640, 480, 8.0, -0.01, 0.01, 320.0, 240.0); }},
        {"intrinsics of an empty image", [](MyCamera& c) { c.setCameraParameters(0, 480, 800.0, 800.0, 0.0, 0.0); }},
        {"near clip at zero", [](MyCamera& c) { c.setClips(0.0, 100.0); }},
        {"far before near", [](MyCamera& c) { c.setClips(10.0, 5.0); }},
        {"eye on the centre",
            [](MyCamera& c) {
                // Eye and centre coincide, so there is no viewing direction.
                const double p[3] = {1, 2, 3}, up[3] = {0, 0, 1};
                c.setCameraPose(p, p, up);
            }},
        {"up along the view",
            [](MyCamera& c) {
                // Up parallel to the view leaves the right axis undefined.
                const double e[3] = {0, 0, 10}, o[3] = {0, 0, 0}, up[3] = {0, 0, 1};
                c.setCameraPose(e, o, up);
            }},
        {"zero up",
            [](MyCamera& c) {
                const double e[3] = {0, 0, 10}, o[3] = {0, 0, 0}, up[3] = {0, 0, 0};
                c.setCameraPose(e, o, up);
            }},
    };
    for (const Row& r : rows) {
        MyCamera cam;
        // Set before the snapshot so every row starts from a non-default state, where a bad value
        // that was quietly applied would show.
        cam.setCameraParameters(640, 480, 800.0, 760.0, 300.0, 200.0);
        const Snapshot before(cam);
        const unsigned lines = MsgLogger::NumOfMsg;
        r.act(cam);
        // Exactly one message per refusal, neither zero nor two.
        EXPECT_EQ(MsgLogger::NumOfMsg, lines + 1) << r.name;
        EXPECT_TRUE(Snapshot(cam) == before) << r.name;
    }
}
