#!/usr/bin/env python3
"""Generated mutation run: derives mutants mechanically from the code of
src/ and tools/, draws a seeded random sample of them and runs it as
mutate.py runs its table (scratch copies, incremental builds, ctest).

No one picks these mutants: every place of the following kinds is one
mutant or two, and the sample is drawn at random among all of them.

    rel      a relational operator flipped (< to >=) or shifted (< to <=)
    eq       an equality operator flipped (== to !=)
    not      a logical ! dropped
    return   an early return on a failure removed (the statement made empty)
    const    an integer constant plus or minus one
    call     a checked call made to succeed or to fail: the condition of an
             `if` that holds a call is still evaluated, its answer is
             replaced by false or true

    tests/mutation/generate.py [--sample 300] [--seed N] [--workers 4]
    tests/mutation/generate.py --list            # count the mutants, stop
    tests/mutation/generate.py --only KEY,KEY    # run given mutants
    tests/mutation/generate.py --check           # equivalents.txt still matches

Each mutant has a key made of its file, its kind and a hash of the line's
text, the place in that line and the replacement (not the line number), so
that a key survives edits elsewhere in the file. equivalents.txt lists the
mutants judged equivalent, each with its reason; they are counted apart.

Only the suites that can see the mutated file run: those whose program ninja
relinked after the change, or whose command or compile definitions (or those
of a static library it links) name a program or library it relinked. The suites of the mutant's own tree (tests/tools/
for tools/) run first, fast ones before the slow ones (listed in SLOW), then
the others likewise, each group only if the ones before all pass. The first
failure kills.
"""

import argparse
import concurrent.futures
import hashlib
import json
import os
import queue
import random
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mutate  # noqa: E402  (the scratch copies and their builds)

TOP = mutate.TOP
EQUIVALENTS = os.path.join(HERE, "equivalents.txt")
AREAS = ("src/", "tools/")
SLOW = {"batch_test", "alloc_test", "provision_check", "keygen_check", "keygen_test",
        "torn_test", "concurrency_test"}
# Tests that never see the code of src/ or tools/.
NEVER = {"mutation_table", "man_lint"}


# ---- the mutants ------------------------------------------------------------

def mask(text):
    """The text with comments and the insides of string and character
    literals blanked (same length, newlines kept), so that operators and
    numbers are only found in code."""
    out = list(text)
    i, n = 0, len(text)

    def blank(a, b):
        for k in range(a, b):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            blank(i, j)
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            blank(i, j)
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            k = text.find("(", i + 2)
            delim = text[i + 2:k]
            j = text.find(")" + delim + '"', k)
            j = n if j < 0 else j + len(delim) + 2
            blank(i + 2, j - 1)
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            blank(i + 1, j)
            i = j + 1
        else:
            i += 1
    return "".join(out)


class Mutant:
    def __init__(self, path, kind, start, end, old, new, line_no, line_text, tag):
        self.file = path
        self.kind = kind
        self.start = start
        self.end = end
        self.old = old
        self.new = new
        self.line_no = line_no
        self.line_text = line_text
        digest = hashlib.sha1(f"{line_text.strip()}\0{tag}\0{new}".encode()).hexdigest()[:10]
        self.key = f"{path}:{kind}:{digest}"

    @property
    def area(self):
        return next(a for a in AREAS if self.file.startswith(a))

    def apply(self, text):
        return text[:self.start] + self.new + text[self.end:]

    def describe(self):
        line_start = self.start - self.start_col
        line = self.line_text
        col = self.start_col
        mutated = line[:col] + self.new + line[col + (self.end - self.start):]
        return f"{self.file}:{self.line_no}: {line.strip()}  =>  {mutated.strip()}"


RELATIONAL = {"<": ("<=", ">="), "<=": ("<", ">"), ">": (">=", "<="), ">=": (">", "<")}
FAILURE_RETURN = re.compile(
    r"return\s+(false|-1|nullptr|fail\([^;]*\)|usage_error\([^;]*\)|refused\(\)|"
    r"kExit(?!Ok\b)\w+|Verdict::kBlock\w+|[\w:]*[Ee]rror\w*(\([^;]*\))?)\s*;")
