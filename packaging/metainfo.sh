#!/bin/sh
# Writes the AppStream metadata: the template with its @RELEASES@ line
# replaced by one <release> per changelog entry, newest first, dated as the
# entry is (in UTC) and described by the entry's items.
#   metainfo.sh CHANGELOG TEMPLATE OUTPUT
set -eu
changelog=$1 template=$2 output=$3
releases=$(mktemp)
trap 'rm -f "$releases"' EXIT
awk '
  function xml(text) {
    gsub(/&/, "\\&amp;", text); gsub(/</, "\\&lt;", text); gsub(/>/, "\\&gt;", text)
    return text
  }
  function end_item() {
    if (item != "") items = items "          <li>" xml(item) "</li>\n"
    item = ""
  }
  /^[^ \t]/ { match($0, /\([^)]*\)/); version = substr($0, RSTART + 1, RLENGTH - 2); items = ""; item = ""; next }
  /^  \* / { end_item(); item = substr($0, 5); next }
  /^    +[^ ]/ { sub(/^ +/, ""); item = item " " $0; next }
  /^ -- / {
    end_item()
    stamp = $0; sub(/^.*>  /, "", stamp)
    command = "date -u -d \"" stamp "\" +%F"
    day = ""; command | getline day; close(command)
    if (day == "") { print "no date in: " $0 > "/dev/stderr"; exit 1 }
    printf "    <release version=\"%s\" date=\"%s\">\n      <description>\n        <ul>\n%s        </ul>\n      </description>\n    </release>\n", xml(version), day, items
  }
' "$changelog" >"$releases"
[ -s "$releases" ] || { echo "no release in $changelog" >&2; exit 1; }
sed -e "/^@RELEASES@\$/{r $releases" -e 'd}' "$template" >"$output.tmp"
mv "$output.tmp" "$output"
