"""The reference side of the key-exchange tests: python-spake2 and hashlib, driven from argv.

Every command prints one line of space-separated lowercase hex values. Run it with Debian's
/usr/bin/python3, which is the interpreter that sees the python3-spake2 package.

  params                               M and N points
  b <password> <id_a> <id_b> <msg_a>   B's message and the key B derives from A's message
  a-start <password> <id_a> <id_b>     A's message and A's saved state
  a-finish <state> <msg_b>             the key A derives from B's message
  hmac <key> <data>                    HMAC-SHA256
  pbkdf2 <password> <salt> <rounds>    PBKDF2-HMAC-SHA256, 32 bytes
  sha256 <data>                        SHA-256

Texts are given as hex so that any byte can pass through argv.
"""

import hashlib
import hmac
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519


def h(arg):
    return bytes.fromhex(arg)


def main(argv):
    cmd, args = argv[0], argv[1:]
    if cmd == "params":
        out = [ParamsEd25519.M.to_bytes(), ParamsEd25519.N.to_bytes()]
    elif cmd == "b":
        b = SPAKE2_B(h(args[0]), idA=h(args[1]), idB=h(args[2]))
        msg = b.start()
        out = [msg, b.finish(h(args[3]))]
    elif cmd == "a-start":
        a = SPAKE2_A(h(args[0]), idA=h(args[1]), idB=h(args[2]))
        msg = a.start()
        out = [msg, a.serialize()]
    elif cmd == "a-finish":
        a = SPAKE2_A.from_serialized(h(args[0]))
        out = [a.finish(h(args[1]))]
    elif cmd == "hmac":
        out = [hmac.new(h(args[0]), h(args[1]), hashlib.sha256).digest()]
    elif cmd == "pbkdf2":
        out = [hashlib.pbkdf2_hmac("sha256", h(args[0]), h(args[1]), int(args[2]), 32)]
    elif cmd == "sha256":
        out = [hashlib.sha256(h(args[0])).digest()]
    else:
        raise SystemExit("unknown command " + cmd)
    print(" ".join(v.hex() for v in out))


if __name__ == "__main__":
    main(sys.argv[1:])
