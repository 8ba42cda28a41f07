"""Stems every all-ASCII-letter word of a word list, lower-cased, with the
Snowball English stemmer of python3-snowballstemmer: "word stem" lines."""
import re
import sys

import snowballstemmer

stemmer = snowballstemmer.stemmer("english")
with open(sys.argv[1], encoding="utf-8") as f:
    for line in f:
        word = line.strip()
        if re.fullmatch(r"[A-Za-z]{1,39}", word):
            print(word, stemmer.stemWord(word.lower()))
