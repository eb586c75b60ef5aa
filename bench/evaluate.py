"""ns per evaluation through the C++ API, against the bare cost of running the same gates forward and backward.

The bars: for 3 qubits and 4 gates an evaluation costs at most 3 times the bare application; a circuit that leaves
k qubits idle has k! tied output labellings, which share one backward pass, so that 5 qubits with 3 idle and 8 qubits
with 5 idle cost at most 6 times the bare application.
"""

from tandrel import Gate, Instr
from tandrel import _probe


def circuit(gates):
    return [Instr(Gate.from_name(name), list(q)) for name, *q in gates]


WORKLOADS = [
    (3, circuit([("h", 0), ("cx", 0, 1), ("t", 1), ("cx", 1, 2)])),
    (3, circuit([("h", 0), ("cx", 0, 1), ("t", 1), ("cx", 1, 2), ("h", 2), ("tdg", 0), ("cx", 2, 0), ("t", 2)])),
    (5, circuit([("h", 0), ("cx", 0, 1), ("t", 2), ("cx", 2, 3), ("h", 4), ("cx", 4, 1)])),
    (5, circuit([("h", 0), ("cx", 0, 1), ("t", 1), ("cx", 1, 0)])),  # 3 idle
    (8, circuit([("h", 0), ("cx", 0, 1), ("t", 2), ("cx", 1, 2)])),  # 5 idle
]


def main():
    for n, c in WORKLOADS:
        r = _probe.bench_evaluate(n, c, 200_000 if n < 8 else 5_000)
        idle = n - len({q for i in c for q in i.qargs})
        print(
            f"{n} qubits, {len(c)} gates, {idle} idle: evaluate {r['evaluate']:9.1f} ns   "
            f"bare forward+backward {r['bare']:7.1f} ns   ratio {r['evaluate'] / r['bare']:.2f}"
        )


if __name__ == "__main__":
    main()
