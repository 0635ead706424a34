"""A small C++ tokenizer: just enough to find mutation sites without touching comments, string
and character literals or preprocessor lines.

It does not parse C++. It splits a source file into identifiers, numbers, literals and
punctuators with their byte offsets, which is all the mutation operators need: they look at a
token, its neighbours and the white space around it.
"""

from __future__ import annotations

import bisect
from dataclasses import dataclass

# Longest first, so that "<<=" is never read as "<" "<=".
_PUNCTUATORS = sorted(
    [
        "<<=", ">>=", "...", "->*", "<=>",
        "::", "->", "++", "--", "<<", ">>", "<=", ">=", "==", "!=", "&&", "||",
        "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", ".*", "##",
        "{", "}", "[", "]", "(", ")", "<", ">", ";", ":", ",", ".", "?",
        "+", "-", "*", "/", "%", "^", "&", "|", "~", "!", "=", "#",
    ],
    key=len,
    reverse=True,
)

_STRING_PREFIXES = {"u8", "u", "U", "L"}
_RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}


@dataclass(frozen=True)
class Token:
    kind: str  # "ident", "number", "string", "char" or "punct"
    text: str
    start: int  # offset of the first character in the source
    end: int  # offset just past the last character


class Source:
    """A file's text and its tokens, with line and column lookup."""

    def __init__(self, text: str):
        self.text = text
        self.tokens = tokenize(text)
        self._line_starts = [0] + [i + 1 for i, c in enumerate(text) if c == "\n"]

    def line_col(self, offset: int) -> tuple[int, int]:
        """1-based line and column of `offset`."""
        line = bisect.bisect_right(self._line_starts, offset)
        return line, offset - self._line_starts[line - 1] + 1

    def line_text(self, line: int) -> str:
        start = self._line_starts[line - 1]
        end = self.text.find("\n", start)
        return self.text[start : end if end >= 0 else len(self.text)]


def _is_ident_start(c: str) -> bool:
    return c.isalpha() or c == "_"


def _is_ident_char(c: str) -> bool:
    return c.isalnum() or c == "_"


def _skip_quoted(text: str, i: int, quote: str) -> int:
    """Offset just past the literal whose opening quote is at `i`."""
    i += 1
    while i < len(text):
        c = text[i]
        if c == "\\":
            i += 2
            continue
        if c == quote:
            return i + 1
        if c == "\n":
            raise ValueError(f"unterminated {quote} literal at offset {i}")
        i += 1
    raise ValueError("unterminated literal at end of file")


def _skip_raw_string(text: str, i: int) -> int:
    """Offset just past the raw string whose opening quote is at `i`: R"delim( ... )delim"."""
    open_paren = text.index("(", i)
    delimiter = text[i + 1 : open_paren]
    closing = ")" + delimiter + '"'
    end = text.find(closing, open_paren + 1)
    if end < 0:
        raise ValueError(f"unterminated raw string at offset {i}")
    return end + len(closing)


def _skip_number(text: str, i: int) -> int:
    """Offset just past the preprocessing number starting at `i` (digit separators included)."""
    j = i + 1
    while j < len(text):
        c = text[j]
        if _is_ident_char(c) or c == ".":
            j += 1
        elif c == "'" and j + 1 < len(text) and _is_ident_char(text[j + 1]):
            j += 1
        elif c in "+-" and text[j - 1] in "eEpP" and not text[i : j].lower().startswith("0x"):
            j += 1
        else:
            break
    return j


def tokenize(text: str) -> list[Token]:
    """The tokens of `text`, without comments, white space and preprocessor lines."""
    tokens: list[Token] = []
    i = 0
    at_line_start = True
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            at_line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and i + 1 < n and text[i + 1] == "\n":
            i += 2
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            if end < 0:
                raise ValueError(f"unterminated comment at offset {i}")
            i = end + 2
            continue
        if c == "#" and at_line_start:
            # A directive runs to the end of its last continued line.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    i += 2
                else:
                    i += 1
            continue
        at_line_start = False
        start = i
        if _is_ident_start(c):
            while i < n and _is_ident_char(text[i]):
                i += 1
            word = text[start:i]
            if i < n and text[i] == '"' and word in _RAW_PREFIXES:
                i = _skip_raw_string(text, i)
                tokens.append(Token("string", text[start:i], start, i))
            elif i < n and text[i] in "\"'" and word in _STRING_PREFIXES:
                quote = text[i]
                i = _skip_quoted(text, i, quote)
                tokens.append(Token("string" if quote == '"' else "char", text[start:i], start, i))
            else:
                tokens.append(Token("ident", word, start, i))
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            i = _skip_number(text, i)
            tokens.append(Token("number", text[start:i], start, i))
            continue
        if c in "\"'":
            i = _skip_quoted(text, i, c)
            tokens.append(Token("string" if c == '"' else "char", text[start:i], start, i))
            continue
        for punct in _PUNCTUATORS:
            if text.startswith(punct, i):
                i += len(punct)
                tokens.append(Token("punct", punct, start, i))
                break
        else:
            raise ValueError(f"unexpected character {c!r} at offset {i}")
    return tokens
