#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confdocument.h"
#include "confhandlers.h"
#include "conftokenizer.h"
#include "confvariables.h"
#include "conf_test_support.h"

namespace {

// Loads text from a file (without applying) and returns what a save writes.
std::string roundTrip(const std::string& text)
{
    ConfTempDir dir;
    std::string path = dir.file("vantrell.conf");
    confWriteText(path, text);
    ConfDocument document(path.c_str());
    EXPECT_TRUE(document.read());
    EXPECT_TRUE(document.save());
    return confReadText(path);
}

// One case: the file as read, the exact bytes expected from a save, and a name for the failure
// message.
struct RoundTrip {
    const char* name;
    const char* in;
    const char* out;
};

TEST(ConfDocument, SaveKeepsCommentsUnknownLinesOrderAndQuoting)
{
    // A line that parses is written in one standard form, with its values quoted; a line that does
    // not parse comes back unchanged. In "-file: x" the blank ends the option's value, so the
    // option is empty and x becomes an argument of its own. A repeated header adds to the first
    // section of that name, which is why z moves up under x.
    const RoundTrip cases[] = {
        {"command and comment", "[devices]\nadd \\\\.\\Cdrom0\n# my drive\n",
         "[devices]\nadd \"\\\\.\\Cdrom0\"\n# my drive\n"},
        {"lines before the first header", "# top\n\nPort = 1\n[parameters]\nLogLevel = 2\n",
         "# top\n\nPort = \"1\"\n[parameters]\nLogLevel = \"2\"\n"},
        {"repeated header continues its section", "[a]\nx\n[b]\ny\n[a]\nz\n", "[a]\nx\nz\n[b]\ny\n"},
        {"section order kept", "[permissions]\nallow\n[plugins]\naddplugin\n[devices]\nadd\n",
         "[permissions]\nallow\n[plugins]\naddplugin\n[devices]\nadd\n"},
        {"option without value stays text", "[devices]\nadd dev -file\n", "[devices]\nadd dev -file\n"},
        {"blank after colon", "add dev -file: x\n", "add \"dev\" -file:\"\" \"x\"\n"},
        {"quoted value with blank", "add -file:'C:\\My Images\\a.iso'\n",
         "add -file:\"C:\\My Images\\a.iso\"\n"},
        {"value with double quote goes in single quotes", "add a\"b -o:'say \"hi\"'\n",
         "add 'a\"b' -o:'say \"hi\"'\n"},
        {"value with both marks stays text", "add x a\"b'c\n", "add x a\"b'c\n"},
        {"command name with both marks stays bare", "a\"b'c x\n", "a\"b'c \"x\"\n"},
        {"variable value with double quote", "Name = 'a\"b'\n", "Name = 'a\"b'\n"},
        {"variable without blanks is a command", "Port=3260\n", "Port=3260\n"},
        {"unterminated quote stays text", "add \"x\n", "add \"x\n"},
        {"CR LF line ends", "[a]\r\nx y\r\n\r\n", "[a]\nx \"y\"\n\n"},
        {"last line without LF", "[a]\nx", "[a]\nx\n"},
        {"stray bracket", "add x ]\n", "add \"x\" \"]\"\n"},
        {"header with blanks is text", "[a b]\n", "[a b]\n"},
        {"quoted section name", "[\"a b\"]\nx\n", "[\"a b\"]\nx\n"},
        {"nameless header in the middle keeps its place", "[devices]\nadd a\n[]\nadd b\n",
         "[devices]\nadd \"a\"\n[]\nadd \"b\"\n"},
        {"empty file", "", ""},
    };
    for (const RoundTrip& c : cases) {
        std::string saved = roundTrip(c.in);
        EXPECT_EQ(saved, c.out) << c.name;
        // A saved document reads back as the same document.
        EXPECT_EQ(roundTrip(saved), saved) << c.name;
    }
}

TEST(ConfDocument, ElementsAreChosenByTheirFirstToken)
{
    // The name is never opened, as this test neither reads nor saves.
    ConfDocument document("unused.conf");
    document.parseLine("# comment");
    document.parseLine("[devices]");
    document.parseLine("add dev -file: x -size:10");
    document.parseLine("Port = 3260");
    document.parseLine("add dev -file");

    // Lines before the first header go into a section with an empty name.
    ConfSection* nameless = document.findSection("");
    ASSERT_NE(nameless, nullptr);
    ASSERT_EQ(nameless->elements().count(), 1);
    EXPECT_EQ(static_cast<ConfElement*>(nameless->elements().m_next)->kind(), CONF_TEXT);

    ConfSection* devices = document.findSection("devices");
    ASSERT_NE(devices, nullptr);
    // Section names are compared with regard to case, as are variable names further down.
    EXPECT_EQ(document.findSection("Devices"), nullptr);
    ASSERT_EQ(devices->elements().count(), 3);
    // The list object is the head of a ring, so its m_next is the first element.
    auto* command = static_cast<ConfCommand*>(devices->elements().m_next);
    ASSERT_EQ(command->kind(), CONF_COMMAND);
    EXPECT_STREQ(command->name().text(), "add");
    std::vector<std::pair<std::string, std::string>> arguments;
    for (ListItem* item = command->arguments().m_next; item != &command->arguments(); item = item->m_next) {
        auto* pair = static_cast<NameValue*>(item);
        arguments.emplace_back(pair->m_name.text(), pair->m_value.text());
    }
    // A pair with an empty name is a plain argument. "-file:" followed by a blank gives an option
    // with an empty value and leaves x as a plain argument.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"", "dev"}, {"file", ""}, {"", "x"}, {"size", "10"}};
    EXPECT_EQ(arguments, expected);

    // Elements are list items themselves, so m_next of the command leads to the next line of the
    // section.
    auto* variable = static_cast<ConfElement*>(command->m_next);
    ASSERT_EQ(variable->kind(), CONF_VARIABLE);
    EXPECT_STREQ(static_cast<ConfVariable*>(variable)->value().text(), "3260");
    EXPECT_EQ(devices->findVariable("Port"), variable);
    EXPECT_EQ(devices->findVariable("port"), nullptr);

    auto* text = static_cast<ConfElement*>(variable->m_next);
    EXPECT_EQ(text->kind(), CONF_TEXT);
    // A text element carries its whole line as its name.
    EXPECT_STREQ(text->name().text(), "add dev -file");
}

TEST(ConfDocument, ParseFailuresAreLoggedAndKeptAsText)
{
    // Has to exist before the first parseLine call, because the messages are logged during
    // parsing.
    ConfStderrCapture capture;
    ConfDocument document("unused.conf");
    // Three ways to fail: an option without a value, an equals sign after a command has already
    // begun, and a value with both kinds of quotation mark, which no quoting can hold.
    document.parseLine("add dev -file");
    document.parseLine("add -x:y z = w");
    document.parseLine("add x a\"b'c");
    std::string log = capture.text();
    capture.restore();
    EXPECT_NE(log.find("conf: Option value expected.."), std::string::npos) << log;
    EXPECT_NE(log.find("conf: Broken command.."), std::string::npos) << log;
    EXPECT_NE(log.find("quotation marks."), std::string::npos) << log;
    // A line that fails is not dropped; it stays in its place as text, so a later save writes it
    // back.
    ConfSection* nameless = document.findSection("");
    ASSERT_NE(nameless, nullptr);
    for (ListItem* item = nameless->elements().m_next; item != &nameless->elements(); item = item->m_next)
        EXPECT_EQ(static_cast<ConfElement*>(item)->kind(), CONF_TEXT);
}

// A line of n characters: "add " and a device name.
std::string addLine(size_t n)
{
    // n must be at least 4, as the subtraction is unsigned.
    return "add " + std::string(n - 4, 'd');
}

// Gives null unless the first element before any header is a command with an argument. The result
// points into the document and lives no longer than that element.
const NameValue* firstArgument(ConfDocument& document)
{
    ConfSection* section = document.findSection("");
    if (!section || section->elements().m_next == &section->elements())
        return nullptr;
    auto* element = static_cast<ConfElement*>(section->elements().m_next);
    if (element->kind() != CONF_COMMAND)
        return nullptr;
    auto& arguments = static_cast<ConfCommand*>(element)->arguments();
    return arguments.m_next == &arguments ? nullptr : static_cast<NameValue*>(arguments.m_next);
}

TEST(ConfDocument, LongLinesAreParsedFrom511CharactersAndSavedWhole)
{
    struct Long {
        size_t length;
        size_t parsedName;      // length of the device name that was parsed
        bool savedAsRead;       // written back byte for byte
    };
    // "add " takes 4 of the 511 characters that are parsed, so a name has at most 507. Up to 511
    // characters the line is written in the standard form with quotes; from 512 on the line as
    // read is kept and written, since the parsed part is incomplete.
    const Long cases[] = {{510, 506, false}, {511, 507, false}, {512, 507, true}, {600, 507, true}};
    for (const Long& c : cases) {
        ConfTempDir dir;
        std::string path = dir.file("vantrell.conf");
        std::string line = addLine(c.length);
        confWriteText(path, line + "\n# next line\n");
        ConfDocument document(path.c_str());
        ASSERT_TRUE(document.read());
        const NameValue* argument = firstArgument(document);
        ASSERT_NE(argument, nullptr) << c.length;
        EXPECT_EQ(size_t(argument->m_value.length()), c.parsedName) << c.length;
        // The rest of a long line is not a line of its own.
        EXPECT_EQ(document.findSection("")->elements().count(), 2) << c.length;
        ASSERT_TRUE(document.save());
        std::string saved = confReadText(path);
        if (c.savedAsRead)
            EXPECT_EQ(saved, line + "\n# next line\n") << c.length;
        else
            EXPECT_EQ(saved, "add \"" + std::string(c.parsedName, 'd') + "\"\n# next line\n") << c.length;
    }
}

TEST(ConfDocument, LongTextAndChangedLongVariable)
{
    ConfTempDir dir;
    std::string path = dir.file("vantrell.conf");
    // With its "# " this line has 702 characters, well past the parsed length.
    std::string comment = "# " + std::string(700, 'c');
    // The cut falls inside the quotation, so the parsed part is text; the whole line survives.
    std::string quoted = "add \"" + std::string(600, 'q') + "\"";
    std::string variable = "Name = " + std::string(600, 'v');
    confWriteText(path, "[parameters]\n" + comment + "\n" + quoted + "\n" + variable + "\n");
    ConfDocument document(path.c_str());
    ASSERT_TRUE(document.read());
    ASSERT_TRUE(document.save());
    EXPECT_EQ(confReadText(path), "[parameters]\n" + comment + "\n" + quoted + "\n" + variable + "\n");

    ConfVariable* name = document.findSection("parameters")->findVariable("Name");
    ASSERT_NE(name, nullptr);
    // "Name = " takes 7 of the 511 parsed characters, so only 504 of the 600 remain in the value.
    EXPECT_EQ(name->value().length(), 511 - 7);
    // A new value replaces the long line that was kept, so the save writes the variable in its
    // standard form.
    name->setValue("short");
    ASSERT_TRUE(document.save());
    EXPECT_EQ(confReadText(path), "[parameters]\n" + comment + "\n" + quoted + "\nName = \"short\"\n");
}

TEST(ConfDocument, MissingFileIsAnEmptyDocumentAndSaveCreatesIt)
{
    ConfTempDir dir;
    std::string path = dir.file("absent.conf");
    ConfStderrCapture capture;
    ConfDocument document(path.c_str());
    // A missing file is logged but still counts as a successful load, unlike a file that exists
    // and cannot be read.
    EXPECT_TRUE(document.load(nullptr));
    std::string log = capture.text();
    capture.restore();
    EXPECT_NE(log.find("conf: Cannot open '" + path + "'."), std::string::npos) << log;
    EXPECT_EQ(document.sections().count(), 0);

    // Adding to the document that was loaded from nothing shows that it can be used as usual, and
    // the save then creates the file.
    document.addSection("parameters")->append(new ConfVariable("Port", "3270"));
    ASSERT_TRUE(document.save());
    EXPECT_EQ(confReadText(path), "[parameters]\nPort = \"3270\"\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfDocument, UnreadableFileIsAnErrorAndIsNeverReplaced)
{
    ConfTempDir dir;
    // A folder in place of the file: it opens but does not read, whoever runs the test.
    std::string path = dir.file("folder.conf");
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ConfStderrCapture capture;
    ConfDocument document(path.c_str());
    EXPECT_FALSE(document.load(nullptr));
    // Gives the document something to write, so the refusal below comes from the failed load and
    // not from an empty document.
    document.addSection("parameters")->append(new ConfVariable("Port", "1"));
    // After a failed read the document does not know what the file holds, so saving would lose
    // that content.
    EXPECT_FALSE(document.save());
    std::string log = capture.text();
    capture.restore();
    EXPECT_NE(log.find("*ERROR* Cannot read '" + path + "'"), std::string::npos) << log;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    if (::geteuid() != 0) {
        // Without read permission (root reads anyway).
        std::string locked = dir.file("locked.conf");
        confWriteText(locked, "[parameters]\nPort = \"1\"\n");
        // Mode 0200 allows writing but not reading, so it is the read that fails here.
        ASSERT_EQ(::chmod(locked.c_str(), 0200), 0);
        ConfDocument other(locked.c_str());
        EXPECT_FALSE(other.load(nullptr));
        EXPECT_FALSE(other.save());
        ::chmod(locked.c_str(), 0600);
        // The mode was changed back first, as the test itself could not read the file otherwise.
        EXPECT_EQ(confReadText(locked), "[parameters]\nPort = \"1\"\n");
    }
}

TEST(ConfDocument, FailedSaveIsReportedAndLeavesNoTemporaryFile)
{
    ConfTempDir dir;
    {
        // The parent folder does not exist, so no file can be created there.
        std::string path = dir.file("no-such-folder/vantrell.conf");
        ConfDocument document(path.c_str());
        document.parseLine("x");
        ConfStderrCapture capture;
        EXPECT_FALSE(document.save());
        std::string log = capture.text();
        EXPECT_NE(log.find("*ERROR* Cannot save '" + path + "'"), std::string::npos) << log;
    }
    {
        // rename(2) cannot replace a non-empty folder: the write succeeds, the rename fails.
        std::string path = dir.file("taken");
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        confWriteText(path + "/inside", "keep");
        ConfDocument document(path.c_str());
        document.parseLine("x");
        ConfStderrCapture capture;
        EXPECT_FALSE(document.save());
        // Lists the folder around the target: a temporary file left behind by the failed rename
        // would appear next to "taken".
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"taken"});
        EXPECT_EQ(confReadText(path + "/inside"), "keep");
    }
}

TEST(ConfDocument, SaveReplacesTheFileWithMode0600)
{
    ConfTempDir dir;
    std::string path = dir.file("vantrell.conf");
    confWriteText(path, "[parameters]\nPassword = secret\n");
    // Starts from a mode open to others, so 0600 afterwards must come from the save and not from
    // the old file.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ConfDocument document(path.c_str());
    ASSERT_TRUE(document.read());
    ASSERT_TRUE(document.save());
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    EXPECT_NE(before.st_ino, after.st_ino);     // a new file renamed into place
    EXPECT_EQ(confReadText(path), "[parameters]\nPassword = \"secret\"\n");
}

// ---- applying ----

std::vector<std::string> g_applied;

// Stands in for a real handler: it notes the command and its first argument in g_applied and
// answers 2 for an entry containing "fail", otherwise 0. "add d1" is noted as "add d1".
int32_t recordCommand(iScsiServer*, ConfCommand& command, String& message)
{
    std::string entry = command.name().text();
    auto& arguments = command.arguments();
    // An empty ring points to itself, so only a command with arguments gets past this test.
    if (arguments.m_next != &arguments)
        entry += " " + std::string(static_cast<NameValue*>(arguments.m_next)->m_value.text());
    g_applied.push_back(entry);
    message.assignText(("applied " + entry).c_str());
    // All commands get the same object, so a search for it has several candidates and must settle
    // on the first.
    command.setAppliedObject(&g_applied);
    return entry.find("fail") != std::string::npos ? 2 : 0;
}

// Sets the recording handler for three command words and takes it away again afterwards, because a
// handler left behind would also serve later tests. g_applied is emptied first for the same
// reason.
class ConfApply : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_applied.clear();
        for (const char* word : {"addplugin", "add", "allow"})
            confSetCommandHandler(word, recordCommand);
    }
    void TearDown() override
    {
        for (const char* word : {"addplugin", "add", "allow"})
            confSetCommandHandler(word, nullptr);
    }
};

