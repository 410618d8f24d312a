#!/usr/bin/env python3
# Prints the rows of the simple case folding table in src/base/text_fold.cpp
# from the Unicode data of the Python that runs it. Simple folding (status C
# and S of CaseFolding.txt) is the full folding where that is one code point,
# else the lower-case mapping where that is one code point, else nothing.
# Rows are runs (lo, hi, delta, stride): lo, lo+stride, ..., hi map to +delta.
import sys, unicodedata
def fold(c):
    ch = chr(c)
    f = ch.casefold()
    if len(f) == 1: return ord(f)
    l = ch.lower()
    if len(l) == 1: return ord(l)
    return c
pairs = []
for c in range(0x110000):
    if 0xD800 <= c <= 0xDFFF: continue
    f = fold(c)
    if f != c: pairs.append((c, f))
# ranges: (lo, hi, delta, stride)
runs = []
i = 0
while i < len(pairs):
    lo, f = pairs[i]; d = f - lo
    # try stride 1
    j = i
    while j + 1 < len(pairs) and pairs[j+1][0] == pairs[j][0] + 1 and pairs[j+1][1] - pairs[j+1][0] == d: j += 1
    k = i
    while k + 1 < len(pairs) and pairs[k+1][0] == pairs[k][0] + 2 and pairs[k+1][1] - pairs[k+1][0] == d: k += 1
    if k > j:
        runs.append((lo, pairs[k][0], d, 2)); i = k + 1
    else:
        runs.append((lo, pairs[j][0], d, 1)); i = j + 1
print(len(pairs), len(runs), file=sys.stderr)
for r in runs: print("    {0x%04X, 0x%04X, %d, %d}," % r)
