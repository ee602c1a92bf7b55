#!/usr/bin/env python3
"""Computes the app-state test vectors of hash_test.cpp outside the C++ code.

Uses hashlib and hmac for HKDF, the MACs and the LTHash, and the openssl
command for AES-256-CBC. Prints the C++ table that hash_test.cpp holds
between its "vectors" markers; rerun and paste when the inputs change.
"""
import hashlib
import hmac
import struct
import subprocess


def hkdf(ikm, info, length, salt=b""):
    prk = hmac.new(salt or b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def be64(x):
    return struct.pack(">Q", x)


def varint(x):
    x &= (1 << 64) - 1
    out = b""
    while True:
        b = x & 0x7F
        x >>= 7
        if x:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    if wire == 0:
        return key + varint(payload)
    return key + varint(len(payload)) + payload


def lthash_op(base, items, subtract):
    lanes = list(struct.unpack("<64H", base))
    for item in items:
        exp = struct.unpack("<64H", hkdf(item, b"WhatsApp Patch Integrity", 128))
        lanes = [((a - b) if subtract else (a + b)) & 0xFFFF for a, b in zip(lanes, exp)]
    return struct.pack("<64H", *lanes)


def aes_cbc(key, iv, plain):
    return subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()],
                          input=plain, capture_output=True, check=True).stdout


key_data = bytes(range(32))
keys = hkdf(key_data, b"WhatsApp Mutation Keys", 160)
k_index, k_enc, k_valmac, k_snap, k_patch = (keys[i:i + 32] for i in range(0, 160, 32))
key_id = b"\x00\x01key-1"

# One SET record: mute of a chat until a time, as the service encrypts it.
index = b'["mute","5511999999999@s.whatsapp.net"]'
mute = field(1, 0, 1) + field(2, 0, 1700003600000)
value = field(1, 0, 1700000000000) + field(4, 2, mute)
data = field(1, 2, index) + field(2, 2, value) + field(4, 0, 2)
iv = bytes(range(16, 32))
content = iv + aes_cbc(k_enc, iv, data)


def content_mac(op, content, key_id):
    msg = bytes([op + 1]) + key_id + content + be64(len(key_id) + 1)
    return hmac.new(k_valmac, msg, hashlib.sha512).digest()[:32]


set_mac = content_mac(0, content, key_id)
remove_mac = content_mac(1, content, key_id)
index_mac = hmac.new(k_index, index, hashlib.sha256).digest()
value_blob = content + set_mac

other_mac = hashlib.sha256(b"another value").digest()
h0 = bytes(128)
h_both = lthash_op(h0, [set_mac, other_mac], False)
h_other = lthash_op(h_both, [set_mac], True)
snapshot_mac = hmac.new(k_snap, h_both + be64(7) + b"regular", hashlib.sha256).digest()
patch_mac = hmac.new(k_patch, snapshot_mac + set_mac + other_mac + be64(8) + b"regular", hashlib.sha256).digest()
empty_patch_mac = hmac.new(k_patch, snapshot_mac + be64(8) + b"regular", hashlib.sha256).digest()

rows = [
    ("key_data", key_data), ("key_id", key_id),
    ("index_key", k_index), ("value_encryption_key", k_enc), ("value_mac_key", k_valmac),
    ("snapshot_mac_key", k_snap), ("patch_mac_key", k_patch),
    ("index", index), ("value_blob", value_blob), ("index_mac", index_mac),
    ("set_content_mac", set_mac), ("remove_content_mac", remove_mac), ("other_value_mac", other_mac),
    ("hash_of_both", h_both), ("hash_of_other", h_other),
    ("snapshot_mac_v7", snapshot_mac), ("patch_mac_v8", patch_mac), ("empty_patch_mac_v8", empty_patch_mac),
]
print("// vectors: begin (made by testdata/make_vectors.py)")
print("const std::map<std::string, std::string> kVectors = {")
for name, b in rows:
    print(f'    {{"{name}", "{b.hex()}"}},')
print("};")
print("// vectors: end")
