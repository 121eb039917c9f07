/*
 * Places primitives from the mouse. The constructor fills the combo box with five kinds and adds
 * one spin box per entry of parameterNames(), then shows only the rows of the current kind. It
 * claims the placement view state and installs a hook that calls generateObject().
 * generateObject() reads the boxes by object name and builds the object. The destructor removes
 * the hook only when it still belongs to this tool.
 */
#include "tools/geometry/GeometryTool.h"

#include "ui_GeometryTool.h"

#include "scene/widgets/PlaneWidget.h"
#include "scene/widgets/PrimitiveMeshes.h"
#include "views/GLContextWnd.h"

#include <QDoubleSpinBox>
#include <QPointer>

#include <memory>

namespace {

// These values match the order of the items the constructor adds to the combo box; rowsOf and
// generateObject switch on that index.
enum Kind
{
    Sphere = 0,
    Cylinder = 1,
    Cube = 2,
    Cone = 3,
    PlaneWidgetKind = 4
};

// Row texts must equal entries of parameterNames() exactly, because currentIndexChanged matches
// them by string. Any other index gives no rows.
QStringList rowsOf(int kind)
{
    switch (kind) {
    case Sphere:
        return {QStringLiteral("radius")};
    case Cylinder:
    case Cone:
        return {QStringLiteral("radius"), QStringLiteral("height")};
    case Cube:
        return {QStringLiteral("X length"), QStringLiteral("Y length"), QStringLiteral("Z length")};
    case PlaneWidgetKind:
        return {QStringLiteral("X length"), QStringLiteral("Y length")};
    default:
        return {};
    }
}

// A generate call with a size of 0 logs and leaves the mesh without points: such a mesh is
// not worth placing.
PointSetObject* builtOrNothing(std::unique_ptr<MeshObject> mesh)
{
    // Returning null drops the unique_ptr and deletes the empty mesh. Otherwise release() hands
    // ownership to the caller.
    if (mesh->getNumOfPoints() == 0)
        return nullptr;
    return mesh.release();
}

} // namespace

const QStringList& GeometryTool::parameterNames()
{
    // A function-local static, so the list is built once. Its order is the row order of the form.
    static const QStringList names = {QStringLiteral("radius"), QStringLiteral("resolution"), QStringLiteral("height"),
        QStringLiteral("X length"), QStringLiteral("Y length"), QStringLiteral("Z length")};
    return names;
}

GeometryTool::GeometryTool(QWidget* parent)
    : ToolWidget(parent, SphereMode)
    , ui(new Ui::GeometryToolClass)
{
    ui->setupUi(this);
    // Clearing first drops any items the form defines, so combo index i is Kind i.
    ui->comboBox->clear();
    ui->comboBox->addItems({QStringLiteral("sphere"), QStringLiteral("cylinder"), QStringLiteral("cube"),
        QStringLiteral("cone"), QStringLiteral("plane widget")});
    // Each box is named after its row, which lets findChild look it up later.
    for (const QString& name : parameterNames()) {
        auto* box = new QDoubleSpinBox(this);
        box->setObjectName(name);
        box->setDecimals(2);
        box->setMinimum(0);
        box->setMaximum(100);
        box->setValue(50);
        ui->formLayout->addRow(name, box);
    }
    connect(
        ui->comboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &GeometryTool::currentIndexChanged);
    // addItems already moved the index to 0 before the connection existed, so the rows are synced
    // by hand here.
    currentIndexChanged(0);

    claimViewState(ViewState::Placement);
    // The QPointer turns null when the tool is deleted, so a hook that outlives the tool returns
    // null instead of using a dangling pointer.
    QPointer<GeometryTool> self(this);
    GLContextWnd::setPlacementHook([self]() -> PointSetObject* { return self ? self->generateObject() : nullptr; });
}

GeometryTool::~GeometryTool()
{
    // The hook is cleared only when releaseViewState reports that this tool still held the
    // placement state; a later tool's hook stays.
    if (releaseViewState(ViewState::Placement))
        GLContextWnd::setPlacementHook({});
    delete ui;
}

void GeometryTool::currentIndexChanged(int cur)
{
    const QStringList shown = rowsOf(cur);
    for (const QString& name : parameterNames()) {
        auto* box = findChild<QDoubleSpinBox*>(name);
        if (!box)
            continue;
        const bool visible = shown.contains(name);
        box->setVisible(visible);
        // labelForField gives the row's label, which is hidden together with its box.
        if (QWidget* label = ui->formLayout->labelForField(box))
            label->setVisible(visible);
    }
}

double GeometryTool::parameter(const char* name) const
{
    auto* box = findChild<QDoubleSpinBox*>(QString::fromLatin1(name));
    // A missing box reads as 0.0.
    return box ? box->value() : 0.0;
}

PointSetObject* GeometryTool::generateObject()
{
    // All sizes are read up front; the chosen kind uses only its own.
    const double radius = parameter("radius");
    const double height = parameter("height");
    const double xLength = parameter("X length");
    const double yLength = parameter("Y length");
    const double zLength = parameter("Z length");
    switch (ui->comboBox->currentIndex()) {
    case Sphere: {
        auto mesh = std::make_unique<SphereModule>();
        // The resolution is fixed at 50; the "resolution" box is never read.
        mesh->generateSphere(radius, 50);
        return builtOrNothing(std::move(mesh));
    }
    case Cylinder: {
        auto mesh = std::make_unique<CylinderModule>();
        mesh->generateCylinder(radius, height);
        return builtOrNothing(std::move(mesh));
    }
    case Cube: {
        auto mesh = std::make_unique<CubeModule>();
        mesh->generateCube(xLength, yLength, zLength);
        return builtOrNothing(std::move(mesh));
    }
    case Cone: {
        auto mesh = std::make_unique<ConeModule>();
        mesh->generateCone(radius, height);
        return builtOrNothing(std::move(mesh));
    }
    case PlaneWidgetKind:
        // The plane widget skips builtOrNothing, so it is returned even with zero lengths.
        return new PlaneWidget(xLength, yLength);
    default:
        // An empty combo box has index -1 and lands here.
        return nullptr;
    }
}
