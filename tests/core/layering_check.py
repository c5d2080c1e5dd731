#!/usr/bin/env python3
"""Layering check: every `#include "..."` of a file under src/ must name a file
in the including file's own folder, the root of its own subsystem, or a folder
its layer may use. Prints each offending line and exits 1; exits 0 when the
tree follows the table.

Usage: layering_check.py SRC_DIR
       layering_check.py --self-test   (the check finds planted faults)

The table below is the one place the allowed directions are written; the
README's layout table shows the same. A subsystem may use the subsystems its
entry lists. A folder inside a subsystem may use the folders its entry lists
and, through them, everything those may use. A subsystem's root files
(wire_constants.h) belong to every folder of it.

Names of our own (where the system does not fix a name): files and folders
lower_snake_case, one concept per .h/.cpp pair; types CamelCase; the Linux
backends in src/platform state their contract in <concept>.h and implement
it in <concept>_linux.cpp; names of our own there live in `quorv::platform`.
"""
import os
import re
import sys

# Subsystems in building order, each with the subsystems it may use.
SUBSYSTEMS = {
    'platform': [],
    'jingle': ['platform'],
    'core': ['platform'],
    'protocol': ['core', 'jingle', 'platform'],
    'session': ['protocol', 'core', 'jingle', 'platform'],
    'remote': ['session', 'protocol', 'core', 'jingle', 'platform'],
    'vpn': ['remote', 'session', 'protocol', 'core', 'jingle', 'platform'],
    'service': ['vpn', 'remote', 'session', 'protocol', 'core', 'jingle', 'platform'],
    'tray': ['protocol', 'core', 'platform'],  # the service only over IPC
}

# Folders by concern inside a subsystem, each with the folders of the same
# subsystem it may use. In a subsystem not listed here its folders may use
# each other.
FOLDERS = {
    'core': {
        'base': [],          # reference counting, locks, threads, ticks, timers, the log
        'codec': [],         # base64, crc16, md5, url and utf8 codes, xml text
        'buffer': ['base'],
        'reactor': ['base'],
        'stream': ['buffer', 'reactor'],
        'tls': ['stream'],
        'socket': ['tls'],   # blocking sockets, name resolution, local and MAC addresses
        'proxy': ['stream', 'codec', 'socket'],
        'message': ['stream'],
        'mux': ['message'],
        'plugin': ['buffer'],
    },
    'protocol': {
        'http': [],
        'ipc': [],
        'pubsub': [],
        'rpc': ['http'],
        'xml': [],           # the one guarded parse of outside XML
        'upnp': ['http', 'xml'],
    },
    'session': {
        'config': [],
        'hostinfo': ['config'],
        'webapi': ['config'],
        'logon': ['webapi', 'hostinfo', 'config'],
    },
}


def closure(graph, start):
    seen, todo = set(), list(graph.get(start, []))
    while todo:
        n = todo.pop()
        if n not in seen:
            seen.add(n)
            todo.extend(graph.get(n, []))
    return seen


def allowed(src_unit, target):
    """src_unit and target are (subsystem, folder or '') pairs."""
    ssub, sfold = src_unit
    tsub, tfold = target
    if tsub != ssub:
        return tsub in SUBSYSTEMS[ssub]
    if tfold == '' or tfold == sfold or ssub not in FOLDERS:
        return True
    folders = FOLDERS[ssub]
    if sfold == '':
        return False  # root files use no folder of their own subsystem
    return tfold in closure(folders, sfold)


def unit_of(rel):
    parts = rel.split('/')
    sub = parts[0]
    fold = parts[1] if len(parts) > 2 else ''
    return sub, fold


def check(src_dir):
    include = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
    problems = []
    for subsystem in sorted(os.listdir(src_dir)):
        if not os.path.isdir(os.path.join(src_dir, subsystem)):
            continue
        if subsystem not in SUBSYSTEMS:
            problems.append(f'src/{subsystem}: a subsystem the layering table does not know')
            continue
        for root, _, files in os.walk(os.path.join(src_dir, subsystem)):
            for name in sorted(files):
                if not name.endswith(('.h', '.cpp')):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, src_dir).replace(os.sep, '/')
                unit = unit_of(rel)
                if unit[1] and unit[0] in FOLDERS and unit[1] not in FOLDERS[unit[0]]:
                    problems.append(f'src/{rel}: folder {unit[0]}/{unit[1]} is not in the layering table')
                    continue
                with open(path, encoding='utf-8', errors='replace') as f:
                    for number, line in enumerate(f, 1):
                        m = include.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if '/' not in target:
                            continue  # a header beside the file
                        tunit = unit_of(target)
                        if tunit[0] not in SUBSYSTEMS:
                            continue  # not one of ours
                        if not allowed(unit, tunit):
                            where = '/'.join(p for p in unit if p)
                            problems.append(f'src/{rel}:{number}: {where} may not include "{target}"')
    return problems


def self_test():
    """Plants includes in a scratch tree: the allowed ones pass, each wrong
    direction is reported."""
    import tempfile
    cases = [
        ('core/stream/a.cpp', 'core/base/b.h', True),
        ('core/mux/a.cpp', 'core/base/b.h', True),          # through message, stream, ...
        ('core/mux/a.cpp', 'core/wire_constants.h', True),
        ('protocol/rpc/a.cpp', 'core/tls/b.h', True),
        ('service/a.cpp', 'vpn/x/b.h', True),
        ('core/base/a.cpp', 'core/stream/b.h', False),      # upward inside core
        ('core/codec/a.cpp', 'core/base/b.h', False),
        ('core/stream/a.cpp', 'protocol/http/b.h', False),  # upward across subsystems
        ('core/a.h', 'core/base/b.h', False),
        ('protocol/http/a.cpp', 'protocol/rpc/b.h', False),
        ('session/config/a.cpp', 'session/logon/b.h', False),
        ('tray/a.cpp', 'session/config/b.h', False),
        ('remote/a.cpp', 'vpn/b.h', False),
        ('jingle/a.cpp', 'core/base/b.h', False),
        ('core/newfolder/a.cpp', 'core/base/b.h', False),    # a folder the table does not know
    ]
    failures = 0
    for source, target, ok in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, source)
            os.makedirs(os.path.dirname(path))
            with open(path, 'w') as f:
                f.write(f'#include "{target}"\n')
            found = check(root)
            if bool(found) == ok:
                print(f'{source} including {target}: expected {"no report" if ok else "a report"}, got {found}')
                failures += 1
    print(f'{len(cases)} planted includes, {failures} judged wrongly')
    return 1 if failures else 0


def main():
    if sys.argv[1:] == ['--self-test']:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[0])
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    print(f'{len(problems)} layering problem(s)')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
