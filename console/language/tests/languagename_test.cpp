#include "console/language/languagename.h"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cerrno>

#include "console/core/error.h"
#include "console/language/tests/language_test_support.h"

namespace {

using language_test::LogCapture;

class LanguageName : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("en_US", &status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
};

TEST_F(LanguageName, KnownIdentifiersGiveTheirDisplayNames) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {0x0409, "English (United States)"},  {0x0407, "German (Germany)"}, {0x040C, "French (France)"},
        {0x0809, "English (United Kingdom)"}, {0x0411, "Japanese (Japan)"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(GetLanguageDisplayName(id), name) << std::hex << id;
}

TEST_F(LanguageName, UnknownIdentifierIsLoggedAndThrowsSysError) {
    for (std::uint16_t id : {std::uint16_t{0x1234}, std::uint16_t{0x7fff}}) {
        LogCapture log;
        try {
            GetLanguageDisplayName(id);
            ADD_FAILURE() << "no error for " << std::hex << id;
        } catch (CError* e) {
            CErrorPtr error(e);
            auto* sys = dynamic_cast<CSysError*>(e);
            ASSERT_NE(sys, nullptr);
            EXPECT_EQ(sys->m_dwError, static_cast<std::uint32_t>(EINVAL));
        }
        char expected[80];
        std::snprintf(expected, sizeof expected, "error: Failed to get locale information for language 0x%04x\n", id);
        EXPECT_NE(log.text().find(expected), std::string::npos);
    }
}

}  // namespace
