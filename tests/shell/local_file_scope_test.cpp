#include "shell/local_file_scope.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

namespace hearthkin {
namespace {

namespace fs = std::filesystem;

// A home folder, a downloads folder outside it, and files around them.
class LocalFileScopeFixture : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place and returns null on failure, so the pattern string
  // becomes the new folder's name and each test gets its own tree.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hk-scope-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    home_ = base_ / "home";
    downloads_ = base_ / "downloads";
    outside_ = base_ / "outside";
    for (const fs::path& dir : {home_ / "models", downloads_, outside_, base_ / "home2"}) {
      fs::create_directories(dir);
    }
    write(home_ / "models" / "a.vrm", "model-a");
    write(downloads_ / "b.vrm", "model-b");
    write(outside_ / "secret.txt", "secret");
    write(base_ / "home2" / "sibling.txt", "sibling");
    // link-out.txt leaves home through a file link, link-in.vrm stays inside, and outside-dir
    // leaves through a folder link.
    fs::create_symlink(outside_ / "secret.txt", home_ / "link-out.txt");
    fs::create_symlink(home_ / "models" / "a.vrm", home_ / "link-in.vrm");
    fs::create_directory_symlink(outside_, home_ / "outside-dir");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // A fresh scope on each call, whose only roots are home and downloads, so outside and home2 are
  // never admitted.
  LocalFileScope scope() const { return LocalFileScope({home_, downloads_}); }

  fs::path base_, home_, downloads_, outside_;
};

TEST_F(LocalFileScopeFixture, FilesInsideTheScopeAreRead) {
  EXPECT_EQ(*scope().read((home_ / "models/a.vrm").string()), "model-a");
  EXPECT_EQ(*scope().read((downloads_ / "b.vrm").string()), "model-b");
  // ".." that stays inside and a link that points inside are fine.
  EXPECT_EQ(*scope().read((home_ / "models/../models/a.vrm").string()), "model-a");
  EXPECT_EQ(*scope().read((home_ / "link-in.vrm").string()), "model-a");
  // resolve answers the canonical target, so links are followed before the containment check is
  // made.
  EXPECT_EQ(*scope().resolve((home_ / "link-in.vrm").string()),
            fs::canonical(home_ / "models/a.vrm"));
}

TEST_F(LocalFileScopeFixture, EverythingElseIsRefusedWithItsReason) {
  struct Case {
    std::string path;
    LocalFileRefusal refusal;
  };
  // Relative and empty paths are refused as NotAbsolute before anything else. NotFound is given
  // only for a missing file whose place lies under a root, so a missing file outside looks like
  // any other outside path. Folders under a root, including the root itself, give NotAFile.
  const Case cases[] = {
      {(outside_ / "secret.txt").string(), LocalFileRefusal::OutsideScope},
      {(home_ / "link-out.txt").string(), LocalFileRefusal::OutsideScope},
      {(home_ / "outside-dir/secret.txt").string(), LocalFileRefusal::OutsideScope},
      {(home_ / "../outside/secret.txt").string(), LocalFileRefusal::OutsideScope},
      {(home_ / "models/../../outside/secret.txt").string(), LocalFileRefusal::OutsideScope},
      // A sibling whose name starts like the home folder is not inside it.
      {(base_ / "home2/sibling.txt").string(), LocalFileRefusal::OutsideScope},
      {"/etc/hostname", LocalFileRefusal::OutsideScope},
      // Missing files are told apart only inside the scope.
      {(home_ / "missing.vrm").string(), LocalFileRefusal::NotFound},
      {(outside_ / "missing.vrm").string(), LocalFileRefusal::OutsideScope},
      {(home_ / "models").string(), LocalFileRefusal::NotAFile},
      {home_.string(), LocalFileRefusal::NotAFile},
      {"models/a.vrm", LocalFileRefusal::NotAbsolute},
      {"", LocalFileRefusal::NotAbsolute},
  };
  for (const Case& c : cases) {
    auto read = scope().read(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error(), c.refusal) << c.path;
  }
}

TEST_F(LocalFileScopeFixture, AFileIsOpenedForStreamingNotReadWhole) {
  // Sparse: 3 GiB on paper, nothing on disk, and nothing read by the open.
  const fs::path big = home_ / "models" / "big.vrm";
  write(big, "glTF");
  // resize_file makes the file sparse at 3 GiB. open still reports that size and hands out a
  // descriptor that pread can read from, without the whole file being read.
  fs::resize_file(big, 3ull << 30);
  auto opened = scope().open(big.string());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), 3ull << 30);
  char head[4] = {};
  ASSERT_EQ(::pread(opened->fd(), head, sizeof head, 0), 4);
  EXPECT_EQ(std::string(head, 4), "glTF");

  auto linked = scope().open((home_ / "link-in.vrm").string());
  ASSERT_TRUE(linked);
  // 7 is the length of "model-a", the link's target, so size comes from the file behind the link.
  EXPECT_EQ(linked->size(), 7u);
  EXPECT_EQ(scope().open((home_ / "link-out.txt").string()).error(),
            LocalFileRefusal::OutsideScope);
  EXPECT_EQ(scope().open((home_ / "models").string()).error(), LocalFileRefusal::NotAFile);
}

