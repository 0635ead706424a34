"""The mutation operators: the small changes a developer's slip makes, found as sites in a
tokenized C++ file.

Each site is one change at one place: a comparison flipped or its boundary moved, && and ||
swapped, a ! dropped, an arithmetic operator swapped, ++ and -- swapped, an integer constant
moved by one, true and false swapped, std::min and std::max swapped, or one statement deleted (a
call, an assignment, an increment, a throw, a break or a continue).

Operators are told apart from look-alikes by the project's formatting (.clang-format puts spaces
around every binary operator and none inside template brackets), so "a < b" is a comparison and
"optional<int>" is not. String and character literals are never changed: a misspelt message is
not a behaviour fault.
"""

from __future__ import annotations

import hashlib
import re
from dataclasses import dataclass

from .cpp_tokens import Source, Token

# Every family, with what it does; --list and the README show these.
OPERATORS = {
    "boundary": "moves a comparison's boundary by one: < <=, > >=",
    "negate": "flips a comparison: == !=, < >=, <= >, > <=, >= <",
    "logical": "swaps && and ||",
    "not": "drops a logical !",
    "arithmetic": "swaps + and -, * and /, % to /, and their compound assignments; |= &=",
    "increment": "swaps ++ and --",
    "constant": "moves an integer constant by one (up, and down unless it is 0)",
    "boolean": "swaps true and false",
    "minmax": "swaps std::min and std::max (and a type's ::min() and ::max())",
    "delete": "deletes one statement: a call, an assignment, an increment, a throw, break, continue",
}

_COMPARISONS = {
    "<": [("<=", "boundary"), (">=", "negate")],
    "<=": [("<", "boundary"), (">", "negate")],
    ">": [(">=", "boundary"), ("<=", "negate")],
    ">=": [(">", "boundary"), ("<", "negate")],
    "==": [("!=", "negate")],
    "!=": [("==", "negate")],
}
_BINARY_ARITHMETIC = {"+": "-", "-": "+", "*": "/", "/": "*", "%": "/"}
_COMPOUND = {"+=": "-=", "-=": "+=", "*=": "/=", "/=": "*=", "|=": "&=", "&=": "|=", "^=": "|="}
_ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}

# Words that start a statement which is not an expression statement (or that can't be deleted
# without breaking the build): declarations, control flow, return.
_KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "case", "catch", "char", "char8_t", "char16_t",
    "char32_t", "class", "co_await", "co_return", "co_yield", "concept", "const", "consteval",
    "constexpr", "constinit", "const_cast", "decltype", "default", "delete", "do", "double",
    "dynamic_cast", "else", "enum", "explicit", "export", "extern", "float", "for", "friend",
    "goto", "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "operator",
    "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "thread_local", "try", "typedef", "typeid", "typename", "union", "unsigned",
    "using", "virtual", "void", "volatile", "wchar_t", "while", "true", "false", "nullptr",
}

_INTEGER = re.compile(r"(0[xX][0-9a-fA-F']+|0[bB][01']+|0[0-7']*|[1-9][0-9']*)([uUlLzZ]*)")


@dataclass(frozen=True)
class Mutant:
    """One change at one place of one file."""

    file: str  # path relative to the project root
    start: int  # offsets of the replaced text in the original file
    end: int
    original: str
    replacement: str
    operator: str  # one of OPERATORS
    line: int
    col: int
    id: str  # stable across edits elsewhere and moves between files; see find_scope_mutants

    def apply(self, text: str) -> str:
        return text[: self.start] + self.replacement + text[self.end :]

    def change(self) -> str:
        """The change as a reader wants to see it, on one line."""
        if self.operator == "delete":
            return f"delete `{_shorten(self.original)}`"
        if self.replacement == "":
            return f"delete `{self.original}`"
        return f"`{self.original}` -> `{self.replacement}`"

    def site(self) -> str:
        return f"{self.file}:{self.line}:{self.col}"


def _shorten(text: str, limit: int = 60) -> str:
    one_line = " ".join(text.split())
    return one_line if len(one_line) <= limit else one_line[: limit - 3] + "..."


def _spaced(text: str, token: Token) -> bool:
    """Whether white space stands on both sides of `token`: how a binary operator is formatted."""
    before = text[token.start - 1] if token.start > 0 else "\n"
    after = text[token.end] if token.end < len(text) else "\n"
    return before.isspace() and after.isspace()


