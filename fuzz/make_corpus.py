#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds come from the unit tests' vectors (frames, topics, envelopes) and
from the emulator's home scenario (tools/meshprobe-emu/scenarios/home.json:
device, endpoint and attribute-set answers of every supported cluster).
Run it again after changing either; the files are small and kept in the repo.
Reproducers of crashes found and fixed are kept beside them as crash-<target>-<what>.

    python3 fuzz/make_corpus.py

Chunked inputs (fuzz_reader, fuzz_interview, fuzz_clusters, fuzz_service,
and fuzz_mqtt after its first byte) are a sequence of chunks, each a length
byte followed by that many bytes.

The GBL images of fuzz_gbl come from the tests' own GBL writer, through
build/dev/mp-make-gbl --fuzz-seeds (built with the dev preset: cmake --build
--preset dev --target mp-make-gbl); without that program they are left as
they are.
"""
import json
import pathlib
import struct
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "fuzz" / "corpus"
SCENARIO = ROOT / "tools" / "meshprobe-emu" / "scenarios" / "home.json"

# Data bytes after the status of each attribute-set answer (the emulator's
# built-in zero answer has this length).
SET_LENGTHS = {
    0x0300: 123, 0x0400: 2,
    0x0500: 15, 0x0501: 17, 0x0502: 21, 0x0503: 6, 0x0504: 18,
    0x0600: 8, 0x0700: 23,
    0x0800: 18, 0x0801: 25, 0x0802: 11, 0x0803: 9, 0x0804: 14,
    0x0900: 7,
    0x0a00: 13, 0x0a01: 23, 0x0a02: 18, 0x0a03: 17, 0x0a04: 21,
    0x0b00: 1, 0x0b03: 2,
}

# The attribute sets each cluster's constructor asks for, in order.
CLUSTER_SETS = {
    0x0000: [0x0300],                                      # Basic
    0x0003: [0x0400],                                      # Identify
    0x0004: [0x0b00, 0x0b03],                              # Groups
    0x0006: [0x0600],                                      # On/Off
    0x0008: [0x0700],                                      # Level Control
    0x0101: [0x0500, 0x0501, 0x0502, 0x0503, 0x0504],      # Door Lock
    0x0201: [0x0800, 0x0801, 0x0802, 0x0803, 0x0804],      # Thermostat
    0x0300: [0x0a00, 0x0a01, 0x0a02, 0x0a03, 0x0a04],      # Color Control
    0xEACC: [0x0900],                                      # Varizid (authenticated)
}
# The selector byte of fuzz_clusters for each cluster (9: Groups with a list).
SELECTOR = {0x0000: 0, 0x0003: 1, 0x0004: 2, 0x0006: 3, 0x0008: 4,
            0x0101: 5, 0x0201: 6, 0x0300: 7, 0xEACC: 8}
VARIZID_MANUFACTURER = 0x1337


def num(v):
    return int(v, 0) if isinstance(v, str) else int(v)


def hexbytes(text):
    digits = "".join(c for c in text if c not in " :-\t\n")
    return bytes.fromhex(digits)


def item(v):
    """One item of a scenario answer list (see docs/emulator.md)."""
    if isinstance(v, bool):
        raise ValueError("bare bool")
    if isinstance(v, int):
        return bytes([v])
    if isinstance(v, str):
        return hexbytes(v)
    (kind, value), = [(k, x) for k, x in v.items() if k != "size"]
    if kind == "text":
        raw = value.encode()
        return raw.ljust(v.get("size", len(raw)), b"\0")
    if kind == "hex":
        return hexbytes(value)
    if kind == "bool":
        return bytes([1 if value else 0])
    fmt = {"u8": "<B", "i8": "<b", "u16": "<H", "i16": "<h", "u32": "<I", "i32": "<i", "u64": "<Q"}[kind]
    return struct.pack(fmt, num(value))


def answer(a):
    if isinstance(a, str):
        return hexbytes(a)
    return b"".join(item(x) for x in a)


def chunks(*parts):
    out = b""
    for p in parts:
        assert len(p) <= 255, len(p)
        out += bytes([len(p)]) + p
    return out


def frame(group, code, data=b""):
    body = bytes([0xAA, len(data), group, code]) + data
    return body + bytes([(-sum(body)) & 0xFF])


def write(target, name, data):
    d = OUT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


# ---- fuzz_frame: the frame tests' vectors --------------------------------------------

def frame_seeds():
    vectors = {
        "soc_ping": frame(0x20, 0x00), "soc_reset": frame(0x20, 0x01), "soc_version": frame(0x20, 0x02),
        "btl_start": frame(0x20, 0x06), "dfu_start": frame(0x20, 0x07), "network_info": frame(0x21, 0x00),
        "dfu_result_ack": frame(0x40, 0x08, b"\0"), "dfu_result_event": frame(0x80, 0x08, b"\0"),
        "endpoint_info_rq": frame(0x22, 0x01, bytes([0x34, 0x12, 0x01])),
        "fcs_wraps": frame(0x56, 0x00),
        "longest": frame(0x2A, 0x04, b"\xff" * 255),
        "version_answer": frame(0x20, 0x02, bytes([0, 1, 2, 1, 2, 3, 6, 7])),
        "group_answer": frame(0x2B, 0x03, bytes([0x01, 0xAA, 0x00])),
        "bad_fcs": bytes([0xAA, 0x00, 0x20, 0x00, 0x37]),
        "bad_sof": bytes([0x55, 0x00, 0x20, 0x00, 0x36]),
        "length_too_large": bytes([0xAA, 0x02, 0x20, 0x00, 0x36]),
        "trailing_byte": bytes([0xAA, 0x00, 0x20, 0x00, 0x36, 0x00]),
        "four_bytes": bytes([0xAA, 0x00, 0x20, 0x00]),
    }
    for name, data in vectors.items():
        write("fuzz_frame", name, data)


# ---- fuzz_reader: byte streams in chunks ----------------------------------------------

def reader_seeds():
    ping = frame(0x20, 0x00, b"\0")
    version = frame(0x20, 0x02, bytes([0, 1, 2, 1, 2, 3, 6, 7]))
    nwk = frame(0x21, 0x00, bytes([0]) + struct.pack("<QHHBBB", 0x00124B0001ABCDEF, 0, 0x1A62, 15, 2, 2)
                + struct.pack("<HH", 0x1001, 0x9009))
    event = frame(0x80, 0x08, b"\0")
    split = [version[:3]] + [version[i:i + 2] for i in range(3, len(version), 2)]
    seeds = {
        "one_frame": chunks(ping),
        "three_frames_one_read": chunks(ping + version + nwk),
        "split_like_the_emulator": chunks(*split),
        "noise_before_frames": chunks(b"\x13\x37\x00" + ping, b"\x55" + version),
        "bad_checksum_then_good": chunks(bytes([0xAA, 0x00, 0x20, 0x00, 0x37]) + ping),
        "unsolicited_event": chunks(event, nwk),
        "partial_then_rest": chunks(nwk[:10], nwk[10:]),
        "sof_in_data": chunks(frame(0x20, 0x00, bytes([0xAA, 0xAA, 0x01])), ping),
        "length_byte_lies": chunks(bytes([0xAA, 0xFF, 0x20, 0x00]), ping, version),
        "long_frame": chunks(frame(0x2A, 0x04, b"\xaa" * 200)[:150], frame(0x2A, 0x04, b"\xaa" * 200)[150:]),
    }
    for name, data in seeds.items():
        write("fuzz_reader", name, data)


# ---- fuzz_message: envelopes -----------------------------------------------------------

def message_seeds():
    seeds = {
        "starting": '{"type":"evt.state.report","serv":"zigbee","val_t":"string","val":"STARTING",'
                    '"tags":null,"props":{},"ver":"1","corid":"","ctime":"2026-12-14T10:06:40.12+01:00",'
                    '"uid":"0b5e1b0e-2c53-4f5e-9a5b-1f0e2d3c4b5a"}',
        "empty_fields": '{"type":"","serv":"","val_t":"","val":null,"tags":null,"props":null,"ver":"",'
                        '"corid":"","ctime":"","uid":""}',
        "int": '{"type":"t","serv":"s","val_t":"int","val":-42}',
        "int_too_large": '{"type":"t","serv":"s","val_t":"int","val":9223372036854775808}',
        "float": '{"type":"t","serv":"s","val_t":"float","val":3}',
        "string_escapes": '{"type":"t","serv":"s","val_t":"string","val":"a\\"b\\u00e9"}',
        "bool": '{"type":"t","serv":"s","val_t":"bool","val":true}',
        "bool_array": '{"type":"t","serv":"s","val_t":"bool_array","val":[true,1,false,"true"]}',
        "int_array": '{"type":"t","serv":"s","val_t":"int_array","val":[1,"2",1.5,3]}',
        "str_array": '{"type":"t","serv":"s","val_t":"str_array","val":["a",1]}',
        "float_array": '{"type":"t","serv":"s","val_t":"float_array","val":[1,2.5,"x"]}',
        "bool_map": '{"type":"t","serv":"s","val_t":"bool_map","val":{"a":true,"b":1},"props":{"p":"x"}}',
        "str_map": '{"type":"t","serv":"s","val_t":"str_map","val":{"b":"2","a":2}}',
        "int_map": '{"type":"t","serv":"s","val_t":"int_map","val":{"a":1.5,"b":2}}',
        "float_map": '{"type":"t","serv":"s","val_t":"float_map","val":{"a":1,"b":"x"}}',
        "object": '{"type":"t","serv":"s","val_t":"object","val":{"z":1,"a":[1,{"k":null}]}}',
        "tags_props": '{"type":"cmd.x","serv":"zigbee","val_t":"null","tags":["x","a"],"props":{"a":"2","z":"1"},'
                      '"corid":"c","uid":"u"}',
        "duplicate_member": '{"type":"a","type":"b","serv":"s","val_t":"null"}',
        "not_json": '{"type":',
        # Members the envelope never reads, and bytes after the object, that a
        # JSON reader would refuse: the message stays readable.
        "latin1_tags": b'{"type":"cmd.set","serv":"zigbee","val_t":"string","val":"on","tags":["caf\xe9"],"uid":"u1"}',
        "latin1_ctime": b'{"type":"cmd.set","serv":"zigbee","val_t":"string","val":"on","ctime":"h\xe9","uid":"u1"}',
        "ver_out_of_range": '{"type":"cmd.set","serv":"zigbee","val_t":"string","val":"on","ver":1e400}',
        "trailing_bytes": b'{"type":"cmd.set","serv":"zigbee","val_t":"string","val":"on"} tail {"x":\xff',
        "unknown_member_refused": '{"type":"t","serv":"s","val_t":"str_map","val":{"a":"1"},"x":[1,,2 tru],"y":-}',
        "deep_unknown_member": '{"type":"t","serv":"s","val_t":"null","x":' + "[" * 600 + "]" * 600 + '}',
        "latin1_in_read_members": b'{"type":"t","serv":"s","val_t":"str_array","val":["a","\xe9"],'
                                  b'"props":{"\xe9":"x","b":"\xe9"}}',
    }
    for name, text in seeds.items():
        write("fuzz_message", name, text if isinstance(text, bytes) else text.encode())


# ---- fuzz_address: topics and route/topic pairs ---------------------------------------

def address_seeds():
    topics = [
        "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1", "pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1",
        "pt:j1/mt:evt/rt:app/rn:x/ad:2", "pt:j1/mt:evt/rt:cloud/rn:x/ad:2",
        "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+", "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:/ad:3",
        "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:lamp/ad:7", "pt:j1/#/rt:ad/rn:zigbee/ad:1",
        "pt:j1/mt:/rt:ad/rn:/ad:", "site7/pt:j1/mt:evt/rt:ad/rn:zigbee/ad:1", "a//pt:j1",
        "a/pt:1/pt:2", "a/xpt:1/mt:cmd", "pt:a:b", "pt:j1//mt:cmd", "pt:j1/mt:cmd/", "pt:j1/sv:a:b",
        "pt:j1/mt:evt/xx:5/rt:ad", "rn:z/rt:whatever/pt:x", "/pt:j1",
    ]
    for i, t in enumerate(topics):
        write("fuzz_address", f"topic_{i:02d}", t.encode())
    pairs = [
        ("pt:j1/mt:cmd/#", "pt:j1/mt:cmd"), ("pt:j1/mt:cmd/#", "pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"),
        ("pt:j1/+/rt:ad", "pt:j1/mt:evt/rt:ad"), ("pt:j1/+/rt:ad", "pt:j1/rt:ad"), ("a/b", "a"),
        ("+", ""), ("#", "a/b/c"), ("a/#", "a"), ("a/+", "a/"),
        ("site7/pt:j1/mt:cmd/#", "site7/pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"),
        ("pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/+/+", "pt:j1/mt:cmd/rt:dev/rn:zigbee/ad:1/sv:x/ad:2"),
    ]
    for i, (route, topic) in enumerate(pairs):
        write("fuzz_address", f"route_{i:02d}", f"{route}\n{topic}".encode())


# ---- the home scenario: interviews and attribute sets ---------------------------------

def set_answer(sig, endpoint, device):
    for holder in (endpoint, device):
        a = holder.get("answers", {})
        for key, value in a.items():
            if num(key) == sig:
                return b"\0" + answer(value)
    return b"\0" + bytes(SET_LENGTHS[sig])


def endpoint_chunks(device, ep):
    """The answers of one endpoint's interview: endpoint information, then
    every supported in-cluster's attribute sets."""
    if not ep.get("homeAutomation", True):
        return [b"\x7e"]  # NOT_AUTHORIZED: skipped
    ins = [num(c) for c in ep.get("inClusters", [])]
    outs = [num(c) for c in ep.get("outClusters", [])]
    info = bytes([0, ep["id"]]) + struct.pack("<HH", num(ep.get("profileID", 0x0104)), num(ep.get("deviceID", 0)))
    info += bytes([len(ins)]) + b"".join(struct.pack("<H", c) for c in ins)
    info += bytes([len(outs)]) + b"".join(struct.pack("<H", c) for c in outs)
    out = [info]
    clusters = ([0xEACC] if num(device.get("manufacturerCode", 0)) == VARIZID_MANUFACTURER else []) + ins
    for c in clusters:
        for sig in CLUSTER_SETS.get(c, []):
            out.append(set_answer(sig, ep, device))
    return out