TEST_F(LocalFileScopeFixture, APathWithANulIsRefusedNotCut) {
  std::string path = (home_ / "models" / "a.vrm").string();
  // The added five bytes start with a real NUL. If the path were cut at the NUL it would name
  // a.vrm and be read; instead the whole string is checked and refused.
  path += std::string("\0.png", 5);
  auto read = scope().read(path);
  ASSERT_FALSE(read) << *read;
  EXPECT_EQ(read.error(), LocalFileRefusal::OutsideScope);
  // %00 decodes to a real NUL kept in the result, which is four bytes long.
  EXPECT_EQ(local_file_path_from_uri("hearthkin-file://localhost/%2Fa%00b"),
            std::string("/a\0b", 4));
}

TEST_F(LocalFileScopeFixture, FoldersAreComparedAsRealPaths) {
  // The scope given through a link to home still admits home's files, and nothing else.
  fs::create_directory_symlink(home_, base_ / "home-link");
  // Roots are made canonical when the scope is built. The missing folder and the relative one are
  // dropped, leaving only home reached through the link.
  LocalFileScope linked({base_ / "home-link", base_ / "does-not-exist", "relative/folder"});
  ASSERT_EQ(linked.roots().size(), 1u);
  EXPECT_EQ(linked.roots()[0], fs::canonical(home_));
  EXPECT_TRUE(linked.read((home_ / "models/a.vrm").string()));
  // downloads is not a root of this scope, so its file is refused.
  EXPECT_FALSE(linked.read((downloads_ / "b.vrm").string()));
}

TEST(LocalFileScope, UrlsCarryThePercentEncodedPath) {
  // Everything after "localhost/" is percent-decoded as one piece, so each %2F becomes a slash.
  EXPECT_EQ(local_file_path_from_uri("hearthkin-file://localhost/%2Fhome%2Fann%2Fa%20b.vrm"),
            "/home/ann/a b.vrm");
  // The real query "?cache=1" is dropped before decoding, while an encoded %3F stays in the file
  // name as "?".
  EXPECT_EQ(local_file_path_from_uri("hearthkin-file://localhost/%2Fx%3Fy.vrm?cache=1"),
            "/x?y.vrm");
  // An empty path decodes to an empty string, which read then refuses as NotAbsolute.
  EXPECT_EQ(local_file_path_from_uri("hearthkin-file://localhost/"), "");
  // An encoded ".." reaches the path unresolved, where the real-path test sees it.
  EXPECT_EQ(local_file_path_from_uri("hearthkin-file://localhost/%2Fhome%2F..%2Fetc%2Fpasswd"),
            "/home/../etc/passwd");
}

TEST(LocalFileScope, PatternsNameAFolderVariableAndAnyDepth) {
  std::map<std::string, fs::path> folders{{"HOME", "/home/ann"}, {"DOWNLOAD", "/data/dl"}};
  // Unknown variables give nullopt, which is how $DESKTOP is dropped below.
  auto lookup = [&](std::string_view variable) -> std::optional<fs::path> {
    auto it = folders.find(std::string(variable));
    return it == folders.end() ? std::nullopt : std::optional<fs::path>(it->second);
  };
  auto expanded = expand_scope_patterns(
      {"$HOME/**", "$DOWNLOAD/**", "$DESKTOP/**", "/abs/**", "$HOME"}, lookup);
  EXPECT_EQ(expanded, (std::vector<fs::path>{"/home/ann", "/data/dl"}));
}

}  // namespace
}  // namespace hearthkin
