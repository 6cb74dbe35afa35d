#include <gtest/gtest.h>

#include "console/core/format.h"

TEST(Format, ResultsAreCutAtTheLimitAndNeverInsideACharacter) {
    EXPECT_EQ(Format("%s=%d", "a", 5), "a=5");
    std::string longText(kFormatLimit + 100, 'x');
    EXPECT_EQ(Format("%s", longText.c_str()).size(), kFormatLimit);
    // "é" is two bytes: a cut at an odd limit keeps whole characters only.
    std::string accents;
    for (int i = 0; i < 3000; ++i) accents += "\xC3\xA9";
    std::string cut = Format("x%s", accents.c_str());
    EXPECT_EQ(cut.size(), kFormatLimit - 1);
    EXPECT_EQ(cut.back(), '\xA9');
    std::string target = "old";
    AssignFormat(target, "%03u", 7u);
    EXPECT_EQ(target, "007");
}