TEST_F(ConfApply, SectionsApplyInTheirOrderAndOnlyTheirCommand)
{
    ConfDocument document("unused.conf");
    // The sections stand in the opposite order to the one expected, with [plugins] after [devices]
    // and [permissions]. Each also holds a command that must be passed over: add under
    // [permissions], allow under [devices], and add under [other] and [parameters].
    for (const char* line : {"[permissions]", "allow p1", "add wrong-section", "allow p2", "[devices]",
                             "add d1", "allow wrong-section", "[plugins]", "addplugin m1", "[other]", "add x",
                             "[parameters]", "add not-a-variable"})
        document.parseLine(line);
    document.apply(nullptr);
    // Plugins come first, then devices, then permissions, whatever the order in the file; within a
    // section the order of the lines is kept.
    std::vector<std::string> expected = {"addplugin m1", "add d1", "allow p1", "allow p2"};
    EXPECT_EQ(g_applied, expected);
}

TEST_F(ConfApply, ApplyingClearsPendingWhateverTheResult)
{
    ConfDocument document("unused.conf");
    document.parseLine("[devices]");
    document.parseLine("add fail-me");
    document.parseLine("add ok");
    ConfStderrCapture capture;
    document.apply(nullptr);
    // The second call must find nothing pending. Were the failed command still pending, g_applied
    // would hold a third entry.
    document.apply(nullptr);
    std::string log = capture.text();
    capture.restore();
    EXPECT_EQ(g_applied, (std::vector<std::string>{"add fail-me", "add ok"}));
    EXPECT_NE(log.find("conf: applied add fail-me"), std::string::npos) << log;
    ConfSection* devices = document.findSection("devices");
    for (ListItem* item = devices->elements().m_next; item != &devices->elements(); item = item->m_next)
        EXPECT_FALSE(static_cast<ConfElement*>(item)->isPending());

    ConfElement* found = document.findByObject(&g_applied);
    ASSERT_NE(found, nullptr);
    // Both commands carry the same object, and the search returns the earlier one, even though its
    // handler reported a failure.
    EXPECT_EQ(found, devices->elements().m_next);
    // Null matches nothing, so elements that were never given an object cannot be found by
    // accident.
    EXPECT_EQ(document.findByObject(nullptr), nullptr);
}

