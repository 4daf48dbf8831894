/*
 * Tests the compressed asset table behind the shell's asset server. It checks how request paths
 * resolve to entries, that served bodies decompress to the original bytes with a content type, how
 * missing paths fall back to the document, and how decompression handles corrupt or mis-sized
 * data. The fixture Brotli-compresses each content and keeps the keys and compressed bytes in
 * deques, so the keys and spans that entries point at stay valid as more are added.
 */
#include "shell/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <vector>

namespace hearthkin {
namespace {

// A small table built the way the build step builds the real one.
class AssetTableFixture : public ::testing::Test {
 protected:
  void add(std::string key, std::string content) {
    // Allocates the encoder's worst-case size plus a margin; the encoder then writes the real size
    // back into size.
    std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    // A deque keeps existing elements in place on emplace_back, so spans into earlier buffers stay
    // valid.
    auto& packed = storage_.emplace_back(size, '\0');
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                      BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(packed.data())));
    packed.resize(size);
    keys_.push_back(std::move(key));
    // Each entry holds its key, its compressed bytes and the uncompressed size, which
    // decompression is later checked against.
    entries_.push_back({keys_.back(),
                        {reinterpret_cast<const unsigned char*>(packed.data()), packed.size()},
                        content.size()});
  }
  // Builds a new table over the current entries on each call.
  AssetTable table() const { return AssetTable(entries_); }

  void SetUp() override {
    add("/index.html", "<!doctype html><title>Hearthkin</title>");
    add("/assets/index-abc.js", "console.log('ok')");
    add("/assets/index-abc.css", ":root{}");
    // The explicit lengths keep the embedded zero bytes in the content.
    add("/icon.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
    add("/model.vrm", std::string("glTF\2\0\0\0", 8));
    add("/docs.html", "docs");
    add("/guide/index.html", "guide");
    // A key containing a space, reached only through percent-encoding.
    add("/a b.txt", "spaced");
    add("/.gitattributes", "* text=auto\n");
    add("/blob", std::string("\0\1\2", 3));
  }

  std::deque<std::string> keys_;
  std::deque<std::string> storage_;
  std::vector<AssetEntry> entries_;
};

TEST_F(AssetTableFixture, RequestPathsFindTheirEntry) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Expected results: an empty path and "/" give the document; a path without an extension tries
  // ".html", then "/index.html"; percent-escapes, an encoded slash included, are decoded; one
  // trailing slash is dropped; unknown paths and a bad escape fall back to "/index.html".
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html", "/index.html"},
      {"/index.html/", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets%2Findex-abc.js", "/assets/index-abc.js"},
      {"/a%20b.txt", "/a b.txt"},
      {"/docs", "/docs.html"},
      {"/guide", "/guide/index.html"},
      {"/guide/", "/guide/index.html"},
      {"/model.vrm", "/model.vrm"},
      // Anything the table lacks answers the document.
      {"/model.fbx", "/index.html"},
      {"/ai.fbx", "/index.html"},
      {"/assets", "/index.html"},
      {"/nope/deeper/x.js", "/index.html"},
      {"/%zz", "/index.html"},
  };
  for (const Case& c : cases) {
    const AssetEntry* entry = resolve_asset(table(), c.path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_EQ(entry->key, c.key) << c.path;
  }
}

TEST_F(AssetTableFixture, OnlyOneTrailingSlashIsDropped) {
  // "/docs//" keeps one slash: "docs/" is no entry, nor "docs/.html", so the document answers.
  EXPECT_EQ(resolve_asset(table(), "/docs//")->key, "/index.html");
}

TEST_F(AssetTableFixture, ServedBodiesAreTheOriginalBytesWithAContentType) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/", "text/html"},
      {"/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "text/css"},
      {"/icon.png", "image/png"},
      {"/model.vrm", "model/gltf-binary"},
      {"/.gitattributes", "text/plain"},
      {"/blob", "application/octet-stream"},
      {"/model.fbx", "text/html"},
  };
  for (const Case& c : cases) {
    auto served = serve_asset(table(), c.path);
    // On failure, error() carries the reason and is printed with the path.
    ASSERT_TRUE(served) << c.path << ": " << served.error();
    EXPECT_EQ(served->content_type, c.type) << c.path;
    const AssetEntry* entry = table().find(served->key);
    ASSERT_NE(entry, nullptr);
    // The body length must equal the uncompressed size recorded in the entry.
    EXPECT_EQ(served->body.size(), entry->size) << c.path;
  }
  EXPECT_EQ(serve_asset(table(), "/index")->body, "<!doctype html><title>Hearthkin</title>");
  EXPECT_EQ(serve_asset(table(), "/blob")->body, std::string("\0\1\2", 3));
}

TEST(AssetServer, TableWithoutDocumentFailsUnknownPaths) {
  // With no "/index.html" entry there is nothing to fall back to, so resolve gives null and serve
  // fails.
  AssetTable empty({});
  EXPECT_EQ(resolve_asset(empty, "/"), nullptr);
  EXPECT_FALSE(serve_asset(empty, "/model.fbx"));
}

TEST(AssetServer, CorruptOrMisSizedDataIsAnError) {
  const unsigned char junk[] = {1, 2, 3, 4, 5};
  // Five bytes that do not form a valid Brotli stream.
  EXPECT_FALSE(brotli_decompress(junk, 5));

  std::string text = "hello";
  std::string packed(64, '\0');
  std::size_t size = packed.size();
  ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW,
                                    BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(packed.data())));
  std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(packed.data()), size);
  // The second argument is the expected decoded size: 5 matches "hello", and a size one below or
  // one above is an error.
  EXPECT_EQ(*brotli_decompress(data, 5), "hello");
  EXPECT_FALSE(brotli_decompress(data, 4));
  EXPECT_FALSE(brotli_decompress(data, 6));
}

TEST(ContentType, ExtensionsAreCaseInsensitiveAndContentDecidesTheRest) {
  // Upper-case extensions map like lower-case ones. Without a known extension the content decides:
  // readable text gives text/plain, the bytes 0xff 0xfe give octet-stream, and a dot in a folder
  // name is not taken as an extension.
  EXPECT_EQ(content_type_for("/A.PNG", ""), "image/png");
  EXPECT_EQ(content_type_for("/x.MJS", ""), "text/javascript");
  EXPECT_EQ(content_type_for("/README", "plain words"), "text/plain");
  EXPECT_EQ(content_type_for("/data.bin", std::string("\xff\xfe", 2)), "application/octet-stream");
  EXPECT_EQ(content_type_for("/dir.d/file", "text"), "text/plain");
}

}  // namespace
}  // namespace hearthkin
