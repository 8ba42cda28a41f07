#!/usr/bin/env python3
"""The median of each figure over a benchmark's runs, beside its target and
the verdict of the median: search_bench.sh's summary.

    bench_medians.py OUT RUNS KIND=TITLE...

reads OUT/KIND-1.txt .. OUT/KIND-RUNS.txt for each KIND, the figure lines
kavro-search-run-bench and kavro-load print ("LABEL VALUE target TARGET[:
VERDICT]  BESIDE")."""
import re, statistics, sys
out, runs = sys.argv[1], int(sys.argv[2])
# The figure files: KIND=TITLE, read as OUT/KIND-<run>.txt.
sources = [a.partition("=") for a in sys.argv[3:]]
# A figure line: its label, its value (a number, with " ms" or "x" after it,
# or n/a), "target", the target with its verdict after a colon ("< 5 ms:
# met"), then what stands beside it (the references' figures).
line = re.compile(r'^(?P<label>.*?\S)\s+(?P<value>-?[0-9][0-9.]*|n/a)(?P<unit> ms|x| MB)?\s+target (?P<rest>.*)$')
number = re.compile(r'-?[0-9]+(?:\.[0-9]+)?')
goal_form = re.compile(r'^(?P<op><=|>=|<|>)\s*(?P<bound>[0-9.]+)')

def median_or_none(values):
    got = [v for v in values if v is not None]
    return statistics.median(got) if got else None

def verdict_of(goal, median, verdicts):
    # A run that couldn't be judged (no hits, REQs refused) leaves the median unjudged.
    unjudged = sorted({v for v in verdicts if v.startswith("n/a")})
    if unjudged:
        return "; ".join(unjudged)
    m = goal_form.match(goal)
    if not m or median is None:
        return "-"
    bound = float(m["bound"])
    held = {"<": median < bound, "<=": median <= bound, ">": median > bound, ">=": median >= bound}[m["op"]]
    return "met" if held else "missed"

def beside_median(texts):
    # The references beside a figure, each number the median over the runs
    # (when every run printed the same shape of text).
    shapes = {number.sub("#", t) for t in texts}
    if len(shapes) != 1:
        return texts[0]
    columns = list(zip(*(number.findall(t) for t in texts)))
    parts = number.split(texts[0])
    shown = parts[0]
    for values, after in zip(columns, parts[1:]):
        decimals = max(len(v.partition(".")[2]) for v in values)
        shown += f"{statistics.median(float(v) for v in values):.{decimals}f}" + after
    return shown

for kind, _, title in sources:
    figures = {}
    order = []
    for r in range(1, runs + 1):
        for text in open(f"{out}/{kind}-{r}.txt"):
            m = line.match(text.rstrip("\n"))
            if not m:
                continue
            label = m["label"]
            if label not in figures:
                figures[label] = {"values": [], "unit": m["unit"] or "", "goals": [], "verdicts": [], "beside": []}
                order.append(label)
            f = figures[label]
            f["values"].append(None if m["value"] == "n/a" else float(m["value"]))
            # kavro-load's columns of floors it has none of here.
            rest = re.sub(r"\s*null -\s+floor-relay -\s*$", "", m["rest"].strip())
            target, _, beside = rest.partition("  ")
            goal, _, verdict = target.partition(":")
            f["goals"].append(goal.strip())
            f["verdicts"].append(verdict.strip())
            f["beside"].append(beside.strip())
    print(f"-- {title}: median of {runs} run(s), target, verdict of the median, beside it (medians)")
    for label in order:
        f = figures[label]
        median = median_or_none(f["values"])
        decimals = 2 if f["unit"] == "x" else 3
        shown = "n/a" if median is None else f"{median:.{decimals}f}{f['unit']}"
        goal = f["goals"][0]
        if goal in ("", "-"):
            judged = ""
        else:
            judged = f"target {goal}: {verdict_of(goal, median, f['verdicts'])}"
        runs_shown = ", ".join("n/a" if v is None else f"{v:g}" for v in f["values"])
        print(f"{label:<78} {shown:>12}   {judged:<34} {beside_median(f['beside'])}  (runs: {runs_shown})")
