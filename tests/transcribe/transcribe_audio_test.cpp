/*
 * Drives transcribe_audio against a local fake proxy, checking the multipart upload it builds, the
 * order in which it checks its inputs, and the texts of the errors it returns. Each test gets a
 * fresh proxy, an in-memory credential store holding one account, and an AppState whose configured
 * base URL points at the proxy. Tests change settings through the state's locked config. The last
 * test goes through the command table instead, to check how bad arguments are reported.
 */
#include "transcribe/transcribe_audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "account/memory_credential_store.h"
#include "account/proxy_credentials.h"
#include "app/app_state.h"
#include "commands/command_table.h"
#include "commands/transcribe_commands.h"
#include "core/async_runtime.h"
#include "core/base64.h"
#include "fake_chat_proxy.h"
#include "net/http_client.h"

namespace hearthkin {
namespace {

using fakes::CannedReply;
using fakes::FakeChatProxy;
using fakes::LoggedRequest;

using namespace std::string_literals;

// All bytes of the literal, the NUL among them included.
const std::string kRecording = "\x1a\x45\xdf\xa3\x00\x01\xff webm bytes"s;

class TranscribeAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared so an address set in the environment cannot replace the fake proxy's; TearDown
    // clears it again after the test that sets it.
    unsetenv("PERCHLING_PROXY_URL");
    ASSERT_TRUE(proxy_.start());
    // The password holds a colon, a space and a non-ASCII letter to test how it is encoded in the
    // Basic header.
    proxy_.add_account("acct-1", "pa:ss wörd");
    auto client = HttpClient::create();
    ASSERT_TRUE(client.ok());
    PerchlingConfig cfg;
    // The trailing slash checks that the request path comes out with a single slash before v1.
    cfg.openai.base_url = proxy_.base_url() + "/";
    cfg.openai.transcription_model = "whisper-1";
    state_ = std::make_unique<AppState>(cfg, ConversationStore{}, *client);
    ASSERT_TRUE(store_proxy_credentials(store_, {"acct-1", "pa:ss wörd"}).ok());
  }
  void TearDown() override { unsetenv("PERCHLING_PROXY_URL"); }

  Result<std::string, std::string> transcribe(
      const std::string& mime, const std::string& audio = base64_encode(kRecording)) {
    return transcribe_audio(*state_, store_, TranscribeRequest{audio, mime});
  }

  void forget_credentials() { ASSERT_TRUE(delete_proxy_credentials(store_).ok()); }

  FakeChatProxy proxy_;
  MemoryCredentialStore store_;
  std::unique_ptr<AppState> state_;
};

TEST_F(TranscribeAudioTest, UploadsTheThreePartFormUnderBasicAuthorization) {
  proxy_.set_transcript("こんにちは");
  auto text = transcribe("audio/webm;codecs=opus");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "こんにちは");

  auto sent = proxy_.requests();
  ASSERT_EQ(sent.size(), 1u);
  const LoggedRequest& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/audio/transcriptions");
  // The account and password are joined by one colon and encoded whole; the colon inside the
  // password is left as it is.
  EXPECT_EQ(r.header("authorization"), "Basic " + base64_encode("acct-1:pa:ss wörd"));
  EXPECT_TRUE(r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
  // Sent with its length, not in chunks.
  EXPECT_NE(r.header("content-length").value_or("0"), "0");
  EXPECT_EQ(r.header("transfer-encoding"), std::nullopt);

  // The parts arrive in this fixed order, and only the file part carries a file name and a type.
  ASSERT_EQ(r.parts.size(), 3u);
  EXPECT_EQ(r.parts[0].name, "model");
  EXPECT_EQ(r.parts[0].data, "whisper-1");
  EXPECT_EQ(r.parts[0].file_name, std::nullopt);
  EXPECT_EQ(r.parts[0].content_type, std::nullopt);
  EXPECT_EQ(r.parts[1].name, "file");
  // The decoded bytes arrive unchanged, NUL byte included.
  EXPECT_EQ(r.parts[1].data, kRecording);
  EXPECT_EQ(r.parts[1].file_name, "audio.webm");
  // The part type is the essence, without the codecs parameter.
  EXPECT_EQ(r.parts[1].content_type, "audio/webm");
  EXPECT_EQ(r.parts[2].name, "response_format");
  EXPECT_EQ(r.parts[2].data, "text");
  EXPECT_EQ(r.parts[2].file_name, std::nullopt);
  EXPECT_EQ(r.parts[2].content_type, std::nullopt);
}

