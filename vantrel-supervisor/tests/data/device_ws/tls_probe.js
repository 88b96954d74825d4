// A public-listener client on Node's own TLS: connects to 127.0.0.1 at the port given
// first, writes the bytes given second in hex (a PROXY line, or nothing), runs TLS over the
// same socket and then a WebSocket upgrade. With a third argument it waits that many
// milliseconds after the upgrade and sends one text message "{". Prints one JSON line per
// event.
const net = require('net');
const tls = require('tls');
const [port, prefixHex, holdMs] = process.argv.slice(2);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const raw = net.connect({ host: '127.0.0.1', port: Number(port) }, () => {
  if (prefixHex) raw.write(Buffer.from(prefixHex, 'hex'));
  const secure = tls.connect({ socket: raw, rejectUnauthorized: false, servername: 'device.test' }, () => {
    const leaf = secure.getPeerCertificate().raw;
    print({ event: 'secure', protocol: secure.getProtocol(), leaf: leaf ? leaf.toString('base64') : '' });
    secure.write('GET / HTTP/1.1\r\nHost: device.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  });
  let received = Buffer.alloc(0);
  let upgraded = false;
  secure.on('data', (chunk) => {
    received = Buffer.concat([received, chunk]);
    if (!upgraded) {
      const end = received.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      print({ event: 'upgrade', status: Number(received.subarray(9, 12).toString()) });
      received = received.subarray(end + 4);
      if (holdMs === undefined) {
        secure.end();
        return;
      }
      setTimeout(() => {
        const mask = [1, 2, 3, 4];
        const payload = Buffer.from('{');
        secure.write(Buffer.from([0x81, 0x80 | payload.length, ...mask, ...payload.map((b, i) => b ^ mask[i % 4])]));
      }, Number(holdMs));
    }
    while (received.length >= 2 && (received[1] & 0x7f) <= 125 && received.length >= 2 + (received[1] & 0x7f)) {
      const length = received[1] & 0x7f;
      const opcode = received[0] & 0x0f;
      print({ event: 'frame', opcode, text: received.subarray(2, 2 + length).toString() });
      received = received.subarray(2 + length);
      if (opcode === 1) secure.end();
    }
  });
  secure.on('error', (error) => print({ event: 'error', message: error.message }));
  secure.on('close', () => {
    print({ event: 'close' });
    process.exit(0);
  });
});
raw.on('error', (error) => {
  print({ event: 'error', message: error.message });
  process.exit(0);
});
