/*
 * Holds the tool's texts by language and id. The compiled-in tables are parsed once, on the first
 * lookup, into one map per language. LoadText takes the process's language from the test override
 * or the locale environment, looks the id up there, then in English, and replaces the
 * placeholders.
 */
#include "app/strings.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>

#include "app/package_identity.h"
#include "app/strings_data.h"

namespace app {

StringTable ParseStringTable(std::string_view data) {
  StringTable table;
  while (!data.empty()) {
    size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    // Drops a carriage return so that tables with CRLF line ends parse like LF ones.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0) continue;
    int id = 0;
    bool numeric = true;
    for (char c : line.substr(0, tab)) {
      // The test checks id * 10 + digit <= INT_MAX without overflowing. For "2147483648", the last
      // digit fails because 214748364 exceeds (2147483647 - 8) / 10 = 214748363.
      if (c < '0' || c > '9' || id > (INT_MAX - (c - '0')) / 10) {
        numeric = false;  // not a number, or one no id can be
        break;
      }
      id = id * 10 + (c - '0');
    }
    if (!numeric) continue;
    std::string text;
    std::string_view raw = line.substr(tab + 1);
    for (size_t i = 0; i < raw.size(); ++i) {
      // Only "\n" is an escape; any other backslash is kept as written, including one at the end
      // of the line.
      if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
        text.push_back('\n');
        ++i;
      } else {
        text.push_back(raw[i]);
      }
    }
    // For a repeated id, the later line wins.
    table[id] = std::move(text);
  }
  return table;
}

namespace {

const std::map<LangId, StringTable>& Tables() {
  // A function-local static is built once, thread-safely, on first use. If two sources share a
  // language id, the later one replaces the earlier.
  static const std::map<LangId, StringTable> tables = [] {
    std::map<LangId, StringTable> all;
    for (size_t i = 0; i < strings_data::kTableCount; ++i) {
      all[strings_data::kTables[i].lang] = ParseStringTable(strings_data::kTables[i].text);
    }
    return all;
  }();
  return tables;
}

// 0 means no override is set.
LangId& LanguageOverride() {
  static LangId lang = 0;
  return lang;
}

}  // namespace

LangId LanguageFromLocaleName(const std::string& locale) {
  std::string lang;
  std::string region;
  size_t i = 0;
  // The language letters are lowercased and the region letters after '_' or '-' uppercased:
  // "de_DE.UTF-8" gives "de" and "DE". "C" or "POSIX" becomes an unmapped language and yields 0.
  while (i < locale.size() && std::isalpha(static_cast<unsigned char>(locale[i]))) {
    lang.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(locale[i++]))));
  }
  if (i < locale.size() && (locale[i] == '_' || locale[i] == '-')) {
    ++i;
    while (i < locale.size() && std::isalpha(static_cast<unsigned char>(locale[i]))) {
      region.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(locale[i++]))));
    }
  }
  if (lang == "zh") {
    // Traditional script for Taiwan, Hong Kong and Macau; simplified elsewhere.
    bool traditional = region == "TW" || region == "HK" || region == "MO" ||
                       locale.find("Hant") != std::string::npos;
    return traditional ? 1028 : 2052;
  }
  static const std::map<std::string, LangId> kLanguages = {
      {"en", kLangEnglish}, {"cs", 1029}, {"da", 1030}, {"de", 1031}, {"fi", 1035},
      {"fr", 1036},         {"hu", 1038}, {"it", 1040}, {"ja", 1041}, {"ko", 1042},
      {"nl", 1043},         {"nb", 1044}, {"no", 1044}, {"nn", 1044}, {"pl", 1045},
      {"ru", 1049},         {"sv", 1053}, {"tr", 1055}, {"pt", 2070}, {"es", 3082},
  };
  auto it = kLanguages.find(lang);
  return it == kLanguages.end() ? 0 : it->second;
}

LangId ProcessLanguage() {
  if (LanguageOverride() != 0) return LanguageOverride();
  // The first variable set to a non-empty value decides even when it maps to 0: LC_ALL=C returns 0
  // without LANG being read.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return LanguageFromLocaleName(value);
  }
  // 0 names no shipped table, so LoadText answers from English.
  return 0;
}

void SetLanguageForTesting(LangId lang) {
  LanguageOverride() = lang;
}

std::optional<std::string> FindText(LangId lang, int id) {
  auto table = Tables().find(lang);
  if (table == Tables().end()) return std::nullopt;
  auto text = table->second.find(id);
  if (text == table->second.end()) return std::nullopt;
  return text->second;
}

std::string LoadText(int id) {
  std::optional<std::string> text = FindText(ProcessLanguage(), id);
  if (!text) text = FindText(kLangEnglish, id);
  // Placeholders are applied only to a text that was found; a missing id yields an empty string in
  // every language.
  return text ? ApplyPlaceholders(*text) : std::string();
}

}  // namespace app