NOT_CALLS = {"if", "while", "for", "switch", "return", "sizeof", "alignof", "decltype",
             "static_cast", "reinterpret_cast", "const_cast", "defined"}
SKIPPED_LINE = re.compile(r"\s*(#\s*(include|if|ifdef|ifndef|elif|else|endif|pragma|error)|"
                          r"static_assert|template\b)")


def matching_paren(code, open_at):
    depth = 0
    for k in range(open_at, len(code)):
        if code[k] == "(":
            depth += 1
        elif code[k] == ")":
            depth -= 1
            if depth == 0:
                return k
    return -1


def file_mutants(path, text):
    code = mask(text)
    lines = text.split("\n")
    starts = []
    at = 0
    for line in lines:
        starts.append(at)
        at += len(line) + 1
    found = []
    seen_tags = {}

    def add(kind, start, end, new, what):
        line_no = text.count("\n", 0, start)
        line_text = lines[line_no]
        col = start - starts[line_no]
        if SKIPPED_LINE.match(line_text):
            return
        # The place in the line: how many earlier places of the same kind and
        # text the line holds, so that two on one line get keys of their own.
        base = (line_text.strip(), kind, what, new)
        nth = seen_tags.get((line_no,) + base, 0)
        seen_tags[(line_no,) + base] = nth + 1
        tag = f"{kind}:{what}:{nth}"
        m = Mutant(path, kind, start, end, text[start:end], new, line_no + 1, line_text, tag)
        m.start_col = col
        found.append(m)

    for match in re.finditer(r"(?<= )(<=|>=|<|>)(?= )", code):
        op = match.group(1)
        for new in RELATIONAL[op]:
            add("rel", match.start(), match.end(), new, op)
    for match in re.finditer(r"(?<= )(==|!=)(?= )", code):
        add("eq", match.start(), match.end(), "!=" if match.group(1) == "==" else "==",
            match.group(1))
    for match in re.finditer(r"(?<![!=<>])!(?!=)", code):
        add("not", match.start(), match.end(), "", "!")
    for match in FAILURE_RETURN.finditer(code):
        add("return", match.start(), match.end(), "{}", code[match.start():match.end()])
    for match in re.finditer(r"(?<![\w.'])(0[xX][0-9a-fA-F]+|\d+)([uUlLzZ]*)(?![\w.'])", code):
        digits, suffix = match.group(1), match.group(2)
        value = int(digits, 16) if digits[:2].lower() == "0x" else int(digits, 8 if (
            len(digits) > 1 and digits[0] == "0") else 10)
        for delta in (1, -1):
            v = value + delta
            if v < 0:
                continue
            if digits[:2].lower() == "0x":
                new = f"0x{v:0{len(digits) - 2}x}" if digits[2:].islower() or \
                    not any(ch.isalpha() for ch in digits[2:]) else f"0x{v:0{len(digits) - 2}X}"
            elif len(digits) > 1 and digits[0] == "0":
                new = f"0{v:o}"
            else:
                new = str(v)
            add("const", match.start(1), match.end(1), new, digits + suffix)
    for match in re.finditer(r"\bif\s*\(", code):
        if re.match(r"\bif\s+constexpr", code[match.start():]):
            continue
        open_at = match.end() - 1
        close = matching_paren(code, open_at)
        if close < 0:
            continue
        condition = code[open_at + 1:close]
        if ";" in condition:  # an if with an init-statement
            continue
        calls = [c for c in re.findall(r"\b([A-Za-z_][\w:]*)\s*\(", condition)
                 if c.split("::")[-1] not in NOT_CALLS]
        if not calls:
            continue
        original = text[open_at + 1:close]
        for answer in ("false", "true"):
            joiner = "&&" if answer == "false" else "||"
            add("call", open_at + 1, close, f"({original}) {joiner} {answer}",
                f"if:{answer}")
    return found


