#!/usr/bin/env bash
# The folders are the libraries, in one order from the ground up:
#   platform <- base <- epos, host <- service <- app
# A folder may include only from folders below it (epos and host stand side
# by side and use neither each other). Exits 1 naming every upward include.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A rank=([platform]=0 [base]=1 [epos]=2 [host]=2 [service]=3 [app]=4)
status=0
for folder in "${!rank[@]}"; do
  while IFS= read -r hit; do
    [ -n "$hit" ] || continue
    target=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$hit")
    [ -n "${rank[$target]:-}" ] || continue
    if [ "$target" != "$folder" ] && [ "${rank[$target]}" -ge "${rank[$folder]}" ]; then
      echo "check-layout: $folder includes from $target: $hit" >&2
      status=1
    fi
  done < <(grep -rnE '^\s*#\s*include "[a-z_]+/' "$folder" || true)
done
[ "$status" -eq 0 ] && echo "check-layout: no folder includes from one above it"
exit "$status"
