// The datagram parser and the query reply, for a 6-DoF robot unless a row says otherwise.
#include "ControlMessage.h"
#include "support/GermanLocale.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <cmath>
#include <string>
#include <vector>

using namespace brenno;

namespace {

// The first number is the chosen robot's count of movable joints and the second the robot-model
// tool's; -1 means no such model is chosen, as the "robot without a robot" row with {-1, -1}
// shows.
const ChosenModels kSixAxisRobot {6, -1};

// Turns a kind into text so that a failing EXPECT_STREQ prints a readable name instead of an
// integer.
const char* kindName(MessageKind k)
{
    switch (k) {
    case MessageKind::Ignored:
        return "ignored";
    case MessageKind::Query:
        return "query";
    case MessageKind::Set:
        return "set";
    case MessageKind::RecordOnly:
        return "record only";
    case MessageKind::Rejected:
        return "rejected";
    }
    // Reached only for a value that none of the cases above names.
    return "?";
}

// One table row; `values` stays empty except for a Set, the only kind that hands numbers out.
struct ParseCase
{
    const char* name;
    QByteArray datagram;
    ChosenModels models;
    MessageKind kind;
    MessageTarget target;
    std::vector<double> values;
};

} // namespace

// The table shows the rules: empty fields are dropped, and the first remaining field is the word.
// The word with exactly one field after it is a query, and the word, exactly as many numbers as
// the target has joints, then one closing field is a set. Any other non-empty content is record
// only, and nothing but empty fields or a lone word is ignored. For example,
// ";;robot;0.1;;0.2;0.3;0.4;0.5;0.6;;x;" shrinks to robot, six numbers and x, so it is a set.
TEST(ControlMessage, DatagramsGiveTheKindTheirFieldsAndTheChosenModelsCallFor)
{
    const ParseCase cases[] = {
        {"empty datagram", "", kSixAxisRobot, MessageKind::Ignored, MessageTarget::None, {}},
        {"separator only", ";", kSixAxisRobot, MessageKind::Ignored, MessageTarget::None, {}},
        {"separators only", ";;;;", kSixAxisRobot, MessageKind::Ignored, MessageTarget::None, {}},
        {"lone word", "robot", kSixAxisRobot, MessageKind::Ignored, MessageTarget::None, {}},
        {"lone word with empty fields", ";robot;;", kSixAxisRobot, MessageKind::Ignored, MessageTarget::None, {}},
        {"query", "robot;x", kSixAxisRobot, MessageKind::Query, MessageTarget::Robot, {}},
        {"query, closing field unread", "robot;0.5", kSixAxisRobot, MessageKind::Query, MessageTarget::Robot, {}},
        {"set", "robot;0.1;0.2;0.3;0.4;0.5;0.6;x", kSixAxisRobot, MessageKind::Set, MessageTarget::Robot,
            {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}},
        {"set, empty fields dropped", ";;robot;0.1;;0.2;0.3;0.4;0.5;0.6;;x;", kSixAxisRobot, MessageKind::Set,
            MessageTarget::Robot, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6}},
        {"set, signs and exponents", "robot;-1;+2;1e-3;-2.5E2;.5;7.;end", kSixAxisRobot, MessageKind::Set,
            MessageTarget::Robot, {-1, 2, 1e-3, -250, 0.5, 7}},
        {"values without closing field", "robot;0.1;0.2;0.3;0.4;0.5;0.6", kSixAxisRobot, MessageKind::RecordOnly,
            MessageTarget::None, {}},
        {"values with trailing separator", "robot;0.1;0.2;0.3;0.4;0.5;0.6;", kSixAxisRobot, MessageKind::RecordOnly,
            MessageTarget::None, {}},
        {"one field too many", "robot;0.1;0.2;0.3;0.4;0.5;0.6;0.7;x", kSixAxisRobot, MessageKind::RecordOnly,
            MessageTarget::None, {}},
        {"capital word", "ROBOT;0", kSixAxisRobot, MessageKind::RecordOnly, MessageTarget::None, {}},
        {"word with blank", "robot ;x", kSixAxisRobot, MessageKind::RecordOnly, MessageTarget::None, {}},
        {"other word", "hello;world", kSixAxisRobot, MessageKind::RecordOnly, MessageTarget::None, {}},
        {"robot without a robot", "robot;x", ChosenModels {-1, -1}, MessageKind::RecordOnly, MessageTarget::None, {}},
        {"tool without a robot-model tool", "tool;x", kSixAxisRobot, MessageKind::RecordOnly, MessageTarget::None, {}},
        {"tool query", "tool;x", ChosenModels {6, 2}, MessageKind::Query, MessageTarget::Tool, {}},
        {"tool set uses the tool's DoFs", "tool;3;4;x", ChosenModels {6, 2}, MessageKind::Set, MessageTarget::Tool,
            {3, 4}},
        {"tool set with the robot's count", "tool;0.1;0.2;0.3;0.4;0.5;0.6;x", ChosenModels {6, 2},
            MessageKind::RecordOnly, MessageTarget::None, {}},
        {"tool without a robot", "tool;5;x", ChosenModels {-1, 1}, MessageKind::Set, MessageTarget::Tool, {5}},
        {"no movable joints: query", "robot;x", ChosenModels {0, -1}, MessageKind::Query, MessageTarget::Robot, {}},
        {"no movable joints: more fields", "robot;1;x", ChosenModels {0, -1}, MessageKind::RecordOnly,
            MessageTarget::None, {}},
        {"not UTF-8", QByteArray("\xff\xfe;\x80", 4), kSixAxisRobot, MessageKind::RecordOnly, MessageTarget::None, {}},
        {"NUL bytes", QByteArray("robot\0;x", 8), kSixAxisRobot, MessageKind::RecordOnly, MessageTarget::None, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same datagram can change kind with the models alone: "robot;x" is a query for {6,
        // -1} but record only for {-1, -1}.
        const ControlMessage m = parseControlDatagram(c.datagram, c.models);
        EXPECT_STREQ(kindName(m.kind), kindName(c.kind));
        EXPECT_EQ(int(m.target), int(c.target));
        EXPECT_EQ(m.values, c.values);
        // Only a rejected message names a bad field, so every kind in this table must leave it at
        // -1.
        EXPECT_EQ(m.badField, -1);
    }
}

// A set message of the right length with one field that is no finite C-locale number is
// refused whole: no value is handed out, so no joint can move.
TEST(ControlMessage, ASetWithOneBadNumberIsRejectedWhole)
{
    // Each entry is a field that would have to parse as a finite number written with a point to be
    // accepted.
    const struct
    {
        const char* field;
        const char* why;
    } bad[] = {
        {"0,5", "decimal comma"},
        {"1,000", "group separator"},
        {"nan", "not a number"},
        {"NaN", "not a number, capitals"},
        {"inf", "infinity"},
        {"-inf", "minus infinity"},
        {"infinity", "infinity spelt out"},
        {"1e999", "overflows a double"},
        {"-1e999", "overflows a double, negative"},
        {"x", "a word"},
        {"0x10", "hexadecimal"},
        {"1e", "exponent without digits"},
        {"1.2.3", "two points"},
        {"--1", "two signs"},
        {"\xc2\xbd", "a fraction character"},
        {"\xd9\xa3", "an Arabic-Indic digit"},
    };
    for (const auto& b : bad) {
        // Every bad field is tried at each of the six value positions. badField counts from 1
        // after the word, so at position 3 the datagram is "robot;0.1;0.2;<bad>;0.4;0.5;0.6;x" and
        // badField must be 3.
        for (int position = 1; position <= 6; ++position) {
            SCOPED_TRACE(std::string(b.why) + " in field " + std::to_string(position));
            QByteArray datagram("robot");
            for (int i = 1; i <= 6; ++i)
                datagram += ";" + (i == position ? QByteArray(b.field) : QByteArray::number(i * 0.1));
            datagram += ";x";
            const ControlMessage m = parseControlDatagram(datagram, kSixAxisRobot);
            EXPECT_STREQ(kindName(m.kind), "rejected");
            // A rejected message still names its target, so the caller knows which model refused
            // the numbers.
            EXPECT_EQ(int(m.target), int(MessageTarget::Robot));
            EXPECT_TRUE(m.values.empty());
            EXPECT_EQ(m.badField, position);
        }
    }
}

// The reader must not follow the process locale: German numbers use a decimal comma.
TEST(ControlMessage, NumbersAreReadWithAPointUnderAGermanLocale)
{
    // Changes the process's C numeric locale; the guard is expected to put it back when it goes
    // out of scope.
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    const QLocale before;
    // Qt's default locale is switched as well, so a reader following either the C or the Qt locale
    // would accept "0,5".
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const ControlMessage point = parseControlDatagram("robot;0.5;x", ChosenModels {1, -1});
    const ControlMessage comma = parseControlDatagram("robot;0,5;x", ChosenModels {1, -1});
    // Restored before the expectations so that later tests in this process run under the former Qt
    // default.
    QLocale::setDefault(before);
    EXPECT_STREQ(kindName(point.kind), "set");
    EXPECT_EQ(point.values, std::vector<double>({0.5}));
    // Under German rules "0,5" would be one half; here it must be refused, which proves the
    // point-only reading.
    EXPECT_STREQ(kindName(comma.kind), "rejected");
}

TEST(ControlMessage, RepliesAreSixSignificantDigitsEachFollowedByASemicolon)
{
    const double halfPi = 1.5707963267948966;
    const struct
    {
        const char* name;
        std::vector<double> values;
        QByteArray reply;
    } cases[] = {
        {"zero", {0}, "0;\n"},
        {"half pi", {halfPi}, "1.5708;\n"},
        {"small: exponent form", {1e-7}, "1e-07;\n"},
        {"half", {0.5}, "0.5;\n"},
        {"two decimals", {12.25}, "12.25;\n"},
        {"large: exponent form", {2.5e6}, "2.5e+06;\n"},
        {"below 1e-4 switches", {0.0001}, "0.0001;\n"},
        {"negative", {-0.125}, "-0.125;\n"},
        {"rounded to six digits", {123456.7}, "123457;\n"},
        {"a six-axis robot at home", {0, 0, 0, 0, 0, 0}, "0;0;0;0;0;0;\n"},
        {"no movable joints", {}, "\n"},
    };
    // Runs every row with the locale's name in the trace, so a failure shows which locale produced
    // it.
    auto check = [&](const char* locale) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " (" + locale + ")");
            EXPECT_EQ(formatJointReply(c.values), c.reply);
        }
    };
    // The German pass must give the same bytes as the C pass, so no decimal comma may ever reach
    // the peer.
    check("C");
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    check("de_DE");
    // Put back so that later tests see the former Qt default locale.
    QLocale::setDefault(before);
}
