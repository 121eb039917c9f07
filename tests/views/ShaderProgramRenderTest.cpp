// What the shader programs compute, checked by drawing a few pixels (or capturing a few
// vertices with transform feedback) on the real GL context and comparing with closed-form
// values or a plain C++ reference.
#include "GLTestSupport.h"

#include "views/LabelColors.h"
#include "views/ShaderProgramTable.h"
#include "views/gl/GpuCopies.h"

#include <QOpenGLShaderProgram>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace viewstest;

namespace {

// Used only to place the six ring vertices of the deformable-surface fan at steps of kPi / 3.
constexpr double kPi = 3.14159265358979323846;
// Column-major 4x4 identity, passed to the double-precision matrix uniforms so that positions
// reach the stages unchanged and expected values can be written directly in clip space.
const double kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Plain float triple for expected positions and colours; it has no operations, and near3 compares
// it with raw float arrays read back from GL.
struct V3
{
    float x, y, z;
};

// Checks each of the first three floats of a against b with an absolute tolerance; a tolerance of
// 0 demands exact equality, which the tests use for values that must pass through a program
// untouched.
bool near3(const float* a, const V3& b, float tol)
{
    return std::abs(a[0] - b.x) <= tol && std::abs(a[1] - b.y) <= tol && std::abs(a[2] - b.z) <= tol;
}

// Formats the first n floats as "(a, b, c)" for failure messages; the closing parenthesis is added
// with the last element, so n must be at least 1.
std::string str(const float* v, int n)
{
    std::string s = "(";
    for (int i = 0; i < n; ++i)
        s += std::to_string(v[i]) + (i + 1 < n ? ", " : ")");
    return s;
}

// Fixture that shares one ShaderProgramTable across every test in the suite: the first SetUp
// creates and loads it, and TearDownTestSuite deletes it.
class ProgramRender : public ::testing::Test
{
protected:
    // If no SetUp ever got as far as creating the table, the pointer is still null; deleting null
    // does nothing, so only the reset remains.
    static void TearDownTestSuite()
    {
        if (table)
            glContext(); // the programs go with the context they were made in
        delete table;
        table = nullptr;
    }

    // An ASSERT failure here ends the test before gl is set, which is why TearDown checks gl
    // first.
    void SetUp() override
    {
        GLContext& c = glContext();
        ASSERT_NE(c.gl, nullptr) << c.failure.toStdString();
        gl = c.gl;
        // The table is loaded only once per suite, because the static pointer keeps it between
        // tests.
        if (!table) {
            table = new ShaderProgramTable;
            table->load();
        }
        // Sixteen programs are expected; the tests index them directly by number, from 0 up to 15.
        ASSERT_EQ(table->size(), 16);
        // With depth testing and blending off, every fragment writes its raw output, so the exact
        // float comparisons below see what the program produced.
        gl->glDisable(GL_DEPTH_TEST);
        gl->glDisable(GL_BLEND);
    }

    // Puts the program, framebuffer and vertex array bindings back to 0 so the next test starts
    // from the defaults, and fails the test if it left a GL error behind.
    void TearDown() override
    {
        if (!gl)
            return;
        gl->glUseProgram(0);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, 0);
        gl->glBindVertexArray(0);
        EXPECT_EQ(gl->glGetError(), GLenum(GL_NO_ERROR));
    }

    // A program that failed to link is reported with its index, but its id is still returned, so
    // the test goes on and reports its own mismatches.
    GLuint program(int index)
    {
        EXPECT_TRUE(table->program(index)->isLinked()) << index;
        return table->programId(index);
    }

    // Captures `floatsPerVertex` floats of every vertex a draw hands to transform feedback.
    std::vector<float> capture(GLuint prog, GLenum feedbackMode, GLenum drawMode, GLsizei vertices, size_t maxFloats,
        GLuint* primitives = nullptr)
    {
        // Sized for the most the caller expects; only the first primitives *
        // vertices-per-primitive vertices hold captured data.
        Buffer out(nullptr, GLsizeiptr(maxFloats * sizeof(float)));
        GLuint query = 0;
        gl->glGenQueries(1, &query);
        // Rasterizer discard makes the draw feed transform feedback only; no fragments reach the
        // framebuffer.
        gl->glEnable(GL_RASTERIZER_DISCARD);
        gl->glUseProgram(prog);
        gl->glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, out.id);
        // The primitives-written query is begun before transform feedback starts and ended after
        // it stops, so it counts exactly this draw's output, in units of feedbackMode primitives
        // (a GL_LINES primitive is two vertices).
        gl->glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
        gl->glBeginTransformFeedback(feedbackMode);
        gl->glDrawArrays(drawMode, 0, vertices);
        gl->glEndTransformFeedback();
        gl->glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
        gl->glDisable(GL_RASTERIZER_DISCARD);
        GLuint written = 0;
        // Asking for GL_QUERY_RESULT waits until the count is ready, so the value is final when it
        // is read.
        gl->glGetQueryObjectuiv(query, GL_QUERY_RESULT, &written);
        gl->glDeleteQueries(1, &query);
        // The feedback buffer is unbound so that later draws cannot write into it.
        gl->glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
        if (primitives)
            *primitives = written;
        std::vector<float> data(maxFloats);
        // The whole buffer is read back; callers use the primitive count to decide how many of
        // these floats mean anything.
        gl->glGetNamedBufferSubData(out.id, 0, GLsizeiptr(maxFloats * sizeof(float)), data.data());
        return data;
    }

    // A vertex array over one buffer of interleaved float attributes.
    void setAttributes(
        VertexArray& vao, const Buffer& vbo, const std::vector<std::pair<GLuint, int>>& attributes, int strideFloats)
    {
        // Every attribute reads from binding point 0 with a stride of strideFloats floats.
        gl->glVertexArrayVertexBuffer(vao.id, 0, vbo.id, 0, GLsizei(strideFloats * sizeof(float)));
        // Offsets accumulate in list order, so the attributes are packed back to back;
        // {{0,3},{1,3},{2,3}} with stride 9 gives byte offsets 0, 12 and 24.
        int offset = 0;
        for (const auto& a : attributes) {
            gl->glEnableVertexArrayAttrib(vao.id, a.first);
            gl->glVertexArrayAttribFormat(
                vao.id, a.first, a.second, GL_FLOAT, GL_FALSE, GLuint(offset * sizeof(float)));
            gl->glVertexArrayAttribBinding(vao.id, a.first, 0);
            offset += a.second;
        }
        // The array is left bound, so the caller's next draw uses it; TearDown unbinds it.
        gl->glBindVertexArray(vao.id);
    }

    // Shared by every test in the suite; defined out of class below.
    static ShaderProgramTable* table;
    // Set in SetUp; it stays null when the context assertion fails.
    GL* gl = nullptr;
};

ShaderProgramTable* ProgramRender::table = nullptr;

// --- program 7: multisample resolve ---

