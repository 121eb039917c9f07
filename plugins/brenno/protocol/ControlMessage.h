#pragma once

// The robot-control text protocol: one UDP datagram is one message, UTF-8, fields separated
// by ";" with empty fields dropped. The first field names the model ("robot" or "tool",
// compared exactly); what the message means depends on the models chosen at that moment:
//
//   "<model>;<anything>"                  query: the model's joint values are sent back
//   "<model>;v1;...;vn;<anything>"        set: n = the model's DoFs, every v a finite number
//   any other message of two fields or more: nothing to do but the recording step
//
// Numbers are read in the C locale with a point as decimal separator and no group
// separators; "nan", "inf" and values that overflow a double are not numbers here. A set
// message with one such field is rejected whole, so a typo never moves a joint.

#include <QByteArray>

#include <vector>

namespace brenno {

enum class MessageKind
{
    Ignored,    // fewer than two fields
    Query,      // answer with the model's joint values
    Set,        // set the model's joints to `values`, then record
    RecordOnly, // changes nothing; the recording step runs
    Rejected,   // a set message with a field that is no finite number; changes nothing,
                // the recording step runs
};

enum class MessageTarget
{
    None,
    Robot,
    Tool
};

// The models the message may address: -1 when there is none (no robot chosen, or a tool
// that is not a robot model), else the model's number of movable joints.
struct ChosenModels
{
    int robotDoFs = -1;
    int toolDoFs = -1;
};

struct ControlMessage
{
    MessageKind kind = MessageKind::Ignored;
    // The addressed model for Query, Set and Rejected; None otherwise.
    MessageTarget target = MessageTarget::None;
    // Set: exactly the model's DoFs values, all finite, in the model's units (radians,
    // millimetres), unconverted. Empty for every other kind.
    std::vector<double> values;
    // Rejected: the position of the first bad field (1 for the first value); else -1.
    int badField = -1;
};

// Any bytes give one of the kinds above; never throws.
ControlMessage parseControlDatagram(const QByteArray& datagram, const ChosenModels& models) noexcept;

// The answer to a query: each value in the shortest general form with six significant
// digits ("0", "1.5708", "1e-07", "2.5e+06"), followed by ";", then one line feed; a model
// without movable joints answers "\n". The same bytes in every locale.
QByteArray formatJointReply(const std::vector<double>& values);

} // namespace brenno
