#include "scene/math/KdTree.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kdtree {

namespace {

    // A copy of the coordinates next to each index, so that the partial sorts of the build walk
    // contiguous memory instead of chasing indices into the vertex array.
    struct BuildPoint
    {
        float c[3];
        uint32_t index;
    };

    // The node block. A large tree is searched at random, so it lies in 2 MiB pages where the
    // system offers them: a million nodes span 32 MB, far beyond what 4 KiB pages keep in the TLB.
    kdNode* allocateNodes(size_t count)
    {
        constexpr size_t kHugePage = size_t(2) << 20;
        const size_t bytes = count * sizeof(kdNode);
        if (bytes < kHugePage)
            return static_cast<kdNode*>(::operator new(bytes));
        const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        void* block = std::aligned_alloc(kHugePage, rounded);
        if (!block)
            throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
        madvise(block, rounded, MADV_HUGEPAGE); // advice only: without it the block still works
#endif
        return static_cast<kdNode*>(block);
    }

    void freeNodes(kdNode* block, size_t count)
    {
        if (count * sizeof(kdNode) < (size_t(2) << 20))
            ::operator delete(block);
        else
            std::free(block);
    }

    struct Builder
    {
        kdNode* pool;
        size_t next = 0;

        kdNode* make(BuildPoint* begin, BuildPoint* end, int axis)
        {
            if (begin == end)
                return nullptr;
            BuildPoint* mid = begin + (end - begin) / 2;
            std::nth_element(
                begin, mid, end, [axis](const BuildPoint& a, const BuildPoint& b) { return a.c[axis] < b.c[axis]; });
            kdNode* node = &pool[next++];
            node->axis = axis;
            node->visitMark = 0;
            node->index = mid->index;
            const int below = axis == 2 ? 0 : axis + 1;
            node->left = make(begin, mid, below);
            node->right = make(mid + 1, end, below);
            return node;
        }
    };

    // Subtrees hold at most half of their parent's vertices (m = floor(count / 2)), so a tree
    // over 2^32 vertices is at most 33 levels deep; a path never holds more frames than levels.
    constexpr int kMaxDepth = 64;

    struct Frame
    {
        const kdNode* node;
        int mark;      // 1: one side searched, 2: both sides searched
        double d2;     // squared distance of the node's own vertex, known since the descent
        double offset; // the offset on the node's axis before its far side was entered (mark 2)
    };

    inline const float* vertexOf(const float* points, size_t stride, const kdNode* n)
    {
        return points + size_t(n->index) * stride;
    }

    inline double squaredDistance(const float* p, const double* q)
    {
        const double dx = double(p[0]) - q[0];
        const double dy = double(p[1]) - q[1];
        const double dz = double(p[2]) - q[2];
        return dx * dx + dy * dy + dz * dz;
    }

    // The search is bound by memory latency: node -> vertex index -> vertex, one chain a level.
    // Before a node is used, fetch what its children will need: their vertices and their own
    // children's nodes (the children's nodes themselves were asked for one level up).
    inline void prefetchBelow(const float* points, size_t stride, const kdNode* node)
    {
        for (const kdNode* c : {node->left, node->right})
            if (c) {
                __builtin_prefetch(vertexOf(points, stride, c));
                __builtin_prefetch(c->left);
                __builtin_prefetch(c->right);
            }
    }

    // The search walk of KdTree.h, shared by both searches. `Visitor` provides
    //   void seen(double d2)        - a vertex's distance became known (on the way down)
    //   double radius2() const      - the squared pruning radius
    //   void evaluate(unsigned index, double d2)
    // and the walk calls evaluate in the search order: a node after the subtrees below it.
    //
    // It searches no subtree that the plain walk (plane test only) would skip, and skips more, without changing
    // the result:
    // - The node's own distance is computed on the way down (its vertex is read there anyway for
    //   the split value) and kept in its frame until the node's turn comes. A node seen on the
    //   way down is always evaluated later, so its distance already bounds the result.
    // - A far side is entered when its whole cell, not only the splitting plane, comes within
    //   the radius: offset[] holds q's distance to the current cell on each axis that a far side
    //   has crossed. The cell's squared distance is summed afresh in the order of
    //   squaredDistance, never updated by subtraction, so that rounding cannot put it above the
    //   computed distance of a vertex inside the cell.
    // A subtree is thus skipped only when every vertex in it is strictly farther than a vertex
    // that is or will be evaluated, so it can neither enter the result nor tie with it, and the
    // vertices that matter are evaluated in the search order.
    template <typename Visitor>
    inline void walk(const kdNode* root, const float* points, int strideInFloats, const double* q, Visitor& visitor)
    {
        const size_t stride = size_t(strideInFloats);
        Frame stack[kMaxDepth];
        int top = 0;
        double offset[3] = {0, 0, 0};
        const kdNode* node = root;
        __builtin_prefetch(root->left);
        __builtin_prefetch(root->right);
        for (;;) {
            // Descent: every node left on the way down is pushed with mark 1.
            const float* p = vertexOf(points, stride, node);
            prefetchBelow(points, stride, node);
            double d2 = squaredDistance(p, q);
            visitor.seen(d2);
            for (;;) {
                const int a = node->axis;
                const double v = p[a];
                const kdNode* next;
                if (q[a] <= v && node->left)
                    next = node->left;
                else if (q[a] >= v && node->right)
                    next = node->right;
                else
                    next = node->left ? node->left : node->right;
                if (!next)
                    break;
                stack[top++] = Frame {node, 1, d2, 0};
                node = next;
                p = vertexOf(points, stride, node);
                prefetchBelow(points, stride, node);
                d2 = squaredDistance(p, q);
                visitor.seen(d2);
            }
            visitor.evaluate(node->index, d2);
            const kdNode* finished = node;

            // Unwinding until a far side has to be searched.
            bool descend = false;
            while (top > 0) {
                const Frame f = stack[--top];
                const kdNode* n = f.node;
                const int a = n->axis;
                if (f.mark == 2) {
                    offset[a] = f.offset;
                } else {
                    // The far side exists only when the walk went down the near one, so the gap
                    // (plane distance, the q[a] + r >= v test of the plain walk) is never negative.
                    const kdNode* far = finished == n->left ? n->right : (finished == n->right ? n->left : nullptr);
                    if (far) {
                        const double gap = std::abs(double(vertexOf(points, stride, n)[a]) - q[a]);
                        double o[3] = {offset[0], offset[1], offset[2]};
                        o[a] = gap;
                        const double farCell2 = o[0] * o[0] + o[1] * o[1] + o[2] * o[2];
                        if (farCell2 <= visitor.radius2()) {
                            stack[top++] = Frame {n, 2, f.d2, offset[a]};
                            offset[a] = gap;
                            node = far;
                            descend = true;
                            break;
                        }
                    }
                }
                visitor.evaluate(n->index, f.d2);
                finished = n;
            }
            if (!descend)
                return;
        }
    }

