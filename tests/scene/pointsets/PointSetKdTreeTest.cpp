// The kd-tree against brute force and against a literal transcription of the
// reference walk (visit marks, square-root radius), on random, duplicate-heavy, collinear and
// tiny sets.
#include "scene/math/KdTree.h"
#include "scene/pointsets/PointSetObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Test-only point set that builds its vertex array from packed xyz triples and exposes the kd-tree
// root, so tests can walk the tree directly; the table is stored before setVertices runs because
// setVertices lays out each vertex by getStride.
class KdCloud : public PointSetObject
{
public:
    explicit KdCloud(const std::vector<float>& xyz = {}, std::vector<int> table = {3})
    {
        attributes = std::move(table);
        setVertices(xyz);
    }
    void setVertices(const std::vector<float>& xyz)
    {
        const int s = getStride();
        const unsigned n = unsigned(xyz.size() / 3);
        // Value-initialised, so any columns past the first three stay zero; for example, stride 5
        // and two vertices give 10 floats with xyz at offsets 0 and 5. An empty input passes
        // nullptr with a count of 0.
        float* a = n ? new float[size_t(n) * size_t(s)]() : nullptr;
        for (unsigned i = 0; i < n; ++i)
            std::copy(&xyz[3 * i], &xyz[3 * i] + 3, a + size_t(i) * size_t(s));
        // Replacing the array is what TreeIsDroppedWhenTheArrayIsReplacedOrShrinks relies on to
        // discard a built tree.
        replaceVertexArray(a, n);
    }
    const kdNode* root() const { return kdRoot; }
};

using Pairs = std::vector<std::pair<unsigned, double>>;

// Squared distance in double with no square root. The tests compare it with EXPECT_EQ against
// library results, so the two must agree to the bit.
double d2(const float* p, const double* q)
{
    double s = 0;
    for (int c = 0; c < 3; ++c)
        s += (double(p[c]) - q[c]) * (double(p[c]) - q[c]);
    return s;
}

// The reference nearest-point walk, the plain search order of KdTree.h (marks in a side table
// instead of the nodes, which the library does not write).
struct LiteralWalk
{
    // Packed vertex data and its stride, in floats; coord reads component a of a node's vertex.
    const float* pts;
    int stride;
    double coord(const kdNode* n, int a) const { return pts[size_t(n->index) * stride + a]; }

    // Calls eval(node) in the search order; radius() gives the current r (infinite: search).
    template <typename Eval, typename Radius>
    void run(const kdNode* root, const double* q, Eval eval, Radius radius) const
    {
        std::vector<std::pair<const kdNode*, int>> stack;
        const kdNode* node = root;
        for (;;) {
            // Descends to the side of the split that the query lies on, taking left on a tie (q[a]
            // == v). If the preferred child is missing it takes whichever child exists, and it
            // stops at a node with no children. Each node passed is pushed with mark 1, meaning
            // its far side has not been considered yet.
            for (;;) {
                const int a = node->axis;
                const double v = coord(node, a);
                const kdNode* next = nullptr;
                if (q[a] <= v && node->left)
                    next = node->left;
                else if (q[a] >= v && node->right)
                    next = node->right;
                else
                    next = node->left ? node->left : node->right;
                if (!next)
                    break;
                stack.push_back({node, 1});
                node = next;
            }
            // Nodes are evaluated after their subtrees (the leaf here, parents while unwinding),
            // so on equal distances a deeper node beats its ancestor.
            eval(node);
            const kdNode* finished = node;
            bool descend = false;
            while (!stack.empty()) {
                auto [n, mark] = stack.back();
                stack.pop_back();
                // Mark 1 crosses to the unvisited sibling only if the sphere of the current radius
                // reaches the split plane. radius() is read now, so it has already shrunk for the
                // points found so far. Example: q = (4,1,0) on the three-vertex tree finds (5,0,0)
                // at r = √2; then 1 >= 4 − √2 fails, so the left side is skipped.
                if (mark == 1) {
                    const int a = n->axis;
                    const double v = coord(n, a);
                    const double r = radius();
                    if (finished == n->left && n->right && q[a] + r >= v) {
                        // Mark 2 records that the far side is being explored, so when it returns
                        // here the node itself is evaluated instead of crossing again.
                        stack.push_back({n, 2});
                        node = n->right;
                        descend = true;
                        break;
                    }
                    if (finished == n->right && n->left && v >= q[a] - r) {
                        stack.push_back({n, 2});
                        node = n->left;
                        descend = true;
                        break;
                    }
                }
                eval(n);
                finished = n;
            }
            // An empty stack with no pending descent means every node is either evaluated or
            // pruned.
            if (!descend)
                return;
        }
    }

