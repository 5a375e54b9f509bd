#!/usr/bin/env python3
"""Checks that the includes under src/ run downward only.

Usage: check_layers.py SRC_DIR

Every `#include "..."` of every source under SRC_DIR is placed in a layer, as is the file that
includes it; a wrong include is reported as `file:line: include "x": rule` and makes the exit
status 1. Layers, bottom up:

  support          src/support
  contract         src/shell/shell.h, shell_inl.h, app_config.h
  shell common     src/shell/common
  shell <name>     src/shell/<name> (headless, gtk, ...)
  config           src/config
  app              src/app
  feature          every other folder of src/ but main (state, bar, outbox, tray, ...)
  main             src/main; its platform_shell_<name>.cpp makes the shell <name>

A folder of src/ that is none of these is reported too, so that a new folder is given a place.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCES = {".h", ".hpp", ".inl", ".c", ".cc", ".cpp"}
CONTRACT = {"shell/shell.h", "shell/shell_inl.h", "shell/app_config.h"}
PLATFORM_SHELL = re.compile(r"^main/platform_shell_([a-z0-9_]+)\.cpp$")


def layer_of(path):
    """The layer of a path relative to src/: (kind, name), or None when it has no place."""
    parts = path.split("/")
    if len(parts) < 2:
        return None
    top = parts[0]
    if top == "support":
        return ("support", None)
    if top == "shell":
        if path in CONTRACT:
            return ("contract", None)
        if len(parts) < 3:
            return None
        if parts[1] == "common":
            return ("shell common", None)
        return ("shell", parts[1])
    if top in ("config", "app", "main"):
        return (top, None)
    return ("feature", top)


# What each layer may include, with the rule a wrong include breaks.
def rule_broken(includer, path, included):
    kind, name = includer
    target, target_name = included
    below_app = {"support", "contract", "config", "app"}
    if kind == "support":
        if target != "support":
            return "support includes only support"
    elif kind == "contract":
        if target not in ("support", "contract"):
            return "the Shell contract includes only support and the contract"
    elif kind in ("shell common", "shell"):
        if target not in ("support", "contract", "shell common", "shell"):
            return "a shell includes nothing of the program"
        if kind == "shell common" and target == "shell":
            return "the shells' shared code includes no shell's own folder"
        if kind == "shell" and target == "shell" and target_name != name:
            return "a shell includes no other shell's folder"
    elif kind == "config":
        if target not in ("support", "contract", "config"):
            return "config includes only support, the Shell contract and config"
    elif kind == "app":
        if target not in below_app:
            return "app includes only support, the Shell contract, config and app"
    elif kind == "feature":
        if target == "main":
            return "nothing below src/main includes src/main"
        if target in ("shell common", "shell"):
            return "features never include a shell's own folder"
    elif kind == "main":
        if target in ("shell common", "shell"):
            picker = PLATFORM_SHELL.match(path)
            if target == "shell" and picker and picker.group(1) == target_name:
                return None
            return ("only the executable's shell-picking file (main/platform_shell_<name>.cpp) "
                    "includes a shell")
    return None


def check(src):
    problems = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in SOURCES or not file.is_file():
            continue
        path = file.relative_to(src).as_posix()
        includer = layer_of(path)
        if includer is None:
            problems.append(f"{file}: in no layer (add its folder to the layers)")
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            written = match.group(1)
            # A path with a folder is written from src/ (the include root); a bare name or a
            # "../" path is next to the including file.
            if "/" in written and not written.startswith("."):
                target = written
            else:
                resolved = (file.parent / written).resolve()
                try:
                    target = resolved.relative_to(src.resolve()).as_posix()
                except ValueError:
                    problems.append(f"{file}:{number}: include \"{written}\": outside src/")
                    continue
            included = layer_of(target)
            if included is None:
                problems.append(f"{file}:{number}: include \"{written}\": in no layer")
                continue
            rule = rule_broken(includer, path, included)
            if rule:
                problems.append(f"{file}:{number}: include \"{written}\": {rule}")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    src = pathlib.Path(sys.argv[1])
    if not src.is_dir():
        print(f"{src}: not a folder", file=sys.stderr)
        return 2
    problems = check(src)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) break the layers", file=sys.stderr)
        return 1
    print(f"the includes under {src} follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
