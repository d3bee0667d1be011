#!/usr/bin/env python3
"""Writes ravik-demo.hex: a small demonstration firmware for the RAVIK
interface's PIC18 (ECAN family), laid out as the usual tool chain emits it:
16-byte data records, code from the reset vector, a text table, EEPROM data
and configuration words in their own address spaces (above the loader's
writable area, so the loader leaves them out), then the end-of-file record.

Run: python3 samples/make_demo_hex.py > samples/ravik-demo.hex
"""
import sys

# Special function registers (access bank, a = 0).
TRISB, LATB, PORTB = 0x93, 0x8A, 0x81
TRISC = 0x94
SPBRG, TXSTA, RCSTA, BAUDCON = 0xAF, 0xAC, 0xAB, 0xB8
TXREG, RCREG, PIR1 = 0xAD, 0xAE, 0x9E
INTCON, RCON = 0xF2, 0xD0
CANCON, CANSTAT = 0x6F, 0x6E
BRGCON1, BRGCON2, BRGCON3 = 0x70, 0x71, 0x72
TBLPTRL, TBLPTRH, TBLPTRU, TABLAT = 0xF6, 0xF7, 0xF8, 0xF5
WREG, STATUS = 0xE8, 0xD8
COUNT = 0x20  # a file register of the access RAM


class Code:
    def __init__(self):
        self.mem = {}
        self.pc = 0
        self.labels = {}
        self.fixups = []

    def org(self, address):
        self.pc = address

    def label(self, name):
        self.labels[name] = self.pc

    def word(self, w):
        self.mem[self.pc] = w & 0xFF
        self.mem[self.pc + 1] = (w >> 8) & 0xFF
        self.pc += 2

    def data(self, bs):
        for b in bs:
            self.mem[self.pc] = b
            self.pc += 1

    # PIC18 instructions used here.
    def nop(self): self.word(0x0000)
    def movlw(self, k): self.word(0x0E00 | k)
    def movwf(self, f): self.word(0x6E00 | f)
    def clrf(self, f): self.word(0x6A00 | f)
    def bsf(self, f, b): self.word(0x8000 | (b << 9) | f)
    def bcf(self, f, b): self.word(0x9000 | (b << 9) | f)
    def btfss(self, f, b): self.word(0xA000 | (b << 9) | f)
    def btfsc(self, f, b): self.word(0xB000 | (b << 9) | f)
    def decfsz(self, f): self.word(0x2E00 | f)  # result in f
    def movf(self, f): self.word(0x5000 | f)    # to WREG
    def iorlw(self, k): self.word(0x0900 | k)
    def tblrd_postinc(self): self.word(0x0009)
    def retfie(self): self.word(0x0010)
    def ret(self): self.word(0x0012)

    def two_word(self, first, target):
        self.fixups.append((self.pc, first, target))
        self.word(0)
        self.word(0)

    def goto(self, target): self.two_word(0xEF00, target)
    def call(self, target): self.two_word(0xEC00, target)

    def bra(self, target):
        self.fixups.append((self.pc, 'bra', target))
        self.word(0)

    def bz(self, target):
        self.fixups.append((self.pc, 'bz', target))
        self.word(0)

    def resolve(self):
        for at, kind, target in self.fixups:
            dest = self.labels[target]
            if kind in ('bra', 'bz'):
                offset = (dest - at - 2) // 2
                w = (0xD000 | (offset & 0x7FF)) if kind == 'bra' else (0xE000 | (offset & 0xFF))
                self.mem[at], self.mem[at + 1] = w & 0xFF, w >> 8
            else:
                k = dest >> 1
                w1, w2 = kind | (k & 0xFF), 0xF000 | ((k >> 8) & 0xFFF)
                self.mem[at], self.mem[at + 1] = w1 & 0xFF, w1 >> 8
                self.mem[at + 2], self.mem[at + 3] = w2 & 0xFF, w2 >> 8


