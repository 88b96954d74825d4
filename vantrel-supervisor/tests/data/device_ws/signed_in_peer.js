// A signed-in browser console on Node's own WebSocket client: opens the address given
// first, authenticates with the token given second and, once accepted, follows the server
// given third. Every message it gets is printed as one line of JSON; every line read from
// standard input is sent as a text message. It ends when the connection closes.
const [address, token, serverId] = process.argv.slice(2);
const print = (event) => process.stdout.write(JSON.stringify(event) + '\n');
const socket = new WebSocket(address);
const outgoing = [];
let open = false;

socket.onopen = () => {
  open = true;
  socket.send(JSON.stringify({ type: 'auth', token }));
  for (const message of outgoing.splice(0)) socket.send(message);
};
socket.onmessage = (event) => {
  const frame = JSON.parse(String(event.data));
  print({ event: 'message', frame });
  if (frame.type === 'auth-ok') socket.send(JSON.stringify({ type: 'subscribe-logs', serverId }));
};
socket.onerror = () => print({ event: 'error' });
socket.onclose = (event) => {
  print({ event: 'close', code: event.code, reason: event.reason });
  process.exit(0);
};

let pending = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let end;
  while ((end = pending.indexOf('\n')) >= 0) {
    const line = pending.slice(0, end);
    pending = pending.slice(end + 1);
    if (open) socket.send(line);
    else outgoing.push(line);
  }
});
process.stdin.on('end', () => socket.close(1000));
