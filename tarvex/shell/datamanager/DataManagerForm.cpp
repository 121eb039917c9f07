/*
 * Builds the Data Manager form in code as one vertical layout, from top to bottom: the poly data
 * list, the volume list with its rendering panel, the window/level and radiograph settings above
 * the annotation list, a list of other scene objects, and the probe read-outs. Small helpers in
 * the anonymous namespace make each widget and give it its parent and object name. The
 * Ui_ModelModule fields keep pointers to the widgets that other code works with. Layouts and
 * labels that nothing reads afterwards stay local. setupUi expects a form without a layout,
 * because it installs one on it.
 */
#include "shell/datamanager/DataManagerForm.h"

#include "views/editors/TransferFuncWidget.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// Makes a named container whose vertical layout has the given spacing and the same margin on all
// four sides. The layout comes back through layoutOut so the caller can fill it; layoutOut must
// not be null.
QWidget* section(QWidget* parent, const char* name, int spacing, int margins, QVBoxLayout** layoutOut)
{
    auto* w = new QWidget(parent);
    w->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(w);
    layout->setSpacing(spacing);
    layout->setContentsMargins(margins, margins, margins, margins);
    *layoutOut = layout;
    return w;
}

// Makes a named styled-panel frame with the given shadow. The caller installs the frame's layout.
QFrame* panelFrame(QWidget* parent, const char* name, QFrame::Shadow shadow)
{
    auto* f = new QFrame(parent);
    f->setObjectName(QString::fromLatin1(name));
    f->setFrameShape(QFrame::StyledPanel);
    f->setFrameShadow(shadow);
    return f;
}

// The text is read as UTF-8 and the object name as Latin-1.
QLabel* label(QWidget* parent, const char* name, const char* text)
{
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

// The column count comes from the header list, so the poly data list gets seven columns and the
// scene object list three.
QTreeWidget* tree(QWidget* parent, const char* name, const QStringList& headers, int minHeight)
{
    auto* t = new QTreeWidget(parent);
    t->setObjectName(QString::fromLatin1(name));
    t->setColumnCount(headers.size());
    t->setHeaderLabels(headers);
    t->setMinimumHeight(minHeight);
    return t;
}

// Left at the QDoubleSpinBox defaults (range 0 to 99.99, two decimals, step 1) until the caller
// changes them.
QDoubleSpinBox* doubleBox(QWidget* parent, const char* name)
{
    auto* box = new QDoubleSpinBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

QLineEdit* readOut(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QString::fromLatin1(name));
    return e;
}

} // namespace

