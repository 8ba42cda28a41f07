#!/usr/bin/env python3
"""Checks the module layering from the include lines, and each module's CMake
dependencies against what it includes.

Every module exports the whole of src/ as its include root (and skarvel the
repository root), so an include against the layering still compiles: this
check is what refuses it. A module folder of src/ sits in one layer below; it
may include its own layer and the layers before it, never a later one. A wing
is a folder of src/ that gathers one concern's modules: each of its
sub-folders is a module of its own, listed as "wing/part" at its own layer,
and the wing holds no source outside them. The
search engine under skarvel/ includes nothing of src/, and nothing anywhere
includes src/main. Tests, benchmarks and fuzz targets may include any module
but src/main.

tests/ mirrors src/: a test source sits in the folder of what it tests,
tests/<folder of src/>/ (a wing's part's, not the wing's own), or in one of
TEST_FOLDERS_BESIDE_SRC; tests/support/ holds the shared fixtures.

A module's kavro_module(... DEPS ...) in src/CMakeLists.txt names exactly the
kavro modules whose headers it includes.

Inside src/relay/ the sub-folders, and the files directly in it, sit in an
order of their own (RELAY_LEVELS, lowest first): a file there may include its
own folder (or, directly in src/relay/, its own file pair) and what comes
earlier in the order, never a later one, so no two of them include each other.

No code in src/ decides by an error's message text (compares it, or looks
into it), directly or through a local bound to it (to a message(), a what()
or a reply's message field): an error that calls for a decision carries its
ErrorKind. Nor does it test a text for one of NIP-01's reply prefixes
("auth-required:", ...): a reply carries its Reason (relay/reason.h), which
only a write-policy plugin's texts are read for.

No code in src/ or the engine declares or names a standard lock or condition
variable (std::mutex, std::shared_mutex, std::condition_variable and their
kin), which clang's thread-safety analysis can't see: they use the annotated
ones of base/thread_annotations.h (the engine's: skarvel-common/thread_annotations.h),
which the lock types themselves are built on.

The search engine is skarvel/ and the top-level skarvel-* folders, with the
engine's benchmarks bench/skarvel_*_bench.cpp and fuzz targets
fuzz/skarvel_*_fuzz.cpp. Engine code includes nothing of src/. Each engine
library (skarvel-<name>/ is skarvel_<name>, skarvel/src/<area>/ is
skarvel_<area>) includes exactly the engine libraries its DEPS name, as a
kavro module does. No engine target links a kavro module; of the test-support
libraries only those that link none may be shared. src/, tests/ and bench/
(but the engine's benchmarks) include nothing of the engine but its public
headers, <skarvel/...> of skarvel/include/. A public header includes only
other public headers, as <skarvel/...>, and the C++ standard library.

ARCHITECTURE.md at the root, and a README.md in each wing's folder, are what
this check writes with --write-architecture: the layers top to bottom, each
module with the first sentence of its description (the comment above its
kavro_module or skarvel_module, else the opening comment of the header named
after its folder), the wings, and the engine's libraries by their DEPS. The
check fails when a committed one differs.

Usage: scripts/check_layering.py [--root DIR] [--write-architecture]. Prints
one line per problem, naming the file and the include, and exits 1 when there
is any.
"""

import argparse
import os
import re
import sys

# The layers, lowest first. Every folder of src/ is listed, with the ones the
# design names for later; a folder missing here is itself an error. A name
# "wing/part" lists one part of a wing, whose parts may sit at different
# layers.
LAYERS = [
    # Used by every layer.
    ("foundation", ["base", "log", "toml", "runtime", "http"]),
    # Events, records, filters and what is extracted from them.
    ("model", ["json", "key", "event", "record", "json_cache", "facets", "search", "filter"]),
    # The LMDB layer, the store and its side files, the writer thread.
    ("storage", ["lmdb", "tables", "memtable", "reads", "checkpoint", "headers", "deletion/filter",
                 "deletion/pending", "tally", "hll", "wot", "store", "writer"]),
    # Planning and running queries, the ranked sorts.
    ("queries", ["query", "rank"]),
    # The search index beside the store, which the queries reach through
    # their own interface (query/search_port.h).
    ("search index", ["search_index"]),
    # Carrying out deletions, compaction and repack on the store.
    ("maintenance", ["deletion/select", "deletion/purge", "compact", "repack"]),
    # The client protocol and event intake.
    ("protocol", ["nip85", "relay", "auth", "negentropy", "analysis", "plugin"]),
    # What serve runs beside the protocol.
    ("serving", ["tls", "tor", "landing", "metrics", "trends"]),
    # The commands and the control socket that drives them.
    ("commands", ["import", "control"]),
    # The settings, the command line and the program.
    ("edge", ["config", "cli", "serve", "main"]),
]