TEST_F(ConfApply, CommandWithoutHandlerIsInvalid)
{
    // No handler is set for "remove", so parsing succeeds and only applying fails.
    ConfTokenizer tokenizer("remove 0x10");
    ConfCommand command;
    String message;
    ASSERT_TRUE(command.parse(tokenizer, message));
    ConfStderrCapture capture;
    EXPECT_EQ(command.apply(nullptr, message), 1);
    EXPECT_STREQ(message.text(), "Invalid command 'remove'.");
    // An invalid command is not tried again by a later apply either.
    EXPECT_FALSE(command.isPending());
    EXPECT_NE(capture.text().find("conf: Invalid command 'remove'."), std::string::npos);
}

TEST_F(ConfApply, ResultsAreCopiedOut)
{
    ConfTokenizer tokenizer("add dev");
    ConfCommand command;
    String message;
    ASSERT_TRUE(command.parse(tokenizer, message));
    // Filled in by hand, in place of a handler.
    command.results().insert(new NameValue(String("DeviceName"), String("dev")));
    command.resultMessage().assignText("[0x1]: 'dev'");
    List results;
    // Starts with some text to show that getResult appends to the message instead of replacing it.
    String out("before ");
    command.getResult(results, out);
    ASSERT_EQ(results.count(), 1);
    EXPECT_STREQ(static_cast<NameValue*>(results.m_next)->m_value.text(), "dev");
    EXPECT_STREQ(out.text(), "before [0x1]: 'dev'");
}

}  // namespace

