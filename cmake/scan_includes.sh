#!/bin/sh
# scan_includes.sh OUT TARGET_NAME ROOT ROOTS AWK COMPILER [FLAGS...] SOURCE
#
# The includes one translation unit really makes, as the compiler's preprocessor makes them: it
# runs with -E -dI, which writes every #include directive it meets (macros expanded, continued
# lines joined, comments gone, also one of a header already read) beside the line markers that
# name the file holding it. OUT keeps the directives of files under ROOT or ROOTS (the include
# roots), one line each, "<file as the compiler found it>|<directive>"; cmake/check_layering.cmake
# reads them. When the preprocessor stops on an error, OUT also holds "!|<source>|<first error>"
# (the directive it stopped at is listed) and the scan runs again in the next build. The
# preprocessor writes OUT.d (TARGET_NAME: OUT as the build names it), so the build scans again
# when the source or any header it read changes. A shell script, not a CMake one: it runs for every
# translation unit, and starting CMake would cost more than the awk that reads the output.
set -u
out=$1 name=$2 root=$3 roots=$4 awk=$5
shift 5
for source do :; done
rm -f "$out.d" "$out.failed"
{
  "$@" -E -dI -MD -MF "$out.d" -MT "$name" 2>"$out.err" || {
    : >"$out.failed"
    echo "!|$source|$(sed -n '/error/{p;q;}' "$out.err")"
  }
} | "$awk" -v root="$root/" -v roots="$roots/" '
  /^!\|/ { print; next }
  /^# [0-9]+ "/ {
    f = $0; sub(/^# [0-9]+ "/, "", f); sub(/"[^"]*$/, "", f)
    keep = index(f, root) == 1 || index(f, roots) == 1
    next
  }
  keep && /^[ \t]*#[ \t]*include/ { sub(/^[ \t]*/, ""); print f "|" $0 }
' >"$out.new" || exit 1
if [ -e "$out.failed" ]; then
  # A dependency that never exists: the scan runs again in every build until it succeeds.
  printf '%s: %s %s.again\n' "$name" "$source" "$out" >"$out.d"
fi
rm -f "$out.err" "$out.failed"
mv "$out.new" "$out"
