/*
 * Tests for scene items: ids, default names, material state and copying. Ids start at 1 in a new
 * process, are never reused and stay unique across threads. An item's default name is its type, a
 * dash and its id, and an emptied name goes back to it. Material setters emit `modified` only when
 * a value changes, and they keep the ambient, diffuse and specular colours equal to the material
 * colour times each coefficient. `copyTo` emits one notice and leaves the target's power and
 * id-buffer flag as they were.
 */
#include "scene/model/VisibleSceneObject.h"
#include "support/FreshProcess.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// copyTo is protected; a tiny subclass shows what clones get.
class Probe : public VisibleSceneObject
{
public:
    using VisibleSceneObject::VisibleSceneObject;
    // Writes the protected `type` field, so the default name is built from a type the test picks.
    void setTypeForTest(const char* t) { type = t; }
    // Makes the protected `copyTo` callable, so a test can check what a clone receives.
    void copyInto(Probe* target) { VisibleSceneObject::copyTo(target); }
};

// Compares only the first three floats, using gtest's float tolerance.
void expectColor(const float* c, float r, float g, float b)
{
    EXPECT_FLOAT_EQ(c[0], r);
    EXPECT_FLOAT_EQ(c[1], g);
    EXPECT_FLOAT_EQ(c[2], b);
}

} // namespace

// The first item of a process, whatever order the tests run in.
TEST(SceneObjectIds, FirstItemOfProcessHasIdOneAndIdsAreNeverReused)
{
    // Runs in a separate process so that items made by other tests cannot move the counter; the
    // lambda's return value decides the result.
    tarvex::test::expectInFreshProcess([] {
        const unsigned before = SceneObject::NumOfInstance.load();
        auto* first = new SceneObject;
        const unsigned firstId = first->getId();
        // The second item is made after the first is freed; getting id 2 shows that a freed id is
        // not handed out again.
        delete first;
        SceneObject second;
        const unsigned secondId = second.getId();
        // Printed so that the values seen in the child process show up if it fails.
        std::fprintf(stderr, "items before %u, ids %u and %u\n", before, firstId, secondId);
        return before == 0 && firstId == 1 && secondId == 2;
    });
}

TEST(SceneObjectIds, UniqueWhenCreatedOnManyThreadsAtOnce)
{
    // 8 × 2000 = 16000 items, all created at the same time.
    const int threads = 8, perThread = 2000;
    std::mutex m;
    std::set<unsigned> ids;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            // Ids are gathered per thread, so the mutex is taken only once per thread and the only
            // contention is on item creation.
            std::vector<unsigned> mine;
            for (int i = 0; i < perThread; ++i) {
                SceneObject o;
                mine.push_back(o.getId());
            }
            std::lock_guard<std::mutex> lock(m);
            ids.insert(mine.begin(), mine.end());
        });
    }
    for (auto& w : workers)
        w.join();
    // A set of size 16000 means no id came back twice.
    EXPECT_EQ(ids.size(), size_t(threads * perThread));
    EXPECT_EQ(ids.count(0u), 0u);
}

TEST(SceneObjectNames, DefaultNameIsTypeDashIdAndComesBackAfterEmptying)
{
    Probe o;
    o.setTypeForTest("PointSet");
    const std::string expected = "PointSet-" + std::to_string(o.getId());
    // The spy exists before the first `getName`, so a signal sent while filling in the default
    // name would be counted.
    QSignalSpy spy(&o, &SceneObject::modified);
    EXPECT_EQ(std::string(o.getName()), expected);
    EXPECT_EQ(spy.count(), 0); // filling in the default emits nothing

    o.setName("liver");
    EXPECT_STREQ(o.getName(), "liver");
    o.setName("liver"); // the same name still signals
    o.setName("");
    // Three signals, for "liver", "liver" again and "": `setName` emits even when the name is the
    // same.
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(std::string(o.getName()), expected);
}

TEST(SceneObjectNames, RootTypes)
{
    SceneObject root;
    VisibleSceneObject visible;
    EXPECT_STREQ(root.getType(), "SceneObject");
    // The type has spaces, and the default name uses it exactly as written.
    EXPECT_STREQ(visible.getType(), "Visible Scene Object");
    EXPECT_EQ(std::string(visible.getName()), "Visible Scene Object-" + std::to_string(visible.getId()));
}

// A new item is drawn and pickable, and its three light colours are the material colour
// scaled by their coefficients from the start (not only after the first setter).
TEST(VisibleSceneObjectMaterial, NewItemIsShownAndItsLightColoursFollowTheCoefficients)
{
    VisibleSceneObject o;
    EXPECT_TRUE(o.isVisible());
    EXPECT_FALSE(o.isHiddingFromIDBuffer());
    const float* m = o.getMaterialColor();
    const float k[3] = {o.getAmbient(), o.getDiffuse(), o.getSpecular()};
    expectColor(o.getAmbientColor(), m[0] * k[0], m[1] * k[0], m[2] * k[0]);
    expectColor(o.getDiffuseColor(), m[0] * k[1], m[1] * k[1], m[2] * k[1]);
    expectColor(o.getSpecularColor(), m[0] * k[2], m[1] * k[2], m[2] * k[2]);
}

