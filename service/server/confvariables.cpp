#include "confvariables.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "confelement.h"
#include "confhandlers.h"
#include "log.h"
#include "parse.h"

namespace {

// The numeric and yes/no defaults are repeated in ConfVariables::reset, which reads only
// DefTargetName and Interface from here; a changed default has to be changed in both places.
const ConfVariableDef kVariables[] = {
    {"DefTargetName", CONF_VAR_TEXT, "iqn.2003-06.kelvorbrannick.vantrell.$(host).$(symid)"},
    {"Login", CONF_VAR_TEXT, ""},
    {"Password", CONF_VAR_TEXT, ""},
    {"Echo", CONF_VAR_YES, "no"},
    {"MinBufferSize", CONF_VAR_NUMBER, "65536"},
    {"AlignmentMask", CONF_VAR_NUMBER, "0xfff"},
    {"AllowOnlyRecordableCd", CONF_VAR_YES, "no"},
    {"MaxPendingRequests", CONF_VAR_NUMBER, "64"},
    {"LogLevel", CONF_VAR_NUMBER, "1"},
    {"LogMask", CONF_VAR_NUMBER, "0x37f9"},
    {"Port", CONF_VAR_NUMBER, "3260"},
    {"Interface", CONF_VAR_TEXT, "0.0.0.0"},
};

std::string decimal(int32_t value)
{
    // The longest result, "-2147483648", takes 12 bytes with its terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, value);
    return text;
}

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%" PRIx32, value);
    return text;
}

enum class Outcome { Set, Given, Refused };

// An interface the listener can bind: an IPv4 address in dotted form. Empty stands for every address.
bool isInterfaceAddress(const char* value)
{
    in_addr address{};
    return *value == '\0' || inet_pton(AF_INET, value, &address) == 1;
}

// Sets one known variable; shown receives the value as it is now in use. A value that would break the
// next start (a port the control port cannot follow, an interface that is no address) is refused, so
// the value in use stays; refusal explains why.
Outcome assign(ConfVariables& v, const char* name, const char* value, std::string& shown, std::string& refusal)
{
    std::string n(name);
    shown = value;
    if (n == "Port") {
        int32_t port = parseNumber(value);
        if (port < kMinPort || port > kMaxPort) {
            refusal = "the port must be a number from " + decimal(kMinPort) + " to " + decimal(kMaxPort) +
                      " (the control port is Port + 1); it stays '" + decimal(v.port) + "'";
            return Outcome::Refused;
        }
    } else if (n == "Interface" && !isInterfaceAddress(value)) {
        refusal = "the interface must be an IPv4 address such as 0.0.0.0 (every address) or 127.0.0.1; it stays '" +
                  std::string(v.interfaceAddress.text()) + "'";
        return Outcome::Refused;
    }
    if (n == "DefTargetName") {
        v.defTargetName.assignText(value);
    } else if (n == "Login") {
        v.login.assignText(value);
    } else if (n == "Password") {
        v.password.assignText(value);
    } else if (n == "Interface") {
        v.interfaceAddress.assignText(value);
    } else if (n == "Echo") {
        v.echo = isYes(value);
    } else if (n == "AllowOnlyRecordableCd") {
        v.allowOnlyRecordableCd = isYes(value);
    } else if (n == "MinBufferSize") {
        v.minBufferSize = parseNumber(value);
        shown = decimal(v.minBufferSize);
    } else if (n == "AlignmentMask") {
        v.alignmentMask = parseNumber(value);
        shown = hex(uint32_t(v.alignmentMask.load()));
    } else if (n == "MaxPendingRequests") {
        v.maxPendingRequests = confClampPendingRequests(parseNumber(value));
        shown = decimal(v.maxPendingRequests);
    } else if (n == "LogLevel") {
        if (v.logLevelGiven)
            return Outcome::Given;
        setLogLevel(parseNumber(value));
        shown = decimal(logLevel());
    } else if (n == "LogMask") {
        if (v.logMaskGiven)
            return Outcome::Given;
        setLogMask(uint32_t(parseNumber(value)));
        shown = hex(logMask());
    } else if (n == "Port") {
        if (v.portGiven)
            return Outcome::Given;
        v.port = parseNumber(value);
        shown = decimal(v.port);
    }
    return Outcome::Set;
}

}  // namespace

const ConfVariableDef* confVariableDefs(size_t& count)
{
    count = std::size(kVariables);
    return kVariables;
}

const ConfVariableDef* confFindVariableDef(const char* name)
{
    // Comparing a std::string with a null pointer is undefined, so null is answered first.
    if (!name)
        return nullptr;
    for (const ConfVariableDef& def : kVariables) {
        // The whole name must match, case included: "port" does not find "Port".
        if (std::string(def.name) == name)
            return &def;
    }
    return nullptr;
}

int32_t confClampPendingRequests(int32_t value)
{
    if (value <= kMinPendingRequests)
        return kMinPendingRequests;
    if (value >= kMaxPendingRequests)
        return kMaxPendingRequests;
    return value;
}

ConfVariables::ConfVariables()
{
    reset();
}

ConfVariables& ConfVariables::instance()
{
    static ConfVariables values;
    return values;
}

void ConfVariables::reset()
{
    // The lookup result is used unchecked, so this name and "Interface" must stay in the table.
    defTargetName.assignText(confFindVariableDef("DefTargetName")->defaultValue);
    login.clear();
    password.clear();
    interfaceAddress.assignText(confFindVariableDef("Interface")->defaultValue);
    echo = false;
    allowOnlyRecordableCd = false;
    minBufferSize = 65536;
    alignmentMask = 0xfff;
    maxPendingRequests = 64;
    port = 3260;
    // Clearing these lets the configuration override again, so a reset has to come before the
    // command line sets them. The log level and mask themselves are not reset here.
    logLevelGiven = false;
    logMaskGiven = false;
    portGiven = false;
}

int32_t ConfVariable::apply(iScsiServer* server, String& message)
{
    m_pending = 0;
    int32_t result = 0;
    bool refused = false;
    if (!confFindVariableDef(m_name.text())) {
        message.format("Invalid variable '%s'.", m_name.text());
        result = 1;
    } else {
        std::string shown, refusal;
        Outcome outcome = assign(ConfVariables::instance(), m_name.text(), m_value.text(), shown, refusal);
        if (outcome == Outcome::Refused) {
            message.format("Invalid value '%s' of variable '%s': %s.", m_value.text(), m_name.text(),
                           refusal.c_str());
            result = 1;
            refused = true;
        } else if (outcome == Outcome::Given) {
            message.format("Variable '%s' is given on the command line; '%s' is not used.", m_name.text(),
                           m_value.text());
        } else if (m_name.equalsText("Password")) {
            message.format("Variable '%s' is set.", m_name.text());
        } else {
            message.format("Variable '%s' is set to '%s'.", m_name.text(), shown.c_str());
        }
        ConfVariableListener listener = confVariableListener();
        if (outcome == Outcome::Set && listener)
            listener(server, m_name.text());
    }
    if (refused)
        logLine(LC_CONF, kLogAlways, "*ERROR* %s", message.text());
    else if (result != 0)
        logLine(LC_CONF, kLogAlways, "%s", message.text());
    else
        logLine(LC_CONF, 0, "%s", message.text());
    return result;
}
