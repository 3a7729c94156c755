/*
 * Checks that a reply made by answer_once sends exactly one text through its sink, however many
 * copies exist and whichever is called first. Each test passes in the sink of a fresh Sent and
 * then reads the collected texts. The inner scopes matter: releasing the last copy is what sends
 * the error for an unanswered call, so the count is read after they close.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "shell/bridge.h"

namespace kx::shell {
namespace {

using json::Json;

// Every text the page would have been sent, in order.
struct Sent {
  std::mutex m;
  std::vector<std::string> texts;
  // The returned function keeps a raw pointer to this Sent, so the Sent must outlive every copy of
  // the reply.
  std::function<void(std::string)> sink() {
    return [this](std::string t) {
      std::lock_guard lock(m);
      texts.push_back(std::move(t));
    };
  }
};

TEST(AnswerOnce, TheFirstAnswerGoesAndALaterOneIsDropped) {
  Sent sent;
  {
    commands::Reply reply = answer_once("get_runtime_config", sent.sink());
    commands::Reply copy = reply;  // as a task and a dialog callback each hold one
    reply(Json(7));
    copy(Err("late"));
    reply(Json(8));
  }
  EXPECT_EQ(sent.texts, std::vector<std::string>{R"({"ok":7})"});
}

TEST(AnswerOnce, ACallLetGoOfUnansweredIsAnsweredWithAnErrorWhenTheLastCopyGoes) {
  Sent sent;
  {
    auto reply = std::make_unique<commands::Reply>(answer_once("plugin:dialog|open", sent.sink()));
    commands::Reply held = *reply;
    // This leaves held as the one live copy, so nothing may be sent before the scope closes.
    reply.reset();
    EXPECT_TRUE(sent.texts.empty()) << "answered while a copy still could";
  }
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_EQ(Json::parse(sent.texts[0]), (Json{{"err", unanswered_text("plugin:dialog|open")}}));
}

TEST(AnswerOnce, AHandlerThatThrowsStillAnswers) {
  Sent sent;
  auto handler = [](const commands::Reply& reply) {
    commands::Reply task = reply;  // taken by a task that is never started
    throw std::runtime_error("unable to create thread");
  };
  // Unwinding destroys both the handler's copy and the temporary reply, so the text has arrived
  // before the next line.
  EXPECT_THROW(handler(answer_once("download_video", sent.sink())), std::runtime_error);
  ASSERT_EQ(sent.texts.size(), 1u);
  EXPECT_NE(sent.texts[0].find("download_video: the call ended without an answer"), std::string::npos);
}

TEST(AnswerOnce, ThreadsRacingToAnswerSendOneAnswer) {
  for (int round = 0; round < 50; ++round) {
    Sent sent;
    {
      commands::Reply reply = answer_once("tail_log", sent.sink());
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([reply, i] { reply(Json(i)); });  // each thread drops its copy too
      for (auto& t : threads) t.join();
    }
    ASSERT_EQ(sent.texts.size(), 1u) << "round " << round;
    // Any thread may win, so the number itself is not checked.
    EXPECT_TRUE(Json::parse(sent.texts[0]).contains("ok"));
  }
}

}  // namespace
}  // namespace kx::shell