def device_info(device):
    eps = [ep["id"] for ep in device["endpoints"]]
    return (bytes([0, 1 if device.get("state", True) else 0, device.get("deviceType", 0)])
            + struct.pack("<HQ", num(device.get("manufacturerCode", 0)), num(device.get("ieee", 0)))
            + bytes([len(eps)] + eps))


def interview(device):
    out = [device_info(device)]
    for ep in device["endpoints"]:
        out += endpoint_chunks(device, ep)
    return out


def home_seeds():
    scenario = json.loads(SCENARIO.read_text())
    for device in scenario["devices"]:
        udid = num(device["address"])
        name = f"home_{udid:04x}"
        first = interview(device)
        if num(device.get("manufacturerCode", 0)) == VARIZID_MANUFACTURER:
            # First interview: device information only (placeholder); the second one is full.
            seq = [first[0]] + first
        else:
            seq = first + first  # the interview, then the re-interview of the same record
        write("fuzz_interview", name, struct.pack("<H", udid) + chunks(*seq))

        for ep in device["endpoints"]:
            if not ep.get("homeAutomation", True):
                continue
            clusters = [num(c) for c in ep.get("inClusters", [])]
            if num(device.get("manufacturerCode", 0)) == VARIZID_MANUFACTURER:
                clusters.insert(0, 0xEACC)
            for c in clusters:
                if c not in SELECTOR:
                    continue
                answers = [set_answer(sig, ep, device) for sig in CLUSTER_SETS[c]]
                head = bytes([SELECTOR[c]]) + struct.pack("<H", udid) + bytes([ep["id"]])
                write("fuzz_clusters", f"{name}_ep{ep['id']}_{c:04x}", head + chunks(*answers))
                if c == 0x0004:
                    # Selector 9: the membership asked once more for groups 1 and 2.
                    listed = struct.pack("<HH", 1, 2)
                    member = b"\0" + bytes([8, 2]) + struct.pack("<HH", 1, 2)
                    write("fuzz_clusters", f"{name}_ep{ep['id']}_groups_listed",
                          bytes([9]) + head[1:] + chunks(*answers, listed, member))

    # Every cluster with the built-in zero answers as well, and a rejected status.
    for c, sel in SELECTOR.items():
        answers = [b"\0" + bytes(SET_LENGTHS[sig]) for sig in CLUSTER_SETS[c]]
        write("fuzz_clusters", f"zero_{c:04x}", bytes([sel, 0x01, 0x10, 0x01]) + chunks(*answers))
        write("fuzz_clusters", f"rejected_{c:04x}", bytes([sel, 0x01, 0x10, 0x01]) + chunks(b"\xc3"))

    # fuzz_service: the SoC version answer, then the network information twice.
    nwk = scenario["network"]
    listed = [num(d["address"]) | (0x8000 if d.get("inactive") else 0) for d in scenario["devices"]]
    info = (bytes([0]) + struct.pack("<QHHBBB", num(nwk["ieee"]), num(nwk["udid"]), num(nwk["panID"]),
                                    num(nwk["channel"]), num(nwk["state"]), len(listed))
            + b"".join(struct.pack("<H", a) for a in listed))
    version = bytes([0, 0x01, 0x02, 1, 2, 3, 6, 7])
    write("fuzz_service", "home", chunks(version, info, info))
    write("fuzz_service", "other_version_updating",
          chunks(bytes([0, 1, 2, 4, 5, 6, 6, 7]), info[:14] + bytes([3, 0]), info))
    write("fuzz_service", "no_image", chunks(b"\x98", info[:16]))
    write("fuzz_service", "odd_trailing_byte", chunks(version, info + b"\x56", info[:16] + b"\x00\x00\x01"))


