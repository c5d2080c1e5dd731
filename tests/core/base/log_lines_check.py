#!/usr/bin/env python3
"""Checks the log files written by the logger stress test.

Usage: log_lines_check.py DIR NAME THREADS LINES

Reads DIR/NAME.log.1, .log.2, ... (oldest first) and then DIR/NAME.log, and
checks that every line has the exact log line format (local time, tab, level
tag, message, line feed), that every message "stress t=<thread> n=<seq> <pad>"
appears exactly once for each thread and sequence number, in order within a
thread, and that no line is torn. Prints "OK <lines> <files>" or the first
problem found, and exits 0 or 1.
"""
import os
import re
import sys

TAGS = r"(- Info  -|\+Warning\+|\* Error \*|= Debug =|x[0-9a-f]{8})"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\t" + TAGS + r"\tstress t=(\d+) n=(\d+) (x*)$")


def files(directory, name):
    base = os.path.join(directory, name + ".log")
    rotated = []
    for entry in os.listdir(directory):
        m = re.fullmatch(re.escape(name) + r"\.log\.(\d+)", entry)
        if m:
            rotated.append((int(m.group(1)), os.path.join(directory, entry)))
    return [p for _, p in sorted(rotated)] + ([base] if os.path.exists(base) else [])


def main():
    directory, name, threads, lines = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    next_seq = [0] * threads
    total = 0
    paths = files(directory, name)
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        if data and not data.endswith(b"\n"):
            print("FAIL %s does not end with a line feed" % path)
            return 1
        for raw in data.split(b"\n")[:-1]:
            line = raw.decode("ascii", "replace")
            m = LINE.match(line)
            if not m:
                print("FAIL bad line in %s: %r" % (path, line[:200]))
                return 1
            t, n, pad = int(m.group(2)), int(m.group(3)), m.group(4)
            if t >= threads or n != next_seq[t]:
                print("FAIL thread %d: expected n=%d, got n=%d in %s" % (t, next_seq[t] if t < threads else -1, n, path))
                return 1
            if len(pad) != n % 50:
                print("FAIL torn message in %s: %r" % (path, line[:200]))
                return 1
            next_seq[t] += 1
            total += 1
    for t in range(threads):
        if next_seq[t] != lines:
            print("FAIL thread %d: %d of %d lines" % (t, next_seq[t], lines))
            return 1
    print("OK %d %d" % (total, len(paths)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
