#!/usr/bin/env python3
"""The check for early-exiting readers at the end of a pipe: what it finds in
a script that sets pipefail, and what it must leave alone."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import early_readers  # noqa: E402

HEAD = "#!/usr/bin/env bash\nset -euo pipefail\n"

# (script body, line numbers the check must report)
CASES = [
    # The race itself, in its common shapes.
    ('printf "%s\\n" "$body" | grep -q movnti || fail x\n', [3]),
    ('if printf "%s\\n" "$b" | grep -qE "sfence|mfence"; then fail; fi\n', [3]),
    ("grep '^q:' f | grep -qv '^q: played ' && fail\n", [3]),
    ("w=$(xdotool search --name x 2>/dev/null | head -n 1)\n", [3]),
    ('read -r a <<<"$(probe describe "$m" | head -n 1)"\n', [3]),
    ("x=$(cmd | grep -m 1 y)\n", [3]),
    ("x=$(cmd | grep --quiet y)\n", [3]),
    ("cmd | sed -n '1p;q'\n", [3]),
    ("wrote() { out | grep -q \"$@\"; }\n", [3]),
    # A pipe continued on the next line is reported where it starts.
    ("cmd |\n  grep -q x\n", [3]),
    ("cmd \\\n  | head -1\n", [3]),
    # Left alone: here-strings, whole readers, |, || and |& inside quotes or
    # comments, grep options that read everything.
    ('grep -q movnti <<<"$body"\n', []),
    ("w=$(xdotool search --name x | sed -n 1p)\n", []),
    ("cmd | grep -v x | sort | tail -n 1\n", []),
    ("grep -qE 'a|head' file\n", []),
    ('grep -q "a | head" file\n', []),
    ("true || grep -q x file\n", []),
    ("# cmd | grep -q x\n", []),
    ("cmd | grep -c quiet\n", []),
    ("cmd | grep -E 'q' | wc -l\n", []),
    ("cat <<EOF\nsome | head\nEOF\ncmd\n", []),
    ('echo "$(cmd | sort)" | tr a b\n', []),
    # A command substitution inside double quotes runs code.
    ('echo "ids: $(xdotool search x | head -n 1)"\n', [3]),
]


class EarlyReadersTest(unittest.TestCase):
    def test_cases(self):
        for body, expected in CASES:
            with self.subTest(body=body):
                found = [n for n, _ in early_readers.findings(HEAD + body)]
                self.assertEqual(found, expected)

    def test_applies_to_pipefail_scripts_and_sourced_libraries(self):
        self.assertTrue(early_readers.applies(HEAD))
        self.assertTrue(early_readers.applies("# Sourced: helpers\nf() { :; }\n"))
        self.assertFalse(early_readers.applies("#!/bin/sh\nset -eu\ncmd | head -n 1\n"))


if __name__ == "__main__":
    unittest.main()
