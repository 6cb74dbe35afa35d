// The loaded language pack: a zip archive "lang%04X.xrs" holding the console's dialogs and menus
// (XRC files, by numeric identifier), its bitmaps, icons and cursor, and pack.xml with the string
// table and the cursors' hot spots. One pack is loaded at a time; all of this runs on the
// user-interface thread.
//
// Dialogs, panels and menus are loaded by their callers from wxXmlResource::Get() by their
// identifiers ("100", "188", "128"). Menu items carry the toolkit's ids (see packids.h).
#pragma once

#include <string>

#include <wx/bitmap.h>
#include <wx/cursor.h>
#include <wx/icon.h>

// Loads the pack at path and makes it current: its XRC files into wxXmlResource::Get() in place of
// those of the pack loaded before, and its string table and cursors. Installs the archive, PNG and
// XRC handlers on first use. On failure returns false with the reason in *error and keeps the pack
// loaded before.
bool LoadLanguagePack(const std::string& path, std::string* error);
// The path of the current pack; empty before the first load.
std::string LoadedLanguagePack();

// String id of the current pack; empty when it has none (logged once per id).
std::string LoadPackString(unsigned id);
// Cursor id, with its hot spot; wxNullCursor when the pack has none (logged).
wxCursor LoadPackCursor(unsigned id);
// Bitmap id; wxNullBitmap when the pack has none.
wxBitmap LoadPackBitmap(unsigned id);
// Icon id at the standard size, 32 by 32 pixels; wxNullIcon when the pack has none.
wxIcon LoadPackIcon(unsigned id);
// Icon id at size by size pixels (16 and 32 for every icon, 48 also for 128); wxNullIcon when the
// pack has no icon of that size.
wxIcon LoadPackIcon(unsigned id, int size);
