// The elements of a configuration document: sections, verbatim text lines, variables and commands.
//
// Elements are read and changed only under the server lock (loading, applying and every control command
// that touches the configuration). Commands are applied through the handler registry of confhandlers.h;
// variables through the table of confvariables.h.
#pragma once

#include <cstdint>
#include <string>

#include "list.h"
#include "text.h"

class ConfTokenizer;
class ConfVariable;
class iScsiServer;

// The parse message of a value that holds both quotation marks, which no written form reads back.
inline constexpr const char* kConfBothQuotesMessage = "A value may not hold both quotation marks.";

enum ConfElementKind : int32_t {
    CONF_SECTION = 0,
    CONF_TEXT = 1,
    CONF_VARIABLE = 2,
    CONF_COMMAND = 3,
};

class ConfElement : public ListItem {
public:
    ConfElement() = default;
    ~ConfElement() override = default;
    ConfElement(const ConfElement&) = delete;
    ConfElement& operator=(const ConfElement&) = delete;

    virtual ConfElementKind kind() const = 0;
    // Reads the element from the tokenizer's position; false with a message when the line does not fit.
    virtual bool parse(ConfTokenizer& tokenizer, String& message) = 0;
    // Appends what applying produced (copies of the result pairs, the result message).
    virtual void getResult(List& results, String& message) const;
    // Appends the element's line(s) to the file text.
    virtual void write(std::string& out) const = 0;
    // Applies the element; clears the pending flag whatever the result. 0 on success.
    virtual int32_t apply(iScsiServer* server, String& message);

    // The object that applying created (a device, a permission, a plug-in), or none.
    void* appliedObject() const { return m_appliedObject; }
    void setAppliedObject(void* object) { m_appliedObject = object; }
    bool isPending() const { return m_pending != 0; }
    void setPending(bool pending) { m_pending = pending ? 1 : 0; }
    const String& name() const { return m_name; }

    // A line longer than the parsed part: written back whole while the element is unchanged, so a save
    // never shortens an operator's line.
    void keepOriginalLine(const char* line) { m_originalLine.assignText(line); }
    const String& originalLine() const { return m_originalLine; }

protected:
    // Writes the original line if one is kept and the element was not changed; true when it did.
    bool writeOriginal(std::string& out) const;
    void dropOriginalLine() { m_originalLine.clear(); }

    void* m_appliedObject = nullptr;
    uint8_t m_pending = 1;
    String m_name;
    String m_originalLine;
};

// A section: its header names it; it owns the elements below the header.
class ConfSection : public ConfElement {
public:
    explicit ConfSection(const char* name = nullptr);
    ConfElementKind kind() const override { return CONF_SECTION; }
    bool parse(ConfTokenizer& tokenizer, String& message) override;
    void write(std::string& out) const override;
    int32_t apply(iScsiServer* server, String& message) override;

    List& elements() { return m_elements; }
    const List& elements() const { return m_elements; }
    // Appends an unlinked element.
    void append(ConfElement* element) { m_elements.insert(element); }
    // The variable with exactly this name, or none.
    ConfVariable* findVariable(const char* name) const;
    ConfElement* findByObject(const void* object) const;
    // The header line as the file had it, when it was longer than the parsed part.
    void keepHeaderLine(const char* line) { keepOriginalLine(line); }

private:
    List m_elements;    // of ConfElement, in file order
};

// A line kept verbatim: empty lines, comments and lines that do not parse.
class ConfText : public ConfElement {
public:
    ConfText() = default;
    explicit ConfText(const char* line);
    ConfElementKind kind() const override { return CONF_TEXT; }
    bool parse(ConfTokenizer& tokenizer, String& message) override;
    void write(std::string& out) const override;
    int32_t apply(iScsiServer* server, String& message) override;
};

// "name = value" of the section "parameters".
class ConfVariable : public ConfElement {
public:
    ConfVariable() = default;
    ConfVariable(const char* name, const char* value);
    ConfElementKind kind() const override { return CONF_VARIABLE; }
    bool parse(ConfTokenizer& tokenizer, String& message) override;
    void write(std::string& out) const override;
    // Defined with the variables table (confvariables.cpp).
    int32_t apply(iScsiServer* server, String& message) override;

    const String& value() const { return m_value; }
    // Replaces the value and marks the element pending (and changed).
    void setValue(const char* value);

private:
    String m_value;
};

// A command word with positional arguments (empty name) and options (name and value), in line order.
class ConfCommand : public ConfElement {
public:
    ConfCommand() = default;
    ConfElementKind kind() const override { return CONF_COMMAND; }
    bool parse(ConfTokenizer& tokenizer, String& message) override;
    void getResult(List& results, String& message) const override;
    void write(std::string& out) const override;
    // Dispatches by the command word to the registered handler (confhandlers.h).
    int32_t apply(iScsiServer* server, String& message) override;

    List& arguments() { return m_arguments; }
    const List& arguments() const { return m_arguments; }
    // Filled by the handler when it applies the command.
    List& results() { return m_results; }
    String& resultMessage() { return m_resultMessage; }

private:
    List m_arguments;       // of NameValue
    List m_results;         // of NameValue
    String m_resultMessage;
};