    struct NearestVisitor
    {
        double best = 1e30;
        unsigned found = 0xFFFFFFFFu;
        double bound = 1e30; // smallest distance seen so far, evaluated or not
        void seen(double d2) { bound = d2 < bound ? d2 : bound; }
        double radius2() const { return bound; }
        void evaluate(unsigned index, double d2)
        {
            if (d2 < best) {
                best = d2;
                found = index;
            }
        }
    };

    // Keeps result sorted at all times: a new pair goes after every pair whose distance is not
    // above its own, which is what "append until n, sort stably, then insert" gives with a
    // stable sort (the first n pairs of the evaluation sequence stably sorted by distance), and
    // also leaves a short result (fewer than n vertices) sorted. `seenBest` holds the n smallest
    // distances seen so far; its last one bounds the final n-th distance from above.
    struct NearestNVisitor
    {
        std::pair<unsigned, double>* out;
        double* seenBest;
        size_t n;
        size_t count = 0;
        size_t seenCount = 0;

        void seen(double d2)
        {
            if (seenCount == n && !(d2 < seenBest[n - 1]))
                return;
            size_t i = seenCount < n ? seenCount++ : n - 1;
            while (i > 0 && seenBest[i - 1] > d2) {
                seenBest[i] = seenBest[i - 1];
                --i;
            }
            seenBest[i] = d2;
        }
        double radius2() const { return seenCount < n ? 1e300 : seenBest[n - 1]; }
        void evaluate(unsigned index, double d2)
        {
            if (count == n && !(d2 < out[n - 1].second))
                return;
            size_t i = count < n ? count++ : n - 1;
            while (i > 0 && out[i - 1].second > d2) {
                out[i] = out[i - 1];
                --i;
            }
            out[i] = {index, d2};
        }
    };

} // namespace

kdNode* build(const float* points, int stride, std::vector<unsigned>& indices, int axis)
{
    if (indices.empty())
        return nullptr;
    std::unique_ptr<BuildPoint[]> work(new BuildPoint[indices.size()]);
    for (size_t i = 0; i < indices.size(); ++i) {
        const float* p = points + size_t(indices[i]) * size_t(stride);
        work[i] = BuildPoint {{p[0], p[1], p[2]}, indices[i]};
    }
    Builder builder {allocateNodes(indices.size())};
    kdNode* root = builder.make(work.get(), work.get() + indices.size(), axis);
    for (size_t i = 0; i < indices.size(); ++i)
        indices[i] = builder.pool[i].index;
    return root;
}

void destroy(kdNode* root)
{
    if (!root)
        return;
    // The block holds as many nodes as the root's subtree, counted without recursion: in
    // pre-order a subtree is contiguous, so following the last child down finds its end.
    const kdNode* last = root;
    while (last->left || last->right)
        last = last->right ? last->right : last->left;
    freeNodes(root, size_t(last - root) + 1);
}

unsigned nearest(const kdNode* root, const float* points, int stride, const double* q, double& dist)
{
    NearestVisitor visitor;
    walk(root, points, stride, q, visitor);
    dist = visitor.best;
    return visitor.found;
}

void nearestN(const kdNode* root, const float* points, int stride, const double* q, int n,
    std::vector<std::pair<unsigned, double>>& result)
{
    result.clear();
    result.resize(size_t(n));
    // The n smallest distances seen: on the stack for the usual small n, so the search
    // allocates nothing beyond `result`; only an n above 64 needs a buffer of its own.
    constexpr int kSmall = 64;
    double small[kSmall];
    std::vector<double> large;
    double* seen = small;
    if (n > kSmall) {
        large.resize(size_t(n));
        seen = large.data();
    }
    NearestNVisitor visitor {result.data(), seen, size_t(n)};
    walk(root, points, stride, q, visitor);
    result.resize(visitor.count);
}

} // namespace kdtree
