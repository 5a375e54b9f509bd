#!/usr/bin/env python3
"""Runs a program on which the kernel answers a rename that may not replace (renameat2 with
RENAME_NOREPLACE) with EINVAL, as NFS, CIFS, eCryptfs and many FUSE mounts do:

    refuse_no_replace.py PROGRAM [ARG...]

The program is exec'd, so its process is this one, and what it starts keeps the filter."""
import ctypes
import os
import platform
import struct
import sys

# (audit architecture, seccomp, renameat2) for the machines the tests run on.
CALLS = {"x86_64": (0xC000003E, 317, 316), "aarch64": (0xC00000B7, 277, 276)}
PR_SET_NO_NEW_PRIVS = 38
SECCOMP_SET_MODE_FILTER = 1
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
EINVAL = 22
RENAME_NOREPLACE = 1
LD_ABS, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
ARCH, NR, FLAGS = 4, 0, 16 + 8 * 4  # offsets in struct seccomp_data: arch, nr, args[4]'s low half


class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def main():
    arch, seccomp, renameat2 = CALLS[platform.machine()]
    allow = 7
    code = [
        (LD_ABS, 0, 0, ARCH),
        (JEQ, 0, allow - 2, arch),
        (LD_ABS, 0, 0, NR),
        (JEQ, 0, allow - 4, renameat2),
        (LD_ABS, 0, 0, FLAGS),
        (JSET, 0, allow - 6, RENAME_NOREPLACE),
        (RET, 0, 0, SECCOMP_RET_ERRNO | EINVAL),
        (RET, 0, 0, SECCOMP_RET_ALLOW),
    ]
    packed = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *line) for line in code))
    program = Program(len(code), ctypes.cast(packed, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    if (libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 or
            libc.syscall(seccomp, SECCOMP_SET_MODE_FILTER, 0, ctypes.byref(program)) != 0):
        sys.exit(f"refuse_no_replace: no filter: {os.strerror(ctypes.get_errno())}")
    os.execv(sys.argv[1], sys.argv[1:])


if __name__ == "__main__":
    main()