# The client protocol's own order inside src/relay/, lowest first: a folder
# ("ws/") or a file pair directly in src/relay/ by its name without suffix
# ("state" for state.h and state.cpp). Every folder and file pair there is
# listed; one missing is itself an error.
RELAY_LEVELS = [
    # Shared by every level: the relay's counters, its log target, its
    # settings, the queue type behind a connection's inboxes, the reasons of
    # its replies.
    "counters", "log_target", "settings", "signal_queue", "reason",
    # WebSocket framing, the handshake and the outgoing queue.
    "ws/",
    # The live threads: subscriptions' indexes, the monitors, the broadcast.
    "live/",
    # What every connection shares.
    "state",
    # An EVENT's way to the writer: tickets, OK answers, preparers, the plugin.
    "intake/",
    # One connection as handlers and tasks see it: outcomes, tasks, sending.
    "session/",
    # Shared COUNTs and the COUNT task.
    "counts/",
    # The client messages, their handlers and the connection loop.
    "protocol/",
]

# Folders of tests/ that name no folder of src/, and what their tests cover.
TEST_FOLDERS_BESIDE_SRC = {
    # The shared fixtures, helpers and fakes.
    "support": "shared fixtures",
    # The benchmark tools' own code (bench/), against the relay's side of it.
    "bench": "the benchmark tools",
}

# The C++20 standard library's headers: with the engine's own <skarvel/...>,
# all that a public header may include.
STANDARD_HEADERS = frozenset("""
    algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat charconv chrono cinttypes climits
    cmath compare complex concepts condition_variable coroutine csignal cstdarg cstddef cstdint cstdio cstdlib
    cstring ctime cwchar deque exception execution expected filesystem format forward_list fstream functional
    future initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
    memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator
    semaphore set shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
    string_view syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
    utility valarray variant vector version
""".split())

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc", ".inc")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
MODULE_RE = re.compile(r"\bkavro_module\s*\(([^)]*)\)", re.S)
# An error's message compared, or looked into, rather than its kind.
MESSAGE_DECISION_RE = re.compile(
    r"\.message\(\)\s*(?:[!=]=|\.(?:starts_with|ends_with|find|compare|contains)\b)|[!=]=\s*[\w.>()-]*\.message\(\)")
# A local bound to an error's message, a what() or a reply's message field:
# `const std::string& m = e.message();`, `std::string_view text{answer.message};`.
MESSAGE_LOCAL_RE = re.compile(
    r"\b(\w+)\s*(?:=|\{)\s*[\w.>()\[\]*:-]*?(?:\.|->)(?:message\(\)|what\(\)|message)\s*[;}]")
# What compares a local, or looks into it, the local's name put in for NAME.
LOCAL_TEST = (r"\bNAME\s*(?:[!=]=|\.(?:starts_with|ends_with|find|rfind|compare|contains|substr)\b)"
              r"|[!=]=\s*NAME\b")
# NIP-01's reply prefixes looked for in a text.
REPLY_PREFIX_RE = re.compile(
    r"(?:\b(?:starts_with|ends_with|find|rfind|compare|contains)\s*\(\s*|[!=]=\s*)"
    r"\"(?:duplicate|pow|blocked|rate-limited|invalid|restricted|mute|error|auth-required|unsupported|closed):")
# A standard lock or wait, unknown to the thread-safety analysis.
PLAIN_LOCK_RE = re.compile(
    r"\bstd::(?:mutex|shared_mutex|timed_mutex|shared_timed_mutex|recursive_mutex|recursive_timed_mutex"
    r"|condition_variable(?:_any)?)\b")
# The annotated lock types, the only code built on the standard ones.
LOCK_TYPE_FILES = ("src/base/thread_annotations.h", "src/base/spin_shared_mutex.h",
                   "skarvel-common/thread_annotations.h")
# The engine's CMake calls, and the links of any target.
SKARVEL_CALL_RE = re.compile(r"\b(skarvel_module|skarvel_test|skarvel_fuzz)\s*\(([^)]*)\)", re.S)
LINK_RE = re.compile(r"\btarget_link_libraries\s*\(\s*([\w-]+)([^)]*)\)", re.S)
SUPPORT_RE = re.compile(r"\bkavro_test_support\s*\(([^)]*)\)", re.S)
# The engine's own benchmarks and fuzz targets, which sit in bench/ and fuzz/.
ENGINE_OUTSIDE_RE = re.compile(r"^(?:bench/skarvel_\w*_bench|fuzz/skarvel_\w*_fuzz)\.\w+$")
# Comments, and string and character literals (raw strings too), which code
# searches pass over.
NOT_CODE_RE = re.compile(
    r"//[^\n]*|/\*.*?\*/"
    r"|(?<!\w)(?:u8|[uUL])?R\"(?P<delim>[^()\\\s]{0,16})\(.*?\)(?P=delim)\""
    r"|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'",
    re.S)


def source_files(top):
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.join(dirpath, name)


def code_lines(path):
    """(line number, text) of each line of a source file, with its comments
    and literals blanked."""
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code = NOT_CODE_RE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)
    for n, line in enumerate(code.split("\n"), 1):
        yield n, line