def all_mutants(top):
    mutants = []
    for area in AREAS:
        for root, _, names in os.walk(os.path.join(top, area)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".c", ".h")):
                    continue
                path = os.path.relpath(os.path.join(root, name), top)
                with open(os.path.join(top, path), encoding="utf-8") as f:
                    mutants += file_mutants(path, f.read())
    # Keys are unique: identical lines in one file get a running number.
    counts = {}
    for m in sorted(mutants, key=lambda m: (m.file, m.start, m.new)):
        n = counts.get(m.key, 0)
        counts[m.key] = n + 1
        if n:
            m.key += f"~{n + 1}"
    mutants.sort(key=lambda m: m.key)
    return mutants


def read_equivalents(path):
    """equivalents.txt: blocks of `[key]`, an informational `was:` line and
    `reason:` (continued on lines that start with blanks)."""
    table = {}
    key = None
    if not os.path.isfile(path):
        return table
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if line.startswith("#") or not line.strip():
                continue
            heading = re.fullmatch(r"\[(.+)\]", line)
            if heading:
                key = heading.group(1)
                table[key] = ""
                continue
            if key is None:
                raise SystemExit(f"{path}:{number}: text outside an entry")
            if line.startswith("reason:"):
                table[key] = line[len("reason:"):].strip()
            elif line.startswith(" ") and table[key]:
                table[key] += " " + line.strip()
            elif not line.startswith("was:"):
                raise SystemExit(f"{path}:{number}: not a field: {line}")
    missing = [k for k, reason in table.items() if not reason]
    if missing:
        raise SystemExit(f"{path}: no reason for {', '.join(missing)}")
    return table


# ---- the run ----------------------------------------------------------------

