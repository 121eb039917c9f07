#pragma once

class QAction;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QFrame;
class QLineEdit;
class QSlider;
class QSpinBox;
class QTabWidget;
class QTreeWidget;
class QVBoxLayout;
class QWidget;
class TransferFuncWidget;

// The widgets of the "Data Manager" form, built in code. Every widget carries the object name
// written beside it, so tests and style sheets find it by name. Owned by the module (the
// widgets are its children; the struct itself is deleted by the module).
struct Ui_ModelModule
{
    QVBoxLayout* verticalLayout = nullptr;

    // "CollapsibleButton": poly data and the surface material editor.
    QWidget* CollapsibleButton = nullptr;
    QVBoxLayout* polyDataLayout = nullptr;
    QTreeWidget* treeWidget = nullptr;

    // "CollapsibleButton_2": volumes and the rendering panel "CollapsibleButton_6".
    QWidget* CollapsibleButton_2 = nullptr;
    QTreeWidget* volumeTree = nullptr;
    QWidget* CollapsibleButton_6 = nullptr;
    QFrame* frame_2 = nullptr;
    QComboBox* ComboBox = nullptr;        // "ISO Surface", "Color Composition"
    QTabWidget* tabWidget = nullptr;
    QWidget* tab = nullptr;               // "ISO Setting"
    QVBoxLayout* isoLayout = nullptr;     // the ISO material editor goes here
    QSlider* SliderWidget = nullptr;
    QSpinBox* spinBoxISO = nullptr;
    QWidget* tab_2 = nullptr;             // "Color/Opacity Transfer Function"
    QComboBox* comboBox = nullptr;        // presets
    TransferFuncWidget* graphicsView = nullptr;

    // "CollapsibleButton_3": window/level and radiograph frame, then the annotations.
    QWidget* CollapsibleButton_3 = nullptr;
    QFrame* frame_4 = nullptr;
    QSpinBox* spinBox_window = nullptr;
    QSpinBox* spinBox_level = nullptr;
    QFrame* frame_5 = nullptr;
    QDoubleSpinBox* doubleSpinBox_I0 = nullptr;
    QDoubleSpinBox* doubleSpinBox_muw = nullptr;
    QDoubleSpinBox* doubleSpinBox_scale = nullptr;
    QDoubleSpinBox* doubleSpinBox_w = nullptr;
    QDoubleSpinBox* doubleSpinBox_l = nullptr;
    QDoubleSpinBox* doubleSpinBox_noise = nullptr;
    QCheckBox* checkBox_invert = nullptr;
    QTreeWidget* annTreeWidget = nullptr;

    // Other scene objects, directly in the top layout.
    QTreeWidget* treeWidget_SceneObject = nullptr;

    // "CollapsibleButton_5": the probe frame "frame".
    QWidget* CollapsibleButton_5 = nullptr;
    QFrame* frame = nullptr;
    QLineEdit* lineEdit_X = nullptr;
    QLineEdit* lineEdit_Y = nullptr;
    QLineEdit* lineEdit_Z = nullptr;
    QLineEdit* lineEdit_i = nullptr;
    QLineEdit* lineEdit_j = nullptr;
    QLineEdit* lineEdit_k = nullptr;
    QLineEdit* lineEdit_v = nullptr;
    QLineEdit* lineEdit_id = nullptr;
    QLineEdit* lineEdit_label = nullptr;

    QAction* actionDice = nullptr;

    void setupUi(QWidget* form);
};