def includes(path):
    """(line number, text as written, quoted?, path) of each #include."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE_RE.match(line)
            if m:
                yield n, line.strip(), m.group(1) == '"', m.group(2).strip()


class Checker:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.src = os.path.join(self.root, "src")
        self.layer_of = {}
        for rank, (layer, modules) in enumerate(LAYERS):
            for m in modules:
                self.layer_of[m] = (rank, layer)
        # The folders whose sub-folders are the modules.
        self.wings = {m.split("/")[0] for m in self.layer_of if "/" in m}
        self.problems = []

    def rel(self, path):
        return os.path.relpath(path, self.root)

    def problem(self, path, line, text, why):
        self.problems.append(f"{self.rel(path)}:{line}: {text}: {why}")

    def module_of(self, parts):
        """The module of a path under src/, given as its parts: its folder, or
        within a wing its part's folder. A file loose in a wing gives the
        wing's name, which no layer lists."""
        if parts[0] in self.wings and len(parts) > 2:
            return f"{parts[0]}/{parts[1]}"
        return parts[0]

    def included_file(self, path, quoted, target):
        """The file an include reaches, or None when none of the include
        roots holds it."""
        candidates = []
        if quoted:
            candidates.append(os.path.normpath(os.path.join(os.path.dirname(path), target)))
        candidates.append(os.path.normpath(os.path.join(self.src, target)))
        candidates.append(os.path.normpath(os.path.join(self.root, target)))
        candidates.append(os.path.normpath(os.path.join(self.root, "skarvel", "include", target)))
        # The first that exists is what the compiler takes.
        for c in candidates:
            if os.path.isfile(c):
                return c
        return None

    def module_of_include(self, path, quoted, target):
        """The src/ module an include reaches, or None when it reaches none."""
        c = self.included_file(path, quoted, target)
        if c is not None:
            if c.startswith(self.src + os.sep):
                return self.module_of(os.path.relpath(c, self.src).split(os.sep))
            return None
        # A missing header of a module folder still names that module.
        mod = self.module_of(target.split("/"))
        if "/" in target and mod in self.layer_of and quoted:
            return mod
        return None

    def src_folders(self):
        """The module folders of src/, relative to it: a wing's parts in place of the wing."""
        def folders(top):
            if not os.path.isdir(top):
                return []
            return sorted(d for d in os.listdir(top) if os.path.isdir(os.path.join(top, d)))
        found = []
        for d in folders(self.src):
            if d in self.wings:
                found.extend(f"{d}/{part}" for part in folders(os.path.join(self.src, d)))
            else:
                found.append(d)
        return found

    def check_folders(self):
        for d in self.src_folders():
            if d not in self.layer_of:
                self.problems.append(f"src/{d}/: a module folder no layer lists: add it to LAYERS in "
                                     f"scripts/check_layering.py")
        for wing in sorted(self.wings):
            top = os.path.join(self.src, wing)
            if not os.path.isdir(top):
                continue
            for name in sorted(os.listdir(top)):
                if name.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(top, name)):
                    self.problems.append(f"src/{wing}/{name}: a wing holds its sources in its parts' folders only")

    def check_src(self):
        """Layers within src/; gives each module's included modules by file, for the DEPS check."""
        used = {}
        for path in source_files(self.src):
            parts = os.path.relpath(path, self.src).split(os.sep)
            if len(parts) < 2:
                continue
            mod = self.module_of(parts)
            if mod not in self.layer_of:
                continue  # reported by check_folders
            rank, layer = self.layer_of[mod]
            for line, text, quoted, target in includes(path):
                if target.startswith("skarvel/"):
                    continue
                to = self.module_of_include(path, quoted, target)
                if to is None or to == mod:
                    continue
                used.setdefault(mod, {}).setdefault(to, (path, line, text))
                if to == "main":
                    self.problem(path, line, text, "nothing includes src/main")
                    continue
                if to not in self.layer_of:
                    continue  # reported by check_folders
                to_rank, to_layer = self.layer_of[to]
                if to_rank > rank:
                    self.problem(path, line, text,
                                 f"{mod} ({layer}) may not include {to} ({to_layer}), a higher layer")
        return used

    def relay_level_of(self, path):
        """(index, name) in RELAY_LEVELS of a file under src/relay/; None for
        a file outside it, (None, name) for one the list misses."""
        rel = os.path.relpath(path, os.path.join(self.src, "relay"))
        if rel.startswith(".."):
            return None
        parts = rel.split(os.sep)
        name = parts[0] + "/" if len(parts) > 1 else os.path.splitext(parts[0])[0]
        if name in RELAY_LEVELS:
            return RELAY_LEVELS.index(name), name
        return None, name

    def check_relay_levels(self):
        top = os.path.join(self.src, "relay")
        if not os.path.isdir(top):
            return
        missing = set()
        for path in source_files(top):
            rank, name = self.relay_level_of(path)
            if rank is None:
                missing.add(name)
                continue
            for line, text, quoted, target in includes(path):
                to = self.included_file(path, quoted, target)
                level = self.relay_level_of(to) if to is not None else None
                if level is None:
                    continue
                to_rank, to_name = level
                if to_rank is None:
                    missing.add(to_name)
                elif to_rank > rank:
                    self.problem(path, line, text, f"relay/{name} may not include relay/{to_name}, "
                                                   f"later in RELAY_LEVELS")
        for name in sorted(missing):
            self.problems.append(f"src/relay/{name}: not placed in RELAY_LEVELS in scripts/check_layering.py")

    def engine_folders(self):
        """skarvel/ and the top-level skarvel-* folders."""
        return [d for d in sorted(os.listdir(self.root))
                if (d == "skarvel" or d.startswith("skarvel-")) and os.path.isdir(os.path.join(self.root, d))]

    def engine_sources(self):
        """(engine folder, path) of every engine source, the benchmarks and
        fuzz targets of bench/ and fuzz/ included."""
        for folder in self.engine_folders():
            for path in source_files(os.path.join(self.root, folder)):
                yield folder, path
        for folder in ("bench", "fuzz"):
            for path in source_files(os.path.join(self.root, folder)):
                if ENGINE_OUTSIDE_RE.match(self.rel(path).replace(os.sep, "/")):
                    yield folder, path

    def engine_target_of(self, path):
        """The engine library a file belongs to (the facade `skarvel` for the
        files loose in skarvel/src/), or None: a public header, a test, a tool,
        or no engine file."""
        rel = os.path.relpath(path, self.root).split(os.sep)
        if rel[0].startswith("skarvel-") and len(rel) > 1 and rel[1] != "tests":
            return rel[0].replace("-", "_")
        if rel[0] == "skarvel" and len(rel) > 2 and rel[1] == "src":
            return f"skarvel_{rel[2]}" if len(rel) > 3 else "skarvel"
        return None

    def is_engine_file(self, path):
        rel = os.path.relpath(path, self.root).split(os.sep)
        return rel[0] == "skarvel" or rel[0].startswith("skarvel-")

    def check_engine(self):
        """Engine code includes nothing of src/; gives each engine library's
        included engine libraries, for the DEPS check."""
        used = {}
        for folder, path in self.engine_sources():
            mine = self.engine_target_of(path)
            for line, text, quoted, target in includes(path):
                if self.module_of_include(path, quoted, target) is not None:
                    self.problem(path, line, text, f"{folder} includes nothing of src/")
                    continue
                if mine is None or mine == "skarvel":
                    continue
                to = self.included_file(path, quoted, target)
                theirs = self.engine_target_of(to) if to is not None else None
                if theirs is not None and theirs != mine:
                    used.setdefault(mine, {}).setdefault(theirs, (path, line, text))
        return used

    def reaches_engine_internals(self, path, quoted, target):
        """Whether an include reaches the engine other than through its
        public headers (skarvel/include/), or names an engine file that is
        missing."""
        to = self.included_file(path, quoted, target)
        if to is None:
            return re.match(r"skarvel-[\w-]+/|skarvel/(?:src|tests)/", target) is not None
        public = os.path.join(self.root, "skarvel", "include") + os.sep
        return self.is_engine_file(to) and not to.startswith(public)

    def check_public_headers(self):
        """A public header includes other public headers and the standard library, nothing else."""
        top = os.path.join(self.root, "skarvel", "include")
        public = os.path.join(top, "skarvel") + os.sep
        for path in source_files(top):
            for line, text, quoted, target in includes(path):
                if not quoted and target in STANDARD_HEADERS:
                    continue
                to = None if quoted else os.path.normpath(os.path.join(top, target))
                if to is None or not to.startswith(public) or not os.path.isfile(to):
                    self.problem(path, line, text, "a public header includes only <skarvel/...> and the "
                                                   "standard library")

    def check_outside(self, folder):
        for path in source_files(os.path.join(self.root, folder)):
            rel = self.rel(path).replace(os.sep, "/")
            for line, text, quoted, target in includes(path):
                if self.module_of_include(path, quoted, target) == "main":
                    self.problem(path, line, text, "nothing includes src/main")
                elif folder != "fuzz" and not ENGINE_OUTSIDE_RE.match(rel) and \
                        self.reaches_engine_internals(path, quoted, target):
                    self.problem(path, line, text, f"{folder}/ includes nothing of the engine but <skarvel/...>")

    def cmake_files(self):
        """The CMake files that declare engine targets or test-support libraries."""
        found = [os.path.join(self.root, f, "CMakeLists.txt") for f in ("", "tests", "bench", "fuzz")]
        for folder in self.engine_folders():
            for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, folder)):
                dirnames[:] = sorted(d for d in dirnames if not d.startswith("."))
                if "CMakeLists.txt" in filenames:
                    found.append(os.path.join(dirpath, "CMakeLists.txt"))
        for path in found:
            if os.path.isfile(path):
                with open(path, encoding="utf-8") as f:
                    yield path, re.sub(r"#[^\n]*", "", f.read())

    def check_engine_cmake(self, used):
        """Engine libraries' DEPS against their includes; no engine target links a kavro module."""
        shareable = set()
        links = {}     # engine target -> (cmake file, linked words)
        declared = {}  # engine library -> (cmake file, its DEPS)
        for path, text in self.cmake_files():
            for m in SUPPORT_RE.finditer(text):
                words = m.group(1).split()
                if words and "DEPS" not in words[1:]:
                    shareable.add(f"kavro_test_{words[0]}")
            for m in SKARVEL_CALL_RE.finditer(text):
                words = m.group(2).split()
                if not words:
                    continue
                target = f"skarvel_{words[0]}" if m.group(1) == "skarvel_module" else words[0]
                deps, section = [], None
                for w in words[1:]:
                    if w in ("SOURCES", "DEPS", "SUPPORT"):
                        section = w
                    elif section == "DEPS":
                        deps.append(w)
                    elif section == "SUPPORT":
                        deps.append(f"kavro_test_{w}")
                links.setdefault(target, (path, []))[1].extend(deps)
                if m.group(1) == "skarvel_module":
                    declared[target] = (path, {d for d in deps if d.startswith("skarvel")})
            for m in LINK_RE.finditer(text):
                if m.group(1) == "skarvel" or m.group(1).startswith(("skarvel_", "skarvel-")):
                    words = [w for w in m.group(2).split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]
                    links.setdefault(m.group(1), (path, []))[1].extend(words)
        for target, (path, words) in sorted(links.items()):
            for w in words:
                if w.startswith("kavro_") and w not in shareable:
                    self.problems.append(f"{self.rel(path)}: {target} links {w}: no engine target links a "
                                         f"kavro module, nor a test-support library that links one")
        for target, (path, deps) in sorted(declared.items()):
            wanted = used.get(target, {})
            for dep in sorted(set(wanted) - deps):
                inc_path, line, inc = wanted[dep]
                self.problem(inc_path, line, inc, f"{target} does not name {dep} in its DEPS")
            for dep in sorted(deps - set(wanted)):
                self.problems.append(f"{self.rel(path)}: {target} names {dep} but includes nothing of it")

    def check_test_folders(self):
        top = os.path.join(self.root, "tests")
        mirrored = set()
        for dirpath, dirnames, _ in os.walk(self.src):
            dirnames[:] = [d for d in dirnames if not d.startswith(".")]
            rel = os.path.relpath(dirpath, self.src).replace(os.sep, "/")
            if rel != "." and rel not in self.wings:
                mirrored.add(rel)
        for path in source_files(top):
            folder = os.path.relpath(os.path.dirname(path), top).replace(os.sep, "/")
            if folder.split("/")[0] in TEST_FOLDERS_BESIDE_SRC or folder in mirrored:
                continue
            self.problems.append(f"{self.rel(path)}: a test source outside the folder of what it tests: "
                                 f"move it to tests/<its module's folder of src/>/, or list its folder in "
                                 f"TEST_FOLDERS_BESIDE_SRC in scripts/check_layering.py")

    def check_message_decisions(self):
        for path in source_files(self.src):
            with open(path, encoding="utf-8", errors="replace") as f:
                raw = f.read().split("\n")
            # Locals bound to a message, each with the brace depth it lives at.
            live = []
            depth = 0
            for n, code in code_lines(path):
                text = raw[n - 1].strip()
                if MESSAGE_DECISION_RE.search(code):
                    self.problem(path, n, text,
                                 "decides by an error's message text: give the error an ErrorKind and test that")
                elif any(re.search(test, code) for _, test in live):
                    self.problem(path, n, text, "decides by a message text held in a local: give it a kind "
                                                "(an ErrorKind; a reply's Reason) and test that")
                elif REPLY_PREFIX_RE.search(raw[n - 1]):
                    self.problem(path, n, text, "decides by a reply's text: carry its Reason (relay/reason.h) "
                                                "and test that")
                for m in MESSAGE_LOCAL_RE.finditer(code):
                    live.append((depth, LOCAL_TEST.replace("NAME", re.escape(m.group(1)))))
                depth += code.count("{") - code.count("}")
                live = [(d, test) for d, test in live if d <= depth]

    def check_src_engine_includes(self):
        for path in source_files(self.src):
            for line, text, quoted, target in includes(path):
                if self.reaches_engine_internals(path, quoted, target):
                    self.problem(path, line, text, "src/ includes nothing of the engine but <skarvel/...>")

    def check_plain_locks(self):
        tops = [self.src] + [os.path.join(self.root, f) for f in self.engine_folders()]
        for top in tops:
            for path in source_files(top):
                if self.rel(path).replace(os.sep, "/") in LOCK_TYPE_FILES:
                    continue
                for n, code in code_lines(path):
                    if PLAIN_LOCK_RE.search(code):
                        self.problem(path, n, code.strip(),
                                     "a standard lock the thread-safety analysis can't see: use Mutex, "
                                     "SharedMutex or CondVar (base/thread_annotations.h)")

    def check_deps(self, used):
        cmake = os.path.join(self.src, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            return
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"#[^\n]*", "", text)
        target_of = {}  # module folder -> target name
        declared = {}   # target -> (folder, kavro deps)
        for m in MODULE_RE.finditer(text):
            words = m.group(1).split()
            name, rest = words[0], words[1:]
            sources, deps, section = [], [], None
            for w in rest:
                if w in ("SOURCES", "DEPS"):
                    section = w
                elif section == "SOURCES":
                    sources.append(w)
                elif section == "DEPS":
                    deps.append(w)
            folders = {self.module_of(s.split("/")) for s in sources}
            if len(folders) != 1:
                self.problems.append(f"src/CMakeLists.txt: kavro_{name} takes its sources from "
                                     f"{', '.join(sorted(folders)) or 'no folder'}, not one module folder")
                continue
            folder = folders.pop()
            target_of[folder] = f"kavro_{name}"
            declared[f"kavro_{name}"] = (folder, {d for d in deps if d.startswith("kavro_")})
        for target, (folder, deps) in sorted(declared.items()):
            wanted = {}
            for to, where in used.get(folder, {}).items():
                if to in target_of:
                    wanted[target_of[to]] = where
            for dep in sorted(set(wanted) - deps):
                path, line, inc = wanted[dep]
                self.problem(path, line, inc, f"{target} does not name {dep} in its DEPS")
            for dep in sorted(deps - set(wanted)):
                self.problems.append(f"src/CMakeLists.txt: {target} names {dep} but includes nothing of it")

    def run(self):
        self.check_folders()
        used = self.check_src()
        self.check_relay_levels()
        engine_used = self.check_engine()
        for folder in ("tests", "bench", "fuzz"):
            self.check_outside(folder)
        self.check_src_engine_includes()
        self.check_public_headers()
        self.check_test_folders()
        self.check_deps(used)
        self.check_engine_cmake(engine_used)
        self.check_message_decisions()
        self.check_plain_locks()
        self.problems.extend(architecture_problems(self))
        return self.problems


