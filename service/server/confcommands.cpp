/*
 * Carries out the configuration commands that load a plugin, publish a device as a target and
 * register CHAP secrets, and checks that a line survives being written and read again.
 * registerConfCommands connects the three server methods to their command names. Each method
 * checks its arguments, returning 1 if they are unacceptable, then changes the server under its
 * lock and returns 0, or 2 when a conflict or a failed load or open stops it. Variables take
 * another route: a listener copies them into the server settings.
 */
#include "confcommands.h"

#include <cstring>
#include <string>

#include "chap.h"
#include "confdocument.h"
#include "confelement.h"
#include "confhandlers.h"
#include "conftokenizer.h"
#include "confvariables.h"
#include "device.h"
#include "log.h"
#include "plugin.h"
#include "server.h"
#include "sptidevice.h"
#include "sscdevice.h"
#include "sync.h"
#include "target.h"

namespace {

constexpr int32_t kMessageMax = 511;

// A message of 511 characters stays as it is; one of 512 loses its last. add applies this to its
// messages that contain device or target names.
void cutMessage(String& message)
{
    if (message.length() > kMessageMax)
        message = String(message.text(), kMessageMax);
}

// Replaces the items of `to` by copies of the pairs of `from`.
void copyPairs(List& to, const List& from)
{
    // Clearing comes first, so the two lists must be different objects, or nothing would be left
    // to copy.
    to.clear();
    for (const NameValue* pair : from.items<NameValue>())
        to.insert(new NameValue(*pair));
}

void copyVariables(iScsiServer* server, const char*)
{
    copyConfSettings(server);
}

// A target other than `self` whose name equals `name` (ignoring case).
iScsiTarget* otherTargetNamed(iScsiServer* server, const String& name, const iScsiTarget* self)
{
    for (iScsiDevice* device : server->devices().items<iScsiDevice>()) {
        iScsiTarget* target = device->target();
        // self is excluded because add calls this after opening the new target, when its own
        // device may already report it.
        if (target && target != self && target->name().equalsNoCase(name.text()))
            return target;
    }
    return nullptr;
}

}  // namespace

// Does nothing without a server. The lock covers the whole copy, so code holding it, such as add
// when it reads defTargetName, sees no half-updated settings.
void copyConfSettings(iScsiServer* server)
{
    if (!server)
        return;
    ConfVariables& v = ConfVariables::instance();
    iScsiServerSettings& s = server->settings();
    LockGuard guard(server->lock());
    s.maxPendingRequests = confClampPendingRequests(v.maxPendingRequests.load());
    s.logLevel = logLevel();
    s.allowOnlyRecordableCd = v.allowOnlyRecordableCd.load();
    s.minBufferSize = v.minBufferSize.load();
    s.alignmentMask = uint32_t(v.alignmentMask.load());
    s.defTargetName = v.defTargetName;
}

void registerConfCommands()
{
    confSetCommandHandler("addplugin", [](iScsiServer* server, ConfCommand& command, String& message) {
        return server->loadPlugin(command, message);
    });
    confSetCommandHandler("add", [](iScsiServer* server, ConfCommand& command, String& message) {
        return server->add(command, message);
    });
    confSetCommandHandler("allow", [](iScsiServer* server, ConfCommand& command, String& message) {
        return server->allow(command, message);
    });
    confSetVariableListener(copyVariables);
}

// Writes the command to text, parses that into a second command and compares the two: the names
// must match, and the arguments pair by pair in the same order.
bool commandWritesBack(const ConfCommand& command, String& message)
{
    std::string line;
    command.write(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.size() > size_t(kConfMaxLineLength)) {
        message.format("The command would be saved as a line of %zu characters; at most %d are read back.",
                       line.size(), kConfMaxLineLength);
        return false;
    }
    ConfCommand back;
    ConfTokenizer tokenizer(line.c_str());
    String ignored;
    bool same = back.parse(tokenizer, ignored) && back.name().equals(command.name());
    const ListItem* a = command.arguments().first();
    const ListItem* b = back.arguments().first();
    // Stops at the first difference or when either list ends. A pointer still set afterwards means
    // the counts differ: with three arguments against two, a is left on the third while b is null.
    while (same && a && b) {
        const auto* x = static_cast<const NameValue*>(a);
        const auto* y = static_cast<const NameValue*>(b);
        same = x->m_name.equals(y->m_name) && x->m_value.equals(y->m_value);
        a = command.arguments().next(a);
        b = back.arguments().next(b);
    }
    if (!same || a || b) {
        message.assignText("The command would not read back the same from the configuration file.");
        return false;
    }
    return true;
}

