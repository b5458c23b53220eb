// The standard reason phrases of HTTP status codes, for messages that name a status.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quellion::http_status {

// "Not Found" for 404; none for a code without a standard phrase.
std::optional<std::string_view> reason_phrase(int status);

// The code as three digits, a space and its phrase ("404 Not Found"), or "<unknown status code>"
// in place of the phrase ("499 <unknown status code>").
std::string status_text(int status);

}  // namespace quellion::http_status
