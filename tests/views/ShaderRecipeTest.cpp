// The shader-program table as data, without a GL context: which sources each program is
// built from, where they are found, and the log lines of a failed build.
#include "views/ShaderProgramTable.h"

#include "support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

using shaderprograms::Stage;

namespace {
// Programs whose sources are not written yet (none now).
const std::set<int> kNotYetWritten = {};

bool resourceExists(const char* name)
{
    return QFile::exists(shaderprograms::sourcePath(QStringLiteral(":/"), QLatin1String(name)));
}
} // namespace

TEST(ShaderRecipes, PathsAndLogLines)
{
    EXPECT_EQ(shaderprograms::sourcePath(QStringLiteral(":/"), QStringLiteral("vertexShader")),
        QStringLiteral(":/shaders/vertexShader.glsl"));
    EXPECT_EQ(shaderprograms::sourcePath(QStringLiteral("copy/"), QStringLiteral("OIT")),
        QStringLiteral("copy/shaders/OIT.glsl"));
    EXPECT_EQ(shaderprograms::failureLine(0, QStringLiteral("0:1(1): error")),
        QStringLiteral("In GLContextWnd shader 0: 0:1(1): error"));
    EXPECT_EQ(shaderprograms::failureLine(12, QString()), QStringLiteral("In GLContextWnd shader 12: "));
    // A log that itself holds "%1" stays as it is.
    EXPECT_EQ(shaderprograms::relinkFailureLine(6, QStringLiteral("%1 unknown")),
        QStringLiteral("In GLContextWnd shader 6 relink: %1 unknown"));
}

TEST(ShaderRecipes, SourcesOfTheWrittenProgramsAreInTheResources)
{
    const auto& all = shaderprograms::recipes();
    ASSERT_EQ(int(all.size()), shaderprograms::kProgramCount);
    std::set<std::string> used;
    for (int index = 0; index < int(all.size()); ++index) {
        const auto& r = all[size_t(index)];
        ASSERT_FALSE(r.sources.empty()) << index;
        for (const auto& s : r.sources)
            used.insert(s.name);
        if (kNotYetWritten.count(index)) {
            // Their own first source is absent, so the build stops there.
            EXPECT_FALSE(resourceExists(r.sources.front().name)) << index;
            continue;
        }
        for (const auto& s : r.sources) {
            EXPECT_TRUE(resourceExists(s.name)) << index << " " << s.name;
            QFile f(shaderprograms::sourcePath(QStringLiteral(":/"), QLatin1String(s.name)));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << s.name;
            EXPECT_TRUE(f.readLine().startsWith("#version 450")) << s.name;
        }
    }
    // The 2-D image view builds its own image program from these two (with the text shaders).
    used.insert("imageViewVertexShader");
    used.insert("imageViewFragShader");
    // The brain stripper links its update program from this one and the surface rule.
    used.insert("stripperUpdate");
    // No stray file: every resource is a source of some program.
    for (const QString& f : QDir(QStringLiteral(":/shaders")).entryList(QDir::Files)) {
        ASSERT_TRUE(f.endsWith(QStringLiteral(".glsl"))) << f.toStdString();
        EXPECT_TRUE(used.count(f.chopped(5).toStdString())) << f.toStdString();
    }
}

TEST(ShaderRecipes, StagesBorrowedShadersAndFeedback)
{
    const auto& all = shaderprograms::recipes();
    // Program 8 reuses the fragment shader of program 0 and the vertex shader of program 4.
    ASSERT_EQ(all[8].borrowed.size(), 2u);
    const Stage borrowedStages[2] = {Stage::Fragment, Stage::Vertex};
    for (size_t i = 0; i < 2; ++i) {
        const auto b = all[8].borrowed[i];
        ASSERT_LT(b.program, 8);
        ASSERT_TRUE(all[size_t(b.program)].borrowed.empty());
        EXPECT_EQ(all[size_t(b.program)].sources[size_t(b.position)].stage, borrowedStages[i]);
    }
    EXPECT_EQ(std::string(all[0].sources[1].name), "fragShader");
    EXPECT_EQ(std::string(all[4].sources[0].name), "annotationVertex");

    // Full-screen passes have a fragment shader only; the gradient pass is compute only.
    for (int index : {3, 7, 10, 14})
        for (const auto& s : all[size_t(index)].sources)
            EXPECT_EQ(s.stage, Stage::Fragment) << index;
    ASSERT_EQ(all[9].sources.size(), 1u);
    EXPECT_EQ(all[9].sources[0].stage, Stage::Compute);

    for (int index = 0; index < 16; ++index) {
        std::vector<std::string> names(
            all[size_t(index)].feedbackVaryings.begin(), all[size_t(index)].feedbackVaryings.end());
        if (index == 6)
            EXPECT_EQ(names, std::vector<std::string>({"fragPosition"}));
        else if (index == 11)
            EXPECT_EQ(names, std::vector<std::string>({"newPos", "newColor", "newNormal"}));
        else
            EXPECT_TRUE(names.empty()) << index;
    }
}

TEST(ShaderRecipes, ShaderContents)
{
    EXPECT_EQ(
        ShaderProgramTable::getShaderContents(QStringLiteral("no/such/file.glsl"), false), QStringLiteral("wrong"));
    {
        std::ofstream out("latin1.glsl", std::ios::binary);
        out << "// caf\xe9\n";
    }
    EXPECT_EQ(ShaderProgramTable::getShaderContents(QStringLiteral("latin1.glsl"), false),
        QStringLiteral("// caf") + QChar(0xe9) + QStringLiteral("\n"));

    // Enciphered sources go through the installed decoder only.
    EXPECT_EQ(ShaderProgramTable::getShaderContents(QStringLiteral("latin1.glsl"), true), QStringLiteral("wrong"));
    QString asked;
    ShaderProgramTable::setDecoder([&asked](const QString& path) {
        asked = path;
        return QStringLiteral("decoded");
    });
    EXPECT_EQ(
        ShaderProgramTable::getShaderContents(QStringLiteral(":/shaders/OIT.glsl"), true), QStringLiteral("decoded"));
    EXPECT_EQ(asked, QStringLiteral(":/shaders/OIT.glsl"));
    ShaderProgramTable::setDecoder(nullptr);
}

TEST(ShaderRecipes, EmptyTableHandsOutNothing)
{
    ShaderProgramTable table;
    EXPECT_TRUE(table.isEmpty());
    for (int index : {-1, 0, 7, 15, 16}) {
        EXPECT_EQ(table.program(index), nullptr) << index;
        EXPECT_EQ(table.programId(index), 0u) << index;
    }
}
