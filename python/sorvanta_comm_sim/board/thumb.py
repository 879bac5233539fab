"""Executes the small Thumb programs a monitor is asked to run.

Only the instructions a word-copy loop needs are known; anything else stops
the program as a fault, as would a real core ending up in the weeds.
"""

RETURN_ADDRESS = 0xFFFFFFF1  # what lr holds when the monitor calls a program
MAX_STEPS = 4_000_000


class Fault(Exception):
    pass


def _sext(value, bits):
    sign = 1 << (bits - 1)
    return (value & (sign - 1)) - (value & sign)


def run(memory, pc, sp):
    """Runs Thumb code from `pc` (without the Thumb bit) until it returns to
    the monitor. `memory` offers read_word/write_word/read_half."""
    r = [0] * 16
    r[13] = sp
    r[14] = RETURN_ADDRESS
    n = z = c = v = False
    for _ in range(MAX_STEPS):
        insn = memory.read_half(pc)
        nxt = pc + 2
        top5 = insn >> 11
        if top5 == 0b01001:                      # LDR rd, [pc, #imm8*4]
            rd = (insn >> 8) & 7
            r[rd] = memory.read_word(((pc + 4) & ~3) + (insn & 0xFF) * 4)
        elif top5 == 0b11100:                    # B imm11
            nxt = pc + 4 + _sext(insn & 0x7FF, 11) * 2
        elif top5 == 0b11001:                    # LDMIA rn!, {list}
            rn = (insn >> 8) & 7
            for reg in range(8):
                if insn & (1 << reg):
                    r[reg] = memory.read_word(r[rn])
                    r[rn] = (r[rn] + 4) & 0xFFFFFFFF
        elif top5 == 0b11000:                    # STMIA rn!, {list}
            rn = (insn >> 8) & 7
            for reg in range(8):
                if insn & (1 << reg):
                    memory.write_word(r[rn], r[reg])
                    r[rn] = (r[rn] + 4) & 0xFFFFFFFF
        elif top5 in (0b00111, 0b00101):         # SUBS rd, #imm8 / CMP rn, #imm8
            rd = (insn >> 8) & 7
            a, b = r[rd], insn & 0xFF
            result = (a - b) & 0xFFFFFFFF
            n, z, c = bool(result >> 31), result == 0, a >= b
            v = bool(((a ^ b) & (a ^ result)) >> 31)
            if top5 == 0b00111:
                r[rd] = result
        elif insn >> 12 == 0b1101 and (insn >> 8) & 0xF < 14:   # Bcond imm8
            cond = (insn >> 8) & 0xF
            taken = {0: z, 1: not z, 2: c, 3: not c, 4: n, 5: not n, 6: v, 7: not v,
                     8: c and not z, 9: not c or z, 10: n == v, 11: n != v,
                     12: not z and n == v, 13: z or n != v}[cond]
            if taken:
                nxt = pc + 4 + _sext(insn & 0xFF, 8) * 2
        elif insn >> 8 == 0b01000110:            # MOV rd, rm (high registers)
            rd = (insn & 7) | ((insn >> 4) & 8)
            rm = (insn >> 3) & 0xF
            r[rd] = r[rm]
        elif insn >> 7 == 0b010001110:           # BX rm
            target = r[(insn >> 3) & 0xF]
            if target == RETURN_ADDRESS:
                return r
            if not target & 1:
                raise Fault("switch to ARM state at %#x" % target)
            nxt = target & ~1
        else:
            raise Fault("unknown instruction %#06x at %#x" % (insn, pc))
        pc = nxt & 0xFFFFFFFF
    raise Fault("program did not return")