def _integer_variants(literal: str) -> list[str]:
    """`literal` moved up and down by one, written in its own base and with its own suffix."""
    match = _INTEGER.fullmatch(literal)
    if not match:
        return []
    digits, suffix = match.group(1).replace("'", ""), match.group(2)
    if digits[:2] in ("0x", "0X"):
        prefix, body, base = digits[:2], digits[2:], 16
    elif digits[:2] in ("0b", "0B"):
        prefix, body, base = digits[:2], digits[2:], 2
    elif len(digits) > 1 and digits.startswith("0"):
        prefix, body, base = "0", digits[1:], 8
    else:
        prefix, body, base = "", digits, 10
    value = int(body, base)
    variants = []
    for moved in (value + 1, value - 1):
        if moved < 0:
            continue
        if base == 16:
            text = format(moved, "X" if any(c.isupper() for c in body) else "x")
        elif base == 2:
            text = format(moved, "b")
        elif base == 8:
            text = format(moved, "o")
        else:
            variants.append(str(moved) + suffix)  # no padding: a leading 0 would mean octal
            continue
        variants.append(prefix + text.rjust(len(body), "0") + suffix)
    return variants


def _matching(tokens: list[Token], i: int) -> int:
    """Index of the bracket that closes the one at `i` (or len(tokens) when none does)."""
    pairs = {"(": ")", "[": "]", "{": "}"}
    opening, closing = tokens[i].text, pairs[tokens[i].text]
    depth = 0
    for j in range(i, len(tokens)):
        if tokens[j].text == opening:
            depth += 1
        elif tokens[j].text == closing:
            depth -= 1
            if depth == 0:
                return j
    return len(tokens)


def _statement_end(tokens: list[Token], i: int) -> int | None:
    """Index of the ';' that ends the statement starting at `i`, or None when a bracket closes
    first (the tokens are the tail of a for header or of an initializer list)."""
    depth = 0
    for j in range(i, len(tokens)):
        text = tokens[j].text
        if text in ("(", "[", "{"):
            depth += 1
        elif text in (")", "]", "}"):
            depth -= 1
            if depth < 0:
                return None
        elif text == ";" and depth == 0:
            return j
    return None


def _is_expression_statement(tokens: list[Token], i: int, end: int) -> bool:
    """Whether tokens[i:end] (the statement without its ';') can be deleted and still build:
    a call, an assignment or an increment on a name, a throw, a break or a continue."""
    first = tokens[i]
    if first.text in ("break", "continue"):
        return end == i + 1
    if first.text == "throw" or first.text in ("++", "--"):
        return True
    if first.kind != "ident" and first.text != "::":
        return False
    j, expect_name, called = i, True, False
    while j < end:
        t = tokens[j]
        if expect_name:
            if t.text == "::":
                j += 1
                continue
            if t.kind != "ident" or (t.text in _KEYWORDS and t.text != "this"):
                return False
            expect_name = False
            j += 1
        elif t.text in ("::", ".", "->"):
            expect_name = True
            j += 1
        elif t.text in ("(", "["):
            called = called or t.text == "("
            j = _matching(tokens, j) + 1
        else:
            break
    if j >= end:
        return called and j == end
    if tokens[j].text in _ASSIGNMENTS:
        return True
    return tokens[j].text in ("++", "--") and j + 1 == end


def _brace_kind(tokens: list[Token], i: int, head: int) -> str:
    """What the '{' at `i` opens: "block" (a function, lambda or control body, where statements
    live), "type" (class, struct, enum), "namespace" or "init" (a braced initializer)."""
    if i == 0:
        return "namespace"
    prev = tokens[i - 1]
    header = tokens[head:i]
    words = {t.text for t in header if t.kind == "ident"}
    if prev.text == ")" or prev.text in ("else", "do", "try"):
        return "block"
    if prev.text in ("const", "noexcept", "override", "final", "mutable") and any(
        t.text == ")" for t in header
    ):
        return "block"
    # A trailing return type: ") -> T {".
    arrows = [k for k, t in enumerate(header) if t.text == "->"]
    if arrows and arrows[-1] > 0 and header[arrows[-1] - 1].text == ")":
        return "block"
    if "namespace" in words:
        return "namespace"
    if words & {"class", "struct", "union", "enum"}:
        return "type"
    return "init"


def _statement_deletions(source: Source) -> list[tuple[int, int]]:
    """(first, last) token indices of every deletable statement, the ';' included."""
    tokens = source.tokens
    found = []
    stack: list[str] = []
    head = 0  # first token of the statement being read at this level
    for i, t in enumerate(tokens):
        if i == head and stack and stack[-1] == "block":
            end = _statement_end(tokens, i)
            if end is not None and end > i and _is_expression_statement(tokens, i, end):
                found.append((i, end))
        if t.text == "{":
            stack.append(_brace_kind(tokens, i, head))
            head = i + 1
        elif t.text == "}":
            if stack:
                stack.pop()
            head = i + 1
        elif t.text == ";":
            head = i + 1
        elif t.text == ":" and head < i and tokens[head].text in ("case", "default"):
            head = i + 1  # the statement after a case label
    return found


