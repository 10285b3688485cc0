"""What the seed writers fuzz/*_seeds.py share: where a target's corpus lives,
the line that cuts one input into parts, and the writer of the files."""

import os

HERE = os.path.dirname(os.path.abspath(__file__))

# The separator the targets that read several parts cut their input at.
CUT = b"\n--8<--\n"


def write_seeds(target, seeds):
    """Writes each of `seeds` (file name to bytes) into fuzz/seeds/<target>/."""
    out = os.path.join(HERE, "seeds", target)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