def program():
    c = Code()
    c.org(0x0000)
    c.goto('main')
    c.org(0x0008)
    c.goto('isr_high')
    c.org(0x0018)
    c.retfie()

    c.org(0x0040)
    c.label('main')
    c.clrf(LATB)
    c.movlw(0x08); c.movwf(TRISB)          # RB3 CANRX in, RB2 CANTX out
    c.bcf(TRISC, 6); c.bsf(TRISC, 7)       # TX out, RX in
    c.movlw(0x08); c.movwf(BAUDCON)        # 16-bit baud generator
    c.movlw(19); c.movwf(SPBRG)            # 500000 baud at 40 MHz
    c.movlw(0x24); c.movwf(TXSTA)
    c.movlw(0x90); c.movwf(RCSTA)
    c.movlw(0x80); c.movwf(CANCON)         # configuration mode
    c.label('wait_config')
    c.btfss(CANSTAT, 7)
    c.bra('wait_config')
    c.movlw(0x01); c.movwf(BRGCON1)        # 500 kbit/s
    c.movlw(0xBA); c.movwf(BRGCON2)
    c.movlw(0x07); c.movwf(BRGCON3)
    c.clrf(CANCON)                         # normal mode
    c.call('send_banner')
    c.bsf(INTCON, 7); c.bsf(INTCON, 6)
    c.label('loop')
    c.btfss(PIR1, 5)
    c.bra('loop')
    c.movf(RCREG)
    c.movwf(TXREG)                         # echo
    c.movlw(0x10)
    c.word(0x1A00 | LATB)                  # xorwf LATB: blink the LED
    c.bra('loop')

    c.label('send_banner')
    c.movlw(0x04); c.movwf(TBLPTRH)
    c.clrf(TBLPTRL); c.clrf(TBLPTRU)
    c.label('next_char')
    c.tblrd_postinc()
    c.movf(TABLAT)
    c.bz('banner_done')
    c.label('tx_wait')
    c.btfss(PIR1, 4)
    c.bra('tx_wait')
    c.movwf(TXREG)
    c.bra('next_char')
    c.label('banner_done')
    c.ret()

    c.org(0x0100)
    c.label('isr_high')
    c.movlw(50); c.movwf(COUNT)
    c.label('isr_delay')
    c.nop()
    c.decfsz(COUNT)
    c.bra('isr_delay')
    c.bcf(INTCON, 1)
    c.retfie()

    c.org(0x0200)
    c.data(crc8_table())                   # CRC-8 (0x07) of the link checks
    c.org(0x0400)
    c.data(b'RAVIK demo firmware 1.0\r\n\0')
    c.resolve()
    return c.mem


def crc8_table():
    table = []
    for i in range(256):
        v = i
        for _ in range(8):
            v = ((v << 1) ^ 0x07) & 0xFF if v & 0x80 else (v << 1) & 0xFF
        table.append(v)
    return bytes(table)


def record(address, rtype, payload):
    body = bytes([len(payload), (address >> 8) & 0xFF, address & 0xFF, rtype]) + bytes(payload)
    return ':' + body.hex().upper() + '%02X' % ((-sum(body)) & 0xFF)


def records(mem, base_upper):
    lines = [record(0, 4, [base_upper >> 8, base_upper & 0xFF])]
    addresses = sorted(mem)
    run = []
    for a in addresses:
        if run and (a != run[-1] + 1 or len(run) == 16 or (a & 0xF) == 0):
            lines.append(record(run[0] & 0xFFFF, 0, [mem[x] for x in run]))
            run = []
        run.append(a)
    if run:
        lines.append(record(run[0] & 0xFFFF, 0, [mem[x] for x in run]))
    return lines


def main():
    out = records(program(), 0x0000)
    config = {i: b for i, b in enumerate([0x00, 0x06, 0x1F, 0x1E, 0x00, 0x82, 0x85, 0x00])}
    out += records(config, 0x0030)         # configuration words at 0x300000
    eeprom = {i: b for i, b in enumerate(b'\x05\x01RAVIK\x00')}
    out += records(eeprom, 0x00F0)         # EEPROM data at 0xF00000
    out.append(':00000001FF')
    sys.stdout.write('\r\n'.join(out) + '\r\n')


if __name__ == '__main__':
    main()
