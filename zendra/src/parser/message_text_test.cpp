#include "zendra/parser/message_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zendra {
namespace {

// The size from which the broker treats a message as large.
constexpr std::size_t kLarge = std::size_t{1} << 20;

TEST(MessageText, LargeMessagesEncodeAndFailExactlyAsParsed) {
  const std::string big(kLarge, 'z');
  const std::vector<std::string> texts = {
      "MSH|^~\\&|A|B|||20240101||ADT^A01|C1|P|2.5\rPID|1||" + big,
      "\r\n  MSH|^~\\&|A|B|||20240101||ADT^A01||P|2.5\r\r\rPID|" + big + "\r\rOBX|1\r  \r\n",
      "MSH|^~\\&|A|B|||20240101||ADT^A01|C2|P|2.5\rZZZ|MSH|x\rNTE|" + big + " \xC2\xA0",
      "MSH|^~\\&|A|B|||20240101||ADT^A01|C3|P|2.5" + std::string(kLarge, ' ') + "\r",
      "MSH" + std::string(kLarge, '|'),
      // Failures, with the parser's own texts.
      "PID|1\rMSH|" + big,
      "MSH|^~\\&|A\rPID|1\rMSH|^~\\&|again|" + big,
      "MSH|^~\\&|A\rMSH\r" + big,
      "MSHX|" + big,
      std::string(kLarge, ' '),
      "MSH|^~\\&|\xFF" + big,
  };
  for (const auto& text : texts) {
    // Control ids the parse makes are random: compare with them taken out.
    auto expected = Hl7Message::parse(text);
    auto message = MessageText::parse(text);
    ASSERT_EQ(expected.has_value(), message.has_value()) << text.substr(0, 60);
    if (!expected) {
      EXPECT_EQ(message.error().text(), expected.error().text());
      continue;
    }
    message->header.set_field("ID", 10);
    expected->header.set_field_str("ID", 10);
    EXPECT_EQ(message->encode(), expected->encode()) << text.substr(0, 60);
    EXPECT_EQ(message->message_type(), expected->message_type());
    EXPECT_EQ(message->sending_facility(), expected->sending_facility());
  }
}

// A large message is held once: the parse keeps its lines in the buffer of
// the text it was given, and the encoding of the parsed message is made in
// that same buffer.
TEST(MessageText, KeepsTheLinesInTheBufferOfTheText) {
  std::string text = "MSH|^~\\&|A|B|||20240101||ORU^R01|BIG|P|2.5\r\rOBX|1|ED|||" + std::string(kLarge, 'Q') + "\r";
  const std::string expected = Hl7Message::parse(text)->encode();
  const char* buffer = text.data();
  auto parsed = MessageText::parse(std::move(text));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->body.data(), buffer);
  EXPECT_EQ(parsed->body, "OBX|1|ED|||" + std::string(kLarge, 'Q'));
  const std::string encoded = std::move(*parsed).encode();
  EXPECT_EQ(encoded.data(), buffer);
  EXPECT_EQ(encoded, expected);
  EXPECT_TRUE(parsed->body.empty());
}

}  // namespace
}  // namespace zendra