    unsigned nearest(const kdNode* root, const double* q, double& best) const
    {
        // 1e30 acts as an infinite start radius. found stays at the all-ones sentinel only if eval
        // never runs.
        best = 1e30;
        unsigned found = 0xFFFFFFFFu;
        run(
            root, q,
            [&](const kdNode* n) {
                const double d = d2(pts + size_t(n->index) * stride, q);
                // The strict < keeps the first node evaluated among equal distances; this is the
                // tie rule the tests check against the library.
                if (d < best) {
                    best = d;
                    found = n->index;
                }
            },
            [&] { return std::sqrt(best); });
        return found;
    }

    // The reference n-nearest list, then sorted stably (this project sorts short lists too).
    Pairs nearestN(const kdNode* root, const double* q, size_t n) const
    {
        Pairs result;
        run(
            root, q,
            [&](const kdNode* node) {
                const double d = d2(pts + size_t(node->index) * stride, q);
                // The first n nodes evaluated are collected unsorted, with an infinite radius, and
                // sorted stably once the list is full.
                if (result.size() < n) {
                    result.push_back({node->index, d});
                    if (result.size() == n)
                        std::stable_sort(result.begin(), result.end(),
                            [](const auto& x, const auto& y) { return x.second < y.second; });
                } else if (d < result.back().second) {
                    // upper_bound places the new entry after any equal distances, so
                    // earlier-evaluated vertices keep their rank. pop_back then drops the farthest
                    // entry to hold the size at n.
                    auto at = std::upper_bound(
                        result.begin(), result.end(), d, [](double v, const auto& p) { return v < p.second; });
                    result.insert(at, {node->index, d});
                    result.pop_back();
                }
            },
            [&] { return result.size() < n ? INFINITY : std::sqrt(result.back().second); });
        // If the set has fewer than n vertices, the list never fills and is never sorted in the
        // loop, so this final sort orders it.
        std::stable_sort(
            result.begin(), result.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
        return result;
    }
};

// Every squared distance, sorted ascending: entry i is the i-th smallest. This checks ranks
// whatever order tied vertices come in.
std::vector<double> bruteDistances(const std::vector<float>& xyz, const double* q)
{
    std::vector<double> d;
    for (size_t i = 0; i < xyz.size(); i += 3)
        d.push_back(d2(&xyz[i], q));
    std::sort(d.begin(), d.end());
    return d;
}

struct PointSetCase
{
    std::string name;
    std::vector<float> xyz;
    std::vector<std::vector<double>> queries;
};

std::vector<PointSetCase> cases()
{
    // A fixed seed keeps the sets and queries the same on every run, so a failure reproduces.
    std::mt19937 rng(20240517);
    std::uniform_real_distribution<float> unit(-50.f, 50.f);
    std::uniform_int_distribution<int> lattice(0, 3);
    std::vector<PointSetCase> all;
    // Queries spread to ±60 while vertices stay within ±50, so some queries fall outside the
    // cloud.
    auto randomQueries = [&](int count, float spread) {
        std::uniform_real_distribution<double> u(-spread, spread);
        std::vector<std::vector<double>> q;
        for (int i = 0; i < count; ++i)
            q.push_back({u(rng), u(rng), u(rng)});
        return q;
    };

    PointSetCase random {"random 5000", {}, randomQueries(250, 60)};
    for (int i = 0; i < 3 * 5000; ++i)
        random.xyz.push_back(unit(rng));
    // Vertices 0, 7, …, 133 used as queries: the exact hit must come back at distance 0.
    for (int i = 0; i < 20; ++i) // queries on vertices themselves
        random.queries.push_back({random.xyz[3 * i * 7], random.xyz[3 * i * 7 + 1], random.xyz[3 * i * 7 + 2]});
    all.push_back(random);

    // 2000 vertices on a 4x4x4 lattice: every distance is shared by many vertices.
    PointSetCase dup {"duplicate-heavy lattice", {}, {}};
    for (int i = 0; i < 2000; ++i)
        for (int c = 0; c < 3; ++c)
            dup.xyz.push_back(float(lattice(rng)));
    // 6×6×3 = 108 queries; z is −0.5, 0.5 or 1.5, halfway between or outside the lattice layers,
    // which forces many equal distances.
    for (int x = -1; x <= 4; ++x)
        for (int y = -1; y <= 4; ++y)
            for (int z = -1; z <= 4; z += 2)
                dup.queries.push_back({x * 1.0, y * 1.0, z * 0.5});
    all.push_back(dup);

    // 300 copies of (2,2,2): every distance ties, so only the tie rule decides the order.
    PointSetCase same {"all the same vertex", std::vector<float>(3 * 300, 2.f), {{2, 2, 2}, {0, 0, 0}, {5, -1, 2}}};
    all.push_back(same);

    PointSetCase line {"collinear", {}, randomQueries(200, 30)};
    for (int i = 0; i < 1000; ++i) {
        // Points t·(1,2,−1) with t in [−25,25]; every split value on every axis comes from one
        // line.
        const float t = unit(rng) / 2;
        line.xyz.insert(line.xyz.end(), {t, 2 * t, -t});
    }
    all.push_back(line);

    PointSetCase axis {"collinear on x with repeats", {}, {}};
    // x = i % 50 puts each integer 0..49 ten times; the queries at −1.5 … 52.5 sit halfway between
    // two x values, so two groups of ten tie.
    for (int i = 0; i < 500; ++i)
        axis.xyz.insert(axis.xyz.end(), {float(i % 50), 0.f, 0.f});
    for (int i = -2; i < 53; ++i)
        axis.queries.push_back({i + 0.5, 0.0, 0.0});
    all.push_back(axis);

    all.push_back({"one vertex", {1, 2, 3}, {{0, 0, 0}, {1, 2, 3}}});
    all.push_back({"two vertices", {0, 0, 0, 2, 0, 0}, {{1, 0, 0}, {-1, 0, 0}, {3, 1, 0}}});
    all.push_back({"three vertices", {0, 0, 0, 1, 0, 0, 5, 0, 0}, {{4, 1, 0}, {0.5, 0, 0}, {3, 0, 0}}});
    return all;
}

} // namespace

