// Helpers for the tests of the queue and of everything built on it: a
// private folder for the database (with HOME and the XDG folders moved into
// it), a queue over it with a manual clock and a seeded random source, and
// small HL7 messages with a chosen control id.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "platform/testing/test_support.hpp"
#include "zendra/parser/message_text.hpp"
#include "zendra/queue/queue.hpp"

namespace zendra::testing {

// 2024-03-01T10:00:00Z.
inline common::UtcTime test_epoch() {
  using namespace std::chrono;
  return sys_days{year{2024} / 3 / 1} + hours{10};
}

// "MSH|^~\&|APP|FAC|RCV|RFAC|20240301100000||ADT^A01|{control_id}|P|2.5\rPID|1||{control_id}".
inline std::string hl7_text(const std::string& control_id) {
  return "MSH|^~\\&|APP|FAC|RCV|RFAC|20240301100000||ADT^A01|" + control_id + "|P|2.5\rPID|1||" + control_id;
}

inline MessageText hl7(const std::string& control_id) {
  auto parsed = MessageText::parse(hl7_text(control_id));
  EXPECT_TRUE(parsed.has_value());
  return parsed ? std::move(parsed).value() : MessageText{};
}

// The stored record `id`; a failed read or a missing record fails the test.
QueuedMessage get_ok(MessageQueue& queue, const common::Uuid& id) {
  auto r = queue.storage()->get(id);
  EXPECT_TRUE(r.has_value() && r->has_value());
  return r && *r ? **r : QueuedMessage{};
}

// Polls `done` for up to ten seconds. What workers and file tasks store is
// seen only in the queue and the folders, so tests look there.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class QueueFixture : public ::testing::Test {
 protected:
  QueueFixture()
      : home_("HOME", dir_.path().string()),
        config_home_("XDG_CONFIG_HOME", (dir_.path() / "config").string()),
        data_home_("XDG_DATA_HOME", (dir_.path() / "share").string()),
        clock_(std::make_shared<common::ManualClock>(test_epoch())) {
    config_.data_dir = dir_.path() / "data";
  }

  std::shared_ptr<MessageQueue> open_queue(std::uint32_t max_attempts = 10, std::uint64_t seed = 7) {
    MessageQueue::Options options{clock_, std::make_shared<common::SeededRandom>(seed), {}};
    auto queue = MessageQueue::create(config_, max_attempts, options);
    EXPECT_TRUE(queue.has_value()) << (queue ? "" : queue.error().text());
    return queue ? std::move(queue).value() : nullptr;
  }

  platform::testing::TempDir dir_;
  platform::testing::ScopedEnv home_;
  platform::testing::ScopedEnv config_home_;
  platform::testing::ScopedEnv data_home_;
  std::shared_ptr<common::ManualClock> clock_;
  LumoConfig config_;
};

}  // namespace zendra::testing
