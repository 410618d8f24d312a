// A loopback stand-in for the window host, for looking at the built page:
// serves dist/ and answers /bridge/call and /bridge/events with canned data.
// POST /mock/scenario {"name": "..."} picks the canned state.
//   node scripts/mock-host.mjs [port]
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const port = Number(process.argv[2] || 4317);

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
};

const srv = (id, name, region, fields = {}) => ({
  id,
  name,
  region,
  host: `${id}.vpn.example`,
  port: 443,
  status: 'online',
  enabled: true,
  currentUsers: 10,
  capacityUsers: 100,
  load: 10,
  flag: '',
  pingMs: null,
  pingStatus: 'skipped',
  pingError: '',
  available: true,
  ...fields,
});

const SERVERS = [
  srv('de-fra', 'Frankfurt-1', 'DE Frankfurt', { flag: ':de:', pingMs: 38, pingStatus: 'ok' }),
  srv('fi-hel', 'Helsinki', 'FL Helsinki', { pingMs: 57, pingStatus: 'ok' }),
  srv('nl-ams', 'Amsterdam', 'NL Amsterdam', { pingMs: 84, pingStatus: 'ok' }),
  srv('gb-lon', 'London', 'UK London', { pingMs: 122, pingStatus: 'ok' }),
  srv('se-sto', 'Stockholm', 'SE Stockholm', { pingMs: 150, pingStatus: 'ok' }),
  srv('us-nyc', 'New York', 'US New York', { pingMs: 212, pingStatus: 'ok' }),
  srv('at-vie', 'Vienna', 'AT Vienna', { pingStatus: 'error', pingError: 'timeout' }),
  srv('fr-par', 'Paris', 'FR Paris', { available: false, status: 'offline', pingStatus: 'skipped' }),
  srv('x-1', '', '', { host: 'edge-7.vpn.example' }),
];

const snap = (state, extra = {}) => ({
  state,
  statusText: state === 'connected' ? 'Подключено' : 'Disconnected',
  uploadBps: 0,
  downloadBps: 0,
  totalUpload: 0,
  totalDownload: 0,
  updatedAtUnixMs: Date.now(),
  ...extra,
});

const scenarios = {
  activation: { active: false, snapshot: snap('disconnected'), selection: { mode: 'auto', serverId: '' } },
  'dashboard-auto': { active: true, snapshot: snap('disconnected'), selection: { mode: 'auto', serverId: '' } },
  connected: {
    active: true,
    snapshot: snap('connected'),
    selection: { mode: 'manual', serverId: 'de-fra' },
    // two snapshots so that the second counts against the first as a baseline
    events: [
      snap('connected', { totalUpload: 1000, totalDownload: 5000 }),
      snap('connected', { totalUpload: 48_000_000, totalDownload: 1_342_177_280 }),
    ],
  },
  connecting: { active: true, snapshot: snap('connecting'), selection: { mode: 'auto', serverId: '' } },
  error: {
    active: true,
    snapshot: snap('disconnected'),
    selection: { mode: 'auto', serverId: '' },
    events: [snap('error', { statusText: 'Connection lost: [E_EXIT] Движок туннеля неожиданно завершился' })],
  },
};

let current = scenarios.activation;
const clients = new Set();

function send(res, name, payload) {
  res.write(`event: ${name}\ndata: ${JSON.stringify(payload ?? null)}\n\n`);
}

function call(method, args) {
  switch (method) {
    case 'GetActivation':
      return current.active
        ? { active: true, deviceId: 'd3f1c2a9-7b44-4e0e-9a51-0c2f6a7e9b13', baseUrl: 'https://api.example', token: 't' }
        : { active: false, deviceId: '', baseUrl: '', token: '' };
    case 'GetSnapshot':
      return current.snapshot;
    case 'GetStartVpnWithSystem':
      return true;
    case 'GetServerSelection':
      return current.selection;
    case 'SetServerSelection':
      current.selection = { mode: args[0], serverId: args[1] };
      return current.selection;
    case 'GetServers':
      return SERVERS;
    case 'Connect':
    case 'Disconnect':
    case 'SetStartVpnWithSystem':
      return null;
    default:
      throw new Error(`unknown method ${method}`);
  }
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => resolve(data));
  });
}

createServer(async (req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname === '/bridge/call' && req.method === 'POST') {
    const { method, args } = JSON.parse(await readBody(req));
    let answer;
    try {
      answer = { ok: true, result: call(method, args) ?? null };
    } catch (err) {
      answer = { ok: false, error: err.message };
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(answer));
    return;
  }
  if (url.pathname === '/bridge/events') {
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', Connection: 'keep-alive' });
    res.write(': hello\n\n');
    clients.add(res);
    req.on('close', () => clients.delete(res));
    setTimeout(() => {
      for (const ev of current.events ?? []) send(res, 'vpn:snapshot', ev);
    }, 300);
    return;
  }
  if (url.pathname === '/mock/scenario' && req.method === 'POST') {
    const { name } = JSON.parse(await readBody(req));
    current = structuredClone(scenarios[name]);
    res.end('ok');
    return;
  }
  const file = path.join(root, url.pathname === '/' ? 'index.html' : path.normalize(url.pathname));
  if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
    res.writeHead(404);
    res.end('not found');
    return;
  }
  res.writeHead(200, { 'Content-Type': types[path.extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
}).listen(port, '127.0.0.1', () => console.log(`mock host on http://127.0.0.1:${port}/`));
