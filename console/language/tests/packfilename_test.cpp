#include "console/language/packfilename.h"

#include <gtest/gtest.h>

#include "console/language/packids.h"

namespace {

TEST(PackFileName, BuiltWithFourUpperCaseDigits) {
    EXPECT_EQ(LanguagePackFileName(0x0409), "lang0409.xrs");
    EXPECT_EQ(LanguagePackFileName(0x04a7), "lang04A7.xrs");
    EXPECT_EQ(LanguagePackFileName(0xffff), "langFFFF.xrs");
}

TEST(PackFileName, ListingTakesFourHexDigitsWithoutRegardToCase) {
    struct Case {
        const char* name;
        bool matches;
        std::uint16_t id;
    };
    const Case cases[] = {
        {"lang0409.xrs", true, 0x0409},
        {"LANG0407.XRS", true, 0x0407},
        {"Lang04a7.Xrs", true, 0x04a7},
        {"langFFFF.xrs", true, 0xffff},
        {"lang04095.xrs", false, 0},
        {"lang409.xrs", false, 0},
        {"langabcg.xrs", false, 0},
        {"lang0409.xrs~", false, 0},
        {"xlang0409.xrs", false, 0},
        {"lang0409.dll", false, 0},
        {"lang+409.xrs", false, 0},
        {"lang 409.xrs", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        std::uint16_t id = 0;
        EXPECT_EQ(ParseLanguagePackFileName(c.name, &id), c.matches) << c.name;
        if (c.matches) {
            EXPECT_EQ(id, c.id) << c.name;
        }
    }
}

TEST(PackCommandIds, IdsTheToolkitForbidsAreMappedBothWays) {
    const int commands[] = {32772, 32773, 32775, 32776, 32777, 32779, 32781, 32782, 32783,
                            32784, 32785, 32791, 32796, 32799, 57664, 57665, 57670};
    for (int command : commands) {
        const int toolkit = PackCommandId(command);
        EXPECT_GT(toolkit, 0) << command;
        EXPECT_LT(toolkit, 32767) << command;
        EXPECT_EQ(CommandIdOfPackId(toolkit), command) << command;
    }
    EXPECT_EQ(PackCommandId(1037), 1037);
    EXPECT_EQ(CommandIdOfPackId(1037), 1037);
}

}  // namespace
