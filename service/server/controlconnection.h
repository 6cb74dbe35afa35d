// One client of the control protocol: its thread greets it, edits its bytes into lines and runs each
// line as a command; replies are framed as status line, pairs, empty line, message, empty line, with
// CR LF on the wire.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <string>

#include "list.h"
#include "text.h"

class TelnetListener;
class ConfTokenizer;
class iScsiServer;

// Status lines of the replies.
extern const char* const kStatusCompleted;          // "200 Completed."
extern const char* const kControlBanner;            // the product line of the banner

// Builds the reply text (LF line ends) for a result code, pairs and message. CR and LF are taken out of
// the values, so a value cannot break the framing.
std::string buildReply(int32_t result, const List& pairs, const char* message);
// LF becomes CR LF.
std::string toWire(const std::string& text);
// The logon test: both texts must equal the configured Login and Password. While both configured values
// are empty, that is not enough: only the operator of this machine may log on, a loopback peer whose
// socket belongs to root or to the service's own user (peerUser: the owner of the peer's socket, none
// when unknown).
enum class ControlLogon { Accepted, WrongCredentials, NotLocalOperator };
ControlLogon checkControlLogon(const String& user, const String& password, const String& login,
                               const String& configuredPassword, const sockaddr_in& peer,
                               std::optional<uint32_t> peerUser, uint32_t serviceUser);

class ControlConnection : public ListItem {
public:
    // A client of the listener: its thread is started with threadBody, which hands it back to the
    // listener at its end. The socket is owned from here on.
    ControlConnection(TelnetListener* listener, int socket, const sockaddr_in& peer);
    // A client of the server without a listener (tests, fuzzing): the caller runs run() or dispatch()
    // and deletes it; threadBody is not used. The socket is owned from here on.
    ControlConnection(iScsiServer& server, int socket, const sockaddr_in& peer);
    ~ControlConnection() override;
    ControlConnection(const ControlConnection&) = delete;
    ControlConnection& operator=(const ControlConnection&) = delete;

    // The client thread's body (framed by the fault handler; the clean-up runs in any case).
    static int threadBody(void* self);
    void run();
    // Runs one edited line.
    void dispatch(const char* line);
    // Sends the text with every LF as CR LF, in one send; false when the peer did not take it all.
    bool send(const char* text, size_t length);
    bool send(const std::string& text) { return send(text.data(), text.size()); }
    void sendResult(int32_t result, const List& pairs, const char* message);

    int socket() const { return m_socket; }
    bool authenticated() const { return m_authenticated; }
    // For tests that run commands without a logon.
    void setAuthenticated(bool authenticated) { m_authenticated = authenticated; }
    void closeSocket();
    // Shuts the socket down so the thread's receive returns (the stopper's call, under the list lock).
    void shutdownSocket();

private:
    void doLogon(ConfTokenizer& tokenizer);
    void doLogout();
    void doAdd(const char* line);
    void doAllow(const char* line);
    void doRemove(ConfTokenizer& tokenizer);
    void doList(const char* line);
    void doStatistics(ConfTokenizer& tokenizer);
    void doShutdown();
    void doHelp();
    void doSet(ConfTokenizer& tokenizer);
    void doGet(ConfTokenizer& tokenizer);
    void doShowlog();
    void doLongCommand();
    void doUnknown();
    void appendCommand(const char* section, const char* line);

    TelnetListener* m_listener;         // null for a client without a listener
    iScsiServer* m_server;              // the server the commands run on (null only in tests)
    int m_socket;                       // owned by the client thread; closed under the list lock
    sockaddr_in m_peer;
    bool m_authenticated = false;
};