# The architecture map: ARCHITECTURE.md at the root and a README.md in each
# wing's folder, written from LAYERS, the wings and the descriptions in the
# CMake files and headers, so that what a newcomer reads is what this check
# enforces.
ARCHITECTURE_FILE = "ARCHITECTURE.md"
WRITE_ARCHITECTURE = "python3 scripts/check_layering.py --write-architecture"
# The set-up calls that may stand between a target's comment and the target.
CMAKE_SETUP_RE = re.compile(r"^\s*(?:find_package|find_library|pkg_check_modules)\s*\(")
# The longest description the map gives a module, so that it stays one page.
DESCRIPTION_WIDTH = 100


def first_sentence(comment):
    """The first sentence of a comment's text, its lines joined."""
    text = " ".join(comment.split())
    m = re.match(r"(.+?[.!?])(?:\s|$)", text)
    return m.group(1) if m else text


def one_line(sentence):
    """A description cut after a clause (else a word, never inside brackets)
    to at most DESCRIPTION_WIDTH characters."""
    if sentence is None or len(sentence) <= DESCRIPTION_WIDTH:
        return sentence or ""
    head = sentence[:DESCRIPTION_WIDTH]
    clause = max(head.rfind(", "), head.rfind("; "), head.rfind(": "))
    cut = clause if clause >= DESCRIPTION_WIDTH // 2 else head.rfind(" ")
    if sentence[:cut].count("(") > sentence[:cut].count(")"):
        cut = sentence.rfind(" (", 0, cut)
    return sentence[:cut].rstrip(",;:") + " …"


