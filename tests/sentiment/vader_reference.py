#!/usr/bin/env python3
"""Reference answers for tests/analysis/sentiment_test.cpp, from VADER 3.3.2's own
implementation (vaderSentiment.py beside the lexicons, run here as an oracle
and never copied) and from this Python's own Unicode case data.

  vader_reference.py corpus VADER_DIR CHANGES SEED COUNT
      COUNT seeded texts, one a line: the text's UTF-8 as hex, TAB, its compound
      score as the reference gives it (repr, so it reads back to the same double).
  vader_reference.py case-probes CHANGES
      For every code point whose case behaviour is not the plain default, one
      line: code point TAB its lower-case form TAB four probe bits (see below);
      a code point listed in CHANGES comes as code point TAB "skip".

CHANGES is tests/sentiment/unicode_14_16_case_changes.txt: the code points whose
case properties differ between Unicode 14.0.0 (this Python's) and 16.0.0 (the
scorer's). Texts holding one are left out of the corpus.
"""

import importlib.util
import math
import os
import random
import sys
import types
import unicodedata

PYTHON_UNICODE = "14.0.0"

# The scorer's white space: Unicode White_Space plus U+001C to U+001F.
WHITE_SPACE = set(range(0x09, 0x0E)) | set(range(0x1C, 0x21)) | {0x85, 0xA0, 0x1680} | \
    set(range(0x2000, 0x200B)) | {0x2028, 0x2029, 0x202F, 0x205F, 0x3000}


def fail(message):
    print(f"vader_reference: {message}", file=sys.stderr)
    sys.exit(2)


def check_python():
    if unicodedata.unidata_version != PYTHON_UNICODE:
        fail(f"this Python has Unicode {unicodedata.unidata_version}; the list of changed code points "
             f"is made for {PYTHON_UNICODE} (regenerate it with scripts/gen_case_tables.sh)")
    spaces = {cp for cp in range(0x110000) if chr(cp).isspace()}
    if spaces != WHITE_SPACE:
        fail(f"this Python's white space differs from the scorer's: {sorted(spaces ^ WHITE_SPACE)}")


def changed_code_points(path):
    out = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            first, last = line.split("\t")[:2]
            out.update(range(int(first, 16), int(last, 16) + 1))
    return out


def part_sum(values):
    """Sum with the scorer's rule: plain addition up to and including the first
    float, Neumaier compensation after it (what Python 3.12's sum does; 3.11's
    adds floats plainly throughout)."""
    s = 0.0
    c = 0.0
    compensate = False
    for x in values:
        if not compensate:
            s = s + x
            compensate = isinstance(x, float)
            continue
        x = float(x)
        u = s + x
        if abs(x) > abs(s):
            c += (x - u) + s
        else:
            c += (s - u) + x
        s = u
    if c != 0.0 and math.isfinite(c):
        s = s + c
    return s


