// The plug-in's settings taken by SscPort_Init: log level and the vendor, product and revision of its
// INQUIRY data.
#pragma once

#include <cstdint>

#include "ssc_port.h"

struct PluginIdentity {
    char vendor[8];
    char product[16];
    char revision[4];
    bool vendorSet;     // false: none configured (Pellmar and Sundrel default)
    bool productSet;
};

// Defaults of one plug-in; a null vendor or product means none (filled in per device).
struct PluginIdentityDefaults {
    const char* vendor;
    const char* product;
    const char* revision;
};

// The common part of SscPort_Init: sets the defaults, then takes `vendorid`, `productid`,
// `revisionlevel` (first 8/16/4 characters, blank-padded; an empty value keeps the setting) and
// `loglevel`. With logSummary, logs the level and identity at level 2 (Pellmar logs its own longer form).
void Settings_Init(const PluginIdentityDefaults& defaults, const SSC_PARAMETER* parameters, uint32_t count,
                   bool logSummary = true);

const PluginIdentity& Settings_Identity();

// The vendor used when none is configured.
constexpr const char SETTINGS_DEFAULT_VENDOR[] = "KELVOR  ";

// 96 bytes of direct-access INQUIRY data: type 0, not removable, version 2, format 2, additional
// length 31, byte 7 0x71, then vendor, product and revision. Without a configured vendor "KELVOR  " and
// without a configured product defaultProduct (cut or blank-padded to 16) are used, each with a notice.
// operation names the caller in the log lines.
void Inquiry_BuildDirectAccess(uint8_t data[96], const char* defaultProduct, const char* operation);
