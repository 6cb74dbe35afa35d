// The control commands: the bodies of ControlConnection and the server's side of list, remove,
// statistics, set, get and shutdown.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>

#include "chap.h"
#include "confcommands.h"
#include "confdocument.h"
#include "confelement.h"
#include "conftokenizer.h"
#include "confvariables.h"
#include "controlconnection.h"
#include "device.h"
#include "log.h"
#include "parse.h"
#include "runoptions.h"
#include "server.h"
#include "session.h"
#include "sync.h"
#include "target.h"
#include "telnetlistener.h"

namespace {

// A result the control protocol answers with 105: the change is made but the file was not written.
constexpr int32_t kResultNotSaved = 3;

// The result can be null when the service runs without a configuration document, so callers test
// it before use.
ConfDocument* document()
{
    return serviceValues().document;
}

void saveFailed(String& message)
{
    ConfDocument* doc = document();
    message.format("The configuration file '%s' could not be saved.", doc ? doc->fileName().text() : "");
}

// Saves the document; on failure the result becomes kResultNotSaved with the reason.
int32_t saveDocument(int32_t result, String& message)
{
    // A missing document counts as nothing to save, so the given result passes through unchanged,
    // just as after a successful save.
    ConfDocument* doc = document();
    if (!doc || doc->save())
        return result;
    saveFailed(message);
    return kResultNotSaved;
}

// Sends the whole block or returns false. MSG_NOSIGNAL turns a connection closed by the peer into
// an error return instead of a SIGPIPE that would end the process.
bool sendRaw(int socket, const char* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        // The call may take just part of the data, so the loop goes on from the first unsent byte.
        // An interrupted call is repeated.
        ssize_t n = ::send(socket, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

}  // namespace

int32_t iScsiServer::list(ConfCommand& command, List& results, String& message)
{
    int32_t rescan = 0;
    String what("devices");
    for (const NameValue* argument : command.arguments().items<NameValue>()) {
        if (argument->m_name.equalsText("rescan")) {
            // The level is clamped to 0 through 2: -5 becomes 0 and 7 becomes 2. Level 1 refreshes
            // the device list with false, level 2 with true.
            rescan = parseNumber(argument->m_value.text());
            if (rescan < 0)
                rescan = 0;
            if (rescan > 2)
                rescan = 2;
        } else if (argument->m_name.equalsText("what")) {
            what = argument->m_value;
        }
    }
    bool devices = what.equalsText("devices");
    // The refresh comes before this method takes the server lock, so the lock is not held from
    // here while the devices are scanned.
    if (devices && rescan > 0)
        refreshDeviceList(rescan == 2);
    LockGuard guard(lock());
    if (devices) {
        // Devices that have a target are skipped here. The section walk below reports the commands
        // stored under "devices", which is where doAdd puts them.
        for (iScsiDevice* device : m_devices.items<iScsiDevice>())
            if (!device->target())
                device->describe(results, message);
    }
    ConfDocument* doc = document();
    // The argument doubles as a section name, so "permissions" lists the stored allow commands. An
    // unknown name finds no section and ends in "Nothing found." with result 0.
    ConfSection* section = doc ? doc->findSection(what.text()) : nullptr;
    if (section) {
        for (ConfElement* element : section->elements().items<ConfElement>())
            element->getResult(results, message);
    }
    if (results.isEmpty())
        message.assignText("Nothing found.");
    return 0;
}

// One id serves two kinds of object: it is looked up first among devices that have a target, then
// among permissions. Returns 1 for a missing id, 2 for an unknown id or a busy target, and 3 when
// the removal was done but not saved.
int32_t iScsiServer::remove(uint32_t id, String& message)
{
    if (id == 0) {
        message.assignText("Id required.");
        return 1;
    }
    // The refresh lock is taken before the server lock. Code that needs both must keep this order,
    // or two threads can block each other.
    std::lock_guard<std::recursive_mutex> refresh(refreshLock());
    LockGuard guard(lock());
    // Holds the address under which the document knows the object. It serves as a lookup key and
    // must not be dereferenced, since a permission is already deleted by the time it is used.
    void* removed = nullptr;
    for (iScsiDevice* device : m_devices.items<iScsiDevice>()) {
        if (device->id() != id || !device->target())
            continue;
        iScsiTarget* target = device->target();
        String name = target->name();
        // A single session on the target is enough to refuse the removal. Sessions are matched by
        // target name, ignoring case.
        for (iScsiSession* session : m_sessions.items<iScsiSession>()) {
            if (session->m_target && session->m_target->name().equalsNoCase(name.text())) {
                message.format("The target '%s' is busy.", name.text());
                return 2;
            }
        }
        message.format("The target '%s' has been removed.", name.text());
        // The device itself stays in the list; just its target is closed and deleted.
        target->close();
        delete target;
        removed = device;
        break;
    }
    if (!removed) {
        for (ChapEntry* entry : m_permissions.items<ChapEntry>()) {
            if (entry->id() != id)
                continue;
            entry->unlink();
            delete entry;
            removed = entry;
            message.assignText("Completed.");
            // The loop must end here, because going on would step from an entry that no longer
            // exists.
            break;
        }
    }
    if (!removed) {
        message.format("Invalid id [0x%x] supplied.", id);
        return 2;
    }
    ConfDocument* doc = document();
    if (!doc)
        return 0;
    // An object without an element in the document has nothing to take out of the file, so its
    // removal is complete with result 0.
    ConfElement* element = doc->findByObject(removed);
    if (!element)
        return 0;
    delete element;
    return saveDocument(0, message);
}

int32_t iScsiServer::statistics(ConfTokenizer& tokenizer, List& results, String& message)
{
    auto elapsed = std::chrono::steady_clock::now() - serviceValues().startTime;
    int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    // The uptime is reported before the optional id is read, so a command without an id succeeds
    // with the uptime alone, and one with a wrong id still carries it.
    results.insert(new NameValue("Uptime", formatUptime(seconds).c_str()));
    String word;
    if (tokenizer.nextToken(word) != TOKEN_WORD)
        return 0;
    uint32_t id = uint32_t(parseNumber(word.text()));
    LockGuard guard(lock());
    for (iScsiDevice* device : m_devices.items<iScsiDevice>()) {
        if (device->id() != id || !device->target())
            continue;
        const String& name = device->target()->name();
        // Adds one InitiatorName for each session on the device's target. Sessions whose initiator
        // name is still empty are left out.
        for (iScsiSession* session : m_sessions.items<iScsiSession>()) {
            if (session->m_target && session->m_target->name().equalsNoCase(name.text()) &&
                !session->m_initiatorName.isEmpty())
                results.insert(new NameValue(String("InitiatorName"), session->m_initiatorName));
        }
        return 0;
    }
    message.format("Wrong device id [0x%x].", id);
    return 2;
}

int32_t iScsiServer::set(ConfTokenizer& tokenizer, List& results, String& message)
{
    String name, value;
    if (tokenizer.nextToken(name) != TOKEN_VARIABLE_NAME) {
        message.assignText("Variable name required.");
        return 1;
    }
    if (tokenizer.nextToken(value) != TOKEN_VARIABLE_VALUE) {
        message.assignText("Variable value expected.");
        return 1;
    }
    if (!variableWritesBack(name.text(), value.text(), message))
        return 1;
    LockGuard guard(lock());
    ConfDocument* doc = document();
    if (!doc) {
        message.assignText("No configuration document.");
        return 2;
    }
    ConfSection* section = doc->addSection("parameters");
    ConfVariable* variable = section->findVariable(name.text());
    bool added = false;
    String oldValue;
    if (variable) {
        oldValue = variable->value();
        variable->setValue(value.text());
    } else {
        variable = new ConfVariable(name.text(), value.text());
        section->append(variable);
        added = true;
    }
    String applied;
    int32_t result = variable->apply(this, applied);
    if (result != 0) {
        // A rejected value changes neither the document nor the file.
        if (added)
            delete variable;
        else
            variable->setValue(oldValue.text());
        message = applied;
        return 1;
    }
    results.insert(new NameValue(String("Name"), name));
    if (!name.equalsText("Password"))
        results.insert(new NameValue(String("Value"), value));
    message = applied;
    return saveDocument(0, message);
}

int32_t iScsiServer::get(ConfTokenizer& tokenizer, List& results, String& message)
{
    String name;
    if (tokenizer.nextToken(name) != TOKEN_WORD) {
        message.assignText("Variable name required.");
        return 1;
    }
    LockGuard guard(lock());
    ConfDocument* doc = document();
    // The value is read from the document's "parameters" section, where set stores it. A variable
    // absent from that section is reported as not found with result 2.
    ConfSection* section = doc ? doc->findSection("parameters") : nullptr;
    ConfVariable* variable = section ? section->findVariable(name.text()) : nullptr;
    if (!variable) {
        message.format("Variable '%s' not found.", name.text());
        return 2;
    }
    results.insert(new NameValue(String("Name"), name));
    if (!name.equalsText("Password"))
        results.insert(new NameValue(String("Value"), variable->value()));
    return 0;
}

void iScsiServer::shutdown()
{
    // A registered stop request takes precedence; without one the server is stopped directly on
    // the calling thread.
    if (serviceValues().stopRequest)
        serviceValues().stopRequest();
    else
        stop();
}

// Shared body of add and allow. The line is first parsed into a probe, so a malformed command is
// refused before the document or the server changes; the document then receives the raw line. One
// lock spans the check and the change.
void ControlConnection::appendCommand(const char* section, const char* line)
{
    iScsiServer* server = m_server;
    List results;
    String message;
    int32_t result;
    {
        LockGuard guard(server->lock());
        ConfDocument* doc = document();
        ConfCommand probe;
        ConfTokenizer tokenizer(line);
        if (!probe.parse(tokenizer, message)) {
            result = 1;
        } else if (!commandWritesBack(probe, message)) {
            result = 1;
        } else if (!doc) {
            message.assignText("No configuration document.");
            result = 2;
        } else {
            // Drops whatever the probing left in the message, so that it cannot show up in the
            // reply.
            message.clear();
            bool saved = false;
            result = doc->appendCommand(server, section, line, results, message, saved);
            if (result == 0) {
                // The reply carries the element's own result message, not the apply message.
                ConfSection* target = doc->findSection(section);
                // The new command is expected at the end of its section. The kind is checked
                // before the cast because a section may hold other elements, such as variables.
                ListItem* last = target ? target->elements().last() : nullptr;
                if (last && static_cast<ConfElement*>(last)->kind() == CONF_COMMAND)
                    message = static_cast<ConfCommand*>(last)->resultMessage();
            }
            // The command has taken effect at this point; result 3 tells the client that just the
            // file is out of date.
            if (result == 0 && !saved) {
                saveFailed(message);
                result = kResultNotSaved;
            }
        }
    }
    // The reply is sent after the lock's block has closed, so a slow client does not hold up the
    // server.
    sendResult(result, results, message.text());
}

void ControlConnection::doAdd(const char* line)
{
    appendCommand("devices", line);
}

void ControlConnection::doAllow(const char* line)
{
    appendCommand("permissions", line);
}

void ControlConnection::doRemove(ConfTokenizer& tokenizer)
{
    List results;
    String message, word;
    int32_t result;
    if (tokenizer.nextToken(word) != TOKEN_WORD) {
        message.assignText("Id required.");
        result = 1;
    } else {
        result = m_server->remove(uint32_t(parseNumber(word.text())), message);
    }
    sendResult(result, results, message.text());
}

void ControlConnection::doList(const char* line)
{
    List results;
    String message;
    ConfCommand command;
    ConfTokenizer tokenizer(line);
    // If the line does not parse, list is not called and the reply is result 1 with the parser's
    // message.
    int32_t result = command.parse(tokenizer, message) ? m_server->list(command, results, message) : 1;
    sendResult(result, results, message.text());
}

void ControlConnection::doStatistics(ConfTokenizer& tokenizer)
{
    List results;
    String message;
    int32_t result = m_server->statistics(tokenizer, results, message);
    sendResult(result, results, message.text());
}

void ControlConnection::doSet(ConfTokenizer& tokenizer)
{
    List results;
    String message;
    int32_t result = m_server->set(tokenizer, results, message);
    sendResult(result, results, message.text());
}

void ControlConnection::doGet(ConfTokenizer& tokenizer)
{
    List results;
    String message;
    int32_t result = m_server->get(tokenizer, results, message);
    sendResult(result, results, message.text());
}

void ControlConnection::doShutdown()
{
    // The reply goes out before the stop begins: the stop sequence shuts this connection down soon after.
    List results;
    sendResult(0, results, "Shutdown is in progress.");
    m_server->shutdown();
}

// Sends a reply header followed by the log text. An empty line marks the end of the reply, so
// empty lines inside the log are sent as a single space.
void ControlConnection::doShowlog()
{
    const ServiceValues& values = serviceValues();
    if (values.logFileName.empty()) {
        send(std::string("104 Command rejected by the server.\n\nLog hasn't been redirected to file.\n\n"));
        return;
    }
    // The three parts are joined without a separator, so the folder values must bring their own.
    std::string path = values.programFolder + values.logFolder + values.logFileName;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        send(std::string("104 Command rejected by the server.\n\nFile not found.\n\n"));
        return;
    }
    long long size = 0;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
        std::fseek(file, 0, SEEK_SET);
    }
    char header[512];
    // LogSize is the file's size in bytes when it was opened. The text sent can differ in length,
    // because line ends are rewritten and lines added meanwhile are read too.
    std::snprintf(header, sizeof header, "200 Completed.\nLogFilename=\"%s\"\nLogSize=\"%lld\"\n\n",
                  values.logFileName.c_str(), size);
    if (!send(header, std::strlen(header))) {
        std::fclose(file);
        return;
    }
    constexpr size_t kPiece = 65536;
    constexpr size_t kOut = 69632;
    std::string piece(kPiece, '\0');
    std::string out;
    out.reserve(kOut);
    bool afterLineFeed = true;      // the start of the text counts as after a line end
    bool ok = true;
    while (ok) {
        size_t n = std::fread(piece.data(), 1, kPiece, file);
        if (n == 0)
            break;
        for (size_t i = 0; i < n && ok; ++i) {
            // Carriage returns are dropped and a line feed becomes CR LF, so both line-end styles
            // come out alike. The text "a\n\nb" is sent as "a\r\n \r\nb", with a space on the
            // empty line.
            char c = piece[i];
            if (c == '\r')
                continue;
            if (c == '\n') {
                if (afterLineFeed)
                    out.push_back(' ');
                out.append("\r\n");
                afterLineFeed = true;
            } else {
                out.push_back(c);
                afterLineFeed = false;
            }
            // One character adds at most 3 bytes, a space and CR LF. Flushing once fewer than 3
            // are free, at 69630 bytes or more, keeps the string within its reserved size.
            if (kOut - out.size() < 3) {
                ok = sendRaw(socket(), out.data(), out.size());
                out.clear();
            }
        }
        // Flushes what is left of each piece, so the buffer is empty when the loop ends normally
        // and holds nothing but the closing line ends below.
        if (ok && !out.empty()) {
            ok = sendRaw(socket(), out.data(), out.size());
            out.clear();
        }
    }
    std::fclose(file);
    if (!ok)
        return;
    // A last line still being written is finished first, so the closing empty line is one.
    if (!afterLineFeed)
        out.append("\r\n");
    out.append("\r\n");
    sendRaw(socket(), out.data(), out.size());
}
