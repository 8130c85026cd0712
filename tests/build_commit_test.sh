#!/bin/sh
# The commit --version names, as build_commit.cmake takes it at each build: the tree's HEAD, "-dirty"
# once a tracked file changes (not when one is only touched), "unknown" outside git; and the source it
# writes is left alone, its time included, while its text stays the same (no needless rebuild).
# Usage: build_commit_test.sh CMAKE GIT SCRIPT
set -eu
cmake=$1 git=$2 script=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
out=$dir/build_commit.cpp
stamp() { "$cmake" -DSOURCE_DIR="$dir/tree" -DGIT_EXECUTABLE="$git" -DOUTPUT="$out" -P "$script"; }
expect() {  # the commit the source names, and why
    got=$(sed -n 's/^const char build_commit\[\] = "\(.*\)";$/\1/p' "$out")
    [ "$got" = "$1" ] || { echo "FAIL: $2: \"$got\", not \"$1\""; exit 1; }
}
mkdir "$dir/tree"
stamp
expect unknown "a tree outside git"
cd "$dir/tree"
"$git" init -q .
"$git" -c user.name=t -c user.email=t@t commit -q --allow-empty -m empty
echo a > tracked
"$git" add tracked
"$git" -c user.name=t -c user.email=t@t commit -q -m first
first=$("$git" rev-parse --short=12 HEAD)
stamp
expect "$first" "a clean tree"
touch -d @1000000000 "$out"  # an old time, which a rewrite would replace
touch tracked
stamp
expect "$first" "a file touched, its content the same"
[ "$(stat -c %Y "$out")" = 1000000000 ] || { echo "FAIL: the unchanged source was rewritten"; exit 1; }
echo b > tracked
stamp
expect "$first-dirty" "a tracked file changed"
"$git" -c user.name=t -c user.email=t@t commit -q -am second
stamp
expect "$("$git" rev-parse --short=12 HEAD)" "a new commit, after the build of the old one"
echo ok
