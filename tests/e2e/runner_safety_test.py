"""Site names full of shell syntax: each request runs its own site's file and
nothing else, and no command hidden in a name ever runs.

All sites share one working directory, next to plain decoys that a name
split, expanded or globbed by a shell would reach instead.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
from runner_test import RunnerCase, make_site  # noqa: E402

# What an injection would do: create this file in the service's directory.
CANARY = "canary"
INJECT = f"touch {CANARY}"

HOSTILE_NAMES = [
    "two words",
    "tab\tinside",
    "it's",
    "'",
    "''",
    "'\\''",
    '"double"',
    "\\",
    "back\\slash",
    "trailing\\",
    f"a;{INJECT}",
    f"a && {INJECT}",
    f"a || {INJECT}",
    f"a | {INJECT}",
    f"a & {INJECT}",
    f"$({INJECT})",
    f"`{INJECT}`",
    f"';{INJECT};'",
    f"'$({INJECT})'",
    f"\"$({INJECT})\"",
    f"'\"`{INJECT}`\"'",
    f"\\';{INJECT};\\'",
    f"({INJECT})",
    f"{{ {INJECT}; }}",
    f"a>{CANARY}",
    f"a >> {CANARY}",
    f"a<{CANARY}",
    "$HOME",
    "${PATH}",
    "$$",
    "$0",
    "*",
    "?",
    "[ab]",
    "{a,b}",
    "#hash",
    "a #b",
    "-rf",
    "--help",
    "~root",
    "!!",
    "a=b",
    "%s%n",
    "\u00fcn\u00efc\u00f6d\u00e9 \u2603",
    # Not text at all: the name reaches the file system as these bytes.
    b"\xff\xfe $(" + INJECT.encode() + b")",
]
DECOYS = ["a", "b", "HOME", "root"]


class HostileNameTest(RunnerCase):
    def tree(self, root):
        return sorted(os.path.join(directory, name)
                      for directory, subdirectories, files in os.walk(root.encode())
                      for name in subdirectories + files)

    def test_each_name_runs_its_own_file_and_nothing_else(self):
        service = self.start_service()
        for name in DECOYS:
            make_site(service.workdir, name, f"echo decoy {name}\n")
        paths = {}
        for number, name in enumerate(HOSTILE_NAMES):
            paths[name] = make_site(service.workdir, name, f"echo ran {number}\n", mode=0o644)
        before = self.tree(service.workdir)

        for number, name in enumerate(HOSTILE_NAMES):
            with self.subTest(name=name):
                self.assertEqual(self.run_site(service, name), b"ran %d\n" % number)
                # chmod, too, reached this very file.
                self.assertEqual(os.stat(paths[name]).st_mode & 0o7777, 0o755)
                self.assertFalse(os.path.lexists(os.path.join(service.workdir, CANARY)))

        self.assertEqual(self.tree(service.workdir), before)
        self.assertNotIn(b"decoy", service.log())


if __name__ == "__main__":
    harness.main()
