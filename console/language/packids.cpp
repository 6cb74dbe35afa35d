#include "console/language/packids.h"

#include <iterator>

#include <wx/defs.h>

namespace {

struct PackIdMapping {
    int commandId;
    int toolkitId;
};

constexpr PackIdMapping kPackCommandIds[] = {
#define PACK_COMMAND_ID(command, toolkit) {command, toolkit},
#include "console/language/packcommandids.def"
#undef PACK_COMMAND_ID
};

constexpr int ToolkitIdOf(int commandId) {
    for (const PackIdMapping& m : kPackCommandIds)
        if (m.commandId == commandId) return m.toolkitId;
    return commandId;
}

// The table is written in numbers so that the pack builder can read it; hold it to the toolkit.
static_assert(ToolkitIdOf(57664) == wxID_ABOUT);
static_assert(ToolkitIdOf(57665) == wxID_EXIT);
static_assert(ToolkitIdOf(57670) == wxID_HELP);

}  // namespace

int PackCommandId(int commandId) { return ToolkitIdOf(commandId); }

int CommandIdOfPackId(int toolkitId) {
    for (const PackIdMapping& m : kPackCommandIds)
        if (m.toolkitId == toolkitId) return m.commandId;
    return toolkitId;
}
