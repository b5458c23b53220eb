/*
 * Builds the page's bundled assets once per test and checks how they are served: stored files
 * unpack byte for byte, the single module script's hash lands in the script-src directive of the
 * document's policy, unknown paths fall back to the document, and each file gets its content type.
 * It also checks the command grants and that the app context built from the same assets carries a
 * ready-made window icon.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "context/app_context.h"
#include "context/page_assets.h"

using namespace quellion::context;

namespace {

// A base policy with no script-src, so every expected document policy is this text plus the
// appended script-src directive.
const std::string kPolicy =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost ws: wss: https:; media-src "
    "'self' blob: mediastream:; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// Base64 of the 32-byte digest is 44 characters; EVP_EncodeBlock writes them plus a terminating
// NUL into the zeroed buffer, which the return reads as a C string.
std::string sha256_b64(const std::string& s) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  unsigned char out[64] = {};
  EVP_EncodeBlock(out, d, static_cast<int>(n));
  return reinterpret_cast<char*>(out);
}

// Returns the first "/assets/…js" file, or an empty string when there is none, which the caller
// treats as a failure.
std::string module_path(const PageAssets& a) {
  for (const auto& f : a.files) {
    std::string p = f.path;
    if (p.starts_with("/assets/") && p.ends_with(".js")) return p;
  }
  return {};
}

}  // namespace

TEST(PageAssets, StoredFilesUnpackAndTheModuleHashMatches) {
  PageAssets assets = make_page_assets();
  auto index = assets.get_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<html"), std::string::npos);
  auto logo = assets.get_asset("/logo.png");
  ASSERT_TRUE(logo);
  // A PNG starts with byte 0x89 followed by the letters "PNG", so bytes 1 to 3 identify the
  // format.
  EXPECT_EQ(logo->substr(1, 3), "PNG");
  EXPECT_EQ(*logo, std::string(logo_png()));
  std::string module = module_path(assets);
  ASSERT_FALSE(module.empty());
  auto js = assets.get_asset(module);
  ASSERT_TRUE(js);
  ASSERT_EQ(assets.script_hashes.size(), 1u);
  EXPECT_EQ(assets.script_hashes[0], "'sha256-" + sha256_b64(*js) + "'");
  // 53 characters are "'sha256-" (8), the 44 base64 characters and the closing quote (1).
  EXPECT_EQ(assets.script_hashes[0].size(), 53u);
  // Exact paths only.
  EXPECT_FALSE(assets.get_asset("/INDEX.html"));
  EXPECT_FALSE(assets.get_asset("index.html"));
}

TEST(PageAssets, LookupFallsBackToTheDocument) {
  PageAssets assets = make_page_assets();
  struct Case {
    const char* request;
    const char* served;
  };
  // Only an exact path is served as itself; "/", "/index" and a missing file all get the document.
  const Case cases[] = {
      {"/index.html", "/index.html"},  {"/index", "/index.html"},  {"/", "/index.html"},
      {"/missing.png", "/index.html"}, {"/logo.png", "/logo.png"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.request, kPolicy);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
  }
}

TEST(PageAssets, ContentTypesAndPolicyPerServedFile) {
  PageAssets assets = make_page_assets();
  auto doc = serve_asset(assets, "/nowhere", kPolicy);
  ASSERT_TRUE(doc && doc->policy);
  EXPECT_EQ(doc->content_type, "text/html");
  EXPECT_EQ(*doc->policy, kPolicy + "; script-src 'self' " + assets.script_hashes[0]);
  // The policy is the first thing in the head, before any script.
  auto meta = doc->bytes.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(meta, std::string::npos);
  EXPECT_LT(meta, doc->bytes.find("<script"));
  EXPECT_LT(doc->bytes.find("<head"), meta);

  auto js = serve_asset(assets, module_path(assets), kPolicy);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_FALSE(js->policy);
  auto png = serve_asset(assets, "/logo.png", kPolicy);
  EXPECT_EQ(png->content_type, "image/png");
  EXPECT_FALSE(png->policy);
  EXPECT_EQ(content_type_for("/assets/index-x.css"), "text/css");
}

TEST(PagePolicy, ScriptSrcIsCreatedOrExtended) {
  PageAssets assets = make_page_assets();
  const std::string& h = assets.script_hashes[0];
  // Without a script-src, a new directive with 'self' and the hash is appended after the others.
  EXPECT_EQ(*policy_for_path(assets, "/index.html", "default-src 'self'"),
            "default-src 'self'; script-src 'self' " + h);
  // An existing script-src keeps its sources, gets the hash at its end and stays in place before
  // the following directives.
  EXPECT_EQ(*policy_for_path(assets, "/index.html", "script-src 'self' blob:; img-src data:"),
            "script-src 'self' blob: " + h + "; img-src data:");
  // A script-src lacking 'self' gets 'self' added before the hash.
  EXPECT_EQ(*policy_for_path(assets, "/index.html", "script-src blob:"),
            "script-src blob: 'self' " + h);
  EXPECT_FALSE(policy_for_path(assets, "/logo.png", "default-src 'self'"));
}

TEST(CommandAcl, GrantsForThePageOnly) {
  CommandAcl acl = build_command_acl();
  // Pinning the count makes any added or removed grant fail here.
  EXPECT_EQ(acl.size(), 113u);
  EXPECT_TRUE(acl.allows("plugin:window|set_always_on_top", "main", true));
  EXPECT_TRUE(acl.allows("plugin:event|listen", "main", true));
  EXPECT_TRUE(acl.allows("plugin:autostart|enable", "main", true));
  EXPECT_FALSE(acl.allows("plugin:window|show", "main", true));
  EXPECT_FALSE(acl.allows("plugin:window|set_size", "main", true));
  EXPECT_FALSE(acl.allows("plugin:updater|check", "main", true));
  EXPECT_FALSE(acl.allows("plugin:deep-link|register", "main", true));
  // A grant holds only for the "main" label and only when the last argument is true.
  EXPECT_FALSE(acl.allows("plugin:window|set_always_on_top", "other", true));
  EXPECT_FALSE(acl.allows("plugin:window|set_always_on_top", "main", false));
}

// The window icon comes ready at the sizes a desktop asks for, so that start-up never decodes the
// 1024-pixel logo.
TEST(AppContext, WindowIconComesAtTheDesktopSizesLargestFirst) {
  AppContext context = build_app_context(make_page_assets());
  ASSERT_TRUE(context.default_window_icon);
  std::vector<std::uint32_t> widths, heights;
  for (const auto& png : context.default_window_icon->pngs) {
    // 24 bytes reach the end of the IHDR height, the last field read here: an 8-byte signature,
    // 4-byte length and 4-byte type put the width at offset 16 and the height at 20.
    ASSERT_GE(png.size(), 24u);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    auto be32 = [&](size_t at) {
      std::uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
      return v;
    };
    widths.push_back(be32(16));  // IHDR width and height
    heights.push_back(be32(20));
  }
  std::vector<std::uint32_t> sizes = {256, 64, 48, 32, 24, 16};
  EXPECT_EQ(widths, sizes);
  EXPECT_EQ(heights, sizes);
}
