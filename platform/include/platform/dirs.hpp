// Per-user folders and private temporary folders.
//
// The per-user configuration and data folders follow the XDG base-directory
// rules: `$XDG_CONFIG_HOME` (else `~/.config`) and `$XDG_DATA_HOME` (else
// `~/.local/share`), each followed by the application's folder and then
// "config" or "data". Every caller that needs these folders asks
// `user_dirs`, so the configuration bootstrap, the desktop commands and the
// broker executable agree on one place.
//
// Folders created here are private to the user (mode 0700). A folder in the
// shared temporary folder is refused when it is a symbolic link or belongs to
// another user, because another local user could have planted it there to
// read or redirect what we write. The user's runtime folder
// (`$XDG_RUNTIME_DIR`) is used only when it is such a private folder.
//
// Thread-safety: the functions keep no state; they read the environment
// (HOME and the XDG variables), which the caller must not change at the same
// time from another thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace platform {

struct UserDirs {
  std::filesystem::path config_dir;  // <config home>/<app>/config
  std::filesystem::path data_dir;    // <data home>/<app>/data
};

// The user's home folder: `$HOME` when it is set to an absolute path, else
// the home folder of the password database's entry for our user id.
std::optional<std::filesystem::path> home_dir();

// The per-user folders of the application `app` (for this product,
// "zendra"). An XDG variable that is unset, empty or relative is ignored, as
// the base-directory rules say; nothing is returned when a folder has neither
// its variable nor a home folder to fall back on. Nothing is created.
std::optional<UserDirs> user_dirs(std::string_view app);

// Creates `dir` and every missing parent, each with mode 0700. Folders that
// already exist are left as they are. Fails with the system's error text when
// a folder cannot be created or a component is not a folder.
common::Result<void> create_private_dirs(const std::filesystem::path& dir);

// The folder `name` directly below `std::filesystem::temp_directory_path()`,
// created with mode 0700 when missing. An existing entry is accepted only
// when it is a real folder (not a symbolic link) owned by our user; its mode
// is then tightened to 0700. `name` must be a single path component.
common::Result<std::filesystem::path> private_temp_dir(std::string_view name);

// `dir` in its normal form (without "." components and trailing
// separators: "/run/x/." is "/run/x") when it is a folder private to us: a
// real folder (a symbolic link at its own name is refused, however the path
// is written) owned by our user, with mode 0700. A path with a ".."
// component is refused. Otherwise the error says why, for example
// "refusing folder '/run/x': it belongs to user 65534" or "...: its mode is
// 0755, not 0700". Nothing is changed. Use the returned form: it is the
// name that was checked.
common::Result<std::filesystem::path> check_private_dir(const std::filesystem::path& dir);

// `$XDG_RUNTIME_DIR`, in the normal form `check_private_dir` returns, when
// it is set to an absolute path that passes that check, as the
// base-directory rules require of it; otherwise the error says why it
// cannot be used ("XDG_RUNTIME_DIR is not set", or the refusal).
common::Result<std::filesystem::path> user_runtime_dir();

// A new, uniquely named folder (mode 0700) below the temporary folder, its
// name beginning with `prefix`. The caller removes it.
common::Result<std::filesystem::path> make_unique_temp_dir(std::string_view prefix);

}  // namespace platform
