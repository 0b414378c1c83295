#include "shell/delivery_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

// A delivery written as a word: "p3" the progress event with payload 3, "o3" an event of another
// name, "a3" the answer to call 3, "d3" a drag-and-drop event.
PageDelivery parse(const std::string& word) {
  const std::string text = word.substr(1);
  switch (word[0]) {
    case 'p':
      return PageDelivery{PageDelivery::Kind::event, 0, true, "quorvane-progress", text};
    case 'o':
      return PageDelivery{PageDelivery::Kind::event, 0, true, "other", text};
    case 'a':
      return PageDelivery{PageDelivery::Kind::answer, std::stoull(text), true, {}, text};
    default:
      return PageDelivery{PageDelivery::Kind::dragDrop, 0, true, {}, text};
  }
}

std::string word(const PageDelivery& d) {
  switch (d.kind) {
    case PageDelivery::Kind::event:
      return (d.name == "quorvane-progress" ? "p" : "o") + d.text;
    case PageDelivery::Kind::answer:
      return "a" + std::to_string(d.callId);
    default:
      return "d" + d.text;
  }
}

std::vector<std::string> drain(DeliveryQueue& queue) {
  std::vector<std::string> out;
  for (const PageDelivery& d : queue.take_all()) out.push_back(word(d));
  return out;
}

TEST(DeliveryQueue, EventsWaitingBehindEachOtherCollapseToTheNewestWithoutPassingAnything) {
  struct Case {
    std::vector<std::string> posted;
    std::vector<std::string> drained;
  };
  const Case cases[] = {
      {{"p1", "p2", "p3"}, {"p3"}},
      {{"p1", "p2", "a7", "p3", "p4"}, {"p2", "a7", "p4"}},
      // An answer never overtakes the progress posted before it, nor is it overtaken by a later one.
      {{"p1", "a7", "p2", "a8"}, {"p1", "a7", "p2", "a8"}},
      {{"p1", "o1", "p2", "o2"}, {"p1", "o1", "p2", "o2"}},
      {{"o1", "o2", "p1", "p2", "o3"}, {"o2", "p2", "o3"}},
      {{"p1", "d1", "p2", "p3"}, {"p1", "d1", "p3"}},
      // Drag-and-drop events and answers are never merged.
      {{"d1", "d2", "a1", "a2"}, {"d1", "d2", "a1", "a2"}},
      {{"a1"}, {"a1"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.posted) shown += w + " ";
    SCOPED_TRACE(shown);
    int wakes = 0;
    DeliveryQueue queue([&] { ++wakes; });
    for (const std::string& w : c.posted) queue.post(parse(w));
    EXPECT_EQ(drain(queue), c.drained);
    EXPECT_EQ(wakes, 1);
  }
}

TEST(DeliveryQueue, WhatWasTakenIsNeverMergedAndTheNextPostWakesTheLoopAgain) {
  int wakes = 0;
  DeliveryQueue queue([&] { ++wakes; });
  queue.post(parse("p1"));
  EXPECT_EQ(drain(queue), std::vector<std::string>{"p1"});
  EXPECT_TRUE(queue.take_all().empty());
  queue.post(parse("p2"));
  queue.post(parse("p3"));
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(drain(queue), std::vector<std::string>{"p3"});
}

// A job's worker posts progress and then its answer while the loop drains at its own pace: the
// newest progress is always the last thing before the answer, and nothing goes backwards.
TEST(DeliveryQueue, AcrossThreadsProgressStaysInOrderAndTheLastOneComesBeforeTheAnswer) {
  DeliveryQueue queue([] {});
  constexpr int kEvents = 20000;
  std::thread worker([&] {
    for (int i = 1; i <= kEvents; ++i) queue.post(parse("p" + std::to_string(i)));
    queue.post(parse("a1"));
    // Another producer's answers keep their own order too.
    for (int i = 2; i <= 500; ++i) queue.post(parse("a" + std::to_string(i)));
  });
  std::vector<PageDelivery> seen;
  std::size_t answers = 0;
  while (answers < 500) {
    for (PageDelivery& d : queue.take_all()) {
      if (d.kind == PageDelivery::Kind::answer) ++answers;
      seen.push_back(std::move(d));
    }
  }
  worker.join();
  int last_progress = 0;
  std::uint64_t last_answer = 0;
  for (const PageDelivery& d : seen) {
    if (d.kind == PageDelivery::Kind::event) {
      ASSERT_EQ(last_answer, 0u) << "progress after the answer";
      ASSERT_GT(std::stoi(d.text), last_progress);
      last_progress = std::stoi(d.text);
    } else {
      ASSERT_EQ(d.callId, last_answer + 1);
      last_answer = d.callId;
    }
  }
  EXPECT_EQ(last_progress, kEvents);
  EXPECT_EQ(last_answer, 500u);
}

}  // namespace
}  // namespace quorvane
