/*
 * Returns a function that queues each message as a normal-priority TCP record and passes its id,
 * or the error's text, to done when the queue calls back; it shares ownership of the queue.
 */
#include "zendra/intake/mllp_store.hpp"

#include <utility>

namespace zendra {

server::StoreMessage mllp_store(std::shared_ptr<MessageQueue> queue) {
  return [queue = std::move(queue)](MessageText message, const std::string& peer_addr, server::StoreDone done) {
    queue->enqueue_async(std::move(message), MessagePriority::Normal, MessageSource{SourceType::Tcp, peer_addr},
                         [done = std::move(done)](common::Result<common::Uuid, QueueError> id) {
                           if (!id) return done(common::unexpected(common::Error{id.error().text()}));
                           done(id->to_string());
                         });
  };
}

}  // namespace zendra
