#!/usr/bin/env bash
# The README's first command on a fresh Debian machine, from a fresh clone: the packages such a machine
# lacks are hidden in a mount namespace of this run's own (each package's file, by which tools/setup knows
# it, covered by /dev/null, or its folder by an empty one), and apt-get is a stand-in that "installs" a package by uncovering its file
# again, so that nothing is downloaded and the machine is not changed. Checks that
#   - tools/setup finds exactly the hidden packages missing, and without it the build stops at configure;
#   - run by an unprivileged user, it prints the one apt-get line and fails, installing nothing;
#   - `tools/setup && cmake --workflow --preset demo` installs them with one apt-get call, builds every
#     program and renders the demo town.
#   tests/fresh_machine.sh SOURCE_DIR WORK_DIR PROGRAM,PROGRAM,...   (every program the demo must build)
# Exits 77 (skipped) where it cannot run: not root, no mount namespaces, no git checkout.
set -euo pipefail
source_dir=$1 work=$2 programs=$3

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root to make a mount namespace (unshare -m)"
unshare -m true 2>/dev/null || skip "this machine allows no mount namespace (unshare -m failed)"
command -v git >/dev/null || skip "needs git to clone the source"
git -C "$source_dir" rev-parse --git-dir >/dev/null 2>&1 || skip "$source_dir is not a git checkout"
command -v setpriv >/dev/null || skip "needs setpriv to run tools/setup as another user"

rm -rf "$work"
mkdir -p "$work"
git clone --quiet "$source_dir" "$work/clone"
# With the checkout's changes not yet committed, so that a developer's run tests what is in front of them.
changes=$(git -C "$source_dir" diff HEAD --binary)
if [[ -n $changes ]]; then
  git -C "$work/clone" apply --whitespace=nowarn <<<"$changes"
fi

# What the fresh machine has: CI's base packages. Everything else in the list is hidden.
fresh_machine="cmake g++ clang libgtest-dev libpng-dev zlib1g-dev git bsdutils util-linux e2fsprogs"

# The stand-in for apt-get: records each call and uncovers the files of the packages it installs.
mkdir -p "$work/bin"
cat >"$work/bin/apt-get" <<STUB
#!/usr/bin/env bash
echo "apt-get \$*" >>"$work/apt-get.log"
[[ \$1 == install ]] || exit 0
for package in "\$@"; do
  file=\$(awk -v p="\$package" '\$1 == p { print \$2 }' "$work/clone/tools/packages")
  for f in \$file; do umount "\$f" 2>/dev/null || umount "\${f%/*}" 2>/dev/null || true; done
done
STUB
chmod 755 "$work/bin/apt-get"

# The unprivileged user's copy of the set-up, where that user can reach it.
reachable=$(mktemp -d /tmp/dorvilek-setup-XXXXXX)
trap 'rm -rf "$reachable"' EXIT
cp "$work/clone/tools/setup" "$work/clone/tools/packages" "$reachable/"
chmod -R a+rX "$reachable"

export work reachable fresh_machine
unshare -m --propagation private bash -euo pipefail -c '
  cd "$work/clone"
  hidden=()
  while read -r package file group _; do
    [[ -z $package || $package == \#* ]] && continue
    [[ $group == build || $group == test ]] || continue
    [[ " $fresh_machine " == *" $package "* ]] && continue
    for f in $file; do
      [[ -f $f ]] || continue
      # A folder of the package its own is emptied; a file among others is covered.
      case ${f%/*} in
        /usr/bin | /usr/include | /usr/share/pkgconfig) mount --bind /dev/null "$f" ;;
        *) mount -t tmpfs none "${f%/*}" ;;
      esac
    done
    hidden+=("$package")
  done <tools/packages
  echo "hidden: ${hidden[*]}"

  missing=$(tools/setup --print | tr "\n" " ")
  if [[ $missing != "${hidden[*]} " ]]; then
    echo "FAILED: tools/setup --print gives \"$missing\", the hidden packages are \"${hidden[*]} \""
    exit 1
  fi

  # Without the set-up the build stops at configure: the hiding works.
  if cmake --preset default >"$work/before.log" 2>&1; then
    echo "FAILED: the build configured with the packages hidden"
    exit 1
  fi
  grep -q "Could NOT find" "$work/before.log" ||
    { echo "FAILED: the configure failed otherwise:"; tail -20 "$work/before.log"; exit 1; }

  if out=$(PATH=$work/bin:$PATH setpriv --reuid=65534 --regid=65534 --clear-groups "$reachable/setup" 2>&1); then
    echo "FAILED: tools/setup as an unprivileged user succeeded: $out"
    exit 1
  fi
  if ! grep -qxF "  apt-get install -y --reinstall ${hidden[*]}" <<<"$out"; then
    echo "FAILED: tools/setup as an unprivileged user does not print the apt-get line:"
    echo "$out"
    exit 1
  fi
  if [[ -e $work/apt-get.log ]]; then
    echo "FAILED: tools/setup as an unprivileged user ran apt-get"
    exit 1
  fi

  # The README'"'"'s first command, as written there.
  first=$(grep -m1 -o "^tools/setup && cmake --workflow --preset demo" README.md) ||
    { echo "FAILED: the README does not start with the demo command"; exit 1; }
  if ! PATH=$work/bin:$PATH bash -c "$first" >"$work/demo.log" 2>&1; then
    echo "FAILED: $first"
    tail -40 "$work/demo.log"
    exit 1
  fi
  installs=$(grep -c "^apt-get install" "$work/apt-get.log" || true)
  if [[ $installs != 1 ]] || ! grep -q "^apt-get install .*--reinstall ${hidden[*]}\$" "$work/apt-get.log"; then
    echo "FAILED: tools/setup called apt-get otherwise than once for the hidden packages:"
    cat "$work/apt-get.log"
    exit 1
  fi
  [[ -z $(tools/setup --print) ]] || { echo "FAILED: packages still missing after the set-up"; exit 1; }
'
for program in ${programs//,/ }; do
  [[ -x $work/clone/build/default/$program ]] || { echo "FAILED: the demo did not build $program"; exit 1; }
done
[[ -s $work/clone/build/default/demo/pic_map.bmp ]] || { echo "FAILED: the demo town was not rendered"; exit 1; }
echo "the demo workflow ran from a fresh clone with the set-up's packages hidden"
rm -rf "$work"