TEST(PointSetKdTree, ThreePointTreeSplitsAtTheMedianAndFindsTheNearest)
{
    // Worked build: x values 0, 1, 5 give median index 1 at the root on axis 0, with 0 on the left
    // and 2 on the right. The children split on axis 1.
    KdCloud c({0, 0, 0, 1, 0, 0, 5, 0, 0});
    c.buildKDTree();
    ASSERT_NE(c.root(), nullptr);
    EXPECT_EQ(c.root()->axis, 0);
    EXPECT_EQ(c.root()->index, 1u);
    EXPECT_EQ(c.root()->left->index, 0u);
    EXPECT_EQ(c.root()->right->index, 2u);
    EXPECT_EQ(c.root()->left->axis, 1);

    const double q[3] = {4, 1, 0};
    double nearest[3], dist = -1;
    // q = (4,1,0) goes right to (5,0,0) at 1 + 1 = 2; √2 does not reach the split at x = 1, so
    // (0,0,0) is never evaluated.
    EXPECT_EQ(c.findNNPoint(q, nearest, dist), 2u);
    EXPECT_EQ(dist, 2);
    EXPECT_EQ(Eigen::Vector3d(nearest[0], nearest[1], nearest[2]), Eigen::Vector3d(5, 0, 0));
}

TEST(PointSetKdTree, OfTwoEqualDistancesTheOneEvaluatedFirstWins)
{
    // Root (2,0,0) with left child (0,0,0): the walk evaluates the child before the root.
    KdCloud c({0, 0, 0, 2, 0, 0});
    c.buildKDTree();
    const double q[3] = {1, 0, 0};
    double nearest[3], dist;
    EXPECT_EQ(c.findNNPoint(q, nearest, dist), 0u);
    EXPECT_EQ(dist, 1);
    Pairs pairs;
    // The n-list keeps the same order: both distances are 1.0, and vertex 0 was evaluated first.
    EXPECT_EQ(c.findNNPoint(q, 2, pairs), 0u);
    EXPECT_EQ(pairs, (Pairs {{0, 1.0}, {1, 1.0}}));
}

