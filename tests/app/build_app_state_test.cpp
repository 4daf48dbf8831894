/*
 * Builds the application state in a private temporary folder and checks that the state carries an
 * HTTP client. It also checks that the client really works by posting a default request, which
 * must fail locally with "builder error".
 */
#include "app/build_app_state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "net/http_client.h"

namespace hearthkin {
namespace {

// Serves the given folder as the data directory and a "cache" folder inside it as the cache
// directory.
class FolderHandle final : public AppHandle {
 public:
  explicit FolderHandle(std::filesystem::path dir) : dir_(std::move(dir)) {}
  AppResult<std::filesystem::path> app_data_dir() const override { return dir_; }
  AppResult<std::filesystem::path> app_cache_dir() const override { return dir_ / "cache"; }

 private:
  std::filesystem::path dir_;
};

TEST(BuildAppStateTest, TheStateCarriesTheOneSharedClient) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("hearthkin-state-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto state = build_app_state(FolderHandle(dir));
  ASSERT_TRUE(state.ok()) << error_message(state.error());
  ASSERT_NE((*state)->http_client, nullptr);
  // The client works: an unparsable address fails before anything is sent.
  HttpRequest request;
  auto answer = (*state)->http_client->post(request);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text(), "builder error");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace hearthkin
