"""Small circuit factories for the tests: circuits written as text, one word per instruction."""

from tandrel import Circ, Gate, IdentityCirc, Instr


def parse(text):
    """'h0 cx01 swap12' -> instructions (the gate's name, then one digit per qubit)."""
    out = []
    for word in text.split():
        name = word.rstrip("0123456789")
        out.append(Instr(Gate.from_name(name), [int(q) for q in word[len(name):]]))
    return out


def C(text, perm=None):
    return Circ(parse(text), perm)


def ident(text, perm=None):
    return IdentityCirc(C(text, perm))
