#!/bin/sh
# Stand-in for the private Python: the system python3, with "-m pip" answered by the
# stand-in package installer next to it. Interpreter flags before "-m" are kept.
case "$0" in
  */*) bin="${0%/*}" ;;
  *) bin=. ;;
esac
here="$(cd "$bin/.." && pwd)"
# The interpreter itself where the system has one, not a version manager's shim in front of
# it: a private Python starts as one program.
py=/usr/bin/python3
[ -x "$py" ] || py=python3
flags=""
while [ $# -gt 0 ]; do
  case "$1" in
    -m)
      if [ "$2" = pip ]; then
        shift 2
        exec "$py" $flags "$here/lib/pip_standin.py" "$@"
      fi
      break ;;
    -*) flags="$flags $1"; shift ;;
    *) break ;;
  esac
done
# A private Python's site holds only what the node installed: this machine's site hooks (.pth
# files of its own packages) are left out.
exec "$py" -S $flags "$@"
