/*
 * Builds the widgets of the "Move It!" form in code into one QFormLayout, naming each one through
 * named so it can be found by object name. Each row either pairs a caption with a field or spans
 * both columns. The robot and tool frames and the two joint grids are left empty. The module fills
 * them with selectors and joint panels after setupUi returns. setupUi must run before any member
 * pointer is used, since all of them start null.
 */
#include "BrennoForm.h"

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Sets the object name from a Latin-1 literal and returns the same pointer, so building, naming
// and assigning a widget fit in one expression.
template <class T>
T* named(T* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

// A frame used as a container for a layout; the shape is StyledPanel for the selector and scale
// frames and Box for the two joint frames.
QFrame* raisedPanel(QWidget* parent, const char* name, QFrame::Shape shape)
{
    QFrame* f = named(new QFrame(parent), name);
    f->setFrameShape(shape);
    f->setFrameShadow(QFrame::Raised);
    return f;
}

// The tree takes the available width and grows into spare height, but never shrinks below its size
// hint. The two header labels are the columns BrennoModule::fillTree writes: name, then type.
QTreeWidget* tree(QWidget* parent, const char* name)
{
    QTreeWidget* t = named(new QTreeWidget(parent), name);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::MinimumExpanding);
    t->setSizePolicy(policy);
    t->setHeaderLabels({QStringLiteral("name"), QStringLiteral("type")});
    return t;
}

// With zero decimals the path scale boxes show and step whole numbers.
QDoubleSpinBox* scaleBox(QWidget* parent, const char* name)
{
    QDoubleSpinBox* box = named(new QDoubleSpinBox(parent), name);
    box->setDecimals(0);
    return box;
}

} // namespace

void Ui_BrennoModule::setupUi(QWidget* form)
{
    // A name already given to the form is kept; only an unnamed form gets "Form".
    if (form->objectName().isEmpty())
        form->setObjectName(QStringLiteral("Form"));
    form->setWindowTitle(QStringLiteral("Form"));
    form->resize(400, 714);
    formLayout = named(new QFormLayout(form), "formLayout");

    label = named(new QLabel(QStringLiteral("Robot:"), form), "label");
    frame = raisedPanel(form, "frame", QFrame::StyledPanel);
    // Zero spacing and margins let the selector added later by the module fill the frame edge to
    // edge.
    horizontalLayout = named(new QHBoxLayout(frame), "horizontalLayout");
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    formLayout->setWidget(0, QFormLayout::LabelRole, label);
    formLayout->setWidget(0, QFormLayout::FieldRole, frame);

    label_2 = named(new QLabel(QStringLiteral("Tool:"), form), "label_2");
    frame_2 = raisedPanel(form, "frame_2", QFrame::StyledPanel);
    verticalLayout_2 = named(new QVBoxLayout(frame_2), "verticalLayout_2");
    verticalLayout_2->setSpacing(0);
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    formLayout->setWidget(1, QFormLayout::LabelRole, label_2);
    formLayout->setWidget(1, QFormLayout::FieldRole, frame_2);

    checkBoxEC = named(new QCheckBox(QStringLiteral("ExternalControl"), form), "checkBoxEC");
    checkBoxRP = named(new QCheckBox(QStringLiteral("Record Path"), form), "checkBoxRP");
    // Both check boxes share row 2, one in each column, instead of a caption and a field.
    formLayout->setWidget(2, QFormLayout::LabelRole, checkBoxEC);
    formLayout->setWidget(2, QFormLayout::FieldRole, checkBoxRP);

    frame_4 = raisedPanel(form, "frame_4", QFrame::StyledPanel);
    frame_4->setMinimumSize(30, 30);
    // The "Path Scale" label sits on row 0, and the X, Y and Z boxes sit side by side on row 1 in
    // columns 0 to 2.
    gridLayout_2 = named(new QGridLayout(frame_4), "gridLayout_2");
    label_4 = named(new QLabel(QStringLiteral("Path Scale"), frame_4), "label_4");
    doubleSpinBoxScaleX = scaleBox(frame_4, "doubleSpinBoxScaleX");
    doubleSpinBoxScaleY = scaleBox(frame_4, "doubleSpinBoxScaleY");
    doubleSpinBoxScaleZ = scaleBox(frame_4, "doubleSpinBoxScaleZ");
    gridLayout_2->addWidget(label_4, 0, 0);
    gridLayout_2->addWidget(doubleSpinBoxScaleX, 1, 0);
    gridLayout_2->addWidget(doubleSpinBoxScaleY, 1, 1);
    gridLayout_2->addWidget(doubleSpinBoxScaleZ, 1, 2);
    formLayout->setWidget(3, QFormLayout::SpanningRole, frame_4);

    label_3 = named(new QLabel(QStringLiteral("Body Tree"), form), "label_3");
    label_3->setAlignment(Qt::AlignCenter);
    formLayout->setWidget(4, QFormLayout::SpanningRole, label_3);
    bodyTree = tree(form, "bodyTree");
    formLayout->setWidget(5, QFormLayout::SpanningRole, bodyTree);

    label_7 = named(new QLabel(QStringLiteral("Tool Tree"), form), "label_7");
    label_7->setAlignment(Qt::AlignCenter);
    formLayout->setWidget(6, QFormLayout::SpanningRole, label_7);
    toolTree = tree(form, "toolTree");
    formLayout->setWidget(7, QFormLayout::SpanningRole, toolTree);

    label_5 = named(new QLabel(QStringLiteral("Robot"), form), "label_5");
    formLayout->setWidget(8, QFormLayout::SpanningRole, label_5);
    frame_3 = raisedPanel(form, "frame_3", QFrame::Box);
    // Left empty here; the module's robot joint panel adds its pose and joint boxes to this grid.
    gridLayout = named(new QGridLayout(frame_3), "gridLayout");
    formLayout->setWidget(9, QFormLayout::SpanningRole, frame_3);

    pushButtonHome = named(new QPushButton(QStringLiteral("Home"), form), "pushButtonHome");
    formLayout->setWidget(11, QFormLayout::SpanningRole, pushButtonHome);

    label_6 = named(new QLabel(QStringLiteral("No Tool"), form), "label_6");
    formLayout->setWidget(12, QFormLayout::LabelRole, label_6);
    frame_5 = raisedPanel(form, "frame_5", QFrame::Box);
    gridLayout_3 = named(new QGridLayout(frame_5), "gridLayout_3");
    formLayout->setWidget(13, QFormLayout::SpanningRole, frame_5);
}
