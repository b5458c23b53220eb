// Status texts as the contact sync's warning and the update facility's errors write them.
#include <gtest/gtest.h>

#include "lib/http_status.h"

namespace hs = quellion::http_status;

TEST(HttpStatus, CodeAndStandardPhraseOrUnknown) {
  // Codes with no phrase, such as 306, 499 and 599, get the unknown marker, and a two-digit code
  // is zero-padded to three, so 99 reads as 099.
  const std::vector<std::pair<int, std::string>> cases = {
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {422, "422 Unprocessable Entity"},
      {503, "503 Service Unavailable"},
      {100, "100 Continue"},
      {511, "511 Network Authentication Required"},
      {102, "102 Processing"},
      {207, "207 Multi-Status"},
      {305, "305 Use Proxy"},
      {418, "418 I'm a teapot"},
      {203, "203 Non Authoritative Information"},
      {499, "499 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {99, "099 <unknown status code>"},
  };
  // Streaming the code into the failure message tells which case failed, since all of them share
  // this one loop.
  for (const auto& [code, text] : cases) EXPECT_EQ(hs::status_text(code), text) << code;
  EXPECT_EQ(hs::reason_phrase(200), "OK");
  // reason_phrase gives the bare phrase without the code, and std::nullopt for a code it has no
  // phrase for, as for 0 here and 512 below.
  EXPECT_EQ(hs::reason_phrase(0), std::nullopt);
  EXPECT_EQ(hs::reason_phrase(512), std::nullopt);
}
