/*
 * Tests speak_text and stop_speaking directly against an AppState whose config gives the voice and
 * rate. Speak starts the say tool, kills any utterance still stored, and keeps the new process id
 * in the speech_pid slot; stop kills that id and empties the slot. The tests check the recorded
 * tool calls, the slot, and /proc to see that each process really ended. They also cover tools
 * that end on their own, missing or failing tools, and poisoned locks.
 */
#include "speech/speech_process.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "commands/speech_commands.h"
#include "tool_fixture.h"

namespace hearthkin {
namespace {

using Calls = std::vector<std::vector<std::string>>;

class SpeechProcessTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    PerchlingConfig cfg;
    cfg.tts.voice = "Kyoko Premium";
    cfg.tts.rate = 210;
    // No HTTP client is needed on the spoken path.
    state_ = std::make_unique<AppState>(cfg, ConversationStore{}, nullptr);
  }
  void TearDown() override {
    // Leave no utterance running behind the test.
    if (auto slot = state_->speech_pid.lock(); slot && **slot) {
      std::system(("/bin/kill " + std::to_string(***slot) + " 2>/dev/null").c_str());
    }
    ToolTest::TearDown();
    // An utterance's exit watch may still hold the state; as in the program, it stays.
    (void)state_.release();
  }

  std::optional<std::uint32_t> slot() {
    auto held = state_->speech_pid.lock();
    // Assumes the lock is not poisoned.
    return **held;
  }

  std::unique_ptr<AppState> state_;
};

template <class T>
void poison(PoisonLock<T>& lock) {
  try {
    // The throw unwinds while the guard is held, which leaves the lock poisoned;
    // PoisonedLocksAnswerTheirTexts relies on that.
    auto held = lock.lock();
    throw 1;
  } catch (int) {
  }
}

TEST_F(SpeechProcessTest, StopWithNothingStoredStartsNothing) {
  EXPECT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_TRUE(calls().empty());
}

TEST_F(SpeechProcessTest, SpeakPassesVoiceRateAndTextAsSingleArguments) {
  setenv("SAY_SECONDS", "30", 1);
  // The text comes after --, so its leading -v is not read as an option, and it arrives whole with
  // its spaces and & since no shell splits it.
  ASSERT_TRUE(speak_text(*state_, "-v  two words & more").ok());
  ASSERT_TRUE(slot().has_value());
  EXPECT_EQ(calls_when(1),
            (Calls{{"say", "-v", "Kyoko Premium", "-r", "210", "--", "-v  two words & more"}}));
}

TEST_F(SpeechProcessTest, SecondSpeakKillsTheFirstAndStoresTheNewId) {
  setenv("SAY_SECONDS", "30", 1);
  ASSERT_TRUE(speak_text(*state_, "first").ok());
  std::uint32_t first = *slot();
  ASSERT_EQ(calls_when(1).size(), 1u);
  ASSERT_TRUE(speak_text(*state_, "second").ok());
  std::uint32_t second = *slot();
  EXPECT_NE(first, second);
  // Three calls in order: the first say, the kill of the first id, then the second say.
  Calls got = calls_when(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], (std::vector<std::string>{"kill", std::to_string(first)}));
  EXPECT_EQ(got[2].back(), "second");
  // process_has_ended also accepts a zombie, so this checks that the process was stopped, not that
  // it was reaped.
  EXPECT_TRUE(process_has_ended(static_cast<int>(first)));

  ASSERT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"kill", std::to_string(second)}));
  EXPECT_TRUE(process_has_ended(static_cast<int>(second)));
}

TEST_F(SpeechProcessTest, UtteranceStopsEvenWhenTheCallerBlocksSignals) {
  setenv("SAY_SECONDS", "30", 1);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t before;
  // A signal mask survives fork and exec, so a child started now would block SIGTERM unless
  // speak_text resets the mask; the stop below shows that it does.
  pthread_sigmask(SIG_BLOCK, &term, &before);
  auto spoken = speak_text(*state_, "x");
  // Restored at once, so only the spawn runs with SIGTERM blocked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(spoken.ok());
  std::uint32_t id = *slot();
  ASSERT_EQ(calls_when(1).size(), 1u);
  ASSERT_TRUE(stop_speaking(*state_).ok());
  EXPECT_TRUE(process_has_ended(static_cast<int>(id)));
}

