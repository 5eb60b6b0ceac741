// The dialog's texts in the languages the tool ships, looked up by id.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// Windows language ids name the tables; 9 is the neutral English table.
using LangId = int;
inline constexpr LangId kLangEnglish = 9;

// One language's texts by id.
using StringTable = std::map<int, std::string>;

// Reads a table's text: "id<TAB>text" lines, "\n" in a text standing for a line break.
// Lines that do not start with an id (comments, blank lines) are skipped, and so are ids too
// large for an int.
StringTable ParseStringTable(std::string_view data);

// The language of a POSIX locale name ("de_DE.UTF-8" → 1031); 0 when we have no table.
LangId LanguageFromLocaleName(const std::string& locale);
// The language of the process: LC_ALL, else LC_MESSAGES, else LANG (the first one set).
LangId ProcessLanguage();
// Overrides the process language (0 restores the environment's). Tests only.
void SetLanguageForTesting(LangId lang);

// The raw text of one table; std::nullopt when the language or the id is missing.
std::optional<std::string> FindText(LangId lang, int id);

// The text of `id` in the process's language, else in English, with the placeholders
// replaced; empty when neither has it.
std::string LoadText(int id);

}  // namespace app
