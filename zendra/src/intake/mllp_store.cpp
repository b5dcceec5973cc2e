#include "zendra/intake/mllp_store.hpp"

#include <utility>

namespace zendra {

server::StoreMessage mllp_store(std::shared_ptr<MessageQueue> queue) {
  return [queue = std::move(queue)](Hl7Message& message, const std::string& peer_addr) -> common::Result<std::string> {
    auto id = queue->enqueue(std::move(message), MessagePriority::Normal, MessageSource{SourceType::Tcp, peer_addr});
    if (!id) return common::unexpected(common::Error{id.error().text()});
    return id->to_string();
  };
}

}  // namespace zendra
