#!/usr/bin/env python3
"""Checks that every build setting the program's sources read is one the build can give.

Usage: check_build_settings.py TOP_FOLDER

A build setting is a ZEPHLIN_ macro that a source tests with #ifdef, #ifndef or defined(). Each must
be a CMake cache setting (zephlin_build_setting, zephlin_build_number_setting, option() or
set(... CACHE)) or a compile definition (NAME=..., or a bare name given to
target_compile_definitions) in the folder's CMake files; otherwise the code reads a macro
that no build can set. Prints one line per such macro (file:line and name) and exits 1 when there
is any.
"""
import os
import re
import sys

TESTED = re.compile(r'^\s*#\s*(?:ifdef|ifndef)\s+(ZEPHLIN_[A-Z0-9_]+)|defined\s*\(\s*(ZEPHLIN_[A-Z0-9_]+)\s*\)')
DIRECTIVE = re.compile(r'^\s*#\s*(?:if|ifdef|ifndef|elif)\b')
SOURCE = re.compile(r'\.(cpp|h)$')
CMAKE = re.compile(r'(CMakeLists\.txt|\.cmake)$')
SKIPPED = {'node_modules', 'build', 'dist', 'cross'}


def files(top, pattern):
    for folder, dirs, names in os.walk(top):
        dirs[:] = sorted(d for d in dirs if d not in SKIPPED and not d.startswith('.'))
        for name in sorted(names):
            if pattern.search(name):
                yield os.path.join(folder, name)


def settable(top):
    names = set()
    setting = re.compile(r'(?:zephlin_build_setting|zephlin_build_number_setting)\(\s*(ZEPHLIN_[A-Z0-9_]+)')
    cached = re.compile(r'set\(\s*(ZEPHLIN_[A-Z0-9_]+)\s+[^)]*\bCACHE\b', re.S)
    defined = re.compile(r'"?(ZEPHLIN_[A-Z0-9_]+)=')
    option = re.compile(r'option\(\s*(ZEPHLIN_[A-Z0-9_]+)')
    target_definitions = re.compile(r'target_compile_definitions\(([^)]*)\)', re.S)
    for path in files(top, CMAKE):
        with open(path, encoding='utf-8') as f:
            text = f.read()
        for pattern in (setting, cached, defined, option):
            names.update(pattern.findall(text))
        for arguments in target_definitions.findall(text):
            names.update(re.findall(r'(?<![\w"=])(ZEPHLIN_[A-Z0-9_]+)(?![\w=])', arguments))
    return names


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    top = sys.argv[1]
    known = settable(top)
    missing = []
    for path in files(top, SOURCE):
        with open(path, encoding='utf-8') as f:
            for number, line in enumerate(f, 1):
                if not DIRECTIVE.match(line):
                    continue
                for match in TESTED.finditer(line):
                    name = match.group(1) or match.group(2)
                    if name not in known:
                        missing.append(f'{os.path.relpath(path, top)}:{number}: {name} is read but no CMake setting gives it')
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == '__main__':
    sys.exit(main())
