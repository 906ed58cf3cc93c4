#!/usr/bin/env python3
"""The shared library exports exactly the names its public headers declare.

Reads the function declarations and extern variables of every header in
the include folder (by their C syntax, not by the export macros, so that a
declaration without its macro shows as missing) and compares them with the
defined dynamic symbols of the library (nm -D). Any extra symbol is an
internal name leaking out; any missing one is a public call a program
linked against the shared library cannot make.

Usage: check_exports.py INCLUDE_DIR LIBRARY.so
"""
import re
import subprocess
import sys
from pathlib import Path


SANITIZER_PREFIXES = ('__odr_asan', '__asan', '__ubsan', '__tsan')


def declared_names(text):
    text = re.sub(r'/\*.*?\*/', ' ', text, flags=re.S)
    text = re.sub(r'//[^\n]*', ' ', text)
    text = re.sub(r'^\s*#(?:[^\n]*\\\n)*[^\n]*', ' ', text, flags=re.M)
    text = text.replace('extern "C" {', ' ')
    names = set()
    depth, stmt = 0, ''
    for ch in text:
        if ch == '{':
            depth += 1
        elif ch == '}':
            depth -= 1
            if depth < 0:  # the closing brace of extern "C"
                depth, stmt = 0, ''
                continue
            if depth == 0:
                stmt = ''  # a struct, enum or inline body ended
                continue
        if depth > 0:
            continue
        if ch == ';':
            names |= statement_name(stmt)
            stmt = ''
        else:
            stmt += ch
    return names


def statement_name(stmt):
    s = ' '.join(stmt.split())
    s = re.sub(r'__attribute__\s*\(\(.*?\)\)|\[\[.*?\]\]', ' ', s)
    s = ' '.join(re.sub(r'\b[A-Z_]+_API\b', ' ', s).split())
    if not s or s.startswith(('typedef', 'static', 'enum', 'union')):
        return set()
    if re.fullmatch(r'struct \w+', s):  # forward declaration
        return set()
    if '(' in s:
        m = re.search(r'(\w+)\s*\(', s)
        return {m.group(1)} if m else set()
    if s.startswith('extern '):
        return {re.findall(r'\w+', s)[-1]}
    return set()


def main():
    include_dir, library = Path(sys.argv[1]), sys.argv[2]
    declared = set()
    for header in sorted(include_dir.glob('*.h')):
        declared |= declared_names(header.read_text())
    out = subprocess.run(['nm', '-D', '--defined-only', library], check=True,
                         capture_output=True, text=True).stdout
    # A sanitized build adds the sanitizers' own symbols (__odr_asan.NAME).
    exported = {line.split()[-1] for line in out.splitlines()
                if line.strip() and not line.split()[-1].startswith(SANITIZER_PREFIXES)}
    extra, missing = sorted(exported - declared), sorted(declared - exported)
    for name in extra:
        print(f'exported but not declared in a public header: {name}')
    for name in missing:
        print(f'declared in a public header but not exported: {name}')
    print(f'{len(declared)} public names, {len(exported)} exported')
    return 1 if extra or missing else 0


if __name__ == '__main__':
    sys.exit(main())
