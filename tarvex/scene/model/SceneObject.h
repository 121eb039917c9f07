#pragma once

#include "TarvexExport.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <string>

// Root of every scene item: a process-wide unique id (from 1, never reused, also not for
// clones), a user-visible name and a type string. Ids are taken atomically because loader
// threads construct items while the GUI thread does too.
class TARVEX_EXPORT SceneObject : public QObject
{
    Q_OBJECT
public:
    explicit SceneObject(QObject* parent = nullptr);
    ~SceneObject() override;

    unsigned getId() const { return id; }

    // An empty name is first replaced by "<type>-<id>" (stored, no signal). The pointer stays
    // valid until the name changes.
    const char* getName();
    // Always emits modified, also for the current or an empty name.
    void setName(const char* name);
    const char* getType() const { return type.c_str(); }

    // Writes the item to a file the user chooses; nothing in the root.
    virtual void serialize();

    static std::atomic<uint32_t> NumOfInstance;

signals:
    void modified();

protected:
    // Copies the name (filled in first when empty) and emits modified on the target.
    void copyTo(SceneObject* target);

    std::string name;
    std::string type = "SceneObject";
    uint32_t id;
};
