"""Forward of one identity filter on a 1,000,000-value list against
array.array('d', x).tolist(), a C-speed copy of the list both ways.
One run each; prints times and the ratio.

Goal: within 3x.
"""

import array
import random
import time

import vorn
from plain_filters import Identity

N = 1_000_000


def main():
    rng = random.Random(1)
    x = [rng.random() for _ in range(N)]

    g = vorn.Graph()
    g.node("identity", Identity())
    g.fit([0.0])

    start = time.perf_counter()
    out = g.forward(x)
    t_vorn = time.perf_counter() - start

    start = time.perf_counter()
    copy = array.array("d", x).tolist()
    t_array = time.perf_counter() - start

    assert out == x and copy == x
    print(f"identity forward of {N:,} floats")
    print(f"  vorn forward              {t_vorn * 1e3:9.2f} ms")
    print(f"  array.array('d').tolist() {t_array * 1e3:9.2f} ms")
    print(f"  vorn / array              {t_vorn / t_array:9.2f}x   (goal <= 3)")


if __name__ == "__main__":
    main()