class Copy(mutate.Copy):
    """A scratch copy that also knows which tests see which build outputs."""

    def learn_tests(self):
        shown = subprocess.run(["ctest", "--test-dir", "build", "--show-only=json-v1"],
                               cwd=self.root, check=True, capture_output=True, text=True).stdout
        build = os.path.realpath(self.build) + "/"
        defines = {}
        archives = {}  # a program's target: the targets of the static libraries it links
        with open(os.path.join(self.build, "build.ninja"), encoding="utf-8") as f:
            target = None
            for line in f:
                edge = re.match(r"build \S*CMakeFiles/([^/]+)\.dir/", line)
                link = re.match(r"build \S+: \w+_LINKER__(\S+)_[A-Za-z]+ (.*)$", line)
                if edge:
                    target = edge.group(1)
                elif link:
                    archives[link.group(1)] = set(re.findall(r"/lib([^/\s]+)\.a(?=\s|$)",
                                                             link.group(2)))
                elif target and line.startswith("  DEFINES = "):
                    defines.setdefault(target, set()).update(
                        p[len(build):] for p in re.findall(re.escape(build) + r"[^\s\"\\]+", line))
        # Each test's time unmutated (the prepare step's run): a group of
        # tests gets four times its slowest, at least a minute, so that a
        # mutant that hangs a quick suite costs a minute, not the run's
        # --test-timeout.
        self.base_time = {name: float(t) for name, t in re.findall(
            r"Test +#\d+: (\S+) \.+\s+Passed\s+([\d.]+) sec", self.output("test.log"))}
        self.tests = {}
        self.tools_suite = {}
        self.emulated = set()
        for test in json.loads(shown)["tests"]:
            name = test["name"]
            labels = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
            labels = labels[0] if labels else []
            if name in NEVER or ("qemu" in labels and not self.args.with_qemu):
                continue
            if "qemu" in labels:
                self.emulated.add(name)
            command = test.get("command", [])
            seen = set()
            for word in command:
                for p in re.findall(re.escape(build) + r"[^\s;]+", word):
                    seen.add(p[len(build):])
            if command:
                # Its own compile definitions and those of the static
                # libraries it links (a helper library may name the program
                # the suite runs, as the command's path in bdinfo_test_run).
                program = os.path.basename(command[0])
                for part in {program} | archives.get(program, set()):
                    seen.update(defines.get(part, set()))
            # A test handed the whole build tree (the install test) sees all.
            everything = any(w.rstrip("/").endswith("=" + build.rstrip("/")) for w in command)
            self.tests[name] = (seen, everything)
            # The suites of tools/ (their programs or scripts live under
            # tests/tools/) run first for a mutant of tools/, the others for
            # one of src/.
            self.tools_suite[name] = any("/tests/tools/" in w for w in command)

    def build_tree(self):
        code = self.run(["ninja", "-C", "build", f"-j{self.args.build_jobs}"],
                        self.args.build_timeout, "build.log")
        self.linked = set(re.findall(r"Linking \w+ (?:shared |static |executable |module )*"
                                     r"(?:library |executable )?(\S+)", self.output("build.log")))
        return code

    def chosen_tests(self):
        linked = self.linked
        if not linked:
            return []
        names = []
        for name, (seen, everything) in self.tests.items():
            if everything or any(p in linked or p.split(".so")[0] + ".so" in
                                 {q.split(".so")[0] + ".so" for q in linked} for p in seen):
                names.append(name)
        return sorted(names)

    def run_selected(self, names):
        if not names:
            return 0, []
        slowest = max(self.base_time.get(n, self.args.test_timeout / 4) for n in names)
        timeout = min(self.args.test_timeout, max(60, int(4 * slowest) + 1))
        command = ["ctest", "--test-dir", "build", f"-j{self.args.test_jobs}",
                   "--timeout", str(timeout), "--stop-on-failure",
                   "--output-on-failure", "-R", "^(" + "|".join(map(re.escape, names)) + ")$"]
        # The first failure decides: the tests still running are ended then,
        # not waited for (a suite the mutant hangs would hold the copy for
        # its whole timeout).
        failed = []
        with open(os.path.join(self.root, "test.log"), "w") as log:
            process = subprocess.Popen(command, cwd=self.root, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, errors="replace",
                                       start_new_session=True)
            timer = threading.Timer(self.args.suite_timeout, self.end, (process,))
            timer.start()
            try:
                for line in process.stdout:
                    log.write(line)
                    # "***Failed", "***Timeout", "Subprocess killed***Exception: ...".
                    verdict = re.search(r"Test +#\d+: (\S+) .*?\*\*\*(\w+)", line)
                    if verdict:
                        failed.append((verdict.group(1), verdict.group(2)))
                        self.end(process)
                        break
            finally:
                timer.cancel()
                process.wait()
                process.stdout.close()
        if failed:
            return 1, failed
        if not timer.is_alive() and process.returncode not in (0,) and process.returncode < 0:
            return None, []
        return process.returncode, []

    @staticmethod
    def end(process):
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def suites_for_change(self, mutant):
        names = self.chosen_tests()
        near = [n for n in names if self.tools_suite[n] == mutant.file.startswith("tools/")]
        far = [n for n in names if n not in near]
        groups = []
        for part in (near, far):
            groups.append([n for n in part if n not in SLOW and n not in self.emulated])
            groups.append([n for n in part if n in SLOW])
        groups.append([n for n in names if n in self.emulated])
        ran = []
        for group in groups:
            if not group:
                continue
            ran += group
            code, failed = self.run_selected(group)
            if code != 0:
                return code, failed, ran
        return 0, [], ran


def prepare(copy, top, files):
    # Files the checkout no longer has (moved or removed since the copy was
    # made) go from the copy too: a stale header would shadow its new place.
    wanted = set(files)
    for root, dirs, names in os.walk(copy.root):
        if root == copy.root and "build" in dirs:
            dirs.remove("build")
        for name in names:
            path = os.path.join(root, name)
            relative = os.path.relpath(path, copy.root)
            if relative not in wanted and not name.endswith(".log"):
                os.remove(path)
    mutate.prepare(copy, top, files)
    copy.learn_tests()


def run_mutant(copy, m):
    path = os.path.join(copy.root, m.file)
    with open(path, encoding="utf-8") as f:
        original = f.read()
    start = time.monotonic()
    if original[m.start:m.end] != m.old:
        return "stale", "the copy's file differs from the checkout", 0.0, []
    with open(path, "w", encoding="utf-8") as f:
        f.write(m.apply(original))
    try:
        built = copy.build_tree()
        if built != 0:
            return ("not-built" if built is not None else "build-timeout"), "", \
                time.monotonic() - start, []
        code, failed, ran = copy.suites_for_change(m)
        if code is None:
            return "killed", "suites timed out", time.monotonic() - start, ran
        if code != 0:
            names = ",".join(f"{name}({why})" for name, why in failed) or "ctest failed"
            return "killed", names, time.monotonic() - start, ran
        return "survived", "", time.monotonic() - start, ran
    finally:
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)


