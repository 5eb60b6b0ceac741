/*
 * Tests the string layer. It maps locale names to language ids and picks the process language from
 * the environment. It loads texts with their placeholders filled and falls back to English. It
 * also checks that every shipped table is complete and that table text is parsed safely. Tests
 * that change the language or the environment set them back at the end, because later tests in the
 * process share that state.
 */
#include "app/dialog_ids.h"
#include "test_env.h"

namespace app {
namespace {

TEST(StringsTest, LocaleNamesMapToTables) {
  // Variants of one region share a table: de_AT gives the same 1031 as de_DE, and zh_HK the same
  // 1028 as zh_TW. Locales with no table, such as C, POSIX, el_GR and the empty name, give 0.
  const std::pair<const char*, LangId> cases[] = {
      {"de_DE.UTF-8", 1031}, {"de_AT", 1031},
      {"en_US.UTF-8", 9},    {"C", 0},
      {"POSIX", 0},          {"fr_CA.UTF-8", 1036},
      {"zh_TW.UTF-8", 1028}, {"zh_CN", 2052},
      {"zh_HK", 1028},       {"pt_BR", 2070},
      {"nb_NO", 1044},       {"es_MX", 3082},
      {"el_GR.UTF-8", 0},    {"", 0},
      {"ja_JP.eucJP", 1041}, {"sv_FI", 1053},
  };
  for (const auto& [locale, lang] : cases)
    EXPECT_EQ(LanguageFromLocaleName(locale), lang) << locale;
}

TEST(StringsTest, ProcessLanguageFollowsPosixPrecedence) {
  SetLanguageForTesting(0);
  arvex_test::setEnvironment("LANG", "fr_FR.UTF-8");
  arvex_test::setEnvironment("LC_MESSAGES", "de_DE.UTF-8");
  // An empty LC_ALL counts as unset, so LC_MESSAGES decides and gives 1031.
  arvex_test::setEnvironment("LC_ALL", "");
  EXPECT_EQ(ProcessLanguage(), 1031);
  // A non-empty LC_ALL overrides LC_MESSAGES.
  arvex_test::setEnvironment("LC_ALL", "it_IT.UTF-8");
  EXPECT_EQ(ProcessLanguage(), 1040);
  arvex_test::unsetEnvironment("LC_ALL");
  arvex_test::unsetEnvironment("LC_MESSAGES");
  // With both unset, LANG decides: fr_FR gives 1036, the same as fr_CA.
  EXPECT_EQ(ProcessLanguage(), 1036);
  arvex_test::unsetEnvironment("LANG");
}

TEST(StringsTest, LoadTextReplacesPlaceholdersAndFallsBackToEnglish) {
  SetLanguageForTesting(kLangEnglish);
  EXPECT_EQ(LoadText(kTextCaption), "Kestova Arvex Tessaro Update Tool 1.3.21");
  EXPECT_EQ(LoadText(kTextIntro),
            "This application will apply a firmware update (1.3.21) to your Arvex Tessaro.");
  // An id that has no text gives an empty string.
  EXPECT_EQ(LoadText(9999), "");

  // A language without a table speaks English.
  SetLanguageForTesting(1037);
  EXPECT_EQ(LoadText(kTextUpToDate), "Your device is up to date.");

  SetLanguageForTesting(1031);
  EXPECT_EQ(LoadText(kTextStart), "Starten");
  // Placeholders are filled in translated texts too.
  EXPECT_NE(LoadText(kTextConnect).find("Arvex Tessaro"), std::string::npos);
  SetLanguageForTesting(0);
}

// Every shipped language has every text, so no user sees a mixed dialog.
TEST(StringsTest, EveryTableIsComplete) {
  const LangId languages[] = {1028, 1029, 1030, 1031, 1035, 1036, 1038, 1040, 1041, 1042,
                              1043, 1044, 1045, 1049, 1053, 1055, 2052, 2070, 3082};
  const int ids[] = {1024, 1025, 1026, 1029, 1030, 1031, 1032, 1033, 1034, 1035, 1036,
                     1037, 1038, 1039, 1040, 1041, 1043, 1044, 1045, 1046, 1047};
  // English is checked first, so the dereference below always has a value.
  for (int id : ids) ASSERT_TRUE(FindText(kLangEnglish, id)) << id;
  for (LangId lang : languages) {
    for (int id : ids) {
      auto text = FindText(lang, id);
      ASSERT_TRUE(text) << lang << " " << id;
      EXPECT_FALSE(text->empty()) << lang << " " << id;
      // The placeholders survive translation.
      auto english = *FindText(kLangEnglish, id);
      for (const char* ph : {"%%DFU_PRODUCT_NAME%%", "%%DFU_PACKAGE_VERSION%%"}) {
        // A placeholder must appear in the translation exactly when it appears in English.
        EXPECT_EQ(english.find(ph) != std::string::npos, text->find(ph) != std::string::npos)
            << lang << " " << id << " " << ph;
      }
    }
  }
}

// Ids are read digit by digit; one that no int can hold is no id, and the line is skipped
// like any other line without one (it used to overflow the int).
TEST(StringsTest, TableLinesWithIdsTooLargeForAnIntAreSkipped) {
  // 2147483647 is the largest int and is kept. The escaped \n becomes a newline, the trailing CR
  // is dropped, and lines with no leading digits are skipped.
  const StringTable table = ParseStringTable(
      "10000000000\ttoo large\n"
      "2147483648\tjust too large\n"
      "2147483647\tthe largest\n"
      "99999999999999999999999\tfar too large\n"
      "12\ttwelve\\nlines\r\n"
      "\tno id\n"
      "x1\tnot a number\n");
  const StringTable expected = {{2147483647, "the largest"}, {12, "twelve\nlines"}};
  EXPECT_EQ(table, expected);
}

}  // namespace
}  // namespace app
