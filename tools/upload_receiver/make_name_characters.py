#!/usr/bin/env python3
"""Writes name_characters.inc: the code points above ASCII that a stored
name keeps as they are, from the Unicode Character Database of the Python
that runs this. Kept are the letters, marks and numbers (general categories
L, M and N); a code point not yet assigned counts as kept when kept ones
stand on both sides of it, so that the table stays short and a later
assignment in the middle of a script most likely keeps its meaning.

Run from this folder: python3 make_name_characters.py > name_characters.inc
"""
import sys
import unicodedata


def kept_runs():
    runs = []
    start = last = None
    for code_point in range(0x80, 0x110000):
        category = unicodedata.category(chr(code_point))
        if category[0] in "LMN":
            if start is None:
                start = code_point
            last = code_point
        elif category != "Cn" and start is not None:
            runs.append((start, last))
            start = None
    if start is not None:
        runs.append((start, last))
    return runs


def main():
    runs = kept_runs()
    out = sys.stdout
    out.write("// Made by make_name_characters.py from Unicode %s; do not edit.\n" % unicodedata.unidata_version)
    for at in range(0, len(runs), 4):
        out.write(" ".join("{0x%X, 0x%X}," % run for run in runs[at:at + 4]) + "\n")


main()
