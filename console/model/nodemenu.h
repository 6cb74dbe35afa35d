// The menu a node fills for its context menu: the frame implements it over the toolkit's menus.
#pragma once

class CNodeMenu {
public:
    virtual ~CNodeMenu() = default;
    // Loads the menu resource id of the language pack (and gives its items their images).
    virtual void LoadMenuResource(unsigned resourceId) = 0;
};
