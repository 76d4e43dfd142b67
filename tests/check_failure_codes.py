#!/usr/bin/env python3
"""Checks that the failure-code reference lists every code the tests and the
demo see or expect of a command.

The reference (docs/failure-codes.md) holds one section per command and one
per shared step; each section has a table whose first column holds the codes
of a row, or links ([name](#anchor)) to other sections whose codes the row
takes over. A command's codes are those of its section with every linked
section resolved.

The codes to find come from two places:
  - the code log that the test suites write while they run (tests/support.cpp
    notes every failure line the tool prints, every failure line a test
    expects, and the status of every failed password_generator run);
  - the failure lines named literally in the sources and scripts given with
    --scan (fail_line("cmd", code), fail_line(program, "cmd", code), and
    text of the form "cmd fail[code]").

Any code missing from its command's section fails the check with a list of
what is missing and where it was seen.
"""

import argparse
import os
import re
import sys

PASSWORD_GENERATOR = "password_generator"


def fail(message):
    print("failure-code reference check: " + message, file=sys.stderr)
    sys.exit(1)


def anchor_of(heading):
    """The anchor a Markdown renderer gives a heading (GitHub's rule)."""
    text = re.sub(r"[`*_]", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


LINK = re.compile(r"\[[^\]]*\]\(#([^)\s]+)\)")
CODE = re.compile(r"(?<![\w.\-])-?\d+(?![\w.])")


def parse_reference(path):
    """Sections of the reference: anchor -> dict(title, group, codes, links)."""
    try:
        lines = open(path, encoding="utf-8").read().splitlines()
    except OSError as e:
        fail("cannot read the reference %s: %s" % (path, e))
    sections = {}
    group = None
    current = None
    in_code_block = False
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            in_code_block = not in_code_block
            continue
        if in_code_block:
            continue
        m = re.match(r"^(#{2,3})\s+(.*?)\s*$", line)
        if m:
            level, title = len(m.group(1)), m.group(2)
            if level == 2:
                group = title
            anchor = anchor_of(title)
            if anchor in sections:
                fail("%s:%d: a second heading with the anchor #%s" % (path, number, anchor))
            current = {"title": re.sub(r"`", "", title).strip(), "level": level, "group": group,
                       "codes": set(), "links": set(), "line": number, "text": ""}
            sections[anchor] = current
            continue
        if current is not None:
            current["text"] += line + "\n"
        if current is None or not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        first = cells[0] if cells else ""
        if re.fullmatch(r":?-{3,}:?", first) or first.lower() == "code":
            continue
        current["links"].update(LINK.findall(first))
        current["codes"].update(int(c) for c in CODE.findall(LINK.sub("", first)))
    return sections


def resolve(sections, anchor, seen=None):
    seen = set() if seen is None else seen
    if anchor in seen:
        return set()
    seen.add(anchor)
    s = sections[anchor]
    codes = set(s["codes"])
    for link in s["links"]:
        codes |= resolve(sections, link, seen)
    return codes


def driver_commands(path):
    try:
        text = open(path, encoding="utf-8").read()
    except OSError as e:
        fail("cannot read the command table %s: %s" % (path, e))
    names = re.findall(r'\{"([a-z0-9]+)",\s*qev_\w+\}', text)
    if len(names) != 30:
        fail("%s: found %d commands in the command table, not 30; update this check" % (path, len(names)))
    return names


FAIL_LINE = re.compile(r'fail_line\(\s*(?:[^,()"]+(?:\([^()]*\))?\s*,\s*)?"([a-z0-9_]+)"\s*,\s*(-?\d+)\s*\)')
FAIL_TEXT = re.compile(r"\b([a-z0-9]+) fail\[(-?\d+)\]")


def scan_sources(paths):
    """(command, code, where) of every failure line named literally."""
    found = []
    files = []
    for p in paths:
        if os.path.isdir(p):
            for name in sorted(os.listdir(p)):
                if name.endswith((".cpp", ".h", ".sh")):
                    files.append(os.path.join(p, name))
        elif os.path.isfile(p):
            files.append(p)
        else:
            fail("nothing to scan at %s" % p)
    calls = literal = 0
    for f in files:
        text = open(f, encoding="utf-8", errors="replace").read()
        calls += text.count("fail_line(")
        for pattern in (FAIL_LINE, FAIL_TEXT):
            for m in pattern.finditer(text):
                line = text.count("\n", 0, m.start()) + 1
                found.append((m.group(1), int(m.group(2)), "%s:%d" % (f, line)))
                literal += pattern is FAIL_LINE
    if calls and not literal:
        fail("the sources call fail_line %d times but no call was understood; update this check" % calls)
    return found


def read_log(directory):
    # A run of a few selected tests may note no code at all (ctest -R ...):
    # then only the codes named in the sources are checked.
    if not os.path.isdir(directory):
        print("note: no code log in %s; checking the codes the sources name only" % directory)
        return []
    found = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".log"):
            continue
        path = os.path.join(directory, name)
        for number, line in enumerate(open(path, encoding="utf-8").read().splitlines(), 1):
            m = re.fullmatch(r"([a-z0-9_]+) (-?\d+)", line.strip())
            if not m:
                fail("%s:%d: a line that is no \"<command> <code>\": %r" % (path, number, line))
            found.append((m.group(1), int(m.group(2)), "a test run (%s)" % name))
    if not found:
        print("note: the code log in %s is empty; checking the codes the sources name only" % directory)
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reference", required=True)
    ap.add_argument("--driver", required=True, help="the source holding the command table")
    ap.add_argument("--scan", nargs="*", default=[], help="sources and scripts to scan for failure lines")
    ap.add_argument("--log", help="the folder of the suites' code log")
    args = ap.parse_args()

    sections = parse_reference(args.reference)
    for anchor, s in sections.items():
        for link in s["links"]:
            if link not in sections:
                fail("%s:%d: section \"%s\" links to #%s, which no heading gives"
                     % (args.reference, s["line"], s["title"], link))

    commands = driver_commands(args.driver) + [PASSWORD_GENERATOR]
    by_command = {}
    for anchor, s in sections.items():
        if s["level"] == 3 and s["title"] in commands and (s["group"] or "").startswith("Commands"):
            by_command[s["title"]] = anchor
        elif s["level"] == 2 and s["title"] == PASSWORD_GENERATOR:
            by_command[s["title"]] = anchor
    problems = []
    for c in commands:
        if c not in by_command:
            problems.append("no section for the command %s" % c)
        elif not resolve(sections, by_command[c]) and "never fails" not in sections[by_command[c]]["text"]:
            problems.append("the section of %s lists no code (nor says that it never fails)" % c)
    if problems:
        fail("\n  ".join(["the reference does not cover every command:"] + problems))

    seen = scan_sources(args.scan)
    if args.log:
        seen += read_log(args.log)

    missing = {}
    for command, code, where in seen:
        if command not in by_command:
            fail("%s names a failure of \"%s\", which is no command" % (where, command))
        if code not in resolve(sections, by_command[command]):
            missing.setdefault((command, code), set()).add(where)
    if missing:
        report = ["%d code(s) missing from %s:" % (len(missing), args.reference)]
        for (command, code), where in sorted(missing.items()):
            shown = sorted(where)
            report.append("  %s %d (seen in %s%s)" % (command, code, ", ".join(shown[:3]),
                                                     ", ..." if len(shown) > 3 else ""))
        fail("\n".join(report))
    pairs = {(c, k) for c, k, _ in seen}
    print("failure-code reference check: %d codes of %d commands seen, all listed"
          % (len(pairs), len({c for c, _ in pairs})))


if __name__ == "__main__":
    main()
