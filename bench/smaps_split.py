#!/usr/bin/env python3
"""What each mapping of a process keeps resident, from a copy of /proc/PID/smaps.

  bench/smaps_split.py SMAPS_FILE

Groups by file (anonymous mappings by kind: heap, stacks, the rest) and prints resident,
written (anonymous) and file-backed KiB per group, largest first."""
import collections
import re
import sys

HEADER = re.compile(r'^[0-9a-f]+-[0-9a-f]+ (\S+) \S+ \S+ \S+\s*(.*)$')


def main(path):
    groups = collections.defaultdict(lambda: collections.Counter())
    name = None
    for line in open(path):
        m = HEADER.match(line)
        if m:
            perms, target = m.group(1), m.group(2).strip()
            if not target:
                target = '[anon ' + perms + ']'
            name = target.rsplit('/', 1)[-1]
            groups[name]['maps'] += 1
            continue
        key, _, rest = line.partition(':')
        if key in ('Rss', 'Anonymous', 'Private_Dirty', 'Private_Clean', 'Shared_Clean'):
            groups[name][key] += int(rest.split()[0])
    rows = sorted(groups.items(), key=lambda kv: -kv[1]['Rss'])
    print(f"{'mapping':40} {'maps':>5} {'Rss':>8} {'Anon':>8} {'File':>8}  KiB")
    total = collections.Counter()
    for name, c in rows:
        if c['Rss'] == 0:
            continue
        total.update(c)
        print(f"{name[:40]:40} {c['maps']:5} {c['Rss']:8} {c['Anonymous']:8} {c['Rss'] - c['Anonymous']:8}")
    print(f"{'total':40} {total['maps']:5} {total['Rss']:8} {total['Anonymous']:8} {total['Rss'] - total['Anonymous']:8}")


if __name__ == '__main__':
    main(sys.argv[1])
