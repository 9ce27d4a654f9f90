#!/usr/bin/env python3
"""Mutation run: seeds the faults of mutants.txt into src/, one at a time, and
records which of them the suites catch.

Each worker owns a scratch copy of the tree (never the checkout itself) with
its own build tree. A mutant is applied to the copy, the copy is rebuilt
incrementally, the suites run (ctest, without the `qemu` label unless
--with-qemu), and the file is put back. The first failing test kills the
mutant; a mutant whose build fails is not counted; a survivor marked
`equivalent` in the table is counted apart.

    tests/mutation/mutate.py [--workers 3] [--only ID,...] [--work DIR]

Before any mutant, every copy builds and passes the suites unmutated, so that
a failure is the mutant's. The table is checked first: every old text must
occur exactly once in its file. Results go to WORK/results.tsv, the summary
per file to stdout and WORK/summary.txt.
"""

import argparse
import concurrent.futures
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
TABLE = os.path.join(HERE, "mutants.txt")

# The default preset's settings (CMakePresets.json), with Ninja.
CONFIGURE = [
    "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DBUILD_TESTING=ON",
    "-DBDINFO_WERROR=ON", "-DBDINFO_REQUIRE_TESTS=ON", "-DBDINFO_FACTORY_TOOL=ON",
]


class Mutant:
    def __init__(self, ident, line):
        self.id = ident
        self.line = line
        self.fields = {}

    def __getitem__(self, key):
        return self.fields.get(key, "")


def parse_table(path):
    mutants = []
    current = None
    key = None
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.rstrip("\n")
            if line.startswith("#") or (not line.strip() and key is None):
                continue
            if not line.strip():
                key = None
                continue
            heading = re.fullmatch(r"\[([a-z0-9-]+)\]", line)
            if heading:
                current = Mutant(heading.group(1), number)
                mutants.append(current)
                key = None
                continue
            if current is None:
                raise SystemExit(f"{path}:{number}: text outside a mutant")
            if line == "|" or line.startswith("| "):
                if key is None:
                    raise SystemExit(f"{path}:{number}: continuation without a value")
                current.fields[key] += "\n" + line[2:]
                continue
            field = re.fullmatch(r"([a-z]+):(.*)", line)
            if not field or field.group(1) not in ("file", "old", "new", "breaks", "equivalent"):
                raise SystemExit(f"{path}:{number}: not a field of a mutant: {line}")
            key = field.group(1)
            if key in current.fields:
                raise SystemExit(f"{path}:{number}: {key} given twice for {current.id}")
            current.fields[key] = field.group(2).lstrip()
    return mutants


def check_table(mutants, top):
    problems = []
    seen = set()
    for m in mutants:
        if m.id in seen:
            problems.append(f"{m.id}: the id is used twice")
        seen.add(m.id)
        for key in ("file", "old", "breaks"):
            if not m[key]:
                problems.append(f"{m.id} (line {m.line}): no {key}")
        if "new" not in m.fields:
            problems.append(f"{m.id} (line {m.line}): no new")
        if not m["file"].startswith("src/"):
            problems.append(f"{m.id}: {m['file']} is not under src/")
            continue
        path = os.path.join(top, m["file"])
        if not os.path.isfile(path):
            problems.append(f"{m.id}: {m['file']} does not exist")
            continue
        with open(path, encoding="utf-8") as source:
            count = source.read().count(m["old"])
        if count != 1 and m["old"]:
            problems.append(f"{m.id}: the old text occurs {count} times in {m['file']}")
        if m["old"] == m["new"]:
            problems.append(f"{m.id}: new text equals old text")
    return problems


def tree_files(top):
    """The files of the checkout as its work tree holds them (untracked ones
    not ignored included, so that tests being written take part)."""
    out = subprocess.run(["git", "-C", top, "ls-files", "-z", "-co", "--exclude-standard"],
                         check=True, capture_output=True).stdout
    return [f for f in out.decode().split("\0") if f and os.path.isfile(os.path.join(top, f))]


