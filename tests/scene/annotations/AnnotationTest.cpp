/*
 * Tests the annotation classes through their public calls alone: the parent and child tree with
 * its ownership and refusal of cycles, how many modified signals each setter emits, how each kind
 * reshapes under a mouse drag, the numbering of box corners and edges, and the text a point
 * writes. The drag helper plays the views' press, move and release sequence, so each drag test
 * also proves that moves start again from the state saved at the press. Most tests are tables of
 * rows run in a loop, with each row's name attached to its failures.
 */
#include "scene/annotations/BBX.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Line3D.h"
#include "scene/annotations/Point3D.h"

#include <QPointer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Vec3 = std::array<double, 3>;

// Compares three components with an absolute tolerance of 1e-12; the label names the failing row.
void expectVec(const double* got, const Vec3& want, const char* what = "")
{
    for (int a = 0; a < 3; ++a)
        EXPECT_NEAR(got[a], want[a], 1e-12) << what << " axis " << a;
}

// The views' drag protocol: save at the press, restore then adjust at every move, finish at
// the release. Every move works from the geometry saved at the press.
void drag(AnnotationObject& a, int kind, const Vec3& from, const std::vector<Vec3>& moves)
{
    a.saveState();
    for (const Vec3& to : moves) {
        // Restoring before every adjust throws away earlier moves, so the tests' first, far-off
        // move must leave no trace once the last move is applied.
        a.restoreState();
        // No volume is passed; kind is the mouse button, and the rows below use 1 for left, 2 for
        // right and 3 for middle.
        a.adjust(kind, from.data(), to.data(), nullptr, 0);
    }
    a.adjustFinished();
}

} // namespace

// ---- Base: children, parent, ownership -------------------------------------------------

TEST(AnnotationChildren, SameChildAddedTwiceIsListedOnceAndDeletedOnce)
{
    auto* parent = new AnnotationObject;
    auto* child = new Point3D;
    parent->addChild(child);
    // Adding the same child a second time must not list it twice.
    parent->addChild(child);
    ASSERT_EQ(parent->getChildren().size(), 1u);

    // One child modification reaches the parent once, not once per listing.
    QSignalSpy spy(parent, &SceneObject::modified);
    const double p[3] = {1, 2, 3};
    child->setPosition(p);
    // One change on the child gives exactly one signal on the parent, which would be two if the
    // child were listed twice.
    EXPECT_EQ(spy.count(), 1);

    QPointer<Point3D> watch(child);
    delete parent; // a double listing used to delete the child twice (ASan catches it)
    // The QPointer turning null shows the parent's destructor deleted the child.
    EXPECT_TRUE(watch.isNull());
}

TEST(AnnotationChildren, SetParentNullIsIgnoredAndOnlyTheFirstParentCounts)
{
    AnnotationObject first, second;
    auto* child = new Line3D;
    // A null parent is ignored and nothing is recorded.
    child->setParent(nullptr);
    EXPECT_EQ(child->getParent(), nullptr);

    child->setParent(&first);
    // The second call is ignored: only the first parent is kept and only it lists the child.
    child->setParent(&second);
    EXPECT_EQ(child->getParent(), &first);
    // Unlike addChild, setParent also adds the child to the parent's list, so first owns and later
    // deletes it.
    EXPECT_EQ(first.getChildren(), std::vector<AnnotationObject*> {child});
    EXPECT_TRUE(second.getChildren().empty());
}

TEST(AnnotationChildren, AddChildDoesNotSetTheChildsParent)
{
    AnnotationObject parent;
    auto* child = new BBX;
    parent.addChild(child);
    // addChild only lists the child; its parent stays null, so ancestry read through getParent
    // does not see this link.
    EXPECT_EQ(child->getParent(), nullptr);
}

TEST(AnnotationChildren, CyclesAreRefused)
{
    AnnotationObject root;
    auto* mid = new AnnotationObject;
    auto* leaf = new AnnotationObject;
    mid->setParent(&root);
    leaf->setParent(mid);

    // Adding an annotation to itself is refused.
    root.addChild(&root);  // itself
    leaf->addChild(&root); // an ancestor: the destructors would recurse forever
    leaf->addChild(mid);
    EXPECT_TRUE(leaf->getChildren().empty());
    // Only the child recorded through setParent stays listed; the refused calls left no entries.
    EXPECT_EQ(root.getChildren(), std::vector<AnnotationObject*> {mid});

    // The same through addChild alone, which records no parent.
    auto* a = new AnnotationObject;
    auto* b = new AnnotationObject;
    a->addChild(b);
    // Refused even though neither a nor b has a parent recorded: the cycle is found through the
    // children lists.
    b->addChild(a);
    EXPECT_TRUE(b->getChildren().empty());
    delete a; // deletes b once and only once

    // Ignored because mid already has a parent; it would also have closed a cycle.
    mid->setParent(leaf); // mid already has a parent
    EXPECT_EQ(mid->getParent(), &root);
    auto* other = new AnnotationObject;
    other->setParent(leaf); // fine: no ancestor of leaf
    EXPECT_EQ(leaf->getChildren(), std::vector<AnnotationObject*> {other});
}