TEST_F(SpeechProcessTest, EndedUtteranceIsNeverSignalled) {
  // No SAY_SECONDS here, so the say tool ends on its own.
  ASSERT_TRUE(speak_text(*state_, "short").ok());
  // Already empty when the tool ended and was reaped before this look.
  if (std::optional<std::uint32_t> id = slot()) {
    ASSERT_TRUE(process_has_ended(static_cast<int>(*id)));
  }
  EXPECT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(slot(), std::nullopt);
  // Only the say call: no kill for an id that may already belong to someone else.
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SpeechProcessTest, AToolThatEndsByItselfIsReapedAtOnce) {
  ASSERT_TRUE(speak_text(*state_, "short").ok());
  std::optional<std::uint32_t> id = slot();
  // Gone from the process table, not a zombie waiting for the next speak or stop.
  bool reaped = false;
  // Polls up to 1000 times every 10 ms, about ten seconds, until the /proc entry is gone and the
  // slot is empty; the loop is skipped when the slot was already empty.
  for (int i = 0; i < 1000 && !reaped && id; ++i) {
    reaped = !std::filesystem::exists("/proc/" + std::to_string(*id)) && !slot();
    if (!reaped)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped || !id);
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(calls().size(), 1u);

  // A stopped utterance is still killed and reaped by the stop, as before.
  setenv("SAY_SECONDS", "30", 1);
  ASSERT_TRUE(speak_text(*state_, "long").ok());
  std::uint32_t running = *slot();
  // Two calls: the short say from above and this one.
  ASSERT_EQ(calls_when(2).size(), 2u);
  ASSERT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"kill", std::to_string(running)}));
  EXPECT_TRUE(process_has_ended(static_cast<int>(running)));
}

TEST_F(SpeechProcessTest, MissingSayAnswersProgramNotFoundAfterStoppingTheOld) {
  setenv("SAY_SECONDS", "30", 1);
  ASSERT_TRUE(speak_text(*state_, "first").ok());
  std::uint32_t first = *slot();
  ASSERT_EQ(calls_when(1).size(), 1u);
  use_only_tools({"kill"});
  // Only kill and record.sh remain, so the old utterance is killed first and then say is not
  // found.
  auto spoken = speak_text(*state_, "second");
  ASSERT_FALSE(spoken.ok());
  EXPECT_EQ(spoken.error(), "program not found");
  // The slot is emptied even though no new process started.
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(calls().back(), (std::vector<std::string>{"kill", std::to_string(first)}));
  EXPECT_TRUE(process_has_ended(static_cast<int>(first)));
}

TEST_F(SpeechProcessTest, FailingOrMissingKillIsIgnored) {
  setenv("SAY_SECONDS", "30", 1);
  ASSERT_TRUE(speak_text(*state_, "first").ok());
  std::uint32_t first = *slot();
  ASSERT_EQ(calls_when(1).size(), 1u);
  // The kill tool now exits 1; stop still answers ok and empties the slot.
  setenv("KILL_EXIT_CODE", "1", 1);
  EXPECT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(slot(), std::nullopt);

  ASSERT_TRUE(speak_text(*state_, "second").ok());
  std::uint32_t second = *slot();
  // With no kill tool at all, stop still answers ok.
  use_only_tools({});
  EXPECT_TRUE(stop_speaking(*state_).ok());
  EXPECT_EQ(slot(), std::nullopt);
  // Ends both processes with /bin/kill in case either kill did not take effect, since the slot no
  // longer holds them for TearDown.
  std::system(("/bin/kill " + std::to_string(first) + " " + std::to_string(second)).c_str());
}

TEST_F(SpeechProcessTest, PoisonedLocksAnswerTheirTexts) {
  poison(state_->speech_pid);
  auto spoken = speak_text(*state_, "x");
  ASSERT_FALSE(spoken.ok());
  EXPECT_EQ(spoken.error(), "tts lock poisoned");
  auto stopped = stop_speaking(*state_);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "tts lock poisoned");

  // With both locks poisoned, speak answers the config error, so it reads the config before it
  // takes speech_pid.
  poison(state_->config);
  spoken = speak_text(*state_, "x");
  ASSERT_FALSE(spoken.ok());
  EXPECT_EQ(spoken.error(), "cfg lock poisoned");
  // No tool ran on any of these paths.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace hearthkin
