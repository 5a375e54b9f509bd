"""What /proc tells of a running program's processes: its tree, their names, start times and
memory. Shared by the end-to-end tests and the measuring scripts."""

import os


def process_tree(root):
    """The process and every process below it, as a set of ids."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    tree = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    return tree


def comm(pid):
    """The process's name, as the kernel shortens it."""
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def started_at(pid):
    """When the process started, in clock ticks since boot (0 once it is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, IndexError, ValueError):
        return 0


def rollup(pid):
    """The smaps_rollup fields of one process, in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2] == "kB":
                    fields[parts[0].rstrip(":")] = int(parts[1])
    except OSError:
        pass
    return fields


def own_kib(fields):
    """The part of a process's PSS that is its own (anonymous and shared memory, not the files it
    maps, whose PSS depends on what else maps them), from rollup's fields, in KiB."""
    return fields.get("Pss_Anon", 0) + fields.get("Pss_Shmem", 0)
