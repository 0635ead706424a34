"""The mutation sites found in small C++ fragments: every operator where it belongs, none in
comments, literals, preprocessor lines, template brackets or declarations."""

import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from vesk_mutation.cpp_tokens import tokenize  # noqa: E402
from vesk_mutation.operators import (  # noqa: E402
    _integer_variants,
    find_mutants,
    find_scope_mutants,
)


def changes(text: str) -> list[tuple[str, str, str]]:
    """(operator, original, replacement) of every mutant of `text`."""
    return [(m.operator, m.original, m.replacement) for m in find_mutants("f.cpp", text)]


def function(body: str) -> str:
    return "int f(int a, int b) {\n" + body + "\n}\n"


class Tokens(unittest.TestCase):
    def test_literals_comments_and_directives_are_not_code(self):
        text = ('#include <vector>\n#define X(a) \\\n  a < 1\n'
                'auto s = R"x(a < b)x" "c == d"; // e != f\n/* g && h */ char c = \'<\';\n')
        kinds = [(t.kind, t.text) for t in tokenize(text)]
        self.assertIn(("string", 'R"x(a < b)x"'), kinds)
        self.assertIn(("string", '"c == d"'), kinds)
        self.assertIn(("char", "'<'"), kinds)
        self.assertNotIn(("punct", "<"), kinds)
        self.assertNotIn(("ident", "vector"), kinds)

    def test_numbers_keep_separators_and_suffixes(self):
        texts = [t.text for t in tokenize("x = 1'000'000 + 0xcbfULL - 1e+5;")]
        self.assertEqual(texts, ["x", "=", "1'000'000", "+", "0xcbfULL", "-", "1e+5", ";"])


class Sites(unittest.TestCase):
    def test_comparison_gets_boundary_and_negation(self):
        self.assertEqual(
            changes(function("return a < b;")),
            [("boundary", "<", "<="), ("negate", "<", ">=")],
        )
        self.assertEqual(changes(function("return a == b;")), [("negate", "==", "!=")])

    def test_template_brackets_and_shifts_are_not_comparisons(self):
        found = changes(function("std::vector<std::optional<int>> v;\nreturn v.size();"))
        self.assertEqual(found, [])

    def test_rvalue_reference_is_not_a_logical_and(self):
        self.assertEqual(changes("void g(int&& x);\n"), [])
        self.assertEqual(changes(function("return a && b;")), [("logical", "&&", "||")])

    def test_not_arithmetic_and_increment(self):
        found = changes(function("if (!a) {\n    ++b;\n}\nreturn a * b;"))
        self.assertIn(("not", "!", ""), found)
        self.assertIn(("increment", "++", "--"), found)
        self.assertIn(("arithmetic", "*", "/"), found)

    def test_path_concatenation_with_a_string_is_left_alone(self):
        found = changes(function('auto p = dir / ".claude";\nreturn 0;'))
        self.assertNotIn(("arithmetic", "/", "*"), found)

    def test_constants_move_by_one_in_their_own_base(self):
        self.assertEqual(_integer_variants("0"), ["1"])
        self.assertEqual(_integer_variants("128"), ["129", "127"])
        self.assertEqual(_integer_variants("0xC2"), ["0xC3", "0xC1"])
        self.assertEqual(_integer_variants("0x7f"), ["0x80", "0x7e"])
        self.assertEqual(_integer_variants("0600"), ["0601", "0577"])
        self.assertEqual(_integer_variants("1'000ULL"), ["1001ULL", "999ULL"])
        self.assertEqual(_integer_variants("1.5"), [])

    def test_min_max_and_booleans(self):
        found = changes(function("bool t = true;\nreturn std::min(a, b);"))
        self.assertIn(("boolean", "true", "false"), found)
        self.assertIn(("minmax", "min", "max"), found)

    def test_statements_that_can_go_and_those_that_cannot(self):
        body = "\n".join([
            "int x = g(a);",          # declaration: stays
            "std::string s;",         # declaration: stays
            "g(a);",                  # call: deletable
            "x = a;",                 # assignment: deletable
            "m.v[1] += 2;",           # compound assignment: deletable
            "for (int i = 0; i < a; ++i) {",
            "    continue;",          # deletable; the for header's parts are not statements
            "}",
            "switch (a) {",
            "    case 1:",
            "        h();",           # after a case label: deletable
            "        break;",         # deletable
            "}",
            "if (a) {",
            '    throw E("x");',      # deletable
            "}",
            "return x;",              # return: stays
        ])
        deleted = [o for op, o, _ in changes(function(body)) if op == "delete"]
        self.assertEqual(
            deleted, ["g(a);", "x = a;", "m.v[1] += 2;", "continue;", "h();", "break;",
                      'throw E("x");'],
        )

    def test_class_and_namespace_bodies_hold_no_deletable_statements(self):
        text = ("namespace n {\nclass C {\n  public:\n    C() = default;\n    C(const C&) = delete;\n"
                "    ~C() { reset(); }\n    int m = 0;\n};\n}\n")
        deleted = [o for op, o, _ in changes(text) if op == "delete"]
        self.assertEqual(deleted, ["reset();"])

    def test_lambda_bodies_are_blocks(self):
        text = function("auto l = [&](int v) -> int {\n    g(v);\n    return v;\n};\nreturn l(a);")
        self.assertIn(("delete", "g(v);", ";"), changes(text))

    def test_ids_survive_edits_elsewhere_and_tell_twins_apart(self):
        before = find_mutants("f.cpp", function("g(a);\ng(a);"))
        after = find_mutants("f.cpp", "// a new first line\n" + function("g(a);\ng(a);"))
        self.assertEqual([m.id for m in before], [m.id for m in after])
        self.assertNotEqual(before[0].id, before[1].id)
        self.assertEqual((after[0].line, after[0].col), (before[0].line + 1, before[0].col))

    def test_apply_changes_exactly_the_site(self):
        text = function("return a <= b;")
        [boundary, negate] = find_mutants("f.cpp", text)
        self.assertEqual(boundary.apply(text), function("return a < b;"))
        self.assertEqual(negate.apply(text), function("return a > b;"))


