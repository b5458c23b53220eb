// The strict readers of the provisioned records: both forms, defaults and every error kind.
#include <gtest/gtest.h>

#include "service/network_profile.h"

using namespace quellion::service;
using Kind = ReadError::Kind;

namespace {

// The kind must match exactly. text only has to occur somewhere in the message, so each case pins
// a key phrase rather than the full wording.
struct ErrorCase {
  const char* json;
  Kind kind;
  const char* text;  // must occur in the message
};

// Works for any reader whose error carries kind and message. ASSERT_FALSE returns only from this
// helper, so a reader that wrongly succeeds skips the rest of that call's cases.
template <typename F>
void expect_errors(F read, std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) {
    auto r = read(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind, c.kind) << c.json << " -> " << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos)
        << c.json << " -> " << r.error().message;
  }
}

}  // namespace

TEST(NetworkProfileReader, ObjectFormWithDefaults) {
  // Only the three required keys are given. Optional fields default to no servers, no gateway and
  // relay_only false.
  auto p = read_network_profile(
      R"({"mode":"tunnel","sip_domain":"pbx.example","wss_url":"wss://pbx.example/ws"})");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->mode, NetworkMode::tunnel);
  EXPECT_EQ(p->sip_domain, "pbx.example");
  EXPECT_EQ(p->wss_url, "wss://pbx.example/ws");
  EXPECT_TRUE(p->ice_servers.empty());
  EXPECT_FALSE(p->gateway_url.has_value());
  EXPECT_FALSE(p->relay_only);
}

TEST(NetworkProfileReader, AcceptedForms) {
  // Results are compared whole with operator==, so every field of each parsed profile is checked.
  NetworkProfile base{NetworkMode::direct, "d", "wss://w", {}, std::nullopt, false};
  NetworkProfile full = base;
  full.ice_servers = {IceServer{{"stun:s:3478"}, std::nullopt, std::nullopt},
                      IceServer{{"turn:t:3478", "turns:t:5349"}, "u", "c"}};
  full.gateway_url = "wss://gw";
  full.relay_only = true;
  NetworkProfile tunnel = base;
  tunnel.mode = NetworkMode::tunnel;

  struct Case {
    const char* json;
    NetworkProfile want;
  };
  // Two forms are accepted. The object form allows any key order and skips unknown keys. The array
  // form is positional, with six fields, and the last three may be left off. An explicit null for
  // gateway_url equals leaving it out. A mode may also be a one-key object with a null value. In
  // the array form each ICE server is itself an array of urls, username and credential.
  const Case cases[] = {
      // Unknown keys are skipped whatever their value.
      {R"({"x":{"a":[1,{"b":null}]},"mode":"direct","y":[[]],"sip_domain":"d","wss_url":"wss://w"})",
       base},
      {R"({"wss_url":"wss://w","sip_domain":"d","mode":"direct","gateway_url":null})", base},
      {R"(["direct","d","wss://w"])", base},
      {R"(["direct","d","wss://w",[],null,false])", base},
      {R"({"mode":{"tunnel":null},"sip_domain":"d","wss_url":"wss://w"})", tunnel},
      {R"({"mode":"direct","sip_domain":"d","wss_url":"wss://w","relay_only":true,"gateway_url":"wss://gw",
          "ice_servers":[{"urls":["stun:s:3478"]},{"urls":["turn:t:3478","turns:t:5349"],"username":"u","credential":"c"}]})",
       full},
      {R"(["direct","d","wss://w",[[["stun:s:3478"]],[["turn:t:3478","turns:t:5349"],"u","c"]],"wss://gw",true])",
       full},
  };
  for (const auto& c : cases) {
    auto p = read_network_profile(c.json);
    ASSERT_TRUE(p.has_value()) << c.json << " -> " << p.error().message;
    EXPECT_EQ(*p, c.want) << c.json;
  }
}

TEST(NetworkProfileReader, Errors) {
  // Duplicate keys are errors, not last-wins. Missing required fields are reported in the order
  // mode, sip_domain, wss_url, so only the first one missing is named. Variant names are
  // case-sensitive. A mode object with a non-null value is a type error, and one with two keys
  // fails on the expected closing brace. null is refused for relay_only and ice_servers. Text
  // after the value, truncated input and empty input are syntax errors. wss_url "w" is never
  // checked as an address.
  expect_errors(
      read_network_profile,
      {
          {R"({"mode":"tunnel","mode":"off","sip_domain":"d","wss_url":"w"})",
           Kind::duplicate_field, "duplicate field `mode`"},
          {R"({"sip_domain":"d","wss_url":"w"})", Kind::missing_field, "missing field `mode`"},
          {R"({"mode":"off","wss_url":"w"})", Kind::missing_field, "missing field `sip_domain`"},
          {R"({"mode":"off"})", Kind::missing_field, "missing field `sip_domain`"},
          {R"({"mode":"off","sip_domain":"d"})", Kind::missing_field, "missing field `wss_url`"},
          {R"(["direct","d"])", Kind::length,
           "invalid length 2, expected struct NetworkProfile with 6 elements"},
          {R"([])", Kind::length,
           "invalid length 0, expected struct NetworkProfile with 6 elements"},
          {R"(["direct","d","w",[],null,false,1])", Kind::trailing, "NetworkProfile"},
          {R"({"mode":"Tunnel","sip_domain":"d","wss_url":"w"})", Kind::variant,
           "unknown variant `Tunnel`, expected one of `off`, `direct`, `tunnel`"},
          {R"({"mode":{"tunnel":1},"sip_domain":"d","wss_url":"w"})", Kind::type,
           "invalid type: integer"},
          {R"({"mode":{"tunnel":null,"off":null},"sip_domain":"d","wss_url":"w"})", Kind::syntax,
           "`}`"},
          {R"({"mode":{"bogus":null},"sip_domain":"d","wss_url":"w"})", Kind::variant, "`bogus`"},
          {R"({"mode":3,"sip_domain":"d","wss_url":"w"})", Kind::type,
           "expected variant identifier"},
          {R"({"mode":"off","sip_domain":"d","wss_url":"w","relay_only":null})", Kind::type,
           "invalid type: null, expected a boolean"},
          {R"({"mode":"off","sip_domain":"d","wss_url":"w","ice_servers":null})", Kind::type,
           "invalid type: null, expected a sequence"},
          {R"({"mode":"off","sip_domain":5,"wss_url":"w"})", Kind::type, "expected a string"},
          {R"({"mode":"off","sip_domain":"d","wss_url":"w","gateway_url":false})", Kind::type,
           "expected a string"},
          {R"("off")", Kind::type, "expected struct NetworkProfile"},
          {R"(null)", Kind::type, "expected struct NetworkProfile"},
          {R"({"mode":"off","sip_domain":"d","wss_url":"w"} x)", Kind::syntax, "syntax error"},
          {R"({"mode":"off","sip_domain":"d",)", Kind::syntax, "syntax error"},
          {"", Kind::syntax, "syntax error"},
      });
}

TEST(IceServerReader, FormsAndErrors) {
  // An empty url list is accepted, null username and credential mean absent, and unknown keys are
  // skipped. The array form may stop after the username.
  auto empty_urls = read_ice_server(R"({"urls":[]})");
  ASSERT_TRUE(empty_urls.has_value());
  EXPECT_TRUE(empty_urls->urls.empty());
  auto nulls =
      read_ice_server(R"({"urls":["turn:a"],"username":null,"credential":null,"other":{}})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(*nulls, (IceServer{{"turn:a"}, std::nullopt, std::nullopt}));
  auto array = read_ice_server(R"([["turn:a"],"u"])");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, (IceServer{{"turn:a"}, "u", std::nullopt}));

  // An empty array reports the full three-element size. A fourth element is a trailing error. urls
  // must be a list of strings, so a single string is refused.
  expect_errors(
      read_ice_server,
      {
          {R"({"username":"u"})", Kind::missing_field, "missing field `urls`"},
          {R"([])", Kind::length, "invalid length 0, expected struct IceServer with 3 elements"},
          {R"({"urls":["a"],"urls":["b"]})", Kind::duplicate_field, "duplicate field `urls`"},
          {R"({"urls":"stun:a"})", Kind::type, "expected a sequence"},
          {R"({"urls":["stun:a",1]})", Kind::type, "expected a string"},
          {R"([["a"],null,null,null])", Kind::trailing, "IceServer"},
          {R"(7)", Kind::type, "expected struct IceServer"},
      });
}

TEST(NetworkModeReader, Forms) {
  struct Case {
    const char* json;
    NetworkMode want;
  };
  // A mode is a bare string or a one-key object with a null value, and names are lower case only.
  for (const auto& c :
       {Case{R"("off")", NetworkMode::off}, Case{R"("direct")", NetworkMode::direct},
        Case{R"("tunnel")", NetworkMode::tunnel},
        Case{R"({"direct":null})", NetworkMode::direct}}) {
    auto m = read_network_mode(c.json);
    ASSERT_TRUE(m.has_value()) << c.json;
    EXPECT_EQ(*m, c.want);
  }
  expect_errors(read_network_mode, {
                                       {R"("OFF")", Kind::variant, "unknown variant `OFF`"},
                                       {R"({})", Kind::type, "expected variant identifier"},
                                       {R"(true)", Kind::type, "expected variant identifier"},
                                   });
  // Writing always gives the bare string form, never the object form.
  EXPECT_EQ(write_network_mode(NetworkMode::tunnel), nlohmann::json("tunnel"));
  EXPECT_EQ(write_network_mode(NetworkMode::off).dump(), "\"off\"");
}

TEST(SipAccountReader, FormsAndErrors) {
  struct Case {
    const char* json;
    std::optional<SipAccount> want;
  };
  // null reads as no account. Object keys may come in any order and unknown keys are skipped. The
  // array form is positional: extension, auth user, display name, password.
  const Case cases[] = {
      {"null", std::nullopt},
      {R"({"extension":"201","password":"p1"})",
       SipAccount{"201", std::nullopt, std::nullopt, "p1"}},
      {R"({"password":"p","extra":[1],"display_name":"Ann","auth_user":null,"extension":"201"})",
       SipAccount{"201", std::nullopt, "Ann", "p"}},
      {R"(["201","a201",null,"p"])", SipAccount{"201", "a201", std::nullopt, "p"}},
  };
  for (const auto& c : cases) {
    auto a = read_sip_account(c.json);
    ASSERT_TRUE(a.has_value()) << c.json << " -> " << a.error().message;
    EXPECT_EQ(*a, c.want) << c.json;
  }
  // extension is checked before password, so an empty object names extension.
  expect_errors(
      read_sip_account,
      {
          {R"({"password":"p"})", Kind::missing_field, "missing field `extension`"},
          {R"({})", Kind::missing_field, "missing field `extension`"},
          {R"({"extension":"201"})", Kind::missing_field, "missing field `password`"},
          {R"({"extension":"1","extension":"2","password":"p"})", Kind::duplicate_field,
           "duplicate field `extension`"},
          {R"([])", Kind::length, "invalid length 0, expected struct SipAccount with 4 elements"},
          {R"(["201"])", Kind::length,
           "invalid length 3, expected struct SipAccount with 4 elements"},
          {R"(["201",null,null])", Kind::length, "invalid length 3"},
          {R"("201")", Kind::type, "expected struct SipAccount"},
      });
}

TEST(ProvisioningDocumentReader, WholeDocument) {
  // All three top-level fields are optional and may each be null.
  auto d = read_provisioning_document(
      R"({"network_profile":{"mode":"direct","sip_domain":"d","wss_url":"w"},"service_token":"t",
          "account":{"extension":"201","password":"p"}})");
  ASSERT_TRUE(d.has_value()) << d.error().message;
  ASSERT_TRUE(d->network_profile.has_value());
  EXPECT_EQ(d->service_token, "t");
  ASSERT_TRUE(d->account.has_value());

  auto nulls =
      read_provisioning_document(R"({"network_profile":null,"service_token":null,"account":null})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->network_profile || nulls->service_token || nulls->account);

  // An array is refused for the whole document. Errors inside a nested record name it by path,
  // such as "at network_profile" or "at account".
  expect_errors(
      read_provisioning_document,
      {
          {R"([])", Kind::type, "expected struct Provisioning"},
          {R"({"service_token":"a","service_token":"b"})", Kind::duplicate_field,
           "`service_token`"},
          {R"({"network_profile":{"mode":"off"}})", Kind::missing_field,
           "`sip_domain` at network_profile"},
          {R"({"account":{"extension":"201"}})", Kind::missing_field, "`password` at account"},
      });
}

TEST(ReaderErrors, NeverQuoteValuesFromTheInput) {
  // A token or password in the wrong place must not end up in an error text (and so in a log).
  const char* secret = "s3cr3t-t0ken";
  // The secret appears as a wrong type, inside a duplicated key, as an unknown mode, in an
  // unterminated string, followed by stray text, or unquoted.
  for (const std::string& json : {
           std::string(R"({"service_token":["s3cr3t-t0ken"]})"),
           std::string(
               R"({"account":{"extension":"201","password":"s3cr3t-t0ken","password":"x"}})"),
           std::string(
               R"({"network_profile":{"mode":"s3cr3t-t0ken","sip_domain":"d","wss_url":"w"}})"),
           std::string(R"({"service_token":"s3cr3t-t0ken)"),
           std::string(R"({"service_token":"s3cr3t-t0ken" "x"})"),
           std::string(R"({"service_token":s3cr3t-t0ken})"),
       }) {
    auto d = read_provisioning_document(json);
    ASSERT_FALSE(d.has_value()) << json;
    // The redacted text must never contain the secret. The full message may quote it only for an
    // unknown variant, which names the offending value.
    EXPECT_EQ(d.error().redacted.find(secret), std::string::npos) << d.error().redacted;
    if (d.error().kind != Kind::variant) {
      EXPECT_EQ(d.error().message.find(secret), std::string::npos);
    }
  }
}

TEST(ReaderErrors, DeepNestingIsRefusedNotCrashed) {
  // A value nested 100000 arrays deep inside one key. The reader must refuse it with a syntax
  // error instead of crashing.
  std::string deep = R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto d = read_provisioning_document(deep);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, Kind::syntax);
}
