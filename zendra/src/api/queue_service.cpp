/*
 * Adapts the message queue to the interface the API's handlers call. Reads, sizes and counts go
 * straight to the queue's storage, while retry and cancel go through the queue itself. Opening a
 * list chooses its page once; the reader returned then serves records by their place on that page.
 * Failures leave here as plain text, without the queue's own error type.
 */
#include "zendra/api/queue_service.hpp"

#include <utility>

#include "common/invariant.hpp"

namespace zendra::api {

namespace {

// The API's errors are plain texts; the queue's text is already the cause's
// own, so it passes through unchanged.
template <typename T>
common::Result<T> as_api(common::Result<T, QueueError> result) {
  if (!result) return common::unexpected(common::Error{std::move(result).error().message});
  // `void` has no value to move out, so success needs its own branch, chosen at compile time.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

// The queue's page reader; it keeps the queue, which its snapshot must not
// outlive.
class PageReader final : public ListReader {
 public:
  PageReader(std::shared_ptr<MessageQueue> queue, MessagePageReader page)
      : queue_(std::move(queue)), page_(std::move(page)) {}

  std::uint64_t total() const override { return page_.total(); }
  std::size_t size() const override { return page_.size(); }
  std::size_t large_size(std::size_t i) const override { return page_.large_size(i); }
  // An empty optional passes through as a success, so the caller can tell a record without a value
  // from a failed read.
  common::Result<std::optional<QueuedMessage>> read(std::size_t i) override { return as_api(page_.read(i)); }
  void on_ended(std::function<void(const std::string& why)> ended) override {
    page_.on_ended([ended = std::move(ended)](const QueueError& cause) { ended(cause.message); });
  }

 private:
  // Declared before `page_` because members are destroyed in reverse order: the page goes first,
  // while the queue is still held.
  std::shared_ptr<MessageQueue> queue_;
  MessagePageReader page_;
};

class MessageQueueService final : public QueueService {
 public:
  explicit MessageQueueService(std::shared_ptr<MessageQueue> queue) : queue_(std::move(queue)) {
    // Checked once here, since the methods below dereference `queue_` without a test.
    ZENDRA_INVARIANT(queue_ != nullptr, "the API needs a queue");
  }

  common::Result<void> check_ready() override { return as_api(queue_->storage()->check_readable()); }

  common::Result<std::unique_ptr<ListReader>> open_list(std::optional<MessageState> filter, std::uint64_t limit,
                                                        std::uint64_t offset) override {
    auto page = queue_->storage()->read_page(filter, limit, offset);
    if (!page) return common::unexpected(common::Error{std::move(page).error().message});
    // The reader takes its own share of the queue, so a list still being read does not depend on
    // this service staying alive.
    return std::unique_ptr<ListReader>(std::make_unique<PageReader>(queue_, std::move(page).value()));
  }

  std::size_t large_size(const common::Uuid& id) override { return queue_->storage()->large_size(id); }

  common::Result<std::optional<QueuedMessage>> get(const common::Uuid& id) override {
    return as_api(queue_->storage()->get(id));
  }

  common::Result<void> retry(const common::Uuid& id) override { return as_api(queue_->retry(id)); }

  common::Result<void> cancel(const common::Uuid& id) override { return as_api(queue_->cancel(id)); }

  common::Result<QueueStats> count_by_state() override { return as_api(queue_->storage()->count_by_state()); }

 private:
  std::shared_ptr<MessageQueue> queue_;
};

}  // namespace

std::shared_ptr<QueueService> make_queue_service(std::shared_ptr<MessageQueue> queue) {
  return std::make_shared<MessageQueueService>(std::move(queue));
}

}  // namespace zendra::api
