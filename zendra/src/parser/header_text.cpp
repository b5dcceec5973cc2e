#include "zendra/parser/header_text.hpp"

#include <utility>

#include "common/invariant.hpp"
#include "common/uuid.hpp"

namespace zendra {

namespace {

constexpr std::string_view kStandardEncodingCharacters = "^~\\&";
constexpr std::size_t kControlId = 10;

}  // namespace

HeaderText HeaderText::parse(std::string line) { return parse(std::move(line), *common::system_random()); }

HeaderText HeaderText::parse(std::string line, common::Random& random) {
  ZENDRA_INVARIANT(line == "MSH" || line.starts_with("MSH|"), "a header line is \"MSH\" or begins with \"MSH|\"");
  HeaderText header;
  if (line.capacity() - line.size() < kParseGrowth) {
    header.text_.reserve(line.size() + kParseGrowth);
    header.text_.append(line);
    line = std::string();
  } else {
    header.text_ = std::move(line);
  }
  // The tree keeps MSH-2 as whatever stands between the first "|" and the
  // next, or the standard four characters when that is empty, and encodes
  // the header as "MSH|", MSH-2 and the fields after it: the line as it is,
  // but for an empty MSH-2.
  if (header.text_.size() == 3) header.text_ += '|';
  if (header.text_.size() == 4 || header.text_[4] == '|') header.text_.insert(4, kStandardEncodingCharacters);
  header.index();
  if (header.field(kControlId).empty()) header.set_field(common::Uuid::v4(random).to_string(), kControlId);
  return header;
}

void HeaderText::index() {
  indexed_ = 0;
  if (text_.empty()) return;
  // "MSH", then element 1 is the "|" after it and element 2 begins behind.
  begins_[0] = 0;
  begins_[1] = 3;
  begins_[2] = 4;
  indexed_ = 3;
  for (std::size_t bar = text_.find('|', 4); bar != std::string::npos && indexed_ < kIndexed;
       bar = text_.find('|', bar + 1))
    begins_[indexed_++] = bar + 1;
}

std::size_t HeaderText::begin_of(std::size_t n, std::size_t& count) const {
  if (n < indexed_) return begins_[n];
  if (indexed_ < kIndexed) {
    count = indexed_;
    return std::string::npos;
  }
  // Beyond the indexed elements: count the bars from the last of them.
  std::size_t at = begins_[kIndexed - 1];
  for (std::size_t element = kIndexed - 1; element < n; ++element) {
    const std::size_t bar = text_.find('|', at);
    if (bar == std::string::npos) {
      count = element + 1;
      return std::string::npos;
    }
    at = bar + 1;
  }
  return at;
}

std::size_t HeaderText::end_of(std::size_t n, std::size_t begin) const {
  if (n == 0) return 3;
  if (n == 1) return 4;
  const std::size_t bar = text_.find('|', begin);
  return bar == std::string::npos ? text_.size() : bar;
}

std::string_view HeaderText::field(std::size_t n) const {
  std::size_t count = 0;
  const std::size_t begin = begin_of(n, count);
  if (begin == std::string::npos) return {};
  return std::string_view(text_).substr(begin, end_of(n, begin) - begin);
}

std::string_view HeaderText::component(std::size_t n, std::size_t component) const {
  std::string_view text = field(n);
  text = text.substr(0, text.find('~'));
  for (std::size_t i = 0; i < component; ++i) {
    const std::size_t caret = text.find('^');
    if (caret == std::string_view::npos) return {};
    text.remove_prefix(caret + 1);
  }
  return text.substr(0, text.find('^'));
}

void HeaderText::set_field(std::string_view value, std::size_t field) {
  ZENDRA_INVARIANT(field >= 3 && indexed_ >= 3, "only a parsed header's fields from MSH-3 on are written");
  std::size_t count = 0;
  const std::size_t begin = begin_of(field, count);
  if (begin == std::string::npos) {
    // The tree appends empty fields up to the one written: each adds a "|".
    text_.append(field + 1 - count, '|');
    text_.append(value);
  } else {
    const std::size_t end = text_.find_first_of("|~^&", begin);
    text_.replace(begin, (end == std::string::npos ? text_.size() : end) - begin, value);
  }
  index();
}

std::string HeaderText::take_text() && {
  std::string text = std::move(text_);
  text_ = std::string();
  indexed_ = 0;
  return text;
}

}  // namespace zendra
