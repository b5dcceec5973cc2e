#!/usr/bin/env bash
# Fails when a tracked C++ file differs from what clang-format 14 makes of it
# with the committed .clang-format; prints the places that differ.
#
#   scripts/check_format.sh            every tracked .cpp and .hpp file
#   scripts/check_format.sh FILE...    only the files named
#
# To fix a file, run clang-format-14 -i on it.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

formatter=${CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1; then
      formatter=$candidate
      break
    fi
  done
fi
if [ -z "$formatter" ]; then
  echo "check_format: clang-format 14 not found (scripts/setup.sh installs it)" >&2
  exit 2
fi
if ! "$formatter" --version | grep -q 'version 14\.'; then
  echo "check_format: $formatter is not clang-format 14: $("$formatter" --version)" >&2
  exit 2
fi

if (($#)); then
  files=("$@")
else
  cd "$root" || exit 2
  mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
fi
if ((${#files[@]} == 0)); then
  echo "check_format: no files to check"
  exit 0
fi

# One clang-format process per batch of files; --Werror turns every place
# that would change into an error, so the exit code tells.
if printf '%s\0' "${files[@]}" | xargs -0 -n 50 "$formatter" --style=file --dry-run --Werror; then
  echo "check_format: ${#files[@]} files formatted"
  exit 0
fi
echo "check_format: files above differ from .clang-format (fix with $formatter -i FILE)" >&2
exit 1