bool variableWritesBack(const char* name, const char* value, String& message)
{
    ConfVariable variable(name, value);
    std::string line;
    variable.write(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.size() > size_t(kConfMaxLineLength)) {
        message.format("The variable would be saved as a line of %zu characters; at most %d are read back.",
                       line.size(), kConfMaxLineLength);
        return false;
    }
    ConfTokenizer tokenizer(line.c_str());
    String readName, readValue, rest;
    // Each nextToken continues where the previous one stopped, so the order matters. Requiring
    // TOKEN_END rejects a line with anything left after the value.
    bool same = tokenizer.nextToken(readName) == TOKEN_VARIABLE_NAME && readName.equalsText(name) &&
                tokenizer.nextToken(readValue) == TOKEN_VARIABLE_VALUE && readValue.equalsText(value) &&
                tokenizer.nextToken(rest) == TOKEN_END;
    if (!same) {
        message.assignText("The variable would not read back the same from the configuration file.");
        return false;
    }
    return true;
}

// If an argument occurs twice, the last value counts in the checks here, while the plugin receives
// copies of all the arguments.
int32_t iScsiServer::loadPlugin(ConfCommand& command, String& message)
{
    if (command.arguments().first() == nullptr) {
        message.assignText("Not empty parameter '-module' required.");
        return 1;
    }
    List options;
    String module, symlink, type;
    bool haveLogLevel = false;
    for (const NameValue* argument : command.arguments().items<NameValue>()) {
        options.insert(new NameValue(*argument));
        if (argument->m_name.equalsText("module"))
            module = argument->m_value;
        else if (argument->m_name.equalsText("symlink"))
            symlink = argument->m_value;
        else if (argument->m_name.equalsText("type"))
            type = argument->m_value;
        else if (argument->m_name.equalsText("loglevel"))
            haveLogLevel = true;
    }
    if (module.isEmpty()) {
        message.assignText("Not empty parameter '-module' required.");
        return 1;
    }
    if (symlink.isEmpty()) {
        message.assignText("Not empty parameter '-symlink' required.");
        return 1;
    }
    if (type.isEmpty()) {
        message.assignText("Not empty parameter '-type' required.");
        return 1;
    }
    // Without an explicit level the plugin gets the current one as decimal text, so level 3
    // becomes the pair loglevel=3.
    if (!haveLogLevel) {
        String level;
        level.format("%d", logLevel());
        options.insert(new NameValue(String("loglevel"), level));
    }
    // Held from the symlink check through addPlugin, so two commands cannot both find the same
    // symlink free.
    LockGuard guard(lock());
    if (findPluginByPrefix(symlink.text())) {
        message.format("Symlink '%s' is already used.", symlink.text());
        return 2;
    }
    auto* plugin = new iScsiPlugin(this, symlink.text());
    uint32_t result = plugin->load(options);
    // The plugin joins the server only after a successful load, so on failure deleting it is
    // enough.
    if (result != 0) {
        message.format("Failed to load '%s' (error %d).", module.text(), int32_t(result));
        delete plugin;
        return 2;
    }
    addPlugin(plugin);
    command.setAppliedObject(plugin);
    message.format("'%s' loaded successfully.", plugin->modulePath().isEmpty() ? module.text()
                                                                               : plugin->modulePath().text());
    return 0;
}