TEST(AnnotationChildren, ModificationsPropagateUpThroughEveryLevel)
{
    AnnotationObject root;
    auto* mid = new AnnotationObject;
    auto* leaf = new Contour;
    mid->setParent(&root);
    leaf->setParent(mid);
    QSignalSpy rootSpy(&root, &SceneObject::modified);
    QSignalSpy midSpy(mid, &SceneObject::modified);
    // The flag change is emitted once at the leaf and re-emitted once at each level above it.
    leaf->setClosedFlag(1);
    EXPECT_EQ(midSpy.count(), 1);
    EXPECT_EQ(rootSpy.count(), 1);
}

TEST(AnnotationChildren, ChildDeletedElsewhereIsDroppedFromEveryList)
{
    auto* a = new AnnotationObject;
    auto* b = new AnnotationObject;
    auto* child = new Point3D;
    child->setParent(a);
    // The child is now listed by a (through setParent) and by b (through addChild).
    b->addChild(child); // listed by two annotations
    // Deleting the child directly must remove it from both lists, so neither a nor b deletes it
    // again below.
    delete child;
    EXPECT_TRUE(a->getChildren().empty());
    EXPECT_TRUE(b->getChildren().empty());
    delete a;
    delete b;

    // Listed by two: whichever parent goes first deletes it, the other forgets it.
    auto* p = new AnnotationObject;
    auto* q = new AnnotationObject;
    auto* shared = new Line3D;
    p->addChild(shared);
    q->addChild(shared);
    QPointer<Line3D> watch(shared);
    // p deletes the shared child; q must forget it, or deleting q would delete it a second time.
    delete p;
    EXPECT_TRUE(watch.isNull());
    EXPECT_TRUE(q->getChildren().empty());
    delete q;
}

TEST(AnnotationChildren, DestructorDeletesTheWholeSubtree)
{
    auto* root = new AnnotationObject;
    auto* mid = new BBX;
    auto* leaf = new Point3D;
    mid->setParent(root);
    leaf->setParent(mid);
    QPointer<BBX> watchMid(mid);
    QPointer<Point3D> watchLeaf(leaf);
    // Deleting the root deletes mid, and mid in turn deletes the leaf.
    delete root;
    EXPECT_TRUE(watchMid.isNull());
    EXPECT_TRUE(watchLeaf.isNull());
}

// ---- Signals: which call emits modified, and how often ---------------------------------