TEST_F(ProgramRender, ResolveAveragesTheColourAndVotesForTheId)
{
    // Both limits are queried and the smaller one taken, capped at 8, so the multisample textures
    // below can be created with this sample count.
    GLint colorSamples = 0, depthSamples = 0;
    gl->glGetIntegerv(GL_MAX_COLOR_TEXTURE_SAMPLES, &colorSamples);
    gl->glGetIntegerv(GL_MAX_DEPTH_TEXTURE_SAMPLES, &depthSamples);
    const int samples = std::min({8, int(colorSamples), int(depthSamples)});
    // At least four samples are required because every row states ids for samples 0 to 3.
    ASSERT_GE(samples, 4);

    // n is the sample count handed to the resolve, and winnerSample is the sample whose id and pid
    // vectors must come out.
    struct Row
    {
        const char* name;
        float ids[4]; // of the first four samples; further samples carry ids of their own
        int n;
        int winnerSample;
    };
    // The winner is the id that reaches the top count first. In {2, 9, 9, 2}, 9 has two votes at
    // sample 2 but 2 only at sample 3, so sample 1 wins. With n = 2 in {5, 7, 7, 7}, each id has
    // one vote and 5 got its vote first. In the last row n exceeds samples, and the 4s reach two
    // votes before the 6s.
    const std::vector<Row> rows = {
        {"equal votes: the first id", {5, 5, 7, 7}, 4, 0},
        {"majority", {5, 7, 7, 9}, 4, 1},
        {"an object beats the background", {0, 3, 3, 3}, 4, 1},
        {"equal votes: the id that got there first", {2, 9, 9, 2}, 4, 1},
        {"only the first n samples count", {5, 7, 7, 7}, 2, 0},
        {"a count above the attachments' own", {4, 4, 6, 6}, samples + 4, 0},
    };
    // One pixel column per row, so each row is resolved in isolation.
    const int w = int(rows.size());
    // Gives every row and sample a different colour; for example row 2, sample 3 gives (0.32, 0.2,
    // 0.75, 0.7).
    auto color = [](int row, int s) {
        return std::array<float, 4> {0.1f * s + 0.01f * row, 0.5f - 0.1f * s, 0.25f * s, 1.f - 0.1f * s};
    };
    // Only w is the id being voted on. Samples from 4 on get 100 + s, so they never tie with the
    // first four. xyz is unique per row and sample, so the test can tell which sample's vector was
    // copied.
    auto idVec = [&](int row, int s) {
        const float id = s < 4 ? rows[size_t(row)].ids[s] : float(100 + s);
        return std::array<float, 4> {float(row * 10 + s), float(2 * s), float(-s), id};
    };
    // x is unique and y repeats the id; only these two channels survive in the RG32F attachment.
    auto pidVec = [&](int row, int s) {
        return std::array<float, 4> {float(row * 100 + s), idVec(row, s)[3], 0.f, 0.f};
    };

    // Per-sample values, written by a per-sample fill pass from three small tables.
    std::vector<float> colorTable, idTable, pidTable;
    // The rows of each table are samples and its columns are pixels, matching the fill shader's
    // fetch at (gl_FragCoord.x, gl_SampleID).
    for (int s = 0; s < samples; ++s)
        for (int r = 0; r < w; ++r) {
            for (float v : color(r, s))
                colorTable.push_back(v);
            for (float v : idVec(r, s))
                idTable.push_back(v);
            for (float v : pidVec(r, s))
                pidTable.push_back(v);
        }
    // The tables go to units 0 to 2, as the fill shader's binding qualifiers expect.
    Texture tables[3] = {Texture(GL_TEXTURE_2D), Texture(GL_TEXTURE_2D), Texture(GL_TEXTURE_2D)};
    const std::vector<float>* data[3] = {&colorTable, &idTable, &pidTable};
    for (int i = 0; i < 3; ++i) {
        gl->glTextureStorage2D(tables[i].id, 1, GL_RGBA32F, w, samples);
        gl->glTextureParameteri(tables[i].id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTextureParameteri(tables[i].id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl->glTextureSubImage2D(tables[i].id, 0, 0, 0, w, samples, GL_RGBA, GL_FLOAT, data[i]->data());
        gl->glBindTextureUnit(GLuint(i), tables[i].id);
    }
    QString log;
    // Reading gl_SampleID makes the fragment stage run once per sample, so each sample receives
    // its own table entry rather than one shared value.
    auto fill = buildProgram({{QOpenGLShader::Fragment, QStringLiteral(R"(#version 450
layout(binding = 0) uniform sampler2D colorTable;
layout(binding = 1) uniform sampler2D idTable;
layout(binding = 2) uniform sampler2D pidTable;
layout(location = 0) out vec4 c;
layout(location = 1) out vec4 i;
layout(location = 2) out vec4 p;
void main()
{
    ivec2 at = ivec2(int(gl_FragCoord.x), gl_SampleID);
    c = texelFetch(colorTable, at, 0);
    i = texelFetch(idTable, at, 0);
    p = texelFetch(pidTable, at, 0);
})")}},
        {}, &log);
    ASSERT_TRUE(fill) << log.toStdString();

    // The third attachment keeps only x and y of the pid vector.
    const GLenum formats[3] = {GL_RGBA32F, GL_RGBA32F, GL_RG32F};
    GLuint ms[3];
    gl->glCreateTextures(GL_TEXTURE_2D_MULTISAMPLE, 3, ms);
    GLuint msFbo = 0;
    gl->glCreateFramebuffers(1, &msFbo);
    for (int i = 0; i < 3; ++i) {
        gl->glTextureStorage2DMultisample(ms[i], samples, formats[i], w, 1, GL_TRUE);
        gl->glNamedFramebufferTexture(msFbo, GLenum(GL_COLOR_ATTACHMENT0 + i), ms[i], 0);
    }
    // The three attachments must have matching sample counts and sizes for the framebuffer to be
    // complete; otherwise nothing below would mean anything.
    ASSERT_EQ(gl->glCheckNamedFramebufferStatus(msFbo, GL_FRAMEBUFFER), GLenum(GL_FRAMEBUFFER_COMPLETE));
    const GLenum draw3[3] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2};
    gl->glBindFramebuffer(GL_FRAMEBUFFER, msFbo);
    gl->glDrawBuffers(3, draw3);
    gl->glViewport(0, 0, w, 1);
    gl->glEnable(GL_MULTISAMPLE);
    fill->bind();
    drawFullScreenQuad();
    fill->release();

    // The resolve target has the same three formats. It is cleared to -1, so a pixel the resolve
    // skipped would show up as -1.
    auto resolved = makeColorTarget(w, 1, {GL_RGBA32F, GL_RGBA32F, GL_RG32F});
    bindAndClear(*resolved, {-1, -1, -1, -1});
    // The resolve reads colour, id and pid from units 0, 1 and 3.
    gl->glBindTextureUnit(0, ms[0]);
    gl->glBindTextureUnit(1, ms[1]);
    gl->glBindTextureUnit(3, ms[2]);
    const GLuint resolve = program(shaderprograms::kMultisampleResolve);
    gl->glUseProgram(resolve);
    for (int r = 0; r < w; ++r) {
        // Uniform location 0 takes the row's n. The viewport is narrowed to column r, so each row
        // is resolved with its own count.
        gl->glProgramUniform1i(resolve, 0, rows[size_t(r)].n);
        gl->glViewport(r, 0, 1, 1);
        drawFullScreenQuad();
    }
    gl->glUseProgram(0);
    for (int i : {0, 1, 3})
        gl->glBindTextureUnit(GLuint(i), 0);

    for (int r = 0; r < w; ++r) {
        const Row& row = rows[size_t(r)];
        // The resolve cannot use more samples than exist, so the last row expects the mean over
        // all real samples.
        const int used = std::min(row.n, samples);
        std::array<float, 4> mean {};
        for (int s = 0; s < used; ++s)
            for (int c = 0; c < 4; ++c)
                mean[size_t(c)] += color(r, s)[size_t(c)] / float(used);
        const auto c0 = readPixel(*resolved, 0, r, 0);
        const auto c1 = readPixel(*resolved, 1, r, 0);
        const auto c2 = readPixel(*resolved, 2, r, 0);
        for (int c = 0; c < 4; ++c) {
            // The colour is an average and gets a small tolerance, but the id vector must be an
            // exact copy of the winning sample's vector.
            EXPECT_NEAR(c0[size_t(c)], mean[size_t(c)], 1e-6) << row.name;
            EXPECT_EQ(c1[size_t(c)], idVec(r, row.winnerSample)[size_t(c)]) << row.name;
        }
        // Only two channels exist in the RG32F attachment.
        EXPECT_EQ(c2[0], pidVec(r, row.winnerSample)[0]) << row.name;
        EXPECT_EQ(c2[1], pidVec(r, row.winnerSample)[1]) << row.name;
    }
    // These raw objects have no wrapper, so they are deleted by hand.
    gl->glDeleteFramebuffers(1, &msFbo);
    gl->glDeleteTextures(3, ms);
}

// --- program 10: translucent fragment lists ---

struct Fragment
{
    // Straight (not premultiplied) 8-bit colour, packed into one uint by pack.
    uint8_t rgba[4];
    // Smaller is nearer: both composeReference and the stable sorts below order by ascending
    // depth.
    float depth;
};

// Red goes in the low byte; for example {255, 0, 0, 128} gives 0x800000FF.
uint32_t pack(const uint8_t* c)
{
    return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16 | uint32_t(c[3]) << 24;
}

// The float's bit pattern, so the depth travels through an unsigned-integer texel without any
// conversion.
uint32_t bits(float f)
{
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Fragments in list order: at most 20, nearest first (stable), composed back to front with
// premultiplied colour, equal depths composed once. The output is the layers' colour divided
// by their joint coverage, with that coverage as alpha, so that blending it over the picture
// (alpha, 1 - alpha) gives exactly the layered result.
std::array<float, 4> composeReference(std::vector<Fragment> list)
{
    // The cap keeps the first 20 in list order, not the nearest 20, because it is applied before
    // sorting.
    if (list.size() > 20)
        list.resize(20);
    // The sort is stable, so fragments at equal depth keep their list order, and the
    // depth-equality skip below keeps the later one in the sorted list.
    std::stable_sort(list.begin(), list.end(), [](const Fragment& a, const Fragment& b) { return a.depth < b.depth; });
    auto unpack = [](const Fragment& f) {
        return std::array<float, 4> {f.rgba[0] / 255.f, f.rgba[1] / 255.f, f.rgba[2] / 255.f, f.rgba[3] / 255.f};
    };
    // Composition starts from the farthest fragment. The list must not be empty; the test gives
    // empty rows the clear value instead of calling this.
    const auto far = unpack(list.back());
    std::array<float, 3> premultiplied = {far[0] * far[3], far[1] * far[3], far[2] * far[3]};
    float transmittance = 1 - far[3];
    float last = list.back().depth;
    for (int i = int(list.size()) - 2; i >= 0; --i) {
        // A fragment within 1e-6 of the last composed depth is skipped. In "equal depths compose
        // once", yellow sorts before blue, blue is composed first, yellow is skipped, and the
        // result is pure blue (0, 0, 1, 1).
        if (std::abs(list[size_t(i)].depth - last) > 1e-6f) {
            const auto c = unpack(list[size_t(i)]);
            for (int k = 0; k < 3; ++k)
                premultiplied[size_t(k)] = c[size_t(k)] * c[3] + (1 - c[3]) * premultiplied[size_t(k)];
            transmittance *= 1 - c[3];
            last = list[size_t(i)].depth;
        }
    }
    // Continuing the same example: transmittance is 0.498^2 = 0.248, so coverage is 0.752 and the
    // output is (0.332, 0.668, 0, 0.752).
    const float coverage = 1 - transmittance;
    return {premultiplied[0] / coverage, premultiplied[1] / coverage, premultiplied[2] / coverage, coverage};
}

TEST_F(ProgramRender, TransparencyResolveComposesUpToTwentyFragmentsBackToFront)
{
    struct Row
    {
        const char* name;
        std::vector<Fragment> list; // in the order the resolve meets them
    };
    std::vector<Fragment> many;
    // Because 7 and 25 share no factor, (k * 7) % 25 takes each value from 0 to 24 once, so the 25
    // depths are distinct and the sort order is total; every alpha is at least 60.
    for (int k = 0; k < 25; ++k)
        many.push_back({{uint8_t(k * 10), uint8_t(255 - k * 10), uint8_t((k * 37) % 256), uint8_t(60 + k * 5)},
            0.9f - 0.011f * float((k * 7) % 25)});
    const std::vector<Row> rows = {
        {"empty list draws nothing", {}},
        {"near fragment over far fragment", {{{0, 255, 0, 128}, 0.3f}, {{255, 0, 0, 128}, 0.8f}}},
        {"far fragment met first", {{{255, 0, 0, 128}, 0.8f}, {{0, 255, 0, 128}, 0.3f}}},
        {"equal depths compose once", {{{255, 255, 0, 255}, 0.5f}, {{0, 0, 255, 255}, 0.5f}}},
        {"25 fragments: the first 20 only", many},
        {"three layers", {{{10, 20, 30, 200}, 0.2f}, {{200, 100, 50, 100}, 0.6f}, {{90, 180, 240, 255}, 0.4f}}},
    };
    // The 25-fragment row must tell 20 from 25.
    {
        // The uncapped composite below uses its own formula; the check only needs it to land more
        // than 0.01 away from the capped reference.
        const auto first20 = composeReference(many);
        std::vector<Fragment> sorted = many;
        std::stable_sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.depth < b.depth; });
        const std::vector<Fragment> all(sorted.begin(), sorted.end());
        float differs = 0;
        // Composing all 25 (no cap) for comparison.
        std::array<float, 4> c = {all.back().rgba[0] / 255.f, all.back().rgba[1] / 255.f, all.back().rgba[2] / 255.f,
            all.back().rgba[3] / 255.f};
        for (int i = int(all.size()) - 2; i >= 0; --i) {
            const float a = all[size_t(i)].rgba[3] / 255.f;
            for (int k = 0; k < 4; ++k)
                c[size_t(k)] = c[size_t(k)] * (1 - a) + all[size_t(i)].rgba[k] / 255.f * a;
        }
        for (int k = 0; k < 4; ++k)
            differs = std::max(differs, std::abs(c[size_t(k)] - first20[size_t(k)]));
        // If the two came out alike, the 25-fragment row could not catch a resolve that ignores
        // the cap, so the test stops here.
        ASSERT_GT(differs, 0.01f);
    }

    const int w = int(rows.size());
    // Lists are built the way the fragment programs build them: a new entry points to the
    // old head, so the list reads from the last entry written.
    std::vector<uint32_t> heads(size_t(w), 0u);
    // All-zero entry 0 is the terminator, so a head of 0 (row 0's empty list) means no fragments.
    std::vector<uint32_t> entries(4, 0u); // entry 0 ends every list
    for (int r = 0; r < w; ++r) {
        const auto& list = rows[size_t(r)].list;
        // The list is walked backwards, so the last entry written becomes the head and the resolve
        // meets the fragments in list order. For {A, B}, B is stored at index 1 pointing to 0,
        // then A at index 2 pointing to 1, and the head is 2.
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            // Each entry is four uints: next index, packed colour, depth bits and an unused zero,
            // which is one RGBA32UI texel.
            const uint32_t index = uint32_t(entries.size() / 4);
            entries.insert(entries.end(), {heads[size_t(r)], pack(it->rgba), bits(it->depth), 0u});
            heads[size_t(r)] = index;
        }
    }
    Texture head(GL_TEXTURE_2D);
    // One head index per row, in a one-texel-high integer texture.
    gl->glTextureStorage2D(head.id, 1, GL_R32UI, w, 1);
    gl->glTextureParameteri(head.id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl->glTextureParameteri(head.id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl->glTextureSubImage2D(head.id, 0, 0, 0, w, 1, GL_RED_INTEGER, GL_UNSIGNED_INT, heads.data());
    // The size is in bytes: four bytes per uint.
    Buffer listBuffer(entries.data(), GLsizeiptr(entries.size() * 4), GL_STATIC_DRAW);
    Texture list(GL_TEXTURE_BUFFER);
    // The buffer texture exposes entry k as texel k.
    gl->glTextureBuffer(list.id, GL_RGBA32UI, listBuffer.id);

    auto target = makeColorTarget(w, 1, {GL_RGBA32F});
    // The empty row must leave this clear value in place.
    bindAndClear(*target, {-1, -1, -1, -1});
    drawFragmentListResolve(program(shaderprograms::kTranslucencyResolve), head.id, list.id);

    for (int r = 0; r < w; ++r) {
        const auto got = readPixel(*target, 0, r, 0);
        // For the empty list, the resolve must leave the -1 clear colour untouched.
        const auto expected = rows[size_t(r)].list.empty() ? std::array<float, 4> {-1, -1, -1, -1}
                                                           : composeReference(rows[size_t(r)].list);
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(got[size_t(k)], expected[size_t(k)], 1e-5) << rows[size_t(r)].name << " channel " << k;
    }
}

// --- programs 0 and 15: surfaces ---

struct SurfaceCase
{
    // The display name used in failure messages.
    const char* name;
    // Program index into the table: 0 or 15.
    int program;
    // True selects the vertex normals, which point along +x; false selects the face normal of the
    // z = 0 square, which is +z.
    bool smooth;
    // Chooses kVertexColor, sent per vertex, over kMaterial, sent as a uniform.
    bool usingColor;
    // Turns on the clip plane through the origin with normal +x, which removes x <= 0.
    bool clipping;
};

// Adds a square drawn with known lighting inputs, and the CPU-side lighting that the drawn colours
// must match.
class SurfaceRender : public ProgramRender
{
protected:
    // Targets are 8x8 pixels, and positionOf maps pixel centres onto the [-1, 1] square.
    static constexpr int kSize = 8;
    static constexpr float kVertexColor[3] = {0.2f, 0.4f, 0.6f};
    static constexpr float kMaterial[3] = {1.0f, 0.5f, 0.25f};

    // Two triangles over the whole viewport at z = 0, vertex normals along +x so that
    // smooth and face shading differ.
    void drawSquare(VertexArray& vao, GLuint prog, const SurfaceCase& c, float opacity)
    {
        // The first triangle lies below the diagonal (j < i in pixels) and the second above it,
        // which matters for the primitive-id check.
        const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
        std::vector<float> v;
        for (const auto& p : corners)
            v.insert(v.end(), {p[0], p[1], 0.f, kVertexColor[0], kVertexColor[1], kVertexColor[2], 1.f, 0.f, 0.f});
        // Kept in the fixture so the buffer outlives the draw; each call replaces the previous
        // one.
        vbo = std::make_unique<Buffer>(v.data(), GLsizeiptr(v.size() * 4), GL_STATIC_DRAW);
        setAttributes(vao, *vbo, {{0, 3}, {1, 3}, {2, 3}}, 9);
        // Uniform locations: 1 is the light at (0, 0, 5) that litColor assumes; 2 holds the
        // coefficients 0.2, 0.7, 0.3 and exponent 40 used in litColor's formula; 5 is the id 7
        // expected in pos.w and pid.y; 8 is the base primitive id 10.
        gl->glProgramUniformMatrix4dv(prog, 0, 1, GL_FALSE, kIdentity);
        gl->glProgramUniform3d(prog, 1, 0.0, 0.0, 5.0);
        gl->glProgramUniform4f(prog, 2, 0.2f, 0.7f, 0.3f, 40.f);
        gl->glProgramUniform3f(prog, 3, kMaterial[0], kMaterial[1], kMaterial[2]);
        gl->glProgramUniform1i(prog, 4, c.usingColor);
        gl->glProgramUniform1ui(prog, 5, 7u);
        gl->glProgramUniform1f(prog, 6, opacity);
        gl->glProgramUniform1i(prog, 7, c.smooth);
        gl->glProgramUniform1i(prog, 8, 10);
        // Uniforms 9 and 10 give the clip plane's point and normal, and 11 switches clipping on.
        gl->glProgramUniform3d(prog, 9, 0.0, 0.0, 0.0);
        gl->glProgramUniform3d(prog, 10, 1.0, 0.0, 0.0);
        gl->glProgramUniform1i(prog, 11, c.clipping ? 1 : 0);
        gl->glUseProgram(prog);
        gl->glDrawArrays(GL_TRIANGLES, 0, 6);
        gl->glUseProgram(0);
    }

    // Position of a pixel centre on the square.
    static V3 positionOf(int i, int j) { return {(i + 0.5f) / kSize * 2 - 1, (j + 0.5f) / kSize * 2 - 1, 0.f}; }

    // Head light at (0, 0, 5), both faces lit.
    static std::array<float, 3> litColor(const SurfaceCase& c, int i, int j)
    {
        const V3 p = positionOf(i, j);
        const double lx = -p.x, ly = -p.y, lz = 5.0;
        const double len = std::sqrt(lx * lx + ly * ly + lz * lz);
        const double ln = c.smooth ? std::abs(lx / len) : std::abs(lz / len);
        const float* b = c.usingColor ? kVertexColor : kMaterial;
        std::array<float, 3> out;
        for (int k = 0; k < 3; ++k)
            out[size_t(k)] = float(b[k] * (0.2 + 0.7 * ln + 0.3 * std::pow(ln, 40.0)));
        return out;
    }

    // Owns the vertex buffer of the last square drawn.
    std::unique_ptr<Buffer> vbo;
};

// Out-of-class definitions for the constexpr arrays, which litColor uses by address when it picks
// b; this matters before C++17, where such members are not implicitly inline.
constexpr float SurfaceRender::kVertexColor[3];
constexpr float SurfaceRender::kMaterial[3];

TEST_F(SurfaceRender, LightingAndPickingOutputs)
{
    const std::vector<SurfaceCase> cases = {
        {"program 0, face normal, material colour", 0, false, false, false},
        {"program 0, vertex normals, vertex colour", 0, true, true, false},
        {"program 0, clipped", 0, false, false, true},
        {"program 15, face normal, vertex colour", 15, false, true, false},
        {"program 15, vertex normals, clipped", 15, true, false, true},
    };
    for (const SurfaceCase& c : cases) {
        // Three attachments: the lit colour, the position with the id in w, and the primitive id
        // with the id.
        auto target = makeColorTarget(kSize, kSize, {GL_RGBA32F, GL_RGBA32F, GL_RG32F});
        bindAndClear(*target, {-1, -1, -1, -1});
        VertexArray vao;
        drawSquare(vao, program(c.program), c, 1.f);

        // Below the diagonal lies the first triangle, above it the second; x <= 0 is
        // clipped away.
        for (const auto& px : std::vector<std::pair<int, int>> {{6, 1}, {1, 6}, {6, 4}, {2, 5}}) {
            const int i = px.first, j = px.second;
            const auto col = readPixel(*target, 0, i, j);
            const auto pos = readPixel(*target, 1, i, j);
            const auto pid = readPixel(*target, 2, i, j);
            const bool clipped = c.clipping && positionOf(i, j).x <= 0;
            const std::string where = std::string(c.name) + " at " + std::to_string(i) + "," + std::to_string(j);
            if (clipped) {
                // A clipped fragment writes nothing, so the clear value stays.
                EXPECT_EQ(col[3], -1.f) << where;
                EXPECT_EQ(pos[3], -1.f) << where;
                continue;
            }
            const auto lit = litColor(c, i, j);
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(col[size_t(k)], lit[size_t(k)], 1e-4) << where;
            // Opacity 1 gives alpha exactly 1.
            EXPECT_EQ(col[3], 1.f) << where;
            // The position attachment holds the interpolated pixel position, compared with a small
            // tolerance.
            EXPECT_TRUE(near3(pos.data(), positionOf(i, j), 1e-5f)) << where << " " << str(pos.data(), 4);
            EXPECT_EQ(pos[3], 7.f) << where;
            const float primitive = j < i ? 10.f : 11.f; // base id 10 plus the triangle index
            EXPECT_EQ(pid[0], primitive) << where;
            EXPECT_EQ(pid[1], 7.f) << where;
        }
    }
}

// Pass 1: a translucent surface appends one entry per pixel to the fragment lists, and the
// resolve gives back its colour; a list store that is full drops further fragments.
TEST_F(SurfaceRender, TranslucentSurfaceGoesThroughTheFragmentLists)
{
    // listEntries is the list store's size in 16-byte entries; expectedDrawn is how many pixels
    // the resolve must show.
    struct Row
    {
        const char* name;
        int listEntries;
        int expectedDrawn;
    };
    const std::vector<Row> rows = {
        {"room for every fragment", 256, kSize * kSize},
        {"a list store of ten entries", 10, 9}, // entry 0 is the end marker
    };
    // Program 0 with the face normal and the material colour; litColor gives its expected colour.
    const SurfaceCase c = {"program 0", 0, false, false, false};
    for (const Row& row : rows) {
        Texture head(GL_TEXTURE_2D);
        gl->glTextureStorage2D(head.id, 1, GL_R32UI, kSize, kSize);
        gl->glTextureParameteri(head.id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTextureParameteri(head.id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        const GLuint zero = 0;
        // Every pixel starts with head 0, the empty list.
        gl->glClearTexImage(head.id, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
        Buffer listBuffer(nullptr, GLsizeiptr(row.listEntries * 16));
        Texture list(GL_TEXTURE_BUFFER);
        gl->glTextureBuffer(list.id, GL_RGBA32UI, listBuffer.id);
        const GLuint one = 1;
        // The counter starts at 1, so entry 0 is never handed out and stays the end marker.
        Buffer counter(&one, 4);

        auto target = makeColorTarget(kSize, kSize, {GL_RGBA32F, GL_RGBA32F, GL_RG32F});
        bindAndClear(*target, {-1, -1, -1, -1});
        // With no draw buffer, this pass writes nothing to colour; the program's output reaches
        // only the lists.
        gl->glDrawBuffer(GL_NONE);
        gl->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, counter.id);
        // The head image is read and written while fragments link in; the list store is only
        // written.
        gl->glBindImageTexture(0, head.id, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
        gl->glBindImageTexture(1, list.id, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32UI);
        VertexArray vao;
        // Opacity 0.5 below 1 is what sends the surface down the fragment-list path.
        drawSquare(vao, program(0), c, 0.5f);
        // The image and atomic writes must finish before the counter is read and the resolve reads
        // the lists.
        gl->glMemoryBarrier(GL_ALL_BARRIER_BITS);
        gl->glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_R32UI);
        gl->glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA32UI);
        gl->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, 0);
        // Nothing reached the colour attachment in this pass.
        EXPECT_EQ(readPixel(*target, 0, 3, 3)[0], -1.f) << row.name;
        GLuint count = 0;
        gl->glGetNamedBufferSubData(counter.id, 0, 4, &count);
        // The count reaches 65 in both rows, so every fragment takes an index even when the store
        // is full; the drawn-pixel count is what shows the drop.
        EXPECT_EQ(count, GLuint(1 + kSize * kSize)) << row.name;

        auto resolved = makeColorTarget(kSize, kSize, {GL_RGBA32F});
        bindAndClear(*resolved, {-1, -1, -1, -1});
        drawFragmentListResolve(program(shaderprograms::kTranslucencyResolve), head.id, list.id);

        int drawn = 0;
        for (int j = 0; j < kSize; ++j)
            for (int i = 0; i < kSize; ++i) {
                const auto got = readPixel(*resolved, 0, i, j);
                if (got[3] == -1.f)
                    continue;
                ++drawn;
                const auto lit = litColor(c, i, j);
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(got[size_t(k)], std::min(lit[size_t(k)], 1.f), 0.5 / 255 + 1e-5) << row.name;
                // Opacity 0.5 comes back as the packed byte 128.
                EXPECT_NEAR(got[3], 128.f / 255.f, 1e-6) << row.name;
            }
        // With ten entries, only nine pixels may show, and every other pixel keeps -1.
        EXPECT_EQ(drawn, row.expectedDrawn) << row.name;
    }
}

// --- program 9: volume gradients ---

TEST_F(ProgramRender, GradientsEqualSobelOnTheInnerVoxels)
{
    // dims gives the voxel counts in x, y and z, and spacing the voxel size along each axis;
    // constant fills the volume with one value.
    struct Row
    {
        const char* name;
        int dims[3];
        float spacing[3];
        bool constant;
    };
    const std::vector<Row> rows = {
        {"ragged size, anisotropic", {20, 18, 7}, {1.f, 0.5f, 2.f}, false},
        {"one work group exactly", {16, 16, 4}, {0.8f, 0.8f, 1.5f}, false},
        {"constant volume has no direction", {17, 15, 5}, {1.f, 1.f, 1.f}, true},
    };
    for (const Row& row : rows) {
        const int nx = row.dims[0], ny = row.dims[1], nz = row.dims[2];
        // Voxels are stored x fastest, then y, then z, which matches the 3-D texture upload.
        std::vector<int16_t> v(size_t(nx * ny * nz));
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i)
                    v[size_t((k * ny + j) * nx + i)] =
                        row.constant ? int16_t(321) : int16_t((i * 7919 + j * 104729 + k * 1299709) % 2001 - 1000);
        auto at = [&](int i, int j, int k) { return double(v[size_t((k * ny + j) * nx + i)]); };

        Texture volume(GL_TEXTURE_3D), gradient(GL_TEXTURE_3D);
        gl->glTextureStorage3D(volume.id, 1, GL_R16I, nx, ny, nz);
        gl->glTextureSubImage3D(volume.id, 0, 0, 0, 0, nx, ny, nz, GL_RED_INTEGER, GL_SHORT, v.data());
        // An SNORM8 target, read back below as floats in [-1, 1].
        gl->glTextureStorage3D(gradient.id, 1, GL_RGBA8_SNORM, nx, ny, nz);
        const GLbyte sentinel[4] = {99, 99, 99, 99};
        // The sentinel byte reads back as 99/127, about 0.78, so a voxel the dispatch missed fails
        // either the direction check or the w == 0 check.
        gl->glClearTexImage(gradient.id, 0, GL_RGBA, GL_BYTE, sentinel);

        const GLuint prog = program(shaderprograms::kVolumeGradient);
        // The whole 3-D texture: a non-layered binding of a 3-D texture is one 2-D slice.
        gl->glBindImageTexture(0, volume.id, 0, GL_TRUE, 0, GL_READ_ONLY, GL_R16I);
        gl->glBindImageTexture(1, gradient.id, 0, GL_TRUE, 0, GL_WRITE_ONLY, GL_RGBA8_SNORM);
        // Uniform 0 is the spacing and uniform 1 the volume size.
        gl->glProgramUniform3f(prog, 0, row.spacing[0], row.spacing[1], row.spacing[2]);
        gl->glProgramUniform3ui(prog, 1, GLuint(nx), GLuint(ny), GLuint(nz));
        gl->glUseProgram(prog);
        // The dispatch the views make, from the work-group size the shader declares.
        GLint localSize[3] = {0, 0, 0};
        gl->glGetProgramiv(prog, GL_COMPUTE_WORK_GROUP_SIZE, localSize);
        const unsigned dims[3] = {unsigned(nx), unsigned(ny), unsigned(nz)};
        const auto groups = gradientpass::workGroups({localSize[0], localSize[1], localSize[2]}, dims);
        gl->glDispatchCompute(groups[0], groups[1], groups[2]);
        // Image writes must be visible before glGetTextureImage reads the texture.
        gl->glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_UPDATE_BARRIER_BIT);
        gl->glUseProgram(0);
        gl->glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_ONLY, GL_R16I);
        gl->glBindImageTexture(1, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA8_SNORM);

        std::vector<float> g(size_t(nx * ny * nz * 4));
        gl->glGetTextureImage(gradient.id, 0, GL_RGBA, GL_FLOAT, GLsizei(g.size() * 4), g.data());

        // The Sobel kernel uses the difference -1, 0, +1 along the derivative axis and the weights
        // 1, 2, 1 along the other two.
        const double w[3] = {1, 2, 1};
        int checked = 0, bad = 0;
        // Only inner voxels are checked; border voxels have no full 3x3x3 neighbourhood.
        for (int z = 1; z < nz - 1; ++z)
            for (int y = 1; y < ny - 1; ++y)
                for (int x = 1; x < nx - 1; ++x) {
                    double s[3] = {0, 0, 0};
                    for (int k = 0; k < 3; ++k)
                        for (int j = 0; j < 3; ++j)
                            for (int i = 0; i < 3; ++i) {
                                const double val = at(x - 1 + i, y - 1 + j, z - 1 + k);
                                s[0] += (i - 1) * w[j] * w[k] * val;
                                s[1] += (j - 1) * w[i] * w[k] * val;
                                s[2] += (k - 1) * w[i] * w[j] * val;
                            }
                    for (int a = 0; a < 3; ++a)
                        s[a] /= 2.0 * row.spacing[a];
                    const double len = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
                    const float* got = &g[size_t(((z * ny + y) * nx + x) * 4)];
                    ++checked;
                    for (int a = 0; a < 3; ++a) {
                        // A constant volume has a zero sum and so expects the zero vector.
                        const double expected = len > 0 ? s[a] / len : 0.0;
                        // The tolerance is one SNORM8 step plus a little slack.
                        if (std::abs(got[a] - expected) > 1.0 / 127 + 1e-4)
                            ++bad;
                    }
                    // w must be 0, which also catches the sentinel.
                    if (got[3] != 0.f)
                        ++bad;
                }
        // For 20x18x7 this is 18 * 16 * 5 = 1440 voxels.
        EXPECT_EQ(checked, (nx - 2) * (ny - 2) * (nz - 2)) << row.name;
        EXPECT_EQ(bad, 0) << row.name;
    }
}

