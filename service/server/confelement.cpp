/*
 * Each kind of element here turns a line's tokens into a name and values, and turns those back
 * into text for the tokenizer to read again. Parsing fills the fields from the tokenizer's
 * position, while writing prefers a kept original line over one rebuilt from the fields. A change
 * made in code must therefore drop the original line, or the next save would bring the old text
 * back. Commands also hold the results of being applied, and reach the code that does their work
 * through the handler registry.
 */
#include "confelement.h"

#include "confhandlers.h"
#include "conftokenizer.h"
#include "log.h"

namespace {

// Appends a word so that the tokenizer reads it back as the same word (see confQuoteWord).
void appendWord(std::string& out, const String& word, ConfWordPlace place)
{
    String written;
    if (!confQuoteWord(word.text(), place, written)) {
        // Holds both marks: parsing refuses such values, so only a value set in code gets here.
        out.push_back('"');
        out.append(word.text(), size_t(word.length()));
        out.push_back('"');
        return;
    }
    out.append(written.text(), size_t(written.length()));
}

}  // namespace

// ---- ConfElement ----

void ConfElement::getResult(List&, String&) const
{
}

int32_t ConfElement::apply(iScsiServer*, String&)
{
    m_pending = 0;
    return 2;
}

bool ConfElement::writeOriginal(std::string& out) const
{
    // An empty string stands for "no line kept". The result tells the caller whether it still has
    // to write the form rebuilt from its fields.
    if (m_originalLine.length() == 0)
        return false;
    out.append(m_originalLine.text(), size_t(m_originalLine.length()));
    out.push_back('\n');
    return true;
}

// ---- ConfSection ----

ConfSection::ConfSection(const char* name)
{
    m_name.assignText(name);
}

bool ConfSection::parse(ConfTokenizer& tokenizer, String& message)
{
    m_elements.clear();
    if (tokenizer.nextToken(m_name) != TOKEN_SECTION) {
        // nextToken() stores the text of whatever token it met, so the name is cleared on failure;
        // write() would otherwise turn that text into a header.
        m_name.clear();
        message.assignText("Section name expected.");
        return false;
    }
    return true;
}

void ConfSection::write(std::string& out) const
{
    // A section without a name writes just its elements. The name is tested first, so not even a
    // kept header line comes out for it.
    if (m_name.length() != 0 && !writeOriginal(out)) {
        out.push_back('[');
        appendWord(out, m_name, ConfWordPlace::Section);
        out.append("]\n");
    }
    for (const ConfElement* element : m_elements.items<ConfElement>())
        element->write(out);
}

int32_t ConfSection::apply(iScsiServer*, String&)
{
    // A section has no action of its own, so applying it as a unit is rejected and its pending
    // flag stays as it was; the elements are applied one by one.
    return 2;
}

ConfVariable* ConfSection::findVariable(const char* name) const
{
    // The kind is tested before the cast because the list mixes text lines, variables and
    // commands. With duplicate names the first in list order wins.
    for (ConfElement* element : m_elements.items<ConfElement>()) {
        if (element->kind() == CONF_VARIABLE && element->name().equalsText(name))
            return static_cast<ConfVariable*>(element);
    }
    return nullptr;
}

ConfElement* ConfSection::findByObject(const void* object) const
{
    // Elements that created nothing hold a null object, so a search for null would wrongly match
    // the first of them.
    if (!object)
        return nullptr;
    for (ConfElement* element : m_elements.items<ConfElement>()) {
        if (element->appliedObject() == object)
            return element;
    }
    return nullptr;
}

// ---- ConfText ----

ConfText::ConfText(const char* line)
{
    m_name.assignText(line);
}

bool ConfText::parse(ConfTokenizer& tokenizer, String&)
{
    // rest() still has the leading blanks and any comment, which nextToken() would skip. Moving to
    // the end marks the whole line as consumed.
    m_name.assignText(tokenizer.rest());
    tokenizer.setPosition(tokenizer.length());
    return true;
}

void ConfText::write(std::string& out) const
{
    if (writeOriginal(out))
        return;
    out.append(m_name.text(), size_t(m_name.length()));
    out.push_back('\n');
}

int32_t ConfText::apply(iScsiServer*, String&)
{
    m_pending = 0;
    return 0;
}

// ---- ConfVariable ----

ConfVariable::ConfVariable(const char* name, const char* value)
{
    m_name.assignText(name);
    m_value.assignText(value);
}

