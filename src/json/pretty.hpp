#pragma once

// Prints a JSON text the way Writer(Style::Indented) + writeValue would, object members
// sorted by key and numbers in their shortest float form, without building a document
// tree: a large answer costs its printed text, not a tree several times its size.

#include <string_view>

#include "json/writer.hpp"
#include "util/error.hpp"

namespace orvel::json {

// Prints the first complete JSON value of text to sink; whatever follows it is not
// examined. Empty input, or a value cut short, is an error (nothing is printed then).
Status printSorted(std::string_view text, const Writer::Sink& sink);

}  // namespace orvel::json