TEST(AnnotationSignals, WhichCallsEmitModified)
{
    const double p[3] = {1, 2, 3};
    // Each row builds its own fresh object, so the counts of one row never add to another.
    struct Row
    {
        const char* name;
        std::function<std::unique_ptr<AnnotationObject>()> make;
        std::function<void(AnnotationObject&)> act;
        int expected;
    };
    auto point = [] { return std::make_unique<Point3D>(); };
    auto line = [] { return std::make_unique<Line3D>(); };
    auto box = [] { return std::make_unique<BBX>(); };
    auto contour = [] { return std::make_unique<Contour>(); };
    auto base = [] { return std::make_unique<AnnotationObject>(); };
    // Worth noting in the table: setColor signals even when nothing changes, highlighting signals
    // only on a change, setRadius, setOrientation and setSliceInd signal nothing, and a
    // right-button drag of a line or box signals nothing.
    const std::vector<Row> rows = {
        {"setColor always, even unchanged", base,
            [](AnnotationObject& a) {
                a.setColor(1, 1, 0);
                a.setColor(1, 1, 0);
            },
            2},
        {"highlight on twice", base,
            [](AnnotationObject& a) {
                a.highlightOnOff(true);
                a.highlightOnOff(true);
            },
            1},
        {"highlight off when off", base, [](AnnotationObject& a) { a.highlightOnOff(false); }, 0},
        {"Point3D setPosition", point, [&](AnnotationObject& a) { static_cast<Point3D&>(a).setPosition(p); }, 1},
        {"Point3D setRadius", point, [](AnnotationObject& a) { static_cast<Point3D&>(a).setRadius(5); }, 0},
        {"Line3D setPt1 setPt2", line,
            [](AnnotationObject& a) {
                static_cast<Line3D&>(a).setPt1(1, 2, 3);
                static_cast<Line3D&>(a).setPt2(1, 2, 3);
            },
            2},
        {"Line3D translate", line, [](AnnotationObject& a) { static_cast<Line3D&>(a).translate(1, 0, 0); }, 1},
        {"Line3D kind 2 drag", line, [&](AnnotationObject& a) { a.adjust(2, p, p, nullptr, 0); }, 0},
        {"BBX centre", box, [&](AnnotationObject& a) { static_cast<BBX&>(a).setPos(p); }, 1},
        {"BBX size", box, [](AnnotationObject& a) { static_cast<BBX&>(a).setPos(1, 2, 3); }, 1},
        {"BBX both", box, [&](AnnotationObject& a) { static_cast<BBX&>(a).setPos(p, 1, 2, 3); }, 1},
        {"BBX translate", box, [&](AnnotationObject& a) { static_cast<BBX&>(a).translate(p); }, 1},
        {"BBX calculateBBX", box, [](AnnotationObject& a) { static_cast<BBX&>(a).calculateBBX(); }, 0},
        {"BBX kind 2 drag", box, [&](AnnotationObject& a) { a.adjust(2, p, p, nullptr, 0); }, 0},
        {"Contour addControlPoint", contour, [&](AnnotationObject& a) { static_cast<Contour&>(a).addControlPoint(p); },
            1},
        {"Contour orientation and slice", contour,
            [](AnnotationObject& a) {
                static_cast<Contour&>(a).setOrientation(1);
                static_cast<Contour&>(a).setSliceInd(4);
            },
            0},
        {"Contour closed flag", contour, [](AnnotationObject& a) { static_cast<Contour&>(a).setClosedFlag(1); }, 1},
        {"Contour drag near no point", contour, [&](AnnotationObject& a) { a.adjust(1, p, p, nullptr, 0); }, 0},
    };
    for (const Row& row : rows) {
        auto a = row.make();
        // The spy is attached after construction, so signals sent while building the object are
        // not counted.
        QSignalSpy spy(a.get(), &SceneObject::modified);
        row.act(*a);
        EXPECT_EQ(spy.count(), row.expected) << row.name;
    }
}

TEST(AnnotationSignals, RestoreStateIsSilentForEveryKind)
{
    const double p[3] = {4, 5, 6};
    std::vector<std::unique_ptr<AnnotationObject>> all;
    all.push_back(std::make_unique<Point3D>());
    all.push_back(std::make_unique<Line3D>());
    all.push_back(std::make_unique<BBX>());
    all.push_back(std::make_unique<Contour>());
    for (auto& a : all) {
        a->saveState();
        // A middle then a left drag change the geometry, so the restore below has something to
        // undo.
        a->adjust(3, p, p, nullptr, 0);
        a->adjust(1, p, p, nullptr, 0);
        QSignalSpy spy(a.get(), &SceneObject::modified);
        a->restoreState();
        // getType labels which kind failed.
        EXPECT_EQ(spy.count(), 0) << a->getType();
    }
}

// ---- Drags -------------------------------------------------------------------------------

TEST(AnnotationDrag, LineEndPointNearerToThePressMoves)
{
    // The line starts at (0,0,0) and (10,0,0). A press at (6,0,0) is 6 from the first point and 4
    // from the second, so the second point goes to the release point; at (5,0,0) the distances tie
    // and the first point moves.
    struct Row
    {
        const char* name;
        int kind;
        Vec3 from, to, pt1, pt2;
    };
    const std::vector<Row> rows = {
        {"nearer second point", 1, {6, 0, 0}, {8, 1, 0}, {0, 0, 0}, {8, 1, 0}},
        {"tie moves first point", 1, {5, 0, 0}, {8, 1, 0}, {8, 1, 0}, {10, 0, 0}},
        {"nearer first point", 1, {1, 3, 0}, {-2, 0, 4}, {-2, 0, 4}, {10, 0, 0}},
        {"middle button translates", 3, {5, 0, 0}, {6, 2, -1}, {1, 2, -1}, {11, 2, -1}},
        {"right button nothing", 2, {5, 0, 0}, {6, 2, -1}, {0, 0, 0}, {10, 0, 0}},
    };
    for (const Row& row : rows) {
        Line3D line;
        line.setPt2(10, 0, 0);
        drag(line, row.kind, row.from, {{100, 100, 100}, row.to});
        expectVec(line.getPt1(), row.pt1, row.name);
        expectVec(line.getPt2(), row.pt2, row.name);
    }
}

