#!/usr/bin/env python3
"""The log merge policy over segment sizes alone: a segment of --docs
documents committed --commits times, the merges each commit leads to run to
their end before the next commit, as they do at one commit a second.
Prints the write amplification: documents written (each once at its flush,
then once more by every merge it goes through) over documents flushed.

  merge_policy_sim.py --commits 600 --docs 100 [policy settings]
"""
import argparse
import math


def levels(sizes, p):
    """The proposals of the policy for segments of `sizes` live documents, no deletes."""
    kept = sorted((s for s in sizes if s <= p.max_docs_before_merge), reverse=True)
    out, current, level = [], float("inf"), []
    for s in kept:
        size = math.log2(max(p.min_layer_size, s))
        if size < current - p.level_log_size:
            if len(level) >= p.min_num_segments:
                out.append(level)
            current, level = size, []
        level.append(s)
    if len(level) >= p.min_num_segments:
        out.append(level)
    return out


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--commits", type=int, required=True)
    a.add_argument("--docs", type=int, required=True)
    a.add_argument("--min-num-segments", dest="min_num_segments", type=int, default=8)
    a.add_argument("--max-docs-before-merge", dest="max_docs_before_merge", type=int, default=10_000_000)
    a.add_argument("--min-layer-size", dest="min_layer_size", type=int, default=10_000)
    a.add_argument("--level-log-size", dest="level_log_size", type=float, default=0.75)
    p = a.parse_args()
    segments, flushed, written, merges = [], 0, 0, 0
    for _ in range(p.commits):
        segments.append(p.docs)
        flushed += p.docs
        written += p.docs
        while proposals := levels(segments, p):
            for level in proposals:
                for s in level:
                    segments.remove(s)
                segments.append(sum(level))
                written += sum(level)
                merges += 1
    print(f"amplification {written / flushed:.4f} merges {merges} segments {len(segments)}")


if __name__ == "__main__":
    main()