TEST_F(TranscribeAudioTest, FileNameAndPartTypeFollowTheEssence) {
  struct Case {
    const char* mime;
    const char* file_name;
    const char* content_type;
  };
  for (const Case& c :
       {Case{" audio/ogg ", "audio.ogg", "audio/ogg"}, Case{"audio/mp4", "audio.m4a", "audio/mp4"},
        Case{"audio/x-m4a", "audio.m4a", "audio/x-m4a"},
        Case{"audio/wav", "audio.wav", "audio/wav"},
        Case{"audio/mpeg", "audio.mp3", "audio/mpeg"}}) {
    // Clearing the log makes requests() hold only the current case's upload.
    proxy_.clear_log();
    ASSERT_TRUE(transcribe(c.mime).ok()) << c.mime;
    auto sent = proxy_.requests();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].parts.size(), 3u);
    EXPECT_EQ(sent[0].parts[1].file_name, c.file_name);
    EXPECT_EQ(sent[0].parts[1].content_type, c.content_type);
  }
}

TEST_F(TranscribeAudioTest, RefusedBeforeAnythingIsSent) {
  struct Case {
    const char* mime;
    std::string audio;
    const char* error;
  };
  // Base64 failures share the unsupported-mime prefix. The last case has both a bad type and bad
  // base64 and reports the base64 error, so decoding is checked first. "AAE=" is valid (bytes 00
  // 01), but a newline inside it is not. "AAE" lacks padding, and in "AAF=" the two spare bits of
  // F are not zero.
  const Case cases[] = {
      {"AUDIO/WEBM", base64_encode(kRecording), "unsupported mime type: AUDIO/WEBM"},
      {"", base64_encode(kRecording), "unsupported mime type: "},
      {"video/webm", base64_encode(kRecording), "unsupported mime type: video/webm"},
      {"audio/webm", "AAE=\nAAE=", "unsupported mime type: invalid base64"},
      {"audio/webm", "AAE", "unsupported mime type: invalid base64"},
      {"audio/webm", "AAF=", "unsupported mime type: invalid base64"},
      {"AUDIO/WEBM", "not base64!", "unsupported mime type: invalid base64"},
  };
  for (const Case& c : cases) {
    auto text = transcribe(c.mime, c.audio);
    ASSERT_FALSE(text.ok()) << c.mime << " " << c.audio;
    EXPECT_EQ(text.error(), c.error);
  }
  // None of the refused cases reached the proxy.
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(TranscribeAudioTest, WithoutCredentialsNothingIsSent) {
  forget_credentials();
  auto text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  // This 401 is produced locally; the proxy saw no request.
  EXPECT_EQ(text.error(), "http status 401: missing proxy credentials");
  // The recording is checked first.
  text = transcribe("audio/webm", "AAE");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "unsupported mime type: invalid base64");
  // An unusable stored record counts as none.
  store_.put(credential_entry()->target, R"({"account_id":"  ","password":"x"})");
  text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "http status 401: missing proxy credentials");
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(TranscribeAudioTest, CredentialStoreFailureIsAnsweredFirst) {
  // Both the type and the base64 are invalid here, yet the storage read error comes back. So the
  // credential store is read before the recording is checked, while missing credentials are only
  // reported after it.
  store_.read_error = AppError::shell_path("Couldn't access platform secure storage: locked");
  auto text = transcribe("AUDIO/WEBM", "AAE");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            error_message(AppError::shell_path("Couldn't access platform secure storage: locked")));
  EXPECT_TRUE(proxy_.requests().empty());
}

TEST_F(TranscribeAudioTest, AnswersTheTrimmedText) {
  // Trimming removes the ideographic space, newlines and CR LF, and an empty transcript is still a
  // success. The invalid byte is replaced by U+FFFD, written here as its three UTF-8 bytes.
  for (const auto& [reply, expected] :
       {std::pair<std::string, std::string>{"  \u3000word\n", "word"},
        {"", ""},
        {" two words \r\n", "two words"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"}}) {
    proxy_.set_transcript(reply);
    auto text = transcribe("audio/webm");
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, expected);
  }
}

TEST_F(TranscribeAudioTest, EmptyRecordingAndModelAreSentEmpty) {
  {
    // The guard is scoped so the configuration is released before transcribe reads it.
    auto cfg = state_->config.lock();
    (*cfg)->openai.transcription_model = "";
  }
  // An empty base64 string decodes to an empty recording, which is still sent, as is the empty
  // model name.
  ASSERT_TRUE(transcribe("audio/ogg", "").ok());
  auto sent = proxy_.requests();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 3u);
  EXPECT_EQ(sent[0].parts[0].data, "");
  EXPECT_EQ(sent[0].parts[1].data, "");
  EXPECT_EQ(sent[0].parts[1].file_name, "audio.ogg");
}

