// Option numbers, parameter lookup and the INQUIRY identity settings.
#include "options.h"
#include "plugin_log.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the helpers that read option text, and the INQUIRY data built from the resulting
// settings. Parsing, lookup and copying work on their arguments alone, whereas Settings_Init
// stores identity and log level as shared state that later calls read. Each settings test
// therefore calls Settings_Init first, and a new call replaces the values of the previous one.
TEST(OptionParseNumber, FollowsTheNumberSyntax)
{
    struct Case {
        const char* text;
        int32_t expected;
    };
    // A leading 0 means octal and 0x means hexadecimal; parsing stops at the first character that
    // does not fit, so "09" gives 0 and "12abc" gives 12. Leading blanks are not skipped. Decimal
    // overflow is clamped to the int32_t limits, while 0xC0000000 keeps its bit pattern and
    // becomes negative.
    const Case cases[] = {
        {nullptr, 0}, {"", 0}, {"010", 8}, {"0x1f", 31}, {"0X1F", 31}, {"-5", -5}, {"+7", 7}, {"0", 0},
        {"abc", 0}, {"12abc", 12}, {"09", 0}, {"0x", 0}, {"0y12", 0}, {"0777", 511}, {"1024", 1024},
        {"0xC0000000", static_cast<int32_t>(0xC0000000u)}, {"99999999999", INT32_MAX},
        {"-99999999999", INT32_MIN}, {" 5", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Option_ParseNumber(c.text), c.expected) << (c.text ? c.text : "(null)");
}

TEST(Params, FindsExactNamesInBothForms)
{
    // Two names differ only in case to show that the match is exact. The null name ends the list.
    const SSC_PARAMETER terminated[] = {{"size", "16"}, {"Format", "yes"}, {"format", "no"}, {nullptr, nullptr}};
    EXPECT_STREQ(Params_Find(terminated, "size"), "16");
    EXPECT_STREQ(Params_Find(terminated, "format"), "no");
    EXPECT_EQ(Params_Find(terminated, "FORMAT"), nullptr);
    EXPECT_EQ(Params_Find(nullptr, "size"), nullptr);

    // The counted form ignores what lies past the count.
    EXPECT_STREQ(Params_FindCounted(terminated, 2, "Format"), "yes");
    // "format" exists at index 2, just outside a count of 2.
    EXPECT_EQ(Params_FindCounted(terminated, 2, "format"), nullptr);
    EXPECT_EQ(Params_FindCounted(terminated, 0, "size"), nullptr);
}

TEST(StringCopyEnd, ReturnsPositionAfterTerminator)
{
    char buffer[16];
    char* end = String_CopyEnd(buffer, "abc");
    // Three characters plus the terminator give 4, so another string can be written at the
    // returned position.
    EXPECT_EQ(end, buffer + 4);
    EXPECT_STREQ(buffer, "abc");
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Log_SetLevel(-1); }
    // Settings_Init changes the log level as well, so the level is set again after each test.
    void TearDown() override { Log_SetLevel(3); }
};

TEST_F(SettingsTest, VendorProductRevisionAreCutAndPadded)
{
    const SSC_PARAMETER options[] = {{"vendorid", "ABCD"}, {"productid", "A product name longer than 16"},
                                     {"revisionlevel", "7"}, {"loglevel", "-1"}};
    Settings_Init({nullptr, nullptr, "0001"}, options, 4);
    const PluginIdentity& id = Settings_Identity();
    EXPECT_TRUE(id.vendorSet);
    // The identity fields are compared by explicit length: they are padded with blanks to their
    // full width.
    EXPECT_EQ(std::string(id.vendor, 8), "ABCD    ");
    EXPECT_EQ(std::string(id.product, 16), "A product name l");
    EXPECT_EQ(std::string(id.revision, 4), "7   ");

    const SSC_PARAMETER longVendor[] = {{"vendorid", "0123456789"}, {"loglevel", "-1"}};
    Settings_Init({nullptr, nullptr, "0001"}, longVendor, 2);
    EXPECT_EQ(std::string(Settings_Identity().vendor, 8), "01234567");
    // The product set by the first call is gone, so settings do not accumulate.
    EXPECT_FALSE(Settings_Identity().productSet);
    EXPECT_EQ(std::string(Settings_Identity().revision, 4), "0001");
}

TEST_F(SettingsTest, EmptyValueKeepsDefaultAndLogLevelIsParsed)
{
    const SSC_PARAMETER options[] = {{"vendorid", ""}, {"revisionlevel", ""}, {"loglevel", "0x2"}};
    // An empty value counts as not given, so the defaults remain. The 11-character product gets 5
    // blanks to reach 16.
    Settings_Init({"KELVOR  ", "DVD-ROM F50", "1.00"}, options, 3, false);
    const PluginIdentity& id = Settings_Identity();
    EXPECT_EQ(std::string(id.vendor, 8), "KELVOR  ");
    EXPECT_EQ(std::string(id.product, 16), "DVD-ROM F50     ");
    EXPECT_EQ(std::string(id.revision, 4), "1.00");
    EXPECT_EQ(Log_Level(), 2);
}

TEST_F(SettingsTest, InquiryUsesDefaultsWhenNoneConfigured)
{
    const SSC_PARAMETER options[] = {{"loglevel", "-1"}};
    Settings_Init({nullptr, nullptr, "0001"}, options, 1);
    uint8_t data[96];
    std::memset(data, 0xEE, sizeof(data));
    // The product text has 17 characters and is cut to 16. No vendor was configured, so the
    // builder supplies its own.
    Inquiry_BuildDirectAccess(data, "RAM DISK 16 MB   ", "Test");
    EXPECT_EQ(data[0], 0);
    EXPECT_EQ(data[2], 2);
    EXPECT_EQ(data[3], 2);
    EXPECT_EQ(data[4], 31);
    EXPECT_EQ(data[7], 0x71);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 8), 8), "KELVOR  ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 16), 16), "RAM DISK 16 MB  ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data + 32), 4), "0001");
    // The additional length of 31 describes only 36 bytes, yet all 96 are written; the 0xEE fill
    // would reveal a gap.
    for (int i = 36; i < 96; ++i)
        EXPECT_EQ(data[i], 0) << i;
}

}  // namespace
