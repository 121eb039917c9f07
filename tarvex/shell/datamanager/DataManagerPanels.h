#pragma once

#include "TarvexExport.h"

#include <QString>

class MaterialPropertyWidget;
class ModelModule;
class VolumeMask;
class VolumeObject;
class Ui_ModelModule;

// The working panels of the "Data Manager": the rendering panel (method, ISO value and ISO
// material, presets, transfer functions), the window/level and radiograph controls, the probe,
// Dice and label files loaded as masks. Every control acts on the current volume of the
// module's view and does nothing beyond its own widgets while there is none.
//
// Refills (from a volume that became current, or from the current volume's own `modified`)
// block each control's signals while it is set, so a refill never writes back to the volume.
// Owned by the module; the widgets belong to the module's form.
class TARVEX_EXPORT DataManagerPanels
{
public:
    DataManagerPanels(ModelModule* module, Ui_ModelModule* ui, MaterialPropertyWidget* isoMaterial);

    // Connects the controls to the current volume (once, from the module's constructor).
    void wireControls();

    // The view's current volume changed: every control is refilled from `volume`; null only
    // detaches the transfer-function editor.
    void fillFromVolume(VolumeObject* volume);
    // Window, level, the radiograph parameters and "Invert Background" from `volume`.
    void refillWindowAndRadiograph(VolumeObject* volume);
    // The view's current mask changed: its row becomes current (no signals); null: nothing.
    void selectMaskRow(VolumeMask* mask);

    // The probe read-outs for a pick at world point `pos` (mm) of object `id`.
    void probe(unsigned id, int primitiveID, const double* pos);

    // Dice of the two selected mask rows, shown in a message box; any other selection computes
    // nothing and puts a hint on what to select into the status bar.
    void calDice();
    // The message the Dice box shows for masks named `nameA` and `nameB` and value `value`
    // (NaN: the sizes differ).
    static QString diceMessage(const QString& nameA, const QString& nameB, double value);

    // Asks for a NIfTI label file and adds it to `volume` as a mask (see loadMaskFile).
    void loadVolumeLable(VolumeObject* volume);
    // Reads `path` as a 16-bit label image and, when its size equals the volume's in all three
    // directions, adds it to `volume` as a new mask named after the file name up to its first
    // "." and returns it. A file that cannot be read gives one log line ("ExceptionObject
    // caught !" and the reader's text); a file of another size adds nothing. Origin, spacing and
    // direction are not compared. Nothing else changes on failure.
    static VolumeMask* loadMaskFile(VolumeObject* volume, const QString& path);

private:
    VolumeObject* currentVolume() const;

    ModelModule* module;
    Ui_ModelModule* ui;
    MaterialPropertyWidget* isoMaterial;
};