def sync_copy(top, copy, files):
    """Brings the copy's sources to the checkout's, writing only files that
    differ, so that the copy's build stays incremental."""
    for name in files:
        source = os.path.join(top, name)
        target = os.path.join(copy, name)
        with open(source, "rb") as f:
            data = f.read()
        if os.path.isfile(target):
            with open(target, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        shutil.copymode(source, target)


class Copy:
    def __init__(self, index, work, args):
        self.index = index
        self.root = os.path.join(work, f"copy{index}")
        self.build = os.path.join(self.root, "build")
        self.log = os.path.join(work, f"copy{index}.log")
        self.args = args

    def run(self, command, timeout, log_name):
        with open(os.path.join(self.root, log_name), "w") as out:
            try:
                done = subprocess.run(command, cwd=self.root, stdout=out,
                                      stderr=subprocess.STDOUT, timeout=timeout)
                return done.returncode
            except subprocess.TimeoutExpired:
                return None

    def output(self, log_name):
        with open(os.path.join(self.root, log_name), errors="replace") as f:
            return f.read()

    def configure(self):
        if os.path.isfile(os.path.join(self.build, "build.ninja")):
            return 0
        return self.run(["cmake", "-S", ".", "-B", "build"] + CONFIGURE, 900, "configure.log")

    def build_tree(self):
        return self.run(["ninja", "-C", "build", f"-j{self.args.build_jobs}"],
                        self.args.build_timeout, "build.log")

    def suites(self):
        command = ["ctest", "--test-dir", "build", f"-j{self.args.test_jobs}",
                   "--timeout", str(self.args.test_timeout), "--stop-on-failure",
                   "--output-on-failure",
                   # The table's own check reads the table against the tree,
                   # so every seeded fault fails it: it says nothing of the
                   # suites' reach and would count every mutant killed.
                   "-E", "^mutation_table$"]
        if not self.args.with_qemu:
            command += ["-LE", "qemu"]
        code = self.run(command, self.args.suite_timeout, "test.log")
        text = self.output("test.log")
        failed = re.findall(r"^\s*\d+ - (\S+) \((.*?)\)", text, re.M)
        return code, failed


def prepare(copy, top, files):
    os.makedirs(copy.root, exist_ok=True)
    sync_copy(top, copy.root, files)
    if copy.configure() != 0:
        raise RuntimeError(f"copy {copy.index}: configure failed, see {copy.root}/configure.log")
    if copy.build_tree() != 0:
        raise RuntimeError(f"copy {copy.index}: build failed, see {copy.root}/build.log")
    code, failed = copy.suites()
    if code != 0:
        raise RuntimeError(f"copy {copy.index}: the unmutated suites fail ({failed}), "
                           f"see {copy.root}/test.log")


def run_mutant(copy, m):
    path = os.path.join(copy.root, m["file"])
    with open(path, encoding="utf-8") as f:
        original = f.read()
    if original.count(m["old"]) != 1:
        return "table-error", "old text not found once in the copy", 0.0
    start = time.monotonic()
    with open(path, "w", encoding="utf-8") as f:
        f.write(original.replace(m["old"], m["new"], 1))
    try:
        built = copy.build_tree()
        if built != 0:
            status = "not-built" if built is not None else "build-timeout"
            return status, "", time.monotonic() - start
        code, failed = copy.suites()
        if code is None:
            return "killed", "suites timed out", time.monotonic() - start
        if code != 0:
            names = ",".join(f"{name}({why})" for name, why in failed) or "ctest failed"
            return "killed", names, time.monotonic() - start
        return "survived", "", time.monotonic() - start
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)


