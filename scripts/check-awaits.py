#!/usr/bin/env python3
"""Refuses co_await inside the condition of an if, while, for or switch, and
inside a test macro (EXPECT_*, ASSERT_*, which expand to an if): g++ 12
miscompiles a coroutine that does it (the coroutine never runs). See
src/loop/task.h. Prints file:line for each and exits 1 when there is one."""
import re
import sys

HEAD = re.compile(r'\b(if|while|for|switch|(?:EXPECT|ASSERT)_[A-Z_]+)\s*\(')


def strip(text):
    # Comments and string literals out, lines kept.
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            i = n if j < 0 else j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append('\n' * text.count('\n', i, j))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def main(files):
    bad = 0
    for path in files:
        try:
            text = strip(open(path, encoding='utf-8', errors='replace').read())
        except OSError:
            continue
        if 'co_await' not in text:
            continue
        for m in HEAD.finditer(text):
            depth, j = 1, m.end()
            while j < len(text) and depth:
                depth += {'(': 1, ')': -1}.get(text[j], 0)
                j += 1
            if re.search(r'\bco_await\b', text[m.end():j]):
                print(f'{path}:{text.count(chr(10), 0, m.start()) + 1}: co_await inside {m.group(1)}( ... )')
                bad += 1
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