namespace {

TEST(ConfDocument, SaveThroughASymbolicLinkKeepsTheLink)
{
    ConfTempDir dir;
    std::string real = dir.file("real.conf");
    std::string link = dir.file("link.conf");
    confWriteText(real, "x\n");
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    ConfDocument document(link.c_str());
    ASSERT_TRUE(document.read());
    document.parseLine("y");
    ASSERT_TRUE(document.save());
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it. A rename straight onto the
    // link's path would have put a plain file in its place and left real.conf with the old
    // content.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(confReadText(real), "x\ny\n");
}

}  // namespace

namespace {

// A small "add" handler with the three outcomes the tests need: 1 when the first argument is
// missing or is an option, 2 for the device "busy", and 0 with results otherwise. It fills the
// command's own results only on success, so a failure leaves none to copy out.
int32_t fakeAdd(iScsiServer*, ConfCommand& command, String& message)
{
    const List& arguments = command.arguments();
    // A plain argument has an empty name, so "add -file:x" fails here although it has an argument.
    if (arguments.isEmpty() || !static_cast<NameValue*>(arguments.first())->m_name.isEmpty()) {
        message.assignText("Device name should be provided.");
        return 1;
    }
    const char* device = static_cast<NameValue*>(arguments.first())->m_value.text();
    if (std::string(device) == "busy") {
        message.assignText("Device test failed for 'busy'.");
        return 2;
    }
    appendPair(command.results(), "DeviceName", device);
    command.resultMessage().format("[0x1]: '%s'", device);
    command.setAppliedObject(&command);
    message.format("Target [0x1] has been created. Device '%s' is accesible as target 't'.", device);
    return 0;
}

class ConfControlAppend : public ::testing::Test {
protected:
    void SetUp() override { confSetCommandHandler("add", fakeAdd); }
    void TearDown() override { confSetCommandHandler("add", nullptr); }
};

TEST_F(ConfControlAppend, SuccessKeepsTheCommandAndSaves)
{
    ConfTempDir dir;
    std::string path = dir.file("vantrell.conf");
    confWriteText(path, "# keep me\n[devices]\nadd first\n");
    ConfDocument document(path.c_str());
    ASSERT_TRUE(document.read());
    List results;
    String message;
    // Starts as the opposite of the expected outcome, so the true below must have been set by the
    // call.
    bool saved = false;
    EXPECT_EQ(document.appendCommand(nullptr, "devices", "add second -file:'my file'", results, message, saved),
              0);
    EXPECT_TRUE(saved);
    ASSERT_EQ(results.count(), 1);
    EXPECT_STREQ(static_cast<NameValue*>(results.first())->m_value.text(), "second");
    // This wording is found only in the command's result message; the handler's own message says
    // "[0x1] has been created". The match shows that the result message reaches the caller.
    EXPECT_NE(std::string(message.text()).find("[0x1]: 'second'"), std::string::npos) << message.text();
    // The save rewrites the whole document, so the older line gains its quotes as well, and the
    // option value moves from single to double quotes.
    EXPECT_EQ(confReadText(path), "# keep me\n[devices]\nadd \"first\"\nadd \"second\" -file:\"my file\"\n");
}

TEST_F(ConfControlAppend, FailureLeavesDocumentAndFileAlone)
{
    ConfTempDir dir;
    std::string path = dir.file("vantrell.conf");
    const std::string original = "[devices]\nadd first\n";
    confWriteText(path, original);
    ConfDocument document(path.c_str());
    ASSERT_TRUE(document.read());
    // The first two lines parse and are refused by the handler; the last two do not parse at all.
    // Both kinds must leave the same picture: a message, no results and no save.
    const struct {
        const char* line;
        int32_t result;
        const char* message;
    } cases[] = {
        {"add -file:x", 1, "Device name should be provided."},
        {"add busy", 2, "Device test failed for 'busy'."},
        {"add dev -file", 1, "Option value expected."},
        {"add x -o:a\"b'c", 1, kConfBothQuotesMessage},
    };
    ConfStderrCapture capture;
    for (const auto& c : cases) {
        List results;
        String message;
        // Set to true before each call, so the false expected below must come from the call
        // itself.
        bool saved = true;
        EXPECT_EQ(document.appendCommand(nullptr, "devices", c.line, results, message, saved), c.result) << c.line;
        EXPECT_STREQ(message.text(), c.message);
        EXPECT_FALSE(saved);
        EXPECT_TRUE(results.isEmpty());
    }
    // A failed line from the control side is not even kept as text, unlike a failed line read from
    // the file.
    EXPECT_EQ(document.findSection("devices")->elements().count(), 1);
    EXPECT_EQ(confReadText(path), original);
}

}  // namespace

