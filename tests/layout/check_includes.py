#!/usr/bin/env python3
"""Checks every project include against the module order and the rooms'
public headers.

Module order: a module includes only itself and the modules listed for it,
so that lower modules never include higher ones.

Rooms: a room's headers other than its public ones are its own. A file
outside the room includes them only if it is one of the room's tests (its
test folders below). Rooms nest: a header of aws_client/call is seen from
outside aws_client only if both rooms list it.

Usage: check_includes.py SOURCE_DIR
"""
import pathlib
import re
import sys

# The modules under src/ and what each may include besides itself.
MODULES = {
    "core": [],
    "records": ["core"],
    "https_client": ["core"],
    "function_service": ["core", "records"],
    "aws_client/base": ["core", "https_client"],
    "aws_client/config": ["aws_client/base", "core", "https_client", "records"],
    "aws_client/call": ["aws_client/config", "aws_client/base", "core", "https_client", "records"],
    "aws_client/monitoring": ["aws_client/call", "aws_client/base", "core", "https_client",
                              "records"],
    "aws_client": ["aws_client/monitoring", "aws_client/call", "aws_client/config",
                   "aws_client/base", "core", "https_client", "records"],
    "starter": ["aws_client", "records", "core"],
    "main.cpp": ["starter", "function_service", "aws_client", "https_client", "records", "core"],
}

# Test code of the AWS client's rooms: its unit tests, and the fuzz targets
# and benchmarks that drive its parts directly.
AWS_TESTS = ["tests/aws_client", "fuzz", "bench"]

# Each room: the headers (relative to the room) that files outside it may
# include, and the folders of its tests.
ROOMS = {
    "aws_client": {
        "public": ["session.h", "call/sfn_api.h", "call/sfn_types.h", "call/sfn_client.h"],
        "tests": AWS_TESTS,
    },
    "aws_client/base": {
        "public": ["codes.h", "errors.h", "endpoints.h", "fixed_texts.h", "headers.h", "text.h",
                   "url.h", "user_agent.h"],
        "tests": AWS_TESTS,
    },
    "aws_client/config": {
        "public": ["credentials.h", "credential_sources.h", "env_config.h", "file_system.h",
                   "shared_config.h"],
        "tests": AWS_TESTS,
    },
    "aws_client/call": {
        "public": ["call.h", "deps.h", "phases.h", "session_config.h", "sfn_api.h",
                   "sfn_client.h", "sfn_types.h", "sigv4.h"],
        "tests": AWS_TESTS,
    },
    "aws_client/monitoring": {
        "public": ["sender.h", "steps.h"],
        "tests": AWS_TESTS,
    },
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SCANNED = ["src", "tests", "bench", "fuzz", "tools"]


def module_of(path):
    """The longest module name that `path` (relative to src/) lies in."""
    best = None
    for m in MODULES:
        if path == m or path.startswith(m + "/"):
            if best is None or len(m) > len(best):
                best = m
    return best


def inside(path, folder):
    return path == folder or path.startswith(folder + "/")


def check(root):
    faults = []
    files = [p for d in SCANNED for p in (root / d).rglob("*")
             if p.suffix in (".h", ".hpp", ".cpp", ".cc", ".c") and p.is_file()]
    for path in sorted(files):
        rel = path.relative_to(root).as_posix()
        own = module_of(rel[len("src/"):]) if rel.startswith("src/") else None
        text = path.read_text(errors="replace")
        for inc in INCLUDE.findall(text):
            target = module_of(inc)
            if target is None:
                continue  # a neighbour or test helper, not a module header
            allowed = [own] + MODULES[own] if own is not None else []
            if own is not None and not any(inside(target, m) for m in allowed):
                faults.append(f"{rel}: {own} may not include {inc} ({target})")
            for room, rules in ROOMS.items():
                if not inside(inc, room) or inside(rel, "src/" + room):
                    continue
                if any(inside(rel, t) for t in rules["tests"]):
                    continue
                if inc[len(room) + 1:] not in rules["public"]:
                    faults.append(f"{rel}: {inc} is private to {room}")
    for room, rules in ROOMS.items():
        for h in rules["public"]:
            if not (root / "src" / room / h).is_file():
                faults.append(f"{room}: public header {h} does not exist")
    return faults


def self_test():
    """The checker itself on a small tree holding one fault of each kind."""
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        for room, rules in ROOMS.items():
            for h in rules["public"]:
                (root / "src" / room / h).parent.mkdir(parents=True, exist_ok=True)
                (root / "src" / room / h).write_text("")
        files = {
            "src/aws_client/config/ini.h": "",
            # Allowed: the room's own file, its tests, a public header.
            "src/aws_client/config/ini.cpp": '#include "aws_client/config/ini.h"\n',
            "tests/aws_client/ini_test.cpp": '#include "aws_client/config/ini.h"\n',
            "src/starter/ok.cpp": '#include "aws_client/call/sfn_api.h"\n',
            # Faults.
            "src/starter/private.cpp": '#include "aws_client/config/ini.h"\n',
            "src/aws_client/call/private.cpp": '#include "aws_client/config/ini.h"\n',
            "tests/starter/inner.cpp": '#include "aws_client/call/sigv4.h"\n',
            "src/core/upward.cpp": '#include "records/json.h"\n',
            "src/aws_client/config/upward.cpp": '#include "aws_client/call/sigv4.h"\n',
        }
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        faults = check(root)
        expected = {"src/starter/private.cpp", "src/aws_client/call/private.cpp",
                    "tests/starter/inner.cpp", "src/core/upward.cpp",
                    "src/aws_client/config/upward.cpp"}
        found = {f.split(":")[0] for f in faults}
        if found != expected:
            print("self test: expected faults in", sorted(expected), "found", faults)
            return 1
    return 0


def main():
    if sys.argv[1:2] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) break the layout")
        return 1
    print("includes follow the module order and the rooms' public headers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
