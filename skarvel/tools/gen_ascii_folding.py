#!/usr/bin/env python3
"""Writes skarvel/src/tokenizer/ascii_folding_table.inc, the ASCII folding table.

Usage: python3 skarvel/tools/gen_ascii_folding.py [output]

The table maps a fixed set of non-ASCII code points to short ASCII strings. Most
values are the ASCII characters of the code point's compatibility decomposition
(NFKD) in order; the others, for letters with no decomposition (strokes, small
capitals, dingbat digits...), are listed below by hand and take precedence over the
decomposition. Decompositions are frozen by Unicode's normalization stability policy,
so the Unicode version of the running Python does not change the result for these
keys; the script only requires that it knows every key.
"""

import os
import sys
import unicodedata

# Every code point that has a folding.
KEYS = """
00AB 00B2-00B3 00B9 00BB 00C0-00D6 00D8-00F6 00F8-0183 0186-018C 018E-0193
0195-019A 019C-01A1 01A4-01A5 01AB-01B0 01B2-01B6 01BF 01C4-01ED 01F0-0240
0243-0250 0253-0262 0265-0266 0268 026A-026D 026F-0276 027C-0282 0284 0287-0289
028B-0291 0297 0299-02A0 02A3 02A5-02A6 02A8 02AA-02AB 02AE-02AF 1D00-1D10
1D14-1D1C 1D20-1D22 1D62-1D65 1D6B-1D77 1D79-1D7E 1D80-1D8A 1D8C-1D8F 1D91-1D97
1D99 1E00-1E9E 1EA0-1EFC 1EFE-1EFF 2010-2014 2018-201E 2032-2033 2035-2036
2038-203A 203C 2044-2049 204E-204F 2052-2053 2070-2071 2074-208E 2090-2094 2184
2460-24FF 275B-275E 2768-2793 2C60-2C6C 2C6E-2C6F 2C71-2C76 2C78 2C7A-2C7C
2E28-2E29 A728-A729 A730-A75B A75E-A763 A766-A768 A779-A786 A7FB-A7FF FB00-FB04
FB06 FF01-FF3F FF41-FF5B FF5D-FF5E
"""