TEST(PointSetKdTree, SearchesRefuseWithoutATreeOrAPositiveN)
{
    struct Row
    {
        const char* name;
        bool build;
        int n;
        const char* message;
    };
    const Row rows[] = {
        {"nearest before build", false, 1, "no kd-tree"},
        {"n-nearest before build", false, 3, "no kd-tree or incorrect n"},
        {"n = 0", true, 0, "no kd-tree or incorrect n"},
        {"n = -1", true, -1, "no kd-tree or incorrect n"},
    };
    for (const Row& r : rows) {
        KdCloud c({0, 0, 0, 1, 1, 1});
        if (r.build)
            c.buildKDTree();
        const double q[3] = {0, 0, 0};
        double nearest[3] = {7, 7, 7}, dist = 7;
        Pairs result {{9, 9.0}};
        try {
            // The message picks the overload: single-nearest rows call the array form, the rest
            // call the n-list form.
            if (std::string(r.message) == "no kd-tree")
                c.findNNPoint(q, nearest, dist);
            else
                c.findNNPoint(q, r.n, result);
            ADD_FAILURE() << r.name << ": no exception";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), r.message) << r.name;
        }
        // A refused search must leave the outputs as they were; the sentinel 7s and {9, 9.0} prove
        // nothing was written.
        EXPECT_EQ(nearest[0], 7) << r.name;
        EXPECT_EQ(dist, 7) << r.name;
        EXPECT_EQ(result, (Pairs {{9, 9.0}})) << r.name;
    }
    // Building on an empty cloud leaves no tree rather than an empty one.
    KdCloud empty;
    empty.buildKDTree();
    EXPECT_FALSE(empty.hasKDTree());
}

