#!/usr/bin/env python3
"""Checks that every test carries what its declaration asks for.

Reads the quorv_test(...) and quorv_fuzz(...) declarations under tests/ and
fuzz/ and compares them with what ctest will really run
(`ctest --show-only=json-v1` in the given build folder): each declared test
file has tests (its program's listing says which), named after its subsystem,
with every declared label, its time-out (120 s unless declared), the logger
environment, its folder as working directory, and RUN_SERIAL when declared
SERIAL; where the sanitizer build is made with clang, every fuzz target has
its bounded libFuzzer run.

The test files of a subsystem share one program, so each keeps its own
fixtures and helpers out of the others' way, in an anonymous namespace: a
class or inline function of the same name in two files would be one
definition to the linker, silently. Where the test objects carry line
information (the debug builds), every symbol they define for the others
(weak: inline functions, classes' members, templates) must come from a
header, not from the test file itself.

Exits 1 and lists every difference otherwise.

Usage: check_test_properties.py BUILD_DIR
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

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
    """{program name: {file name: (test name prefix, labels, timeout, serial, folder)}}

    The program of a file as quorv_test makes it: <subsystem>_tests, or
    <subsystem>_<main>_tests for files linking a *_test_main library; the
    folder is that of the declaring file's build, below tests/.
    """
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
                program = sub + "_tests"
                for lib in values.get("LIBS", []):
                    main = re.match(r"^(?:quorv_)?(.+)_test_main$", lib)
                    if main:
                        program = sub + "_" + main.group(1) + "_tests"
                base = os.path.splitext(os.path.basename(words[0]))[0]
                timeout = int(values["TIMEOUT"][0]) if values.get("TIMEOUT") else DEFAULT_TIMEOUT
                out.setdefault(program, {})[base] = (sub + ".", labels, timeout, "SERIAL" in values, rel[0])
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
            out["fuzz_" + base] = {base: ("fuzz.", labels, DEFAULT_TIMEOUT, False, None)}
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


def files_of_tests(program):
    """{"Suite.Test": file name} from the program's own listing."""
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "list.json")
        subprocess.run([program, "--gtest_list_tests", "--gtest_output=json:" + listing], check=True,
                       capture_output=True, cwd=os.path.dirname(program), timeout=600)
        with open(listing) as f:
            suites = json.load(f)["testsuites"]
    return {suite["name"] + "." + test["name"]: os.path.splitext(os.path.basename(test["file"]))[0]
            for suite in suites for test in suite["testsuite"]}


def test_objects(build):
    """[(source, object)] of the test files, from the build's compile commands."""
    path = os.path.join(build, "compile_commands.json")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        commands = json.load(f)
    out = []
    for c in commands:
        source = os.path.realpath(os.path.join(c["directory"], c["file"]))
        rel = os.path.relpath(source, ROOT).split(os.sep)
        if rel[0] != "tests" or not rel[-1].endswith("_test.cpp"):
            continue
        args = shlex.split(c["command"]) if "command" in c else c.get("arguments", [])
        if "-o" not in args:
            continue
        obj = os.path.join(c["directory"], args[args.index("-o") + 1])
        if os.path.exists(obj):
            out.append((source, obj))
    return out


def scopes(name):
    """The classes and namespaces a demangled symbol name lies in, outermost
    first, without template arguments, parameters or return type:
    "void Fixture<int>::Run(int)" -> ["Fixture"]. Names of the standard
    library and GoogleTest give none."""
    name = re.sub(r"^(typeinfo (name )?for |vtable for |guard variable for )", "", name)
    depth, out = 0, []
    for ch in name:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth = max(depth - 1, 0)
        elif depth == 0:
            out.append(ch)
    qualified = "".join(out).split()[-1] if "".join(out).split() else ""
    parts = [p for p in qualified.split("::") if p]
    if not parts or parts[0] in ("std", "__gnu_cxx", "testing", "__cxxabiv1"):
        return []
    return [p.lstrip("~") for p in parts[:-1]] or [parts[0]]


def shared_symbols_from_test_files(build):
    """Problems: weak symbols a test object defines from its own test file.

    TEST() at file scope makes a class <Suite>_<Test>_Test there; its name is
    unique in the program (a second one fails the link), so it is let be.
    """
    def look(entry):
        source, obj = entry
        # The folder of a compilation may be another checkout's (the compiler
        # cache): the file is known by its path below the source tree.
        own = os.sep + os.path.relpath(source, ROOT)
        with open(source, errors="replace") as f:
            text = f.read()
        shown = subprocess.run(["nm", "-l", "-C", "--defined-only", obj], check=True, capture_output=True,
                               text=True)
        found = []
        for line in shown.stdout.splitlines():
            parts = line.split(None, 2)
            if len(parts) < 3 or parts[1] not in ("W", "V", "u") or "\t" not in parts[2]:
                continue
            name, where = parts[2].rsplit("\t", 1)
            where_file = where.rsplit(":", 1)[0]
            if not os.path.normpath(where_file).endswith(own):
                continue
            if re.match(r"^(typeinfo (name )?for |vtable for )?\w+_Test(::|$)", name):
                continue
            # Optimised code's line tables may place an inlined library
            # template's first instruction on a line of the test file: only a
            # class the file itself defines is the file's own.
            if not any(re.search(r"\b(class|struct|union)\s+" + re.escape(part) + r"\b", text)
                       for part in scopes(name)):
                continue
            found.append(f"{os.path.relpath(source, ROOT)}: {name} is visible to the program's other files "
                         "(keep it in an anonymous namespace)")
        return found

    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        return [p for found in pool.map(look, test_objects(build)) for p in found]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    shown = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    tests = json.loads(shown.stdout)["tests"]
    declared = declared_tests()
    problems = []
    seen = {(program, base): 0 for program, bases in declared.items() for base in bases}
    files = {}
    for test in tests:
        command = test.get("command") or []
        program = os.path.basename(command[0]) if command else ""
        if program not in declared:
            continue  # the bounded libFuzzer runs and other helpers' tests
        if program.startswith("fuzz_"):
            base = program[len("fuzz_"):]
        else:
            if command[0] not in files:
                files[command[0]] = files_of_tests(command[0])
            filters = [a[len("--gtest_filter="):] for a in command if a.startswith("--gtest_filter=")]
            base = files[command[0]].get(filters[0]) if filters else None
            if base not in declared[program]:
                problems.append(f"{test['name']}: from {base}, which no quorv_test of {program} declares")
                continue
        seen[(program, base)] += 1
        prefix, labels, timeout, serial, folder = declared[program][base]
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
        workdir = os.path.join(os.path.realpath(build), "tests", folder)
        if os.path.realpath(props.get("WORKING_DIRECTORY", "")) != workdir:
            problems.append(f"{name}: runs in {props.get('WORKING_DIRECTORY')} instead of {workdir}")
    # Where clang builds the sanitizer configuration, every fuzz target is also
    # a libFuzzer program with its run.
    names = {test["name"] for test in tests}
    if libfuzzer_build(build):
        for program in sorted(declared):
            run = "fuzz." + program[len("fuzz_"):] + ".libfuzzer"
            if program.startswith("fuzz_") and run not in names:
                problems.append(f"{program}: no bounded libFuzzer run ({run})")
    for (program, base), count in sorted(seen.items()):
        if count == 0:
            problems.append(f"{base} ({program}): declared, but ctest has no test of it")
    problems += shared_symbols_from_test_files(build)
    for line in problems:
        print("test properties:", line)
    print(f"test properties: {len(tests)} tests, {len(seen)} declared files, {len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
