#!/usr/bin/env bash
# Runs a program as a user would: in a fresh working directory holding an
# empty Output folder, with no standard input. Keeps its console, its standard
# error and its exit status beside the Output folder.
set -u
bin=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir/Output"
cd "$dir" || exit 1
"$bin" >console.txt 2>stderr.txt </dev/null
echo $? >status.txt
exit 0
