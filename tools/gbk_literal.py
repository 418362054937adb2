#!/usr/bin/env python3
"""Prints a UTF-8 text as a C string literal of its GBK bytes.

User texts are kept in the sources as GBK bytes; this turns the Chinese
into the escaped literal, e.g.  tools/gbk_literal.py 正常
"""
import sys

def literal(text: str) -> str:
    out, prev_escape = [], False
    for b in text.encode("gbk"):
        ch = chr(b)
        if b >= 0x80 or b < 0x20 or ch in '"\\':
            esc = {0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x22: '\\"', 0x5C: "\\\\"}.get(b)
            out.append(esc if esc else "\\x%02X" % b)
            prev_escape = esc is None
        else:
            # A hex escape would swallow a following hex digit.
            if prev_escape and ch in "0123456789abcdefABCDEF":
                out.append('" "')
            out.append(ch)
            prev_escape = False
    return '"' + "".join(out) + '"'

if __name__ == "__main__":
    for arg in sys.argv[1:]:
        print(literal(arg))