# ---- fuzz_mqtt: what a broker sends, cut into reads -----------------------------------

def mqtt_varint(n):
    out = b""
    while True:
        b = n % 128
        n //= 128
        out += bytes([b | (0x80 if n else 0)])
        if not n:
            return out


def mqtt_publish(topic, payload, qos=0, pid=1, flags=0):
    body = struct.pack(">H", len(topic)) + topic + (struct.pack(">H", pid) if qos else b"") + payload
    return bytes([0x30 | (qos << 1) | flags]) + mqtt_varint(len(body)) + body


def mqtt_split(stream, size):
    return chunks(*[stream[i:i + size] for i in range(0, len(stream), size)])


def mqtt_seeds():
    connack = bytes([0x20, 2, 0, 0])
    cmd = b"pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"
    envelope = b'{"type":"cmd.state.get","serv":"zigbee","val_t":"string","val":"x"}'
    streams = {
        "session": connack + bytes([0x90, 3, 0, 1, 1]) + mqtt_publish(cmd, envelope, 1, 7) + bytes([0xD0, 0]) +
                   bytes([0x40, 2, 0, 2]),
        "qos2_in": connack + mqtt_publish(cmd, envelope, 2, 9) + bytes([0x62, 2, 0, 9]),
        "qos2_out": bytes([0x50, 2, 0, 3, 0x70, 2, 0, 3]),
        "oversized_qos1": mqtt_publish(b"big", b"x" * 300, 1, 5) + bytes([0xD0, 0]),
        "long_topic": mqtt_publish(b"t" * 200, b"ok"),
        "refused": bytes([0x20, 2, 0, 5]),
        "suback_refused": bytes([0x90, 4, 0, 1, 0x80, 1]),
        "unsuback": bytes([0xB0, 2, 0, 1]),
        "bad_pubrel_flags": bytes([0x60, 2, 0, 1]),
        "varint_5_bytes": bytes([0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01]),
        "huge_publish_head": bytes([0x32, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 0x74, 0, 1]) + b"z" * 64,
        "qos3": bytes([0x36, 3, 0, 1, 0x74]),
        "wildcard_topic": mqtt_publish(b"a/#", b""),
        "subscribe_from_broker": bytes([0x82, 0]),
    }
    for name, stream in streams.items():
        write("fuzz_mqtt", name, bytes([64]) + mqtt_split(stream, 7))
    write("fuzz_mqtt", "session_one_read", bytes([255]) + mqtt_split(streams["session"], 255))


