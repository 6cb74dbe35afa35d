#include "controlconnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "confcommands.h"
#include "confdocument.h"
#include "confelement.h"
#include "conftokenizer.h"
#include "confvariables.h"
#include "controllineeditor.h"
#include "crashdump.h"
#include "log.h"
#include "logonthrottle.h"
#include "parse.h"
#include "peeruser.h"
#include "runoptions.h"
#include "server.h"
#include "sync.h"
#include "telnetlistener.h"

const char* const kStatusCompleted = "200 Completed.";
const char* const kControlBanner = "Vantrell  iSCSI Target  Version 2.3.0 (Build 0x20040809, Linux)";

namespace {

// The separator lines hold one space, so the text has no empty line that a reader could take for
// the end of the message.
const char* const kHelpText =
    "Following commands are supported:\n"
    " \n"
    "'help'\n"
    "   Shows this message.\n"
    " \n"
    "'logon <username> <password>'\n"
    "   Checks credentials and allows execution of other commands.\n"
    "   Alias: 'login'\n"
    " \n"
    "'logoff'\n"
    "   Terminates the connection.\n"
    "   Aliases: 'logout', 'exit', 'quit', 'bye'\n"
    " \n"
    "'list'\n"
    "   Displays list of all existing targets.\n"
    " \n"
    "'add <device> [<target>] [options]'\n"
    "   Creates a target for the device and adds it to targets list.\n"
    " \n"
    "'remove <id>'\n"
    "   Removes a target from targets list by given <id>.\n"
    " \n"
    "'statistics'\n"
    "   Shows various counters.\n"
    " \n"
    "'get <name>'\n"
    "   Gets value of a .conf parameter.\n"
    " \n"
    "'set <name> <value>'\n"
    "   Sets new value of a .conf parameter.\n"
    " \n"
    "'getlog'\n"
    "   Returns contents of the log file (if any).\n"
    " \n"
    "'shutdown'\n"
    "   Shuts the server down.\n";

// A code outside 0 to 2, negative ones included, gives 105. The 100, 101 and 102 replies don't
// pass through here; their callers write them out in full.
const char* statusLine(int32_t result)
{
    switch (result) {
    case 0: return "200 Completed.";
    case 1: return "103 Syntax error(s) in the command.";
    case 2: return "104 Command rejected by the server.";
    default: return "105 Command failed because of an unknown reason.";
    }
}

const char kWrongCredentials[] =
    "104 Command rejected by the server.\n\nUsername or password you entered is invalid.\n\n";

bool isLoopback(const sockaddr_in& peer)
{
    return peer.sin_family == AF_INET && (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
}

// Who a logon is counted for: the peer's address; on the loopback interface, where every local user
// shares the address, also the user of the peer's socket, so that one local account cannot slow down
// the logons of another.
uint64_t logonSource(const sockaddr_in& peer, std::optional<uint32_t> peerUser)
{
    uint64_t source = ntohl(peer.sin_addr.s_addr);
    if (isLoopback(peer) && peerUser)
        source |= (uint64_t(*peerUser) + 1) << 32;
    return source;
}

void appendWithoutLineBreaks(std::string& out, const String& value)
{
    for (int32_t i = 0; i < value.length(); ++i) {
        char c = value[i];
        if (c != '\r' && c != '\n')
            out.push_back(c);
    }
}

}  // namespace

// Result 0 with the pair a, b and the message "x\r\n" gives "200 Completed.", a="b", an empty
// line, x and an empty line. Without pairs and message the status line is followed by two empty
// lines.
std::string buildReply(int32_t result, const List& pairs, const char* message)
{
    std::string out = statusLine(result);
    out.push_back('\n');
    for (const NameValue* pair : pairs.items<NameValue>()) {
        appendWithoutLineBreaks(out, pair->m_name);
        out.append("=\"");
        appendWithoutLineBreaks(out, pair->m_value);
        out.append("\"\n");
    }
    out.push_back('\n');
    // A null message counts as empty; std::string must not be built from a null pointer.
    std::string text = message ? message : "";
    std::string cleaned;
    for (char c : text)
        if (c != '\r')
            cleaned.push_back(c);
    // Trailing line ends go, so that exactly one LF closes the message and the LF after it forms
    // the empty line. Empty lines inside the message stay.
    while (!cleaned.empty() && cleaned.back() == '\n')
        cleaned.pop_back();
    if (!cleaned.empty()) {
        out.append(cleaned);
        out.push_back('\n');
    }
    out.push_back('\n');
    return out;
}

// Expects text with bare LFs: a CR already in front of an LF is kept, and "a\r\n" would become
// "a\r\r\n".
std::string toWire(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    for (char c : text) {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

ControlConnection::ControlConnection(TelnetListener* listener, int socket, const sockaddr_in& peer)
    : m_listener(listener), m_server(listener ? listener->server() : nullptr), m_socket(socket), m_peer(peer)
{
}

ControlConnection::ControlConnection(iScsiServer& server, int socket, const sockaddr_in& peer)
    : m_listener(nullptr), m_server(&server), m_socket(socket), m_peer(peer)
{
}

ControlConnection::~ControlConnection()
{
    closeSocket();
}

void ControlConnection::closeSocket()
{
    if (m_socket >= 0) {
        ::close(m_socket);
        // Makes a second call, such as the destructor's, do nothing instead of closing a
        // descriptor number that may have been reused.
        m_socket = -1;
    }
}

// The descriptor stays open here, so its number cannot be reused while the client thread is still
// inside recv.
void ControlConnection::shutdownSocket()
{
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

// Needs a client built with a listener, since m_listener is used without a null test.
int ControlConnection::threadBody(void* self)
{
    auto* connection = static_cast<ControlConnection*>(self);
    bool ok = runWorkerGuarded([](void* p) { static_cast<ControlConnection*>(p)->run(); }, self);
    logLine(LC_CONF, 0, "A control connection is closed.");
    TelnetListener* listener = connection->m_listener;
    // Must come before the delete, or the listener would be left with a pointer to freed memory.
    // After the delete only locals are used.
    listener->removeClient(connection);
    delete connection;
    if (!ok)
        logLine(LC_CONF, kLogAlways, "Control connection thread is terminated because of an exception.");
    return 0;
}

// Loops because the kernel may take only part of the text. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE that would end the process.
bool ControlConnection::send(const char* text, size_t length)
{
    std::string wire = toWire(std::string(text, length));
    size_t sent = 0;
    while (sent < wire.size()) {
        ssize_t n = ::send(m_socket, wire.data() + sent, wire.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

void ControlConnection::sendResult(int32_t result, const List& pairs, const char* message)
{
    send(buildReply(result, pairs, message));
}

void ControlConnection::run()
{
    std::string banner = "\x1b[2J";
    banner += kControlBanner;
    banner += "\n\nType a command or 'help' for more info.\n\n";
    send(banner);

    // A client that has not sent one complete line within the time-out is dropped: idle connections
    // must not pile up and take the descriptors and threads of the service.
    using Clock = std::chrono::steady_clock;
    const uint32_t lineTimeoutMs = m_listener ? m_listener->limits().firstLineTimeoutMs : 0;
    const Clock::time_point lineDeadline = Clock::now() + std::chrono::milliseconds(lineTimeoutMs);
    bool lineSeen = lineTimeoutMs == 0;

    ControlLineEditor editor;
    char buffer[ControlLineEditor::kCapacity];
    for (;;) {
        if (!lineSeen) {
            const int64_t left =
                std::chrono::duration_cast<std::chrono::milliseconds>(lineDeadline - Clock::now()).count();
            if (left <= 0) {
                char address[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &m_peer.sin_addr, address, sizeof address);
                logLine(LC_CONF, kLogAlways,
                        "The control connection from %s:%d sent no complete line within %u second(s); closing it.",
                        address, int(ntohs(m_peer.sin_port)), unsigned(lineTimeoutMs / 1000));
                break;
            }
            pollfd p{m_socket, POLLIN, 0};
            int ready = ::poll(&p, 1, int(std::min<int64_t>(left, INT_MAX)));
            if (ready == 0 || (ready < 0 && errno == EINTR))
                continue;
        }
        ssize_t n = ::recv(m_socket, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (ConfVariables::instance().echo.load(std::memory_order_relaxed))
                send(&c, 1);
            switch (editor.feed(c)) {
            case ControlLineEditor::Result::Line:
                lineSeen = true;
                dispatch(editor.line());
                break;
            case ControlLineEditor::Result::TooLong:
                lineSeen = true;
                doLongCommand();
                break;
            case ControlLineEditor::Result::None:
                break;
            }
        }
    }
}

// An empty line gets no reply. The first word selects the command, and the tokenizer then stands
// at the first argument.
void ControlConnection::dispatch(const char* line)
{
    ConfTokenizer tokenizer(line);
    String word;
    ConfToken token = tokenizer.nextToken(word);
    if (token == TOKEN_END)
        return;
    if (token != TOKEN_WORD) {
        doUnknown();
        return;
    }
    const char* w = word.text();
    if (!std::strcmp(w, "logon") || !std::strcmp(w, "login")) {
        doLogon(tokenizer);
        return;
    }
    if (!std::strcmp(w, "logout") || !std::strcmp(w, "logoff") || !std::strcmp(w, "exit") ||
        !std::strcmp(w, "quit") || !std::strcmp(w, "bye")) {
        doLogout();
        return;
    }
    if (!std::strcmp(w, "help")) {
        doHelp();
        return;
    }
    // A new command that needs a logon must be added both here and to the chain below; a word
    // found only here would be accepted without a reply.
    static const char* const kNeedLogon[] = {"add", "remove", "list", "statistics", "shutdown",
                                             "set", "get", "getlog", "allow"};
    bool known = false;
    for (const char* k : kNeedLogon)
        known = known || !std::strcmp(w, k);
    // Tested before the logon, so an unknown word gets 101 and not 102 from a client that is not
    // logged on.
    if (!known) {
        doUnknown();
        return;
    }
    if (!m_authenticated) {
        send(std::string("102 Authorization required.\n\nYou are not an authenticated user. Log in first please.\n\n"));
        return;
    }
    // These handlers get either the whole line, command word included, or the tokenizer placed
    // after that word.
    if (!std::strcmp(w, "add"))
        doAdd(line);
    else if (!std::strcmp(w, "allow"))
        doAllow(line);
    else if (!std::strcmp(w, "remove"))
        doRemove(tokenizer);
    else if (!std::strcmp(w, "list"))
        doList(line);
    else if (!std::strcmp(w, "statistics"))
        doStatistics(tokenizer);
    else if (!std::strcmp(w, "shutdown"))
        doShutdown();
    else if (!std::strcmp(w, "set"))
        doSet(tokenizer);
    else if (!std::strcmp(w, "get"))
        doGet(tokenizer);
    else if (!std::strcmp(w, "getlog"))
        doShowlog();
}

ControlLogon checkControlLogon(const String& user, const String& password, const String& login,
                               const String& configuredPassword, const sockaddr_in& peer,
                               std::optional<uint32_t> peerUser, uint32_t serviceUser)
{
    if (!user.equals(login) || !password.equals(configuredPassword))
        return ControlLogon::WrongCredentials;
    // Without configured credentials only the operator of this machine may log on: every local account
    // can reach the loopback interface, so the peer's socket must belong to root or to the service's
    // own user.
    if (login.isEmpty() && configuredPassword.isEmpty()) {
        if (!isLoopback(peer) || !peerUser || (*peerUser != 0 && *peerUser != serviceUser))
            return ControlLogon::NotLocalOperator;
    }
    return ControlLogon::Accepted;
}

void ControlConnection::doLogon(ConfTokenizer& tokenizer)
{
    if (m_authenticated) {
        send(std::string("104 Command rejected by the server.\n\nYou are authenticated already.\n\n"));
        return;
    }
    String user, password;
    if (tokenizer.nextToken(user) == TOKEN_END)
        user.clear();
    if (tokenizer.nextToken(password) == TOKEN_END)
        password.clear();

    const std::optional<uint32_t> peerUser = isLoopback(m_peer) ? socketPeerUser(m_socket) : std::nullopt;
    const uint64_t source = logonSource(m_peer, peerUser);
    // The logons of one source are checked one after the other, each wrong one after its delay; the
    // wait holds no lock of the server.
    LogonThrottle* throttle = m_listener ? &m_listener->logonThrottle() : nullptr;
    if (throttle && !throttle->acquire(source)) {
        send(std::string(kWrongCredentials));   // the service stops
        return;
    }
    ControlLogon result;
    {
        LockGuard guard(m_server->lock());
        ConfVariables& v = ConfVariables::instance();
        result = checkControlLogon(user, password, v.login, v.password, m_peer, peerUser, uint32_t(geteuid()));
    }
    if (result == ControlLogon::Accepted) {
        if (throttle)
            throttle->release(source, 0, true);
        m_authenticated = true;
        send(std::string("200 Completed.\n\n\n"));
        return;
    }

    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &m_peer.sin_addr, address, sizeof address);
    const int port = int(ntohs(m_peer.sin_port));
    if (result == ControlLogon::NotLocalOperator) {
        if (peerUser)
            logLine(LC_CONF, kLogAlways,
                    "Logon refused: no Login and Password are set, and the control connection from %s:%d "
                    "belongs to user id %u, neither root nor the service's user.",
                    address, port, unsigned(*peerUser));
        else
            logLine(LC_CONF, kLogAlways,
                    "Logon refused: no Login and Password are set, and the user of the control connection "
                    "from %s:%d is not known.",
                    address, port);
    }
    LogonThrottle::Failure failure{1, 0};
    if (throttle)
        failure = throttle->recordFailure(source);
    // The user name comes from the line editor, which keeps no line break; the password is never logged.
    logLine(LC_CONF, kLogAlways, "Logon failed: user '%s' from %s:%d, failure %u in a row; the reply follows in %u ms.",
            user.text(), address, port, unsigned(failure.count), unsigned(failure.delayMs));
    if (throttle)
        throttle->release(source, failure.delayMs, false);
    send(std::string(kWrongCredentials));
}

// Only the sending side is shut, after the reply is written. The loop in run keeps reading until
// the peer closes, and the client is deleted then.
void ControlConnection::doLogout()
{
    m_authenticated = false;
    send(std::string("200 Completed.\n\n\n"));
    ::shutdown(m_socket, SHUT_WR);
}

void ControlConnection::doHelp()
{
    send(std::string("200 Completed.\n\n") + kHelpText + "\n");
}

void ControlConnection::doUnknown()
{
    send(std::string("101 An unknown command.\n\n") + kHelpText + "\n");
}

// The 511 in the text is ControlLineEditor::kCapacity - 1; change both together.
void ControlConnection::doLongCommand()
{
    send(std::string("100 Command too long.\n\nCommand may not exceed 511 bytes.\n\n"));
}