TEST(PointSetKdTree, AgreesWithBruteForceAndWithThePlainWalk)
{
    for (const PointSetCase& k : cases()) {
        SCOPED_TRACE(k.name);
        KdCloud c(k.xyz);
        c.buildKDTree();
        // The reference walk reads the same packed array and stride, so its indices match the
        // library's.
        const LiteralWalk literal {c.getData(), c.getStride()};
        const unsigned count = c.getNumOfPoints();
        for (size_t queryIndex = 0; queryIndex < k.queries.size(); ++queryIndex) {
            const double* q = k.queries[queryIndex].data();
            const std::vector<double> brute = bruteDistances(k.xyz, q);

            double nearest[3], dist;
            const unsigned index = c.findNNPoint(q, nearest, dist);
            ASSERT_LT(index, count);
            EXPECT_EQ(dist, brute[0]);
            EXPECT_EQ(d2(&k.xyz[3 * index], q), dist);
            EXPECT_EQ(nearest[0], k.xyz[3 * index]);
            double literalDist;
            // The reference walk pins the tie rule: brute force alone only fixes the distance, not
            // which tied vertex is returned.
            EXPECT_EQ(index, literal.nearest(c.root(), q, literalDist))
                << "query " << q[0] << " " << q[1] << " " << q[2];

            // Whole-cloud answers walk the same code for every query: every tenth one checks them.
            std::vector<int> ns {1, 2, 8, 33};
            if (queryIndex % 10 == 0)
                ns.insert(ns.end(), {int(count), int(count) + 3});
            for (int n : ns) {
                Pairs pairs;
                const unsigned first = c.findNNPoint(q, n, pairs);
                const size_t expected = std::min<size_t>(size_t(n), count);
                ASSERT_EQ(pairs.size(), expected) << "n " << n;
                EXPECT_EQ(first, pairs[0].first);
                for (size_t i = 0; i < expected; ++i) {
                    // Checked rank by rank against brute force, so the list is both complete and
                    // ascending; the next line ties each reported distance to its own vertex.
                    EXPECT_EQ(pairs[i].second, brute[i]) << "n " << n << " rank " << i;
                    EXPECT_EQ(d2(&k.xyz[3 * pairs[i].first], q), pairs[i].second);
                }
                std::vector<unsigned> ids;
                for (const auto& p : pairs)
                    ids.push_back(p.first);
                std::sort(ids.begin(), ids.end());
                EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "a vertex twice, n " << n;
                // Whole-cloud lists are left out of the exact comparison; for these n the order of
                // tied entries must match the reference.
                if (n <= 33) {
                    EXPECT_EQ(pairs, literal.nearestN(c.root(), q, size_t(n))) << "n " << n;
                }
            }
        }
    }
}

TEST(PointSetKdTree, ShortResultsAreSortedToo)
{
    // An unsorted result for a set smaller than n would break callers; callers read pairs[0] as the nearest.
    KdCloud c({5, 0, 0, 0, 0, 0, 1, 0, 0});
    c.buildKDTree();
    const double q[3] = {0.1, 0, 0};
    Pairs pairs;
    // Distances are 24.01, 0.01 and 0.81 for vertices 0, 1 and 2, so the sorted order is 1, 2, 0.
    EXPECT_EQ(c.findNNPoint(q, 5, pairs), 1u);
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].first, 1u);
    EXPECT_EQ(pairs[1].first, 2u);
    EXPECT_EQ(pairs[2].first, 0u);
}

TEST(PointSetKdTree, TreeIsDroppedWhenTheArrayIsReplacedOrShrinks)
{
    KdCloud c({0, 0, 0, 1, 0, 0, 2, 0, 0, 3, 0, 0});
    const double q[3] = {3, 0, 0};
    double nearest[3], dist;

    c.buildKDTree();
    // Removing a vertex invalidates the tree, and a search afterwards throws.
    c.deletePoint(3);
    EXPECT_FALSE(c.hasKDTree());
    EXPECT_THROW(c.findNNPoint(q, nearest, dist), std::exception);

    c.buildKDTree();
    c.setVertices({0, 0, 0});
    EXPECT_FALSE(c.hasKDTree());
    Pairs pairs;
    try {
        c.findNNPoint(q, 2, pairs);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no kd-tree or incorrect n");
    }

    // Growing keeps the tree: its indices stay valid, the new vertex is not in it.
    c.buildKDTree();
    // The vertex (3,0,0) becomes index 1 but is not in the tree, so the query still returns index
    // 0 until the rebuild.
    c.addPoint(3, 0, 0);
    ASSERT_TRUE(c.hasKDTree());
    EXPECT_EQ(c.findNNPoint(q, nearest, dist), 0u);
    c.buildKDTree();
    EXPECT_EQ(c.findNNPoint(q, nearest, dist), 1u);
}

