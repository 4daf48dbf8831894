/*
 * Unit tests for the proxy's parsing pieces, each called directly with no service running:
 * settings from flags and the environment, Basic authorization headers, e-mail addresses,
 * multipart forms, JSON bodies with their depth and member caps, the chat and transcription bodies
 * built for the upstream, the test of an upstream answer for a chat completion, and the escaping
 * and layout of log lines. Most tests are tables pairing an input with the exact value or error
 * text expected, so a message changed in the code must be changed here too.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/base64.h"
#include "proxy/accounts/basic_auth.h"
#include "proxy/accounts/email_address.h"
#include "proxy/core/json_body.h"
#include "proxy/core/log_line.h"
#include "proxy/http/request_log.h"
#include "proxy/service/settings_reader.h"
#include "proxy/upstream/forwarding.h"
#include "proxy/upstream/multipart_form.h"

namespace hearthkin::proxy {
namespace {

// Builds a null-terminated array of "NAME=value" strings, the shape of a process environment, and
// hands it to read_settings along with the arguments.
Result<SettingsOutcome, std::string> settings_of(std::vector<std::string> args,
                                                 std::vector<std::string> env = {}) {
  // The pointers point into env's own strings; env is a parameter, so it outlives the
  // read_settings call below and the pointers stay valid through it.
  std::vector<char*> pointers;
  for (auto& entry : env)
    pointers.push_back(entry.data());
  // The trailing null ends the array, as in a process environment.
  pointers.push_back(nullptr);
  return read_settings(args, pointers.data());
}

TEST(ProxySettings, DefaultsFollowTheDataFolder) {
  // Only XDG_DATA_HOME is given, so every path default is derived from it: the data folder is that
  // directory plus the program's folder name, and the SQLite database sits inside the data folder.
  auto read = settings_of({}, {"XDG_DATA_HOME=/srv/data"});
  ASSERT_TRUE(read.ok()) << read.error();
  const ProxySettings& s = read->settings;
  EXPECT_EQ(s.listen_host, "127.0.0.1");
  EXPECT_EQ(s.listen_port, 8790);
  EXPECT_EQ(s.data_dir, "/srv/data/com.orrindale-v.hearthkin-proxy");
  EXPECT_EQ(s.database, "sqlite:///srv/data/com.orrindale-v.hearthkin-proxy/proxy.db");
  EXPECT_EQ(s.mail, "outbox");
  EXPECT_EQ(s.daily_limit, 100);
  EXPECT_EQ(s.code_minutes, 10);
  EXPECT_EQ(s.max_json_bytes, 1024u * 1024u);
  EXPECT_EQ(s.max_upload_bytes, 25u * 1024u * 1024u);
  EXPECT_TRUE(s.upstream_url.empty());
}

TEST(ProxySettings, FlagsWinOverTheEnvironment) {
  // The flag gives a daily limit of 7 and the environment 3, so the flag must win; values found
  // only in the environment, such as code minutes 4, still apply.
  auto read =
      settings_of({"--daily-limit", "7", "--listen=0.0.0.0:9000"},
                  {"HOME=/home/u", "HEARTHKIN_PROXY_DAILY_LIMIT=3",
                   "HEARTHKIN_PROXY_CODE_MINUTES=4", "HEARTHKIN_PROXY_UPSTREAM_URL=http://u:1/v1",
                   "HEARTHKIN_PROXY_UPSTREAM_KEY=k", "HEARTHKIN_PROXY_CHAT_MODEL=m"});
  ASSERT_TRUE(read.ok()) << read.error();
  const ProxySettings& s = read->settings;
  EXPECT_EQ(s.daily_limit, 7);
  EXPECT_EQ(s.code_minutes, 4);
  EXPECT_EQ(s.listen_host, "0.0.0.0");
  EXPECT_EQ(s.listen_port, 9000);
  // With HOME set and no XDG_DATA_HOME, the data folder falls under HOME/.local/share.
  EXPECT_EQ(s.data_dir, "/home/u/.local/share/com.orrindale-v.hearthkin-proxy");
  // Transcription follows the chat upstream unless set.
  EXPECT_EQ(s.transcription_url, "http://u:1/v1");
  // The transcription key follows the upstream key in the same way.
  EXPECT_EQ(s.transcription_key, "k");
}

TEST(ProxySettings, WrongValuesAreRefusedWithTheFlagNamed) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // Covers a reserved port, bad syntax, out-of-range numbers, flags that need a partner, an
  // unknown flag, a flag with no value and a bare argument.
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:8787"}, "--listen port 8787 is reserved"},
      {{"--listen", "localhost"}, "--listen must be HOST:PORT"},
      {{"--listen", "h:70000"}, "--listen must end in a port"},
      {{"--daily-limit", "ten"}, "--daily-limit must be a whole number"},
      {{"--code-minutes", "0"}, "--code-minutes must be a whole number from 1"},
      {{"--database", "mysql://x"}, "--database must be sqlite://PATH or postgresql://"},
      {{"--upstream-url", "ftp://x"}, "--upstream-url must be an http:// or https:// address"},
      {{"--upstream-url", "http://x/v1"}, "--chat-model is needed with --upstream-url"},
      {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
      {{"--mail", "smtp://m:25"}, "--mail-from is needed"},
      {{"--mail", "pigeon"}, "--mail must be outbox"},
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--daily-limit"}, "--daily-limit needs a value"},
      {{"stray"}, "unexpected argument 'stray'"},
      {{"--header-timeout", "0"}, "--header-timeout must be a number of seconds"},
  };
  // Only a substring of the error is required, so the wording around the named flag may change
  // without breaking these cases.
  for (const Case& c : cases) {
    auto read = settings_of(c.args);
    ASSERT_FALSE(read.ok()) << c.args[0];
    EXPECT_NE(read.error().find(c.expected), std::string::npos) << read.error();
  }
}

// A value from the environment is named by its variable, so that the operator finds where
// to fix it; a flag given as well wins and is named as the flag.
TEST(ProxySettings, WrongValuesFromTheEnvironmentAreRefusedWithTheVariableNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string expected;
    // Text that must not appear in the error, empty when nothing is ruled out; it shows the source
    // is named by its variable or by its flag, not both.
    std::string not_expected;
  };
  const std::vector<Case> cases = {
      {{},
       {"HEARTHKIN_PROXY_MAX_CONNECTIONS=-1"},
       "HEARTHKIN_PROXY_MAX_CONNECTIONS must be a whole number from 1",
       "--max-connections"},
      {{},
       {"HEARTHKIN_PROXY_LISTEN=127.0.0.1:8787"},
       "HEARTHKIN_PROXY_LISTEN port 8787 is reserved",
       "--listen"},
      {{"--daily-limit", "x"},
       {"HEARTHKIN_PROXY_DAILY_LIMIT=3"},
       "--daily-limit must be a whole number",
       "HEARTHKIN_PROXY_DAILY_LIMIT"},
      {{},
       {"HEARTHKIN_PROXY_UPSTREAM_URL=http://x/v1"},
       "--chat-model is needed with HEARTHKIN_PROXY_UPSTREAM_URL",
       "--upstream-url"},
      {{},
       {"HEARTHKIN_PROXY_TLS_CERT=c.pem"},
       "HEARTHKIN_PROXY_TLS_CERT and --tls-key go together",
       ""},
      {{},
       {"HEARTHKIN_PROXY_MAIL_USER=u", "HEARTHKIN_PROXY_MAIL=smtp://m:25",
        "HEARTHKIN_PROXY_MAIL_FROM=a@b.c"},
       "HEARTHKIN_PROXY_MAIL_USER and --mail-password go together",
       ""},
  };
  // HOME is added to every case so that the data-folder requirement is met and only the faulty
  // value is reported.
  for (const Case& c : cases) {
    auto env = c.env;
    env.push_back("HOME=/home/u");
    auto read = settings_of(c.args, env);
    ASSERT_FALSE(read.ok()) << c.expected;
    EXPECT_NE(read.error().find(c.expected), std::string::npos) << read.error();
    if (!c.not_expected.empty()) {
      EXPECT_EQ(read.error().find(c.not_expected), std::string::npos) << read.error();
    }
  }
}

// Without an absolute XDG_DATA_HOME or HOME there is no lasting place for the defaults:
// the settings that would need one are named, and with them given none is needed.
TEST(ProxySettings, WithoutADataFolderTheSettingsThatNeedOneAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<std::string> named;  // empty: the settings are read
  };
  // The SMTP flags alone, which take the place of the outbox mail that would otherwise need a data
  // folder.
  const std::vector<std::string> smtp = {"--mail", "smtp://m:25", "--mail-from", "a@b.c"};
  // Everything that would otherwise need a data folder: the database, the code key file and SMTP
  // mail.
  std::vector<std::string> all_given = {"--database", "postgresql://db/hk", "--code-key-file",
                                        "/etc/hk/code.key"};
  all_given.insert(all_given.end(), smtp.begin(), smtp.end());
  // Empty or relative HOME and XDG_DATA_HOME count as absent; named lists texts that must each
  // appear in the error, and texts left out of it are not checked for absence.
  const std::vector<Case> cases = {
      {{}, {}, {"--database", "--code-key-file", "--mail smtp://"}},
      {{}, {"HOME=", "XDG_DATA_HOME="}, {"--database", "--code-key-file", "--mail smtp://"}},
      {{}, {"HOME=home/u", "XDG_DATA_HOME=data"}, {"--database", "--code-key-file"}},
      {smtp, {}, {"--database (HEARTHKIN_PROXY_DATABASE) and --code-key-file"}},
      {{"--database", "sqlite:///srv/hk.db", "--code-key-file", "/srv/hk.key"}, {}, {"--mail"}},
      {all_given, {}, {}},
  };
  for (const Case& c : cases) {
    auto read = settings_of(c.args, c.env);
    if (c.named.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      // With everything given there is no data folder at all, and the given values are used as
      // they are.
      EXPECT_EQ(read->settings.data_dir, "");
      EXPECT_EQ(read->settings.database, "postgresql://db/hk");
      EXPECT_EQ(read->settings.code_key_file, "/etc/hk/code.key");
      continue;
    }
    ASSERT_FALSE(read.ok()) << c.named[0];
    EXPECT_NE(read.error().find("no data folder: neither XDG_DATA_HOME nor HOME"),
              std::string::npos)
        << read.error();
    for (const std::string& text : c.named)
      EXPECT_NE(read.error().find(text), std::string::npos) << read.error();
    // The error must not mention /tmp, so no temporary folder is offered in place of a lasting
    // one.
    EXPECT_EQ(read.error().find("/tmp"), std::string::npos) << read.error();
  }
}

TEST(ProxySettings, HelpNamesEveryFlagWithItsVariable) {
  // --help succeeds and sets show_help; the help text itself comes from settings_help and must
  // mention each flag, and for the upstream key also its environment variable.
  auto read = settings_of({"--help"});
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->show_help);
  std::string help = settings_help();
  for (const char* name :
       {"--listen", "--database", "--upstream-url", "--upstream-key", "--chat-model",
        "--transcription-url", "--transcription-key", "--transcription-model", "--mail",
        "--mail-user", "--mail-password", "--mail-from", "--daily-limit", "--code-minutes",
        "--tls-cert", "--tls-key", "HEARTHKIN_PROXY_UPSTREAM_KEY"}) {
    EXPECT_NE(help.find(name), std::string::npos) << name;
  }
}

TEST(BasicAuthorization, ReadsTheUserAndPassword) {
  struct Case {
    std::string header;
    bool ok;
    std::string user;
    std::string password;
  };
  // The decoded text is split at its first colon, so the password may hold colons and may be
  // empty; the scheme matches in any case, while an empty user, no colon, another scheme, bad
  // base64, a missing credential and a NUL byte in the decoded text are all refused.
  const std::vector<Case> cases = {
      {"Basic " + base64_encode(std::string_view("acc_1:pw:with:colons")), true, "acc_1",
       "pw:with:colons"},
      {"basic " + base64_encode(std::string_view("a@b.example:x")), true, "a@b.example", "x"},
      {"Basic " + base64_encode(std::string_view("acc_1:")), true, "acc_1", ""},
      {"Basic " + base64_encode(std::string_view(":pw")), false, "", ""},
      {"Basic " + base64_encode(std::string_view("nocolon")), false, "", ""},
      {"Bearer " + base64_encode(std::string_view("a:b")), false, "", ""},
      {"Basic !!!", false, "", ""},
      {"Basic", false, "", ""},
      {"", false, "", ""},
      {"Basic " + base64_encode(std::string_view("a\0b:c", 5)), false, "", ""},
  };
  for (const Case& c : cases) {
    auto read = parse_basic_authorization(c.header);
    ASSERT_EQ(read.has_value(), c.ok) << c.header;
    if (read) {
      EXPECT_EQ(read->user, c.user);
      EXPECT_EQ(read->password, c.password);
    }
  }
}

TEST(EmailAddress, AcceptsPlainAddressesInLowerCase) {
  struct Case {
    std::string text;
    std::optional<std::string> normal;
  };
  // Normalizing lowercases the whole address and keeps dots and plus tags; the refusals include a
  // missing or doubled @, a domain without a dot, empty labels, a dot ending the local part, a
  // space, a leading hyphen in the domain, a CR LF that could carry another header, a local part
  // of 65 characters and the empty string.
  const std::vector<Case> cases = {
      {"User.Name+tag@Example.COM", "user.name+tag@example.com"},
      {"a@b.co", "a@b.co"},
      {"plainaddress", std::nullopt},
      {"@example.com", std::nullopt},
      {"a@b", std::nullopt},
      {"a@@b.com", std::nullopt},
      {"a@b..com", std::nullopt},
      {"a.@b.com", std::nullopt},
      {"a b@c.com", std::nullopt},
      {"a@-b.com", std::nullopt},
      {"a@b.com\r\nBcc: x@y.com", std::nullopt},
      {std::string(65, 'a') + "@b.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize_email(c.text), c.normal) << c.text;
}

TEST(MultipartForm, ReadsWhatTheDesktopProgramSends) {
  // The file's data holds a CR LF and a line --X that only looks like a boundary, so a part may
  // end only at the full --XyZ boundary.
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.webm\"\r\n"
      "Content-Type: audio/webm\r\n\r\n\x01\x02\r\n--X\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\ntext\r\n"
      "--XyZ--\r\n";
  auto boundary = form_boundary("multipart/form-data; boundary=XyZ");
  ASSERT_EQ(boundary, "XyZ");
  auto parts = parse_form(body, *boundary);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "model");
  EXPECT_EQ((*parts)[0].data, "whisper");
  EXPECT_EQ((*parts)[1].file_name, "audio.webm");
  EXPECT_EQ((*parts)[1].content_type, "audio/webm");
  EXPECT_EQ((*parts)[1].data, "\x01\x02\r\n--X");
  EXPECT_EQ((*parts)[2].data, "text");

  // Writing the parts out under another boundary and reading them back must keep the file's bytes
  // unchanged.
  auto rebuilt = parse_form(build_form(*parts, "other"), "other");
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ((*rebuilt)[1].data, (*parts)[1].data);
}

TEST(MultipartForm, RefusesMalformedBodies) {
  // form_boundary needs a multipart type with a boundary parameter; the type matches in any case,
  // other parameters are skipped and a quoted boundary is unquoted.
  EXPECT_FALSE(form_boundary("application/json").has_value());
  EXPECT_FALSE(form_boundary("multipart/form-data").has_value());
  EXPECT_EQ(form_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  // In order: no closing boundary, a part without Content-Disposition, no boundary at all, a
  // closing boundary with no part before it, and a name whose quote is never closed.
  for (const std::string& body :
       {std::string("--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end"),
        std::string("--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--"),
        std::string("nothing at all"), std::string("x--b--"),
        std::string("--b\r\nContent-Disposition: form-data; name=\"x\r\n\r\nx\r\n--b--")}) {
    EXPECT_FALSE(parse_form(body, "b").has_value()) << body;
  }
}

std::string nested(int levels) {
  // nested(3) is [[[]]]: levels opening brackets and as many closing, so the depth equals levels.
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// A valid chat request with `extra` as a member the service drops.
std::string chat_with_extra(const std::string& extra) {
  // extra follows messages, so the body stays a valid chat request whatever JSON extra holds.
  return R"({"messages":[{"role":"user","content":"hi"}],"extra":)" + extra + "}";
}

TEST(JsonBody, CountsOnlyTheBracketsOutsideStrings) {
  struct Case {
    std::string text;
    int limit;
    bool within;
  };
  // json_depth_within counts how deep [ and { nest, skipping brackets inside strings and escaped
  // quotes; in ["\\"],[[ the escaped backslash closes the string, so the last two brackets count.
  // The empty text has depth 0 and passes.
  const std::vector<Case> cases = {
      {"", 1, true},
      {"[]", 1, true},
      {"[[]]", 1, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"(["[[[[{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},
      {R"(["\\"],[[)", 1, false},
      // Closers before the openers buy no room.
      {"]]]][[[[", 2, false},
      {"}}[[", 2, true},
  };
  // The count never drops below zero on early closers: }}[[ reaches depth 2 and passes a limit of
  // 2, while ]]]][[[[ reaches 4.
  for (const Case& c : cases)
    EXPECT_EQ(json_depth_within(c.text, c.limit), c.within) << c.text;
}

TEST(JsonBody, RefusesBodiesDeeperThanTheLimit) {
  // max_json_depth levels are accepted and one more is refused with the 64-level message, so the
  // constant and the message must agree.
  EXPECT_TRUE(parse_json_body(nested(max_json_depth)).has_value());
  auto deep = read_json_body(nested(max_json_depth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error(), "the body nests deeper than 64 levels");
  // 60000 levels are refused by parse_json_body as well.
  EXPECT_FALSE(parse_json_body(nested(60000)).has_value());
  // 1e400 lies outside the range of a double and gets its own error instead of the general one.
  auto huge = read_json_body("[1e400]");
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "a number in the body is too large");
  auto broken = read_json_body("{\"a\":");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "the body is not JSON");
}

// `"k0":0,"k1":0,...`: `count` members, the names from `first` on (or all one name).
std::string members(std::size_t count, std::size_t first = 0, bool same_name = false) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0)
      out += ",";
    out += "\"k" + std::to_string(same_name ? first : first + i) + "\":0";
  }
  return out;
}

// The median time of `work` in milliseconds, out of three.
template <class Work>
double median_ms(Work work) {
  std::vector<double> took;
  for (int i = 0; i < 3; ++i) {
    auto begun = std::chrono::steady_clock::now();
    work();
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
            .count());
  }
  std::sort(took.begin(), took.end());
  // took[1] is the middle of the three sorted times, so a single slow run does not move the
  // result.
  return took[1];
}

// `[0,0,...]` of `count` items.
std::string list_of(std::size_t count) {
  // list_of(1) is [0], and each further item adds the two bytes ",0".
  std::string out = "[0";
  for (std::size_t i = 1; i < count; ++i)
    out += ",0";
  return out + "]";
}

TEST(JsonBody, AnObjectOfMoreMembersThanTheCapIsRefused) {
  const std::string too_many = "an object in the body has more than 256 members";
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // 256 members are read and 257 refused, so the cap applies per object, at any depth, while a
  // list of 100,000 items passes.
  const std::vector<Case> cases = {
      {"{" + members(256) + "}", ""},
      {"{" + members(257) + "}", too_many},
      // Counted as written: a key given again counts again.
      {"{" + members(257, 0, true) + "}", too_many},
      {"[{" + members(256) + "},{" + members(257) + "}]", too_many},
      {R"({"a":{)" + members(257) + "}}", too_many},
      // Each object counts its own, and a list has no such limit.
      {"[{" + members(256) + "},{" + members(256) + "}]", ""},
      {R"({"a":{)" + members(200) + "}," + members(200, 1000) + "}", ""},
      {list_of(100000), ""},
      // The reading stops at the member past the cap; what follows is not looked at.
      {"{" + members(257) + ",]", too_many},
      {"{" + members(256) + ",]", "the body is not JSON"},
  };
  // An empty error means the text must be read; otherwise the error must match exactly.
  for (const Case& c : cases) {
    auto read = read_json_body(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.ok()) << c.text.substr(0, 60) << ": " << read.error();
    } else {
      ASSERT_FALSE(read.ok()) << c.text.substr(0, 60);
      EXPECT_EQ(read.error(), c.error) << c.text.substr(0, 60);
    }
  }
  // A key given again takes the later value.
  auto kept = read_json_body(R"({"k3":1,"k3":"last"})");
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, nlohmann::json::parse(R"({"k3":"last"})"));
}

TEST(Forwarding, ChatBodyForwardsOnlyRolesContentAndTemperature) {
  struct Case {
    std::string body;
    std::string upstream;
  };
  const std::vector<Case> cases = {
      // What the desktop program sends.
      {R"({"model":"client-model","messages":[{"role":"system","content":"Be kind."},)"
       R"({"role":"user","content":"hi"},{"role":"assistant","content":"hello"}],)"
       R"("temperature":0.7})",
       R"({"model":"service-model","messages":[{"role":"system","content":"Be kind."},)"
       R"({"role":"user","content":"hi"},{"role":"assistant","content":"hello"}],)"
       R"("temperature":0.7})"},
      {R"({"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"service-model","messages":[{"role":"user","content":"hi"}]})"},
      {R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"c1",)"
       R"("type":"function","function":{"name":"rm","arguments":"{}"}}],"name":"x"}]})",
       R"({"model":"service-model","messages":[{"role":"assistant","content":""}]})"},
      {R"({"stream":false,"n":9,"tools":[{}],"messages":[{"content":"hi","role":"user"}],)"
       R"("model":"big","temperature":2})",
       R"({"model":"service-model","messages":[{"role":"user","content":"hi"}],)"
       R"("temperature":2})"},
      {R"({"messages":[{"role":"user","content":"a\"b\\c\n\u2028"}],"temperature":0})",
       "{\"model\":\"service-model\",\"messages\":[{\"role\":\"user\",\"content\":"
       "\"a\\\"b\\\\c\\n\xe2\x80\xa8\"}],\"temperature\":0}"},
      {R"({"messages":[{"role":"tool","role":"user","content":"hi"}],"temperature":2.0})",
       R"({"model":"service-model","messages":[{"role":"user","content":"hi"}],)"
       R"("temperature":2.0})"},
      {chat_with_extra(nested(max_json_depth - 1)),
       R"({"model":"service-model","messages":[{"role":"user","content":"hi"}]})"},
      {R"({"messages":[{"role":"user","content":"hi","x":)" + nested(max_json_depth - 3) + "}]}",
       R"({"model":"service-model","messages":[{"role":"user","content":"hi"}]})"},
  };
  // Each case must succeed, so the extra members nested just under the depth limit are dropped,
  // not refused.
  for (const Case& c : cases) {
    auto body = upstream_chat_body(c.body, "service-model");
    ASSERT_TRUE(body.ok()) << c.body << ": " << body.error();
    EXPECT_EQ(*body, c.upstream) << c.body;
  }
}

TEST(Forwarding, ChatBodyRefusalsSayWhatIsWrong) {
  const std::string role = R"(.role must be "system", "user" or "assistant")";
  const std::string temperature = "temperature must be a number from 0 to 2";
  auto with_temperature = [](const std::string& value) {
    return R"({"messages":[{"role":"user","content":"hi"}],"temperature":)" + value + "}";
  };
  struct Case {
    std::string body;
    std::string error;
  };
  // The checks name the first fault found: JSON and depth before shape, and a bad message by its
  // index such as messages[2]. 1e308 is a valid double but over 2, so it gets the range error,
  // while 1e309 and -1e309 overflow and get the too-large error; strings, null, booleans and lists
  // are refused as temperatures.
  const std::vector<Case> cases = {
      {"", "the body is not JSON"},
      {R"({"messages":[{"role":"user","content":"hi"}])", "the body is not JSON"},
      {chat_with_extra(nested(max_json_depth)), "the body nests deeper than 64 levels"},
      {"[]", "the body must be a JSON object"},
      {R"({"messages":[{"role":"user","content":"hi"}],"stream":true})",
       "streaming is not supported"},
      {R"("messages")", "the body must be a JSON object"},
      {"{}", R"("messages" is required)"},
      {R"({"messages":"hi"})", R"("messages" must be a list)"},
      {R"({"messages":{"role":"user","content":"hi"}})", R"("messages" must be a list)"},
      {R"({"messages":[]})", R"("messages" must not be empty)"},
      {R"({"messages":["hi"]})", "messages[0] must be an object"},
      {R"({"messages":[{"role":"user","content":"a"},{"role":"user","content":"b"},)"
       R"({"role":"tool","content":"c"}]})",
       "messages[2]" + role},
      {R"({"messages":[{"content":"hi"}]})", "messages[0]" + role},
      {R"({"messages":[{"role":"User","content":"hi"}]})", "messages[0]" + role},
      {R"({"messages":[{"role":"developer","content":"hi"}]})", "messages[0]" + role},
      {R"({"messages":[{"role":["user"],"content":"hi"}]})", "messages[0]" + role},
      {R"({"messages":[{"role":"user","role":"function","content":"hi"}]})", "messages[0]" + role},
      {R"({"messages":[{"role":"user"}]})", "messages[0].content must be a string"},
      {R"({"messages":[{"role":"user","content":null}]})", "messages[0].content must be a string"},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       "messages[0].content must be a string"},
      {R"({"messages":[{"role":"user","content":7}]})", "messages[0].content must be a string"},
      {with_temperature("1e308"), temperature},
      {with_temperature("1e309"), "a number in the body is too large"},
      {with_temperature("-1e309"), "a number in the body is too large"},
      {with_temperature("-0.01"), temperature},
      {with_temperature("2.0000001"), temperature},
      {with_temperature("3"), temperature},
      {with_temperature("18446744073709551616"), temperature},
      {with_temperature("\"0.7\""), temperature},
      {with_temperature("null"), temperature},
      {with_temperature("true"), temperature},
      {with_temperature("[0.7]"), temperature},
  };
  for (const Case& c : cases) {
    auto body = upstream_chat_body(c.body, "m");
    ASSERT_FALSE(body.ok()) << c.body << " -> " << *body;
    EXPECT_EQ(body.error(), c.error) << c.body;
  }
}

TEST(Forwarding, ChatBodyNestedSixtyThousandDeepIsRefusedAtOnce) {
  // About 120 KB: copying it recursively once overflowed a worker thread's stack.
  const std::string body = chat_with_extra(nested(60000));
  auto started = std::chrono::steady_clock::now();
  auto upstream = upstream_chat_body(body, "m");
  ASSERT_FALSE(upstream.ok());
  EXPECT_EQ(upstream.error(), "the body nests deeper than 64 levels");
  // The time bound makes a slow refusal fail the test too, not only a crash.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST(Forwarding, AChatCompletionIsToldByWhatATreeOfItWouldKeep) {
  const std::string good = R"({"message":{"role":"assistant","content":"hi"}})";
  struct Case {
    std::string answer;
    bool completion;
  };
  // is_chat_completion accepts only valid JSON, within the depth limit, with no trailing text and
  // valid UTF-8, that is an object whose last choices is a list whose first entry is an object
  // whose last message is an object whose last content is a string; later entries and other
  // members are not examined.
  const std::vector<Case> cases = {
      {R"({"id":"c1","choices":[)" + good + R"(],"usage":{"total_tokens":3}})", true},
      {R"({"choices":[{"message":{"content":""}}]})", true},
      {R"({"choices":[)" + good + R"(,"later entries are not looked at"]})", true},
      {R"({"choices":["hi",)" + good + "]}", false},
      {R"({"choices":[]})", false},
      {R"({"choices":{"message":{"content":"hi"}}})", false},
      {R"({"choices":[[)" + good + "]]}", false},
      {R"({"choices":null})", false},
      {R"({"id":"c1"})", false},
      {std::string("[") + R"({"choices":[)" + good + "]}]", false},
      {R"("choices")", false},
      // The last of a name counts, at each level.
      {R"({"choices":[)" + good + R"(],"choices":[]})", false},
      {R"({"choices":[],"choices":[)" + good + "]}", true},
      {R"({"choices":[{"message":{"content":"hi"},"message":{"content":null}}]})", false},
      {R"({"choices":[{"message":7,"message":{"content":"hi"}}]})", true},
      {R"({"choices":[{"message":{"content":"hi","content":["hi"]}}]})", false},
      {R"({"choices":[{"message":{"content":{},"content":"hi"}}]})", true},
      // The names count only in their place.
      {R"({"data":{"choices":[)" + good + "]}}", false},
      {R"({"choices":[{"entry":)" + good + "}]}", false},
      {R"({"choices":[{"message":{"inner":{"content":"hi"}}}]})", false},
      {R"({"choices":[{"message":{"content":{"content":"hi"}}}]})", false},
      {R"({"choices":[{"message":{"content":"hi","inner":{"content":5}}}]})", true},
      // Sound JSON only, within the depth limit.
      {R"({"choices":[)" + good + R"(],"x":)" + nested(max_json_depth - 1) + "}", true},
      {R"({"choices":[)" + good + R"(],"x":)" + nested(max_json_depth) + "}", false},
      {R"({"choices":[)" + good + R"(],"x":1e400})", false},
      {R"({"choices":[)" + good + "]} trailing", false},
      {R"({"choices":[)" + good + "]", false},
      {"{\"choices\":[{\"message\":{\"content\":\"\xff\"}}]}", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_chat_completion(c.answer), c.completion) << c.answer.substr(0, 120);
}

TEST(Forwarding, AChatCompletionOfManyMembersIsCheckedInTheTimeOfItsSize) {
  const std::string head = R"({"choices":[{"message":{"content":"hi"}}],)";
  // About 2.4 MB each: 200,000 members, or as many bytes of a list.
  const std::string many = head + members(200000) + "}";
  // Each item after the first costs two bytes, so half the length of the member text in items
  // gives a list of about the same size.
  const std::string list = head + R"("x":)" + list_of((many.size() - head.size()) / 2) + "}";
  ASSERT_TRUE(is_chat_completion(many));
  ASSERT_TRUE(is_chat_completion(list));
  double many_ms = median_ms([&] { is_chat_completion(many); });
  double list_ms = median_ms([&] { is_chat_completion(list); });
  // Read as a tree that keeps its members in order, the members took thousands of times
  // longer.
  EXPECT_LT(many_ms, 4 * list_ms) << many_ms << " ms, and " << list_ms << " ms for the list";
}

TEST(Forwarding, TranscriptionFormKeepsTheFileAndSetsTheModel) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nclient\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.ogg\"\r\n"
      "Content-Type: audio/ogg\r\n\r\nOGGDATA\r\n--b--\r\n";
  // The result holds the new content type, a head, a tail, and the offset and size of the file's
  // bytes in the original body; the form sent is head, then those bytes of the original body, then
  // tail.
  auto form = upstream_transcription_form(body, "multipart/form-data; boundary=b", "whisper-x");
  ASSERT_TRUE(form.ok());
  auto boundary = form_boundary(form->content_type);
  ASSERT_TRUE(boundary.has_value());
  auto parts = parse_form(form->head + body.substr(form->file_offset, form->file_size) + form->tail,
                          *boundary);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  // The client's model value is replaced by the one passed in, and a response_format part of text
  // is added though the input had none.
  EXPECT_EQ((*parts)[0].data, "whisper-x");
  EXPECT_EQ((*parts)[1].data, "OGGDATA");
  EXPECT_EQ((*parts)[1].file_name, "audio.ogg");
  EXPECT_EQ((*parts)[2].name, "response_format");
  EXPECT_EQ((*parts)[2].data, "text");
  // A form with no file part is refused.
  EXPECT_FALSE(upstream_transcription_form(
                   "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nx\r\n--b--\r\n",
                   "multipart/form-data; boundary=b", "m")
                   .ok());
}

TEST(RequestLog, EscapesEveryByteOutsidePrintableAscii) {
  struct Case {
    std::string text;
    std::string logged;
  };
  // Every byte outside printable ASCII, the space included, becomes \x and two lowercase hex
  // digits, so a CR LF cannot forge a second log line and terminal escapes print as text; a
  // backslash is doubled so it cannot pass for an escape, an empty text logs as -, and a
  // 300-character text comes out as its first 200.
  const std::vector<Case> cases = {
      {"GET", "GET"},
      {"/v1/chat/completions?a=1&b=%20", "/v1/chat/completions?a=1&b=%20"},
      {"", "-"},
      {"/a b\tc", R"(/a\x20b\x09c)"},
      {"/x\r\n2024-01-01T00:00:00Z 1.2.3.4 GET / 200 1ms acc_1",
       R"(/x\x0d\x0a2024-01-01T00:00:00Z\x201.2.3.4\x20GET\x20/\x20200\x201ms\x20acc_1)"},
      {"/\x1b[2J\x1b]0;owned\x07", R"(/\x1b[2J\x1b]0;owned\x07)"},
      {"/\x9b"
       "31m",
       R"(/\x9b31m)"},
      {"/\xc2\x85next", R"(/\xc2\x85next)"},
      {"/\xe2\x80\xa8", R"(/\xe2\x80\xa8)"},
      {"/\xe2\x80\xaegpj.exe", R"(/\xe2\x80\xaegpj.exe)"},
      {std::string("/\0\x7f\xff", 4), R"(/\x00\x7f\xff)"},
      // A backslash in the path cannot pass for an escaped byte.
      {R"(/\x1b\)", R"(/\\x1b\\)"},
      {std::string(300, 'a'), std::string(200, 'a')},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_escaped(c.text), c.logged) << c.text;
}

// Every line's time has one width, to the millisecond, whatever the fraction.
TEST(LogLine, TimeIsRfc3339InUtcToTheMillisecond) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point when;
    std::string text;
  };
  const system_clock::time_point day{sys_days{year{2024} / 10 / 4}};
  // Fractions are cut off, not rounded: 999999 microseconds give .999 and 1500 give .001, and the
  // date always takes four, two and two digits.
  const std::vector<Case> cases = {
      {day, "2024-10-04T00:00:00.000Z"},
      {day + milliseconds(250), "2024-10-04T00:00:00.250Z"},
      {day + hours(23) + minutes(59) + seconds(59) + microseconds(999999),
       "2024-10-04T23:59:59.999Z"},
      {day + hours(9) + minutes(5) + seconds(7) + microseconds(1500), "2024-10-04T09:05:07.001Z"},
      {system_clock::time_point{sys_days{year{1999} / 12 / 31}} + milliseconds(7),
       "1999-12-31T00:00:00.007Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(log_time(c.when), c.text);
  // A message is one line whatever it holds; the request log shares the time.
  EXPECT_EQ(log_line(day, "postgresql: NOTICE:  relation exists\n\tskipping\n"),
            "2024-10-04T00:00:00.000Z hearthkin-proxy: postgresql: NOTICE:  relation exists  "
            "skipping\n");
}

TEST(RequestLog, LineStartsWithTheTimeAndTheClient) {
  // Fields are joined by single spaces: time, client, method, path, status, milliseconds with ms
  // appended, and account.
  EXPECT_EQ(request_log_line("2024-05-01T10:00:00Z", "203.0.113.7", "POST", "/v1/chat/completions",
                             200, 812, "acc_1"),
            "2024-05-01T10:00:00Z 203.0.113.7 POST /v1/chat/completions 200 812ms acc_1\n");
  // The method is escaped like a path, and an empty account is logged as -.
  EXPECT_EQ(request_log_line("2024-05-01T10:00:00Z", "::1",
                             "G\xc2\x9b"
                             "T",
                             "/", 400, 0, ""),
            "2024-05-01T10:00:00Z ::1 G\\xc2\\x9bT / 400 0ms -\n");
  // An empty client is logged as -, and - given as method or path passes through unchanged.
  EXPECT_EQ(request_log_line("t", "", "-", "-", 408, 5, ""), "t - - - 408 5ms -\n");
}

}  // namespace
}  // namespace hearthkin::proxy
