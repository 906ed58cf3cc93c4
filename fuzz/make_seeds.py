#!/usr/bin/env python3
"""Writes the hand-made seed files of fuzz/corpus/<target>/ from the cases
the unit tests use. Files the fuzzer found (named finding-*) are kept as
they are. Run from anywhere: python3 fuzz/make_seeds.py"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode('latin-1')
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


def addr_url():
    texts = [
        'http://user:pw@10.1.2.3:8080/a?b', 'http://[::1]:8000/x', 'wss://dash.example:8443/api/v2/rpc',
        'tcp://10.0.0.1:99999', 'http://h/a@b/c', '10.0.0.1:1234', 'mqtts://10.0.0.1', 'udp://[fe80::1%eth0]:53',
        '', 'localhost', '001.2.3.4', '::ffff:10.0.0.1', '[::1]', 'fe80::1:2', '1:2:3:4:5:6:7:8',
        '2001:DB8::8:800:200c:417A', ':::1', '1::2::3', '-0.0.0.0/0,+192.168.0.0/16', '+10.0.0.0/8,,+1.1.1.1',
        '+10.0.0.0/8 trailing', '*10.0.0.0/8', '+99999999999999999999.0.0.0/8',
    ]
    for i, t in enumerate(texts):
        write('addr_url', '%02d' % i, bytes([i * 37 % 256]) + t.encode())


JSON_DOCS = [
    ('$.a.b[1]', '{"a":{"b":[10,20,30]}}'), ('$[1][0]', '[[1,2],[3,4]]'), ('$.x\\.y', '{"x.y":1}'),
    ('$.params', '{"id":1,"method":"x","params":{"a":[1,2]}}'), ('$.s', '{"s":"a\\nb\\u0041\\"q\\\\"}'),
    ('$.d', '{"d":"aGVsbG8="}'), ('$.h', '{"h":"0aFf1"}'), ('$.n', '{"n":-1.5e2,"b":false,"z":null}'),
    ('$', '"ab\\"c"'), ('$[0]', '[1,]'), ('$.a', '{"a":1,"a":2,}'), ('$', 'truex'), ('$', '-'),
    ('$.list[1].name', '{"list":[{"name":"a"},{"name":"b"}]}'), ('$[3]', '[' * 21 + ']' * 21),
    ('$.a', ' {\n\t"a" : [ 1 ,\r "x y" ] } '), ('$.a', '{"a":1,@}'), ('$[0]', '["abc'),
]


def json_targets():
    for i, (path, doc) in enumerate(JSON_DOCS):
        data = bytes([i * 29 % 256]) + path.encode() + b'\n' + doc.encode()
        write('json', '%02d' % i, data)
        write('json_get', '%02d' % i, data)


def jsonrpc():
    frames = [
        '{"id":1,"method":"RPC.List"}', '{"method":"Echo","params":[1,2]}', '{"id":"x1","method":"Nope"}',
        '{"id":5,"result":true}', '{"id":5,"error":{}}', 'hello', '{"id":1,"method":42}',
        '{"id":{"k":[1]},"method":"Echo","params":{"a":"\\u00e9"}}', '{"id":2,"method":"Fail.now"}',
        '{"id":3,"method":"Get.s","params":{"s":"a\\tb"}}', '{"id":4,"method":"Get","params":{"s":1}}',
        '{"id":7,"method":"E\\"cho"}', '{"method":"Echo","id":9,"params":"str\\n"} trailing',
    ]
    for i, f in enumerate(frames):
        write('jsonrpc', '%02d' % i, f)


def base64():
    for i, t in enumerate(['aGVsbG8=', 'YQ==', 'YWI=', 'YWJj', 'YQ', 'Y!==', '=QQQ', 'YWJjZA', 'YQ==YWI=',
                           'dXNlcjpwYXNz', '']):
        write('base64', '%02d' % i, t)


MULTIPART = ('--xx\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n'
             '--xx\r\nContent-Disposition: form-data; name="f"; filename="x.txt"\r\n\r\nbody\r\n--xx--\r\n')
HTTP_MESSAGES = [
    'GET / HTTP/1.1\r\n\r\n',
    'GET /a?x=1&y=%41%42&offset=0x10&access_token=t%20k HTTP/1.0\nHost: h\n\n',
    'POST /api/dev HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello',
    'POST /upload?offset=0 HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789',
    'POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n005\r\nworld\r\n0\r\n\r\n'
    'GET /next HTTP/1.1\r\n\r\n',
    'HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0000000000\r\n\r\n',
    'HTTP/1.1 200 OK\r\n\r\nabc',
    'HTTP/1.1 204\r\n\r\n',
    'GET / HTTP/1.1\r\nX-A:   v   \r\nflag\r\nB: 2\r\n\r\n',
    'GET / HTTP/1.1\r\nAuthorization: Basic am9lOnMzY3I6dA==\r\n\r\n',
    'GET / HTTP/1.1\r\nAuthorization: Bearer tok123\r\n\r\n',
    'GET / HTTP/1.1\r\nCookie: a=1; access_token="q q"; b=2\r\n\r\n',
    'POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=xx\r\nContent-Length: %d\r\n\r\n%s'
    % (len(MULTIPART), MULTIPART),
    'POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n',
    'GET /\x01 HTTP/1.1\r\n\r\n',
    'GET / HTTP/1.1\r\nH0: 0\r\n' + ''.join('H%d: %d\r\n' % (i, i) for i in range(1, 42)) + '\r\n',
    # Framing a proxy could read otherwise: refused with 400.
    'POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 26\r\n\r\nhelloGET /s HTTP/1.1\r\n\r\n',
    'POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\nhello',
    'POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello',
    'POST / HTTP/1.1\r\nContent-Length: 18446744073709551621\r\n\r\nhello',
    'POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\ncut',
]


def http():
    for i, m in enumerate(HTTP_MESSAGES):
        write('http_parse', '%02d' % i, bytes([i * 41 % 256]) + m.encode('latin-1'))
        # Options: every handler behaviour in turn; reads of up to 1, 8 and
        # 64 bytes as well as whole.
        for j, seed in enumerate([0, 1, 8, 64]):
            if (i + j) % 2 == 0:
                write('http', '%02d-%d' % (i, j), bytes([(i * 7 + j) % 32, seed - 1 if seed else 0]) + m.encode('latin-1'))


def ws_frame(op, payload, fin=True, mask=b''):
    b = bytes([(0x80 if fin else 0) | op])
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        b += bytes([m | n])
    elif n < 65536:
        b += bytes([m | 126, n >> 8, n & 255])
    else:
        b += bytes([m | 127]) + n.to_bytes(8, 'big')
    if mask:
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return b + mask + payload


def ws():
    key = b'\x01\x02\x03\x04'
    streams = [
        ws_frame(1, b'hello', mask=key),
        ws_frame(2, bytes(range(200)), mask=key),
        ws_frame(1, b'frag', fin=False, mask=key) + ws_frame(9, b'ping', mask=key) +
        ws_frame(0, b'ment', fin=False, mask=key) + ws_frame(0, b'ed', mask=key),
        ws_frame(0, b'stray continuation') + ws_frame(10, b'') + ws_frame(8, b'\x03\xe8bye'),
        bytes([0x81, 0x7f]) + (5).to_bytes(8, 'big') + b'hello',  # long length form, short payload
        ws_frame(3, b'reserved op'),
        bytes([0x81, 0x7f]) + (1 << 40).to_bytes(8, 'big'),
        # Protocol errors: a new message inside one, reserved bits, a long
        # or fragmented ping; each closes with 1002.
        ws_frame(1, b'Two', fin=False, mask=key) + ws_frame(1, b'Starts.Test', mask=key),
        bytes([0xc1, 0x81]) + key + b'x',
        ws_frame(9, b'p' * 126, mask=key) + ws_frame(9, b'p', fin=False, mask=key),
    ]
    response = (b'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
                b'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n')
    for i, st in enumerate(streams):
        write('ws', 'server-%02d' % i, bytes([(i * 2) & 0xfe, 0 if i % 2 else 16]) + st)
        write('ws', 'client-%02d' % i, bytes([1 | (i * 2) & 6, 0 if i % 2 == 0 else 5]) + response + st)
    write('ws', 'client-refused', bytes([1, 0]) + b'HTTP/1.1 403 Forbidden\r\n\r\n')


def mqtt_packet(cmd, flags, body):
    n, length = len(body), b''
    while True:
        b, n = n & 0x7f, n >> 7
        length += bytes([b | (0x80 if n else 0)])
        if not n:
            break
    return bytes([cmd << 4 | flags]) + length + body


def mqtt_str(s):
    return len(s).to_bytes(2, 'big') + s


def mqtt():
    connect = mqtt_packet(1, 0, mqtt_str(b'MQTT') + b'\x04\x02\x00\x3c' + mqtt_str(b'dev1'))
    connack = mqtt_packet(2, 0, b'\x00\x00')
    refused = mqtt_packet(2, 0, b'\x00\x05')
    pub0 = mqtt_packet(3, 0, mqtt_str(b'a/b') + b'hello')
    pub1 = mqtt_packet(3, 2, mqtt_str(b'a/b') + b'\x00\x07' + b'data')
    pub5 = mqtt_packet(3, 2, mqtt_str(b't') + b'\x00\x08' + b'\x03\x01\x01\x00' + b'v5 payload')
    sub = mqtt_packet(8, 2, b'\x00\x01' + mqtt_str(b'a/#') + b'\x01' + mqtt_str(b'b/+') + b'\x00')
    unsub = mqtt_packet(10, 2, b'\x00\x02' + mqtt_str(b'a/#') + mqtt_str(b'b/+'))
    ping, puback, disc = mqtt_packet(12, 0, b''), mqtt_packet(4, 0, b'\x00\x07'), mqtt_packet(14, 0, b'')
    streams = [
        (0, connect + sub + pub0 + pub1 + unsub + ping + disc),   # accepted, handler ignores
        (4, connect + sub + pub1 + unsub + ping + disc),          # accepted, answering broker
        (1, connack + pub0 + pub1 + puback),                      # 3.1.1 client
        (3, connack + pub5 + puback),                             # version 5 client
        (1, refused),
        (4, bytes([0x30, 0xff, 0xff, 0xff, 0xff, 0x01])),         # five length bytes
        (4, mqtt_packet(2, 0, b'\x00') + mqtt_packet(3, 0, b'\x00')),  # too short to parse
    ]
    for i, (opt, st) in enumerate(streams):
        write('mqtt', '%02d' % i, bytes([opt, 0 if i % 2 == 0 else 3]) + st)


def dns():
    # The captured replies the resolver tests use, plus hand-made oddities.
    src = os.path.join(HERE, '..', 'tests', 'data', 'dns')
    for f in sorted(os.listdir(src)):
        if f.endswith('.bin'):
            with open(os.path.join(src, f), 'rb') as fp:
                write('dns', f[:-4], fp.read())
    header = b'\x00\x07\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00'
    question = b'\x01a\x04test\x00\x00\x01\x00\x01'
    write('dns', 'pointer-loop', header + question + b'\xc0\x1d\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04'
          b'\x0a\x00\x00\x01' + b'\xc0\x1d')
    write('dns', 'pointer-chain', header + question + b'\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02'
          b'\xc0\x1d')
    write('dns', 'label-past-end', header + b'\x3fab')


def sntp():
    def packet(byte0, stratum, secs, frac):
        return bytes([byte0, stratum]) + bytes(38) + secs.to_bytes(4, 'big') + frac.to_bytes(4, 'big')
    write('sntp', 'v3-server', packet(0x1c, 1, 3900000000, 1 << 31))
    write('sntp', 'v4-broadcast', packet(0x25, 2, 3900000000, 0))
    write('sntp', 'kiss-of-death', packet(0x24, 0, 0, 0))
    write('sntp', 'client-mode', packet(0x23, 1, 3900000000, 0))
    write('sntp', 'before-1970', packet(0x24, 1, 1 << 31, 0))
    write('sntp', 'next-era', packet(0x24, 1, 100, 0))
    write('sntp', 'short', packet(0x24, 1, 3900000000, 0)[:47])


def config():
    files = [
        (0x8f, 'a.b', 'x y', ''),
        (0x9f, 'device.pass', 'secret', 'velvo.url wss://h/api/v2/rpc\ndevice.pass old\n# comment\ndevice.pass dup\n'),
        (0x05, 'wifi.sta', 'v', 'wifi.sta.ssid net\r\nwifi.sta.pass pw\r\n'),
        (0x3f, 'debug.level', '', '  debug.level\t3\n#x hidden\nname-only\n'),
        (0xbf, 'a', 'b', 'a 1\x00ignored\na 2'),
        (0x02, '#x', 'y', 'x' * 300 + ' long\n'),
    ]
    for i, (opt, name, value, body) in enumerate(files):
        write('config', '%02d' % i, bytes([opt]) + ('%s\n%s\n%s' % (name, value, body)).encode('latin-1'))


def cli():
    lines = ['set a.b x y\n', 'set debug.level 3\r\n', 'll 3,http=4\n', 'set a.b -\n', 'set\n', 'bogus\n',
             ' reboot\n', 'x' * 130 + '\nset a b\n', '\xff\x00set c d\n', 'set n ' + 'v' * 260 + '\n']
    for i, l in enumerate(lines):
        write('cli', '%02d' % i, l)


def http_serve():
    requests = [
        'GET / HTTP/1.1\r\n\r\n', 'GET /a.txt HTTP/1.1\r\nRange: bytes=3-7\r\n\r\n',
        'GET /a.txt HTTP/1.1\r\nRange: bytes=30-\r\n\r\nHEAD /a.txt HTTP/1.1\r\n\r\n',
        'GET /a.txt HTTP/1.1\r\nIf-None-Match: "0.37"\r\n\r\n', 'GET /sub HTTP/1.1\r\n\r\n',
        'GET /sub/ HTTP/1.1\r\n\r\nGET /sub/c.txt HTTP/1.1\r\n\r\n', 'GET /p/b.css HTTP/1.1\r\n\r\n',
        'GET /../outside.txt HTTP/1.1\r\n\r\n', 'GET /%2e%2e/outside.txt HTTP/1.1\r\n\r\n',
        'GET /sub/..%2f..%2foutside.txt HTTP/1.1\r\n\r\n', 'GET /p/../../rootx/outside.txt HTTP/1.1\r\n\r\n',
        'GET /..\\outside.txt HTTP/1.1\r\n\r\n', 'GET /a.txt%00.css HTTP/1.1\r\n\r\n',
        'GET /missing HTTP/1.1\r\n\r\n', 'GET /a.txt HTTP/1.1\r\nRange: bytes=9-2\r\n\r\n',
    ]
    for i, r in enumerate(requests):
        write('http_serve', '%02d' % i, bytes([i & 1, 0 if i % 3 else 7]) + r.encode('latin-1'))


def main():
    http_serve()
    cli()
    config()
    sntp()
    dns()
    mqtt()
    ws()
    http()
    addr_url()
    json_targets()
    jsonrpc()
    base64()
    return 0


if __name__ == '__main__':
    sys.exit(main())
