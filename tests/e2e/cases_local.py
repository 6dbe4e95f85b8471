"""Cases that end before the tool would touch the network: the usage line,
the image file and the address typed on the command line. They may run
without a namespace where none can be made."""

from case import LOCAL, PROMPT, Case

USAGE = "Usage: Trelvo rom_filename [ip_address] [-Ppassword]\n"


def local(name, **fields):
    return Case(name, network=LOCAL, **fields)


CASES = [
    local("usage", args=(), stdout=USAGE + PROMPT),
    local("missing-file", args=("missing.bin",),
          stdout="'missing.bin' file not found\n" + PROMPT),
    local("empty-file-name", args=("",), stdout="'' file not found\n" + PROMPT),
    # A password option is no file name, so the name stays empty.
    local("password-only", args=("-Psecret",), stdout="'' file not found\n" + PROMPT),
    # The signature one byte late is no signature: only its fixed place counts.
    local("invalid-image", args=("image.bin",), image=100, signature_at=0x38,
          stdout="100 bytes loaded\nError: Invalid ROM image file\n" + PROMPT),
    local("invalid-address", args=("image.bin", "1.2.3"), image=1000,
          stdout="1000 bytes loaded\nInvalid IP address\n" + PROMPT),
    # 32 characters; cut to 31 it would pass as an address with trailing blanks.
    local("address-too-long", args=("image.bin", "127.0.0.1" + " " * 23), image=1000,
          stdout="1000 bytes loaded\nInvalid IP address\n" + PROMPT),
]
