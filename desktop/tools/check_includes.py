#!/usr/bin/env python3
"""Checks every #include of the program's sources against the include-rules table.

Usage: check_includes.py RULES_FILE TOP_FOLDER [--graph]

Prints one line per forbidden include (file:line, the include, the rule it breaks) and exits 1 when
there is any; a file that no rule covers is an error too, so a new folder cannot slip past. When
the table has an `order:` line, three more things fail: a row that names a folder above its own,
an include outside tests that points up the order, and a cycle between folders in the includes
outside tests (each step named by one file and line). `--graph` first prints that folder graph:
for each folder of the order, bottom to top, the folders its files include and how often.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
QT_HEADER = re.compile(r'^Qt?[A-Z]')
TEST_FILE = re.compile(r'(_test\.cpp|_test_support\.h|test_support\.h|test_helpers\.h|_test_fixture\.h)$')
SOURCE = re.compile(r'\.(cpp|h)$')
CHECKED_FOLDERS = ('src', 'testing', 'manifest', 'fuzz')


class Rules:
    def __init__(self, path):
        self.path = path
        self.rows = {}        # folder -> (allowed, anything, text, line number)
        self.tests = set()
        self.order = []
        self.order_text = ''


def read_rules(path):
    rules = Rules(path)
    sets, raw_rows = {}, {}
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
                rules.tests.update(line[len('tests:'):].split())
                continue
            if line.startswith('order:'):
                rules.order = line[len('order:'):].split()
                rules.order_text = f'{path}:{number}'
                continue
            folder, *words = line.split()
            raw_rows[folder] = (words, number)
    for folder, (words, number) in raw_rows.items():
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
        rules.rows[folder] = (allowed - denied, anything, text, number)
    expanded_tests = set()
    for word in rules.tests:
        expanded_tests.update(sets.get(word, [word]) if word.startswith('@') else [word])
    rules.tests = expanded_tests
    return rules


def rule_for(relative, rows):
    best = None
    for folder in rows:
        if relative == folder or relative.startswith(folder + '/'):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def folder_name(relative):
    """The folder a file or a row belongs to in the order: `src/engine/x.cpp` -> engine."""
    parts = relative.split('/')
    if parts[0] == 'src' and len(parts) > 1:
        return parts[1]
    return parts[0]


def include_target(kind, header):
    if kind == '<':
        return 'qt' if QT_HEADER.match(header) else None
    return header.split('/', 1)[0] if '/' in header else None


def rows_pointing_up(rules):
    """Rows of folders in the order that name a folder above their own."""
    rank = {name: i for i, name in enumerate(rules.order)}
    found = []
    for folder, (allowed, _, _, number) in sorted(rules.rows.items(), key=lambda item: item[1][3]):
        own = folder_name(folder)
        if own not in rank:
            continue
        for name in sorted(allowed, key=lambda n: rank.get(n, -1)):
            if name in rank and rank[name] > rank[own]:
                found.append(f'{rules.path}:{number}: {folder} may include {name}, which is above {own} in the '
                             f'order ({rules.order_text})')
    return found


def find_cycles(edges):
    """One shortest cycle through each strongly connected group of folders (Tarjan's algorithm)."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []
    nodes = sorted({a for a, _ in edges} | {b for _, b in edges})
    successors = {n: sorted(b for a, b in edges if a == n) for n in nodes}

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in successors[node]:
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            group = set()
            while True:
                member = stack.pop()
                on_stack.discard(member)
                group.add(member)
                if member == node:
                    break
            if len(group) > 1:
                groups.append(group)

    for node in nodes:
        if node not in index:
            visit(node)
    return [(sorted(group), shortest_cycle(min(group), group, successors)) for group in groups]


def shortest_cycle(start, members, successors):
    parents, frontier = {start: None}, [start]
    while frontier:
        following = []
        for node in frontier:
            for nxt in successors[node]:
                if nxt == start:
                    path = [node]
                    while parents[path[-1]] is not None:
                        path.append(parents[path[-1]])
                    return list(reversed(path)) + [start]
                if nxt in members and nxt not in parents:
                    parents[nxt] = node
                    following.append(nxt)
        frontier = following
    return [start, start]


def print_graph(order, edges, counts):
    rank = {name: i for i, name in enumerate(order)}
    print('folder graph of the includes outside tests (bottom to top; "^" points up, "<->" both ways):')
    mutual = set()
    upward = 0
    for source in order:
        targets = sorted((t for s, t in edges if s == source), key=lambda t: -rank.get(t, len(order)))
        if not targets:
            print(f'  {source}')
            continue
        shown = []
        for target in targets:
            mark = ''
            if (target, source) in edges:
                mark += ' <->'
                mutual.add(frozenset((source, target)))
            if target in rank and rank[target] > rank[source]:
                mark += ' ^'
                upward += 1
            shown.append(f'{target} {counts[(source, target)]}{mark}')
        print(f'  {source} -> {", ".join(shown)}')
    print(f'{len(mutual)} pair(s) of folders include each other; {upward} folder edge(s) point up')


def main():
    args = [a for a in sys.argv[1:] if a != '--graph']
    graph = len(args) != len(sys.argv) - 1
    if len(args) != 2:
        sys.exit(__doc__)
    rules_path, top = args
    rules = read_rules(rules_path)
    rank = {name: i for i, name in enumerate(rules.order)}
    failures = 0
    checked = 0
    edges = {}    # (folder, folder) -> first "file:line" outside tests
    counts = {}
    for line in rows_pointing_up(rules):
        print(line)
        failures += 1
    for folder in CHECKED_FOLDERS:
        for dirpath, dirs, names in os.walk(os.path.join(top, folder)):
            dirs.sort()
            for name in sorted(names):
                if not SOURCE.search(name):
                    continue
                path = os.path.join(dirpath, name)
                relative = os.path.relpath(path, top).replace(os.sep, '/')
                folder_rule = rule_for(relative, rules.rows)
                if folder_rule is None:
                    print(f'{relative}: no include rule covers this file ({rules_path})')
                    failures += 1
                    continue
                allowed, anything, text, _ = rules.rows[folder_rule]
                is_test = bool(TEST_FILE.search(name))
                if is_test:
                    allowed = allowed | rules.tests
                own = folder_name(relative)
                checked += 1
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        match = INCLUDE.match(line)
                        if not match:
                            continue
                        kind, header = match.groups()
                        target = include_target(kind, header)
                        if target is None:
                            continue
                        written = f'#include {kind}{header}{">" if kind == "<" else chr(34)}'
                        up = (not is_test and own in rank and target in rank and rank[target] > rank[own])
                        if not is_test and target != own and kind == '"' and '.' not in own:
                            edges.setdefault((own, target), f'{relative}:{number}')
                            counts[(own, target)] = counts.get((own, target), 0) + 1
                        if up:
                            print(f'{relative}:{number}: {written} points up the order ({target} is above {own}, '
                                  f'{rules.order_text}) and breaks the rule {text}')
                            failures += 1
                        elif not anything and target not in allowed:
                            print(f'{relative}:{number}: {written} breaks the rule {text}')
                            failures += 1
    if graph:
        print_graph(rules.order, edges, counts)
    if rules.order:
        for group, cycle in find_cycles(set(edges)):
            steps = ', '.join(f'{a} -> {b} ({edges[(a, b)]})' for a, b in zip(cycle, cycle[1:]))
            print(f'cycle between folders {" ".join(group)}: {steps}; the order is {rules.order_text}')
            failures += 1
    if failures:
        print(f'{failures} forbidden include(s) in {checked} files')
        return 1
    print(f'include rules hold in {checked} files')
    return 0


if __name__ == '__main__':
    sys.exit(main())