def cmake_descriptions(text, call):
    """{name: first sentence} of each `call`(name ...) of a CMake file's text
    that has a comment right above it, or above the find_package,
    find_library and pkg_check_modules lines right above it."""
    lines = text.split("\n")
    found = {}
    for n, line in enumerate(lines):
        m = re.match(rf"\s*{call}\s*\(\s*([\w-]+)", line)
        if not m:
            continue
        i = n - 1
        while i >= 0 and CMAKE_SETUP_RE.match(lines[i]):
            i -= 1
        comment = []
        while i >= 0 and lines[i].lstrip().startswith("#"):
            comment.insert(0, lines[i].lstrip()[1:])
            i -= 1
        if comment:
            found[m.group(1)] = first_sentence(" ".join(comment))
    return found


def header_description(path):
    """The first sentence of a file's opening comment (its first paragraph of
    // lines, before or after #pragma once), or None."""
    if not os.path.isfile(path):
        return None
    comment = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            s = line.strip()
            if s.startswith("//") and s != "//":
                comment.append(s[2:])
            elif comment or s not in ("", "#pragma once"):
                break
    return first_sentence(" ".join(comment)) if comment else None


def layer_descriptions():
    """The comment above each layer of LAYERS in this file, by layer name."""
    with open(os.path.abspath(__file__), encoding="utf-8") as f:
        text = f.read()
    start = text.index("\nLAYERS = [")
    block = text[start:text.index("\n]", start)]
    found, comment = {}, []
    for line in block.split("\n")[2:]:
        s = line.strip()
        m = re.match(r'\("([\w/]+)",', s)
        if s.startswith("#"):
            comment.append(s[1:])
        elif m:
            found[m.group(1)] = first_sentence(" ".join(comment))
            comment = []
    return found


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines.extend("| " + " | ".join(row) + " |" for row in rows)
    return lines