TEST(VisibleSceneObjectMaterial, SettersSignalOnlyOnChangeAndKeepDerivedColours)
{
    struct Step
    {
        const char* name;
        std::function<void(VisibleSceneObject&)> call;
        int emitted;
        // Expected colours after the row's call. The rows imply a white material with diffuse 0.7
        // and specular 0.3. For example, "blue only" sets blue to 0.5, which gives ambient blue
        // 0.5 × 0.5 = 0.25 and diffuse blue 0.7 × 0.5 = 0.35.
        float ambient[3], diffuse[3], specular[3];
    };
    // Applied in order to one item; each row gives the state after its call.
    const std::vector<Step> steps = {
        {"ambient 0.5", [](auto& o) { o.setAmbient(0.5f); }, 1, {.5f, .5f, .5f}, {.7f, .7f, .7f}, {.3f, .3f, .3f}},
        {"ambient 0.5 again", [](auto& o) { o.setAmbient(0.5f); }, 0, {.5f, .5f, .5f}, {.7f, .7f, .7f},
            {.3f, .3f, .3f}},
        {"same colour", [](auto& o) { o.setMaterialColor(1, 1, 1); }, 0, {.5f, .5f, .5f}, {.7f, .7f, .7f},
            {.3f, .3f, .3f}},
        {"blue only", [](auto& o) { o.setMaterialColor(1, 1, 0.5f); }, 1, {.5f, .5f, .25f}, {.7f, .7f, .35f},
            {.3f, .3f, .15f}},
        {"diffuse 1", [](auto& o) { o.setDiffuse(1.f); }, 1, {.5f, .5f, .25f}, {1, 1, .5f}, {.3f, .3f, .15f}},
        {"specular 0", [](auto& o) { o.setSpecular(0.f); }, 1, {.5f, .5f, .25f}, {1, 1, .5f}, {0, 0, 0}},
        {"power 10", [](auto& o) { o.setPower(10.f); }, 1, {.5f, .5f, .25f}, {1, 1, .5f}, {0, 0, 0}},
        {"power 10 again", [](auto& o) { o.setPower(10.f); }, 0, {.5f, .5f, .25f}, {1, 1, .5f}, {0, 0, 0}},
        {"hide", [](auto& o) { o.setVisibility(false); }, 1, {.5f, .5f, .25f}, {1, 1, .5f}, {0, 0, 0}},
        {"hide again", [](auto& o) { o.setVisibility(false); }, 0, {.5f, .5f, .25f}, {1, 1, .5f}, {0, 0, 0}},
        {"id buffer", [](auto& o) { o.setHiddingFromIDBuffer(true); }, 1, {.5f, .5f, .25f}, {1, 1, .5f}, {0, 0, 0}},
        {"id buffer again", [](auto& o) { o.setHiddingFromIDBuffer(true); }, 0, {.5f, .5f, .25f}, {1, 1, .5f},
            {0, 0, 0}},
    };
    VisibleSceneObject o;
    for (const Step& s : steps) {
        // A new spy for each step, so the count covers that one call only.
        QSignalSpy spy(&o, &SceneObject::modified);
        s.call(o);
        SCOPED_TRACE(s.name);
        EXPECT_EQ(spy.count(), s.emitted);
        expectColor(o.getAmbientColor(), s.ambient[0], s.ambient[1], s.ambient[2]);
        expectColor(o.getDiffuseColor(), s.diffuse[0], s.diffuse[1], s.diffuse[2]);
        expectColor(o.getSpecularColor(), s.specular[0], s.specular[1], s.specular[2]);
    }
}

TEST(VisibleSceneObjectMaterial, NanAlwaysCountsAsChange)
{
    VisibleSceneObject o;
    QSignalSpy spy(&o, &SceneObject::modified);
    // NaN never equals itself, so each NaN assignment counts as a change and two signals result.
    o.setAmbient(std::nanf(""));
    o.setAmbient(std::nanf(""));
    EXPECT_EQ(spy.count(), 2);
}

TEST(VisibleSceneObjectMaterial, CopyToKeepsTargetPowerAndIdBufferFlag)
{
    Probe source;
    source.setName("skull");
    source.setPower(10);
    source.setHiddingFromIDBuffer(true);
    source.setVisibility(false);
    source.setMaterialColor(0.5f, 0.25f, 1.f);
    source.setDiffuse(0.9f);

    Probe clone;
    QSignalSpy spy(&clone, &SceneObject::modified);
    source.copyInto(&clone);
    // One `modified` for the whole copy, not one per field.
    EXPECT_EQ(spy.count(), 1);
    EXPECT_NE(clone.getId(), source.getId());
    EXPECT_STREQ(clone.getName(), "skull");
    // The clone keeps its own power of 40 instead of taking the source's 10.
    EXPECT_FLOAT_EQ(clone.getPower(), 40.f);
    EXPECT_FALSE(clone.isHiddingFromIDBuffer());
    EXPECT_FALSE(clone.isVisible());
    EXPECT_FLOAT_EQ(clone.getDiffuse(), 0.9f);
    expectColor(clone.getMaterialColor(), 0.5f, 0.25f, 1.f);
    // The derived colour is recomputed on the target: 0.9 × (0.5, 0.25, 1) = (0.45, 0.225, 0.9).
    expectColor(clone.getDiffuseColor(), 0.45f, 0.225f, 0.9f);
}

TEST(VisibleSceneObjectMaterial, CopyToFillsInTheSourceDefaultName)
{
    Probe source;
    Probe clone;
    source.copyInto(&clone);
    // The source never had a name set, but the clone gets the source's default name, which carries
    // the source's id rather than the clone's.
    EXPECT_STREQ(clone.getName(), source.getName());
    EXPECT_EQ(std::string(source.getName()), "Visible Scene Object-" + std::to_string(source.getId()));
}