TEST(AnnotationDrag, BoxGrowsSymmetricallyAndNeverNegative)
{
    struct Row
    {
        const char* name;
        int kind;
        Vec3 from, to, size, centre;
    };
    // The box is centred at the origin with sides 10. Moving outwards by d adds 2d: 4 to 6 gives
    // 14. From 4 to -16 the side becomes 10 - 40 = -30, kept as 30. For all axes, x grows by 2, y
    // moves its lower side outwards by 1 and grows by 2, z moves its upper side inwards by 1 and
    // shrinks by 2: 12, 12, 8.
    const std::vector<Row> rows = {
        {"upper side outwards", 1, {4, 0, 0}, {6, 0, 0}, {14, 10, 10}, {0, 0, 0}},
        {"lower side outwards", 1, {-4, 0, 0}, {-6, 0, 0}, {14, 10, 10}, {0, 0, 0}},
        {"through the centre", 1, {4, 0, 0}, {-16, 0, 0}, {30, 10, 10}, {0, 0, 0}},
        {"upper side inwards", 1, {4, 0, 0}, {3, 0, 0}, {8, 10, 10}, {0, 0, 0}},
        {"all axes at once", 1, {4, -4, 4}, {5, -5, 3}, {12, 12, 8}, {0, 0, 0}},
        {"middle button moves", 3, {4, 0, 0}, {5, 2, -3}, {10, 10, 10}, {1, 2, -3}},
        {"right button nothing", 2, {4, 0, 0}, {5, 2, -3}, {10, 10, 10}, {0, 0, 0}},
    };
    for (const Row& row : rows) {
        BBX box;
        const double centre[3] = {0, 0, 0};
        box.setPos(centre, 10, 10, 10);
        drag(box, row.kind, row.from, {{50, 50, 50}, row.to});
        expectVec(box.getSize(), row.size, row.name);
        expectVec(box.getPos(), row.centre, row.name);
        // The corners follow the drag, not the saved state.
        for (int a = 0; a < 3; ++a) {
            // Corner 0 is the minimum corner and corner 7, at offset 3 * 7 = 21, the maximum.
            EXPECT_NEAR(box.getBBX()[a], row.centre[a] - row.size[a] / 2, 1e-12) << row.name;
            EXPECT_NEAR(box.getBBX()[21 + a], row.centre[a] + row.size[a] / 2, 1e-12) << row.name;
        }
    }
}

TEST(AnnotationDrag, ContourMovesTheFirstPointWithinATenthOfAMillimetre)
{
    struct Row
    {
        const char* name;
        int kind;
        Vec3 from;
        int moved; // index of the moved point, -1 none
    };
    // The points lie at x = 0, 5, 10 and 10.05. Reach is strictly under 0.1, so 0.1 exactly
    // misses. A press at 10.04 is 0.04 from point 2 and 0.01 from point 3, yet point 2 moves: the
    // first point in reach wins, not the nearest.
    const std::vector<Row> rows = {
        {"on a point", 1, {5, 0, 0}, 1},
        {"just inside", 1, {5.0999, 0, 0}, 1},
        {"exactly 0.1 away", 1, {0.1, 0, 0}, -1},
        {"first of two in reach wins", 1, {10.04, 0, 0}, 2},
        {"middle button", 3, {5, 0, 0}, -1},
        {"far from all", 1, {20, 20, 0}, -1},
    };
    for (const Row& row : rows) {
        Contour c;
        const double pts[4][3] = {{0, 0, 0}, {5, 0, 0}, {10, 0, 0}, {10.05, 0, 0}};
        for (const auto& p : pts)
            c.addControlPoint(p);
        const Vec3 to = {7, 7, 7};
        drag(c, row.kind, row.from, {{-1, -1, -1}, to});
        // Twelve doubles: four points of three coordinates each, so the drag neither added nor
        // removed points.
        ASSERT_EQ(c.getControlPoints().size(), 12u);
        for (int n = 0; n < 4; ++n) {
            const Vec3 want = n == row.moved ? to : Vec3 {pts[n][0], pts[n][1], pts[n][2]};
            expectVec(c.getControlPoints().data() + 3 * n, want, row.name);
        }
    }
}

TEST(AnnotationDrag, PointFollowsEveryButton)
{
    // A point follows the release point for all three buttons.
    for (int kind : {1, 2, 3}) {
        Point3D p;
        drag(p, kind, {0, 0, 0}, {{9, 9, 9}, {1, -2, 3}});
        expectVec(p.getPosition(), {1, -2, 3});
    }
}

