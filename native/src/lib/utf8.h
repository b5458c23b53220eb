// UTF-8 text: decoding with the Unicode standard's well-formedness rules, validation, repair with
// U+FFFD, Unicode white space and cutting at a character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quellion::utf8 {

// Decodes the scalar value that starts at text[i] and moves i past it. An ill-formed sequence
// (a stray continuation byte, a truncated sequence, an overlong form, a surrogate, a value past
// U+10FFFF) gives none and moves i past its maximal subpart, the unit that repair() replaces by
// one U+FFFD. i must be below text.size().
std::optional<char32_t> next(std::string_view text, std::size_t& i);

// Well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subpart replaced by U+FFFD.
std::string repair(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

bool contains_white_space(std::string_view text);

// The number of scalar values; each ill-formed subpart counts as one.
std::size_t count_characters(std::string_view text);

// At most max_bytes of the text, cut back to the start of a character so that none is split.
std::string_view truncate(std::string_view text, std::size_t max_bytes);

}  // namespace quellion::utf8