class Ids(unittest.TestCase):
    """An entry of the equivalent list is found by its id: the id must follow its site."""

    MOVED = "    return a < b;"

    def ids(self, texts: dict[str, str], scope: str = "vesk") -> dict[tuple[str, str], str]:
        """(line text, change) -> id of every mutant of the scope `texts`."""
        found = {}
        for m in find_scope_mutants(texts, scope):
            line = texts[m.file].splitlines()[m.line - 1].strip()
            found[(line, m.change())] = m.id
        return found

    def test_a_line_moved_to_another_file_keeps_its_ids(self):
        before = self.ids({"vesk/src/a.cpp": function("g(a);\n" + self.MOVED),
                           "vesk/src/b.cpp": function("h(b);\nreturn 0;")})
        after = self.ids({"vesk/src/a.cpp": function("g(a);\nreturn 0;"),
                          "vesk/src/b.cpp": function("h(b);\n" + self.MOVED)})
        moved = {k: v for k, v in before.items() if k[0] == self.MOVED.strip()}
        self.assertEqual(len(moved), 2)  # < <= and < >=
        for key, mutant_id in moved.items():
            self.assertEqual(after[key], mutant_id, key)
        # The sites that stayed keep theirs too.
        self.assertEqual(before[("g(a);", "delete `g(a);`")], after[("g(a);", "delete `g(a);`")])

    def test_an_added_line_changes_no_id_in_its_file_or_another(self):
        texts = {"vesk/src/a.cpp": function("g(a);\n" + self.MOVED),
                 "vesk/src/b.cpp": function("h(b);\nreturn a == b;")}
        before = sorted(m.id for m in find_scope_mutants(texts, "vesk"))
        texts["vesk/src/a.cpp"] = "// a new first line\n" + texts["vesk/src/a.cpp"]
        texts["vesk/src/b.cpp"] = texts["vesk/src/b.cpp"].replace("h(b);", "h(b);\nk(a);")
        after = find_scope_mutants(texts, "vesk")
        self.assertEqual(sorted(m.id for m in after if "k(a)" not in m.original), before)

    def test_identical_sites_stay_distinct_in_one_file_and_across_files(self):
        one_file = find_scope_mutants({"vesk/src/a.cpp": function("g(a);\ng(a);")}, "vesk")
        two_files = find_scope_mutants({"vesk/src/a.cpp": function("g(a);"),
                                        "vesk/src/b.cpp": function("g(a);")}, "vesk")
        for mutants in (one_file, two_files):
            ids = [m.id for m in mutants if m.operator == "delete"]
            self.assertEqual(len(ids), 2)
            self.assertNotEqual(ids[0], ids[1])

    def test_the_scopes_keep_their_ids_apart(self):
        texts = {"f.cpp": function(self.MOVED)}
        self.assertTrue(set(self.ids(texts, "vesk").values()).isdisjoint(
            self.ids(texts, "suite").values()))


if __name__ == "__main__":
    unittest.main()
