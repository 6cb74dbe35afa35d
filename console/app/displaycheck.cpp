#include "console/app/displaycheck.h"

#include <cstdlib>

const char kNoDisplayMessage[] =
    "VantrellGUI: a graphical display is needed (neither DISPLAY nor WAYLAND_DISPLAY is set).\n";

namespace {

bool IsSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool HasDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }
