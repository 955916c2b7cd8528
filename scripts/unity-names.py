#!/usr/bin/env python3
"""Finds file-local names that two files of one module both declare.

Module libraries and test suites compile in batches of files (CT_UNITY_SOURCES, CT_UNITY_TESTS),
and which files share a batch changes whenever a file is added. Two files that both declare a
name in an anonymous namespace then either fail to compile together or, worse, one file's call
quietly picks the other file's better-matching overload. Names of a file's anonymous namespace
(and its namespace aliases) are therefore unique across its module, whatever the batches are
today. Usage: unity-names.py DIR... ; each DIR's subfolders are its modules (a folder with its
own main.cpp is a program, checked apart). Exits 1 and lists every clash when there is one.
"""
import os
import re
import sys

TOKEN = re.compile(r"[A-Za-z_][A-Za-z_0-9]*|::|->|[{}()\[\];=<>,~]|\S")
TYPE_KEYS = {"struct", "class", "union", "enum"}
# GoogleTest's test macros expand to classes named after their arguments, not after the macro.
MACRO_NAMES = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "INSTANTIATE_TEST_SUITE_P"}
SKIP_WORDS = {"inline", "static", "constexpr", "const", "consteval", "constinit", "template",
              "typename", "extern", "noexcept", "volatile", "mutable", "auto", "final"}


# Where strip() has to look: everything between two of these is copied as it stands.
SPECIAL = re.compile(r"""\n|#|"|'|//|/\*|(?:u8|[uUL])?R"(?=[^()\\ ]{0,16}\()""")
RAW_STRING = re.compile(r'(?:u8|[uUL])?R"([^()\\ ]{0,16})\(')
DIGITS_BEFORE = re.compile(r"(?<![A-Za-z_0-9])[0-9][A-Za-z_0-9']*$")


def strip(text):
    """Comments, string and character literals and preprocessor lines become spaces."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        m = SPECIAL.search(text, i)
        j = m.start() if m else n
        if j > i:
            chunk = text[i:j]
            out.append(chunk)
            if line_start and not chunk.isspace():
                line_start = False
            i = j
            if not m:
                break
        token = m.group(0)
        if token == "#" and line_start:
            # A directive runs to the end of its line, with backslash continuations.
            while i < n and text[i] != "\n":
                i += 2 if text[i] == "\\" else 1
            continue
        if token == "\n":
            line_start = True
            out.append(token)
            i += 1
            continue
        line_start = False
        if token == "#":
            out.append(token)
            i += 1
        elif token == "//":
            end = text.find("\n", i)
            i = n if end < 0 else end
        elif token == "/*":
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif token[-1] == '"' and len(token) > 1:
            raw = RAW_STRING.match(text, i)
            end = text.find(")" + raw.group(1) + '"', raw.end())
            i = n if end < 0 else end + len(raw.group(1)) + 2
            out.append(' "" ')
        elif token == "'" and DIGITS_BEFORE.search(text[max(0, i - 64):i]):
            # A digit separator (1'000) is not a character literal.
            i += 1
        else:
            j = i + 1
            while j < n and text[j] != token:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(' "" ')
    return "".join(out)


def declared_name(tokens):
    """The name one declaration at namespace scope introduces, or None."""
    words = []
    k = 0
    while k < len(tokens):
        if tokens[k] == "template" and k + 1 < len(tokens) and tokens[k + 1] == "<":
            # A template's parameter list declares nothing at namespace scope.
            depth, k = 0, k + 1
            while k < len(tokens):
                depth += {"<": 1, ">": -1}.get(tokens[k], 0)
                k += 1
                if depth == 0:
                    break
            continue
        if tokens[k] not in SKIP_WORDS:
            words.append(tokens[k])
        k += 1
    if not words:
        return None
    if words[0] == "using":
        return words[1] if len(words) > 2 and words[2] == "=" else None
    for k, t in enumerate(words):
        if t in TYPE_KEYS:
            rest = [w for w in words[k + 1:] if w not in ("class", "struct")]
            return rest[0] if rest and re.match(r"[A-Za-z_]", rest[0]) else None
        if t in ("(", "=", "[", "{"):
            break
    depth = 0
    for k, t in enumerate(words):
        if t == "<":
            depth += 1
        elif t == ">" and depth:
            depth -= 1
        elif depth == 0 and t in ("(", "=", "[", "{", ";"):
            if "operator" in words[:k]:
                return None
            m = k - 1
            while m >= 0 and words[m] == ">":
                # kTitled<TestArgs> = ...: the name stands before its template arguments.
                depth = 0
                while m >= 0:
                    depth += {">": 1, "<": -1}.get(words[m], 0)
                    m -= 1
                    if depth == 0:
                        break
            for m in range(m, -1, -1):
                if words[m] in MACRO_NAMES:
                    return None
                if re.match(r"[A-Za-z_]", words[m]):
                    # Foo::bar(...) defines a member, which no batch-mate can clash with.
                    return None if m and words[m - 1] == "::" else words[m]
            return None
    return None


def namespace_key(path_tokens):
    """A namespace path as one comparable text, without the project's own ct::."""
    text = "".join(path_tokens).lstrip(":")
    return text[4:] if text.startswith("ct::") else text


