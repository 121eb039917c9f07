#pragma once

class QCheckBox;
class QDoubleSpinBox;
class QFormLayout;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTreeWidget;
class QVBoxLayout;
class QWidget;

// The widgets of the "Move It!" form, built in code. Every widget carries the object name
// written beside it, so tests find it by name. The widgets are children of the module; the
// struct itself is deleted by the module.
struct Ui_BrennoModule
{
    QFormLayout* formLayout = nullptr;
    QLabel* label = nullptr;             // "Robot:"
    QFrame* frame = nullptr;             // holds the robot selector
    QHBoxLayout* horizontalLayout = nullptr;
    QLabel* label_2 = nullptr;           // "Tool:"
    QFrame* frame_2 = nullptr;           // holds the tool selector
    QVBoxLayout* verticalLayout_2 = nullptr;
    QCheckBox* checkBoxEC = nullptr;     // "ExternalControl"
    QCheckBox* checkBoxRP = nullptr;     // "Record Path"
    QFrame* frame_4 = nullptr;           // path scale
    QGridLayout* gridLayout_2 = nullptr;
    QLabel* label_4 = nullptr;           // "Path Scale"
    QDoubleSpinBox* doubleSpinBoxScaleX = nullptr;
    QDoubleSpinBox* doubleSpinBoxScaleY = nullptr;
    QDoubleSpinBox* doubleSpinBoxScaleZ = nullptr;
    QLabel* label_3 = nullptr;           // "Body Tree"
    QTreeWidget* bodyTree = nullptr;
    QLabel* label_7 = nullptr;           // "Tool Tree"
    QTreeWidget* toolTree = nullptr;
    QLabel* label_5 = nullptr;           // "Robot"
    QFrame* frame_3 = nullptr;           // robot pose and joints
    QGridLayout* gridLayout = nullptr;
    QPushButton* pushButtonHome = nullptr;
    QLabel* label_6 = nullptr;           // tool caption: "No Tool", "Simple Tool", "End-Effector"
    QFrame* frame_5 = nullptr;           // tool pose and joints
    QGridLayout* gridLayout_3 = nullptr;

    void setupUi(QWidget* form);
};
