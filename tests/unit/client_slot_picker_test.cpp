// Pinning streams to slots: round robin for fresh keys, pins that stick while their slot lives.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/slot.hpp"
#include "client/slot_picker.hpp"

namespace vantro::client {
namespace {

// One action in a scenario; op decides which of key and slot are read, and a step leaves unused
// fields at their defaults.
struct Step {
  // Drop tells the picker to forget the pins of a slot that stays in the live list; Remove takes a
  // slot out of the live list without telling the picker.
  enum Op { Pick, Bind, Release, Drop, Remove } op;
  std::string key;  // Pick, Bind, Release
  int slot = -1;    // Bind, Drop, Remove: the slot; Pick: the slot expected (-1: none)
};

struct Case {
  const char* name;
  int slots;
  std::vector<Step> steps;
};

TEST(SlotPicker, Scenarios) {
  using enum Step::Op;
  const std::vector<Case> cases = {
      {"fresh keys go round robin in list order",
       3,
       {{Pick, "a", 0}, {Pick, "b", 1}, {Pick, "c", 2}, {Pick, "d", 0}}},
      {"a picked key keeps its slot",
       3,
       {{Pick, "a", 0}, {Pick, "b", 1}, {Pick, "a", 0}, {Pick, "c", 2}, {Pick, "a", 0}}},
      {"a stream the edge opened answers on that slot",
       3,
       {{Bind, "x", 2}, {Pick, "x", 2}, {Pick, "y", 0}, {Pick, "x", 2}}},
      {"the first bind wins", 3, {{Bind, "x", 1}, {Bind, "x", 2}, {Pick, "x", 1}}},
      {"binding an empty key does nothing", 3, {{Bind, "", 2}, {Pick, "", 0}, {Pick, "", 0}}},
      {"a key whose slot died moves to a live one and stays",
       3,
       {{Pick, "a", 0}, {Remove, "", 0}, {Pick, "a", 2}, {Pick, "b", 1}, {Pick, "a", 2}}},
      {"dropping a slot forgets its pins",
       3,
       {{Bind, "x", 1}, {Drop, "", 1}, {Pick, "x", 0}, {Pick, "x", 0}}},
      {"a released key is picked afresh", 2, {{Pick, "a", 0}, {Release, "a"}, {Pick, "a", 1}}},
      {"no slots, no pick", 0, {{Pick, "a", -1}, {Bind, "b", -1}}},
  };
  // Guards against an empty table, which would let the test pass without checking anything.
  ASSERT_FALSE(cases.empty());

  // The context only supplies an executor for the slots; it is never run.
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Slot i is made with id i, so all[i] finds a slot by number even after Remove has taken it
    // out of live.
    std::vector<std::shared_ptr<wsSlot>> all;
    for (int i = 0; i < c.slots; ++i) {
      all.push_back(std::make_shared<wsSlot>(i, nullptr, io.get_executor()));
    }
    // The same shared pointers sit in both lists, so std::erase matches by pointer equality.
    std::vector<std::shared_ptr<wsSlot>> live = all;
    slotPicker picker;
    for (const auto& step : c.steps) {
      switch (step.op) {
        case Pick: {
          auto got = picker.pick(step.key, live);
          if (step.slot < 0) {
            EXPECT_EQ(got, nullptr) << "pick " << step.key;
          } else {
            // An assertion rather than an expectation, so got->id is never read through a null
            // pointer.
            ASSERT_NE(got, nullptr) << "pick " << step.key;
            EXPECT_EQ(got->id, step.slot) << "pick " << step.key;
          }
          break;
        }
        case Bind:
          // A negative slot binds null; in the zero-slot case all is empty, and indexing it would
          // go out of range.
          picker.bind(step.key, step.slot < 0 ? nullptr : all[step.slot]);
          break;
        case Release:
          picker.release(step.key);
          break;
        case Drop:
          picker.dropSlot(all[step.slot]);
          break;
        case Remove:
          std::erase(live, all[step.slot]);
          break;
      }
    }
  }
}

// Eight threads pick one fresh key against four slots at once; every thread must get the same slot
// and the picker must record a single pin.
TEST(SlotPicker, RacingPicksOfOneKeyAgree) {
  boost::asio::io_context io;
  std::vector<std::shared_ptr<wsSlot>> slots;
  for (int i = 0; i < 4; ++i)
    slots.push_back(std::make_shared<wsSlot>(i, nullptr, io.get_executor()));

  for (int round = 0; round < 50; ++round) {
    // A new picker and key each round, so every round starts with no pins.
    slotPicker picker;
    const std::string key = "stream-" + std::to_string(round);
    // Sized up front so the vector never reallocates while the threads write to it; t is captured
    // by value so each thread fills only its own element.
    std::vector<std::shared_ptr<wsSlot>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] { got[t] = picker.pick(key, slots); });
    }
    for (auto& t : threads) t.join();
    for (const auto& g : got) EXPECT_EQ(g, got[0]) << "round " << round;
    EXPECT_EQ(picker.size(), 1u);
  }
}

}  // namespace
}  // namespace vantro::client
