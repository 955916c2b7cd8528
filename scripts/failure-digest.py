#!/usr/bin/env python3
"""Prints, for each failed test in CTest's LastTest.log, its name and the first lines that say
why (GoogleTest's failure lines, sanitizer and program errors), a few per test, so that the end
of a long test log still tells why each test failed.

usage: failure-digest.py LastTest.log [lines per test]"""
import re
import sys

WHY = re.compile(r"Failure$|^Value of:|^  Actual:|^Expected|^  Which is:|ERROR: |runtime error:|"
                 r"No space left|Timeout|Killed|Out of memory|^corsanth: |^ct-[a-z-]+: ")


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    per_test = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    try:
        text = open(sys.argv[1], encoding="utf-8", errors="replace").read()
    except OSError as error:
        print(f"failure-digest: {error}", file=sys.stderr)
        return 1
    # One block per test: from "N/M Testing: name" to the next such line.
    blocks = re.split(r"^\d+/\d+ Testing: ", text, flags=re.M)[1:]
    for block in blocks:
        name = block.split("\n", 1)[0].strip()
        if "\nTest Failed." not in block:
            continue  # passed, skipped or not run
        why = [line for line in block.split("\n") if WHY.search(line)]
        if not why:
            elapsed = re.search(r"^Test time = +(.*)$", block, flags=re.M)
            why = [f"no failure printed: a hang or a crash ({elapsed.group(1).strip() if elapsed else 'time unknown'})"]
        print(f"== {name}")
        for line in why[:per_test]:
            print(f"   {line[:300]}")
        if len(why) > per_test:
            print(f"   … {len(why) - per_test} more")
    return 0


if __name__ == "__main__":
    sys.exit(main())
