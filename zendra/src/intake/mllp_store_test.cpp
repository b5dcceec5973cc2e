#include "zendra/intake/mllp_store.hpp"

#include <gtest/gtest.h>

#include <string>

#include "zendra/testing/queue_test_support.hpp"

namespace zendra {
namespace {

using testing::get_ok;
using testing::hl7;
using testing::QueueFixture;

class QueueTest : public QueueFixture {};

TEST_F(QueueTest, MllpStoreStepEnqueuesATcpRecord) {
  auto queue = open_queue();
  auto store = mllp_store(queue);
  auto message = hl7("M1");
  auto id = store(message, "[::1]:4000");
  ASSERT_TRUE(id);
  auto r = get_ok(*queue, *common::Uuid::parse(*id));
  EXPECT_EQ(r.source, (MessageSource{SourceType::Tcp, "[::1]:4000"}));
  EXPECT_EQ(r.priority, MessagePriority::Normal);
  EXPECT_EQ(r.content, testing::hl7_text("M1"));
}

// The store step takes a large message's text, which parse_for_store packed
// behind the header, and stores what Hl7Message::encode gives for it.
TEST_F(QueueTest, MllpStoreStepStoresALargeMessageAsEncoded) {
  auto queue = open_queue();
  auto store = mllp_store(queue);
  const std::string header = "MSH|^~\\&|LAB|HOSP|EHR|HOSP|20240101120000||ORU^R01|BIG|P|2.5";
  const std::string body(server::kLargeMessage, 'Q');
  const std::string texts[] = {
      header + "\rOBX|1|ED|PDF||" + body,
      "\n " + header + "\r\rOBX|1|ED|PDF||" + body + "\r\rNTE|1||end \r\n",
      header + "\rOBX|1|ED|PDF||" + body + "\rNTE|1||x|y^z&w~v",
  };
  for (const auto& text : texts) {
    auto expected = Hl7Message::parse(text);
    ASSERT_TRUE(expected);
    auto message = server::parse_for_store(text);
    ASSERT_TRUE(message);
    auto id = store(*message, "[::1]:4000");
    ASSERT_TRUE(id);
    EXPECT_EQ(get_ok(*queue, *common::Uuid::parse(*id)).content, expected->encode());
  }
}

}  // namespace
}  // namespace zendra