# ---- fuzz_mqtt_session: a session's life, as its driver feeds it -----------------------

def mqtt_session_seeds():
    up, failed, refused, closed, tick_to_deadline, stop = b"\x00", b"\x01", b"\x11", b"\x03", b"\x16", b"\x09"
    written = b"\xF5"  # all that is waiting (up to 960 bytes)

    def data(op, payload):
        return bytes([op, len(payload)]) + payload

    def received(stream):
        return data(2, stream)

    connack = bytes([0x20, 2, 0, 0])
    cmd = b"pt:j1/mt:cmd/rt:ad/rn:zigbee/ad:1"
    life = (up + written + received(connack) + data(0x17, cmd) + written + received(bytes([0x90, 3, 0, 1, 1])) +
            data(0x18, b'{"type":"evt.state.report"}') + written + received(bytes([0x40, 2, 0, 2])) +
            received(mqtt_publish(cmd, b"{}", 1, 7)) + written + tick_to_deadline + written +
            received(bytes([0xD0, 0])) + closed + tick_to_deadline + up + written + received(connack) +
            received(bytes([0x90, 3, 0, 3, 0x80])) + tick_to_deadline + written + stop + written)
    write("fuzz_mqtt_session", "life", life)
    write("fuzz_mqtt_session", "start_retries", (failed + tick_to_deadline) * 4 + refused + tick_to_deadline)
    write("fuzz_mqtt_session", "silent_broker", up + written + tick_to_deadline * 3)
    write("fuzz_mqtt_session", "refused_connack", up + written + received(bytes([0x20, 2, 0, 5])) + tick_to_deadline)


def gbl_seeds():
    tool = ROOT / "build" / "dev" / "mp-make-gbl"
    if not tool.exists():
        print(f"fuzz_gbl seeds left as they are: {tool} is not built")
        return
    out = OUT / "fuzz_gbl"
    out.mkdir(parents=True, exist_ok=True)
    subprocess.run([str(tool), "--fuzz-seeds", str(out)], check=True)


def main():
    # Files are overwritten, never removed: reproducers of fixed crashes
    # (crash-*) stay beside the seeds.
    frame_seeds()
    reader_seeds()
    message_seeds()
    address_seeds()
    home_seeds()
    mqtt_seeds()
    mqtt_session_seeds()
    gbl_seeds()


if __name__ == "__main__":
    main()
