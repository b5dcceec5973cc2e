// Power cuts under the broker's own load: MLLP senders (8 to 16, large
// messages in every other round) against a broker whose "queue.lumo" is a
// simulated disk that journals every write and sync. The files a power cut
// at random moments of the round would leave, the start's own repair among
// them, are each started once: the start opens on its first try and every
// message acknowledged before the cut is stored and delivered. The next
// round goes on from one of those files.
//
// `ZENDRA_FULL=1` runs 12 rounds, each cut at every point of its start and
// at 8 moments of its load; CI runs 3 rounds of 3 and 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/random.hpp"
#include "lumo/db.hpp"
#include "lumo/testing/fault_injection.hpp"
#include "zendra/parser/message.hpp"
#include "zendra/testing/http_receiver.hpp"
#include "zendra/testing/mllp_client.hpp"
#include "zendra/testing/queue_test_support.hpp"
#include "zendra/testing/test_broker.hpp"

namespace zendra {
namespace {

using testing::acked_id;
using testing::hl7_text;
using testing::mllp_exchange;

bool full_run() {
  const char* full = std::getenv("ZENDRA_FULL");
  return full != nullptr && std::string(full) == "1";
}

class PowerCutTest : public testing::QueueFixture {
 protected:
  // A broker whose database is `disk`.
  common::Result<std::unique_ptr<testing::TestBroker>> start(const std::shared_ptr<lumo::SimulatedDisk>& disk) {
    testing::TestBrokerOptions options;
    options.data_dir = dir_.path() / "broker";
    options.webhook_url = receiver_.url();
    options.storage.open_database = [disk](const std::filesystem::path&) {
      return lumo::DatabaseHandle::open(std::make_unique<lumo::FaultInjectingBackend>(disk), true,
                                        lumo::DatabaseSettings::create());
    };
    return testing::TestBroker::start(options);
  }

  // The control ids of the stored records, by state.
  static std::map<std::string, MessageState> stored(MessageQueue& queue) {
    std::map<std::string, MessageState> out;
    auto page = queue.storage()->list(std::nullopt, ~0ull, 0);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().text());
    if (!page) return out;
    for (const auto& record : page->messages) {
      auto message = Hl7Message::parse(record.content);
      if (message) out[message->control_id()] = record.state;
    }
    return out;
  }

  testing::HttpReceiver receiver_{{}, false};
};

TEST_F(PowerCutTest, EveryMessageAcknowledgedBeforeACutIsDeliveredAfterOneStart) {
  const int rounds = full_run() ? 12 : 3;
  const int cuts_per_round = full_run() ? 8 : 2;
  const std::size_t messages_per_round = full_run() ? 600 : 200;
  common::SeededRandom random(35);
  std::vector<std::uint8_t> file;
  // The messages the file the round starts on must hold.
  std::set<std::string> carried;
  std::atomic<int> next{0};
  std::size_t checked = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto disk = std::make_shared<lumo::SimulatedDisk>(file);
    disk->keep_journal();
    std::size_t opened_at = 0;
    // Each acknowledged control id, with the journal's length once the
    // acknowledgement had come.
    std::vector<std::pair<std::string, std::size_t>> acked;
    {
      auto broker = start(disk);
      ASSERT_TRUE(broker) << broker.error().text();
      opened_at = disk->journal_size();
      const int senders = 8 + static_cast<int>(random.below(9));
      const bool large = round % 2 == 1;
      std::mutex mutex;
      std::atomic<std::size_t> sent{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < senders; ++t) {
        threads.emplace_back([&, t] {
          common::SeededRandom own(static_cast<std::uint64_t>(round * 100 + t));
          while (sent++ < messages_per_round) {
            const std::string id = "P" + std::to_string(next++);
            std::string text = hl7_text(id);
            if (large && own.below(8) == 0) text += "\rOBX|1|TX|||" + std::string(100000 + own.below(1400000), 'x');
            const std::string answer = acked_id(mllp_exchange((*broker)->mllp_port(), text));
            if (answer.empty()) continue;
            EXPECT_EQ(answer, id);
            const std::size_t at = disk->journal_size();
            std::lock_guard lock(mutex);
            acked.emplace_back(answer, at);
          }
        });
      }
      for (auto& thread : threads) thread.join();
      (*broker)->stop();
    }
    lumo::PowerCuts cuts(file, disk->take_journal());

    // Cuts during the start's open (its repair or, at first, the creation):
    // at every point of it in the full run, else at a few; and at random
    // moments of the load.
    std::vector<std::size_t> points;
    for (std::size_t i = 0; i <= opened_at; ++i) points.push_back(i);
    if (!full_run()) {
      std::shuffle(points.begin(), points.end(), std::mt19937(static_cast<unsigned>(random.below(1u << 30))));
      points.resize(std::min<std::size_t>(points.size(), 3));
    }
    for (int i = 0; i < cuts_per_round; ++i) points.push_back(opened_at + random.below(cuts.size() - opened_at + 1));
    std::sort(points.begin(), points.end());
    std::vector<std::uint8_t> next_file;
    std::set<std::string> next_carried;
    for (std::size_t cut : points) {
      const lumo::CutForm form = lumo::kCutForms[random.below(lumo::kCutForms.size())];
      SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(cuts.size()) +
                   " journal entries (the open ends at " + std::to_string(opened_at) + "), " +
                   lumo::cut_form_name(form));
      auto image = cuts.image(cut, form, random.below(1u << 30));
      std::set<std::string> expected = carried;
      for (const auto& [id, at] : acked)
        if (at <= cut) expected.insert(id);

      common::log::CaptureSink sink;
      auto broker = start(std::make_shared<lumo::SimulatedDisk>(image));
      ASSERT_TRUE(broker) << broker.error().text();
      auto& queue = *(*broker)->queue();
      // Every acknowledged message is stored, and delivered by this start
      // unless it had been before the cut.
      bool settled = false;
      for (int i = 0; i < 3000 && !settled; ++i) {
        auto stats = queue.storage()->count_by_state();
        ASSERT_TRUE(stats.has_value()) << stats.error().text();
        settled = stats->pending + stats->processing + stats->retrying == 0;
        if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(settled) << "deliveries did not end within a minute";
      const auto records = stored(queue);
      std::size_t missing = 0;
      for (const auto& id : expected) {
        auto found = records.find(id);
        if (found == records.end() || found->second != MessageState::Completed) ++missing;
      }
      EXPECT_EQ(missing, 0u) << "of " << expected.size() << " acknowledged messages";
      // And it takes new messages.
      for (int i = 0; i < 20; ++i) {
        const std::string id = "P" + std::to_string(next++);
        EXPECT_EQ(acked_id(mllp_exchange((*broker)->mllp_port(), hl7_text(id))), id);
      }
      (*broker)->stop();
      EXPECT_FALSE(sink.contains("Queue database failed")) << "the start needed a second open";
      ++checked;
      if (::testing::Test::HasFailure()) return;
      next_file = std::move(image);
      next_carried = std::move(expected);
    }
    file = std::move(next_file);
    carried = std::move(next_carried);
  }
  std::cout << checked << " power cuts checked, " << carried.size() << " messages carried to the end\n";
}

}  // namespace
}  // namespace zendra