def relay_module_descriptions(checker):
    """{module folder of src/: description}: the comment above its kavro_module
    in src/CMakeLists.txt, else the opening comment of the header named after
    its folder."""
    cmake = os.path.join(checker.src, "CMakeLists.txt")
    text = ""
    if os.path.isfile(cmake):
        with open(cmake, encoding="utf-8") as f:
            text = f.read()
    by_name = cmake_descriptions(text, "kavro_module")
    found = {}
    for m in MODULE_RE.finditer(re.sub(r"#[^\n]*", "", text)):
        words = m.group(1).split()
        sources = words[words.index("SOURCES") + 1:] if "SOURCES" in words else []
        sources = sources[:sources.index("DEPS")] if "DEPS" in sources else sources
        folders = {checker.module_of(s.split("/")) for s in sources}
        if len(folders) == 1 and words[0] in by_name:
            found[folders.pop()] = by_name[words[0]]
    for folder in checker.layer_of:
        if folder not in found:
            header = os.path.join(checker.src, folder, folder.split("/")[-1] + ".h")
            found[folder] = header_description(header)
    return found


def engine_libraries(checker):
    """{engine target: (its engine DEPS, description)}, the facade `skarvel`
    with what it links."""
    found = {}
    for path, text in checker.cmake_files():
        if not checker.is_engine_file(path):
            continue
        with open(path, encoding="utf-8") as f:
            raw = f.read()
        described = cmake_descriptions(raw, "skarvel_module")
        facade = cmake_descriptions(raw, "add_library").get("skarvel")
        for m in SKARVEL_CALL_RE.finditer(text):
            words = m.group(2).split()
            if m.group(1) != "skarvel_module" or not words:
                continue
            deps = words[words.index("DEPS") + 1:] if "DEPS" in words else []
            found[f"skarvel_{words[0]}"] = ({d for d in deps if d.startswith("skarvel_")},
                                            described.get(words[0]))
        for m in LINK_RE.finditer(text):
            if m.group(1) == "skarvel":
                deps, _ = found.get("skarvel", (set(), None))
                deps |= {w for w in m.group(2).split() if w.startswith("skarvel_")}
                found["skarvel"] = (deps, facade)
    return found


