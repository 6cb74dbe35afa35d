#include "console/model/modelframe.h"

namespace {
CModelFrame* g_frame = nullptr;
}

void SetModelFrame(CModelFrame* frame) { g_frame = frame; }
CModelFrame* ModelFrame() { return g_frame; }
std::string ModelString(unsigned id) { return g_frame != nullptr ? g_frame->LoadString(id) : std::string(); }
