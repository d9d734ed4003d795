#!/usr/bin/env python3
"""Keeps the source folders in layers: each folder includes only folders below it.

Usage: check-layers.py SRC_DIR [ARCHITECTURE_MD [README_MD]]

LAYERS lists the folders from the ground up, each with the folders it may
include; a folder may name only folders listed before it, so the layers
can't form a cycle. Every quoted include of a file under SRC_DIR is checked;
a folder not in the list fails too, so a new folder gets its place. Given
the architecture notes, the table under their "## Layers" must name the same
folders in the same order, and so must the broker's row of the README's
folder table ("from the ground up: `util`, ..."). Failures name the file and the include; exit status 1.
"""

import os
import re
import sys

# (folder under src/, folders it may include), from the ground up.
LAYERS = [
    ("asio_runtime", []),
    ("common", []),
    ("json", ["common"]),
    ("net", ["common"]),
    ("vossmere", ["common", "json", "net"]),
    ("broker/util", ["common"]),
    ("broker/protocol", ["common", "json"]),
    ("broker/types", ["broker/protocol", "common", "json"]),
    ("broker/cli", ["broker/protocol", "common"]),
    ("broker/logging", ["broker/cli", "common"]),
    ("broker/terminal", ["broker/util", "common"]),
    ("broker/worker_io", ["broker/protocol", "broker/terminal"]),
    ("broker/codex_session", ["common"]),
    ("broker/mcp", ["broker/terminal", "broker/util", "common", "json", "vossmere"]),
    ("broker/telemetry", ["broker/protocol", "broker/types", "common", "net"]),
    ("broker/service", ["broker/protocol", "broker/types", "common", "json", "net", "vossmere"]),
    ("broker/worker", ["broker/codex_session", "broker/mcp", "broker/protocol", "broker/terminal", "broker/types",
                       "broker/util", "common", "json", "net"]),
    ("broker/app_server", ["broker/cli", "broker/protocol", "broker/terminal", "broker/util", "broker/worker_io",
                           "common", "net"]),
    ("broker/headless", ["broker/cli", "broker/protocol", "broker/terminal", "broker/worker_io", "common", "json"]),
    ("broker/app", ["broker/app_server", "broker/cli", "broker/headless", "broker/logging", "broker/mcp",
                    "broker/telemetry", "common", "json", "net", "vossmere"]),
    ("broker/loop_messages", ["broker/protocol", "broker/service", "broker/types", "common", "net"]),
    ("broker/listen_api", ["broker/loop_messages", "broker/protocol", "broker/terminal", "broker/types", "common",
                           "json", "net"]),
    ("broker/loop_state", ["broker/loop_messages", "broker/protocol", "broker/service", "broker/telemetry",
                           "broker/types", "broker/util", "broker/worker", "common", "json", "net", "vossmere"]),
    ("broker/delivery", ["broker/loop_messages", "broker/loop_state", "broker/protocol", "broker/service",
                         "broker/types", "broker/util", "broker/worker", "common"]),
    ("broker/requests", ["broker/delivery", "broker/loop_messages", "broker/loop_state", "broker/protocol",
                         "broker/service", "broker/terminal", "broker/types", "broker/util", "broker/worker",
                         "common", "net", "vossmere"]),
    ("broker/runtime", ["broker/app", "broker/cli", "broker/delivery", "broker/listen_api", "broker/loop_messages",
                        "broker/loop_state", "broker/protocol", "broker/requests", "broker/service",
                        "broker/telemetry", "broker/types", "broker/util", "broker/worker", "common", "json", "net",
                        "vossmere"]),
    ("broker/pty_worker", ["broker/app", "broker/protocol", "broker/terminal", "broker/util", "broker/worker",
                           "broker/worker_io", "common"]),
    ("broker/swarm", ["broker/app", "broker/cli", "broker/headless", "broker/protocol", "broker/util", "common"]),
    ("broker/wrap", ["broker/app", "broker/loop_state", "broker/mcp", "broker/protocol", "broker/pty_worker",
                     "broker/runtime", "broker/service", "broker/telemetry", "broker/terminal", "broker/types",
                     "broker/util", "broker/worker", "common", "net", "vossmere"]),
    ("broker", ["broker/app"]),  # main.cpp
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(rel):
    parts = rel.split("/")
    if parts[0] == "broker":
        return "broker" if len(parts) == 2 else "broker/" + parts[1]
    return parts[0]


def table_faults():
    faults, seen = [], set()
    for name, allowed in LAYERS:
        for below in allowed:
            if below not in seen:
                faults.append(f"layer table: {name} may include {below}, which is not below it")
        seen.add(name)
    return faults


def include_faults(src):
    allowed = {name: set(below) for name, below in LAYERS}
    faults = []
    for top, dirs, files in os.walk(src):
        dirs.sort()
        for file in sorted(files):
            if not file.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(top, file)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            here = folder_of(rel)
            if here not in allowed:
                faults.append(f"{rel}: its folder {here} has no place in the layers")
                continue
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if not os.path.isfile(os.path.join(src, target)):
                        target = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
                        if not os.path.isfile(os.path.join(src, target)):
                            continue  # not one of ours
                    there = folder_of(target)
                    if there != here and there not in allowed[here]:
                        faults.append(f"{rel}:{number}: includes {target}, but {here} may not include {there}")
    return faults


def docs_faults(architecture):
    # The drawing is the table under "## Layers": one row per folder, `src/<folder>/` first.
    with open(architecture, encoding="utf-8") as text:
        body = text.read()
    m = re.search(r"^## Layers\n(.*?)(?=^## |\Z)", body, re.S | re.M)
    if not m:
        return [f"{architecture}: no layer drawing under '## Layers'"]
    drawn = re.findall(r"^\|\s*`src/(\S+?)/?`", m.group(1), re.M)
    wanted = [name for name, _ in LAYERS]
    if drawn != wanted:
        return [f"{architecture}: the layer drawing lists {' '.join(drawn)}; the layers are {' '.join(wanted)}"]
    return []


def readme_faults(readme):
    with open(readme, encoding="utf-8") as text:
        row = next((line for line in text if line.startswith("| `src/broker/`")), None)
    if row is None or "from the ground up:" not in row:
        return [f"{readme}: the folder table's src/broker/ row lists no layers"]
    listed = re.findall(r"`([a-z_]+)`", row.split("from the ground up:", 1)[1].split("(", 1)[0])
    wanted = [name[len("broker/"):] for name, _ in LAYERS if name.startswith("broker/")]
    if listed != wanted:
        return [f"{readme}: the src/broker/ row lists {' '.join(listed)}; the layers are {' '.join(wanted)}"]
    return []


def main(argv):
    if len(argv) not in (2, 3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    faults = table_faults() + include_faults(argv[1])
    if len(argv) >= 3:
        faults += docs_faults(argv[2])
    if len(argv) == 4:
        faults += readme_faults(argv[3])
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"layers hold: {len(LAYERS)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
