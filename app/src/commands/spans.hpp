// Trace spans over the common logging facade.
//
// The facade knows only events, so a span is a name, a target and fields,
// and entering or leaving it emits an event at DEBUG whose message is the
// span's name, with the span's fields and `span.phase` ("enter" or "exit").
// A capture sink (tests) therefore sees both the fields and the nesting.
//
// `SpanExecutor` wraps the executor of a task so that the span is entered
// around every piece of the task that runs: each time the coroutine resumes
// (every completion handler and posted continuation runs through its
// executor) and left when that piece returns, that is when the coroutine
// pauses again. A piece that runs inline inside another piece of the same
// span (a dispatch on the strand it already holds) does not enter it twice.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/log.hpp"

namespace app::detail {

class Span {
 public:
  Span(std::string_view target, std::string_view name, common::log::Fields fields = {});
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void enter() const;
  void exit() const;
  const std::string& name() const { return name_; }

 private:
  void emit(std::string_view phase) const;
  std::string target_;
  std::string name_;
  common::log::Fields fields_;
};

// Enters `span` for the lifetime of the scope, unless this thread is inside
// it already.
class SpanScope {
 public:
  explicit SpanScope(const Span* span);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  const Span* span_;
  const Span* outer_;
  bool entered_;
};

template <typename Inner>
class SpanExecutor {
 public:
  SpanExecutor(Inner inner, std::shared_ptr<const Span> span) : inner_(std::move(inner)), span_(std::move(span)) {}

  template <typename Property>
  auto query(const Property& property) const -> decltype(boost::asio::query(std::declval<const Inner&>(), property)) {
    return boost::asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), property))>> {
    return {boost::asio::require(inner_, property), span_};
  }

  template <typename Property>
  auto prefer(const Property& property) const
      -> SpanExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), property))>> {
    return {boost::asio::prefer(inner_, property), span_};
  }

  template <typename Function>
  void execute(Function function) const {
    inner_.execute([span = span_, function = std::move(function)]() mutable {
      SpanScope scope(span.get());
      std::move(function)();
    });
  }

  bool operator==(const SpanExecutor& other) const noexcept { return inner_ == other.inner_ && span_ == other.span_; }
  bool operator!=(const SpanExecutor& other) const noexcept { return !(*this == other); }

  const Inner& inner() const { return inner_; }

 private:
  Inner inner_;
  std::shared_ptr<const Span> span_;
};

// `executor` with `span` entered around everything that runs on it.
boost::asio::any_io_executor with_span(boost::asio::any_io_executor executor, std::shared_ptr<const Span> span);

}  // namespace app::detail