TEST(AnnotationDrag, RestoreBeforeAnySaveKeepsTheGeometry)
{
    Contour c;
    const double p[3] = {1, 2, 3};
    c.addControlPoint(p);
    // A restore with no save before it keeps the geometry, here the one control point, instead of
    // emptying it.
    c.restoreState();
    EXPECT_EQ(c.getControlPoints().size(), 3u);

    BBX box;
    box.setPos(p, 4, 5, 6);
    box.restoreState();
    expectVec(box.getSize(), {4, 5, 6});
    expectVec(box.getPos(), {1, 2, 3});
}

// ---- Box corners and edges ---------------------------------------------------------------

TEST(AnnotationBox, CornersFollowTheBitNumberingAndEdgesAreTheTwelveBoxEdges)
{
    BBX box;
    const double centre[3] = {1, -2, 3};
    box.setPos(centre, 4, 6, 8);
    for (int c = 0; c < 8; ++c) {
        for (int a = 0; a < 3; ++a) {
            // Bit a of the corner number picks the upper side on axis a. Corner 5 (binary 101) is
            // +x, -y, +z: (1 + 2, -2 - 3, 3 + 4) = (3, -5, 7).
            const double sign = (c >> a) & 1 ? 1.0 : -1.0;
            const double want = centre[a] + sign * box.getSize()[a] / 2;
            EXPECT_DOUBLE_EQ(box.getBBX()[3 * c + a], want) << "corner " << c << " axis " << a;
            // The float array mirrors the double corners.
            EXPECT_FLOAT_EQ(box.getBBXf()[3 * c + a], float(want));
        }
    }
    // Every edge joins two corners that differ in exactly one bit, and no edge repeats.
    std::set<std::pair<unsigned, unsigned>> seen;
    // Twelve edges, each stored as two consecutive corner indices.
    const unsigned* e = BBX::getEdgeIndices();
    for (int n = 0; n < 12; ++n) {
        const unsigned a = e[2 * n], b = e[2 * n + 1];
        const unsigned diff = a ^ b;
        // An XOR of 1, 2 or 4 means the two corners differ on one axis only.
        EXPECT_TRUE(diff == 1 || diff == 2 || diff == 4) << a << "-" << b;
        seen.insert({std::min(a, b), std::max(a, b)});
    }
    EXPECT_EQ(seen.size(), 12u);
}

TEST(AnnotationBox, SizeOnlySetterKeepsTheCentre)
{
    BBX box;
    const double centre[3] = {5, 6, 7};
    box.setPos(centre);
    // The three-number overload sets only the sides; corner 0 is (5 - 0.5, 6 - 1, 7 - 1.5).
    box.setPos(1, 2, 3);
    expectVec(box.getPos(), {5, 6, 7});
    expectVec(box.getSize(), {1, 2, 3});
    expectVec(box.getBBX(), {4.5, 5, 5.5});
}

// ---- Point text --------------------------------------------------------------------------

TEST(AnnotationPointText, NineSignificantDigitsInGeneralFormat)
{
    struct Row
    {
        Vec3 p;
        const char* text;
    };
    // Nine significant digits in general format: 1/3 prints as 0.333333333, -1234.56789012 is cut
    // to -1234.56789, and 2e10 switches to exponent form.
    const std::vector<Row> rows = {
        {{1, 2.5, -3}, "1 2.5 -3\n"},
        {{1.0 / 3.0, 0, 1e-7}, "0.333333333 0 1e-07\n"},
        {{-1234.56789012, 2e10, 0.5}, "-1234.56789 2e+10 0.5\n"},
    };
    for (const Row& row : rows) {
        Point3D point;
        point.setPosition(row.p.data());
        // A relative path in the working directory, overwritten by each row.
        const std::string path = "point.txt";
        {
            std::ofstream out(path);
            point.serialize(out);
            // serialize leaves the caller's stream set to precision 9.
            EXPECT_EQ(out.precision(), 9);
        }
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), row.text);
    }
}

TEST(AnnotationPointText, OtherKindsWriteNothing)
{
    {
        std::ofstream out("others.txt");
        Line3D line;
        line.setPt2(1, 2, 3);
        BBX box;
        Contour contour;
        AnnotationObject base;
        for (AnnotationObject* a : std::vector<AnnotationObject*> {&line, &box, &contour, &base})
            a->serialize(out);
    }
    std::ifstream in("others.txt");
    // peek giving end of file means none of the four kinds wrote anything.
    EXPECT_EQ(in.peek(), std::ifstream::traits_type::eof());
}
