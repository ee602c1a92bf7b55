#!/usr/bin/env python3
"""Known answers for the message-secret, bot, reporting-token and cs-token
tests, computed with hashlib/hmac and the `cryptography` package's AES-GCM,
independently of the C++ code. Prints the values the tests hold; run it
again after changing an input: python3 tokens_kat.py"""
import hashlib
import hmac

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def hkdf(ikm, info, n=32, salt=b""):
    prk = hmac.new(salt or b"\0" * 32, ikm, hashlib.sha256).digest()
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


# The hand-written HKDF above agrees with the library's.
assert hkdf(b"k", b"info") == HKDF(hashes.SHA256(), 32, None, b"info").derive(b"k")


def varint(v):
    out = b""
    while v >= 0x80:
        out += bytes([(v & 0x7F) | 0x80])
        v >>= 7
    return out + bytes([v])


def ld(num, payload):  # a length-delimited field
    return varint(num << 3 | 2) + varint(len(payload)) + payload


def vi(num, v):  # a varint field
    return varint(num << 3) + varint(v)


def show(name, b):
    print(f'{name} = "{b.hex()}"')


SECRET = bytes(range(1, 33))

# generateMsgSecretKey: base message 3EB0AA by 900@lid, modified by
# 555@s.whatsapp.net (device numbers never enter).
show("key_empty", hkdf(SECRET, b"3EB0AA" + b"900@lid" + b"555@s.whatsapp.net"))
show("key_report", hkdf(SECRET, b"3EB0AA" + b"900@lid" + b"555@s.whatsapp.net" + b"Report Token"))
show("key_poll", hkdf(SECRET, b"3EB0AA" + b"900@lid" + b"555@s.whatsapp.net" + b"Poll Vote"))
show("bot_hkdf", hkdf(SECRET, b"Bot Message"))

# A bot reply: the answered message 3EB0AA by 900@lid, secret SECRET, the
# reply from the assistant bot.
BOT = b"1807055946647697@bot"
bot_key = hkdf(SECRET, b"Bot Message")
key = hkdf(bot_key, b"3EB0AA" + b"900@lid" + BOT)
ad = b"3EB0AA" + b"\0" + BOT
iv = bytes([0x42] * 12)
plain = ld(1, b"hello from bot")
ct = AESGCM(key).encrypt(iv, plain, ad)
# MessageSecretMessage: version (sfixed32, field 1), encIV (2), encPayload (3).
show("bot_reply", bytes([0x0D, 1, 0, 0, 0]) + ld(2, iv) + ld(3, ct))

# A message to the bot: id 3EB0CC, own LID 900@lid, root secret ROOT1 =
# SECRET reversed, IV 12 bytes of 0x07, message {conversation: "hi bot"}.
root = SECRET[::-1]
bot_key = hkdf(root, b"Bot Message")
key = hkdf(bot_key, b"3EB0CC" + b"900@lid" + BOT)
ad = b"3EB0CC" + b"\0" + b"900@lid"
iv = bytes([7] * 12)
# The copy: conversation, then messageContextInfo (35) { botMetadata (7) {
# capabilityMetadata (13) {} } }.
plain = ld(1, b"hi bot") + ld(35, ld(7, ld(13, b"")))
ct = AESGCM(key).encrypt(iv, plain, ad)
target = ld(1, BOT) + vi(2, 1) + ld(3, b"ROOT1")
show("bot_request", ld(82, ld(1, target) + ld(2, ct) + ld(3, iv)))

# Reporting tokens: message 3EB0DD by 100@s.whatsapp.net to 200@s.whatsapp.net.
rkey = hkdf(SECRET, b"3EB0DD" + b"100@s.whatsapp.net" + b"200@s.whatsapp.net" + b"Report Token")
ctx_info = ld(35, ld(3, SECRET))  # messageContextInfo { messageSecret }
cases = {
    # conversation only: the whole field.
    "conversation": (ld(1, b"hello") + ctx_info, ld(1, b"hello")),
    # extendedTextMessage { text, contextInfo { quotedMessage, forwardingScore,
    # isForwarded }, viewOnce }: 1, 17 {21, 22}, 30.
    "extended": (
        ld(6, ld(1, b"hi") + ld(17, ld(3, ld(1, b"q")) + vi(21, 3) + vi(22, 1)) + vi(30, 1)) + ctx_info,
        ld(6, ld(1, b"hi") + ld(17, vi(21, 3) + vi(22, 1)) + vi(30, 1)),
    ),
    # documentMessage { URL, contextInfo { quotedMessage } }: nothing kept.
    "document_nothing": (ld(7, ld(1, b"u") + ld(17, ld(3, ld(1, b"q")))) + ctx_info, b""),
    # protocolMessage { key, type 14, editedMessage, timestampMS }: 1, 2, 15.
    "protocol_edit": (
        ld(12, ld(1, ld(3, b"X")) + vi(2, 14) + ld(14, ld(1, b"new")) + vi(15, 5)) + ctx_info,
        ld(12, ld(1, ld(3, b"X")) + vi(2, 14) + vi(15, 5)),
    ),
    # viewOnceMessage { message { conversation } }: a marked entry keeps nothing.
    "view_once": (ctx_info + ld(37, ld(1, ld(1, b"once"))), b""),
}
for name, (enc, content) in cases.items():
    show(f"report_{name}_encoding", enc)
    show(f"report_{name}_content", content)
    show(f"report_{name}_token", hmac.new(rkey, content, hashlib.sha256).digest()[:16])

# cs tokens: salt "salty-salt" over "123456@lid", and a second salt.
show("cs_token", hmac.new(b"salty-salt", b"123456@lid", hashlib.sha256).digest())
show("cs_token_new_salt", hmac.new(b"other-salt", b"123456@lid", hashlib.sha256).digest())
