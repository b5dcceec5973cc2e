/*
 * Emits a span's enter and exit events and remembers, per thread, which span is innermost, so that
 * nested scopes restore the outer one as they unwind.
 */
#include "spans.hpp"

namespace app::detail {

namespace {

// The innermost span entered on this thread.
thread_local const Span* current_span = nullptr;

}  // namespace

Span::Span(std::string_view target, std::string_view name, common::log::Fields fields)
    : target_(target), name_(name), fields_(std::move(fields)) {}

void Span::emit(std::string_view phase) const {
  // A copy, because the same span emits again at each later entry.
  common::log::Fields fields = fields_;
  fields.emplace_back("span.phase", phase);
  common::log::debug(target_, name_, std::move(fields));
}

void Span::enter() const { emit("enter"); }
void Span::exit() const { emit("exit"); }

// Only the innermost span is compared: A, then B, then A again emits a second enter for A.
SpanScope::SpanScope(const Span* span)
    : span_(span), outer_(current_span), entered_(span != nullptr && span != current_span) {
  if (!entered_) return;
  span_->enter();
  current_span = span_;
}

SpanScope::~SpanScope() {
  if (!entered_) return;
  current_span = outer_;
  span_->exit();
}

boost::asio::any_io_executor with_span(boost::asio::any_io_executor executor, std::shared_ptr<const Span> span) {
  return boost::asio::any_io_executor(SpanExecutor<boost::asio::any_io_executor>(std::move(executor), std::move(span)));
}

}  // namespace app::detail
