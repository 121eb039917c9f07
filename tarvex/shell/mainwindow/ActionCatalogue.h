#pragma once

#include "TarvexExport.h"

#include <QString>
#include <QStringList>

#include <vector>

// The main window's actions, menus and tool bar as data: the form (TarvexGUI.ui) holds them,
// the window finds its actions and menus by these names and the tests compare the form
// against them. A new action goes into both.
struct TARVEX_EXPORT ActionEntry
{
    const char* objectName;
    const char* text;
    const char* icon; // file in ":/Tarvex/data/icon/", or null
    bool checkable;
    bool checked;
    const char* hoverText; // shown in the status bar while hovered, or null
};

// The 44 actions in form order.
TARVEX_EXPORT const std::vector<ActionEntry>& actionCatalogue();

struct TARVEX_EXPORT MenuEntry
{
    const char* objectName;
    const char* title;
    QStringList actions; // object names, in menu order
};

// The nine menus of the menu bar, left to right ("menuModules" is filled by the modules).
TARVEX_EXPORT const std::vector<MenuEntry>& menuCatalogue();

// Tool-bar entries left to right; an empty name is a separator.
TARVEX_EXPORT const QStringList& toolBarCatalogue();

// The exclusive action groups, each in order.
TARVEX_EXPORT const std::vector<QStringList>& actionGroupCatalogue();
