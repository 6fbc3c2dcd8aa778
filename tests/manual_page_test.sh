#!/usr/bin/env bash
# The manual page, as built: man and groff render it without a warning (as
# lintian checks it), and it has the sections a reader looks for.
#   manual_page_test.sh PAGE
set -euo pipefail
page=$1
[ -s "$page" ] || { echo "no manual page at $page (build the target package_files)" >&2; exit 1; }
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man warns:" >&2
  echo "$warnings" >&2
  exit 1
fi
text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
for section in NAME SYNOPSIS DESCRIPTION OPTIONS FILES ENVIRONMENT SIGNALS "EXIT STATUS" "THE NODE" "SEE ALSO"; do
  grep -qx "$section" <<<"$text" || { echo "no section $section" >&2; exit 1; }
done
echo "manual page: ok"
