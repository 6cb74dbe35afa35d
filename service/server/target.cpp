// Targets: opening the device, SymId and name, sharing options, session admission and release.
#include "target.h"

#include <cctype>
#include <cstring>

#include "device.h"
#include "loginpriv.h"
#include "parse.h"
#include "server.h"
#include "session.h"

// m_name holds the raw template, placeholders included, until open() runs makeSymId(); name()
// gives the final target name only after that.
iScsiTarget::iScsiTarget(iScsiServer* server, const char* nameTemplate)
    : m_server(server), m_name(nameTemplate ? nameTemplate : server->settings().defTargetName.text())
{
    LOGIN_ASSERT(m_server != 0);
}

iScsiTarget::~iScsiTarget() = default;

bool iScsiTarget::open(iScsiDevice* dev)
{
    LOGIN_ASSERT_TEXT(!device(), "!device()");
    LOGIN_ASSERT_TEXT(!dev->target(), "!dev->target()");
    // Both links are set before the device opens, because makeSymId() reads the type and name
    // through m_device. Each failure path below ends by undoing them.
    m_device = dev;
    dev->setTarget(this);
    makeSymId();

    if (!dev->open()) {
        loginLog(LCH_SESSION, LLEVEL_ALWAYS, ": *ERROR* cannot open the device '%s'.", dev->name().text());
    } else {
        loginLog(LCH_SESSION, 0, ": the device '%s' is opened successfully.", dev->name().text());
        // The permission test runs on a device that is already open, so a refusal has to close it
        // before the unlinking at the end.
        if (!m_server->isDeviceAllowed(dev)) {
            loginLog(LCH_SESSION, LLEVEL_ALWAYS, ": *ERROR* the device '%s' is not allowed by the server.",
                     dev->name().text());
            dev->close();
        } else {
            int32_t share = 0, sessions = 1;
            bool clustered = false;
            List& options = dev->options();
            for (ListItem* item = options.m_next; item != &options; item = item->m_next) {
                auto* pair = static_cast<NameValue*>(item);
                const char* value = pair->m_value.text();
                if (pair->m_name.equalsText("share")) {
                    // Two flag bits: 'w' gives 2 and 'r' gives 1, so "rw" yields 3, "r" yields 1,
                    // and a value with neither letter yields 0.
                    share = (std::strchr(value, 'w') ? 2 : 0) + (std::strchr(value, 'r') ? 1 : 0);
                    loginLog(LCH_SESSION, 0, ": share %d ('%s').", share, value);
                } else if (pair->m_name.equalsText("sessions")) {
                    sessions = parseNumber(value);
                    // Keeps the limit within 1 to 256: 0 becomes 1, 255 stays as it is, and 300
                    // becomes 256.
                    if (sessions < 1)
                        sessions = 1;
                    if (sessions > 255)
                        sessions = 256;
                    loginLog(LCH_SESSION, 0, ": sessions %d.", sessions);
                } else if (pair->m_name.equalsText("clustered")) {
                    clustered = std::strcmp(value, "yes") == 0;
                    loginLog(LCH_SESSION, 0, ": clustered %d.", clustered ? 1 : 0);
                } else {
                    loginLog(LCH_SESSION, 0, ": parameter '%s', value '%s'.", pair->m_name.text(), value);
                }
            }
            // Checked after the loop because the options may come in any order. With share 0, a
            // request for 8 sessions is cut to 1.
            if (share == 0 && sessions > 1) {
                sessions = 1;
                loginLog(LCH_SESSION, 0, ": *WARNING* device sharing settings forced 'sessions' parameter to %d.",
                         sessions);
            }
            // Must follow the sharing check: a clustered device gets 256 sessions even when share
            // 0 has just forced the limit to 1.
            if (clustered) {
                loginLog(LCH_SESSION, 0, ": *WARNING* device is clustered. Up to %d sessions allowed.", 256);
                sessions = 256;
            }
            dev->setSharing(uint32_t(share), uint32_t(sessions));
            m_sessionLimit = sessions;
            loginLog(LCH_SESSION, 0, ": %s: %d session(s) allowed.", m_name.text(), m_sessionLimit);
            return true;
        }
    }
    dev->setTarget(nullptr);
    m_device = nullptr;
    return false;
}

