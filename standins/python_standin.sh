#!/bin/sh
# Stand-in for the private Python: the system python3, with "-m pip" answered by the
# stand-in package installer next to it. Interpreter flags before "-m" are kept.
here="$(cd "$(dirname "$0")/.." && pwd)"
flags=""
while [ $# -gt 0 ]; do
  case "$1" in
    -m)
      if [ "$2" = pip ]; then
        shift 2
        exec python3 $flags "$here/lib/pip_standin.py" "$@"
      fi
      break ;;
    -*) flags="$flags $1"; shift ;;
    *) break ;;
  esac
done
# A private Python's site holds only what the node installed: this machine's site hooks (.pth
# files of its own packages) are left out.
exec python3 -S $flags "$@"