def file_local_names(path):
    """Of one file: the names its anonymous namespaces declare, the names it declares in named
    namespaces (both with the named namespace around them), and the namespaces a short name stands for (its aliases and the innermost names
    of the namespaces it opens), each with whether it is an alias."""
    with open(path, encoding="utf-8", errors="replace") as f:
        tokens = TOKEN.findall(strip(f.read()))
    names, external, aliases = set(), set(), {}
    opened = []          # the named namespaces around the current point
    scopes = []          # "anon", "ns" or "block"
    opened_stack = []    # per namespace scope, how many components it added to `opened`
    statement = []
    blocks = 0           # how many of `scopes` are "block"
    i = 0
    while i < len(tokens):
        t = tokens[i]
        at_namespace = blocks == 0
        if at_namespace and t == "namespace":
            j = i + 1
            target = []
            while j < len(tokens) and tokens[j] not in ("{", ";", "="):
                target.append(tokens[j])
                j += 1
            if j < len(tokens) and tokens[j] == "=":
                end = tokens.index(";", j)
                aliases.setdefault("".join(target), set()).add((namespace_key(tokens[j + 1:end]), True))
                i = end + 1
            elif j < len(tokens) and tokens[j] == "{":
                scopes.append("ns" if target else "anon")
                if target:
                    full = namespace_key(opened + ["::"] + target if opened else target)
                    opened = full.split("::")
                    aliases.setdefault(opened[-1], set()).add((full, False))
                    opened_stack.append(len(target) // 2 + 1)
                else:
                    opened_stack.append(0)
                i = j + 1
            else:
                i = j + 1
            statement = []
            continue
        if t == "{":
            if at_namespace and scopes:
                name = declared_name(statement)
                if name:
                    (names if scopes[-1] == "anon" else external).add(("::".join(opened), name))
                statement = ["{"]
            scopes.append("block")
            blocks += 1
        elif t == "}":
            if scopes:
                kind = scopes.pop()
                if kind == "block":
                    blocks -= 1
                elif opened_stack:
                    added = opened_stack.pop()
                    if added:
                        opened = opened[:-added]
            if blocks == 0:
                statement = []
        elif at_namespace and t == ";":
            if scopes and statement[:1] != ["{"]:
                name = declared_name(statement)
                if name:
                    (names if scopes[-1] == "anon" else external).add(("::".join(opened), name))
            statement = []
        elif at_namespace:
            statement.append(t)
        i += 1
    return names, external, aliases


def module_clashes(module):
    clashes = []
    programs = []
    for root, _, files in os.walk(module):
        if root != module and "main.cpp" in files:
            programs.append(root)
    # A folder with its own main.cpp is a program of its own, compiled apart from the module.
    for unit in [module] + programs:
        clashes += unit_clashes(unit, [p for p in programs if p != unit])
    return clashes


def unit_clashes(module, apart):
    owners, externals, alias_targets = {}, {}, {}
    for root, dirs, files in os.walk(module):
        dirs[:] = [d for d in dirs if os.path.join(root, d) not in apart]
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.join(root, name)
            names, external, aliases = file_local_names(path)
            if name.endswith(".hpp"):
                # A header's file-local names are its includers' own; its other names meet every
                # batch that includes it.
                names = set()
            for n in names:
                owners.setdefault(n, []).append(path)
            for n in external:
                externals.setdefault(n, []).append(path)
            for a, targets in aliases.items():
                for target, is_alias in targets:
                    entry = alias_targets.setdefault(a, {}).setdefault(target, [set(), False])
                    entry[0].add(path)
                    entry[1] = entry[1] or is_alias
    clashes = []
    for (space, n), paths in sorted(owners.items()):
        others = [p for p in externals.get((space, n), []) if p not in paths]
        n = f"{space}::{n}" if space else n
        if len(paths) > 1:
            clashes.append(f"{n}: in the anonymous namespaces of {', '.join(sorted(paths))}")
        elif others:
            clashes.append(f"{n}: in the anonymous namespace of {paths[0]} and declared in "
                           f"{', '.join(sorted(others))}")
    for a, targets in sorted(alias_targets.items()):
        if len(targets) > 1 and any(is_alias for _, is_alias in targets.values()):
            where = "; ".join(f"{t} in {', '.join(sorted(p))}" for t, (p, _) in sorted(targets.items()))
            clashes.append(f"{a} names different namespaces: {where}")
    return clashes


def main(dirs):
    clashes = []
    for d in dirs:
        for module in sorted(os.listdir(d)):
            path = os.path.join(d, module)
            if os.path.isdir(path):
                clashes += module_clashes(path)
    for c in clashes:
        print(c)
    if clashes:
        print(f"{len(clashes)} file-local names clash within a module: rename one side, or move a "
              "shared helper to a header of the module")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:] or ["src"]))