// --- program 6: mesh cut by a plane ---

TEST_F(ProgramRender, CutOfOneTriangleWithThePlane)
{
    // The cut vertices in the order the edges (0-1, 1-2, 2-0) produce them.
    struct Row
    {
        // op is a point on the plane and np its normal; strip lists the expected cut vertices.
        const char* name;
        V3 tri[3];
        V3 op, np;
        std::vector<V3> strip;
    };
    // A "plane x = 0" trace: edge 0-1 crosses at (0, 0, 0); edge 1-2 stays at x > 0; edge 2-0
    // crosses a third of the way from (0.5, 3) to (-1, 0), at (0, 2, 0). An edge lying in the
    // plane adds nothing itself; its ends come from the other two edges.
    const std::vector<Row> rows = {
        {"crossing", {{0, 0, -1}, {2, 0, 1}, {0, 2, 1}}, {0, 0, 0}, {0, 0, 1}, {{1, 0, 0}, {0, 1, 0}}},
        {"plane off the origin", {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}}, {0, 0, 0.25f}, {0, 0, 1},
            {{0.25f, 0, 0.25f}, {0, 0.25f, 0.25f}}},
        {"one vertex on the plane is met twice", {{0, 0, 0}, {1, 0, 1}, {0, 1, 1}}, {0, 0, 0}, {0, 0, 1},
            {{0, 0, 0}, {0, 0, 0}}},
        {"an edge in the plane comes from the other two edges", {{0, 0, 0}, {1, 0, 0}, {0, 1, 1}}, {0, 0, 0}, {0, 0, 1},
            {{1, 0, 0}, {0, 0, 0}}},
        {"beside the plane", {{0, 0, 1}, {1, 0, 1}, {0, 1, 2}}, {0, 0, 0}, {0, 0, 1}, {}},
        {"plane x = 0", {{-1, 0, 0}, {1, 0, 0}, {0.5f, 3, 0}}, {0, 0, 0}, {1, 0, 0}, {{0, 0, 0}, {0, 2, 0}}},
        {"apex on the plane: a crossing and the apex twice", {{-1, 0, 0}, {1, 0, 0}, {0, 3, 0}}, {0, 0, 0}, {1, 0, 0},
            {{0, 0, 0}, {0, 3, 0}, {0, 3, 0}}},
    };
    const GLuint prog = program(6);
    for (const Row& row : rows) {
        std::vector<float> v;
        for (const V3& p : row.tri)
            v.insert(v.end(), {p.x, p.y, p.z, 1, 0, 0, 0, 0, 1});
        Buffer vbo(v.data(), GLsizeiptr(v.size() * 4), GL_STATIC_DRAW);
        VertexArray vao;
        setAttributes(vao, vbo, {{0, 3}, {1, 3}, {2, 3}}, 9);
        const GLuint zero = 0;
        // The program counts every cut vertex it emits in this atomic counter, which starts at
        // zero.
        Buffer counter(&zero, 4);
        gl->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, counter.id);
        gl->glProgramUniformMatrix4dv(prog, 0, 1, GL_FALSE, kIdentity);
        gl->glProgramUniform3d(prog, 1, row.op.x, row.op.y, row.op.z);
        gl->glProgramUniform3d(prog, 2, row.np.x, row.np.y, row.np.z);
        GLuint lines = 0;
        // Up to four lines of two vertices, with three captured floats per vertex.
        const std::vector<float> out = capture(prog, GL_LINES, GL_TRIANGLES, 3, 4 * 2 * 3, &lines);
        gl->glBindBufferBase(GL_ATOMIC_COUNTER_BUFFER, 0, 0);
        GLuint count = 0;
        gl->glGetNamedBufferSubData(counter.id, 0, 4, &count);
        EXPECT_EQ(count, GLuint(row.strip.size())) << row.name;
        // n strip vertices make n - 1 lines, and an empty strip makes none.
        ASSERT_EQ(lines, row.strip.empty() ? 0u : GLuint(row.strip.size() - 1)) << row.name;
        // A strip of n vertices is captured as n - 1 lines of two vertices each.
        for (GLuint l = 0; l < lines; ++l)
            for (int end = 0; end < 2; ++end) {
                // Line l's two ends are strip vertices l and l + 1, so each interior strip vertex
                // is checked twice.
                const float* got = &out[size_t((l * 2 + GLuint(end)) * 3)];
                EXPECT_TRUE(near3(got, row.strip[l + GLuint(end)], 1e-6f))
                    << row.name << ": line " << l << " end " << end << " " << str(got, 3);
            }
    }
}

