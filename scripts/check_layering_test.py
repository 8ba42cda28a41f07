#!/usr/bin/env python3
"""The layering check on small trees of its own: what it must refuse, naming
the file and the include, and what it must let through."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layering  # noqa: E402

CMAKE = """\
kavro_module(base SOURCES base/base.cpp DEPS fmt::fmt)
kavro_module(record SOURCES record/record.cpp DEPS kavro_base)
kavro_module(tables SOURCES tables/tables.cpp DEPS kavro_base)
kavro_module(store SOURCES store/store.cpp DEPS kavro_record kavro_tables)
kavro_module(relay SOURCES relay/ws/frame.cpp relay/protocol/loop.cpp DEPS kavro_store)
kavro_module(config SOURCES config/config.cpp DEPS kavro_store)
kavro_module(app SOURCES main/app.cpp DEPS kavro_config)
"""

# A tree that keeps every rule.
CLEAN = {
    "src/CMakeLists.txt": CMAKE,
    "src/base/base.h": "#pragma once\n#include <string>\n",
    "src/base/base.cpp": '#include "base/base.h"\n',
    "src/record/record.h": '#pragma once\n#include "base/base.h"\n',
    "src/record/record.cpp": '#include "record/record.h"\n#include <fmt/format.h>\n',
    "src/tables/tables.h": '#pragma once\n#include "base/base.h"\n',
    "src/tables/tables.cpp": '#include "tables/tables.h"\n',
    "src/store/store.h": '#pragma once\n#include "record/record.h"\n#include "tables/tables.h"\n',
    "src/store/store.cpp": '#include "store/store.h"\n#include "local.h"\n',
    "src/store/local.h": "#pragma once\n",
    "src/relay/counters.h": "#pragma once\n",
    "src/relay/ws/frame.h": '#pragma once\n#include "relay/counters.h"\n',
    "src/relay/ws/frame.cpp": '#include "relay/ws/frame.h"\n#include "frame.h"\n',
    "src/relay/state.h": '#pragma once\n#include "relay/ws/frame.h"\n',
    "src/relay/protocol/loop.h": '#pragma once\n#include "relay/state.h"\n#include "../ws/frame.h"\n',
    "src/relay/protocol/loop.cpp": '#include "relay/protocol/loop.h"\n#include "store/store.h"\n',
    "src/config/config.cpp": '#include "store/store.h"\n',
    "src/main/app.h": "#pragma once\n",
    "src/main/app.cpp": '#include "main/app.h"\n#include "config/config.h"\n',
    "src/main/main.cpp": '#include "main/app.h"\n',
    "skarvel/src/tok.h": "#pragma once\n",
    "skarvel/src/tok.cpp": '#include "skarvel/src/tok.h"\n#include "tok.h"\n',
    "skarvel/tests/tok_test.cpp": '#include "skarvel/src/tok.h"\n',
    "tests/support/util.h": "#pragma once\n",
    "tests/store/store_test.cpp": '#include "store/store.h"\n#include "support/util.h"\n#include "config/config.h"\n',
    "bench/bench_util.h": "#pragma once\n",
    "bench/store_bench.cpp": '#include "bench_util.h"\n#include "store/store.h"\n',
    # The engine: two support libraries, an area of skarvel/src/ and the
    # facade, with a test, a benchmark and a fuzz target.
    "tests/CMakeLists.txt": "kavro_test_support(python_script)\nkavro_test_support(events DEPS kavro_base)\n",
    "skarvel-common/CMakeLists.txt": ("skarvel_module(common SOURCES vint.cpp DEPS fmt::fmt)\n"
                                      "skarvel_test(skarvel_common_test SOURCES tests/vint_test.cpp\n"
                                      "  DEPS skarvel_common SUPPORT python_script)\n"),
    "skarvel-common/vint.h": "#pragma once\n#include <cstdint>\n",
    "skarvel-common/vint.cpp": '#include "skarvel-common/vint.h"\n#include <fmt/format.h>\n',
    "skarvel-common/tests/vint_test.cpp": '#include "skarvel-common/vint.h"\n#include "support/util.h"\n',
    "skarvel-fst/CMakeLists.txt": "skarvel_module(fst SOURCES fst.cpp DEPS skarvel_common)\n",
    "skarvel-fst/fst.h": "#pragma once\n",
    "skarvel-fst/fst.cpp": '#include "skarvel-fst/fst.h"\n#include "skarvel-common/vint.h"\n',
    "skarvel/CMakeLists.txt": ("skarvel_module(termdict SOURCES src/termdict/termdict.cpp DEPS skarvel_fst)\n"
                               "add_library(skarvel STATIC src/tok.cpp)\n"
                               "target_link_libraries(skarvel PRIVATE skarvel_termdict)\n"),
    "skarvel/include/skarvel/api.h": "#pragma once\n",
    "skarvel/src/termdict/termdict.cpp": '#include <skarvel/api.h>\n#include "skarvel-fst/fst.h"\n',
    "src/record/record.cpp": '#include "record/record.h"\n#include <fmt/format.h>\n#include <skarvel/api.h>\n',
    "bench/CMakeLists.txt": ("add_executable(skarvel-bench skarvel_fst_bench.cpp)\n"
                             "target_link_libraries(skarvel-bench PRIVATE skarvel_fst benchmark::benchmark_main)\n"),
    "bench/skarvel_fst_bench.cpp": '#include "skarvel-fst/fst.h"\n',
    "fuzz/skarvel_bytes_fuzz.cpp": '#include "skarvel-common/vint.h"\n',
}

# The deletion wing: a part under the store, which consults it, and a part
# above it that plans with it.
WING_CMAKE = CMAKE + """\
kavro_module(deletion_filter SOURCES deletion/filter/filter.cpp DEPS kavro_record)
kavro_module(deletion_select SOURCES deletion/select/select.cpp DEPS kavro_deletion_filter kavro_store)
"""
WING = {
    "src/CMakeLists.txt": WING_CMAKE.replace("store/store.cpp DEPS kavro_record kavro_tables",
                                             "store/store.cpp DEPS kavro_record kavro_tables kavro_deletion_filter"),
    "src/deletion/filter/filter.h": '#pragma once\n#include "record/record.h"\n',
    "src/deletion/filter/filter.cpp": '#include "deletion/filter/filter.h"\n',
    "src/deletion/select/select.h": '#pragma once\n#include "deletion/filter/filter.h"\n',
    "src/deletion/select/select.cpp": '#include "deletion/select/select.h"\n#include "store/store.h"\n',
    "src/store/store.cpp": '#include "store/store.h"\n#include "local.h"\n#include "deletion/filter/filter.h"\n',
}


def write_tree(root, files):
    for path, text in files.items():
        if text is None:
            continue
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def check(changes, after=None):
    """The problems the check finds in the clean tree with `changes` applied
    (a path mapped to its text; None removes the file), its map written as
    the check writes it unless `changes` name its files, then `after`
    applied."""
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        for path, text in check_layering.architecture_files(check_layering.Checker(root)).items():
            if path not in files:
                write_tree(root, {path: text})
        write_tree(root, after or {})
        return check_layering.Checker(root).run()


def architecture(changes):
    """The map the check writes for the clean tree with `changes` applied."""
    files = dict(CLEAN)
    files.update(changes)
    with tempfile.TemporaryDirectory() as root:
        write_tree(root, files)
        return check_layering.architecture_files(check_layering.Checker(root))


class LayeringCheck(unittest.TestCase):
    def test_a_tree_that_keeps_the_rules_passes(self):
        self.assertEqual(check({}), [])

    def test_refuses_an_include_against_the_layers_naming_file_line_and_include(self):
        cases = [
            # (file, its text, the problem expected first)
            ("src/record/record.cpp", '#include "record/record.h"\n#include "store/store.h"\n',
             'src/record/record.cpp:2: #include "store/store.h": record (model) may not include store '
             "(storage), a higher layer"),
            ("src/record/record.cpp", '#include "record/record.h"\n#include <store/store.h>\n',
             "src/record/record.cpp:2: #include <store/store.h>: record (model) may not include store "
             "(storage), a higher layer"),
            ("src/record/record.cpp", '#include "record/record.h"\n#include "src/store/store.h"\n',
             'src/record/record.cpp:2: #include "src/store/store.h": record (model) may not include store '
             "(storage), a higher layer"),
            ("src/tables/tables.cpp", '#include "tables/tables.h"\n#include "relay/relay.h"\n',
             'src/tables/tables.cpp:2: #include "relay/relay.h": tables (storage) may not include relay '
             "(protocol), a higher layer"),
            ("src/store/store.cpp", '#include "store/store.h"\n#include "config/config.h"\n',
             'src/store/store.cpp:2: #include "config/config.h": store (storage) may not include config '
             "(edge), a higher layer"),
            ("src/config/config.cpp", '#include "main/app.h"\n',
             'src/config/config.cpp:1: #include "main/app.h": nothing includes src/main'),
            ("tests/store/store_test.cpp", '#include "main/app.h"\n',
             'tests/store/store_test.cpp:1: #include "main/app.h": nothing includes src/main'),
            ("bench/store_bench.cpp", '#include "main/app.h"\n',
             'bench/store_bench.cpp:1: #include "main/app.h": nothing includes src/main'),
            ("skarvel/src/tok.cpp", '#include "skarvel/src/tok.h"\n#include "base/base.h"\n',
             'skarvel/src/tok.cpp:2: #include "base/base.h": skarvel includes nothing of src/'),
            ("skarvel/tests/tok_test.cpp", '#include "src/base/base.h"\n',
             'skarvel/tests/tok_test.cpp:1: #include "src/base/base.h": skarvel includes nothing of src/'),
        ]
        for path, text, want in cases:
            with self.subTest(path=path, text=text):
                problems = check({path: text})
                self.assertTrue(problems, "nothing found")
                self.assertEqual(problems[0], want)

    def test_engine_code_includes_nothing_of_src(self):
        cases = [
            ("skarvel-fst/fst.cpp", '#include "skarvel-fst/fst.h"\n#include "skarvel-common/vint.h"\n'
             '#include "base/base.h"\n',
             'skarvel-fst/fst.cpp:3: #include "base/base.h": skarvel-fst includes nothing of src/'),
            ("skarvel-common/tests/vint_test.cpp", '#include "store/store.h"\n',
             'skarvel-common/tests/vint_test.cpp:1: #include "store/store.h": skarvel-common includes nothing '
             "of src/"),
            ("bench/skarvel_fst_bench.cpp", '#include "record/record.h"\n',
             'bench/skarvel_fst_bench.cpp:1: #include "record/record.h": bench includes nothing of src/'),
            ("fuzz/skarvel_bytes_fuzz.cpp", '#include "record/record.h"\n',
             'fuzz/skarvel_bytes_fuzz.cpp:1: #include "record/record.h": fuzz includes nothing of src/'),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                self.assertEqual(check({path: text}), [want])

    def test_engine_libraries_name_exactly_the_engine_libraries_they_include(self):
        missing = check({"skarvel/src/termdict/termdict.cpp":
                         '#include "skarvel-fst/fst.h"\n#include "skarvel-common/vint.h"\n'})
        self.assertEqual(missing, ['skarvel/src/termdict/termdict.cpp:2: #include "skarvel-common/vint.h": '
                                   "skarvel_termdict does not name skarvel_common in its DEPS"])
        extra = check({"skarvel-fst/fst.cpp": '#include "skarvel-fst/fst.h"\n'})
        self.assertEqual(extra, ["skarvel-fst/CMakeLists.txt: skarvel_fst names skarvel_common but includes "
                                 "nothing of it"])

    def test_no_engine_target_links_a_kavro_module(self):
        why = "no engine target links a kavro module, nor a test-support library that links one"
        cases = [
            ("skarvel-fst/CMakeLists.txt", "skarvel_module(fst SOURCES fst.cpp DEPS skarvel_common kavro_base)\n",
             f"skarvel-fst/CMakeLists.txt: skarvel_fst links kavro_base: {why}"),
            ("skarvel-common/CMakeLists.txt", "skarvel_module(common SOURCES vint.cpp DEPS fmt::fmt)\n"
             "skarvel_test(skarvel_common_test SOURCES tests/vint_test.cpp DEPS skarvel_common SUPPORT events)\n",
             f"skarvel-common/CMakeLists.txt: skarvel_common_test links kavro_test_events: {why}"),
            ("skarvel/CMakeLists.txt", "skarvel_module(termdict SOURCES src/termdict/termdict.cpp DEPS skarvel_fst)\n"
             "add_library(skarvel STATIC src/tok.cpp)\ntarget_link_libraries(skarvel PRIVATE skarvel_termdict "
             "kavro_record)\n", f"skarvel/CMakeLists.txt: skarvel links kavro_record: {why}"),
            ("bench/CMakeLists.txt", "target_link_libraries(skarvel-bench PRIVATE skarvel_fst kavro_store)\n",
             f"bench/CMakeLists.txt: skarvel-bench links kavro_store: {why}"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path):
                self.assertEqual(check({path: text}), [want])

    def test_the_relay_includes_the_engine_through_its_public_headers_only(self):
        cases = [
            ("src/record/record.cpp", '#include "record/record.h"\n#include "skarvel-common/vint.h"\n',
             'src/record/record.cpp:2: #include "skarvel-common/vint.h": src/ includes nothing of the engine '
             "but <skarvel/...>"),
            ("src/record/record.cpp", '#include "record/record.h"\n#include "skarvel/src/termdict/termdict.h"\n',
             'src/record/record.cpp:2: #include "skarvel/src/termdict/termdict.h": src/ includes nothing of the '
             "engine but <skarvel/...>"),
            ("tests/store/store_test.cpp", '#include "store/store.h"\n#include "skarvel/src/tok.h"\n',
             'tests/store/store_test.cpp:2: #include "skarvel/src/tok.h": tests/ includes nothing of the engine '
             "but <skarvel/...>"),
            ("bench/store_bench.cpp", '#include "store/store.h"\n#include "skarvel-fst/fst.h"\n',
             'bench/store_bench.cpp:2: #include "skarvel-fst/fst.h": bench/ includes nothing of the engine '
             "but <skarvel/...>"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path, text=text):
                self.assertEqual(check({path: text}), [want])
        self.assertEqual(check({"tests/store/store_test.cpp": '#include "store/store.h"\n#include <skarvel/api.h>\n'}),
                         [])

    def test_a_public_header_includes_only_public_headers_and_the_standard_library(self):
        tree = {"skarvel/include/skarvel/error.h": "#pragma once\n#include <string>\n"}
        fine = "#pragma once\n#include <skarvel/error.h>\n\n#include <cstdint>\n#include <vector>\n"
        self.assertEqual(check({**tree, "skarvel/include/skarvel/query.h": fine}), [])
        cases = [
            ('#include "skarvel/src/query/weight.h"\n', "an internal header, quoted"),
            ('#include "skarvel/error.h"\n', "a public header, quoted"),
            ("#include <skarvel-common/bitset.h>\n", "a support library's header"),
            ("#include <skarvel/missing.h>\n", "no such public header"),
            ("#include <skarvel/../../skarvel-common/bitset.h>\n", "out of the public folder"),
            ("#include <fmt/format.h>\n", "another library"),
            ("#include <stdint.h>\n", "a C header"),
        ]
        for include, why in cases:
            with self.subTest(why):
                self.assertEqual(check({**tree, "skarvel/include/skarvel/query.h": "#pragma once\n" + include}),
                                 [f"skarvel/include/skarvel/query.h:2: {include.strip()}: a public header "
                                  f"includes only <skarvel/...> and the standard library"])

    def test_a_module_folder_no_layer_lists_is_an_error(self):
        problems = check({"src/gadget/gadget.h": "#pragma once\n"})
        self.assertEqual(problems, ["src/gadget/: a module folder no layer lists: add it to LAYERS in "
                                    "scripts/check_layering.py"])

    def test_deps_name_exactly_the_modules_included(self):
        missing = check({"src/tables/tables.cpp": '#include "tables/tables.h"\n#include "record/record.h"\n'})
        self.assertEqual(missing, ['src/tables/tables.cpp:2: #include "record/record.h": kavro_tables does not '
                                   "name kavro_record in its DEPS"])
        extra = check({"src/CMakeLists.txt": CMAKE.replace("tables/tables.cpp DEPS kavro_base",
                                                           "tables/tables.cpp DEPS kavro_base kavro_record")})
        self.assertEqual(extra, ["src/CMakeLists.txt: kavro_tables names kavro_record but includes nothing of it"])

    def test_refuses_an_include_of_a_later_relay_level(self):
        cases = [
            # A folder including a later folder: the two would include each other.
            ("src/relay/ws/frame.cpp", '#include "relay/ws/frame.h"\n#include "relay/protocol/loop.h"\n',
             'src/relay/ws/frame.cpp:2: #include "relay/protocol/loop.h": relay/ws/ may not include '
             "relay/protocol/, later in RELAY_LEVELS"),
            # A folder including a later file directly in src/relay/, by a relative path too.
            ("src/relay/ws/frame.h", '#pragma once\n#include "../state.h"\n',
             'src/relay/ws/frame.h:2: #include "../state.h": relay/ws/ may not include relay/state, '
             "later in RELAY_LEVELS"),
            # A file directly in src/relay/ including a later folder.
            ("src/relay/counters.h", '#pragma once\n#include "relay/ws/frame.h"\n',
             'src/relay/counters.h:2: #include "relay/ws/frame.h": relay/counters may not include relay/ws/, '
             "later in RELAY_LEVELS"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path, text=text):
                self.assertEqual(check({path: text}), [want])

    def test_a_relay_folder_or_file_the_levels_miss_is_an_error(self):
        self.assertEqual(check({"src/relay/gadget/gadget.h": "#pragma once\n"}),
                         ["src/relay/gadget/: not placed in RELAY_LEVELS in scripts/check_layering.py"])
        self.assertEqual(check({"src/relay/gadget.h": "#pragma once\n"}),
                         ["src/relay/gadget: not placed in RELAY_LEVELS in scripts/check_layering.py"])

    def test_refuses_a_decision_by_an_errors_message_text(self):
        refused = [
            'bool gone(const Error& e) { return e.message() == kGone; }',
            'if (r.error().message() != "x") return;',
            'if (kGone == r.error().message()) return;',
            'return e.message().starts_with("writer");',
            'return e.message().find("gone") != npos;',
        ]
        for line in refused:
            with self.subTest(line=line):
                problems = check({"src/store/store.cpp": '#include "store/store.h"\n' + line + "\n"})
                self.assertEqual(problems, [f"src/store/store.cpp:2: {line}: decides by an error's message "
                                            "text: give the error an ErrorKind and test that"])
        allowed = [
            'log(e.message());',
            'std::string text = e.message();',
            'return e.kind() == ErrorKind::gone;',
        ]
        for line in allowed:
            with self.subTest(line=line):
                self.assertEqual(check({"src/store/store.cpp": '#include "store/store.h"\n' + line + "\n"}), [])
        # Tests pin the texts on purpose.
        self.assertEqual(check({"tests/store/store_test.cpp": 'EXPECT_EQ(e.message(), kGone);\n'}), [])

    def test_refuses_a_message_text_held_in_a_local_and_then_tested(self):
        held = ("decides by a message text held in a local: give it a kind (an ErrorKind; a reply's Reason) "
                "and test that")
        refused = [
            # The tested line is the last one.
            ['Error f(Error e) {', '  const std::string& m = e.message();',
             '  if (m.starts_with("invalid:")) return e;'],
            ['void f(const Result<int>& r) {', '  std::string text = std::move(r).error().message();',
             '  if (text.find(kGone) != npos) return;'],
            ['void f(const std::exception& x) {', '  const std::string w{x.what()};', '  if (w == kGone) return;'],
            ['Kind f(const OkAnswer& answer) {', '  const std::string_view message = answer.message;',
             '  const size_t colon = message.find(\':\');'],
            ['void f(const OkAnswer* a) {', '  auto m = a->message;', '  {', '    if ("gone" != m) return;'],
        ]
        for lines in refused:
            with self.subTest(lines=lines):
                text = '#include "store/store.h"\n' + "\n".join(lines) + "\n}\n"
                problems = check({"src/store/store.cpp": text})
                self.assertEqual(problems, [f"src/store/store.cpp:{len(lines) + 1}: {lines[-1].strip()}: {held}"])
        allowed = [
            # Only logged, or passed on.
            'void f(Error e) {\n  const std::string& m = e.message();\n  log(m);\n  g(m.size());\n}\n',
            # The local's name is free again once its block is closed.
            'void f(Error e) {\n  {\n    std::string m = e.message();\n  }\n  if (m.starts_with("a")) return;\n}\n',
            # Bound to something else than a message.
            'void f(Error e) {\n  const std::string m = e.one_line();\n  if (m.empty()) return;\n}\n',
            'void f(std::string_view text) {\n  if (text.starts_with("ws")) return;\n}\n',
        ]
        for text in allowed:
            with self.subTest(text=text):
                self.assertEqual(check({"src/store/store.cpp": '#include "store/store.h"\n' + text}), [])

    def test_refuses_a_test_for_a_reply_prefix_of_nip01(self):
        why = "decides by a reply's text: carry its Reason (relay/reason.h) and test that"
        refused = [
            'if (!reply.starts_with("auth-required:") || s.challenge) return;',
            'if (text.find("duplicate:") == 0) return;',
            'if (prefix == "error:") return;',
        ]
        for line in refused:
            with self.subTest(line=line):
                problems = check({"src/relay/ws/frame.cpp": '#include "relay/ws/frame.h"\n' + line + "\n"})
                self.assertEqual(problems, [f"src/relay/ws/frame.cpp:2: {line}: {why}"])
        allowed = [
            # Making a reply's text is no decision.
            'return send_reason(s, "CLOSED", id, "invalid: bad subscription id");',
            'constexpr ReplyText kGone{Reason::blocked, "blocked: this event has been deleted"};',
            # A word that is no reply prefix.
            'if (url.starts_with("wss:")) return;',
        ]
        for line in allowed:
            with self.subTest(line=line):
                text = '#include "relay/ws/frame.h"\n' + line + "\n"
                self.assertEqual(check({"src/relay/ws/frame.cpp": text}), [])

    def test_a_wings_parts_are_modules_each_at_its_own_layer(self):
        self.assertEqual(check(WING), [])
        cases = [
            # (file, its text, the problem expected first)
            ("src/deletion/filter/filter.cpp", '#include "deletion/filter/filter.h"\n#include "deletion/select/select.h"\n',
             'src/deletion/filter/filter.cpp:2: #include "deletion/select/select.h": deletion/filter (storage) may '
             "not include deletion/select (maintenance), a higher layer"),
            ("src/store/store.cpp", '#include "store/store.h"\n#include "deletion/select/select.h"\n',
             'src/store/store.cpp:2: #include "deletion/select/select.h": store (storage) may not include '
             "deletion/select (maintenance), a higher layer"),
            # A header the part does not have yet still names the part.
            ("src/deletion/filter/filter.cpp", '#include "deletion/filter/filter.h"\n#include "deletion/select/plan.h"\n',
             'src/deletion/filter/filter.cpp:2: #include "deletion/select/plan.h": deletion/filter (storage) may '
             "not include deletion/select (maintenance), a higher layer"),
        ]
        for path, text, want in cases:
            with self.subTest(path=path, text=text):
                problems = check(dict(WING, **{path: text}))
                self.assertTrue(problems, "nothing found")
                self.assertEqual(problems[0], want)

    def test_a_wing_holds_only_listed_parts(self):
        self.assertEqual(check(dict(WING, **{"src/deletion/gadget/gadget.h": "#pragma once\n"})),
                         ["src/deletion/gadget/: a module folder no layer lists: add it to LAYERS in "
                          "scripts/check_layering.py"])
        self.assertEqual(check(dict(WING, **{"src/deletion/loose.h": "#pragma once\n"})),
                         ["src/deletion/loose.h: a wing holds its sources in its parts' folders only"])

    def test_a_wing_parts_deps_name_the_parts_targets(self):
        cmake = WING["src/CMakeLists.txt"]
        missing = check(dict(WING, **{"src/CMakeLists.txt": cmake.replace(
            "DEPS kavro_deletion_filter kavro_store", "DEPS kavro_store")}))
        self.assertEqual(missing, ['src/deletion/select/select.h:2: #include "deletion/filter/filter.h": '
                                   "kavro_deletion_select does not name kavro_deletion_filter in its DEPS"])
        extra = check(dict(WING, **{"src/CMakeLists.txt": cmake.replace(
            "filter/filter.cpp DEPS kavro_record", "filter/filter.cpp DEPS kavro_record kavro_tables")}))
        self.assertEqual(extra, ["src/CMakeLists.txt: kavro_deletion_filter names kavro_tables but includes "
                                 "nothing of it"])
        mixed = check(dict(WING, **{"src/CMakeLists.txt": cmake.replace(
            "deletion/select/select.cpp DEPS", "deletion/select/select.cpp deletion/filter/filter.cpp DEPS")}))
        self.assertIn("src/CMakeLists.txt: kavro_deletion_select takes its sources from deletion/filter, "
                      "deletion/select, not one module folder", mixed)

    def test_a_test_source_sits_in_the_folder_of_what_it_tests(self):
        why = ("a test source outside the folder of what it tests: move it to tests/<its module's folder "
               "of src/>/, or list its folder in TEST_FOLDERS_BESIDE_SRC in scripts/check_layering.py")
        allowed = {
            "tests/relay/protocol/loop_test.cpp": '#include "relay/protocol/loop.h"\n',
            "tests/relay/counters_test.cpp": '#include "relay/counters.h"\n',
            "tests/main/program_test.cpp": "int main() {}\n",
            "tests/bench/load_client_test.cpp": '#include "bench_util.h"\n',
            "tests/support/fakes/fake_store.h": "#pragma once\n",
            "tests/deletion/filter/filter_test.cpp": '#include "deletion/filter/filter.h"\n',
            "tests/deletion/select/data/cases.txt": "not a source\n",
        }
        self.assertEqual(check(dict(WING, **allowed)), [])
        refused = [
            # Flat in tests/, in a folder src/ lacks, in a wing's own folder, one level off.
            "tests/store_test.cpp",
            "tests/gadget/gadget_test.cpp",
            "tests/deletion/deletion_test.cpp",
            "tests/relay/mod/loop_test.cpp",
            "tests/store/store/store_test.h",
        ]
        for path in refused:
            with self.subTest(path=path):
                self.assertEqual(check(dict(WING, **{path: '#include "store/store.h"\n'})), [f"{path}: {why}"])

    def test_refuses_a_standard_lock_in_the_relay_and_the_engine(self):
        why = ("a standard lock the thread-safety analysis can't see: use Mutex, SharedMutex or CondVar "
               "(base/thread_annotations.h)")
        refused = [
            ("src/store/store.h", "  std::mutex mu_;"),
            ("src/store/store.h", "  mutable std::shared_mutex marks_mu;"),
            ("src/store/store.cpp", "  static std::mutex mu;"),
            ("src/store/store.cpp", "  std::condition_variable cv_;"),
            ("src/store/store.cpp", "  std::unique_lock<std::mutex> lock(journal.lock());"),
            ("src/store/store.h", "  std::vector<std::recursive_mutex> locks_;"),
            ("skarvel/src/tok.h", "  std::mutex cache_mu_;"),
            ("skarvel-common/vint.h", "  std::condition_variable cv_;"),
        ]
        for path, line in refused:
            with self.subTest(path=path, line=line):
                problems = check({path: CLEAN[path] + line + "\n"})
                self.assertEqual(problems, [f"{path}:{len(CLEAN[path].splitlines()) + 1}: {line.strip()}: {why}"])
        # A comment or a text that names one, the annotated types, and code
        # outside the relay and the engine pass.
        allowed = {
            "src/store/store.cpp": ('#include "store/store.h"\n'
                                    "// std::mutex would hide this lock from the analysis.\n"
                                    "/* std::shared_mutex\n   std::condition_variable */\n"
                                    'const char* k = "std::mutex";\n'
                                    'auto raw = R"x(" std::mutex ")x";\n'
                                    "Mutex mu_;\nSharedMutex marks_mu_;\nCondVar cv_;\n"),
            "src/base/thread_annotations.h": "#pragma once\nclass Mutex {\n  std::mutex mu_;\n};\n",
            "tests/store/store_test.cpp": '#include "store/store.h"\nstd::mutex test_mu;\n',
            "bench/store_bench.cpp": '#include "store/store.h"\nstd::mutex bench_mu;\n',
        }
        self.assertEqual(check(allowed), [])
        # What follows a raw string is code again, whatever the string holds.
        after_raw = 'auto js = R"JS(a = "/*";)JS";\nstd::mutex mu;\nauto end = "*/";\n'
        self.assertEqual(check({"src/store/store.cpp": '#include "store/store.h"\n' + after_raw}),
                         [f"src/store/store.cpp:3: std::mutex mu;: {why}"])


REGENERATE = "regenerate it with python3 scripts/check_layering.py --write-architecture"


class ArchitectureMap(unittest.TestCase):
    def test_the_check_fails_when_a_committed_map_differs_saying_how_to_regenerate(self):
        cases = [
            # (tree, changed after the map was written, the problems)
            ({"ARCHITECTURE.md": None}, {}, [f"ARCHITECTURE.md: missing: {REGENERATE}"]),
            ({}, {"ARCHITECTURE.md": "# Architecture\n"}, [f"ARCHITECTURE.md: out of date: {REGENERATE}"]),
            # A module's description changed in the CMake file, or in its header.
            ({}, {"src/CMakeLists.txt": CMAKE.replace("kavro_module(store", "# The store.\nkavro_module(store")},
             [f"ARCHITECTURE.md: out of date: {REGENERATE}"]),
            ({}, {"src/base/base.h": "// Shared helpers.\n#pragma once\n"},
             [f"ARCHITECTURE.md: out of date: {REGENERATE}"]),
            ({}, {"skarvel-fst/CMakeLists.txt": "# Transducers.\n" + CLEAN["skarvel-fst/CMakeLists.txt"]},
             [f"ARCHITECTURE.md: out of date: {REGENERATE}"]),
            (dict(WING, **{"src/deletion/README.md": None}), {},
             [f"src/deletion/README.md: missing: {REGENERATE}"]),
            (WING, {"src/deletion/README.md": "# src/deletion/\n"},
             [f"src/deletion/README.md: out of date: {REGENERATE}"]),
        ]
        for tree, after, want in cases:
            with self.subTest(tree=sorted(tree), after=sorted(after)):
                self.assertEqual(check(tree, after), want)

    def test_writing_the_map_from_the_command_line_leaves_nothing_for_the_check(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")
        for name, tree in (("clean", CLEAN), ("wing", dict(CLEAN, **WING))):
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, tree)
                stale = subprocess.run([sys.executable, script, "--root", root], capture_output=True, text=True)
                self.assertEqual(stale.returncode, 1)
                self.assertIn(f"ARCHITECTURE.md: missing: {REGENERATE}", stale.stdout)
                wrote = subprocess.run([sys.executable, script, "--root", root, "--write-architecture"],
                                       capture_output=True, text=True)
                self.assertEqual(wrote.returncode, 0, wrote.stdout + wrote.stderr)
                want = ["wrote ARCHITECTURE.md"] + (["wrote src/deletion/README.md"] if name == "wing" else [])
                self.assertEqual(wrote.stdout.splitlines(), want)
                self.assertEqual(check_layering.Checker(root).run(), [])

    def test_the_map_gives_the_layers_top_to_bottom_each_module_with_its_description(self):
        cmake = (CMAKE.replace("kavro_module(store", "# The store: its\n# transactions. And more.\nkavro_module(store")
                 .replace("kavro_module(tables", "# The tables.\nfind_package(LMDB REQUIRED)\nkavro_module(tables")
                 .replace("kavro_module(config", "# Not about config.\nset(x y)\nkavro_module(config"))
        page = architecture({
            "src/CMakeLists.txt": cmake,
            # The CMake comment wins over the header's.
            "src/store/store.h": "// Not this.\n#pragma once\n",
            "src/record/record.h": "// The encoded record, in\n// two lines. Not this.\n#pragma once\n",
            # The opening comment's first paragraph, after #pragma once too.
            "src/base/base.h": "#pragma once\n\n// Shared helpers\n//\n// Of every module. Really.\n",
        })["ARCHITECTURE.md"]
        rows = [line for line in page.splitlines() if line.startswith("| ") and "`" in line]
        self.assertEqual(rows[:7], [
            "| **edge**: The settings, the command line and the program. | `config` |  |",
            "|  | `main` |  |",
            "| **protocol**: The client protocol and event intake. | `relay` |  |",
            "| **storage**: The LMDB layer, the store and its side files, the writer thread. | `store` | "
            "The store: its transactions. |",
            "|  | `tables` | The tables. |",
            "| **model**: Events, records, filters and what is extracted from them. | `record` | "
            "The encoded record, in two lines. |",
            "| **foundation**: Used by every layer. | `base` | Shared helpers |",
        ])
        self.assertIn("a module includes only modules of its own layer and of the layers below it", page)
        self.assertNotIn("## Wings", page)

    def test_the_map_and_the_wings_readme_give_each_part_at_its_layer(self):
        files = architecture(dict(WING, **{"src/deletion/filter/filter.h": "// The deletion filter.\n#pragma once\n"}))
        self.assertEqual(sorted(files), ["ARCHITECTURE.md", "src/deletion/README.md"])
        self.assertIn("- `src/deletion/`: `filter` (storage); `select` (maintenance).", files["ARCHITECTURE.md"])
        readme = files["src/deletion/README.md"]
        self.assertIn("| `filter/` | storage | The deletion filter. |\n| `select/` | maintenance |  |", readme)
        self.assertIn("python3 scripts/check_layering.py --write-architecture", readme)

    def test_the_map_puts_each_engine_library_a_level_above_the_highest_its_deps_name(self):
        page = architecture({
            "skarvel-fst/CMakeLists.txt": "# Transducers: keys to values.\n" + CLEAN["skarvel-fst/CMakeLists.txt"],
        })["ARCHITECTURE.md"]
        engine = page[page.index("## The search engine"):]
        rows = [line for line in engine.splitlines() if line.startswith("| ") and "`" in line]
        self.assertEqual([row.split(" | ")[:2] for row in rows],
                         [["| 3", "`skarvel`"], ["| 2", "`skarvel_termdict`"], ["| 1", "`skarvel_fst`"],
                          ["| 0", "`skarvel_common`"]])
        self.assertIn("| `skarvel_fst` | Transducers: keys to values. |", engine)
        facade = CLEAN["skarvel/CMakeLists.txt"].replace("add_library", "# The facade.\nadd_library")
        self.assertIn("| `skarvel` | The facade. |", architecture({"skarvel/CMakeLists.txt": facade})["ARCHITECTURE.md"])
        # A cycle of DEPS gives no level to what is in it or above it.
        cycle = architecture({"skarvel-common/CMakeLists.txt": CLEAN["skarvel-common/CMakeLists.txt"].replace(
            "DEPS fmt::fmt", "DEPS skarvel_fst")})["ARCHITECTURE.md"]
        self.assertIn("| cycle | `skarvel` |  |\n|  | `skarvel_common` |  |\n|  | `skarvel_fst` |  |\n"
                      "|  | `skarvel_termdict` |  |\n", cycle)

    def test_a_description_is_cut_to_one_line_after_a_clause_never_inside_brackets(self):
        width = check_layering.DESCRIPTION_WIDTH
        clause = "The writer thread: " + "its requests, " * 12 + "and more."
        long_word = "A " + "word " * 40
        brackets = "The layer: " + "x" * 60 + " (" + "inside, " * 10 + ")"
        cases = [
            ("Short.", "Short."),
            (None, ""),
            ("x" * width, "x" * width),
            (clause, clause[:clause.rfind(", ", 0, width)] + " …"),
            (long_word, long_word[:long_word.rfind(" ", 0, width)] + " …"),
            (brackets, brackets[:brackets.index(" (")] + " …"),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                got = check_layering.one_line(text)
                self.assertEqual(got, want)
                self.assertLessEqual(len(got), width + 2)


if __name__ == "__main__":
    unittest.main()
