/*
 * Walks the text once, counting element depth by the kind of each tag without building anything,
 * so deep nesting is caught before the recursive parser sees it.
 */
#include "devio/xml_nesting.h"

namespace devio {

bool xml_nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return true;  // truncated: the parser says so
    const char next = text[i + 1];
    if (next == '!') return false;
    const bool closing = next == '/';
    const bool instruction = next == '?';
    // Through the tag, skipping quoted attribute values.
    size_t j = i + 1;
    char quote = 0;
    for (; j < text.size(); ++j) {
      const char c = text[j];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // A tag ending in "/>" opens and closes at once: "<a><b/></a>" peaks at depth 1.
    const bool self_closing = j < text.size() && text[j - 1] == '/';
    if (closing) {
      --depth;
    } else if (!instruction && !self_closing) {
      if (++depth > max_depth) return false;
    }
    i = j + 1;
  }
  return true;
}

}  // namespace devio