// --- program 11: one step of the deformable surface ---

TEST_F(ProgramRender, DeformableSurfaceStepOnAFlatFan)
{
    // Vertex 0 with six neighbours on the unit circle in z = 0 (counter-clockwise, so the
    // fan normal is +z); the ring vertices have no neighbour lists.
    struct Row
    {
        // centre is vertex 0's start position, intensity fills the whole volume, and flag goes to
        // uniform 7.
        const char* name;
        V3 centre;
        short intensity;
        int flag[2];
        V3 expected;
    };
    // Window (t2, t98, t, tm) = (0, 0, 100, 200), bt = 0.5: a uniform intensity I gives
    // Imin = clamp(I), Imax = max(100, I) within [0, 200], t1 = Imax / 2 and
    // f3 = 2 (Imin - t1) / Imax; the step along the normal is 0.05 f3 l.
    const double lOff = [] {
        double s = 0;
        for (int k = 0; k < 6; ++k)
            s += std::hypot(std::cos(k * kPi / 3) - 0.1, std::sin(k * kPi / 3));
        return s / 6;
    }();
    // rUp is 2.6 and f2Up about 0.9955, so the raised vertex is expected near z = 0.0009.
    const double rUp = 1.04 / (0.4 + 1e-9);
    const double f2Up = 1.0 / (1.0 + std::exp(rUp - 8.0));
    const std::vector<Row> rows = {
        {"bright voxels push outwards", {0, 0, 0}, 150, {0, 0}, {0, 0, 0.05f}},
        {"dark voxels pull inwards", {0, 0, 0}, 20, {0, 0}, {0, 0, -0.03f}},
        {"at the threshold nothing moves", {0, 0, 0}, 50, {0, 0}, {0, 0, 0}},
        {"an outlier reverses the push", {0, 0, 0}, 150, {1, 100}, {0, 0, -0.05f}},
        {"outlier test below its value", {0, 0, 0}, 150, {1, 200}, {0, 0, 0.05f}},
        {"off-centre vertex is smoothed halfway", {0.1f, 0, 0}, 50, {0, 0}, {0.05f, 0, 0}},
        {"raised vertex is pulled back by curvature", {0, 0, 0.2f}, 50, {0, 0}, {0, 0, float(0.2 - 0.2 * f2Up)}},
        {"off-centre and bright", {0.1f, 0, 0}, 150, {0, 0}, {0.05f, 0, float(0.05 * lOff)}},
    };
    const GLuint prog = program(11);
    for (const Row& row : rows) {
        // Vertex 0 comes first, then the ring at 60-degree steps, counter-clockwise.
        std::vector<V3> pos = {row.centre};
        for (int k = 0; k < 6; ++k)
            pos.push_back({float(std::cos(k * kPi / 3)), float(std::sin(k * kPi / 3)), 0.f});
        std::vector<float> vertexData;
        for (size_t i = 0; i < pos.size(); ++i)
            vertexData.insert(vertexData.end(), {pos[i].x, pos[i].y, pos[i].z, 0.3f, 0.6f, float(i) / 10, 0, 0, 1});
        // Six neighbour slots per vertex, with -1 for an unused slot; only vertex 0's slots are
        // filled, with 1 to 6.
        std::vector<int32_t> neighbours(7 * 6, -1);
        for (int k = 0; k < 6; ++k)
            neighbours[size_t(k)] = k + 1;

        Buffer vbo(vertexData.data(), GLsizeiptr(vertexData.size() * 4), GL_STATIC_DRAW);
        VertexArray vao;
        setAttributes(vao, vbo, {{0, 3}, {1, 3}, {2, 3}}, 9);
        Buffer nbBuffer(neighbours.data(), GLsizeiptr(neighbours.size() * 4), GL_STATIC_DRAW);
        Texture nb(GL_TEXTURE_BUFFER), va(GL_TEXTURE_BUFFER), volume(GL_TEXTURE_3D);
        gl->glTextureBuffer(nb.id, GL_R32I, nbBuffer.id);
        // Seen as RGB32F, each nine-float vertex is three texels, and vertex i's position is texel
        // 3i.
        gl->glTextureBuffer(va.id, GL_RGB32F, vbo.id);
        // A uniform 4x4x4 volume with nearest filtering and edge clamping gives the same intensity
        // wherever it is sampled.
        std::vector<int16_t> voxels(64, row.intensity);
        gl->glTextureStorage3D(volume.id, 1, GL_R16I, 4, 4, 4);
        gl->glTextureSubImage3D(volume.id, 0, 0, 0, 0, 4, 4, 4, GL_RED_INTEGER, GL_SHORT, voxels.data());
        gl->glTextureParameteri(volume.id, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTextureParameteri(volume.id, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        for (GLenum wrap : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
            gl->glTextureParameteri(volume.id, wrap, GL_CLAMP_TO_EDGE);
        gl->glBindTextureUnit(0, nb.id);
        gl->glBindTextureUnit(1, volume.id);
        gl->glBindTextureUnit(3, va.id);

        gl->glProgramUniform3f(prog, 0, 0.f, 0.f, 0.f);
        gl->glProgramUniform3f(prog, 1, -2.f, -2.f, -2.f);
        gl->glProgramUniform3f(prog, 2, 1.f, 1.f, 1.f);
        gl->glProgramUniform3ui(prog, 3, 4u, 4u, 4u);
        // Uniform 4 is the window (0, 0, 100, 200) from the comment above.
        gl->glProgramUniform4i(prog, 4, 0, 0, 100, 200);
        gl->glProgramUniform2i(prog, 7, row.flag[0], row.flag[1]);
        // Seven points of nine captured floats each, in vertex order.
        const std::vector<float> out = capture(prog, GL_POINTS, GL_POINTS, 7, 7 * 9);
        for (GLuint unit : {0u, 1u, 3u})
            gl->glBindTextureUnit(unit, 0);

        EXPECT_TRUE(near3(&out[0], row.expected, 2e-6f)) << row.name << ": " << str(&out[0], 3);
        // Vertex 0's colour must come out as (0.3, 0.6, 0) exactly.
        EXPECT_TRUE(near3(&out[3], {0.3f, 0.6f, 0.f}, 0)) << row.name; // colour passes through
        EXPECT_TRUE(near3(&out[6], {0, 0, 1}, 1e-6f)) << row.name << ": normal " << str(&out[6], 3);
        for (int i = 1; i < 7; ++i) {
            // The ring vertices have no neighbour lists, and they must come back bit for bit.
            EXPECT_TRUE(near3(&out[size_t(i * 9)], pos[size_t(i)], 0)) << row.name << ": ring vertex " << i;
            EXPECT_TRUE(near3(&out[size_t(i * 9 + 6)], {0, 0, 1}, 0)) << row.name << ": ring normal " << i;
        }
    }
}

// --- program 12: point clouds ---

TEST_F(ProgramRender, PointCloudInASliceKeepsOnlyPointsNearThePlane)
{
    struct Row
    {
        const char* name;
        // Uniform 10; it is 0 for the 3-D view.
        int isSlice;
        // A point is kept only when its distance from the plane is strictly below this value, as
        // the first row shows.
        float dist;
        bool leftDrawn, rightDrawn;
    };
    // Left point 0.5 from the plane z = 0, right point 0.25.
    const std::vector<Row> rows = {
        {"exactly at dist is dropped", 1, 0.5f, false, true},
        {"within dist", 1, 0.75f, true, true},
        {"closer than both", 1, 0.1f, false, false},
        {"3-D view ignores the plane", 0, 0.1f, true, true},
    };
    // The "sphere" is a square of half-size 0.4 facing +z.
    const float sq[6][2] = {{-.4f, -.4f}, {.4f, -.4f}, {.4f, .4f}, {-.4f, -.4f}, {.4f, .4f}, {-.4f, .4f}};
    // Six floats per vertex: position, then normal +z.
    std::vector<float> mesh;
    for (const auto& p : sq)
        mesh.insert(mesh.end(), {p[0], p[1], 0.f, 0.f, 0.f, 1.f});
    Buffer vbo(mesh.data(), GLsizeiptr(mesh.size() * 4), GL_STATIC_DRAW);
    // Each instance reads two RGB32F texels from the point texture, its centre and then its
    // colour.
    const float points[12] = {-0.5f, 0, 0.5f, 1, 0, 0, /* */ 0.5f, 0, 0.25f, 0, 1, 0};
    Buffer pointBuffer(points, sizeof points, GL_STATIC_DRAW);
    Texture pointTex(GL_TEXTURE_BUFFER);
    gl->glTextureBuffer(pointTex.id, GL_RGB32F, pointBuffer.id);
    const GLuint prog = program(12);
    for (const Row& row : rows) {
        VertexArray vao;
        gl->glVertexArrayVertexBuffer(vao.id, 0, vbo.id, 0, 24);
        // Only attributes 0 and 2 are fed; the colour comes from the point texture.
        for (GLuint a : {0u, 2u}) {
            gl->glEnableVertexArrayAttrib(vao.id, a);
            gl->glVertexArrayAttribFormat(vao.id, a, 3, GL_FLOAT, GL_FALSE, a == 0 ? 0 : 12);
            gl->glVertexArrayAttribBinding(vao.id, a, 0);
        }
        gl->glBindVertexArray(vao.id);
        gl->glBindTextureUnit(0, pointTex.id);
        gl->glProgramUniformMatrix4dv(prog, 0, 1, GL_FALSE, kIdentity);
        gl->glProgramUniform1i(prog, 7, 2);
        gl->glProgramUniform3d(prog, 1, 0, 0, 5);
        gl->glProgramUniform3f(prog, 2, 1, 1, 1);
        gl->glProgramUniform4f(prog, 3, 0.2f, 0.7f, 0.3f, 40.f);
        gl->glProgramUniform1i(prog, 4, 1);
        // Uniform 5 is the id 42 expected in pos.w and pid.y; 8 and 9 are the slice plane z = 0;
        // 10 and 11 are the slice flag and the distance.
        gl->glProgramUniform1ui(prog, 5, 42u);
        gl->glProgramUniform3d(prog, 8, 0, 0, 0);
        gl->glProgramUniform3d(prog, 9, 0, 0, 1);
        gl->glProgramUniform1i(prog, 10, row.isSlice);
        gl->glProgramUniform1f(prog, 11, row.dist);

        auto target = makeColorTarget(16, 16, {GL_RGBA32F, GL_RGBA32F, GL_RG32F});
        bindAndClear(*target, {-1, -1, -1, -1});
        gl->glUseProgram(prog);
        // Two instances, one per point, each drawing the six-vertex square.
        gl->glDrawArraysInstanced(GL_TRIANGLES, 0, 6, 2);
        gl->glUseProgram(0);
        gl->glBindTextureUnit(0, 0);

        // Pixel centres at x = -0.5625 (left point) and 0.4375 (right point), y near 0.
        const struct
        {
            // Pixel 3 of 16 is at x = -0.5625, inside the left square's [-0.9, -0.1]; row 8 is at
            // y = 0.0625.
            int px;
            bool drawn;
            float instance;
            V3 centre;
            V3 color;
        } probes[2] = {{3, row.leftDrawn, 0.f, {-0.5f, 0, 0.5f}, {1, 0, 0}},
            {11, row.rightDrawn, 1.f, {0.5f, 0, 0.25f}, {0, 1, 0}}};
        for (const auto& p : probes) {
            const auto col = readPixel(*target, 0, p.px, 8);
            const auto pos = readPixel(*target, 1, p.px, 8);
            const auto pid = readPixel(*target, 2, p.px, 8);
            const std::string where = std::string(row.name) + " instance " + std::to_string(int(p.instance));
            if (!p.drawn) {
                EXPECT_EQ(pos[3], -1.f) << where;
                continue;
            }
            // The position attachment holds the point's centre exactly, not the pixel's own
            // position.
            EXPECT_TRUE(near3(pos.data(), p.centre, 0)) << where << " " << str(pos.data(), 4);
            EXPECT_EQ(pos[3], 42.f) << where;
            EXPECT_EQ(pid[0], p.instance) << where;
            EXPECT_EQ(pid[1], 42.f) << where;
            // The point's own colour, lit: zero channels stay zero, the lit one is bright.
            EXPECT_GT(col[0] + col[1], 0.5f) << where;
            // The channel that is zero in the point's colour must stay exactly zero after
            // lighting.
            EXPECT_EQ(p.color.x == 0 ? col[0] : col[1], 0.f) << where;
        }
    }
}

// --- program 13: polylines ---

TEST_F(ProgramRender, PolylineSegmentWithItsAxesAtBothEnds)
{
    // The stock fragment stage has no output to capture; build the same vertex and geometry
    // stages with the geometry outputs captured instead.
    QString log;
    // Capturing fPosition and fColor gives six floats per vertex.
    auto prog = buildProgram({{QOpenGLShader::Vertex, resourceSource("polyline_VertexShader")},
                                 {QOpenGLShader::Geometry, resourceSource("polyline_GeomShader")}},
        {"fPosition", "fColor"}, &log);
    ASSERT_TRUE(prog) << log.toStdString();
    // The stock program must still link, even though the test draws with its own build.
    ASSERT_TRUE(table->program(13)->isLinked());

    // Segment along x; local z = +y, local y = +z, so local x = cross(y, z) = -x.
    const float v[18] = {0, 0, 0, 0, 1, 0, 0, 0, 1, /* */ 2, 0, 0, 0, 1, 0, 0, 0, 1};
    Buffer vbo(v, sizeof v, GL_STATIC_DRAW);
    VertexArray vao;
    setAttributes(vao, vbo, {{0, 3}, {1, 3}, {2, 3}}, 9);
    struct Row
    {
        const char* name;
        bool normalOn, poseOn;
    };
    // material goes to uniform 1; red, green and blue are the colours expected on the pose and
    // normal lines.
    const V3 material = {0.5f, 0.5f, 0.5f}, blue = {0, 0, 1}, green = {0, 1, 0}, red = {1, 0, 0};
    for (const Row& row : std::vector<Row> {{"segment only", false, false}, {"with normals", true, false},
             {"with pose axes", false, true}, {"everything", true, true}}) {
        const GLuint id = prog->programId();
        gl->glProgramUniformMatrix4dv(id, 0, 1, GL_FALSE, kIdentity);
        gl->glProgramUniform3f(id, 1, material.x, material.y, material.z);
        gl->glProgramUniform1i(id, 2, row.normalOn);
        gl->glProgramUniform1i(id, 3, row.poseOn);
        // Uniform 6 sets the lengths of the red, green and blue lines: 0.3, 0.2 and 0.1.
        gl->glProgramUniform3f(id, 6, 0.3f, 0.2f, 0.1f);
        GLuint lines = 0;
        // 84 floats hold seven lines of 12 floats, the most any row makes: one segment, two
        // normals and four pose axes.
        const std::vector<float> out = capture(id, GL_LINES, GL_LINES, 2, 14 * 6, &lines);

        // Expected lines as (from, to, colour).
        std::vector<std::array<V3, 3>> expected = {{{{0, 0, 0}, {2, 0, 0}, material}}};
        for (float x : {0.f, 2.f}) {
            if (row.normalOn)
                expected.push_back({{{x, 0, 0}, {x, 0.1f, 0}, blue}});
            if (row.poseOn) {
                expected.push_back({{{x, 0, 0}, {x, 0, 0.2f}, green}});
                expected.push_back({{{x, 0, 0}, {x - 0.3f, 0, 0}, red}});
            }
        }
        ASSERT_EQ(lines, GLuint(expected.size())) << row.name;
        // Lines may come in any order; each expected line can be matched only once.
        std::vector<bool> found(expected.size(), false);
        for (GLuint l = 0; l < lines; ++l) {
            // A captured line is 12 floats: position and colour of the first end, then of the
            // second.
            const float* a = &out[size_t(l * 12)];
            const float* b = a + 6;
            for (size_t e = 0; e < expected.size(); ++e)
                if (!found[e] && near3(a, expected[e][0], 1e-6f) && near3(b, expected[e][1], 1e-6f) &&
                    near3(a + 3, expected[e][2], 0) && near3(b + 3, expected[e][2], 0))
                    found[e] = true;
        }
        for (size_t e = 0; e < expected.size(); ++e)
            EXPECT_TRUE(found[e]) << row.name << ": line " << e;
    }
}

// --- program 5: text ---

TEST_F(ProgramRender, TextTakesItsAlphaFromTheGlyph)
{
    Texture glyph(GL_TEXTURE_2D);
    // Three coverage bytes, one per output pixel.
    const uint8_t coverage[3] = {255, 128, 0};
    gl->glTextureStorage2D(glyph.id, 1, GL_R8, 3, 1);
    gl->glTextureSubImage2D(glyph.id, 0, 0, 0, 3, 1, GL_RED, GL_UNSIGNED_BYTE, coverage);
    // Each pixel centre falls on a texel centre, so linear filtering returns each texel exactly.
    gl->glTextureParameteri(glyph.id, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTextureParameteri(glyph.id, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // One quad over the viewport: position in NDC, texture (0, 0) top left to (1, 1).
    const float quad[16] = {-1, 1, 0, 0, -1, -1, 0, 1, 1, 1, 1, 0, 1, -1, 1, 1};
    Buffer vbo(quad, sizeof quad, GL_STATIC_DRAW);
    VertexArray vao;
    // Attribute 0 is the 2-D position and attribute 1 the texture coordinate, with four floats per
    // vertex.
    setAttributes(vao, vbo, {{0, 2}, {1, 2}}, 4);
    const GLuint prog = program(5);
    // The RGB of uniform 0 passes through, while its alpha 0.5 is scaled by the glyph coverage.
    gl->glProgramUniform4f(prog, 0, 0.2f, 0.4f, 0.6f, 0.5f);
    auto target = makeColorTarget(3, 1, {GL_RGBA32F});
    bindAndClear(*target, {-1, -1, -1, -1});
    gl->glBindTextureUnit(0, glyph.id);
    gl->glUseProgram(prog);
    gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl->glUseProgram(0);
    gl->glBindTextureUnit(0, 0);
    for (int x = 0; x < 3; ++x) {
        const auto c = readPixel(*target, 0, x, 0);
        EXPECT_NEAR(c[0], 0.2f, 1e-6);
        EXPECT_NEAR(c[1], 0.4f, 1e-6);
        EXPECT_NEAR(c[2], 0.6f, 1e-6);
        // Alpha is 0.5 times the 8-bit coverage, which allows a looser tolerance.
        EXPECT_NEAR(c[3], 0.5f * coverage[x] / 255.f, 1e-3) << x;
    }
}

// --- the label colour rule shared by the label-colouring programs ---

TEST_F(ProgramRender, LabelColoursOutsideTheTableShowTheFixedColour)
{
    QString log;
    // The stage below supplies labelColorEntry over the buffer at binding 1 and only declares
    // labelColorOf, so the link succeeds only if the labelColor source defines it.
    auto prog = buildProgram({{QOpenGLShader::Fragment, QStringLiteral(R"(#version 450
layout(std430, binding = 1) buffer labelColorTable { vec4 labelColor[]; };
vec4 labelColorEntry(int index) { return labelColor[index]; }
vec3 labelColorOf(int label);
layout(location = 0) uniform int labels[10];
layout(location = 0) out vec4 color;
void main() { color = vec4(labelColorOf(labels[int(gl_FragCoord.x)]), 1.0); })")},
                                 {QOpenGLShader::Fragment, resourceSource("labelColor")}},
        {}, &log);
    ASSERT_TRUE(prog) << log.toStdString();

    // A table of distinct colours, and a guard entry past its end that must never show.
    std::vector<float> table;
    // Each entry is distinct, so a wrong index shows up as a wrong colour.
    for (int i = 0; i < labelcolors::kCount; ++i)
        table.insert(table.end(), {float(i) / labelcolors::kCount, float(i % 7) / 7.f, 0.25f, 0.f});
    table.insert(table.end(), {0.f, 0.f, 0.f, 0.f});
    Buffer ssbo(table.data(), GLsizeiptr(table.size() * 4), GL_STATIC_DRAW);
    gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, ssbo.id);

    // The labels test negative values, the bottom of the table, values around 1200, and a large
    // value; pixel x uses labels[x].
    const int labels[10] = {-3, 0, 1, 2, 13, 600, 1199, 1200, 1201, 32767};
    gl->glProgramUniform1iv(prog->programId(), 0, 10, labels);
    auto target = makeColorTarget(10, 1, {GL_RGBA32F});
    bindAndClear(*target, {-1, -1, -1, -1});
    prog->bind();
    drawFullScreenQuad();
    prog->release();
    gl->glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, 0);

    for (int x = 0; x < 10; ++x) {
        const auto got = readPixel(*target, 0, x, 0);
        // A negative entry index means the label is out of range and expects kOutOfRange;
        // otherwise the pixel must show that table entry exactly.
        const int entry = labelcolors::entryIndex(labels[x]);
        const float* expected = entry < 0 ? labelcolors::kOutOfRange : &table[size_t(entry * 4)];
        // Only RGB is compared, because the shader always writes alpha 1.
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(got[size_t(k)], expected[k]) << "label " << labels[x];
    }
}

} // namespace
