// libFuzzer target: any bytes as the text of a Login or Text request, negotiated over several exchanges
// of one key list as a login does, with the response text built after each.
#include "keys.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "log.h"

namespace {

const uint32_t kFilters[] = {
    iScsiParams::stageFilter(0) | KEY_USAGE_LEADING_ONLY | KEY_USAGE_BY_TARGET,
    iScsiParams::stageFilter(1) | KEY_USAGE_LEADING_ONLY | KEY_USAGE_BY_TARGET,
    iScsiParams::stageFilter(1) | KEY_USAGE_BY_TARGET,
    iScsiParams::stageFilter(3) | KEY_USAGE_BY_TARGET,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setLogMask(logMask() | kLogMaskNoStderr);
    return 0;
}

// Byte 0: bits 0-1 the filter of the first exchange, bit 2 a discovery-style scope, bits 3-7 the burst
// limit class. The rest: exchanges separated by the byte 0xff, each handed over exactly as received
// (no terminating NUL added, so a read past the end shows).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4 * ISCSI_KEY_TEXT_SIZE)
        return 0;
    const uint8_t control = data[0];
    const uint32_t scope = (control & 4) ? uint32_t(KEY_SCOPE_CONNECTION) : uint32_t(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION);
    std::unique_ptr<iScsiParams> params(iScsiParams::allocateDefault(scope));
    if (!params)
        std::abort();
    params->setBurstLimit(uint32_t(control >> 3) * 65536u);

    std::vector<char> response(ISCSI_KEY_TEXT_SIZE);
    size_t pos = 1;
    uint32_t stage = control & 3;
    for (int exchange = 0; exchange < 8 && pos <= size; ++exchange) {
        size_t end = pos;
        while (end < size && data[end] != 0xff)
            ++end;
        const uint32_t filter = kFilters[stage];
        std::unique_ptr<char[]> text(new char[end - pos ? end - pos : 1]);
        if (end > pos)
            std::memcpy(text.get(), data + pos, end - pos);
        params->updateFromString(text.get(), uint32_t(end - pos), filter);
        params->applyFixups();
        bool complete = false;
        const int written = params->createKeys(response.data(), uint32_t(response.size()), filter, &complete);
        if (written > int(response.size()))
            std::abort();
        if (written > 0 && response[size_t(written) - 1] != '\0')
            std::abort();   // every entry ends with its NUL
        stage = (stage + 1) & 3;
        pos = end + 1;
    }
    return 0;
}
