#pragma once

#include "TarvexExport.h"
#include "tools/ToolWidget.h"

#include <QStringList>

class PointSetObject;
namespace Ui {
class GeometryToolClass;
}

// Places primitives with the mouse (SphereMode): while this tool owns the views' placement
// hook, a click on any object in a view asks generateObject() for a new object of the chosen
// kind, which the view moves to the picked point and adds to the Scene. The hook is cleared
// when the tool that owns it is destroyed; a geometry tool that replaced it keeps its own.
//
// Kinds (combo box index): 0 "sphere" (rows "radius"), 1 "cylinder" ("radius", "height"),
// 2 "cube" ("X length", "Y length", "Z length"), 3 "cone" ("radius", "height"), 4 "plane
// widget" ("X length", "Y length"). Every parameter box is a child of the tool named after its
// row, 0..100 mm with two decimals, 50 at start; switching the kind hides and shows rows and
// keeps typed values.
class TARVEX_EXPORT GeometryTool : public ToolWidget
{
    Q_OBJECT
public:
    explicit GeometryTool(QWidget* parent = nullptr);
    ~GeometryTool() override;

    // "radius", "resolution", "height", "X length", "Y length", "Z length": the object names
    // of the parameter boxes and the texts of their rows. "resolution" is never shown or read.
    static const QStringList& parameterNames();

    // A new object of the current kind centred on its own origin, not in the Scene, no
    // parent, owned by the caller: a SphereModule (theta and phi resolution 50), a
    // CylinderModule along y or a ConeModule along x (100 sides), a CubeModule, or a
    // PlaneWidget of X length x Y length. Null when the combo box has no current kind, and
    // null (after the mesh's own log line) for a mesh size of 0, which builds no mesh.
    PointSetObject* generateObject();

    const Ui::GeometryToolClass* form() const { return ui; }

public slots:
    // Hides every parameter row, then shows the rows of kind `cur` (none for another index).
    void currentIndexChanged(int cur);

private:
    double parameter(const char* name) const;

    Ui::GeometryToolClass* ui = nullptr;
};