# Values given by hand: value, then its keys.
EXPLICIT = [
    ('"', "00AB 00BB 201C-201E 2033 2036 275D-275E 276E-276F"),
    ("AE", "00C6 01E2 01FC 1D01"),
    ("D", "00D0 0110 0189-018B 1D05-1D06 A779"),
    ("O", "00D8 0186 019F 01FE 1D0F-1D10 A74A A74C"),
    ("TH", "00DE A766"),
    ("ss", "00DF"),
    ("ae", "00E6 01E3 01FD 1D02"),
    ("d", "00F0 0111 018C 0221 0256-0257 1D6D 1D81 1D91 A77A"),
    ("o", "00F8 01FF 0254 0275 1D16-1D17 1D97 2C7A A74B A74D"),
    ("th", "00FE 1D7A A767"),
    ("H", "0126 029C 2C67 2C75"),
    ("h", "0127 0265-0266 02AE-02AF 2C68 2C76"),
    ("i", "0131 0268 1D09 1D7C 1D96"),
    ("q", "0138 024B 02A0 A757 A759"),
    ("L", "0141 023D 029F 1D0C 2C60 2C62 A746 A748 A780"),
    ("l", "0142 019A 0234 026B-026D 1D85 2C61 A747 A749 A781"),
    ("N", "014A 019D 0220 0274 1D0E"),
    ("n", "014B 019E 0235 0272-0273 1D70 1D87"),
    ("OE", "0152 0276"),
    ("oe", "0153 1D14"),
    ("T", "0166 01AC 01AE 023E 1D1B A786"),
    ("t", "0167 01AB 01AD 0236 0287-0288 1D75 2C66"),
    ("b", "0180 0183 0253 1D6C 1D80"),
    ("B", "0181-0182 0243 0299 1D03"),
    ("C", "0187 023B 0297 1D04"),
    ("c", "0188 023C 0255 2184 A73E-A73F"),
    ("E", "018E 0190 0246 1D07 2C7B"),
    ("A", "018F 023A 1D00"),
    ("F", "0191 A730 A77B A7FB"),
    ("f", "0192 1D6E 1D82 1E9B A77C"),
    ("G", "0193 01E4-01E5 01E7 0262 029B A77D-A77E"),
    ("hv", "0195"),
    ("I", "0196-0197 026A 1D7B A7FE"),
    ("K", "0198 1D0B 2C69 A740 A742 A744"),
    ("k", "0199 029E 1D84 2C6A A741 A743 A745"),
    ("M", "019C 1D0D 2C6E A7FD A7FF"),
    ("P", "01A4 1D18 2C63 A750 A752 A754"),
    ("p", "01A5 1D71 1D7D 1D88 A751 A753 A755 A7FC"),
    ("V", "01B2 0245 1D20 1EFC A75E A768"),
    ("Y", "01B3 024E 028F 1EFE"),
    ("y", "01B4 024F 028E 1EFF"),
    ("Z", "01B5 021C 0224 1D22 2C6B A762"),
    ("z", "01B6 021D 0225 0240 0290-0291 1D76 1D8E 2C6C A763"),
    ("w", "01BF 028D 2C73"),
    ("e", "01DD 0247 0258 025B-025E 029A 1D08 1D92-1D94 2C78"),
    ("HV", "01F6"),
    ("W", "01F7 1D21 2C72"),
    ("OU", "0222 1D15"),
    ("ou", "0223"),
    ("j", "0237 0249 025F 0284 029D"),
    ("db", "0238"),
    ("qp", "0239"),
    ("s", "023F 0282 1D74 1D8A 1E9C-1E9D A784"),
    ("U", "0244 1D1C 1D7E"),
    ("J", "0248 1D0A"),
    ("Q", "024A A756 A758"),
    ("R", "024C 0280-0281 1D19-1D1A 2C64 A75A A782"),
    ("r", "024D 027C-027F 1D72-1D73 1D89 A75B A783"),
    ("a", "0250 0259-025A 1D8F 1D95 2094 2C65 2C6F"),
    ("g", "0260-0261 1D77 1D79 1D83 A77F"),
    ("m", "026F-0271 1D6F 1D86"),
    ("u", "0289 1D99"),
    ("v", "028B-028C 1D8C 2C71 2C74 A75F"),
    ("dz", "02A3 02A5"),
    ("ts", "02A6"),
    ("tc", "02A8"),
    ("ls", "02AA"),
    ("lz", "02AB"),
    ("ue", "1D6B"),
    ("x", "1D8D"),
    ("SS", "1E9E"),
    ("LL", "1EFA"),
    ("ll", "1EFB"),
    ("-", "2010-2014 207B 208B"),
    ("'", "2018-201B 2032 2035 2039-203A 275B-275C"),
    ("^", "2038"),
    ("/", "2044"),
    ("[", "2045 2772"),
    ("]", "2046 2773"),
    ("*", "204E"),
    (";", "204F"),
    ("%", "2052"),
    ("~", "2053"),
    ("11", "24EB"), ("12", "24EC"), ("13", "24ED"), ("14", "24EE"), ("15", "24EF"),
    ("16", "24F0"), ("17", "24F1"), ("18", "24F2"), ("19", "24F3"), ("20", "24F4"),
    ("1", "24F5 2776 2780 278A"),
    ("2", "24F6 2777 2781 278B"),
    ("3", "24F7 2778 2782 278C"),
    ("4", "24F8 2779 2783 278D"),
    ("5", "24F9 277A 2784 278E"),
    ("6", "24FA 277B 2785 278F"),
    ("7", "24FB 277C 2786 2790"),
    ("8", "24FC 277D 2787 2791"),
    ("9", "24FD 277E 2788 2792"),
    ("10", "24FE 277F 2789 2793"),
    ("0", "24FF"),
    ("(", "2768 276A"),
    (")", "2769 276B"),
    ("<", "276C 2770"),
    (">", "276D 2771"),
    ("{", "2774"),
    ("}", "2775"),
    ("((", "2E28"),
    ("))", "2E29"),
    ("TZ", "A728"), ("tz", "A729"),
    ("S", "A731 A785"),
    ("AA", "A732"), ("aa", "A733"), ("AO", "A734"), ("ao", "A735"),
    ("AU", "A736"), ("au", "A737"),
    ("AV", "A738 A73A"), ("av", "A739 A73B"),
    ("AY", "A73C"), ("ay", "A73D"),
    ("OO", "A74E"), ("oo", "A74F"),
    ("VY", "A760"), ("vy", "A761"),
]

