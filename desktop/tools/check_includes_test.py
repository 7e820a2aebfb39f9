#!/usr/bin/env python3
"""The include check on small trees: what fails it, what it names, and what tests may do."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'check_includes.py')

RULES = """order: low high
src/low     low
src/high    high low
src/x       x y
src/y       y x
tests: high
"""


def run(files, rules=RULES, graph=False):
    with tempfile.TemporaryDirectory() as top:
        for path, text in files.items():
            os.makedirs(os.path.join(top, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(top, path), 'w', encoding='utf-8') as f:
                f.write(text)
        rules_path = os.path.join(top, 'rules.txt')
        with open(rules_path, 'w', encoding='utf-8') as f:
            f.write(rules)
        args = [sys.executable, CHECKER, rules_path, top] + (['--graph'] if graph else [])
        done = subprocess.run(args, capture_output=True, text=True)
        return done.returncode, done.stdout.replace(top + os.sep, '')


class IncludeCheck(unittest.TestCase):
    def test_cases(self):
        down = {'src/low/a.h': '#pragma once\n', 'src/high/b.cpp': '#include "high/b.h"\n#include "low/a.h"\n',
                'src/high/b.h': '#pragma once\n'}
        cases = [
            ('includes pointing down', down, RULES, 0, ['include rules hold in 3 files']),
            ('an include pointing up names file, line and rule',
             dict(down, **{'src/low/a.cpp': '#include "low/a.h"\n#include "high/b.h"\n'}), RULES, 1,
             ['src/low/a.cpp:2: #include "high/b.h" points up the order (high is above low, rules.txt:1) and '
              'breaks the rule rules.txt:2: src/low may include low']),
            ('a test may include upwards what its tests row allows',
             dict(down, **{'src/low/a_test.cpp': '#include "high/b.h"\n'}), RULES, 0, ['hold in 4 files']),
            ('a row naming a folder above its own',
             down, RULES.replace('src/low     low', 'src/low     low high'), 1,
             ['rules.txt:2: src/low may include high, which is above low in the order (rules.txt:1)']),
            ('a cycle between folders outside the order',
             {'src/x/a.cpp': '#include "y/b.h"\n', 'src/y/b.h': '#include "x/a.h"\n', 'src/x/a.h': ''}, RULES, 1,
             ['cycle between folders x y: x -> y (src/x/a.cpp:1), y -> x (src/y/b.h:1)']),
            ('a file no row covers', dict(down, **{'src/other/c.cpp': ''}), RULES, 1,
             ['src/other/c.cpp: no include rule covers this file']),
        ]
        for name, files, rules, code, lines in cases:
            with self.subTest(name):
                got, out = run(files, rules)
                self.assertEqual(got, code, out)
                for line in lines:
                    self.assertIn(line, out)

    def test_graph_counts_includes_outside_tests_and_marks_mutual_pairs(self):
        files = {'src/low/a.h': '', 'src/high/b.cpp': '#include "low/a.h"\n#include "low/a.h"\n',
                 'src/high/b_test.cpp': '#include "low/a.h"\n',
                 'src/low/c.cpp': '#include "high/b.h"\n', 'src/high/b.h': ''}
        rules = RULES.replace('src/low     low', 'src/low     low high')
        _, out = run(files, rules, graph=True)
        self.assertIn('  high -> low 2 <->\n', out)
        self.assertIn('  low -> high 1 <-> ^\n', out)
        self.assertIn('1 pair(s) of folders include each other; 1 folder edge(s) point up', out)


if __name__ == '__main__':
    unittest.main()
