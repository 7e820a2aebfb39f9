#!/usr/bin/env python3
"""Checks every #include of the program's sources against the include-rules table.

Usage: check_includes.py RULES_FILE TOP_FOLDER

Prints one line per forbidden include (file:line, the include, the rule it breaks) and exits 1 when
there is any; a file that no rule covers is an error too, so a new folder cannot slip past.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r'^Qt?[A-Z]')
TEST_FILE = re.compile(r'(_test\.cpp|_test_support\.h|test_support\.h|test_helpers\.h|_test_fixture\.h)$')
SOURCE = re.compile(r'\.(cpp|h)$')


def read_rules(path):
    sets, rules, tests = {}, {}, set()
    with open(path, encoding='utf-8') as f:
        for number, raw in enumerate(f, 1):
            line = raw.split('#', 1)[0].strip()
            if not line:
                continue
            if line.startswith('@'):
                name, _, value = line.partition('=')
                sets[name.strip()] = value.split()
                continue
            if line.startswith('tests:'):
                tests.update(line[len('tests:'):].split())
                continue
            folder, *words = line.split()
            rules[folder] = (words, number)
    expanded = {}
    for folder, (words, number) in rules.items():
        allowed, denied, anything = set(), set(), False
        for word in words:
            if word == '*':
                anything = True
            elif word.startswith('-'):
                denied.add(word[1:])
            elif word.startswith('@'):
                if word not in sets:
                    sys.exit(f'{path}:{number}: unknown set {word}')
                allowed.update(sets[word])
            else:
                allowed.add(word)
        text = f'{path}:{number}: {folder} may include {" ".join(words)}'
        expanded[folder] = (allowed - denied, anything, text)
    return expanded, tests


def rule_for(relative, rules):
    best = None
    for folder in rules:
        if relative == folder or relative.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rules_path, top = sys.argv[1], sys.argv[2]
    rules, test_extra = read_rules(rules_path)
    failures = 0
    checked = 0
    for folder in ('src', 'testing', 'manifest', 'fuzz'):
        for dirpath, _, names in os.walk(os.path.join(top, folder)):
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(dirpath, name)
                relative = os.path.relpath(path, top).replace(os.sep, '/')
                folder_rule = rule_for(relative, rules)
                if folder_rule is None:
                    print(f'{relative}: no include rule covers this file ({rules_path})')
                    failures += 1
                    continue
                allowed, anything, text = rules[folder_rule]
                if TEST_FILE.search(name):
                    allowed = allowed | test_extra
                checked += 1
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match or anything:
                            continue
                        kind, header = match.groups()
                        if kind == '<':
                            target = 'qt' if QT_HEADER.match(header) else None
                        else:
                            target = header.split('/', 1)[0] if '/' in header else None
                        if target is None or target in allowed:
                            continue
                        print(f'{relative}:{number}: #include {kind}{header}{">" if kind == "<" else chr(34)} '
                              f'breaks the rule {text}')
                        failures += 1
    if failures:
        print(f'{failures} forbidden include(s) in {checked} files')
        return 1
    print(f'include rules hold in {checked} files')
    return 0


if __name__ == '__main__':
    sys.exit(main())