def summarize(chosen, results, equivalents):
    lines = [f"{'':28} {'mutants':>7} {'unbuilt':>7} {'equiv':>5} {'killed':>11} {'score':>6}"]
    groups = {}
    for m in chosen:
        groups.setdefault(m.area, []).append(m)
        groups.setdefault(m.file, []).append(m)
    order = [a for a in AREAS if a in groups] + sorted(k for k in groups if k not in AREAS)
    for name in order:
        c = {"mutants": 0, "not_built": 0, "equivalent": 0, "killed": 0}
        for m in groups[name]:
            status = results[m.key][0]
            c["mutants"] += 1
            if status in ("not-built", "build-timeout", "stale"):
                c["not_built"] += 1
            elif status == "survived" and m.key in equivalents:
                c["equivalent"] += 1
            elif status == "killed":
                c["killed"] += 1
        counted = c["mutants"] - c["not_built"] - c["equivalent"]
        score = f"{100.0 * c['killed'] / counted:5.1f}%" if counted else "   -  "
        label = name if name in AREAS else "  " + name
        lines.append(f"{label:28} {c['mutants']:7} {c['not_built']:7} {c['equivalent']:5} "
                     f"{c['killed']:5}/{counted:<5} {score:>6}")
        if name == AREAS[-1] or (name in AREAS and AREAS[-1] not in groups):
            lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sample", type=int, default=300, help="mutants drawn (default 300)")
    parser.add_argument("--seed", type=int, default=None, help="sample seed (default: random)")
    parser.add_argument("--work", default="/tmp/bdinfo-mutation-generated",
                        help="scratch copies, logs and results (default %(default)s)")
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--build-jobs", type=int, default=2)
    parser.add_argument("--test-jobs", type=int, default=2)
    parser.add_argument("--test-timeout", type=int, default=300)
    parser.add_argument("--suite-timeout", type=int, default=900)
    parser.add_argument("--build-timeout", type=int, default=900)
    parser.add_argument("--only", default="", help="comma-separated mutant keys")
    parser.add_argument("--area", choices=("src", "tools"), help="draw from one area only")
    parser.add_argument("--files", default="",
                        help="comma-separated path prefixes (src/codec/, tools/image/main.cpp): "
                             "draw only from the files they name")
    parser.add_argument("--with-qemu", action="store_true",
                        help="a mutant that survives the other suites meets the emulated "
                             "kernels too (the tests labelled qemu)")
    parser.add_argument("--deadline", type=float, default=0,
                        help="minutes after which no further mutant starts (default: none)")
    parser.add_argument("--list", action="store_true", help="count the mutants and stop")
    parser.add_argument("--show", action="store_true", help="with --list: print every mutant")
    parser.add_argument("--check", action="store_true",
                        help="check that every key of equivalents.txt is a mutant of the code")
    args = parser.parse_args()

    mutants = all_mutants(TOP)
    by_key = {m.key: m for m in mutants}
    if args.files:
        prefixes = tuple(p for p in args.files.split(",") if p)
        mutants = [m for m in mutants if m.file.startswith(prefixes)]
    equivalents = read_equivalents(EQUIVALENTS)
    stale = sorted(k for k in equivalents if k not in by_key)
    if args.check:
        if stale:
            print("equivalents.txt names mutants the code no longer has:", *stale,
                  sep="\n  ", file=sys.stderr)
            return 2
        print(f"equivalents.txt: {len(equivalents)} entries, each a mutant of the code")
        return 0
    if stale:
        print(f"note: {len(stale)} entries of equivalents.txt match no mutant now", flush=True)
    if args.list:
        for area in AREAS:
            kinds = {}
            for m in mutants:
                if m.area == area:
                    kinds[m.kind] = kinds.get(m.kind, 0) + 1
            print(f"{area:7} {sum(kinds.values()):5}  " +
                  "  ".join(f"{k} {v}" for k, v in sorted(kinds.items())))
        if args.show:
            for m in mutants:
                print(f"{m.key}  {m.describe()}")
        return 0

    if args.only:
        wanted = args.only.split(",")
        unknown = [k for k in wanted if k not in by_key]
        if unknown:
            print("unknown mutants:", ", ".join(unknown), file=sys.stderr)
            return 2
        chosen = [by_key[k] for k in wanted]
        seed = None
    else:
        seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
        # Half the sample from each area (or all of it from the one asked
        # for), so that each area's score rests on as many mutants.
        areas = [a for a in AREAS if (args.area is None or a == args.area + "/") and
                 any(m.area == a for m in mutants)]
        draw = random.Random(seed)
        chosen = []
        for index, area in enumerate(areas):
            pool = [m for m in mutants if m.area == area]
            share = args.sample // len(areas) + (1 if index < args.sample % len(areas) else 0)
            chosen += draw.sample(pool, min(share, len(pool)))
            print(f"{area}: {min(share, len(pool))} of {len(pool)} mutants", flush=True)
        draw.shuffle(chosen)
        print(f"seed {seed} (rerun with --seed {seed})", flush=True)

    started = time.monotonic()
    os.makedirs(args.work, exist_ok=True)
    files = mutate.tree_files(TOP)
    copies = [Copy(i, args.work, args) for i in range(min(args.workers, len(chosen)) or 1)]
    print(f"preparing {len(copies)} scratch copies under {args.work}", flush=True)
    with concurrent.futures.ThreadPoolExecutor(len(copies)) as pool:
        for future in [pool.submit(prepare, c, TOP, files) for c in copies]:
            future.result()
    print(f"prepared in {time.monotonic() - started:.0f} s", flush=True)

    # In the sample's random order: a run cut short by --deadline is still a
    # random sample of its own (of the mutants it ran).
    work = queue.Queue()
    for m in chosen:
        work.put(m)
    results = {}
    lock = threading.Lock()
    deadline = started + 60 * args.deadline if args.deadline else None
    progress = open(os.path.join(args.work, "progress.tsv"), "w")

    def worker(copy):
        while True:
            if deadline is not None and time.monotonic() > deadline:
                return
            try:
                m = work.get_nowait()
            except queue.Empty:
                return
            status, detail, seconds, ran = run_mutant(copy, m)
            with lock:
                results[m.key] = (status, detail, seconds, ran)
                progress.write(f"{m.key}\t{status}\t{m.describe()}\t{detail}\n")
                progress.flush()
                note = ""
                if status == "survived" and m.key in equivalents:
                    note = " (equivalent)"
                elif status == "killed" and m.key in equivalents:
                    note = " (listed equivalent, but killed: fix equivalents.txt)"
                print(f"[{len(results):3}/{len(chosen)}] {status}{note} {seconds:4.0f} s "
                      f"{m.key}  {detail}", flush=True)

    threads = [threading.Thread(target=worker, args=(c,)) for c in copies]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    progress.close()
    elapsed = time.monotonic() - started
    planned = len(chosen)
    chosen = [m for m in chosen if m.key in results]

    with open(os.path.join(args.work, "results.tsv"), "w") as out:
        out.write("key\tstatus\tequivalent\tseconds\tline\tdetail\ttests\n")
        for m in chosen:
            status, detail, seconds, ran = results[m.key]
            out.write(f"{m.key}\t{status}\t{'yes' if m.key in equivalents else ''}\t"
                      f"{seconds:.0f}\t{m.describe()}\t{detail}\t{','.join(ran)}\n")
    report = [summarize(chosen, results, equivalents),
              f"seed {seed}, {len(chosen)} of {planned} mutants run"
              f"{' (--deadline reached)' if len(chosen) < planned else ''}, "
              f"run time {elapsed / 60:.1f} min with {len(copies)} copies"]
    survivors = [m for m in chosen if results[m.key][0] == "survived" and m.key not in equivalents]
    if survivors:
        report.append("survivors:")
        report += [f"  [{m.key}]\n    {m.describe()}" for m in survivors]
    text = "\n".join(report)
    print(text)
    with open(os.path.join(args.work, "summary.txt"), "w") as out:
        out.write(text + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
