#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
#
# The layers, lowest first. A file belongs to the longest folder of this list
# that holds it (src/storage/graph/state/x.cpp is in storage/graph); it may
# include headers of its own layer and of those listed before it. Where a
# lower layer needs something of a higher one, it declares an interface that
# the higher one implements.
#
# Usage: scripts/check-layers.sh [source-root]   (default: src beside this script)
set -euo pipefail

layers=(
  util
  core
  storage/file
  storage/pager
  storage/chains
  storage/btree
  storage/wal
  storage/graph
  storage/bulk
  storage/compaction
  storage
  vector
  index
  query
  cypher
  database
  api
  shell
)

root="${1:-$(dirname "$0")/../src}"
if [ ! -d "$root" ]; then
  echo "check-layers: no source folder at $root" >&2
  exit 2
fi

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

# Sets REPLY to the layer of a path under the source root, or to nothing
# for a path outside every layer (generated parser headers, public headers).
declare -A layer_cache
layer_of() {
  if [ -n "${layer_cache[$1]+set}" ]; then REPLY="${layer_cache[$1]}"; return; fi
  local dir="${1%/*}" best="" layer
  [ "$dir" = "$1" ] && dir=""
  for layer in "${layers[@]}"; do
    if [ "$dir" = "$layer" ] || [[ "$dir" == "$layer"/* ]]; then
      [ ${#layer} -gt ${#best} ] && best="$layer"
    fi
  done
  layer_cache[$1]="$best"
  REPLY="$best"
}

violations=0
while IFS= read -r line; do
  file="${line%%:*}"
  rest="${line#*:}"
  lineno="${rest%%:*}"
  target="${rest#*\"}"
  target="${target%%\"*}"
  rel="${file#"$root"/}"
  layer_of "$rel"; from="$REPLY"
  layer_of "$target"; to="$REPLY"
  [ -n "$from" ] && [ -n "$to" ] || continue
  if [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
    echo "src/$rel:$lineno: includes \"$target\": $from must not include $to, a layer above it"
    violations=$((violations + 1))
  fi
done < <(grep -rnE --include='*.hpp' --include='*.cpp' --include='*.h' '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$root" | sort)

if [ "$violations" -gt 0 ]; then
  echo "check-layers: $violations include(s) run upward; the order is: ${layers[*]}" >&2
  exit 1
fi
echo "check-layers: every include runs downward"
