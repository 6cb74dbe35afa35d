// COptionsDocument: the console's options, one XML document held for the whole run (pugixml), and the
// small functions through which every part of the console finds, creates and clears its elements and
// reads and writes their attributes. Used on the user-interface thread only.
//
// Value conventions: booleans are "true"/"false" (true only for the exact text "true"), numbers are
// written in decimal and read with ParseInteger, an absent attribute reads as empty text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <pugixml.hpp>

// The document a first start (or an unreadable stored one) begins with.
extern const char* const kDefaultOptionsXml;

class COptionsDocument {
public:
    // Drops a document already held and starts an empty one; rootName, when not empty, becomes its
    // document element.
    void Create(const std::string& rootName);
    // Parses text into the document, replacing what it held; a syntax error throws CXmlParseError
    // (line, position, reason). Creates the document first when none is held.
    void LoadXml(const std::string& text);
    // The whole document as XML text.
    std::string GetXml() const;
    // Drops the document (exit).
    void Release();
    bool IsCreated() const { return m_doc != nullptr; }

    // The DOM; throws CComError E_POINTER when no document is held.
    pugi::xml_document& Dom() const;
    pugi::xml_node DocumentElement() const { return Dom().document_element(); }

private:
    std::unique_ptr<pugi::xml_document> m_doc;
};

// Follows a relative path of steps separated by "/" from node, creating each missing child element,
// and returns the last one. An empty step throws CMsgError "A panic assertion failed: !step.empty(),
// file xml, line 30" (a step before the last) or "... line 40" (the last step).
pugi::xml_node GetOrCreateElement(pugi::xml_node node, const std::string& path);
// The first child element named step, or an empty node.
pugi::xml_node FindChildElement(pugi::xml_node node, const std::string& step);
// A new element named name, appended as node's last child.
pugi::xml_node AppendChildElement(pugi::xml_node node, const std::string& name);
// The element at an absolute path such as "/options/lang", or an empty node.
pugi::xml_node SelectElement(const COptionsDocument& document, const std::string& path);
void RemoveAllChildren(pugi::xml_node node);
void RemoveAllAttributes(pugi::xml_node element);
// The attribute's value; empty text when the attribute does not exist.
std::string GetXmlAttribute(pugi::xml_node element, const std::string& name);
// Sets (or replaces) the attribute.
void SetXmlAttribute(pugi::xml_node element, const std::string& name, const std::string& value);
// "true" or "false".
inline const char* XmlBool(bool value) { return value ? "true" : "false"; }

// A number as the options store it: decimal after '+', '-' or 1..9, octal after '0' and 0..7,
// hexadecimal after "0x"/"0X", scanned as far as the digits go as a 32-bit strtol (decimal) or strtoul
// (octal, hexadecimal, then reinterpreted) would, out-of-range values held at the range's end; anything
// else, a leading blank included, is 0.
std::int32_t ParseInteger(const std::string& text);
