#!/usr/bin/env bash
# Every text the dialog marks for translation has a translation in every catalogue:
#   check_catalogues.sh <source>... -- <catalogue.po>...
set -euo pipefail
sources=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do sources+=("$1"); shift; done
shift
template=$(mktemp --suffix=.pot)
trap 'rm -f "$template"' EXIT
xgettext --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --keyword=C_:1c,2 \
  --output="$template" "${sources[@]}"
status=0
for catalogue in "$@"; do
  # An empty or fuzzy translation counts as none.
  msgcmp "$catalogue" "$template" || status=1
done
exit $status
