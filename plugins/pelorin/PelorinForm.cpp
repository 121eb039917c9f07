// The panel's form: every widget with the object name and text that the rest of the module,
// its users' habits and its tests rely on.
#include "PelorinModule.h"

#include "views/editors/NodeSelector.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

QString tr(const char* text) { return QCoreApplication::translate("Form", text); }

// Spin and combo boxes ignore the wheel, so scrolling the panel never changes a setting.
class WheelBlocker : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override { return event->type() == QEvent::Wheel; }
};

template <class W> W* named(W* widget, const char* name)
{
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QLabel* label(QWidget* parent, const char* name, const char* text)
{
    return named(new QLabel(tr(text), parent), name);
}

QDoubleSpinBox* doubleSpin(QWidget* parent, const char* name, double min, double max, double step, int decimals,
                           double value)
{
    auto* s = named(new QDoubleSpinBox(parent), name);
    s->setDecimals(decimals);
    s->setRange(min, max);
    s->setSingleStep(step);
    s->setValue(value);
    return s;
}

QSpinBox* intSpin(QWidget* parent, const char* name, int min, int max, int value)
{
    auto* s = named(new QSpinBox(parent), name);
    s->setRange(min, max);
    s->setValue(value);
    return s;
}

QLineEdit* resultField(QWidget* parent, const char* name)
{
    auto* e = named(new QLineEdit(parent), name);
    e->setReadOnly(true);
    return e;
}

} // namespace