def engine_levels(libraries):
    """{engine target: level}: 0 for one that names no engine library, else one
    above the highest it names; None for a library in a cycle or above one."""
    levels = {}

    def level(lib, seen):
        if lib in levels:
            return levels[lib]
        if lib in seen:
            return None
        below = [level(d, seen | {lib}) for d in libraries[lib][0] if d in libraries]
        if None in below:
            return None
        levels[lib] = 1 + max(below) if below else 0
        return levels[lib]

    return {lib: level(lib, frozenset()) for lib in sorted(libraries)}


def architecture_text(checker):
    """ARCHITECTURE.md as the checker's layers and the tree's descriptions give it."""
    described = relay_module_descriptions(checker)
    layer_says = layer_descriptions()
    folders = set(checker.src_folders())
    out = ["# Architecture", "",
           "The modules of this repository by layer, and the rules between them, as scripts/check_layering.py",
           f"enforces them. `{WRITE_ARCHITECTURE}` writes this page from the checker's",
           "layers and wings and the descriptions in the CMake files and headers, and the checker fails when",
           "it differs: don't edit it by hand.", "",
           "## The relay: src/, by layer, top to bottom", "",
           "The rule: a module includes only modules of its own layer and of the layers below it, never a",
           "higher one, and nothing includes src/main. A module is a folder of src/ (in a wing, a part's",
           "folder) and one `kavro_module` of src/CMakeLists.txt, whose DEPS name exactly the modules it",
           "includes.", ""]
    rows = []
    for layer, modules in reversed(LAYERS):
        present = sorted(m for m in modules if m in folders)
        for i, m in enumerate(present):
            head = f"**{layer}**: {layer_says.get(layer, '')}".rstrip(": ") if i == 0 else ""
            rows.append([head, f"`{m}`", one_line(described.get(m))])
    out.extend(markdown_table(["layer", "module", "what it is"], rows))
    out.append("")
    if "relay" in folders:
        out.extend(["Inside src/relay/ its folders and files sit in an order of their own, lowest first, and a",
                    "file includes only its own folder and what comes earlier: " +
                    ", ".join(f"`{level}`" for level in RELAY_LEVELS) + ".", ""])
    wings = sorted(w for w in checker.wings if os.path.isdir(os.path.join(checker.src, w)))
    if wings:
        out.extend(["## Wings", "",
                    "A wing is a folder of src/ that gathers one concern's modules: each of its parts is a module",
                    "at a layer of its own, so the layers between its parts include parts of the wing's folder.",
                    ""])
        for wing in wings:
            out.append(f"- `src/{wing}/`: " + "; ".join(
                ", ".join(f"`{part}`" for part in parts) + f" ({layer})"
                for layer, parts in parts_by_layer(checker, wing)) + ".")
        out.append("")
    libraries = engine_libraries(checker)
    if libraries:
        top = os.path.join(checker.root, "skarvel", "CMakeLists.txt")
        says = opening_cmake_comment(top)
        levels = engine_levels(libraries)
        out.extend(["## The search engine: skarvel/ and the skarvel-*/ folders, top to bottom", ""])
        if says:
            out.extend([says, ""])
        out.extend(["The rule: engine code includes nothing of src/, and each engine library includes exactly the",
                    "engine libraries its DEPS name, so it sits a level above the highest of them. The relay, its",
                    "tests and benchmarks include only the public headers, <skarvel/...> of skarvel/include/.", ""])
        rows = []
        # Libraries in a cycle of DEPS or above one, which have no level, head the table.
        for lvl in sorted(set(levels.values()), key=lambda v: -1 if v is None else -v):
            for i, lib in enumerate(sorted(lib for lib in levels if levels[lib] == lvl)):
                rows.append([("cycle" if lvl is None else str(lvl)) if i == 0 else "", f"`{lib}`",
                             one_line(libraries[lib][1])])
        out.extend(markdown_table(["level", "library", "what it is"], rows))
    return "\n".join(out).rstrip("\n") + "\n"


