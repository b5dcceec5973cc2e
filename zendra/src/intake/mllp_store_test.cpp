/*
 * Checks the MLLP store step against a queue from the fixture: each test stores a message, waits
 * for the reported id, then reads the record back by that id and compares it.
 */
#include "zendra/intake/mllp_store.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "zendra/testing/queue_test_support.hpp"

namespace zendra {
namespace {

using testing::get_ok;
using testing::hl7;
using testing::QueueFixture;

class QueueTest : public QueueFixture {};

// Runs the store step and waits for its report.
server::StoreOutcome store_and_wait(const server::StoreMessage& store, MessageText message, const std::string& peer) {
  std::promise<server::StoreOutcome> reported;
  store(std::move(message), peer,
        [&reported](server::StoreOutcome outcome) { reported.set_value(std::move(outcome)); });
  // The callback refers to the local promise, so this must block until the report comes; it would
  // hang if done were never called.
  return reported.get_future().get();
}

TEST_F(QueueTest, MllpStoreStepEnqueuesATcpRecord) {
  auto queue = open_queue();
  auto store = mllp_store(queue);
  auto id = store_and_wait(store, hl7("M1"), "[::1]:4000");
  ASSERT_TRUE(id);
  auto r = get_ok(*queue, *common::Uuid::parse(*id));
  EXPECT_EQ(r.source, (MessageSource{SourceType::Tcp, "[::1]:4000"}));
  EXPECT_EQ(r.priority, MessagePriority::Normal);
  EXPECT_EQ(r.content, testing::hl7_text("M1"));
}

// The store step takes a large message's text, which MessageText::parse kept
// in its own buffer behind the header, and stores what Hl7Message::encode
// gives for it.
TEST_F(QueueTest, MllpStoreStepStoresALargeMessageAsEncoded) {
  auto queue = open_queue();
  auto store = mllp_store(queue);
  const std::string header = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|BIG|P|2.5";
  // The body alone has kLargeMessage characters, so each text below is longer than that.
  const std::string body(kLargeMessage, 'Q');
  // The second text adds leading whitespace, blank segments and CRLF ends; the third ends in a
  // field with separators inside.
  const std::string texts[] = {
      header + "\rOBX|1|ED|PDF||" + body,
      "\n " + header + "\r\rOBX|1|ED|PDF||" + body + "\r\rNTE|1||end \r\n",
      header + "\rOBX|1|ED|PDF||" + body + "\rNTE|1||x|y^z&w~v",
  };
  for (const auto& text : texts) {
    // Parsed separately from the stored message, which is moved away below.
    auto expected = Hl7Message::parse(text);
    ASSERT_TRUE(expected);
    auto message = MessageText::parse(text);
    ASSERT_TRUE(message);
    auto id = store_and_wait(store, std::move(message).value(), "[::1]:4000");
    ASSERT_TRUE(id);
    EXPECT_EQ(get_ok(*queue, *common::Uuid::parse(*id)).content, expected->encode());
  }
}

}  // namespace
}  // namespace zendra
