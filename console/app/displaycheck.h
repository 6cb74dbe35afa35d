// Whether the program has a display to run on: DISPLAY or WAYLAND_DISPLAY set and not empty. Checked
// in main before the toolkit starts, so a start without one ends with one clear line.
#pragma once

bool HasDisplay();

extern const char kNoDisplayMessage[];
