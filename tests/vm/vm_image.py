"""The guest's kernel and initramfs, made from Debian's packages without
installing them: the kernel package that linux-image-amd64 depends on and
busybox-static are downloaded and unpacked, the kernel's own image is taken
out of its compressed wrapper (for the PVH entry, which skips the slow
decompression under emulation) and an initramfs is written with busybox, the
modules the suite needs and the guest's init script.

Everything lands in one folder of the build tree, reused while the kernel
package stays the same."""

import lzma
import re
import shutil
import stat
import struct
import subprocess
from pathlib import Path

HERE = Path(__file__).resolve().parent

# Loaded in this order at boot; modules.dep brings what each needs.
MODULES = [
    "virtio_pci", "9pnet_virtio", "9p",           # the host's files
    "virtio_rng",                                 # seeds the guest's random numbers at once
    "xhci_pci", "ftdi_sio",                       # the interface
    "can", "can_raw", "can_bcm", "can_dev", "vcan",  # SocketCAN for the gateway
]


def run(*cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, check=True, capture_output=True, text=True).stdout


def kernel_package():
    """The versioned package linux-image-amd64 points to today."""
    for attempt in range(2):
        out = subprocess.run(["apt-cache", "depends", "linux-image-amd64"],
                             capture_output=True, text=True).stdout
        m = re.search(r"Depends:\s*(linux-image-\S+)", out)
        if m:
            return m.group(1)
        if attempt == 0:  # a machine whose package lists were never read
            subprocess.run(["apt-get", "update", "-q"], capture_output=True)
    raise SystemExit("vm: cannot resolve the kernel package of linux-image-amd64")


def fetch(package, folder):
    """Downloads and unpacks a package into folder/root; returns the root."""
    root = folder / "root"
    if root.exists():
        shutil.rmtree(root)
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.glob("*.deb"):
        old.unlink()
    run("apt-get", "download", "-q", package, cwd=folder)
    deb = next(folder.glob("*.deb"))
    run("dpkg-deb", "-x", str(deb), str(root))
    deb.unlink()
    return root


def vmlinux_from_bzimage(bzimage, out):
    """The ELF kernel inside a bzImage, through the setup header's payload fields."""
    data = bzimage.read_bytes()
    setup_sects = data[0x1F1] or 4
    offset, length = struct.unpack_from("<II", data, 0x248)
    start = (setup_sects + 1) * 512 + offset
    payload = data[start:start + length]
    if not payload.startswith(b"\xfd7zXZ\x00"):
        raise SystemExit("vm: the kernel's payload is not xz; unsupported")
    elf = lzma.LZMADecompressor().decompress(payload)
    if not elf.startswith(b"\x7fELF"):
        raise SystemExit("vm: the kernel's payload is no ELF image")
    out.write_bytes(elf)


class Cpio:
    """An uncompressed newc archive, as the kernel unpacks it."""

    def __init__(self):
        self.parts = []
        self.ino = 1

    def _entry(self, name, mode, data=b""):
        head = "070701" + "".join("%08X" % v for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
        self.ino += 1
        blob = head.encode() + name.encode() + b"\0"
        blob += b"\0" * (-len(blob) % 4) + data
        self.parts.append(blob + b"\0" * (-len(blob) % 4))

    def directory(self, name):
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name, target):
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def bytes(self):
        self._entry("TRAILER!!!", 0)
        return b"".join(self.parts)


def module_closure(modules_dep, wanted):
    """Module files for the wanted names, each after the modules it needs."""
    deps = {}
    for line in modules_dep.read_text().splitlines():
        path, _, needs = line.partition(":")
        deps[path] = needs.split()
    by_name = {Path(p).name.split(".ko")[0].replace("-", "_"): p for p in deps}
    order = []

    def add(path):
        if path in order:
            return
        for need in reversed(deps[path]):  # modules.dep lists the nearest need first
            add(need)
        order.append(path)

    for name in wanted:
        if name not in by_name:
            raise SystemExit(f"vm: the kernel has no module {name}")
        add(by_name[name])
    return order


def build(folder):
    """Makes (or reuses) the guest image; returns (kernel, initramfs, version)."""
    folder = Path(folder)
    package = kernel_package()
    image = folder / package
    kernel, initrd = image / "vmlinux", image / "initramfs.cpio"
    init = (HERE / "guest" / "init").read_bytes()
    stamp, made_from = image / "stamp", init + repr(MODULES).encode()  # what the initramfs holds
    if kernel.exists() and initrd.exists() and stamp.exists() and stamp.read_bytes() == made_from:
        return kernel, initrd, (image / "version").read_text().strip()
    if folder.exists():  # an older kernel's image, or a half-made one
        shutil.rmtree(folder)
    image.mkdir(parents=True)
    print(f"vm: preparing {package} and busybox-static", flush=True)

    busybox = fetch("busybox-static", folder / "busybox") / "bin" / "busybox"
    kroot = fetch(package, folder / "kernel")
    version = next((kroot / "lib" / "modules").iterdir()).name
    run(str(busybox), "depmod", "-b", str(kroot), version)
    vmlinux_from_bzimage(next((kroot / "boot").glob("vmlinuz-*")), kernel)

    archive = Cpio()
    for d in ("bin", "sbin", "usr", "usr/bin", "usr/sbin", "dev", "proc", "sys", "host", "etc",
              "lib", "lib/modules", f"lib/modules/{version}"):
        archive.directory(d)
    archive.file("bin/busybox", busybox.read_bytes(), 0o755)
    archive.file("init", init, 0o755)
    mod_root = kroot / "lib" / "modules" / version
    files = module_closure(mod_root / "modules.dep", MODULES)
    made = set()
    for rel in files:
        parts = Path(rel).parts
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                archive.directory(f"lib/modules/{version}/{d}")
                made.add(d)
        archive.file(f"lib/modules/{version}/{rel}", (mod_root / rel).read_bytes())
    # modules.dep for the subset, in the initramfs's own terms.
    dep_lines = []
    for line in (mod_root / "modules.dep").read_text().splitlines():
        if line.split(":")[0] in files:
            dep_lines.append(line)
    archive.file(f"lib/modules/{version}/modules.dep", ("\n".join(dep_lines) + "\n").encode())
    archive.file("etc/modules", ("\n".join(MODULES) + "\n").encode())
    initrd.write_bytes(archive.bytes())
    (image / "version").write_text(version + "\n")
    stamp.write_bytes(made_from)
    shutil.rmtree(folder / "kernel")
    shutil.rmtree(folder / "busybox")
    return kernel, initrd, version


if __name__ == "__main__":
    import sys
    print(build(sys.argv[1]))