def load_vader(vader_dir):
    # Imported only by the file's demo, never for scoring.
    for name in ("nltk", "requests"):
        sys.modules.setdefault(name, types.ModuleType(name))
    path = os.path.join(vader_dir, "vaderSentiment.py")
    if not os.path.isfile(path):
        fail(f"{path} is missing")
    spec = importlib.util.spec_from_file_location("vaderSentiment", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.sum = part_sum  # the module's global lookup finds this before the builtin
    return module


# ---------------------------------------------------------------------------
# The corpus

COMMON = ["good", "bad", "great", "love", "hate", "happy", "sad", "nice", "awful", "no", "not", "kind", "of",
          "least", "at", "very", "but", "never", "so", "this", "without", "doubt", "or", "nor", "the", "shit",
          "bomb", "ass", "bad ass", "death", "die", "for", "heart", "beating", "yeah", "right", "lol", "d:",
          "fav", "wp", "ok", "n't", "isn't", "aint", "uh-uh"]
FILLERS = ["the", "a", "it", "is", "was", "food", "cat", "movie", "and", "to", "i", "you", "we", "today", "that",
           "42", "x", "of", "in", "bus", "stop", "kiss"]
NON_ASCII = ["ΟΔΟΣ", "Σ", "ΣΑΣ", "σοφΣ", "ΑΣ'Σ", "Σ̈", "İstanbul", "İYİ", "straße", "STRASSE", "ǅemal", "ǈ",
             "Ǳ", "ПРИВЕТ", "привет", "ÉNORME", "café", "ＧＯＯＤ", "ⅷ", "Ⓐ", "ʰ", "ꭜ", "Ａ", "ΐ", "ﬃ",
             "Ⅻ", "𐐀𐐨", "ÀÉÎ", "ǰ", "ᾈ", "ῼ", "K", "Ω", "Å", "ⓐⓑ", "ᲀ", "Ꞵ", "good\u0301", "GOOD\u200d"]
PREFIXES = ["(", "\"", "'", "...", "*", "#", "@", "-", "[", "¡", "«"]
SUFFIXES = [",", ".", "!", "?", "!!", "?!", ")", "...", ":", ";", "!!!", "'s", "»", "…"]
MARKS = ["!", "!!", "!!!", "!!!!!", "?", "??", "???", "????", "?!?", "!?", ":)", ":(", ":-)", ":D", "<3", "xD"]
SEPARATORS = [" "] * 12 + ["  ", "\t", "\n", " \u00a0", "\u3000", "\u2028", "\x1c", "\r\n", "\u2009", "\x85"]


def recase(rng, word):
    r = rng.random()
    if r < 0.68:
        return word
    if r < 0.84:
        return word.upper()
    if r < 0.94:
        return word.title()
    return "".join(ch.upper() if rng.random() < 0.5 else ch for ch in word)


class Corpus:
    def __init__(self, module, analyzer, seed):
        self.rng = random.Random(seed)
        self.lexicon = sorted(analyzer.lexicon)
        self.positive = sorted(w for w, v in analyzer.lexicon.items() if v > 0 and " " not in w)
        self.negative = sorted(w for w, v in analyzer.lexicon.items() if v < 0 and " " not in w)
        self.boosters = sorted(module.BOOSTER_DICT)
        self.negations = list(module.NEGATE)
        self.specials = sorted(module.SPECIAL_CASES)
        self.emoji = sorted(k for k in analyzer.emojis if len(k) == 1)
        self.emoji_sequences = sorted(k for k in analyzer.emojis if len(k) > 1)

    def token(self):
        rng = self.rng
        r = rng.random()
        if r < 0.20:
            word = rng.choice(self.lexicon)
        elif r < 0.30:
            word = rng.choice(self.positive if rng.random() < 0.5 else self.negative)
        elif r < 0.48:
            word = rng.choice(COMMON)
        elif r < 0.57:
            word = rng.choice(self.boosters)
        elif r < 0.64:
            word = rng.choice(self.negations)
        elif r < 0.68:
            word = rng.choice(self.specials)
        elif r < 0.76:
            word = rng.choice(FILLERS)
        elif r < 0.82:
            return rng.choice(self.emoji), True
        elif r < 0.84:
            return rng.choice(self.emoji_sequences), True
        elif r < 0.87:
            word = rng.choice(NON_ASCII)
        elif r < 0.90:
            word = "but"
        elif r < 0.92:
            word = rng.choice(["least", "at least", "very least", "kind of", "sort of", "never so", "never this",
                               "without doubt", "without a doubt", "no or", "not nor"])
        else:
            return rng.choice(MARKS), False
        word = recase(rng, word)
        if rng.random() < 0.15:
            word = rng.choice(PREFIXES) + word
        if rng.random() < 0.2:
            word = word + rng.choice(SUFFIXES)
        return word, False

    def text(self):
        rng = self.rng
        n = rng.choice([1, 1, 2, 2, 3, 3, 4, 5, 6, 7, 8, 10, 12, 15, 20, 25])
        if rng.random() < 0.1:
            # Few distinct words around a "but": equal valences on both sides.
            pool = [rng.choice(self.positive), rng.choice(self.negative), rng.choice(FILLERS)]
            words = [rng.choice(pool) for _ in range(n)]
            words.insert(rng.randrange(len(words) + 1), rng.choice(["but", "BUT", "But"]))
            return " ".join(words)
        out = rng.choice(["", "", "", "", " ", "\t", "\n"])
        for i in range(n):
            word, emoji = self.token()
            if i > 0 and not (emoji and rng.random() < 0.35):
                out += rng.choice(SEPARATORS)
            out += word
        return out + rng.choice([""] * 6 + [" ", "\n", "!", "?", "??", "!!!", " 😀"])


def corpus(vader_dir, changes, seed, count):
    check_python()
    changed = changed_code_points(changes)
    module = load_vader(vader_dir)
    analyzer = module.SentimentIntensityAnalyzer()
    gen = Corpus(module, analyzer, seed)
    out = []
    while len(out) < count:
        text = gen.text()
        if any(ord(ch) in changed for ch in text):
            continue
        compound = analyzer.polarity_scores(text)["compound"]
        out.append(f"{text.encode('utf-8').hex()}\t{compound!r}")
    sys.stdout.write("\n".join(out) + "\n")


# ---------------------------------------------------------------------------
# Case probes: for a code point c, its lower-case form and four bits:
#   1: "A" c "Σ" lower-cases its sigma to final (c is case-ignorable or cased)
#   2: "AΣ" c lower-cases its sigma to final (c is case-ignorable or not cased)
#   3: "A" c is all caps (c is neither lower-case nor title-case)
#   4: c is all caps (c is upper-case and neither of those)
# The plain default, printed for no code point, is c itself and 0110.

def case_probes(changes):
    check_python()
    changed = changed_code_points(changes)
    out = []
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        if cp in changed:
            out.append(f"{cp:X}\tskip")
            continue
        c = chr(cp)
        lower = c.lower()
        bits = "".join("1" if b else "0" for b in (
            ("A" + c + "Σ").lower()[-1] == "ς",
            ("AΣ" + c).lower()[1] == "ς",
            ("A" + c).isupper(),
            c.isupper()))
        if lower != c or bits != "0110":
            out.append(f"{cp:X}\t{' '.join(f'{ord(x):X}' for x in lower)}\t{bits}")
    sys.stdout.write("\n".join(out) + "\n")


def main(argv):
    if len(argv) == 6 and argv[1] == "corpus":
        corpus(argv[2], argv[3], int(argv[4]), int(argv[5]))
    elif len(argv) == 3 and argv[1] == "case-probes":
        case_probes(argv[2])
    else:
        fail(__doc__.strip().splitlines()[0] + "; see the usage at the top of the file")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
