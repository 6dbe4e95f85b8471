"""The cases of signed images: keys and signatures made here with minisign,
a run that goes on only with a good signature by a trusted key, and every
other signature refused before any device is contacted.
"""

import json
import os
import shutil
import subprocess

import harness
from lab import check
from results import check_json_matches_csv, read_csv, read_json

PASSWORD = "s3cr3t-pw"


def minisign(lab, *words):
    done = subprocess.run(["minisign", *words], cwd=lab.folder, stdin=subprocess.DEVNULL,
                          capture_output=True)
    check(done.returncode == 0, "minisign %s failed" % " ".join(words), done.stdout, done.stderr)


def make_key(lab, name):
    """A key pair NAME.pub, NAME.key without a password; its id as minisign
    shows it, which leaves out leading zeros, in 16 digits."""
    minisign(lab, "-G", "-W", "-p", name + ".pub", "-s", name + ".key")
    with open(lab.path(name + ".pub")) as f:
        return f.readline().split()[-1].zfill(16)


def write(lab, name, data):
    with open(lab.path(name), "wb") as f:
        f.write(data)


def read(lab, name):
    with open(lab.path(name), "rb") as f:
        return f.read()


def case_signed(lab):
    """Signed with a trusted key, in both of minisign's kinds, the image is
    flashed and the key and trusted comment are on record; a changed byte,
    another key, a changed trusted comment, a signature cut short or garbled
    and no signature at all end the run with status 2 and one line naming
    the signature, also with --check, and no device is ever contacted."""
    if shutil.which("minisign") is None:
        raise harness.Skipped("no minisign (package minisign) to sign the images with")
    device = lab.device(1, "--password", PASSWORD)
    lab.ready()
    key_id = make_key(lab, "trusted")
    make_key(lab, "spare")
    make_key(lab, "other")
    minisign(lab, "-S", "-s", "trusted.key", "-m", "image.bin", "-t", "release 1.2, 'night'")
    # minisign's legacy kind is checked over images of up to 64512 bytes.
    small = harness.make_image(4096, lab.args.signature.encode("latin-1"),
                               harness.SIGNATURE_OFFSET)
    write(lab, "small.bin", small)
    minisign(lab, "-S", "-l", "-s", "trusted.key", "-m", "small.bin", "-t", "plain")
    minisign(lab, "-S", "-l", "-s", "trusted.key", "-m", "image.bin", "-x", "plain.minisig")
    minisign(lab, "-S", "-s", "other.key", "-m", "image.bin", "-x", "other.minisig")
    signature = read(lab, "image.bin.minisig")
    lines = signature.split(b"\n")
    changed = bytearray(lab.image)
    changed[-1] ^= 1
    write(lab, "changed.bin", bytes(changed))
    write(lab, "comment.minisig", signature.replace(b"release 1.2", b"release 1.3"))
    write(lab, "short.minisig", b"\n".join(lines[:2]) + b"\n")
    write(lab, "garbled.minisig",
          b"\n".join([lines[0], lines[1][:10] + b"*" + lines[1][11:], *lines[2:]]))

    # Two trusted keys, the one that signed second; "other" is trusted by none.
    trusted = ("--trusted-key", "spare.pub", "--trusted-key", "trusted.pub")
    refusals = [
        (("changed.bin", "--image-signature", "image.bin.minisig"),
         "'image.bin.minisig' does not verify over the image"),
        (("image.bin", "--image-signature", "other.minisig"),
         "'other.minisig' was made by the key "),
        (("image.bin", "--image-signature", "comment.minisig"),
         "'comment.minisig' has a trusted comment that does not verify"),
        (("image.bin", "--image-signature", "short.minisig"),
         "'short.minisig' is not a minisign signature (it is cut short)"),
        (("image.bin", "--image-signature", "garbled.minisig"),
         "'garbled.minisig' is not a minisign signature (its second line"),
        (("image.bin", "--image-signature", "plain.minisig"),
         "'plain.minisig' is of minisign's legacy kind (minisign -l), which is checked for "
         "images of up to 64512 bytes only, and this one has 131072"),
        (("changed.bin",), "cannot read the image's signature 'changed.bin.minisig'"),
        (("--check", "changed.bin"), "'changed.bin.minisig'"),
    ]
    problems = []
    for words, wanted in refusals:
        status, out, err = lab.fleet("-P", PASSWORD, *trusted, *words, device)
        if status != 2 or out or wanted not in err or err.count("\n") != 1:
            problems.append("%r: status %d, stderr %r (wanted 2 and %r)"
                            % (words, status, err, wanted))
    # A key that is not one, and a signature with nothing to check it.
    status, out, err = lab.fleet("--trusted-key", "plain.minisig", "image.bin", device)
    if status != 2 or "the trusted key 'plain.minisig' is not a minisign public key" not in err:
        problems.append("a signature given as the key: status %d, %r" % (status, err))
    status, out, err = lab.fleet("--image-signature", "plain.minisig", "image.bin", device)
    if status != 2 or "--image-signature needs --trusted-key" not in err:
        problems.append("a signature without a key: status %d, %r" % (status, err))
    check(not problems, "refusals", *problems)
    check(lab.accepts(device) == 0, "a device was contacted for a refused signature")

    process = lab.devices[device]
    for image, data, comment in [("image.bin", lab.image, "release 1.2, 'night'"),
                                 ("small.bin", small, "plain")]:
        status, out, err = lab.fleet("-P", PASSWORD, *trusted, "--expect", "Update complete",
                                     "--csv", "signed.csv", "--json", "signed.json",
                                     "--history", "runs-" + image,
                                     image, device, limit=120)
        check(status == 0, "%s: exit status %d, expected 0" % (image, status), out + err)
        check(process.read(process.store) == harness.padded(data), "the stored image")
        rows = read_csv(lab.path("signed.csv"))
        rows_json = read_json(lab.path("signed.json"))
        check_json_matches_csv(rows, rows_json)
        [run] = os.listdir(lab.path("runs-" + image))
        with open(os.path.join(lab.path("runs-" + image), run, "run.json")) as f:
            record = json.load(f)
        check(rows[0]["image_key"] == key_id and record["image_key"] == key_id and
              rows_json[0]["image_trusted_comment"] == comment and
              record["image_trusted_comment"] == comment,
              "the key and trusted comment on record", rows_json, record, key_id)

    # Without --trusted-key the record says that nothing was checked.
    status, out, err = lab.fleet("-P", PASSWORD, "--expect", "Update complete", "--csv", "u.csv",
                                 "--json", "u.json", "image.bin", device, limit=120)
    check(status == 0, "without --trusted-key: exit status %d" % status, out + err)
    rows = read_csv(lab.path("u.csv"))
    check_json_matches_csv(rows, read_json(lab.path("u.json")))
    check(rows[0]["image_key"] == "" and read_json(lab.path("u.json"))[0]["image_key"] is None,
          "a run without a key names one", rows)


SIGNED_CASES = {
    "signed": (case_signed, 120),
}