def summarize(mutants, results):
    files = []
    for m in mutants:
        if m["file"] not in files:
            files.append(m["file"])
    rows = []
    total = {"mutants": 0, "not_built": 0, "equivalent": 0, "killed": 0}
    for name in files:
        count = {"mutants": 0, "not_built": 0, "equivalent": 0, "killed": 0}
        for m in mutants:
            if m["file"] != name or m.id not in results:
                continue
            status = results[m.id][0]
            count["mutants"] += 1
            if status in ("not-built", "build-timeout"):
                count["not_built"] += 1
            elif status == "survived" and m["equivalent"]:
                count["equivalent"] += 1
            elif status == "killed":
                count["killed"] += 1
        for key in total:
            total[key] += count[key]
        rows.append((name, count))
    rows.append(("all", total))
    lines = [f"{'file':32} {'mutants':>7} {'unbuilt':>7} {'equiv':>5} {'killed':>11} {'score':>6}"]
    for name, c in rows:
        counted = c["mutants"] - c["not_built"] - c["equivalent"]
        score = f"{100.0 * c['killed'] / counted:5.1f}%" if counted else "   -  "
        lines.append(f"{name:32} {c['mutants']:7} {c['not_built']:7} {c['equivalent']:5} "
                     f"{c['killed']:5}/{counted:<5} {score:>6}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", default="/tmp/bdinfo-mutation",
                        help="scratch copies, logs and results (default %(default)s)")
    parser.add_argument("--workers", type=int, default=3,
                        help="scratch copies mutated in parallel (default %(default)s)")
    parser.add_argument("--build-jobs", type=int, default=2, help="ninja -j per copy")
    parser.add_argument("--test-jobs", type=int, default=2, help="ctest -j per copy")
    parser.add_argument("--test-timeout", type=int, default=180,
                        help="seconds per test (ctest --timeout, default %(default)s)")
    parser.add_argument("--suite-timeout", type=int, default=900,
                        help="seconds for all suites of one mutant (default %(default)s)")
    parser.add_argument("--build-timeout", type=int, default=900)
    parser.add_argument("--only", default="", help="comma-separated mutant ids")
    parser.add_argument("--with-qemu", action="store_true",
                        help="also run the tests labelled qemu (minutes per mutant)")
    parser.add_argument("--check", action="store_true", help="check the table and stop")
    args = parser.parse_args()

    mutants = parse_table(TABLE)
    problems = check_table(mutants, TOP)
    if problems:
        print("mutants.txt does not match the code:", *problems, sep="\n  ", file=sys.stderr)
        return 2
    if args.check:
        print(f"mutants.txt: {len(mutants)} mutants, each old text found once")
        return 0
    chosen = mutants
    if args.only:
        wanted = set(args.only.split(","))
        unknown = wanted - {m.id for m in mutants}
        if unknown:
            print("unknown mutants:", ", ".join(sorted(unknown)), file=sys.stderr)
            return 2
        chosen = [m for m in mutants if m.id in wanted]

    started = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    files = tree_files(TOP)
    copies = [Copy(i, args.work, args) for i in range(min(args.workers, len(chosen)) or 1)]
    print(f"preparing {len(copies)} scratch copies under {args.work} "
          f"(configure, build, unmutated suites)", flush=True)
    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        for future in [pool.submit(prepare, c, TOP, files) for c in copies]:
            future.result()
    print(f"prepared in {time.monotonic() - started:.0f} s; {len(chosen)} mutants", flush=True)

    work = queue.Queue()
    for m in chosen:
        work.put(m)
    results = {}
    lock = threading.Lock()

    def worker(copy):
        while True:
            try:
                m = work.get_nowait()
            except queue.Empty:
                return
            status, detail, seconds = run_mutant(copy, m)
            with lock:
                results[m.id] = (status, detail, seconds)
                note = ""
                if status == "survived" and m["equivalent"]:
                    note = " (equivalent)"
                elif status == "killed" and m["equivalent"]:
                    note = " (marked equivalent, but killed: fix the table)"
                print(f"[{len(results):3}/{len(chosen)}] {m.id:32} {status}{note} "
                      f"{seconds:5.0f} s {detail}", flush=True)

    threads = [threading.Thread(target=worker, args=(c,)) for c in copies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    elapsed = time.monotonic() - started
    with open(os.path.join(args.work, "results.tsv"), "w") as out:
        out.write("id\tfile\tstatus\tequivalent\tseconds\tdetail\n")
        for m in chosen:
            status, detail, seconds = results[m.id]
            out.write(f"{m.id}\t{m['file']}\t{status}\t{'yes' if m['equivalent'] else ''}\t"
                      f"{seconds:.0f}\t{detail}\n")
    summary = summarize(chosen, results)
    survivors = [m for m in chosen if results[m.id][0] == "survived" and not m["equivalent"]]
    report = [summary, "", f"run time {elapsed / 60:.1f} min with {len(copies)} copies"]
    if survivors:
        report.append("survivors:")
        report += [f"  {m.id}: {m['breaks']}" for m in survivors]
    text = "\n".join(report)
    print(text)
    with open(os.path.join(args.work, "summary.txt"), "w") as out:
        out.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
