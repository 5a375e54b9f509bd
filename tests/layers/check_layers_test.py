#!/usr/bin/env python3
"""The layers check on small trees: each case writes one file with one include into a tree of
its own and checks it, expecting it to pass or to fail naming the file, the line and the rule.
The script itself is run on one good and one wrong tree, for its exit status."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_layers.py")
sys.path.insert(0, str(CHECK.parent))
import check_layers  # noqa: E402

# (including file, include as written, a part of the rule it breaks, or None when allowed)
CASES = [
    ("support/url.cpp", "support/result.h", None),
    ("support/url.cpp", "shell/shell.h", "support includes only support"),
    ("support/url.cpp", "app/app.h", "support includes only support"),
    ("shell/shell.h", "support/url.h", None),
    ("shell/shell.h", "shell/shell_inl.h", None),
    ("shell/shell.h", "config/app_context.h", "the Shell contract includes only"),
    ("shell/shell.h", "shell/common/access.h", "the Shell contract includes only"),
    ("shell/app_config.h", "app/app.h", "the Shell contract includes only"),
    ("shell/common/access.cpp", "shell/shell.h", None),
    ("shell/common/access.cpp", "config/app_context.h", "a shell includes nothing of the program"),
    ("shell/common/assets.cpp", "shell/gtk/gtk_shell.h", "no shell's own folder"),
    ("shell/headless/headless_shell.cpp", "shell/common/access.h", None),
    ("shell/headless/headless_shell.cpp", "state/app_state.h", "a shell includes nothing of the program"),
    ("shell/gtk/gtk_shell.cpp", "main/startup.h", "a shell includes nothing of the program"),
    ("shell/gtk/gtk_shell.cpp", "shell/headless/headless_shell.h", "no other shell's folder"),
    ("shell/gtk/tray.cpp", "gtk_components.h", None),
    ("config/app_context.cpp", "support/url_pattern.h", None),
    ("config/app_context.cpp", "config/build_values.h", None),
    ("config/app_context.cpp", "shell/common/access.h", "config includes only"),
    ("config/app_context.cpp", "app/app.h", "config includes only"),
    ("app/app.h", "shell/app_config.h", None),
    ("app/app.h", "config/app_context.h", None),
    ("app/app.h", "tray/tray.h", "app includes only"),
    ("app/task_runtime.cpp", "main/setup.h", "app includes only"),
    ("tray/tray.cpp", "state/app_state.h", None),
    ("tray/tray.cpp", "app/app.h", None),
    ("notify/notify.cpp", "main/startup.h", "nothing below src/main includes src/main"),
    ("notify/notify.cpp", "../main/startup.h", "nothing below src/main includes src/main"),
    ("main_window/main_window.cpp", "shell/common/access.h", "features never include a shell"),
    ("bar/bar.cpp", "shell/gtk/gtk_shell.h", "features never include a shell"),
    ("main/router.cpp", "notify/notify.h", None),
    ("main/setup.cpp", "shell/headless/headless_shell.h", "only the executable's shell-picking"),
    ("main/main.cpp", "shell/gtk/gtk_shell.h", "only the executable's shell-picking"),
    ("main/platform_shell_gtk.cpp", "shell/gtk/gtk_shell.h", None),
    ("main/platform_shell_gtk.cpp", "shell/common/http.h", "only the executable's shell-picking"),
    ("main/platform_shell_win.cpp", "shell/gtk/gtk_shell.h", "only the executable's shell-picking"),
    ("bar/bar.cpp", "shell/extra.h", "in no layer"),
    ("loose.cpp", "support/url.h", "in no layer"),
]


def write_tree(scratch, including, written):
    src = pathlib.Path(scratch) / "src"
    file = src / including
    file.parent.mkdir(parents=True, exist_ok=True)
    file.write_text(f'// a case\n#include <string>\n#include "{written}"\n')
    return src, file


def run_case(including, written, rule):
    with tempfile.TemporaryDirectory() as scratch:
        src, file = write_tree(scratch, including, written)
        problems = "\n".join(check_layers.check(src))
        if rule is None:
            return f"refused an allowed include: {problems}" if problems else None
        if rule not in problems:
            return f"does not name the rule \"{rule}\": {problems!r}"
        if including != "loose.cpp" and f"{file}:3:" not in problems:
            return f"does not name {file}:3: {problems!r}"
        return None


def exit_status(including, written):
    with tempfile.TemporaryDirectory() as scratch:
        src, _ = write_tree(scratch, including, written)
        return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True).returncode


def main():
    failures = 0
    for including, written, rule in CASES:
        problem = run_case(including, written, rule)
        if problem:
            failures += 1
            print(f"FAIL {including} includes \"{written}\": {problem}")
    statuses = [("bar/bar.cpp", "app/app.h", 0), ("bar/bar.cpp", "main/setup.h", 1)]
    for including, written, expected in statuses:
        status = exit_status(including, written)
        if status != expected:
            failures += 1
            print(f"FAIL exit status {status}, not {expected}, for {including} including {written}")
    total = len(CASES) + len(statuses)
    print(f"{total - failures} of {total} cases as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