void Ui_ModelModule::setupUi(QWidget* form)
{
    // This object name is what style sheets and tests look up.
    form->setObjectName(QStringLiteral("ModelModule"));
    // The tall starting size leaves room for all five stacked parts.
    form->resize(470, 1980);
    form->setWindowTitle(QStringLiteral("ModelModule"));
    // Only the family is set, so size and weight come from a default QFont. The font is applied to
    // the four collapsible sections and to two of the trees.
    QFont listFont;
    listFont.setFamily(QString::fromUtf8("微软雅黑"));

    // Installs the top layout on form; each part below is appended to it in display order.
    verticalLayout = new QVBoxLayout(form);
    verticalLayout->setSpacing(9);
    verticalLayout->setContentsMargins(9, 9, 9, 9);

    // --- poly data ---
    CollapsibleButton = section(form, "CollapsibleButton", 2, 2, &polyDataLayout);
    CollapsibleButton->setFont(listFont);
    treeWidget = tree(CollapsibleButton, "treeWidget",
                      {QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Cells"),
                       QStringLiteral("Points"), QStringLiteral("Visibility"),
                       QStringLiteral("Fixed Frame (x, y, z : qx, qy, qz, w)"), QStringLiteral("Transform")},
                      300);
    // Columns start 50 pixels wide. The sixth header spells out the order of the pose fields.
    treeWidget->header()->setVisible(true);
    treeWidget->header()->setDefaultSectionSize(50);
    treeWidget->setAutoScroll(true);
    polyDataLayout->addWidget(treeWidget);
    verticalLayout->addWidget(CollapsibleButton);

    // --- volumes and the rendering panel ---
    QVBoxLayout* volumeLayout = nullptr;
    CollapsibleButton_2 = section(form, "CollapsibleButton_2", 2, 2, &volumeLayout);
    CollapsibleButton_2->setFont(listFont);
    volumeTree = tree(CollapsibleButton_2, "volumeTree",
                      {QStringLiteral("ID"), QStringLiteral("Type"), QStringLiteral("Name"), QStringLiteral("Sex"),
                       QStringLiteral("Age"), QStringLiteral("Size"), QStringLiteral("Spacing"),
                       QStringLiteral("Origin")},
                      300);
    volumeTree->setFont(listFont);
    volumeTree->setAnimated(true);
    volumeTree->header()->setDefaultSectionSize(50);
    // ExtendedSelection lets several volumes or masks be picked with Shift and Ctrl.
    volumeTree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    volumeLayout->addWidget(volumeTree);

    QVBoxLayout* renderLayout = nullptr;
    // The rendering panel is nested inside the volume section, not in the top layout, so it is
    // shown and hidden together with that section.
    CollapsibleButton_6 = section(CollapsibleButton_2, "CollapsibleButton_6", 6, 1, &renderLayout);
    frame_2 = panelFrame(CollapsibleButton_6, "frame_2", QFrame::Raised);
    auto* methodLayout = new QFormLayout(frame_2);
    methodLayout->setSpacing(6);
    methodLayout->setContentsMargins(2, 2, 2, 2);
    ComboBox = new QComboBox(frame_2);
    ComboBox->setObjectName(QStringLiteral("ComboBox"));
    // Item 0 is ISO Surface and item 1 is Color Composition; currentIndex follows this order.
    ComboBox->addItems({QStringLiteral("ISO Surface"), QStringLiteral("Color Composition")});
    methodLayout->addRow(label(frame_2, "label_2", "Rendering Methods: "), ComboBox);
    renderLayout->addWidget(frame_2);

    tabWidget = new QTabWidget(CollapsibleButton_6);
    tabWidget->setObjectName(QStringLiteral("tabWidget"));
    // Created without a parent; addTab below reparents it into the tab widget.
    tab = new QWidget();
    tab->setObjectName(QStringLiteral("tab"));
    // Kept in the struct so that widgets can be appended to the ISO tab after setupUi.
    isoLayout = new QVBoxLayout(tab);
    auto* isoRow = new QGridLayout();
    isoRow->addWidget(label(tab, "label", "ISO: "), 0, 0);
    SliderWidget = new QSlider(Qt::Horizontal, tab);
    SliderWidget->setObjectName(QStringLiteral("SliderWidget"));
    // The slider and spinBoxISO share the range -3000 to 5000. Nothing in setupUi connects them,
    // so keeping them in step falls to the form's owner.
    SliderWidget->setRange(-3000, 5000);
    SliderWidget->setTickPosition(QSlider::NoTicks);
    isoRow->addWidget(SliderWidget, 0, 1);
    spinBoxISO = new QSpinBox(tab);
    spinBoxISO->setObjectName(QStringLiteral("spinBoxISO"));
    spinBoxISO->setRange(-3000, 5000);
    spinBoxISO->setMinimumWidth(100);
    isoRow->addWidget(spinBoxISO, 0, 2);
    isoLayout->addLayout(isoRow);
    tabWidget->addTab(tab, QStringLiteral("ISO Setting"));

    tab_2 = new QWidget();
    tab_2->setObjectName(QStringLiteral("tab_2"));
    auto* tfLayout = new QVBoxLayout(tab_2);
    // frame_3 stays local; only the preset combo inside it is kept in the struct.
    auto* frame_3 = new QFrame(tab_2);
    frame_3->setObjectName(QStringLiteral("frame_3"));
    auto* presetGrid = new QGridLayout(frame_3);
    QLabel* presetLabel = label(frame_3, "label_11", "Preset:");
    presetLabel->setMaximumWidth(50);
    // The preset row sits in grid row 1, and row 0 is left empty.
    presetGrid->addWidget(presetLabel, 1, 0);
    comboBox = new QComboBox(frame_3);
    comboBox->setObjectName(QStringLiteral("comboBox"));
    // Preset indices 0 to 3 follow this list order.
    comboBox->addItems({QStringLiteral("Hard Tissue"), QStringLiteral("Bone"), QStringLiteral("Skin"),
                        QStringLiteral("DRR")});
    presetGrid->addWidget(comboBox, 1, 1);
    tfLayout->addWidget(frame_3);
    graphicsView = new TransferFuncWidget(tab_2);
    graphicsView->setObjectName(QStringLiteral("graphicsView"));
    graphicsView->setMinimumHeight(300);
    // Expanding in both directions lets the transfer function editor take the tab's spare space.
    graphicsView->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    tfLayout->addWidget(graphicsView);
    tabWidget->addTab(tab_2, QStringLiteral("Color/Opacity Transfer Function"));
    // The form opens on the ISO tab.
    tabWidget->setCurrentIndex(0);
    renderLayout->addWidget(tabWidget);
    volumeLayout->addWidget(CollapsibleButton_6);
    verticalLayout->addWidget(CollapsibleButton_2);

    // --- window/level, radiograph, annotations ---
    QVBoxLayout* annLayout = nullptr;
    CollapsibleButton_3 = section(form, "CollapsibleButton_3", 6, 2, &annLayout);
    CollapsibleButton_3->setFont(listFont);
    frame_4 = panelFrame(CollapsibleButton_3, "frame_4", QFrame::Raised);
    auto* wlLayout = new QFormLayout(frame_4);
    wlLayout->setSpacing(6);
    wlLayout->setContentsMargins(11, 11, 11, 11);
    spinBox_window = new QSpinBox(frame_4);
    spinBox_window->setObjectName(QStringLiteral("spinBox_window"));
    // Window cannot go below 0; level runs from -9999 to 9999.
    spinBox_window->setRange(0, 9999);
    wlLayout->addRow(label(frame_4, "label_12", "Window"), spinBox_window);
    spinBox_level = new QSpinBox(frame_4);
    spinBox_level->setObjectName(QStringLiteral("spinBox_level"));
    spinBox_level->setRange(-9999, 9999);
    wlLayout->addRow(label(frame_4, "label_13", "Level"), spinBox_level);

    // The radiograph grid is a child of frame_4 and is added below as one full-width row of
    // frame_4's form layout.
    frame_5 = panelFrame(frame_4, "frame_5", QFrame::Raised);
    auto* drrGrid = new QGridLayout(frame_5);
    drrGrid->setSpacing(4);
    drrGrid->setContentsMargins(2, 2, 2, 2);
    // Two rows of three label and box pairs: columns 0, 2 and 4 hold the labels, and columns 1, 3
    // and 5 hold the boxes.
    drrGrid->addWidget(label(frame_5, "label_15", "I0"), 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    doubleSpinBox_I0 = doubleBox(frame_5, "doubleSpinBox_I0");
    // Keeps the default range of 0 to 99.99 and moves in tenths.
    doubleSpinBox_I0->setSingleStep(0.1);
    drrGrid->addWidget(doubleSpinBox_I0, 0, 1);
    drrGrid->addWidget(label(frame_5, "label_14", "Mu_w"), 0, 2);
    doubleSpinBox_muw = doubleBox(frame_5, "doubleSpinBox_muw");
    // Four decimals are needed for this step. With the default two decimals, values are rounded to
    // hundredths, so a step of 0.001 could not show and 0.0195 would read 0.02.
    doubleSpinBox_muw->setDecimals(4);
    doubleSpinBox_muw->setSingleStep(0.001);
    drrGrid->addWidget(doubleSpinBox_muw, 0, 3);
    drrGrid->addWidget(label(frame_5, "label_16", "Scale"), 0, 4);
    doubleSpinBox_scale = doubleBox(frame_5, "doubleSpinBox_scale");
    doubleSpinBox_scale->setDecimals(1);
    // One decimal, a maximum of 2000 and steps of 100; the minimum stays at 0.
    doubleSpinBox_scale->setMaximum(2000);
    doubleSpinBox_scale->setSingleStep(100);
    drrGrid->addWidget(doubleSpinBox_scale, 0, 5);
    drrGrid->addWidget(label(frame_5, "label_17", "DRR_w"), 1, 0);
    doubleSpinBox_w = doubleBox(frame_5, "doubleSpinBox_w");
    doubleSpinBox_w->setMaximum(99);
    doubleSpinBox_w->setSingleStep(0.05);
    // Starts at 1, within the range 0 to 99.
    doubleSpinBox_w->setValue(1);
    drrGrid->addWidget(doubleSpinBox_w, 1, 1);
    drrGrid->addWidget(label(frame_5, "label_18", "DRR_l"), 1, 2);
    doubleSpinBox_l = doubleBox(frame_5, "doubleSpinBox_l");
    // The range is widened to -99..99 before the start value of 0.5 is set; the default minimum of
    // 0 would otherwise reject negative values.
    doubleSpinBox_l->setRange(-99, 99);
    doubleSpinBox_l->setSingleStep(0.05);
    doubleSpinBox_l->setValue(0.5);
    drrGrid->addWidget(doubleSpinBox_l, 1, 3);
    drrGrid->addWidget(label(frame_5, "label_19", "Noise"), 1, 4);
    doubleSpinBox_noise = doubleBox(frame_5, "doubleSpinBox_noise");
    // Limited to 0 to 1 in steps of 0.01.
    doubleSpinBox_noise->setMaximum(1);
    doubleSpinBox_noise->setSingleStep(0.01);
    drrGrid->addWidget(doubleSpinBox_noise, 1, 5);
    // A form row with a single widget spans both columns.
    wlLayout->addRow(frame_5);
    checkBox_invert = new QCheckBox(QStringLiteral("Invert Background"), frame_4);
    checkBox_invert->setObjectName(QStringLiteral("checkBox_invert"));
    wlLayout->addRow(checkBox_invert);
    annLayout->addWidget(frame_4);

    annTreeWidget = tree(CollapsibleButton_3, "annTreeWidget",
                         {QStringLiteral("ID"), QStringLiteral("Type"), QStringLiteral("Name"),
                          QStringLiteral("Visibility"), QStringLiteral("Info")},
                         300);
    annTreeWidget->setFont(listFont);
    annLayout->addWidget(annTreeWidget);
    verticalLayout->addWidget(CollapsibleButton_3);

    // --- other scene objects ---
    treeWidget_SceneObject = tree(form, "treeWidget_SceneObject",
                                  {QStringLiteral("ID"), QStringLiteral("Type"), QStringLiteral("Name")}, 200);
    verticalLayout->addWidget(treeWidget_SceneObject);

    // --- probe ---
    QVBoxLayout* probeLayout = nullptr;
    // The probe section gets margins of 11, wider than the lists' 2.
    CollapsibleButton_5 = section(form, "CollapsibleButton_5", 6, 11, &probeLayout);
    CollapsibleButton_5->setFont(listFont);
    frame = new QFrame(CollapsibleButton_5);
    frame->setObjectName(QStringLiteral("frame"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Sunken);
    frame->setLineWidth(2);
    auto* probeGrid = new QGridLayout(frame);
    probeGrid->setSpacing(6);
    // Each row pairs a left and a right read-out. The table holds the addresses of the struct
    // fields, so the loop can store each new edit in its field.
    const struct
    {
        const char* leftLabel;
        QLineEdit** left;
        const char* leftName;
        const char* rightLabel;
        QLineEdit** right;
        const char* rightName;
    } rows[] = {
        {"X", &lineEdit_X, "lineEdit_X", "I", &lineEdit_i, "lineEdit_i"},
        {"Y", &lineEdit_Y, "lineEdit_Y", "J", &lineEdit_j, "lineEdit_j"},
        {"Z", &lineEdit_Z, "lineEdit_Z", "K", &lineEdit_k, "lineEdit_k"},
        {"Value", &lineEdit_v, "lineEdit_v", "id", &lineEdit_id, "lineEdit_id"},
    };
    // r runs over grid rows 0 to 3; the Label row is then placed at row 4.
    int r = 0;
    for (const auto& row : rows) {
        probeGrid->addWidget(new QLabel(QString::fromLatin1(row.leftLabel), frame), r, 0);
        *row.left = readOut(frame, row.leftName);
        probeGrid->addWidget(*row.left, r, 1);
        probeGrid->addWidget(new QLabel(QString::fromLatin1(row.rightLabel), frame), r, 2);
        *row.right = readOut(frame, row.rightName);
        probeGrid->addWidget(*row.right, r, 3);
        ++r;
    }
    probeGrid->addWidget(new QLabel(QStringLiteral("Label"), frame), 4, 0);
    lineEdit_label = readOut(frame, "lineEdit_label");
    // Spans columns 1 to 3, so it reaches across both read-out columns.
    probeGrid->addWidget(lineEdit_label, 4, 1, 1, 3);
    probeLayout->addWidget(frame);
    verticalLayout->addWidget(CollapsibleButton_5);

    // Parented to form, which deletes it. It is not put into any menu or toolbar here.
    actionDice = new QAction(form);
    actionDice->setObjectName(QStringLiteral("actionDice"));
    actionDice->setText(QStringLiteral("Dice"));
    QIcon diceIcon;
    // The same image is registered for the Off and On states, so checking the action leaves its
    // icon unchanged.
    diceIcon.addFile(QStringLiteral(":/Tarvex/data/icon/dice.png"), QSize(), QIcon::Normal, QIcon::Off);
    diceIcon.addFile(QStringLiteral(":/Tarvex/data/icon/dice.png"), QSize(), QIcon::Normal, QIcon::On);
    actionDice->setIcon(diceIcon);
}