// The first argument must be unnamed and gives the device. An unnamed one directly after it gives
// the target name, otherwise defTargetName is used. With the arguments disk0 and x=1, the default
// name applies and x=1 becomes the only device option.
int32_t iScsiServer::add(ConfCommand& command, String& message)
{
    const auto* first = static_cast<const NameValue*>(command.arguments().first());
    if (!first || !first->m_name.isEmpty()) {
        message.assignText("Device name should be provided.");
        return 1;
    }
    const String deviceName = first->m_value;
    String nameTemplate;
    const auto* second = static_cast<const NameValue*>(command.arguments().next(first));
    List options;
    for (const NameValue* argument : command.arguments().items<NameValue>())
        if (!argument->m_name.isEmpty())
            options.insert(new NameValue(*argument));

    // Code that needs both locks must take them in this order, or two threads could each wait for
    // the other.
    std::lock_guard<std::recursive_mutex> refresh(refreshLock());
    LockGuard guard(lock());
    if (second && second->m_name.isEmpty())
        nameTemplate = second->m_value;
    else
        nameTemplate = settings().defTargetName;

    iScsiDevice* device = findDevice(deviceName.text());
    if (device && device->target()) {
        message.format("Device name '%s' is already mapped as target '%s'.", deviceName.text(),
                       device->target()->name().text());
        cutMessage(message);
        return 2;
    }
    // Catches a clash before anything is changed, but tests the name as given. The target's own
    // name may differ once it is open, so that is compared again after open.
    if (findTarget(nameTemplate.text())) {
        message.format("Target name '%s' is used already.", nameTemplate.text());
        cutMessage(message);
        return 2;
    }
    bool created = false;
    List oldOptions;
    // A known device without a target is reused, and its old options are saved first so that a
    // failure can restore them. A new device goes through the plugin matching its name, or through
    // SPTI if there is none.
    if (device) {
        copyPairs(oldOptions, device->options());
        copyPairs(device->options(), options);
    } else {
        iScsiPlugin* plugin = findPluginByPrefix(deviceName.text());
        if (plugin)
            device = new iScsiSscDevice(this, plugin, deviceName.text(), &options);
        else
            device = new iScsiSptiDevice(this, deviceName.text(), &options);
        addDevice(device);
        created = true;
    }
    auto* target = new iScsiTarget(this, nameTemplate.text());
    bool opened = target->open(device);
    iScsiTarget* clash = opened ? otherTargetNamed(this, target->name(), target) : nullptr;
    if (opened && !clash) {
        command.setAppliedObject(device);
        command.results().clear();
        command.resultMessage().clear();
        device->describe(command.results(), command.resultMessage());
        message.format("Target [0x%x] has been created. Device '%s' is accesible as target '%s'.", device->id(),
                       deviceName.text(), target->name().text());
        cutMessage(message);
        return 0;
    }
    // A clashing target was opened successfully, so it is closed before being deleted.
    if (clash) {
        message.format("Target name '%s' is used already.", target->name().text());
        target->close();
    } else {
        message.format("Device test failed for '%s'.", deviceName.text());
    }
    cutMessage(message);
    // The target goes before the device it was opened on. Then created decides what else is
    // undone: a device added by this call is removed and deleted, while an existing one stays and
    // gets its former options back.
    delete target;
    if (created) {
        removeDevice(device);
        delete device;
    } else {
        copyPairs(device->options(), oldOptions);
    }
    return 2;
}

// Unknown argument names are ignored, and a missing device or CHAP name is passed on as an empty
// string.
int32_t iScsiServer::allow(ConfCommand& command, String& message)
{
    String device, peerName, peerSecret, localName, localSecret;
    for (const NameValue* argument : command.arguments().items<NameValue>()) {
        const String& n = argument->m_name;
        if (n.equalsText("device"))
            device = argument->m_value;
        else if (n.equalsText("chapPeerName"))
            peerName = argument->m_value;
        else if (n.equalsText("chapPeerSecret"))
            peerSecret = argument->m_value;
        else if (n.equalsText("chapLocalName"))
            localName = argument->m_value;
        else if (n.equalsText("chapLocalSecret"))
            localSecret = argument->m_value;
    }
    // Twelve characters of 8 bits make the 96 bits; 11 give only 88 and are refused. A missing
    // local secret has length 0 and fails here too.
    if (localSecret.length() < 12) {
        message.assignText("Minimal length of '-chapLocalSecret' is 96 bits.");
        return 1;
    }
    // The peer secret is optional, so an empty one passes.
    if (!peerSecret.isEmpty() && peerSecret.length() < 12) {
        message.assignText("Minimal length of '-chapPeerSecret' is 96 bits.");
        return 1;
    }
    // Two empty secrets cannot meet here, since the local one has at least 12 characters by now.
    if (localSecret.equals(peerSecret)) {
        message.assignText("'chapLocalSecret' and 'chapPeerSecret' may not be the same.");
        return 1;
    }
    auto* entry = new ChapEntry(device.text(), peerName.text(), peerSecret.text(), localName.text(),
                                localSecret.text());
    LockGuard guard(lock());
    addPermission(entry);
    command.setAppliedObject(entry);
    command.results().clear();
    command.resultMessage().clear();
    entry->describe(command.results(), command.resultMessage());
    message.format("CHAP secret(s) for '%s' loaded successfully.", localName.text());
    return 0;
}
