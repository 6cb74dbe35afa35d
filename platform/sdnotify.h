// Service-manager notifications (the sd_notify datagram protocol, written in-house): one datagram of
// newline-separated "KEY=value" assignments to the AF_UNIX datagram socket named by $NOTIFY_SOCKET;
// a name beginning with '@' is in the abstract namespace.
#pragma once

namespace platform {

// True when $NOTIFY_SOCKET names a socket, i.e. a service manager started the process and listens.
bool notifySocketConfigured();
// Sends the state text in one datagram; false with errno set when it could not be sent
// (ENOTCONN when no socket is configured).
bool sdNotify(const char* state);

}  // namespace platform
