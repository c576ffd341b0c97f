"""Peak memory of parallel branches over one large input: a graph of N
stateless roots, each returning a small value, run forward on one flat input
of the given size. Every root is a branch of one parallel step. Each
configuration runs in a fresh child process, which reports its peak resident
memory over the forward call alone (the peak is reset after fit) and over its
whole life.

Prints the peaks of 32 branches against one branch over the same input.
Goal: 32 branches at most 2x the memory of one.

With glibc, a freed block below its dynamic mmap threshold (which grows up to
32 MiB) stays in the arena of the thread that freed it, and every branch thread
may have an arena of its own: inputs of a few MB leave one converted list's
worth of freed memory per branch thread resident. Run with MALLOC_ARENA_MAX=2
to see the peak without that retention.

    python bench/branch_memory.py [--mb 16] [--branches 32]
"""

import argparse
import subprocess
import sys
import textwrap

CHILD = textwrap.dedent(
    """
    import sys
    import vorn

    def kib(field):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    class Small:
        _kind = "stateless"
        def fit(self, x, y):
            return None
        def forward(self, x, state):
            return [float(len(x))]

    mb, branches = int(sys.argv[1]), int(sys.argv[2])
    x = [float(i) for i in range(mb * 1024 * 1024 // 8)]
    g = vorn.Graph()
    for _ in range(branches):
        g.node(Small())
    g.fit([1.0])
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak to the current size
    before = kib("VmRSS")
    out = g.forward(x)
    assert out == [float(len(x))], out
    print(before, kib("VmHWM"))
    """
)


def measure(mb, branches):
    done = subprocess.run([sys.executable, "-c", CHILD, str(mb), str(branches)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        sys.exit(f"child failed ({branches} branches): {done.stderr}")
    before, peak = (int(v) for v in done.stdout.split())
    return before / 1024, peak / 1024


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mb", type=int, default=16)
    parser.add_argument("--branches", type=int, default=32)
    args = parser.parse_args()
    one_before, one_peak = measure(args.mb, 1)
    many_before, many_peak = measure(args.mb, args.branches)
    print(f"input {args.mb} MB ({args.mb * 1024 * 1024 // 8} floats), peak RSS during forward:")
    print(f"  1 branch      {one_peak:8.0f} MB   (+{one_peak - one_before:.0f} MB over the RSS before forward)")
    print(f"  {args.branches:2d} branches   {many_peak:8.0f} MB   (+{many_peak - many_before:.0f} MB)")
    print(f"  ratio {many_peak / one_peak:.2f}x (goal at most 2x); growth ratio "
          f"{(many_peak - many_before) / max(one_peak - one_before, 1):.2f}x")


if __name__ == "__main__":
    main()
