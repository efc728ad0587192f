#!/usr/bin/env python3
"""Runs a command where pidfd_open fails with ENOSYS, as on a kernel or a
sandbox without it, for the VPN's end-to-end tests (failure injection).
    no_pidfd.py <program> [args...]     (run as root)
A seccomp filter, which the command and everything it starts inherit. It is
installed without no_new_privs, which root may do, so that pkexec still
gains its rights.
"""
import ctypes
import os
import struct
import sys

PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
ENOSYS = 38
# pidfd_open has the same number in every architecture's table.
NR_PIDFD_OPEN = 434

LOAD_NR = 0x20  # BPF_LD | BPF_W | BPF_ABS, offset 0: seccomp_data.nr
JUMP_IF_EQUAL = 0x15  # BPF_JMP | BPF_JEQ | BPF_K
RETURN = 0x06  # BPF_RET | BPF_K


def instruction(code, jt, jf, k):
    return struct.pack("HBBI", code, jt, jf, k)


def main():
    program = b"".join([
        instruction(LOAD_NR, 0, 0, 0),
        instruction(JUMP_IF_EQUAL, 0, 1, NR_PIDFD_OPEN),
        instruction(RETURN, 0, 0, SECCOMP_RET_ERRNO | ENOSYS),
        instruction(RETURN, 0, 0, SECCOMP_RET_ALLOW),
    ])
    filters = ctypes.create_string_buffer(program, len(program))
    fprog = struct.pack("HxxxxxxP", len(program) // 8, ctypes.addressof(filters))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.c_char_p(fprog), 0, 0) != 0:
        sys.exit("seccomp: %s" % os.strerror(ctypes.get_errno()))
    os.execvp(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