TEST(PointSetKdTree, LayoutAndDetachedBuildsFollowTheNodeLayout)
{
    // Every node holds one vertex, each vertex once; children split on the next axis; the
    // left subtree is not above and the right not below the split value.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> small(0, 9);
    std::vector<float> xyz;
    for (int i = 0; i < 3 * 777; ++i)
        xyz.push_back(float(small(rng)));
    KdCloud c(xyz);
    c.buildKDTree();
    // Coordinates from 0..9 make split values repeat, testing that ties may sit on either side.
    std::vector<int> seen(777, 0);
    struct Item
    {
        const kdNode* n;
        float lo[3];
        float hi[3];
    };
    // Each item carries the box inherited from its ancestors. Bounds are inclusive, so a vertex
    // equal to a split value passes on both sides.
    std::vector<Item> stack {{c.root(), {-1e9f, -1e9f, -1e9f}, {1e9f, 1e9f, 1e9f}}};
    int depth = 0;
    while (!stack.empty()) {
        Item it = stack.back();
        stack.pop_back();
        ++seen[it.n->index];
        const float* p = &xyz[3 * it.n->index];
        for (int a = 0; a < 3; ++a) {
            EXPECT_GE(p[a], it.lo[a]);
            EXPECT_LE(p[a], it.hi[a]);
        }
        const int a = it.n->axis;
        for (const kdNode* child : {it.n->left, it.n->right})
            if (child) {
                EXPECT_EQ(child->axis, (a + 1) % 3);
                Item next = it;
                next.n = child;
                (child == it.n->left ? next.hi : next.lo)[a] = p[a];
                stack.push_back(next);
            }
        depth = std::max(depth, int(stack.size()));
    }
    // Every one of the 777 indices is seen exactly once: none is missing or duplicated.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 777);

    std::vector<unsigned> none;
    // An empty index list builds no tree.
    EXPECT_EQ(kdtree::build(c.getData(), 3, none, 0), nullptr);
}

TEST(PointSetKdTree, SearchesOnOneTreeMayRunAtOnce)
{
    // The searches keep their marks on their own stack, so the registration code may search
    // one tree from several threads. 70,000 vertices also take the large-block (2 MiB page)
    // path of the node allocation.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<float> xyz;
    for (int i = 0; i < 3 * 70000; ++i)
        xyz.push_back(u(rng));
    KdCloud c(xyz);
    c.buildKDTree();
    std::vector<std::vector<double>> queries;
    for (int i = 0; i < 2000; ++i)
        queries.push_back({u(rng), u(rng), u(rng)});
    std::vector<unsigned> serial;
    for (const auto& q : queries) {
        double n[3], d;
        serial.push_back(c.findNNPoint(q.data(), n, d));
    }
    std::vector<std::vector<unsigned>> parallel(4);
    std::vector<std::thread> threads;
    // Four threads run the same 2000 queries at once on the shared tree; each must reproduce the
    // serial answers exactly.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (const auto& q : queries) {
                double n[3], d;
                parallel[size_t(t)].push_back(c.findNNPoint(q.data(), n, d));
            }
        });
    for (auto& t : threads)
        t.join();
    for (const auto& p : parallel)
        EXPECT_EQ(p, serial);
    // The first 50 serial answers are also checked against a brute-force minimum, so agreement is
    // not agreement on wrong results.
    for (size_t i = 0; i < 50; ++i) {
        double best = 1e300;
        for (size_t k = 0; k < xyz.size(); k += 3)
            best = std::min(best, d2(&xyz[k], queries[i].data()));
        EXPECT_EQ(d2(&xyz[3 * serial[i]], queries[i].data()), best);
    }
    c.buildKDTree(); // rebuilding frees the large block first
    EXPECT_TRUE(c.hasKDTree());
}
