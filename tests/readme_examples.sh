#!/usr/bin/env bash
# Runs the shell examples of the README's sections on running the programs, as a reader would right after
# `cmake --workflow --preset demo`: in a folder laid out as a checkout is, build/default/ holding the
# programs just built and build/default/demo the demo town with its pic_map.bmp.
#   tests/readme_examples.sh README.md BINDIR WORKDIR
# Each ```sh block of those sections carries a comment line before it:
#   <!-- example -->                    run from the checkout's top folder
#   <!-- example: runs in DIR -->       run in DIR below it
#   <!-- not run: REASON -->            left out (a placeholder, an install, a long run)
# A block with neither fails the test, so that a new example is either run or left out knowingly.
set -euo pipefail
readme=$(realpath "$1") bindir=$(realpath "$2") work=$3

rm -rf "$work"
mkdir -p "$work/build/default"
for program in "$bindir"/dorvilek "$bindir"/dorvilek-*; do
  [[ -f $program && -x $program ]] && ln -s "$program" "$work/build/default/"
done
"$bindir/dorvilek-demo" "$work/build/default/demo" >/dev/null
(cd "$work/build/default/demo" && "$bindir/dorvilek" town.map town.dat town.pal >/dev/null)

# The sections on running the programs: from the first one to the file formats.
first='^## Running it on your own files'
last='^## File formats'
in_sections=0 marker='' block='' in_block=0 line_number=0 block_line=0
examples=0 failures=0
run_block() {
  local dir=$1 text=$2 at=$3
  local out
  examples=$((examples + 1))
  if ! out=$(cd "$work/$dir" && bash -euo pipefail -c "$text" 2>&1); then
    echo "README.md:$at: the example in $dir failed:"
    echo "$text" | sed 's/^/    /'
    echo "  its output:"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}
while IFS= read -r line || [[ -n $line ]]; do
  line_number=$((line_number + 1))
  if ((in_block)); then
    if [[ $line == '```' ]]; then
      in_block=0
      case $marker in
        example) run_block . "$block" "$block_line" ;;
        example:*) run_block "${marker#example: runs in }" "$block" "$block_line" ;;
      esac
      marker=''
    else
      block+="$line"$'\n'
    fi
    continue
  fi
  [[ $line =~ $first ]] && in_sections=1
  [[ $line =~ $last ]] && in_sections=0
  if [[ $line =~ ^\<!--\ (example|example:\ runs\ in\ [^ ]+|not\ run:.*)\ --\>$ ]]; then
    marker=${BASH_REMATCH[1]}
    continue
  fi
  if [[ $line == '```sh' ]]; then
    in_block=1 block='' block_line=$line_number
    if ((in_sections)) && [[ -z $marker ]]; then
      echo "README.md:$line_number: a shell example with no <!-- example --> or <!-- not run: ... --> line before it"
      failures=$((failures + 1))
    fi
    ((in_sections)) || marker=''
    continue
  fi
  [[ -n $line ]] && marker=''
done <"$readme"

echo "$examples examples run, $failures failed"
((examples > 0 && failures == 0))
