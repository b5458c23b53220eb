// The service's base address: every trailing "/" goes, nothing else changes.
#include <gtest/gtest.h>

#include "service/http_client.h"

using quellion::service::service_base_url;
using quellion::service::trim_base_url;

// Only trailing slashes are removed: the "/api" path stays, and a text made only of slashes
// becomes empty.
TEST(ServiceBaseUrl, TrimsEveryTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://phone.example.com", "https://phone.example.com"},
      {"https://phone.example.com/", "https://phone.example.com"},
      {"https://phone.example.com///", "https://phone.example.com"},
      {"https://phone.example.com/api/", "https://phone.example.com/api"},
      {"///", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_base_url(c.in), c.out) << c.in;
}

// The returned base must be non-empty and must not end in "/", so a path that starts with "/"
// joins without a doubled slash. The last check also shows that two calls return the same text.
TEST(ServiceBaseUrl, BuildValueHasNoTrailingSlash) {
  const std::string base = service_base_url();
  EXPECT_FALSE(base.empty());
  EXPECT_NE(base.back(), '/');
  EXPECT_EQ(service_base_url() + "/v1/desktop/contacts", base + "/v1/desktop/contacts");
}
