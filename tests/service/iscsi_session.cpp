/*
 * Wraps libiscsi's synchronous calls, so connect and close return only when their exchange with
 * the target is over or has failed.
 */
#include "iscsi_session.h"

extern "C" {
#include <iscsi/iscsi.h>
}

namespace vantrell::test {

bool IscsiSession::connect(const std::string& url, const char* initiatorName, Login login)
{
    iscsi = iscsi_create_context(initiatorName);
    if (!iscsi)
        return false;
    // A failure from here on leaves the context in place for error(); close() frees it.
    iscsi_url* parsed = iscsi_parse_full_url(iscsi, url.c_str());
    if (!parsed)
        return false;
    iscsi_set_targetname(iscsi, parsed->target);
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
    bool ok = login == Login::Full
                  ? iscsi_full_connect_sync(iscsi, parsed->portal, parsed->lun) == 0
                  : iscsi_connect_sync(iscsi, parsed->portal) == 0 && iscsi_login_sync(iscsi) == 0;
    iscsi_destroy_url(parsed);
    return ok;
}

void IscsiSession::close()
{
    if (iscsi) {
        iscsi_logout_sync(iscsi);
        iscsi_destroy_context(iscsi);
        // Clearing the pointer lets the destructor call close() again after an explicit close.
        iscsi = nullptr;
    }
}

std::string IscsiSession::error() const
{
    return iscsi ? iscsi_get_error(iscsi) : "no context";
}

}  // namespace vantrell::test
