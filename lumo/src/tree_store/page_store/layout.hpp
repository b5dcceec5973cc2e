// File layout: how many regions of how many header and data pages make up a
// database file, and where each page lies in it.
//
// The file is one header page, then regions. Every region is its header
// pages followed by its data pages; all regions but the last have the full
// region's data pages, the last may be a shorter trailing region. A layout
// the engine builds itself is an invariant; a layout or page address read
// from file bytes is checked here and damage is `StoreError` `Corrupted`.
//
// All arithmetic is 64-bit and checked.
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lumo/error.hpp"
#include "tree_store/page_store/base.hpp"

namespace lumo {

class RegionLayout {
 public:
  // `num_pages` must be greater than 0 (invariant).
  RegionLayout(std::uint32_t num_pages, std::uint32_t header_pages, std::uint32_t page_size);

  std::uint32_t num_pages() const { return num_pages_; }
  std::uint32_t header_pages() const { return header_pages_; }
  std::uint32_t page_size() const { return page_size_; }
  // page_size × (header_pages + num_pages)
  std::uint64_t len() const;
  // Bytes from the region's start to its first data page.
  std::uint64_t data_section_offset() const;
  std::string debug() const;

  bool operator==(const RegionLayout&) const = default;

 private:
  std::uint32_t num_pages_;
  std::uint32_t header_pages_;
  std::uint32_t page_size_;
};

// Byte range of one page in the file.
struct PageSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const PageSpan&) const = default;
};

// offset = page_size + region × region_bytes + region_header_bytes +
// index × (page_size << order); length = page_size << order. The page must
// have been checked against the layout (overflow here is a broken invariant).
PageSpan page_offset(PageId page, std::uint32_t page_size, std::uint64_t region_bytes,
                     std::uint64_t region_header_bytes);

class FileLayout {
 public:
  FileLayout(RegionLayout full_region_layout, std::uint32_t num_full_regions,
             std::optional<RegionLayout> trailing_region);

  // The layout for at least `wanted` usable bytes (creation and growth).
  static FileLayout for_usable_size(std::uint64_t wanted, std::uint32_t region_max_pages, std::uint32_t page_size);
  // The layout a file of `file_length` bytes holds (recovery). A tail too
  // short for a region's header and one data page is ignored. The length
  // comes from the file, so a length without any whole region, or with more
  // regions than pages can address, is `Corrupted`.
  static common::Result<FileLayout, StoreError> from_file_length(std::uint64_t file_length,
                                                                 std::uint32_t region_header_pages,
                                                                 std::uint32_t region_max_pages,
                                                                 std::uint32_t page_size);

  const RegionLayout& full_region_layout() const { return full_; }
  std::uint32_t num_full_regions() const { return num_full_regions_; }
  const std::optional<RegionLayout>& trailing_region() const { return trailing_; }

  std::uint32_t num_regions() const;
  // Invariant: region < num_regions().
  const RegionLayout& layout_of(std::uint32_t region) const;
  std::uint64_t region_base(std::uint32_t region) const;
  std::uint32_t page_size() const { return full_.page_size(); }
  // Invariant: the layout has at least one region.
  std::uint64_t len() const;
  // Total data pages over all regions.
  std::uint64_t usable_pages() const;

  // `Corrupted` unless the page lies inside this layout: its order at most
  // the region allocator's highest order (and at most 20), its region below
  // the region count and its block inside the region's data pages. Every
  // page id that comes from file bytes passes here before use.
  common::Result<void, StoreError> check_page(PageId page) const;
  // Byte range of a page; the page must pass `check_page` (invariant).
  PageSpan page_offset(PageId page) const;

  std::string debug() const;
  bool operator==(const FileLayout&) const = default;

 private:
  RegionLayout full_;
  std::uint32_t num_full_regions_;
  std::optional<RegionLayout> trailing_;
};

// Highest order a region allocator of `capacity` pages hands out:
// min(floor(log2(capacity)), 20). Capacity must be at least 1.
std::uint8_t max_order_for_capacity(std::uint32_t capacity);

}  // namespace lumo