namespace {

// The structure of a document: per element its kind, name and value or arguments.
std::string describe(ConfDocument& document)
{
    std::string out;
    for (auto* section : document.sections().items<ConfSection>()) {
        // An empty nameless section has nothing to write; it leaves no trace in the file.
        if (section->name().isEmpty() && section->elements().isEmpty())
            continue;
        out += "[" + std::string(section->name().text()) + "]\n";
        for (auto* element : section->elements().items<ConfElement>()) {
            // The kind is part of the text, so a command and a plain text line with the same words
            // do not compare as equal.
            out += std::to_string(int(element->kind())) + "|" + element->name().text();
            if (element->kind() == CONF_VARIABLE)
                out += "=" + std::string(static_cast<ConfVariable*>(element)->value().text());
            if (element->kind() == CONF_COMMAND) {
                for (auto* argument : static_cast<ConfCommand*>(element)->arguments().items<NameValue>())
                    out += "|" + std::string(argument->m_name.text()) + ":" + argument->m_value.text();
            }
            out += "\n";
        }
    }
    return out;
}

// Feeds text to parseLine one line at a time without the line ends. "a\nb\n" gives two lines and
// no empty third, and a last line without LF still counts.
void parseText(ConfDocument& document, const std::string& text)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        document.parseLine(text.substr(start, end - start).c_str());
        start = end + 1;
    }
}

