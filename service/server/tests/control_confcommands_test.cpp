// The configuration commands addplugin, add and allow applied to a server in this process, with the
// RAM disk plug-in from the program folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "chap.h"
#include "confcommands.h"
#include "confelement.h"
#include "conftokenizer.h"
#include "device.h"
#include "server.h"
#include "sync.h"
#include "target.h"

namespace {

// Runs configuration command lines against a server living in the test process and compares the
// result code, the message text and the plug-ins, devices, targets and permissions the server ends
// up with. In the fixture tests a line goes through apply(), which parses it, executes it on the
// shared server and keeps the command, so last() can reach the object it produced. The refusals
// seen here return 1 for bad parameters and 2 for a clash with existing state or a failed load.
// The final test needs no server and checks only whether parsed values can be written back.
class ConfCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        registerConfCommands();
        const char* bin = std::getenv("VANTRELL_BIN_DIR");
        // Without the variable the plug-in is looked for relative to the working directory, so the
        // tests that load Sundrel.so then depend on where they are started.
        server.settings().programFolder.assignText(bin ? bin : ".");
        // A fixed host name makes template expansion predictable: "iqn.$(host)" becomes
        // "iqn.host".
        server.setHostName("host");
    }
    void TearDown() override
    {
        // Devices are closed under the server lock while the server and the kept commands still
        // exist; the guard is released before the fixture's members are destroyed.
        LockGuard guard(server.lock());
        server.closeAllDevices();
    }

    // Parses and applies one line; the command stays in `kept` (its applied object lives on).
    int32_t apply(const std::string& line, std::string* message = nullptr)
    {
        auto* command = new ConfCommand();
        kept.insert(command);
        ConfTokenizer tokenizer(line.c_str());
        String text;
        // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result;
        // after a parse failure the command is still applied.
        EXPECT_TRUE(command->parse(tokenizer, text)) << line;
        int32_t result = command->apply(&server, text);
        if (message)
            *message = text.text();
        return result;
    }
    // Needs at least one earlier apply(), and the cast holds because apply() puts nothing but
    // ConfCommand objects into the list.
    ConfCommand& last() { return *static_cast<ConfCommand*>(kept.last()); }

    iScsiServer server{"unused.conf"};
    // Declared after the server, so it is destroyed before it.
    List kept;
};

TEST_F(ConfCommands, AddPluginRequiresModuleSymlinkAndType)
{
    // The first row lacks all three parameters yet only '-module' is reported, which pins the
    // order of the checks. The last row shows that a quoted empty value counts as missing.
    const std::pair<const char*, const char*> cases[] = {
        {"addplugin", "Not empty parameter '-module' required."},
        {"addplugin -symlink:s -type:t", "Not empty parameter '-module' required."},
        {"addplugin -module:m -type:t", "Not empty parameter '-symlink' required."},
        {"addplugin -module:m -symlink:s", "Not empty parameter '-type' required."},
        {"addplugin -module:\"\" -symlink:s -type:t", "Not empty parameter '-module' required."},
    };
    for (const auto& [line, expected] : cases) {
        std::string message;
        EXPECT_EQ(apply(line, &message), 1) << line;
        EXPECT_EQ(message, expected) << line;
    }
    EXPECT_TRUE(server.plugins().isEmpty());
}

TEST_F(ConfCommands, AddPluginSymlinkPrefixRule)
{
    std::string message;
    ASSERT_EQ(apply("addplugin -module:Sundrel.so -symlink:RamDrive -type:\"RAM disk\"", &message), 0) << message;
    EXPECT_EQ(last().appliedObject(), server.plugins().first());
    // 'RamDriveX' differs from the loaded 'RamDrive' but begins with it, and that is enough for a
    // clash.
    EXPECT_EQ(apply("addplugin -module:Sundrel.so -symlink:RamDriveX -type:\"RAM disk\"", &message), 2);
    EXPECT_EQ(message, "Symlink 'RamDriveX' is already used.");
    EXPECT_EQ(apply("addplugin -module:NoSuch.so -symlink:Other -type:x", &message), 2);
    // rfind with position 0 is a starts-with test; the rest of the message is left open.
    EXPECT_EQ(message.rfind("Failed to load '", 0), 0u) << message;
    EXPECT_EQ(server.plugins().count(), 1);
}

