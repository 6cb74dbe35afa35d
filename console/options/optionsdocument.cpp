#include "console/options/optionsdocument.h"

#include <algorithm>
#include <new>
#include <sstream>

#include "console/core/error.h"

const char* const kDefaultOptionsXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><options/>";

namespace {

// Line and position (both from 1) of a byte offset in text.
void lineAndPosition(const std::string& text, std::ptrdiff_t offset, long* line, long* position) {
    *line = 1;
    *position = 1;
    std::size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<std::size_t>(offset));
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++*line;
            *position = 1;
        } else {
            ++*position;
        }
    }
}

[[noreturn]] void panicEmptyStep(int line) {
    ThrowMsgErrorFormat(nullptr, "A panic assertion failed: %s, file %s, line %d", "!step.empty()", "xml", line);
}

// Runs an XPath query; a query the engine refuses or that runs out of memory is a DOM error.
template <class F>
auto xpath(F&& query) {
    try {
        return query();
    } catch (const pugi::xpath_exception& e) {
        ThrowComError(kErrorFail, e.what());
    } catch (const std::bad_alloc&) {
        ThrowComError(kErrorOutOfMemory, std::string());
    }
}

pugi::xml_node asElement(const pugi::xpath_node& found) {
    pugi::xml_node node = found.node();
    return node.type() == pugi::node_element ? node : pugi::xml_node();
}

}  // namespace

void COptionsDocument::Create(const std::string& rootName) {
    m_doc.reset();
    try {
        m_doc = std::make_unique<pugi::xml_document>();
    } catch (const std::bad_alloc&) {
        ThrowComError(kErrorPointer, std::string());
    }
    if (!rootName.empty()) m_doc->append_child(rootName.c_str());
}

void COptionsDocument::LoadXml(const std::string& text) {
    if (!m_doc) Create(std::string());
    pugi::xml_parse_result result = m_doc->load_buffer(text.data(), text.size());
    if (!result) {
        long line = 0, position = 0;
        lineAndPosition(text, result.offset, &line, &position);
        throw new CXmlParseError(std::string(), line, position, result.description());
    }
}

std::string COptionsDocument::GetXml() const {
    std::ostringstream out;
    Dom().save(out, "\t", pugi::format_default, pugi::encoding_utf8);
    return out.str();
}

void COptionsDocument::Release() { m_doc.reset(); }

pugi::xml_document& COptionsDocument::Dom() const {
    if (!m_doc) ThrowComError(kErrorPointer, std::string());
    return *m_doc;
}

pugi::xml_node GetOrCreateElement(pugi::xml_node node, const std::string& path) {
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        bool last = slash == std::string::npos;
        std::string step = path.substr(start, last ? std::string::npos : slash - start);
        if (step.empty()) panicEmptyStep(last ? 40 : 30);
        pugi::xml_node child = FindChildElement(node, step);
        node = child ? child : AppendChildElement(node, step);
        if (last) return node;
        start = slash + 1;
    }
}

pugi::xml_node FindChildElement(pugi::xml_node node, const std::string& step) {
    return xpath([&] { return asElement(node.select_node(step.c_str())); });
}

pugi::xml_node AppendChildElement(pugi::xml_node node, const std::string& name) {
    pugi::xml_node child = node.append_child(name.c_str());
    if (!child) ThrowComError(kErrorFail, "The element '" + name + "' cannot be added here.");
    return child;
}

pugi::xml_node SelectElement(const COptionsDocument& document, const std::string& path) {
    return xpath([&] { return asElement(document.Dom().select_node(path.c_str())); });
}

void RemoveAllChildren(pugi::xml_node node) {
    while (node.first_child()) node.remove_child(node.first_child());
}

void RemoveAllAttributes(pugi::xml_node element) {
    while (element.first_attribute()) element.remove_attribute(element.first_attribute());
}

std::string GetXmlAttribute(pugi::xml_node element, const std::string& name) {
    return element.attribute(name.c_str()).value();
}

void SetXmlAttribute(pugi::xml_node element, const std::string& name, const std::string& value) {
    pugi::xml_attribute attribute = element.attribute(name.c_str());
    if (!attribute) attribute = element.append_attribute(name.c_str());
    if (!attribute || !attribute.set_value(value.c_str()))
        ThrowComError(kErrorFail, "The attribute '" + name + "' cannot be set.");
}

std::int32_t ParseInteger(const std::string& text) {
    if (text.empty()) return 0;
    auto digitValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return 99;
    };
    // Digits are scanned as a 32-bit strtol/strtoul would: a value past the range stays at its end.
    auto scan = [&](std::size_t from, unsigned base, std::uint64_t limit) {
        std::uint64_t value = 0;
        for (std::size_t i = from; i < text.size(); ++i) {
            int d = digitValue(text[i]);
            if (d >= static_cast<int>(base)) break;
            value = std::min<std::uint64_t>(value * base + static_cast<std::uint64_t>(d), limit);
        }
        return value;
    };
    char first = text[0];
    char second = text.size() > 1 ? text[1] : '\0';
    if (first == '+' || first == '-' || (first >= '1' && first <= '9')) {
        bool negative = first == '-';
        std::uint64_t value = scan(first == '+' || first == '-' ? 1 : 0, 10, negative ? 0x80000000u : 0x7FFFFFFFu);
        return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value))
                        : static_cast<std::int32_t>(value);
    }
    if (first == '0' && second >= '0' && second <= '7')
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(scan(1, 8, 0xFFFFFFFFu)));
    if (first == '0' && (second == 'x' || second == 'X'))
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(scan(2, 16, 0xFFFFFFFFu)));
    return 0;
}
