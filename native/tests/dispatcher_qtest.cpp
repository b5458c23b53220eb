/*
 * Checks that match_command finds each table entry only by its exact name, rejecting case changes,
 * surrounding spaces, prefixes, empty and unknown names, and a valid name followed by a NUL byte.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.h"

using quellion::app::command_table;
using quellion::app::match_command;

TEST(Dispatcher, MatchesOnlyExactNames) {
  // Every name in the table matches itself.
  for (const auto& c : command_table()) {
    EXPECT_EQ(match_command(c.name, command_table()), &c) << c.name;
  }
  const char* unmatched[] = {
      "App_info", "app_info ", " app_info", "app_inf", "app_", "", "a_very_long_command_name_here"};
  for (const char* name : unmatched) {
    EXPECT_EQ(match_command(name, command_table()), nullptr) << name;
  }
  EXPECT_EQ(match_command(std::string_view("app_info\0", 9), command_table()), nullptr);
}
