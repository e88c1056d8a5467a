#!/usr/bin/env python3
"""Finds early-exiting readers at the end of a pipe in shell scripts.

    early_readers.py FILE...

Under `set -o pipefail`, `writer | grep -q x` is a race: grep exits at its
first match, the writer dies of SIGPIPE if it still had bytes to write, and
the pipeline fails although it matched (or a negative check passes although
the text was there). The same holds for `head`, `grep -m`, `grep -l` and
`sed ...q`. A script that sets pipefail, and a library without a shebang
(sourced into such scripts), must match against a variable instead
(`grep -q x <<<"$text"`) or let the writer finish.

Prints one line per finding, FILE:LINE: the pipeline; exits 1 when there is
any, 0 otherwise.
"""
import re
import sys

# What reads only part of its input: grep that stops at a match, and head
# (matched on the code with quoted text blanked, so a quoted pattern is not
# taken for an option); a sed script that quits (matched as written).
EARLY = re.compile(
    r"""^(?:grep|egrep|fgrep)\s(?:.*\s)?(?:-[A-Za-z]*[qlm][A-Za-z]*|--quiet|--silent|--max-count|--files-with-matches)\b"""
    r"""|^head\b""")
QUITTING_SED = re.compile(r"""^sed\s.*(?:^|[;'"\s\d/$])q\b""")


def logical_lines(text):
    """Yields (first line number, code, raw): the code with quoted text
    blanked, comments and here-document bodies left out and continued lines
    joined; raw the same characters with the quotes' insides kept."""
    lines = text.split("\n")
    i = 0
    pending_heredocs = []
    code, raw, start = "", "", None
    while i < len(lines):
        line = lines[i]
        i += 1
        if pending_heredocs:
            word, strip_tabs = pending_heredocs[0]
            if (line.lstrip("\t") if strip_tabs else line) == word:
                pending_heredocs.pop(0)
            continue
        blanked, heredocs = blank(line)
        pending_heredocs.extend(heredocs)
        if start is None:
            start = i
        code += blanked
        raw += line[:len(blanked)]
        # A line continues after a backslash, a pipe or a logical operator.
        stripped = code.rstrip()
        if stripped.endswith("\\"):
            code, raw = stripped[:-1] + " ", raw[:len(stripped) - 1] + " "
            continue
        if re.search(r"(\||&&)$", stripped):
            code, raw = stripped + " ", raw[:len(stripped)] + " "
            continue
        yield start, code, raw
        code, raw, start = "", "", None
    if start is not None:
        yield start, code, raw


def blank(line):
    """The line with the insides of quotes replaced by spaces (except command
    substitutions inside double quotes, which run code), its comment removed,
    and the here-documents it opens."""
    out = []
    heredocs = []
    i, n = 0, len(line)
    in_double = False
    depth_stack = []  # for each open $( ... ): whether it sits inside double quotes
    while i < n:
        c = line[i]
        if in_double:
            if c == "\\" and i + 1 < n:
                out.append("  ")
                i += 2
                continue
            if c == '"':
                in_double = False
                out.append(c)
            elif line.startswith("$(", i):
                depth_stack.append(True)
                in_double = False
                out.append("$(")
                i += 2
                continue
            else:
                out.append(" ")
            i += 1
            continue
        if c == "\\" and i + 1 < n:
            out.append("  ")
            i += 2
            continue
        if c == "'":
            end = line.find("'", i + 1)
            end = n - 1 if end < 0 else end
            out.append("'" + " " * (end - i - 1) + "'")
            i = end + 1
            continue
        if c == '"':
            in_double = True
            out.append(c)
        elif c == "#" and (i == 0 or line[i - 1] in " \t;(|&"):
            break
        elif line.startswith("$(", i):
            depth_stack.append(False)
            out.append("$(")
            i += 2
            continue
        elif c == ")" and depth_stack:
            in_double = depth_stack.pop()
            out.append(c)
        elif line.startswith("<<", i) and not line.startswith("<<<", i):
            m = re.match(r"<<(-?)\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\2", line[i:])
            if m:
                heredocs.append((m.group(3), m.group(1) == "-"))
            out.append(c)
        else:
            out.append(c)
        i += 1
    return "".join(out), heredocs


def findings(text):
    source = text.split("\n")
    for number, code, raw in logical_lines(text):
        # Every command that a pipe feeds: what follows a single |. The
        # command's words are matched as written, up to where the blanked
        # code ends it.
        for m in re.finditer(r"(?<![|>])\|(?![|&])\s*(?:(?:!|command|builtin|then|do)\s+)?", code):
            end = re.search(r"[|;&)]|$", code[m.end():]).start() + m.end()
            if EARLY.match(code[m.end():end]) or QUITTING_SED.match(raw[m.end():end]):
                yield number, source[number - 1].strip()
                break


def applies(text):
    """Scripts that set pipefail, and libraries sourced into them."""
    return "pipefail" in text or not text.startswith("#!")


def main(paths):
    found = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        if not applies(text):
            continue
        for number, code in findings(text):
            print(f"{path}:{number}: an early-exiting reader ends a pipe: {code}")
            found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
