"""Opens a serial port as the calling user and tells what the kernel holds
for it: whether the open was allowed, the low-latency flag (TIOCGSERIAL) and
HUPCL. One line of JSON."""
import errno
import fcntl
import json
import os
import struct
import sys
import termios

TIOCGSERIAL = 0x541E
ASYNC_LOW_LATENCY = 1 << 13

path = sys.argv[1]
try:
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
except OSError as e:
    print(json.dumps({"open": errno.errorcode.get(e.errno, str(e.errno))}))
    sys.exit(0)
serial = fcntl.ioctl(fd, TIOCGSERIAL, bytes(128))
flags = struct.unpack_from("i", serial, 16)[0]  # type, line, port, irq, flags
cflag = termios.tcgetattr(fd)[2]
os.close(fd)
print(json.dumps({"open": "ok", "low_latency": bool(flags & ASYNC_LOW_LATENCY),
                  "hupcl": bool(cflag & termios.HUPCL)}))
