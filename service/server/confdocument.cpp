#include "confdocument.h"

#include <cstring>
#include <string>
#include <vector>

#include "conffile.h"
#include "conftokenizer.h"
#include "log.h"
#include "syserror.h"

namespace {

// The system's text for an errno value of a file call.
String errorText(int error)
{
    return formatSystemError(systemErrorFromErrno(error));
}

}  // namespace

ConfDocument::ConfDocument(const char* fileName)
{
    m_fileName.assignText(fileName);
}

ConfDocument::~ConfDocument()
{
    m_sections.clear();
}

bool ConfDocument::read()
{
    std::vector<std::string> lines;
    int error = 0;
    switch (confReadLines(m_fileName.text(), lines, error)) {
    // A missing file counts as an empty configuration: read succeeds, and a later save may create
    // the file.
    case ConfReadResult::Missing:
        logLine(LC_CONF, kLogAlways, "Cannot open '%s'.", m_fileName.text());
        return true;
    case ConfReadResult::Unreadable:
        // save refuses to write while this is set, so a file whose contents never reached memory
        // is not overwritten.
        m_unreadable = true;
        logLine(LC_CONF, kLogAlways, "*ERROR* Cannot read '%s': %s.", m_fileName.text(), errorText(error).text());
        return false;
    case ConfReadResult::Read:
        break;
    }
    m_unreadable = false;
    for (const std::string& line : lines)
        parseLine(line.c_str());
    return true;
}

bool ConfDocument::load(iScsiServer* server)
{
    if (!read())
        return false;
    apply(server);
    return true;
}

void ConfDocument::parseLine(const char* line)
{
    if (!line)
        line = "";
    // An overlong line is interpreted by its first kConfMaxLineLength characters only, but is
    // passed along whole so that the element can keep it.
    if (std::strlen(line) > size_t(kConfMaxLineLength)) {
        std::string head(line, size_t(kConfMaxLineLength));
        parseLine(head.c_str(), line);
    } else {
        parseLine(line, nullptr);
    }
}

void ConfDocument::parseLine(const char* line, const char* wholeLine)
{
    ConfTokenizer tokenizer(line);
    String first;
    // The first token only selects the class of element; after the rewind the element parses the
    // line from its start.
    ConfToken token = tokenizer.nextToken(first);
    tokenizer.rewind();

    ConfElement* element;
    switch (token) {
    case TOKEN_SECTION:
        element = new ConfSection();
        break;
    case TOKEN_WORD:
        element = new ConfCommand();
        break;
    case TOKEN_VARIABLE_NAME:
        element = new ConfVariable();
        break;
    default:
        element = new ConfText();
        break;
    }

    String message;
    // A line its own class cannot parse is read again as plain text, so it stays in the document.
    if (!element->parse(tokenizer, message)) {
        logLine(LC_CONF, kLogAlways, "%s.", message.text());
        delete element;
        element = new ConfText();
        tokenizer.setPosition(0);
        element->parse(tokenizer, message);
    }

    if (element->kind() == CONF_SECTION) {
        // A repeated header reopens the earlier section: with [a], [b], [a], the lines after the
        // third header are appended to the first section.
        ConfSection* existing = findSection(element->name().text());
        if (existing) {
            m_current = existing;
            delete element;
        } else {
            m_current = static_cast<ConfSection*>(element);
            if (wholeLine)
                m_current->keepHeaderLine(wholeLine);
            m_sections.insert(m_current);
        }
        return;
    }
    if (wholeLine)
        element->keepOriginalLine(wholeLine);
    if (!m_current)
        m_current = addSection("");
    m_current->append(element);
}

void ConfDocument::writeText(std::string& out) const
{
    for (const ConfSection* section : m_sections.items<ConfSection>()) {
        // Lines before the first header form the nameless section, written without a header. A nameless
        // section anywhere else (from a "[]" header) keeps its header, or its lines would join the
        // section above on the next load.
        if (section->name().isEmpty() && section != m_sections.first())
            out.append("[]\n");
        section->write(out);
    }
}

bool ConfDocument::save()
{
    if (m_unreadable) {
        logLine(LC_CONF, kLogAlways, "*ERROR* '%s' was not read; it is not replaced.", m_fileName.text());
        return false;
    }
    std::string text;
    writeText(text);
    int error = 0;
    if (!confWriteFileAtomically(m_fileName.text(), text, error)) {
        logLine(LC_CONF, kLogAlways, "*ERROR* Cannot save '%s': %s.", m_fileName.text(), errorText(error).text());
        return false;
    }
    return true;
}

// With a command name, applies only commands of that name; with null, only variables. Elements no
// longer pending are passed over, and a failing one does not stop those after it.
void ConfDocument::applySection(iScsiServer* server, const char* sectionName, const char* command)
{
    ConfSection* section = findSection(sectionName);
    if (!section)
        return;
    for (ConfElement* element : section->elements().items<ConfElement>()) {
        if (!element->isPending())
            continue;
        bool wanted = command ? element->kind() == CONF_COMMAND && element->name().equalsText(command)
                              : element->kind() == CONF_VARIABLE;
        if (!wanted)
            continue;
        String message;
        element->apply(server, message);
    }
}

void ConfDocument::apply(iScsiServer* server)
{
    // The order matters: add may fall back on defTargetName, which comes from the variables, and
    // looks up plugins by prefix, so both must be in place before the devices.
    applySection(server, "parameters", nullptr);
    applySection(server, "plugins", "addplugin");
    applySection(server, "devices", "add");
    applySection(server, "permissions", "allow");
}

// Returns 1 if the line does not parse, otherwise the result of applying it. A return of 0 with
// saved false means the command is in effect but the file was not written.
int32_t ConfDocument::appendCommand(iScsiServer* server, const char* sectionName, const char* line,
                                    List& results, String& message, bool& saved)
{
    saved = false;
    ConfSection* section = addSection(sectionName);
    auto* command = new ConfCommand();
    ConfTokenizer tokenizer(line);
    if (!command->parse(tokenizer, message)) {
        delete command;
        return 1;
    }
    section->append(command);
    int32_t result = command->apply(server, message);
    if (result != 0) {
        delete command;     // unlinks it
        return result;
    }
    command->getResult(results, message);
    saved = save();
    return 0;
}

// A null name stands for the nameless section. Returns null if nothing matches.
ConfSection* ConfDocument::findSection(const char* name) const
{
    for (ConfSection* section : m_sections.items<ConfSection>()) {
        if (section->name().equalsText(name ? name : ""))
            return section;
    }
    return nullptr;
}

// Looking first keeps section names unique, which matters because findSection stops at the first
// match.
ConfSection* ConfDocument::addSection(const char* name)
{
    ConfSection* section = findSection(name);
    if (!section) {
        section = new ConfSection(name);
        m_sections.insert(section);
    }
    return section;
}

// Returns null if no section knows the object. The element still belongs to its section, so the
// caller must not keep the pointer beyond the element's life.
ConfElement* ConfDocument::findByObject(const void* object) const
{
    for (const ConfSection* section : m_sections.items<ConfSection>()) {
        ConfElement* element = section->findByObject(object);
        if (element)
            return element;
    }
    return nullptr;
}