TEST_F(ConfCommands, AddChecksNamesAndTargets)
{
    ASSERT_EQ(apply("addplugin -module:Sundrel.so -symlink:RamDrive -type:\"RAM disk\""), 0);
    std::string message;
    EXPECT_EQ(apply("add -size:1", &message), 1);
    EXPECT_EQ(message, "Device name should be provided.");

    ASSERT_EQ(apply("add RamDrive1 iqn.t1 -size:1", &message), 0) << message;
    // The applied object is a device after add but a plug-in after addplugin, so this cast is
    // right only directly after a successful add.
    auto* device = static_cast<iScsiDevice*>(last().appliedObject());
    ASSERT_NE(device, nullptr);
    // The id is known only at run time and appears as unpadded lowercase hex, for example 26 as
    // [0x1a].
    EXPECT_EQ(message, "Target [0x" + [&] { char b[16]; snprintf(b, sizeof b, "%x", device->id()); return std::string(b); }() +
                           "] has been created. Device 'RamDrive1' is accesible as target 'iqn.t1'.");
    EXPECT_EQ(last().results().count() > 0, true);

    // Device names, and target names below, clash regardless of letter case.
    EXPECT_EQ(apply("add ramdrive1 iqn.t2 -size:1", &message), 2);
    EXPECT_EQ(message, "Device name 'ramdrive1' is already mapped as target 'iqn.t1'.");
    EXPECT_EQ(apply("add RamDrive2 IQN.T1 -size:1", &message), 2);
    EXPECT_EQ(message, "Target name 'IQN.T1' is used already.");
    EXPECT_EQ(server.findDevice("RamDrive2"), nullptr);
}

TEST_F(ConfCommands, AddChecksTheExpandedTargetName)
{
    ASSERT_EQ(apply("addplugin -module:Sundrel.so -symlink:RamDrive -type:\"RAM disk\""), 0);
    std::string message;
    ASSERT_EQ(apply("add RamDrive1 iqn.host -size:1", &message), 0) << message;
    // A different template that expands to the same name.
    EXPECT_EQ(apply("add RamDrive2 \"iqn.$(host)\" -size:1", &message), 2);
    // The message quotes the expanded name, not the template that was typed.
    EXPECT_EQ(message, "Target name 'iqn.host' is used already.");
    EXPECT_EQ(server.findDevice("RamDrive2"), nullptr);
    EXPECT_EQ(server.devices().count(), 1);
}

TEST_F(ConfCommands, FailedAddOfAnExistingDeviceKeepsItsOptions)
{
    ASSERT_EQ(apply("addplugin -module:Sundrel.so -symlink:RamDrive -type:\"RAM disk\""), 0);
    std::string message;
    ASSERT_EQ(apply("add RamDrive1 iqn.a -size:1", &message), 0) << message;
    auto* device = static_cast<iScsiDevice*>(last().appliedObject());
    {
        // The device stays without a target, as after remove.
        LockGuard guard(server.lock());
        // The target is closed before it is deleted, both under the server lock; the device itself
        // stays registered.
        iScsiTarget* target = device->target();
        target->close();
        delete target;
    }
    // Occupies iqn.host, so that the later add for RamDrive1 collides once its template is
    // expanded.
    ASSERT_EQ(apply("add RamDrive2 iqn.host -size:1", &message), 0) << message;
    // Joining all pairs into one string makes the comparison below cover names, values, count and
    // order.
    std::string before;
    for (const NameValue* o : device->options().items<NameValue>())
        before += std::string(o->m_name.text()) + "=" + o->m_value.text() + ";";
    // The add fails after the existing device took the new options: they are given back.
    EXPECT_EQ(apply("add RamDrive1 \"iqn.$(host)\" -size:2 -extra:x", &message), 2);
    std::string options;
    for (const NameValue* o : device->options().items<NameValue>())
        options += std::string(o->m_name.text()) + "=" + o->m_value.text() + ";";
    EXPECT_EQ(options, before);
    EXPECT_EQ(device->target(), nullptr);
    EXPECT_EQ(server.findDevice("RamDrive1"), device);
}

