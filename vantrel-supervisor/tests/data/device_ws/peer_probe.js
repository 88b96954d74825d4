// A WebSocket peer on Node's own client: opens the address given first, sends each further
// argument as a text message once open, and prints one JSON line per event, with the
// milliseconds since the connection opened.
const address = process.argv[2];
const messages = process.argv.slice(3);
let openedAt = Date.now();
const since = () => Date.now() - openedAt;
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const socket = new WebSocket(address);
socket.onopen = () => {
  openedAt = Date.now();
  print({ event: 'open' });
  for (const message of messages) socket.send(message);
};
socket.onmessage = (event) => print({ event: 'message', data: String(event.data), at: since() });
socket.onerror = () => print({ event: 'error', at: since() });
socket.onclose = (event) => {
  print({ event: 'close', code: event.code, reason: event.reason, wasClean: event.wasClean, at: since() });
  process.exit(0);
};
