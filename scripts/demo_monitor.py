#!/usr/bin/env python3
"""Live view of the demo world: one row per cluster with its path, the service record's phase and
health, and the last thing the controller said about it; the demo's story lines below.

Reads only the world's contract (the service's admin surface) and the manager's log file.
Redraws in place on a terminal; prints a plain table when something changes otherwise."""
import json
import os
import ssl
import sys
import time
import urllib.request

work, log_path, story_path, clusters_path = sys.argv[1:5]
stop_path = os.path.join(work, "monitor.stop")
host = open(os.path.join(work, "service/host")).read().strip()
token = open(os.path.join(work, "service/admin-token")).read().strip()
ctx = ssl.create_default_context(cafile=os.path.join(work, "service/ca.pem"))
tty = sys.stdout.isatty()


def admin(path):
    req = urllib.request.Request(f"https://{host}{path}", headers={"X-Sim-Admin-Token": token})
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
            return json.loads(r.read() or b"null")
    except Exception:
        return None


last_action = {}
log_offset = 0


def read_log():
    global log_offset
    try:
        with open(log_path, "rb") as f:
            f.seek(log_offset)
            data = f.read()
    except FileNotFoundError:
        return
    end = data.rfind(b"\n")
    if end < 0:
        return
    log_offset += end + 1
    for line in data[: end + 1].splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        c = entry.get("cluster")
        if isinstance(c, dict) and entry.get("msg") and not entry["msg"].startswith("extracted orgID"):
            key = (c.get("namespace", ""), c.get("name", ""))
            msg = entry["msg"]
            if entry.get("level") == "error":
                msg = "ERROR " + msg
            last_action[key] = msg


def render():
    read_log()
    records = admin("/_sim/records") or []
    by_key = {}
    for r in records:
        fn = r.get("fullName") or {}
        by_key[(fn.get("supervisorNamespace", ""), fn.get("name", ""))] = r
    rows = []
    try:
        clusters = [l.split() for l in open(clusters_path) if l.strip()]
    except FileNotFoundError:
        clusters = []
    for ns, name, path, note in clusters:
        rec = by_key.get((ns, name))
        status = (rec or {}).get("status") or {}
        phase = status.get("phase", "") if rec else "(no record)"
        health = status.get("health", "") if rec else ""
        action = last_action.get((ns, name), "")
        rows.append((f"{ns}/{name}", path, note.replace("_", " "), phase, health, action[:62]))
    head = ("CLUSTER", "PATH", "SET UP AS", "PHASE", "HEALTH", "WHAT THE CONTROLLER LAST DID")
    widths = [max(len(str(x[i])) for x in [head] + rows) for i in range(len(head))]
    lines = ["  ".join(str(c).ljust(widths[i]) for i, c in enumerate(row)).rstrip() for row in [head] + rows]
    try:
        story = [l.rstrip("\n") for l in open(story_path)][-8:]
    except FileNotFoundError:
        story = []
    return lines, story


previous = None
drawn = 0
while not os.path.exists(stop_path):
    lines, story = render()
    if tty:
        out = ""
        if drawn:
            out += f"\x1b[{drawn}F"
        block = [time.strftime("%H:%M:%S") + "  the simulated world, live"] + lines + [""] + ["story: " + s for s in story]
        for l in block:
            out += "\x1b[2K" + l + "\n"
        sys.stdout.write(out)
        sys.stdout.flush()
        drawn = len(block)
    elif lines != previous:
        print(time.strftime("%H:%M:%S"))
        print("\n".join(lines), flush=True)
        print(flush=True)
    previous = lines
    time.sleep(0.5 if tty else 2)
