"""Benchmark circuits for the optimiser, built here from their textbook constructions over h, cx, t, tdg and x.

Every Toffoli is written in its standard Clifford+T form (2 h, 6 cx, 7 t/tdg); nothing is pre-optimised, so
the decompositions leave the cancellations and T merges a rule set should find.

    mct_vchain_k    a Toffoli with k controls over k - 2 clean ancillas: compute a chain of Toffolis into the
                    ancillas, hit the target, uncompute (2k - 3 Toffolis)
    mct_barenco_k   the same gate over k - 2 dirty ancillas, by Barenco et al.'s Lemma 7.2 (4(k - 2) Toffolis)
    adder_n         Cuccaro's ripple-carry adder of two n-bit numbers (MAJ and UMA blocks, carry out)
    gf4_mult        multiplication in GF(2^2) (x^2 + x + 1) of two 2-bit numbers into a third register
"""


def toffoli(c0, c1, t):
    """The 15-gate Clifford+T Toffoli on controls c0, c1 and target t."""
    return [
        ("h", [t]), ("cx", [c1, t]), ("tdg", [t]), ("cx", [c0, t]), ("t", [t]), ("cx", [c1, t]), ("tdg", [t]),
        ("cx", [c0, t]), ("t", [c1]), ("t", [t]), ("h", [t]), ("cx", [c0, c1]), ("t", [c0]), ("tdg", [c1]),
        ("cx", [c0, c1]),
    ]


def mct_vchain(k):
    """k controls 0..k-1, ancillas k..2k-3, target 2k-2."""
    ctrls, anc, t = list(range(k)), list(range(k, 2 * k - 2)), 2 * k - 2
    compute = [toffoli(ctrls[0], ctrls[1], anc[0])]
    for i in range(2, k - 1):
        compute.append(toffoli(ctrls[i], anc[i - 2], anc[i - 1]))
    middle = toffoli(ctrls[k - 1], anc[k - 3], t)
    gates = [g for tof in compute for g in tof] + middle + [g for tof in reversed(compute) for g in tof]
    return 2 * k - 1, gates


def mct_barenco(k):
    """k controls 0..k-1, dirty ancillas k..2k-3, target 2k-2."""
    ctrls, anc, t = list(range(k)), list(range(k, 2 * k - 2)), 2 * k - 2

    def tof(i):  # control i (2 <= i <= k-1) and ancilla i-2 onto the next link of the chain
        return toffoli(ctrls[i], anc[i - 2], t if i == k - 1 else anc[i - 1])

    base = toffoli(ctrls[0], ctrls[1], anc[0])
    down = list(range(k - 1, 1, -1))
    seq = [tof(i) for i in down] + [base] + [tof(i) for i in reversed(down)]
    inner = down[1:]
    seq += [tof(i) for i in inner] + [base] + [tof(i) for i in reversed(inner)]
    return 2 * k - 1, [g for block in seq for g in block]


def adder(n):
    """Cuccaro et al.'s ripple-carry adder: qubit 0 the carry in, then b_i, a_i pairs, the carry out last; b
    becomes a + b."""
    c0 = 0
    b = [1 + 2 * i for i in range(n)]
    a = [2 + 2 * i for i in range(n)]
    z = 2 * n + 1

    def maj(x, y, w):
        return [("cx", [w, y]), ("cx", [w, x])] + toffoli(x, y, w)

    def uma(x, y, w):
        return toffoli(x, y, w) + [("cx", [w, x]), ("cx", [x, y])]

    gates = maj(c0, b[0], a[0])
    for i in range(1, n):
        gates += maj(a[i - 1], b[i], a[i])
    gates.append(("cx", [a[n - 1], z]))
    for i in range(n - 1, 0, -1):
        gates += uma(a[i - 1], b[i], a[i])
    gates += uma(c0, b[0], a[0])
    return 2 * n + 2, gates


def gf4_mult():
    """a (qubits 0, 1) times b (2, 3) in GF(4) modulo x^2 + x + 1, added into c (4, 5):
    c0 ^= a0 b0 + a1 b1, c1 ^= a0 b1 + a1 b0 + a1 b1."""
    gates = []
    for x, y, t in [(0, 2, 4), (1, 3, 4), (0, 3, 5), (1, 2, 5), (1, 3, 5)]:
        gates += toffoli(x, y, t)
    return 6, gates


CIRCUITS = {
    "mct_vchain_3": lambda: mct_vchain(3),
    "mct_vchain_4": lambda: mct_vchain(4),
    "mct_vchain_5": lambda: mct_vchain(5),
    "mct_barenco_3": lambda: mct_barenco(3),
    "mct_barenco_4": lambda: mct_barenco(4),
    "mct_barenco_5": lambda: mct_barenco(5),
    "adder_3": lambda: adder(3),
    "gf4_mult": gf4_mult,
}


def instrs(gates):
    """The gates as a list of tandrel.Instr."""
    from tandrel import Gate, Instr

    return [Instr(Gate.from_name(name), qubits) for name, qubits in gates]
