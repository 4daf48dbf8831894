/*
 * Drives the mailer from make_mailer with a clock the test moves by hand, then reads the outbox
 * folder back to see which registration codes it still holds. Each code is sent with ten minutes
 * of life, and a message is expected to vanish on the next send_code or on forget_expired once
 * that time has passed. A file without the .eml extension is left in the folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "proxy/core/secrets.h"
#include "proxy/mail/mailer.h"

namespace hearthkin::proxy {
namespace {

// The codes the outbox still holds, read back from its files.
std::set<std::string> codes_in(const std::filesystem::path& outbox) {
  std::set<std::string> codes;
  for (const auto& entry : std::filesystem::directory_iterator(outbox)) {
    // Only .eml files are read, so the notes.txt the test drops in never yields a code; its
    // survival is checked on its own at the end.
    if (entry.path().extension() != ".eml")
      continue;
    std::ifstream file(entry.path());
    std::string line;
    while (std::getline(file, line)) {
      const std::string lead = "Your Hearthkin registration code is ";
      // The six characters after the lead are taken as the code.
      if (line.starts_with(lead))
        codes.insert(line.substr(lead.size(), 6));
    }
  }
  return codes;
}

TEST(Outbox, AMessageIsDeletedOnceItsCodeHasExpired) {
  ASSERT_TRUE(init_secrets());
  auto folder = std::filesystem::temp_directory_path() /
                ("hearthkin-outbox-" + new_secret_key().substr(0, 12));
  ProxySettings settings;
  settings.data_dir = folder.string();
  settings.code_minutes = 10;
  // A fixed start makes the expiry arithmetic exact: a's code runs out at 10 minutes and b's at
  // 15.
  auto now = std::chrono::system_clock::from_time_t(1800000000);
  auto mailer = make_mailer(settings, [&now]() { return now; });
  const auto outbox = folder / "outbox";

  ASSERT_TRUE(mailer->send_code("a@example.com", "111111", 10).ok());
  now += std::chrono::minutes(5);
  ASSERT_TRUE(mailer->send_code("b@example.com", "222222", 10).ok());
  std::ofstream(outbox / "notes.txt") << "not a message";
  EXPECT_EQ(codes_in(outbox), (std::set<std::string>{"111111", "222222"}));

  // The next send clears what has expired since.
  now += std::chrono::minutes(5) + std::chrono::seconds(1);
  // The clock now reads 10 min 1 s, past a's end but not b's, so this send removes only a's
  // message.
  ASSERT_TRUE(mailer->send_code("c@example.com", "333333", 10).ok());
  EXPECT_EQ(codes_in(outbox), (std::set<std::string>{"222222", "333333"}));

  // The clock reaches 20 min 2 s, past b's end at 15 min and c's at 20 min 1 s, so both go.
  now += std::chrono::minutes(10) + std::chrono::seconds(1);
  mailer->forget_expired();
  EXPECT_EQ(codes_in(outbox), std::set<std::string>{});
  // The cleanup leaves a file that is not a message alone.
  EXPECT_TRUE(std::filesystem::exists(outbox / "notes.txt"));
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace hearthkin::proxy
