// The named-event registry.
#include <gtest/gtest.h>

#include <string>

#include "nimbret/events/EventManager.h"

using NIMBRET::EVENTS::EventManager;

namespace {

// Each hit appends tag to the shared log, so the log's letters show which handlers ran and in what
// order.
struct Recorder {
  std::string* log;
  char tag;
  void hit() { *log += tag; }
};

TEST(EventManager, OneRegistryPerProcess) {
  EXPECT_EQ(EventManager::Instance(), EventManager::Instance());
}

TEST(EventManager, UnknownEventsAreHarmless) {
  EventManager* m = EventManager::Instance();
  std::string log;
  Recorder r{&log, 'a'};
  m->execute("never created");
  // Subscribing to an event that was not yet created returns false and is not held until the event
  // is created.
  EXPECT_FALSE(m->subscribe("late", &r, &Recorder::hit));
  m->createEvent("late");
  m->execute("late");
  EXPECT_EQ("", log);  // the early subscription was dropped
}

TEST(EventManager, HandlersRunInSubscriptionOrderAndSurviveRecreation) {
  EventManager* m = EventManager::Instance();
  std::string log;
  Recorder a{&log, 'a'}, b{&log, 'b'};
  m->createEvent("ordered");
  EXPECT_TRUE(m->subscribe("ordered", &b, &Recorder::hit));
  EXPECT_TRUE(m->subscribe("ordered", &a, &Recorder::hit));
  EXPECT_TRUE(m->subscribe("ordered", &b, &Recorder::hit));
  m->createEvent("ordered");  // keeps the existing event and its handlers
  m->execute("ordered");
  // Subscribing b twice gives b two entries, so the order traced is b, a, b.
  EXPECT_EQ("bab", log);
  // A second execute appends the same three letters, so handlers stay subscribed after they run.
  m->execute("ordered");
  EXPECT_EQ("babbab", log);
}

}  // namespace