# Sizes the table must have; a change in the data above that breaks them is a mistake.
EXPECTED_TOTAL = 1242
EXPECTED_BY_DECOMPOSITION = 786
EXPECTED_BY_LENGTH = {1: 1072, 2: 111, 3: 48, 4: 11}


def code_points(ranges):
    for item in ranges.split():
        lo, _, hi = item.partition("-")
        yield from range(int(lo, 16), int(hi or lo, 16) + 1)


def fail(message):
    sys.exit(f"gen_ascii_folding: {message}")


def build():
    keys = list(code_points(KEYS))
    if len(set(keys)) != len(keys):
        fail("a key is listed twice")
    key_set = set(keys)

    explicit = {}
    for value, ranges in EXPLICIT:
        for cp in code_points(ranges):
            if cp in explicit:
                fail(f"U+{cp:04X} has two hand-given values")
            if cp not in key_set:
                fail(f"U+{cp:04X} has a hand-given value but is not a key")
            explicit[cp] = value

    table = {}
    by_decomposition = 0
    for cp in keys:
        ch = chr(cp)
        if unicodedata.category(ch) == "Cn":
            fail(f"U+{cp:04X} is unassigned in Unicode {unicodedata.unidata_version}")
        if cp in explicit:
            table[cp] = explicit[cp]
            continue
        value = "".join(c for c in unicodedata.normalize("NFKD", ch) if ord(c) < 0x80)
        if not value:
            fail(f"U+{cp:04X} has no ASCII in its decomposition and no hand-given value")
        table[cp] = value
        by_decomposition += 1

    by_length = {}
    for value in table.values():
        if not 1 <= len(value) <= 4 or any(ord(c) >= 0x80 for c in value):
            fail(f"bad value {value!r}")
        by_length[len(value)] = by_length.get(len(value), 0) + 1

    if len(table) != EXPECTED_TOTAL:
        fail(f"{len(table)} entries, expected {EXPECTED_TOTAL}")
    if by_decomposition != EXPECTED_BY_DECOMPOSITION:
        fail(f"{by_decomposition} values from decomposition, expected {EXPECTED_BY_DECOMPOSITION}")
    if by_length != EXPECTED_BY_LENGTH:
        fail(f"value lengths {sorted(by_length.items())}, expected {sorted(EXPECTED_BY_LENGTH.items())}")
    return table


def c_chars(value):
    # Character lists rather than string literals: a four-character value fills its
    # array with no room for a terminating NUL.
    out = []
    for c in value:
        out.append("'\\" + c + "'" if c in "'\\" else "'" + c + "'")
    return "{" + ", ".join(out) + "}"


def main():
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "tokenizer", "ascii_folding_table.inc")
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(default)
    table = build()
    lines = [
        "// Generated by skarvel/tools/gen_ascii_folding.py; do not edit.",
        f"// {len(table)} entries, sorted by code point.",
    ]
    for cp in sorted(table):
        lines.append(f"{{0x{cp:04X}, {c_chars(table[cp])}}},")
    with open(output, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
