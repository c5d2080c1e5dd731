#!/usr/bin/env python3
"""Checks that every test carries what its declaration asks for.

Reads the quorv_test(...) and quorv_fuzz(...) declarations under tests/ and
fuzz/ and compares them with what ctest will really run
(`ctest --show-only=json-v1` in the given build folder): each declared
program has tests, named after its subsystem, with every declared label, its
time-out (120 s unless declared), the logger environment, and RUN_SERIAL when
declared SERIAL; where the sanitizer build is made with clang, every fuzz
target has its bounded libFuzzer run. Exits 1 and lists every difference otherwise.

Usage: check_test_properties.py BUILD_DIR
"""
import json
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_TIMEOUT = 120
KEYWORDS = {"LABELS", "LIBS", "TIMEOUT", "SERIAL", "SOURCES", "SECONDS"}


def calls(text, function):
    """The argument words of every call of `function` in a CMake text."""
    for match in re.finditer(r"^\s*" + function + r"\s*\(([^)]*)\)", text, re.M):
        body = re.sub(r"#[^\n]*", "", match.group(1))
        yield body.split()


def keyword_values(words):
    values, current = {}, None
    for word in words[1:]:
        if word in KEYWORDS:
            current = word
            values.setdefault(word, [])
        elif current:
            values[current].append(word)
    return values


def declared_tests():
    """{program name: (test name prefix, labels, timeout, serial)}"""
    out = {}
    for folder, _, files in os.walk(os.path.join(ROOT, "tests")):
        for name in files:
            if not name.endswith(".cmake"):
                continue
            rel = os.path.relpath(folder, os.path.join(ROOT, "tests")).split(os.sep)
            with open(os.path.join(folder, name)) as f:
                text = f.read()
            for words in calls(text, "quorv_test"):
                values = keyword_values(words)
                labels = values.get("LABELS", [])
                sub = labels[0] if rel[0] == "platform" and labels else rel[0]
                base = os.path.splitext(os.path.basename(words[0]))[0]
                timeout = int(values["TIMEOUT"][0]) if values.get("TIMEOUT") else DEFAULT_TIMEOUT
                out[sub + "_" + base] = (sub + ".", labels, timeout, "SERIAL" in values)
    with open(os.path.join(ROOT, "fuzz", "CMakeLists.txt")) as f:
        fuzz_text = f.read()
    fuzz_lists = [fuzz_text]
    for name in os.listdir(os.path.join(ROOT, "fuzz")):
        if name.endswith(".cmake"):
            with open(os.path.join(ROOT, "fuzz", name)) as f:
                fuzz_lists.append(f.read())
    for text in fuzz_lists:
        for words in calls(text, "quorv_fuzz"):
            if words[0] == "file":
                continue  # the function's own definition
            base = os.path.splitext(os.path.basename(words[0]))[0]
            labels = ["fuzz"] + keyword_values(words).get("LABELS", [])
            out["fuzz_" + base] = ("fuzz.", labels, DEFAULT_TIMEOUT, False)
    return out


def libfuzzer_build(build):
    """Whether the build folder is the sanitizer configuration made with clang."""
    cache = {}
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            name, _, value = line.partition("=")
            cache[name.split(":")[0]] = value.strip()
    compiler = os.path.basename(cache.get("CMAKE_CXX_COMPILER", ""))
    return cache.get("QUORV_SANITIZE", "").upper() in ("ON", "1", "TRUE", "YES") and "clang" in compiler


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    tests = json.loads(shown.stdout)["tests"]
    declared = declared_tests()
    problems = []
    seen = {name: 0 for name in declared}
    for test in tests:
        command = test.get("command") or []
        program = os.path.basename(command[0]) if command else ""
        if program not in declared:
            continue  # the bounded libFuzzer runs and other helpers' tests
        seen[program] += 1
        prefix, labels, timeout, serial = declared[program]
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        name = test["name"]
        if not name.startswith(prefix):
            problems.append(f"{name}: expected the name to start with {prefix}")
        missing = [l for l in labels if l not in props.get("LABELS", [])]
        if missing:
            problems.append(f"{name}: labels {missing} missing (has {props.get('LABELS', [])})")
        if props.get("TIMEOUT") != timeout:
            problems.append(f"{name}: time-out {props.get('TIMEOUT')} instead of {timeout}")
        if program.startswith("fuzz_"):
            continue
        if not any(e.startswith("QUORV_LOGGER_CONFIG=") for e in props.get("ENVIRONMENT", [])):
            problems.append(f"{name}: no QUORV_LOGGER_CONFIG in its environment")
        if serial and not props.get("RUN_SERIAL"):
            problems.append(f"{name}: declared SERIAL but not RUN_SERIAL")
    # Where clang builds the sanitizer configuration, every fuzz target is also
    # a libFuzzer program with its run.
    names = {test["name"] for test in tests}
    if libfuzzer_build(build):
        for program in sorted(declared):
            run = "fuzz." + program[len("fuzz_"):] + ".libfuzzer"
            if program.startswith("fuzz_") and run not in names:
                problems.append(f"{program}: no bounded libFuzzer run ({run})")
    for program, count in sorted(seen.items()):
        if count == 0:
            problems.append(f"{program}: declared, but ctest has no test of it")
    for line in problems:
        print("test properties:", line)
    print(f"test properties: {len(tests)} tests, {len(declared)} declared programs, {len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
