#!/bin/sh
# Compiler launcher: runs the compile through ccache ("$1"), after removing
# the precompiled header a header compile is about to replace. Left in place,
# the old one is what the preprocessor reports instead of the header's text,
# so ccache's key would name the old header rather than the new one and could
# hand back a header built from other sources (another checkout, another
# branch) that had the same old one.
ccache=$1
shift
header=no
out=
prev=
for arg in "$@"; do
    case $prev in
        -o) out=$arg ;;
        -x) [ "$arg" = c++-header ] && header=yes ;;
    esac
    prev=$arg
done
if [ "$header" = yes ] && [ -n "$out" ]; then
    rm -f "$out"
fi
exec "$ccache" "$@"
