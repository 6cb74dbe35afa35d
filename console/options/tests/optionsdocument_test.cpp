#include <gtest/gtest.h>

#include "console/core/error.h"
#include "console/core/tests/caught_error.h"
#include "console/options/optionsdocument.h"

namespace {

COptionsDocument defaultDocument() {
    COptionsDocument document;
    document.Create("");
    document.LoadXml(kDefaultOptionsXml);
    return document;
}

}  // namespace

TEST(OptionsDocument, TheDefaultDocumentHasTheOptionsElementAlone) {
    COptionsDocument document = defaultDocument();
    EXPECT_STREQ(document.DocumentElement().name(), "options");
    EXPECT_FALSE(document.DocumentElement().first_child());
    EXPECT_FALSE(SelectElement(document, "/options/lang"));
}

TEST(OptionsDocument, GetOrCreateElementCreatesEachStepOnceAndFindsItAgain) {
    COptionsDocument document = defaultDocument();
    pugi::xml_node host = GetOrCreateElement(document.DocumentElement(), "history/host");
    EXPECT_EQ(host, GetOrCreateElement(document.DocumentElement(), "history/host"));
    EXPECT_EQ(host, SelectElement(document, "/options/history/host"));
    EXPECT_EQ(document.DocumentElement().select_nodes("history").size(), 1u);
}

TEST(OptionsDocument, AnEmptyPathStepThrowsThePanicError) {
    struct Case { const char* path; int line; };
    const Case cases[] = {{"/options", 30}, {"history//host", 30}, {"history/", 40}, {"", 40}};
    for (const Case& c : cases) {
        COptionsDocument document = defaultDocument();
        EXPECT_EQ(CaughtErrorMessage([&] { GetOrCreateElement(document.DocumentElement(), c.path); }),
                  "A panic assertion failed: !step.empty(), file xml, line " + std::to_string(c.line) + "\n")
            << c.path;
    }
}

TEST(OptionsDocument, AttributesReadEmptyWhenAbsentAndAreReplacedAndRemoved) {
    COptionsDocument document = defaultDocument();
    pugi::xml_node target = AppendChildElement(document.DocumentElement(), "target");
    EXPECT_EQ(GetXmlAttribute(target, "host"), "");
    SetXmlAttribute(target, "host", "a & \"b\" <c>");
    SetXmlAttribute(target, "port", "3260");
    SetXmlAttribute(target, "host", "h");
    SetXmlAttribute(target, "anonymous", XmlBool(false));
    EXPECT_EQ(GetXmlAttribute(target, "host"), "h");
    RemoveAllAttributes(target);
    EXPECT_FALSE(target.first_attribute());
    AppendChildElement(target, "device");
    AppendChildElement(target, "device");
    RemoveAllChildren(target);
    EXPECT_FALSE(target.first_child());
}

TEST(OptionsDocument, TextWithMarkupCharactersSurvivesARoundTrip) {
    COptionsDocument document = defaultDocument();
    pugi::xml_node item = GetOrCreateElement(document.DocumentElement(), "history/host");
    SetXmlAttribute(item, "v", "a & \"b\" <c> 'd' \xC3\xA9");
    COptionsDocument copy;
    copy.LoadXml(document.GetXml());
    EXPECT_EQ(GetXmlAttribute(SelectElement(copy, "/options/history/host"), "v"), "a & \"b\" <c> 'd' \xC3\xA9");
}

TEST(OptionsDocument, ASyntaxErrorGivesItsLineAndPosition) {
    COptionsDocument document;
    std::string text = CaughtErrorMessage([&] { document.LoadXml("<options>\n  <lang id=\"1\"\n</options>"); });
    EXPECT_EQ(text.rfind("Error at (", 0), 0u) << text;
    EXPECT_NE(text.find("(3, "), std::string::npos) << text;
    EXPECT_EQ(CaughtErrorMessage([] { COptionsDocument().Dom(); }), "Invalid pointer\nError Code: 0x80004003. \n");
}

TEST(OptionsDocument, ParseInteger) {
    struct Case { const char* text; std::int32_t value; };
    const Case cases[] = {
        {"42", 42},       {"-7", -7},          {"+5", 5},        {"010", 8},          {"0x1f", 31},
        {"0X1F", 31},     {"0", 0},            {"", 0},          {" 42", 0},          {"abc", 0},
        {"0x", 0},        {"12abc", 12},       {"09", 0},        {"08", 0},           {"0xC0000000", -1073741824},
        {"0x1ffffffff", -1}, {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}, {"5", 5},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseInteger(c.text), c.value) << '"' << c.text << '"';
}
