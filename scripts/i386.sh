#!/usr/bin/env bash
# Whether this machine executes 32-bit x86 programs, and the emulator that
# runs them where it does not.
#
#   scripts/i386.sh native      exit 0 when 32-bit programs run natively
#   scripts/i386.sh emulate     register qemu-i386 for every 32-bit program
#                               (binfmt_misc, root only); exit 0 when they run
#   scripts/i386.sh unemulate   remove that registration again
#
# Some kernels refuse every 32-bit x86 program ("Exec format error"). There
# the 32-bit suite runs under Debian's qemu-i386, registered through
# binfmt_misc so that the programs the tests start (the velreg tool, for
# one) run under it too. Wine cannot: it does not start under the emulator.
#
# VELREG_EMULATE_32BIT=1 makes `native` answer no on any machine, so the
# emulated path (and its timing) can be tried where 32-bit programs run.
set -euo pipefail
cd "$(dirname "$0")/.."

binfmt=/proc/sys/fs/binfmt_misc
entry=$binfmt/velreg-i386
# An ELF file for 32-bit x86 (class 1, little-endian, type executable or
# shared object, machine 3); the mask leaves out the ABI fields.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# Builds a program that does nothing and runs it. With our registration in
# place it is switched off for the try, so the answer is the kernel's own.
runs_natively() {
  [ "${VELREG_EMULATE_32BIT:-0}" = 1 ] && return 1
  local dir rc=0
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  echo 'int main(void) { return 0; }' >"$dir/p.c"
  gcc -m32 -o "$dir/p" "$dir/p.c" 2>/dev/null || { echo "i386: gcc -m32 cannot build (g++-multilib missing?)" >&2; return 1; }
  if [ -e "$entry" ]; then
    echo 0 >"$entry"
    "$dir/p" 2>/dev/null || rc=1
    echo 1 >"$entry"
  else
    "$dir/p" 2>/dev/null || rc=1
  fi
  return $rc
}

case "${1:-}" in
  native)
    runs_natively
    ;;
  emulate)
    qemu=$(command -v qemu-i386) || { echo "i386: qemu-i386 is not installed" >&2; exit 1; }
    [ "$(id -u)" -eq 0 ] || { echo "i386: registering an emulator needs root" >&2; exit 1; }
    [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null ||
      { echo "i386: binfmt_misc cannot be mounted" >&2; exit 1; }
    [ -e "$entry" ] || echo ":velreg-i386:M::$magic:$mask:$qemu:F" >"$binfmt/register"
    dir=$(mktemp -d)
    echo 'int main(void) { return 0; }' >"$dir/p.c"
    gcc -m32 -o "$dir/p" "$dir/p.c" && "$dir/p"
    rc=$?
    rm -rf "$dir"
    exit $rc
    ;;
  unemulate)
    [ ! -e "$entry" ] || echo -1 >"$entry"
    ;;
  *)
    echo "usage: scripts/i386.sh native|emulate|unemulate" >&2
    exit 64
    ;;
esac
