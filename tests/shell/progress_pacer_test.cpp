// The pacing of download steps on their way to the page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/bridge.h"

namespace kx::shell {
namespace {

using json::Json;
using Event = ProgressPacer::Event;

// "downloading" is the status that the pacer may hold back; the cases below expect every other one
// to pass at once.
Event step(const char* job, double percent) {
  return {"download-progress", Json{{"job_id", job}, {"percent", percent}, {"status", "downloading"}}};
}
// The percent is fixed at 40, which no step below uses, so in a label 40 always marks a status
// event.
Event status(const char* job, const char* s) {
  return {"download-progress", Json{{"job_id", job}, {"percent", 40.0}, {"status", s}}};
}

// One offer or window end, and what it must send: "job:percent:status" or the event's name.
struct Move {
  // A WindowEnd move ignores its event, so the cases pass the empty one.
  enum { Offer, WindowEnd } kind;
  Event event;
  // In the order of sending; an offer may release a held step and then its own event, a window's
  // end at most one.
  std::vector<std::string> sent;
  bool open_after;
};

// The name is checked first because other events need not carry an object: the payload of
// "yt-dlp-updated" is a plain string. The percent is cut to a whole number, so 1.0 reads "1".
std::string label(const Event& e) {
  if (e.name != "download-progress") return e.name;
  return e.payload.value("job_id", std::string("-")) + ":" + std::to_string(int(e.payload["percent"].get<double>())) +
         ":" + e.payload["status"].get<std::string>();
}

struct Case {
  const char* name;
  std::vector<Move> moves;
};

// There is no clock here: the moves themselves say when a window ends. A newer step replaces the
// held one, so of steps 1, 2 and 3 the page gets 1 at once and 3 at the window's end. That end
// keeps the window open because it sent something; the next one has nothing to send and closes it.
TEST(ProgressPacer, HoldsStepsWithinAWindowAndNeverDelaysOrLosesAnEnding) {
  const Event none{};
  const std::vector<Case> cases = {
      {"steps within a window: the first at once, the last at the window's end, a quiet window closes",
       {{Move::Offer, step("a", 1), {"a:1:downloading"}, true},
        {Move::Offer, step("a", 2), {}, true},
        {Move::Offer, step("a", 3), {}, true},
        {Move::WindowEnd, none, {"a:3:downloading"}, true},
        {Move::WindowEnd, none, {}, false},
        {Move::Offer, step("a", 4), {"a:4:downloading"}, true}}},
      {"every other status sends the held step first, then itself, and the next step is not held",
       {{Move::Offer, step("a", 1), {"a:1:downloading"}, true},
        {Move::Offer, step("a", 2), {}, true},
        {Move::Offer, status("a", "paused"), {"a:2:downloading", "a:40:paused"}, false},
        {Move::Offer, step("a", 3), {"a:3:downloading"}, true},
        {Move::Offer, status("a", "merging"), {"a:40:merging"}, false},
        {Move::Offer, status("a", "done"), {"a:40:done"}, false},
        {Move::WindowEnd, none, {}, false}}},
      {"an error and a cancel arrive at once and in order",
       {{Move::Offer, step("a", 1), {"a:1:downloading"}, true},
        {Move::Offer, step("a", 5), {}, true},
        {Move::Offer, status("a", "error: Видео недоступно"), {"a:5:downloading", "a:40:error: Видео недоступно"}, false},
        {Move::Offer, status("a", "cancelled"), {"a:40:cancelled"}, false}}},
      {"another job's step sends the held one first and shows at once",
       {{Move::Offer, step("a", 1), {"a:1:downloading"}, true},
        {Move::Offer, step("a", 2), {}, true},
        {Move::Offer, step("b", 7), {"a:2:downloading", "b:7:downloading"}, true},
        {Move::Offer, step("b", 8), {}, true},
        {Move::WindowEnd, none, {"b:8:downloading"}, true}}},
      {"other events pass at once, after the held step",
       {{Move::Offer, step("a", 1), {"a:1:downloading"}, true},
        {Move::Offer, step("a", 2), {}, true},
        {Move::Offer, {"yt-dlp-updated", Json("2025.01.01")}, {"a:2:downloading", "yt-dlp-updated"}, false},
        {Move::Offer, {"app-update-progress", Json{{"stage", "downloading"}}}, {"app-update-progress"}, false}}},
  };
  for (const auto& c : cases) {
    // Each case starts with a fresh pacer, but its moves share it, so every expectation depends on
    // the moves before it.
    ProgressPacer pacer;
    int i = 0;
    for (const auto& m : c.moves) {
      std::vector<std::string> sent;
      if (m.kind == Move::Offer) {
        for (const auto& e : pacer.offer(m.event)) sent.push_back(label(e));
      } else if (auto e = pacer.window_end()) {
        sent.push_back(label(*e));
      }
      EXPECT_EQ(sent, m.sent) << c.name << ", move " << i;
      // Checked after every move: a step leaves the window open, while any other event closes it,
      // so the step that follows is sent at once.
      EXPECT_EQ(pacer.window_open(), m.open_after) << c.name << ", move " << i;
      ++i;
    }
  }
}

}  // namespace
}  // namespace kx::shell
