// Small text helpers with no product knowledge.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The text without the white space around it: ASCII blanks (space, tab, line
// feed, vertical tab, form feed, carriage return) and the Unicode spaces a
// pasted text can bring along (no-break, ideographic, the U+2000 block, ...).
std::string_view trimSpace(std::string_view s);

// trimSpace's text as a string of its own.
std::string trimmed(std::string_view s);

// The text with A-Z turned into a-z and every other byte kept.
std::string asciiLower(std::string_view s);

// The pieces of s between the separators, empty ones included: "a,,b" gives
// "a", "", "b"; the pieces point into s.
std::vector<std::string_view> splitText(std::string_view s, char sep);

// The lines of text: the pieces between its "\n"s, the one after the last
// included (empty when the text ends with "\n"), each without a "\r" it
// ends with, so CR LF text reads as LF text. The lines point into text.
std::vector<std::string_view> textLines(std::string_view text);

// True when the text is well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
// The length of the valid UTF-8 sequence starting at s[i] (i < s.size()),
// or 0 when it is cut short, overlong, a surrogate or past U+10FFFF.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

bool validUTF8(std::string_view s);

// The number of code points of UTF-8 text; a byte that starts no valid
// sequence counts as one.
std::size_t codePointCount(std::string_view s);

// Single-quotes a value for sh: every ' inside becomes '\''.
std::string shellQuote(std::string_view value);

// Standard base64 (RFC 4648 alphabet, = fill to a multiple of four).
std::string base64Encode(std::string_view bytes);
// The bytes of a standard base64 text with its = fill; nothing when the text
// has another length, a character outside the alphabet, misplaced fill or
// non-zero unused bits.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace qv