TEST(ConfDocument, EverySavedLineReadsBackAsTheSameElement)
{
    // Brackets, dashes, colons, equals signs, quotes, blanks and '#' steer the parser, so short
    // random mixes of them reach odd cases often; a, b and 1 serve as ordinary text.
    const char alphabet[] = {' ', '[', ']', '-', ':', '=', '"', '\'', '#', 'a', 'b', '1', '\t'};
    // A fixed seed gives the same lines on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // Takes bits 16 to 30, because the low bits of such a generator repeat after a short
        // period.
        return (seed >> 16) & 0x7fff;
    };
    ConfStderrCapture capture;  // parse errors are logged; keep them out of the test output
    for (int i = 0; i < 20000; ++i) {
        std::string line;
        // Gives 1 to 10 characters, so no line is empty.
        size_t length = 1 + next() % 10;
        for (size_t j = 0; j < length; ++j)
            line.push_back(alphabet[next() % sizeof alphabet]);
        ConfDocument first("unused.conf");
        first.parseLine(line.c_str());
        std::string written;
        first.writeText(written);
        ConfDocument second("unused.conf");
        parseText(second, written);
        // Compares structure first: the written text may differ from the random line, as long as
        // it reads back as the same elements.
        ASSERT_EQ(describe(second), describe(first)) << "line: '" << line << "' written: '" << written << "'";
        std::string rewritten;
        second.writeText(rewritten);
        // Writing the second document must give the same text again, so repeated saves do not keep
        // changing a file.
        ASSERT_EQ(rewritten, written) << "line: '" << line << "'";
    }
}

}  // namespace
