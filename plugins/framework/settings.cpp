/*
 * Holds the identity and log level a plug-in is configured with and builds INQUIRY data from them.
 * Settings_Init layers the parameters over the plug-in's defaults and publishes the result in
 * g_identity, which Inquiry_BuildDirectAccess reads later. It must therefore run first: before it,
 * the flags are false and the revision is zero bytes instead of blanks. g_identity has no lock.
 */
#include "settings.h"

#include <cstdio>
#include <cstring>

#include "options.h"
#include "plugin_log.h"

namespace {

PluginIdentity g_identity{};

// First width characters of value, blank-padded; an empty or null value leaves field unchanged.
bool takeField(char* field, size_t width, const char* value)
{
    // Returning false lets callers leave their flag as it was, so an empty parameter does not undo
    // a default.
    if (value == nullptr || value[0] == '\0')
        return false;
    // Stops at width, so a longer value is cut; "ABC" in an 8-byte field becomes ABC and five
    // blanks. No terminator is stored, so readers must go by the field size.
    size_t length = strnlen(value, width);
    std::memset(field, ' ', width);
    std::memcpy(field, value, length);
    return true;
}

}  // namespace

void Settings_Init(const PluginIdentityDefaults& defaults, const SSC_PARAMETER* parameters, uint32_t count,
                   bool logSummary)
{
    // Built from scratch in a local, so nothing from an earlier call survives into the new
    // identity.
    PluginIdentity identity{};
    std::memset(identity.vendor, ' ', sizeof(identity.vendor));
    std::memset(identity.product, ' ', sizeof(identity.product));
    std::memset(identity.revision, ' ', sizeof(identity.revision));
    identity.vendorSet = takeField(identity.vendor, sizeof(identity.vendor), defaults.vendor);
    identity.productSet = takeField(identity.product, sizeof(identity.product), defaults.product);
    takeField(identity.revision, sizeof(identity.revision), defaults.revision);

    // Later entries win: if a name occurs twice, the last non-empty text is kept. Unknown names
    // are skipped.
    for (uint32_t i = 0; parameters != nullptr && i < count; ++i) {
        const char* name = parameters[i].Name;
        const char* value = parameters[i].Value;
        if (name == nullptr)
            continue;
        if (std::strcmp(name, "vendorid") == 0) {
            if (takeField(identity.vendor, sizeof(identity.vendor), value))
                identity.vendorSet = true;
        } else if (std::strcmp(name, "productid") == 0) {
            if (takeField(identity.product, sizeof(identity.product), value))
                identity.productSet = true;
        } else if (std::strcmp(name, "revisionlevel") == 0) {
            takeField(identity.revision, sizeof(identity.revision), value);
        } else if (std::strcmp(name, "loglevel") == 0) {
            Log_SetLevel(Option_ParseNumber(value));
        }
    }
    // Settings_Identity returns a reference to this object, so its holders see the new values too.
    g_identity = identity;

    if (logSummary) {
        Log_Notice("SscPort_Init", "Logging level is set to %d.\n", Log_Level());
        // The precisions (.8, .16, .4) are required, as the fields have no terminator and %s would
        // read on into the next one. An unset vendor or product prints as blanks.
        Log_Notice("SscPort_Init", "\n\tVendorId  = '%-8.8s'\n\tProductId = '%-16.16s'\n\tRevision  = '%-4.4s'\n",
                   identity.vendorSet ? identity.vendor : "", identity.productSet ? identity.product : "",
                   identity.revision);
    }
}

const PluginIdentity& Settings_Identity() { return g_identity; }

void Inquiry_BuildDirectAccess(uint8_t data[96], const char* defaultProduct, const char* operation)
{
    const PluginIdentity& identity = g_identity;
    std::memset(data, 0, 96);
    data[0] = 0x00;     // direct-access device, qualifier 0
    data[1] = 0x00;     // not removable
    data[2] = 0x02;
    data[3] = 0x02;
    // Counts the bytes after this one: 5 + 31 = 36, which is where the revision (32 to 35) ends.
    // The other 60 bytes stay zero.
    data[4] = 31;
    data[7] = 0x71;
    if (identity.vendorSet) {
        std::memcpy(data + 8, identity.vendor, 8);
    } else {
        std::memcpy(data + 8, SETTINGS_DEFAULT_VENDOR, 8);
        Log_Notice(operation, "Use default VendorId\n");
    }
    if (identity.productSet) {
        std::memcpy(data + 16, identity.product, 16);
    } else {
        // Blanks go in first because a short product covers only part of the field; without them
        // the rest would be zero bytes.
        std::memset(data + 16, ' ', 16);
        const char* product = defaultProduct != nullptr ? defaultProduct : "";
        std::memcpy(data + 16, product, strnlen(product, 16));
        Log_Notice(operation, "Use default ProductId\n");
    }
    // The revision has no flag and no fallback: if none was configured, the blanks from
    // Settings_Init are copied.
    std::memcpy(data + 32, identity.revision, 4);
    Log_Notice(operation, "\n\tVendorId  = '%-8.8s'\n\tProductId = '%-16.16s'\n\tRevision  = '%-4.4s'\n",
               reinterpret_cast<const char*>(data + 8), reinterpret_cast<const char*>(data + 16),
               reinterpret_cast<const char*>(data + 32));
}