void PelorinModule::setupUi()
{
    setObjectName(QStringLiteral("Form"));
    setWindowTitle(tr("Form"));
    resize(402, 978);
    auto* verticalLayout = named(new QVBoxLayout(this), "verticalLayout");

    auto* frame = named(new QFrame(this), "frame");
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Raised);
    auto* formLayout = named(new QFormLayout(frame), "formLayout");
    fixedSelector = new NodeSelector(frame, 2);
    movingSelector = new NodeSelector(frame, 2);
    formLayout->insertRow(0, tr("Fixed:"), fixedSelector);
    formLayout->insertRow(1, tr("Moving:"), movingSelector);
    verticalLayout->addWidget(frame);

    auto* intro = named(new QTextEdit(this), "textEdit");
    intro->setReadOnly(true);
    intro->setMinimumSize(0, 100);
    intro->setHtml(tr("<p>You can interactively drag the model by pressing Shift for initial alignment. (Shift + "
                      "Mouse Interaction\xef\xbc\x89</p><p>The ICP and CPD registration are performed with "
                      "multi-threading.</p><p>All generated data can be managed in the Data Manager Module (hide, "
                      "delete, etc).</p><p></p>"));
    verticalLayout->addWidget(intro);

    registrationMode = named(new QTabWidget(this), "RegistrationMode");
    verticalLayout->addWidget(registrationMode);

    // ---- ICP ----
    auto* icpPage = named(new QWidget, "ICP");
    auto* verticalLayout3 = named(new QVBoxLayout(icpPage), "verticalLayout_3");
    auto* settings = named(new QGroupBox(tr("ICP Settings"), icpPage), "groupBox_setting");
    auto* grid = named(new QGridLayout(settings), "gridLayout");
    comboBoxIcpType = named(new QComboBox(settings), "comboBox_icp_type");
    comboBoxIcpType->addItems({tr("Rigid"), tr("Nonrigid")});
    spinEps = doubleSpin(settings, "doubleSpinBox_eps", 0, 1, 0.01, 7, 1e-5);
    spinMaxIter = intSpin(settings, "spinBox_maxiter", 1, 1000, 100);
    spinStiffness0 = doubleSpin(settings, "doubleSpinBox_icp_stiffness0", 0, 1000, 1, 2, 2);
    spinStiffness1 = doubleSpin(settings, "doubleSpinBox_icp_stiffness1", 0, 100000, 1, 2, 10);
    spinLevels = intSpin(settings, "spinBox_icp_levels", 1, 99, 4);
    spinBeta = doubleSpin(settings, "doubleSpinBox_icp_beta", 0, 1000, 1, 2, 1);
    spinGamma = doubleSpin(settings, "doubleSpinBox_icp_gamma", 0, 1000, 1, 2, 1);
    spinThreshold = doubleSpin(settings, "doubleSpinBox_icp_threshold", 0, 1, 0.1, 2, 0.8);
    const std::pair<QLabel*, QWidget*> icpRows[] = {
        {label(settings, "label_13", "Type"), comboBoxIcpType},
        {label(settings, "label_InitialITR", "Tolerance"), spinEps},
        {label(settings, "label_NextITR", "Max Iteration"), spinMaxIter},
        {label(settings, "label_14", "Stiffness From"), spinStiffness0},
        {label(settings, "label_15", "Stiffness To"), spinStiffness1},
        {label(settings, "label_16", "Levels"), spinLevels},
        {label(settings, "label_17", "Landmark Weight"), spinBeta},
        {label(settings, "label_18", "Translation Weight"), spinGamma},
        {label(settings, "label_19", "Match Threshold"), spinThreshold},
    };
    int row = 0;
    for (const auto& r : icpRows) {
        grid->addWidget(r.first, row, 0);
        grid->addWidget(r.second, row++, 1);
    }
    checkScale = named(new QCheckBox(tr("Scale"), settings), "checkBox_scale");
    checkIcpNormalized = named(new QCheckBox(tr("Normalized"), settings), "checkBox_icp_normalized");
    checkIcpNormalized->setChecked(true);
    grid->addWidget(checkScale, 9, 0);
    grid->addWidget(checkIcpNormalized, 9, 1);
    buttonIcpStart = named(new QPushButton(tr("ICP Start"), settings), "pushButton_ICPStart");
    buttonIcpAbort = named(new QPushButton(tr("Abort"), settings), "pushButton_icp_abort");
    grid->addWidget(buttonIcpStart, 11, 0);
    grid->addWidget(buttonIcpAbort, 11, 1);
    verticalLayout3->addWidget(settings);

    auto* result = named(new QGroupBox(tr("Result"), icpPage), "groupBox_result");
    result->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::MinimumExpanding);
    auto* grid2 = named(new QGridLayout(result), "gridLayout_2");
    editResidual = resultField(result, "lineEdit_residual");
    editScale = resultField(result, "lineEdit_scale");
    editRuntime = resultField(result, "lineEdit_runtime");
    editIcpIter = resultField(result, "lineEdit_icp_iter");
    grid2->addWidget(label(result, "label", "Residual:"), 0, 0);
    grid2->addWidget(editResidual, 0, 2);
    grid2->addWidget(label(result, "label_2", "Scale"), 1, 0);
    grid2->addWidget(editScale, 1, 2);
    grid2->addWidget(label(result, "label_10", "Runtime"), 2, 0);
    grid2->addWidget(editRuntime, 2, 2);
    grid2->addWidget(label(result, "label_12", "Iteration"), 3, 0);
    grid2->addWidget(editIcpIter, 3, 2);
    icpInfo = named(new QTextEdit(result), "textEdit_icp_info");
    icpInfo->setReadOnly(true);
    grid2->addWidget(icpInfo, 4, 0, 1, 3);
    verticalLayout3->addWidget(result);
    registrationMode->addTab(icpPage, tr("ICP"));

    // ---- CPD ----
    auto* cpdPage = named(new QWidget, "CPD");
    auto* verticalLayout4 = named(new QVBoxLayout(cpdPage), "verticalLayout_4");
    auto* cpdSettings = named(new QGroupBox(tr("CPD Settings"), cpdPage), "groupBox_cpdSettings");
    cpdSettings->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* grid3 = named(new QGridLayout(cpdSettings), "gridLayout_3");
    comboBoxCpdType = named(new QComboBox(cpdSettings), "comboBox_cpd_type");
    comboBoxCpdType->addItems({tr("Rigid"), tr("Affine"), tr("NonRigid")});
    spinCpdEps = doubleSpin(cpdSettings, "doubleSpinBox_cpd_eps", 0, 1, 1e-5, 8, 1e-5);
    spinCpdIter = intSpin(cpdSettings, "spinBox_cpd_iter", 1, 999, 100);
    spinCpdOutlier = doubleSpin(cpdSettings, "doubleSpinBox_cpd_outlier", 0, 0.99, 0.05, 2, 0.1);
    spinCpdSigma2 = doubleSpin(cpdSettings, "doubleSpinBox_cpd_sigma2", 0, 99.99, 0.05, 2, 1);
    spinCpdBeta = doubleSpin(cpdSettings, "doubleSpinBox_cpd_beta", 0, 99.99, 1, 2, 2);
    spinCpdLambda = doubleSpin(cpdSettings, "doubleSpinBox_cpd_lambda", 0, 99.99, 1, 2, 3);
    const std::pair<QLabel*, QWidget*> cpdRows[] = {
        {label(cpdSettings, "label_9", "Type"), comboBoxCpdType},
        {label(cpdSettings, "label_3", "Tolerance"), spinCpdEps},
        {label(cpdSettings, "label_maxIterations_cpd", "Max Iter"), spinCpdIter},
        {label(cpdSettings, "label_outliers_cpd", "Outliers"), spinCpdOutlier},
        {label(cpdSettings, "label_8", "Sigma2"), spinCpdSigma2},
        {label(cpdSettings, "label_beta_cpd", "Beta"), spinCpdBeta},
        {label(cpdSettings, "label_lambda_cpd", "Lambda"), spinCpdLambda},
    };
    row = 0;
    for (const auto& r : cpdRows) {
        grid3->addWidget(r.first, row, 0);
        grid3->addWidget(r.second, row++, 1);
    }
    buttonCpdStart = named(new QPushButton(tr("CPD Start"), cpdSettings), "pushButton_CPDStart");
    buttonCpdAbort = named(new QPushButton(tr("Abort"), cpdSettings), "pushButton_cpd_abort");
    grid3->addWidget(buttonCpdStart, 8, 0);
    grid3->addWidget(buttonCpdAbort, 8, 1);
    verticalLayout4->addWidget(cpdSettings);

    auto* control = named(new QGroupBox(tr("Algorithm Control"), cpdPage), "groupBox");
    auto* grid5 = named(new QGridLayout(control), "gridLayout_5");
    checkCpdScale = named(new QCheckBox(tr("Scale for Rigid"), control), "checkBox_cpd_scale");
    checkCpdScale->setChecked(true);
    checkCpdFgt = named(new QCheckBox(tr("Fast Gaussian Transform"), control), "checkBox_cpd_fgt");
    checkCpdFgt->setChecked(true);
    comboBoxCpdFgt = named(new QComboBox(control), "comboBox_cpd_fgt");
    comboBoxCpdFgt->addItems({tr("DirectTree"), tr("Ifgt"), tr("Switched")});
    spinCpdBreakpoint = doubleSpin(control, "doubleSpinBox_cpd_bp", 0, 99.99, 0.1, 2, 0.5);
    checkCpdLowRank = named(new QCheckBox(tr("Low Rank Approximation"), control), "checkBox_cpd_lra");
    checkCpdLowRank->setChecked(true);
    grid5->addWidget(checkCpdScale, 0, 0);
    grid5->addWidget(checkCpdFgt, 1, 0);
    grid5->addWidget(comboBoxCpdFgt, 2, 0);
    grid5->addWidget(label(control, "label_11", "Breakpoint for Switched FGT:"), 3, 0);
    grid5->addWidget(spinCpdBreakpoint, 4, 0);
    grid5->addWidget(checkCpdLowRank, 5, 0);
    verticalLayout4->addWidget(control);

    auto* cpdResult = named(new QGroupBox(tr("Result"), cpdPage), "groupBox_result_cpd");
    auto* grid4 = named(new QGridLayout(cpdResult), "gridLayout_4");
    editCpdResidual = resultField(cpdResult, "lineEdit_cpd_residual");
    editCpdScale = resultField(cpdResult, "lineEdit_cpd_scale");
    editCpdTime = resultField(cpdResult, "lineEdit_cpd_time");
    editCpdIter = resultField(cpdResult, "lineEdit_cpd_iter");
    editCpdSigma2 = resultField(cpdResult, "lineEdit_cpd_sigma2");
    const std::pair<QLabel*, QLineEdit*> cpdResultRows[] = {
        {label(cpdResult, "label_iterationTimes_cpd", "Residual"), editCpdResidual},
        {label(cpdResult, "label_4", "Scale"), editCpdScale},
        {label(cpdResult, "label_5", "Time"), editCpdTime},
        {label(cpdResult, "label_6", "Iter"), editCpdIter},
        {label(cpdResult, "label_7", "Sigma2"), editCpdSigma2},
    };
    row = 0;
    for (const auto& r : cpdResultRows) {
        grid4->addWidget(r.first, row, 0);
        grid4->addWidget(r.second, row++, 1);
    }
    cpdInfo = named(new QTextEdit(cpdResult), "textEdit_cpd_info");
    cpdInfo->setReadOnly(true);
    grid4->addWidget(cpdInfo, 5, 0, 1, 2);
    verticalLayout4->addWidget(cpdResult);
    registrationMode->addTab(cpdPage, tr("CPD"));

    comboBoxCpdType->setCurrentIndex(2);
    registrationMode->setCurrentIndex(0);

    auto* blocker = new WheelBlocker(this);
    for (QAbstractSpinBox* box : findChildren<QAbstractSpinBox*>())
        box->installEventFilter(blocker);
    for (QComboBox* box : findChildren<QComboBox*>())
        if (!qobject_cast<NodeSelector*>(box->parent()))
            box->installEventFilter(blocker);
}