def _raw_sites(source: Source) -> list[tuple[int, int, str, str]]:
    """(start, end, replacement, operator) of every site, in file order."""
    text, tokens = source.text, source.tokens
    sites: list[tuple[int, int, str, str]] = []
    for i, t in enumerate(tokens):
        prev = tokens[i - 1] if i > 0 else None
        nxt = tokens[i + 1] if i + 1 < len(tokens) else None
        near_string = (prev is not None and prev.kind == "string") or (
            nxt is not None and nxt.kind == "string"
        )
        if t.kind == "punct":
            if t.text in _COMPARISONS and _spaced(text, t):
                if prev is None or prev.text != "operator":
                    for replacement, family in _COMPARISONS[t.text]:
                        sites.append((t.start, t.end, replacement, family))
            elif t.text in ("&&", "||") and _spaced(text, t):
                sites.append((t.start, t.end, "||" if t.text == "&&" else "&&", "logical"))
            elif t.text == "!":
                sites.append((t.start, t.end, "", "not"))
            elif t.text in _BINARY_ARITHMETIC and _spaced(text, t) and not near_string:
                sites.append((t.start, t.end, _BINARY_ARITHMETIC[t.text], "arithmetic"))
            elif t.text in _COMPOUND:
                sites.append((t.start, t.end, _COMPOUND[t.text], "arithmetic"))
            elif t.text in ("++", "--"):
                sites.append((t.start, t.end, "--" if t.text == "++" else "++", "increment"))
        elif t.kind == "number":
            for variant in _integer_variants(t.text):
                sites.append((t.start, t.end, variant, "constant"))
        elif t.kind == "ident":
            if t.text in ("true", "false"):
                sites.append((t.start, t.end, "false" if t.text == "true" else "true", "boolean"))
            elif (
                t.text in ("min", "max")
                and prev is not None
                and prev.text == "::"
                and nxt is not None
                and nxt.text in ("(", "<")
            ):
                sites.append((t.start, t.end, "max" if t.text == "min" else "min", "minmax"))
    for first, last in _statement_deletions(source):
        sites.append((tokens[first].start, tokens[last].end, ";", "delete"))
    sites.sort(key=lambda s: (s[0], s[1], s[3], s[2]))
    return sites


def _site_key(source: Source, site) -> tuple:
    """What tells a site from the others without its place: the text of its line, the text it
    replaces, the change and its family."""
    start, end, replacement, family = site
    line, _ = source.line_col(start)
    return (source.line_text(line).strip(), source.text[start:end], replacement, family)


def _digest(parts: tuple) -> str:
    return hashlib.sha1("\0".join(map(str, parts)).encode()).hexdigest()[:10]


def legacy_ids(file: str, text: str) -> list[str]:
    """The ids of the file's sites (in find_mutants order) as the tool wrote them before ids left
    out the path: the file, the site's key and its occurrence among identical sites of that file.
    Only for rekey_equivalents, which carries old entries over to the ids of today."""
    source = Source(text)
    seen: dict[tuple, int] = {}
    ids = []
    for site in _raw_sites(source):
        key = (file,) + _site_key(source, site)
        occurrence = seen.get(key, 0)
        seen[key] = occurrence + 1
        ids.append(_digest(key + (occurrence,)))
    return ids


def find_scope_mutants(texts: dict[str, str], scope: str) -> list[Mutant]:
    """Every mutant of every file of a scope (project-relative path -> content), file by file.

    A mutant's id hashes the scope's name, the text of the mutated line, the change and how many
    identical sites come before it in the scope (files in path order); not the path and not the
    line number. So an id stays the same when lines are added or removed elsewhere, and when its
    line moves to another file of the scope; only an identical site added in front of it (or a
    move past one) renumbers the identical sites after it. The scope's name keeps the ids of
    two scopes apart even where their sources share a line."""
    seen: dict[tuple, int] = {}
    mutants = []
    for file in sorted(texts):
        text = texts[file]
        source = Source(text)
        for site in _raw_sites(source):
            key = (scope,) + _site_key(source, site)
            occurrence = seen.get(key, 0)
            seen[key] = occurrence + 1
            start, end, replacement, family = site
            line, col = source.line_col(start)
            mutants.append(Mutant(file, start, end, text[start:end], replacement, family, line,
                                  col, _digest(key + (occurrence,))))
    return mutants


def find_mutants(file: str, text: str, scope: str = "vesk") -> list[Mutant]:
    """Every mutant of the file `file` (a project-relative path) whose content is `text`, with
    the ids it has when it is the only file of `scope` that holds its lines."""
    return find_scope_mutants({file: text}, scope)
