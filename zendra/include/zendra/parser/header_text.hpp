// The header of a message on the broker's path, kept as its text.
//
// A header read into an `Hl7Segment` costs one field object, with its lists
// of repetitions, components and sub-components, for every separator of the
// line: a line made of separators costs a hundred times its size and more.
// `HeaderText` keeps the line once, as the text `Hl7Segment::encode` gives
// for `Hl7Segment::parse_header` of it, and beside it the places where its
// first elements begin (up to MSH-13), a fixed amount whatever the line
// holds. The fields the broker reads and writes (MSH-3 to MSH-12) are read
// out of the text and written into it in place.
//
// It reads every line exactly as the tree does: `field(n)` is
// `Hl7Segment::field(n).encode()` for the same line, and `text()` its
// encoding. The one difference is in writing: `set_field` writes into the
// text and reads it again, so a value that holds separators becomes several
// pieces at once, where a tree keeps it as one sub-component until its
// encoding is read again. The encodings agree as long as no field is
// written twice with such a value, as the MSH overrides never do (they
// write each field once).
//
// A plain value owned by one task at a time.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/random.hpp"

namespace zendra {

class HeaderText {
 public:
  // The most a line grows by at its parse ("MSH" alone gains its "|", an
  // empty MSH-2 the standard encoding characters, a short header the empty
  // fields up to MSH-10, and an empty MSH-10 a control id): a line given
  // with that much capacity to spare keeps its buffer.
  static constexpr std::size_t kParseGrowth = 1 + 4 + 8 + 36;

  // No elements: every field reads as the empty text, the encoding is empty.
  HeaderText() = default;

  // Reads a message's first line as `Hl7Segment::parse_header` does. The
  // line is "MSH" or begins with "MSH|", the two forms a message's parse
  // lets through; it becomes the header's text in its own buffer, or, when
  // that has less than `kParseGrowth` to spare, in a copy with that room
  // (the buffer would otherwise grow to twice its size). The random source
  // makes the control id of a header whose MSH-10 is empty or missing.
  static HeaderText parse(std::string line);
  static HeaderText parse(std::string line, common::Random& random);

  // The text of element `n`: "MSH", "|", the encoding characters, then
  // MSH-n for every n from 3 on, and the empty text beyond the last. Reading
  // beyond MSH-13 scans the line.
  std::string_view field(std::size_t n) const;
  // The text of component `component` (from 0) of the first repetition of
  // element `n`, or the empty text when there is none.
  std::string_view component(std::size_t n, std::size_t component) const;

  // Writes `value` over the first sub-component of the first component of
  // the first repetition of element `field` (3 or later), or, when the
  // header is shorter, appends empty fields up to it and then the value, as
  // `Hl7Segment::set_field` does with no further index.
  void set_field(std::string_view value, std::size_t field);

  // The header's encoding.
  const std::string& text() const { return text_; }
  std::string encode() const { return text_; }
  // The encoding in the header's own buffer; the header is left empty.
  std::string take_text() &&;

  bool operator==(const HeaderText& other) const { return text_ == other.text_; }

 private:
  // The elements whose beginning is kept: MSH-0 to MSH-13.
  static constexpr std::size_t kIndexed = 14;

  // Finds where every indexed element begins, from the text.
  void index();
  // Where element `n` begins, or npos when the header has fewer elements;
  // `count` is then the number it has.
  std::size_t begin_of(std::size_t n, std::size_t& count) const;
  // Where element `n`, which begins at `begin`, ends.
  std::size_t end_of(std::size_t n, std::size_t begin) const;

  std::string text_;
  std::array<std::size_t, kIndexed> begins_{};
  // How many entries of `begins_` hold an element: all of the header's
  // elements when fewer than `kIndexed`, else the first `kIndexed`.
  std::size_t indexed_ = 0;
};

}  // namespace zendra