// Keeps only letters and digits of the type and the name, joined by a dot: type "Tape-X" and name
// "Unit 1" give the SymId "TapeX.Unit1". The three types named below add no prefix, so there the
// SymId is the filtered name alone.
void iScsiTarget::makeSymId()
{
    LOGIN_ASSERT(device());
    if (!m_device)
        return;
    constexpr size_t kMax = 259;
    char sym[kMax + 1];
    size_t n = 0;
    const String& type = m_device->type();
    if (type.length() > 0 && !type.equalsText("RAM disk") && !type.equalsText("Image file")
        && !type.equalsText("Virtual DVD")) {
        for (const char* p = type.text(); *p && n < kMax; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                sym[n++] = *p;
        if (n < kMax)
            sym[n++] = '.';
    }
    for (const char* p = m_device->name().text(); *p && n < kMax; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p)))
            sym[n++] = *p;
    sym[n] = '\0';
    // Has to be stored before expandName() runs, which reads m_symId for $(symid).
    m_symId.assignText(sym);

    String expanded = expandName(m_name.text());
    char lower[512];
    size_t i = 0;
    // Only the target name is lowered; the SymId keeps its case. The cast matters because
    // tolower() is undefined for negative char values.
    for (const char* p = expanded.text(); *p && i < sizeof lower - 1; ++p)
        lower[i++] = char(std::tolower(static_cast<unsigned char>(*p)));
    lower[i] = '\0';
    m_name.assignText(lower);
    loginLog(LCH_SESSION, 0, ": Assigned target name: '%s', SymId: '%s'.", m_name.text(), m_symId.text());
}

// Copies the template from left to right, replacing placeholders on the way. Inserted text is not
// scanned again, the match is case-sensitive, and output beyond 511 characters is cut off without
// an error.
String iScsiTarget::expandName(const char* nameTemplate) const
{
    constexpr size_t kMax = 511;
    char out[kMax + 1];
    size_t n = 0;
    const char* p = nameTemplate ? nameTemplate : "";
    while (*p && n < kMax) {
        const char* with = nullptr;
        size_t skip = 0;
        if (std::strncmp(p, "$(host)", 7) == 0) {
            with = m_server->hostName().text();
            skip = 7;
        } else if (std::strncmp(p, "$(symid)", 8) == 0) {
            with = m_symId.text();
            skip = 8;
        }
        if (with) {
            while (*with && n < kMax)
                out[n++] = *with++;
            p += skip;
        } else {
            out[n++] = *p++;
        }
    }
    out[n] = '\0';
    return String(out);
}

// The session is counted first and compared afterwards: with a limit of 1, the second session
// raises the count to 2 and gets false. It stays in m_admitted, so releaseSession() can take the
// count back down.
bool iScsiTarget::admit(iScsiSession* session)
{
    m_admitted.push_back(session);
    count(+1);
    return m_sessionLimit >= m_sessionCount;
}

bool iScsiTarget::holds(const iScsiSession* session) const
{
    for (const iScsiSession* s : m_admitted)
        if (s == session)
            return true;
    return false;
}

void iScsiTarget::releaseSession(iScsiSession* session)
{
    if (!session || !session->m_target)
        return;
    bool found = false;
    for (size_t i = 0; i < m_admitted.size(); ++i) {
        // Removing the entry makes a repeated release harmless to the count: the second call finds
        // nothing and returns before count(-1).
        if (m_admitted[i] == session) {
            m_admitted.erase(m_admitted.begin() + long(i));
            found = true;
            break;
        }
    }
    if (!found)
        return;
    // The device may already be closed and unlinked by close(); the session count still has to
    // fall.
    if (m_device)
        m_device->unregisterSession(session);
    count(-1);
}

// The error line depends on the new count, not on the direction of the change: with a limit of 1,
// a release from 3 to 2 still logs it.
void iScsiTarget::count(int32_t delta)
{
    m_sessionCount += delta;
    if (m_sessionLimit < m_sessionCount)
        loginLog(LCH_SESSION, LLEVEL_ALWAYS, ": *ERROR* %s: all of %d allowed sessions are opened.", m_name.text(),
                 m_sessionLimit);
    else
        loginLog(LCH_SESSION, 0, ": %s: %d session(s) are opened, %d more allowed.", m_name.text(), m_sessionCount,
                 m_sessionLimit - m_sessionCount);
}

// Returns null when no device is linked, so a second call does nothing. The session count and
// m_admitted are left alone; sessions still leave through releaseSession().
iScsiDevice* iScsiTarget::close()
{
    iScsiDevice* dev = m_device;
    if (!dev)
        return nullptr;
    dev->close();
    loginLog(LCH_SESSION, 0, ": the device '%s' is closed.", dev->name().text());
    dev->setTarget(nullptr);
    m_device = nullptr;
    return dev;
}

void iScsiTarget::describe(List& result)
{
    if (m_name.length() > 0)
        result.insert(new NameValue(String("TargetName"), m_name));
}

bool iScsiSession::openTarget()
{
    iScsiTarget* target = m_target;
    if (!target)
        return false;
    // The device hears of the session only after admission succeeds. On refusal the session
    // remains counted until releaseSession() is called for it.
    if (target->admit(this)) {
        if (target->device())
            target->device()->registerSession(this);
        return true;
    }
    loginLog(LCH_SESSION, LLEVEL_ALWAYS, "[0x%x]: *ERROR* No more sessions for allowed due to target '%s' restrictions.",
             m_number, target->name().text());
    return false;
}