TEST_F(ConfCommands, AllowSecretRules)
{
    // Twelve characters of 8 bits give exactly 96 bits, so the 11-character secrets (88 bits) are
    // refused. In the last row the one-character secret is followed by a valid one, and success
    // shows that the later value counts.
    const struct {
        const char* line;
        int32_t result;
        const char* message;
    } cases[] = {
        {"allow -chapLocalName:n -chapLocalSecret:12345678901", 1, "Minimal length of '-chapLocalSecret' is 96 bits."},
        {"allow -chapLocalName:n -chapLocalSecret:123456789012 -chapPeerSecret:12345678901", 1,
         "Minimal length of '-chapPeerSecret' is 96 bits."},
        {"allow -chapLocalName:n -chapLocalSecret:123456789012 -chapPeerSecret:123456789012", 1,
         "'chapLocalSecret' and 'chapPeerSecret' may not be the same."},
        {"allow -chapLocalName:n -chapLocalSecret:123456789012", 0, "CHAP secret(s) for 'n' loaded successfully."},
        {"allow -device:d -chapLocalName:a -chapLocalSecret:x -chapLocalSecret:abcdefghijkl", 0,
         "CHAP secret(s) for 'a' loaded successfully."},
    };
    for (const auto& c : cases) {
        std::string message;
        EXPECT_EQ(apply(c.line, &message), c.result) << c.line;
        EXPECT_EQ(message, c.message) << c.line;
    }
    // Only the two rows with result 0 leave a permission behind.
    ASSERT_EQ(server.permissions().count(), 2);
    // Neither the pairs nor the message of a permission hold a secret.
    for (const ConfCommand* command : kept.items<ConfCommand>()) {
        // The kept list also holds the refused commands, so their results are searched for secrets
        // too.
        List results;
        String text;
        command->getResult(results, text);
        std::string all = text.text();
        for (const NameValue* pair : results.items<NameValue>())
            all += std::string(pair->m_name.text()) + "=" + pair->m_value.text();
        EXPECT_EQ(all.find("123456789012"), std::string::npos) << all;
        EXPECT_EQ(all.find("abcdefghijkl"), std::string::npos) << all;
    }
}

TEST(ControlWriteBack, CommandsAndVariables)
{
    String message;
    ConfCommand quoted;
    // Each value contains one kind of quote and is enclosed in the other.
    ConfTokenizer t1("add RamDrive1 -note:\"it's here\" -other:'say \"hi\"'");
    ASSERT_TRUE(quoted.parse(t1, message));
    EXPECT_TRUE(commandWritesBack(quoted, message)) << message.text();

    // The text before the value is 17 characters, so this line has 497 and the one with 520 has
    // 537; the accepted length ends somewhere between them.
    std::string near(480, 'x');
    ConfCommand fits;
    ConfTokenizer t2(("add RamDrive1 -v:" + near).c_str());
    ASSERT_TRUE(fits.parse(t2, message));
    EXPECT_TRUE(commandWritesBack(fits, message)) << message.text();

    std::string longer(520, 'x');
    ConfCommand tooLong;
    ConfTokenizer t3(("add RamDrive1 -v:" + longer).c_str());
    // The long line still parses; only writing it back is refused.
    ASSERT_TRUE(tooLong.parse(t3, message));
    EXPECT_FALSE(commandWritesBack(tooLong, message));

    EXPECT_TRUE(variableWritesBack("DefTargetName", "iqn.x 'y'", message)) << message.text();
    EXPECT_FALSE(variableWritesBack("DefTargetName", std::string(520, 'a').c_str(), message));
}

}  // namespace