TEST_F(TranscribeAudioTest, ProxyAddressFromTheEnvironment) {
  {
    // The configured address points elsewhere, so success shows the environment address was used;
    // its two trailing slashes are dropped before the path is added.
    auto cfg = state_->config.lock();
    (*cfg)->openai.base_url = "http://127.0.0.1:1";
  }
  setenv("PERCHLING_PROXY_URL", (proxy_.base_url() + "//").c_str(), 1);
  ASSERT_TRUE(transcribe("audio/webm").ok());
  EXPECT_EQ(proxy_.requests_to("/v1/audio/transcriptions").size(), 1u);
}

TEST_F(TranscribeAudioTest, ServiceAndTransportFailures) {
  ASSERT_TRUE(store_proxy_credentials(store_, {"acct-1", "wrong"}).ok());
  auto text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  // The proxy's own 401 body is passed through after the status.
  EXPECT_EQ(text.error(), R"(http status 401: {"error":"Unauthorized"})");

  std::string long_body(1300, 'e');
  proxy_.set_canned_reply("/v1/audio/transcriptions", CannedReply{500, long_body, "text/plain"});
  text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  // A 1300-byte body is cut to its first 1200 bytes in the error.
  EXPECT_EQ(text.error(), "http status 500: " + std::string(1200, 'e'));

  FakeChatProxy closed;
  ASSERT_TRUE(closed.start());
  const std::string base = closed.base_url();
  // Starting and then stopping a proxy gives an address that no longer accepts connections. This
  // produces a transport error that names the full URL.
  closed.stop();
  {
    auto cfg = state_->config.lock();
    (*cfg)->openai.base_url = base;
  }
  text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(),
            "http error: error sending request for url (" + base + "/v1/audio/transcriptions)");

  {
    auto cfg = state_->config.lock();
    (*cfg)->openai.base_url = "";
  }
  text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  // An empty base URL fails while the request is being built, before any connection is tried.
  EXPECT_EQ(text.error(), "http error: builder error");
}

TEST_F(TranscribeAudioTest, PoisonedConfigurationLock) {
  try {
    auto held = state_->config.lock();
    // Throwing while the guard is held marks the configuration lock as poisoned. The exception is
    // caught so the test goes on, and transcribe then refuses to use the lock.
    throw 1;
  } catch (int) {
  }
  auto text = transcribe("audio/webm");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "cfg lock poisoned");
}

// Through the command table: the `req` reader's messages after the argument-error text.
TEST(TranscribeCommandTest, BadRequestsAreRefusedWithTheArgumentText) {
  auto client = HttpClient::create();
  ASSERT_TRUE(client.ok());
  AppState state(PerchlingConfig{}, ConversationStore{}, *client);
  AsyncRuntime runtime;
  CommandContext ctx;
  ctx.state = &state;
  ctx.runtime = &runtime;
  // Each error is the argument-error prefix naming `req` and the command, followed by the reader's
  // message, except that a missing req key gets its own message.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})",
       "invalid args `req` for command `transcribe_audio`: command transcribe_audio missing "
       "required key req"},
      {R"({"req":{"mime_type":"audio/ogg"}})",
       "invalid args `req` for command `transcribe_audio`: missing field `audio_base64`"},
      {R"({"req":["AAE="]})",
       "invalid args `req` for command `transcribe_audio`: invalid length 1, expected struct "
       "TranscribeRequest with 2 elements"},
      {R"({"req":"x"})",
       "invalid args `req` for command `transcribe_audio`: invalid type: string \"x\", expected "
       "struct TranscribeRequest"},
  };
  for (const auto& [args, error] : cases) {
    // The promise sits behind a shared_ptr because the respond callback is stored in the invoke
    // and called later by the handler; future.get waits for that answer.
    auto answer = std::make_shared<std::promise<CommandAnswer>>();
    auto future = answer->get_future();
    Invoke invoke;
    invoke.command = "transcribe_audio";
    invoke.payload.json = JsonValue::parse(args);
    invoke.respond = [answer](CommandAnswer a) { answer->set_value(std::move(a)); };
    ASSERT_TRUE(invoke_handler(std::move(invoke), ctx));
    CommandAnswer got = future.get();
    ASSERT_FALSE(got.ok()) << args;
    EXPECT_EQ(got.error(), error);
  }
}

}  // namespace
}  // namespace hearthkin
