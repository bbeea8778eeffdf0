#pragma once

// Small text operations that several layers need with exactly the same rules. Where two
// callers want different rules (which characters count as white space, whether an
// acronym keeps its capital) there are two named functions, so each call says which.
// The Unicode-aware trim is trimSpace in util/quote.hpp, next to the UTF-8 decoder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trimASCIISpace(std::string_view text);

// text without spaces and horizontal tabs at either end: the blanks HTTP allows around
// header values and that lists like NO_PROXY put around their items.
std::string_view trimBlanks(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexValue(char digit);

// How a '+' in percent-encoded text reads: itself (paths) or a space (query strings).
enum class Plus { Literal, Space };

// The byte that the escape "%XX" starting at text[i] stands for; nothing when text[i] is not
// '%' or is not followed by two hexadecimal digits.
std::optional<unsigned char> percentByte(std::string_view text, std::size_t i);

// text with every "%XX" escape replaced by its byte; nothing when a '%' does not start a
// complete escape.
std::optional<std::string> percentDecode(std::string_view text, Plus plus = Plus::Literal);

// text with its first character lower-cased when it is an ASCII capital, as system and
// library messages read inside ours ("Connection refused" -> "connection refused").
std::string lowerFirst(std::string text);

// The same, except that a leading acronym keeps its capital: only a capital followed by
// a lower-case letter is lowered ("Could not" -> "could not", "SSL" stays "SSL").
std::string lowerFirstKeepingAcronyms(std::string text);

}  // namespace orvel
