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

# --Werror makes every place that would change an error, so the exit code
# tells; the places themselves are printed for the first few files only, to
# keep a CI log readable when many files differ. One run of the formatter
# takes a batch of files: starting it costs more than checking a file, and
# one start per file took minutes on a loaded machine. A batch that fails is
# checked again file by file, which names the files that differ.
shown=0
differ=()
batch=100
for ((i = 0; i < ${#files[@]}; i += batch)); do
  part=("${files[@]:i:batch}")
  if "$formatter" --style=file --dry-run --Werror "${part[@]}" >/dev/null 2>&1; then
    continue
  fi
  for f in "${part[@]}"; do
    if ! out=$("$formatter" --style=file --dry-run --Werror "$f" 2>&1); then
      differ+=("$f")
      if ((shown < 3)); then
        printf '%s\n' "$out" | head -n 12
        shown=$((shown + 1))
      fi
    fi
  done
done
if ((${#differ[@]} == 0)); then
  echo "check_format: ${#files[@]} files formatted"
  exit 0
fi
echo "check_format: ${#differ[@]} of ${#files[@]} files differ from .clang-format (fix with $formatter -i FILE):" >&2
printf '  %s\n' "${differ[@]}" >&2
exit 1
