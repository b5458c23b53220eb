// The system's cryptographically secure random source.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace quellion::os {

// Fills `out` completely; the error is the system's text.
std::expected<void, std::string> random_bytes(std::span<unsigned char> out);

}  // namespace quellion::os
