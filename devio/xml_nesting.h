// rapidxml descends recursively into nested elements: a file that nests deep enough runs the
// reading thread out of stack. The files this library reads nest a few elements deep; this
// looks at a text before it goes to the parser.
#pragma once

#include <string_view>

namespace devio {

// Whether the elements of `text` nest at most `max_depth` deep, counting only tags outside
// quoted values; false as well for declarations, comments or character data sections
// ("<!"), which none of these files holds. A text cut off inside a tag is left to the parser.
bool xml_nesting_within(std::string_view text, int max_depth);

}  // namespace devio
