#!/usr/bin/env node
// A real Pusher-protocol server for the realtime tests: soketi with one app, and a way to send
// events to it through the `pusher` server package.
//
// Everything soketi opens is on 127.0.0.1: the WebSocket/HTTP listener, the metrics listener
// (metrics off) and the UDP socket of its cluster discovery, which by default binds 0.0.0.0 and
// broadcasts to 255.255.255.255: here it binds 127.0.0.1 on a free port of its own and sends
// only to 127.0.0.1. (Its node list changes nothing with the local adapter used here.)
//
//   node soketi_server.mjs serve [--app-id ID] [--key KEY] [--secret SECRET] [--port PORT]
//     (or SOKETI_APP_ID, SOKETI_APP_KEY, SOKETI_APP_SECRET; port 0 by default: any free port)
//     Prints "soketi listening on PORT" on stdout once it accepts connections, and exits when
//     its standard input closes. Each line read from standard input is a command:
//       trigger CHANNEL EVENT [COUNT]  sends COUNT events (1 by default) through the `pusher`
//                                      package, one request each, in order; answers
//                                      "triggered COUNT" or "trigger failed: WHY"
//       stop                           exits at once, dropping every connection
//   node soketi_server.mjs trigger --port PORT [--app-id ID] [--key KEY] [--secret SECRET]
//       CHANNEL EVENT [DATA]
//     Sends one event to a running server and exits 0 once it was accepted, 2 otherwise.
//
// soketi loads the pm2 process manager, which makes a folder under PM2_HOME (~/.pm2 when unset):
// give it a temporary one.
import dgram from 'node:dgram';
import { createRequire } from 'node:module';
import readline from 'node:readline';

const require = createRequire(import.meta.url);

function parse_args(argv) {
  const named = {};
  const rest = [];
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    if (a.startsWith('--')) {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      named[a.slice(2)] = argv[++i];
    } else {
      rest.push(a);
    }
  }
  return { named, rest };
}

function app_of(named) {
  return {
    id: named['app-id'] ?? process.env.SOKETI_APP_ID ?? 'app-id',
    key: named.key ?? process.env.SOKETI_APP_KEY ?? 'app-key',
    secret: named.secret ?? process.env.SOKETI_APP_SECRET ?? 'app-secret',
  };
}

function pusher_client(app, port) {
  const Pusher = require('pusher');
  return new Pusher({
    appId: app.id,
    key: app.key,
    secret: app.secret,
    host: '127.0.0.1',
    port: String(port),
    useTLS: false,
  });
}

// Sends one event. soketi may answer a refusal with the status 200 and an error body, so the
// body must say {"ok": true}.
async function send_event(pusher, channel, event, data) {
  const response = await pusher.trigger(channel, event, data);
  const body = await response.json().catch(() => null);
  if (!body || body.ok !== true) throw new Error(`refused: ${JSON.stringify(body)}`);
}

// A free UDP port on 127.0.0.1 for the cluster discovery, which cannot take port 0 itself.
function free_udp_port() {
  return new Promise((resolve, reject) => {
    const socket = dgram.createSocket('udp4');
    socket.once('error', reject);
    socket.bind({ address: '127.0.0.1', port: 0, exclusive: true }, () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

async function serve(named) {
  const app = app_of(named);
  const requested = Number(named.port ?? 0);
  if (!Number.isInteger(requested) || requested < 0 || requested > 65535)
    throw new Error('--port must be a port number');

  // soketi logs with console.log; stdout carries only this launcher's own lines.
  const say = (line) => process.stdout.write(`${line}\n`);
  console.log = (...args) => console.error(...args);
  console.info = console.log;

  const uWS = require('uWebSockets.js');
  const { Server } = require('@soketi/soketi');
  const discovery_port = await free_udp_port();
  const server = new Server({
    host: '127.0.0.1',
    port: requested,
    'appManager.array.apps.0.id': app.id,
    'appManager.array.apps.0.key': app.key,
    'appManager.array.apps.0.secret': app.secret,
    // Discovery: `address` is what its socket binds; `hostname` is only a label it sends.
    'cluster.address': '127.0.0.1',
    'cluster.hostname': '127.0.0.1',
    'cluster.port': discovery_port,
    'cluster.unicast': '127.0.0.1',
    'cluster.broadcast': '127.0.0.1',
    'cluster.multicast': null,
    'metrics.enabled': false,
    'metrics.host': '127.0.0.1',
    'metrics.port': 0,
    shutdownGracePeriod: 0,
  });

  await new Promise((resolve) => server.start(resolve));
  if (!server.serverProcess) throw new Error('soketi could not listen');
  const port = uWS.us_socket_local_port(server.serverProcess);
  const pusher = pusher_client(app, port);

  const lines = readline.createInterface({ input: process.stdin });
  // Commands run one after another, so a burst's events leave in order.
  let queue = Promise.resolve();
  lines.on('line', (line) => {
    const [command, ...args] = line.trim().split(/\s+/);
    if (command === 'stop') process.exit(0);
    if (command !== 'trigger') {
      if (command) say(`unknown command: ${command}`);
      return;
    }
    queue = queue.then(async () => {
      const [channel, event, count = '1'] = args;
      try {
        const n = Number(count);
        if (!channel || !event || !Number.isInteger(n) || n < 1)
          throw new Error('usage: trigger CHANNEL EVENT [COUNT]');
        for (let i = 0; i < n; ++i) await send_event(pusher, channel, event, { n: i });
        say(`triggered ${n}`);
      } catch (e) {
        say(`trigger failed: ${e.status ?? ''} ${e.message ?? e}`.replace(/\s+/g, ' '));
      }
    });
  });
  lines.on('close', () => process.exit(0));
  say(`soketi listening on ${port}`);
}

async function trigger(named, rest) {
  const [channel, event, data = '{}'] = rest;
  if (!named.port || !channel || !event)
    throw new Error('usage: trigger --port PORT CHANNEL EVENT [DATA]');
  const pusher = pusher_client(app_of(named), Number(named.port));
  await send_event(pusher, channel, event, JSON.parse(data));
  process.stdout.write('triggered 1\n');
}

const [mode, ...argv] = process.argv.slice(2);
try {
  const { named, rest } = parse_args(argv);
  if (mode === 'serve') await serve(named);
  else if (mode === 'trigger') await trigger(named, rest);
  else throw new Error('usage: soketi_server.mjs serve|trigger [options]');
} catch (e) {
  process.stderr.write(`soketi_server: ${e.message ?? e}\n`);
  process.exit(2);
}
