#!/bin/sh
# Renders the manual page with every groff warning enabled; any output fails.
page=$1
if ! command -v groff >/dev/null 2>&1; then
  if [ -n "$CI" ]; then echo "groff is missing under CI"; exit 1; fi
  echo "groff is not installed"; exit 77
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
# Every section users look for is there.
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q "^\.SH \"\{0,1\}$section\"\{0,1\}\$" "$page" || { echo "missing section $section"; exit 1; }
done
grep -q 'xwud' "$page" && grep -q '^\.BR xwd (1)' "$page" || { echo "SEE ALSO lacks xwud(1) or xwd(1)"; exit 1; }
