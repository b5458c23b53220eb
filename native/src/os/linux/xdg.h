// The XDG base folders, shared by the Linux implementations.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quellion::os::xdg {

// $XDG_CONFIG_HOME, else ~/.config; $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, std::string> config_home();
std::expected<std::filesystem::path, std::string> data_home();

}  // namespace quellion::os::xdg
