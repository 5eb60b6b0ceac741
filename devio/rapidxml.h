// rapidxml for the library's XML files. GCC 12 at -O3 takes the node pool's first allocation
// for a read of an uninitialised member (-Wmaybe-uninitialized) inside the library's own
// header; the warning is silenced there only, not in our code.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <rapidxml/rapidxml.hpp>
#include <rapidxml/rapidxml_print.hpp>
#pragma GCC diagnostic pop
