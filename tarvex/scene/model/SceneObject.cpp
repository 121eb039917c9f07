/*
 * Hands out ids from a shared atomic counter and builds a default name from type and id on first
 * read.
 */
#include "scene/model/SceneObject.h"

std::atomic<uint32_t> SceneObject::NumOfInstance {0};

SceneObject::SceneObject(QObject* parent)
    : QObject(parent)
    , id(NumOfInstance.fetch_add(1) + 1)
{ }

SceneObject::~SceneObject() = default;

const char* SceneObject::getName()
{
    if (name.empty())
        name = type + "-" + std::to_string(id);
    return name.c_str();
}

void SceneObject::setName(const char* newName)
{
    name = newName ? newName : "";
    emit modified();
}

void SceneObject::serialize() { }

void SceneObject::copyTo(SceneObject* target)
{
    target->name = getName();
    emit target->modified();
}
