// Value guards; see btree_guards.hpp.
#include "tree_store/btree_guards.hpp"

#include "common/log.hpp"

namespace lumo {

// Builds, moves and ends guards that give a caller the bytes of one key or value. A factory sets
// what the guard holds and which byte range of it counts, and value() reads through that holder.
// Ending by call, by destruction or by replacement goes through release(), which performs a
// recorded removal first, then lets go of the page and last of the borrow token. A guard that was
// released or moved from holds nothing and yields an empty view.
ValueGuard ValueGuard::shared(PageView page, std::size_t start, std::size_t length, BorrowToken borrow) {
  ValueGuard g;
  g.holder_ = std::move(page);
  g.start_ = start;
  g.length_ = length;
  g.borrow_ = std::move(borrow);
  return g;
}

ValueGuard ValueGuard::owned(std::vector<std::uint8_t> bytes, BorrowToken borrow) {
  ValueGuard g;
  // The size is taken before the move below empties the vector.
  g.length_ = bytes.size();
  g.holder_ = std::move(bytes);
  g.borrow_ = std::move(borrow);
  return g;
}

ValueGuard ValueGuard::removing(DirtyPage page, std::size_t start, std::size_t length, const NodeShape& shape,
                                std::uint32_t index, BorrowToken borrow) {
  ValueGuard g;
  g.holder_ = std::move(page);
  g.start_ = start;
  g.length_ = length;
  g.removal_ = Removal{shape, index};
  g.borrow_ = std::move(borrow);
  return g;
}

ValueGuard::ValueGuard(ValueGuard&& other) noexcept
    : holder_(std::move(other.holder_)),
      start_(other.start_),
      length_(other.length_),
      removal_(std::move(other.removal_)),
      borrow_(std::move(other.borrow_)) {
  // A moved-from variant or optional still counts as filled, so both are cleared here. Otherwise
  // the old guard's destructor would release the page and perform the removal a second time.
  other.holder_ = std::monostate{};
  other.removal_.reset();
}

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this != &other) {
    try {
      release();
    } catch (...) {
      common::log::error("lumo::btree", "value guard release failed while being replaced");
    }
    holder_ = std::move(other.holder_);
    start_ = other.start_;
    length_ = other.length_;
    removal_ = std::move(other.removal_);
    borrow_ = std::move(other.borrow_);
    other.holder_ = std::monostate{};
    other.removal_.reset();
  }
  return *this;
}

ValueGuard::~ValueGuard() {
  try {
    release();
  } catch (const std::exception& e) {
    // A destructor cannot throw; the broken invariant is logged instead.
    common::log::error("lumo::btree", "value guard release failed", {{"error", e.what()}});
  }
}

ByteView ValueGuard::value() const {
  ByteView all;
  if (const auto* v = std::get_if<PageView>(&holder_)) all = v->bytes();
  if (const auto* d = std::get_if<DirtyPage>(&holder_)) all = d->bytes();
  if (const auto* o = std::get_if<std::vector<std::uint8_t>>(&holder_)) all = *o;
  // Subtracting from the size avoids the overflow that start_ + length_ could have. With nothing
  // held the size is 0, so a non-empty range gives an empty view.
  if (start_ > all.size() || length_ > all.size() - start_) return {};
  return all.subspan(start_, length_);
}

std::shared_ptr<const void> ValueGuard::keeper() const {
  ZENDRA_INVARIANT(!removal_, "a view was asked of a guard that removes its entry");
  if (const auto* v = std::get_if<PageView>(&holder_)) return v->buffer().keeper();
  const ByteView bytes = value();
  return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

bool ValueGuard::in_file_map() const {
  const auto* v = std::get_if<PageView>(&holder_);
  return v != nullptr && v->buffer().in_file_map();
}

std::size_t ValueGuard::page_length() const {
  const auto* v = std::get_if<PageView>(&holder_);
  return v != nullptr ? v->buffer().size() : 0;
}

void ValueGuard::release() {
  if (removal_) {
    auto* page = std::get_if<DirtyPage>(&holder_);
    ZENDRA_INVARIANT(page != nullptr, "a value guard records a removal without holding a writable page");
    // The record is copied and cleared before the edit, so if remove() throws, a later release()
    // does not attempt the same removal again.
    const Removal removal = *removal_;
    removal_.reset();
    LeafPageEditor(page->mem(), removal.shape).remove(removal.index);
  }
  if (auto* page = std::get_if<DirtyPage>(&holder_)) page->release();
  holder_ = std::monostate{};
  borrow_.reset();
}

}  // namespace lumo