bool ConfVariable::parse(ConfTokenizer& tokenizer, String& message)
{
    // For "Port = 80" the first call gives the name "Port" and stops on the '='; the second starts
    // there and gives the value "80". A word with no '=' after it is a plain word and fails here.
    if (tokenizer.nextToken(m_name) != TOKEN_VARIABLE_NAME) {
        message.assignText("Variable name expected.");
        return false;
    }
    if (tokenizer.nextToken(m_value) != TOKEN_VARIABLE_VALUE) {
        message.assignText("Variable value expected.");
        return false;
    }
    // A bare word such as a"b'c can hold both marks, but write() quotes every value and could not
    // express it, so it is refused on the way in.
    if (confWordNeedsBothQuotes(m_value.text())) {
        message.assignText(kConfBothQuotesMessage);
        return false;
    }
    // The value of this variable is kept out of the log; the name is compared exactly.
    if (!m_name.equalsText("Password"))
        logLine(LC_CONF, 0, "'%s' = '%s'", m_name.text(), m_value.text());
    return true;
}

void ConfVariable::write(std::string& out) const
{
    if (writeOriginal(out))
        return;
    appendWord(out, m_name, ConfWordPlace::Name);
    out.append(" = ");
    appendWord(out, m_value, ConfWordPlace::Value);
    out.push_back('\n');
}

void ConfVariable::setValue(const char* value)
{
    m_value.assignText(value);
    // The new value has to be applied again, and the kept line still shows the old one, so both
    // marks of the earlier state are reset.
    m_pending = 1;
    dropOriginalLine();
}

// ---- ConfCommand ----

bool ConfCommand::parse(ConfTokenizer& tokenizer, String& message)
{
    // Cleared first so that a second parse does not add to the first. A parse that fails midway
    // leaves the arguments read so far.
    m_arguments.clear();
    m_results.clear();
    if (tokenizer.nextToken(m_name) != TOKEN_WORD) {
        message.assignText("Command name expected.");
        return false;
    }
    // Every token but TOKEN_END moves the tokenizer on, so this ends within the line's length.
    for (;;) {
        String text;
        ConfToken token = tokenizer.nextToken(text);
        if (token == TOKEN_END)
            break;
        if (token == TOKEN_WORD) {
            if (confWordNeedsBothQuotes(text.text())) {
                message.assignText(kConfBothQuotesMessage);
                return false;
            }
            // An empty name marks a positional argument: add "disk one" -mode:rw gives ("", "disk
            // one") and then ("mode", "rw").
            m_arguments.insert(new NameValue(String(), text));
            continue;
        }
        if (token == TOKEN_OPTION_NAME) {
            String value;
            // The value must be the very next token and start with ':'. In "-mode rw" the next
            // token is a plain word, so the command is refused.
            if (tokenizer.nextToken(value) != TOKEN_OPTION_VALUE) {
                message.assignText("Option value expected.");
                return false;
            }
            if (confWordNeedsBothQuotes(value.text())) {
                message.assignText(kConfBothQuotesMessage);
                return false;
            }
            m_arguments.insert(new NameValue(text, value));
            continue;
        }
        // What gets here is a token that has no place in a command, such as a section header, a
        // word followed by '=', a ':' without an option before it, or an unclosed quotation.
        message.assignText("Broken command.");
        return false;
    }
    return true;
}

void ConfCommand::getResult(List& results, String& message) const
{
    // The pairs are copied, so the command keeps its own and can be asked again. The message is
    // appended to what the caller already has.
    for (const NameValue* pair : m_results.items<NameValue>())
        results.insert(new NameValue(*pair));
    message.append(m_resultMessage);
}

void ConfCommand::write(std::string& out) const
{
    if (writeOriginal(out))
        return;
    appendWord(out, m_name, ConfWordPlace::Name);
    for (const NameValue* argument : m_arguments.items<NameValue>()) {
        // Option names go out without quotation marks because the tokenizer accepts just letters
        // and digits in them. The pairs ("", "disk one") and ("mode", "rw") after the word add
        // become: add "disk one" -mode:"rw".
        if (argument->m_name.length() != 0) {
            out.append(" -");
            out.append(argument->m_name.text(), size_t(argument->m_name.length()));
            out.push_back(':');
        } else {
            out.push_back(' ');
        }
        appendWord(out, argument->m_value, ConfWordPlace::Value);
    }
    out.push_back('\n');
}

int32_t ConfCommand::apply(iScsiServer* server, String& message)
{
    // Cleared before the handler runs, so a rejected command does not stay pending and is not
    // picked up again as such.
    m_pending = 0;
    int32_t result;
    ConfCommandHandler handler = confFindCommandHandler(m_name.text());
    if (handler) {
        result = handler(server, *this, message);
    } else {
        message.assignText("Invalid command '");
        message.append(m_name);
        message.append(String("'."));
        result = 1;
    }
    // Failures are logged at the always level, successes at level 0; either way the text is the
    // message the handler or the branch above has set.
    if (result != 0)
        logLine(LC_CONF, kLogAlways, "%s", message.text());
    else
        logLine(LC_CONF, 0, "%s", message.text());
    return result;
}