def opening_cmake_comment(path):
    """The first sentence of a CMake file's opening comment, or None."""
    if not os.path.isfile(path):
        return None
    comment = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("#"):
                break
            comment.append(line[1:])
    return first_sentence(" ".join(comment)) if comment else None


def wing_parts(checker, wing):
    """(part, layer) of each part of a wing that the tree has, sorted by part."""
    return [(folder.split("/")[1], checker.layer_of[folder][1]) for folder in sorted(checker.src_folders())
            if folder.startswith(wing + "/") and folder in checker.layer_of]


def parts_by_layer(checker, wing):
    """(layer, its parts) of a wing, lowest layer first."""
    by_layer = {}
    for part, layer in wing_parts(checker, wing):
        by_layer.setdefault(layer, []).append(part)
    return [(layer, by_layer[layer]) for layer, _ in LAYERS if layer in by_layer]


def wing_readme_text(checker, wing, described):
    """The README.md of a wing's folder: its parts and their layers."""
    out = [f"# src/{wing}/: a wing", "",
           "A wing gathers one concern's modules in one folder. Each part below is a module of its own",
           "(its own `kavro_module`) at its own layer: a part includes only its own layer and the layers",
           "below it, so modules of the layers between the parts include the lower parts of this folder,",
           "and the lower parts never include a higher one.", ""]
    out.extend(markdown_table(["part", "layer", "what it is"],
                              [[f"`{part}/`", layer, one_line(described.get(f"{wing}/{part}"))]
                               for part, layer in wing_parts(checker, wing)]))
    out.extend(["", f"Written by `{WRITE_ARCHITECTURE}`, with ARCHITECTURE.md at the repository root;",
                "the checker fails when this file differs from what it writes."])
    return "\n".join(out) + "\n"


def architecture_files(checker):
    """{path from the root: text} of every file of the architecture map."""
    files = {ARCHITECTURE_FILE: architecture_text(checker)}
    described = relay_module_descriptions(checker)
    for wing in sorted(checker.wings):
        if os.path.isdir(os.path.join(checker.src, wing)):
            files[f"src/{wing}/README.md"] = wing_readme_text(checker, wing, described)
    return files


def write_architecture(root):
    """Writes the architecture map; gives the paths written."""
    checker = Checker(root)
    written = []
    for rel, text in architecture_files(checker).items():
        with open(os.path.join(checker.root, rel), "w", encoding="utf-8") as f:
            f.write(text)
        written.append(rel)
    return written


def architecture_problems(checker):
    problems = []
    for rel, text in architecture_files(checker).items():
        path = os.path.join(checker.root, rel)
        committed = None
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                committed = f.read()
        if committed != text:
            problems.append(f"{rel}: {'missing' if committed is None else 'out of date'}: "
                            f"regenerate it with {WRITE_ARCHITECTURE}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."),
                        help="the repository root (default: this script's parent folder)")
    parser.add_argument("--write-architecture", action="store_true",
                        help="write ARCHITECTURE.md and the wings' README.md files anew, then check")
    args = parser.parse_args()
    if args.write_architecture:
        for rel in write_architecture(args.root):
            print(f"wrote {rel}")
    problems = Checker(args.root).run()
    for p in problems:
        print(p)
    if problems:
        print(f"check_layering: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
