"""What /proc tells of a running program's processes: its tree, their names, start times and
memory. Shared by the end-to-end tests and the measuring scripts."""

import os


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the process's name, its state first ([] once it is
    gone): field N of proc(5) is at N - 3."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return []


def state_and_parent(pid):
    """The process's state letter and its parent's id; None once it is gone."""
    fields = stat_fields(pid)
    return (fields[0], int(fields[1])) if len(fields) > 1 else None


def threads(pid):
    """The names of a process's threads by thread id (none once it is gone)."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return {}
    names = {}
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                names[task] = f.read().strip()
        except OSError:
            continue
    return names


def process_tree(root):
    """The process and every process below it, as a set of ids."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        known = state_and_parent(entry)
        if known is not None:
            parents[int(entry)] = known[1]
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
    fields = stat_fields(pid)
    return int(fields[19]) if len(fields) > 19 else 0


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
