#include "tree_store/page_store/file_backend/linux.hpp"

namespace lumo {

IoError from_platform(const platform::IoError& error) {
  switch (error.kind) {
    case platform::IoErrorKind::UnexpectedEof:
      return IoError::unexpected_eof(error.message);
    case platform::IoErrorKind::InvalidData:
      return IoError::invalid_data(error.message);
    default:
      break;
  }
  if (error.os_code) return IoError::from_errno(*error.os_code, error.message);
  IoError out;
  out.kind = IoErrorKind::Other;
  out.message = error.message;
  return out;
}

namespace {

template <typename T>
IoResult<T> convert(platform::IoResult<T> result) {
  if (!result.has_value()) return common::unexpected(from_platform(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace

common::Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::create(platform::File file) {
  auto locked = file.try_lock_exclusive();
  if (!locked.has_value()) {
    // `file` goes out of scope here, which closes it.
    if (locked.error().kind == platform::IoErrorKind::WouldBlock) return common::unexpected(OpenError::DatabaseAlreadyOpen{});
    return common::unexpected(OpenError(StoreError(from_platform(locked.error()))));
  }
  return std::unique_ptr<FileBackend>(new FileBackend(std::move(file)));
}

common::Result<std::unique_ptr<FileBackend>, OpenError> FileBackend::open(const std::filesystem::path& path) {
  auto file = platform::File::open(path, platform::OpenMode::ReadWriteCreate);
  if (!file.has_value()) return common::unexpected(OpenError(StoreError(from_platform(file.error()))));
  return create(std::move(file).value());
}

FileBackend::~FileBackend() {
  // The descriptor is closed by `file_` even when the unlock fails; closing
  // releases the lock anyway.
  (void)file_.unlock();
}

std::string FileBackend::debug() const { return "FileBackend { file: " + file_.path().string() + " }"; }

IoResult<std::uint64_t> FileBackend::len() { return convert(file_.length()); }

IoResult<void> FileBackend::read(std::uint64_t offset, std::span<std::uint8_t> out) {
  return convert(file_.read_at(offset, out));
}

IoResult<void> FileBackend::set_len(std::uint64_t length) { return convert(file_.set_length(length)); }

IoResult<void> FileBackend::sync_data(bool /*eventual*/) { return convert(file_.sync_data()); }

IoResult<void> FileBackend::write(std::uint64_t offset, std::span<const std::uint8_t> data) {
  return convert(file_.write_at(offset, data));
}

}  // namespace lumo
