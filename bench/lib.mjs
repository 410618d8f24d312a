// What the whole-process benchmarks share: readings from /proc, a client of
// the window's bridge (the same calls and event stream the page uses), and
// the summary of several runs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

/** Milliseconds on the monotonic clock (the one the fake engine stamps with). */
export const nowMs = () => Number(process.hrtime.bigint()) / 1e6;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
}

/** CPU time (user + system, threads that ended included) in ms, or 0 once the process is gone. */
export function cpuMs(pid) {
  const stat = readProc(pid, 'stat');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return stat ? (Number(fields[11]) + Number(fields[12])) * TICK_MS : 0;
}

function statusKb(pid, key) {
  const m = readProc(pid, 'status').match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : 0;
}

/** Memory, threads and descriptors of one process. */
export function usage(pid) {
  let fds = 0;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {}
  const pss = readProc(pid, 'smaps_rollup').match(/^Pss:\s+(\d+)/m);
  return {
    rssMB: statusKb(pid, 'VmRSS') / 1024,
    anonMB: statusKb(pid, 'RssAnon') / 1024,
    pssMB: pss ? Number(pss[1]) / 1024 : 0,
    threads: statusKb(pid, 'Threads'),
    fds,
  };
}

export function processName(pid) {
  return readProc(pid, 'comm').trim();
}

/** The process and everything it started, still running. */
export function tree(pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = readProc(entry, 'stat');
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of children.get(p) || []) walk(c);
  };
  walk(pid);
  return out;
}

/**
 * The share of one core that `pids()` used over `ms`, in all and by process
 * name (processes that end meanwhile count until their last reading).
 */
export async function cpuPercent(pids, ms) {
  const before = new Map(pids().map((p) => [p, { cpu: cpuMs(p), name: processName(p) }]));
  const start = nowMs();
  await sleep(ms);
  const elapsed = nowMs() - start;
  const byName = {};
  let total = 0;
  for (const p of new Set([...before.keys(), ...pids()])) {
    const after = cpuMs(p);
    if (!after) continue;
    const share = (100 * (after - (before.get(p)?.cpu || 0))) / elapsed;
    const name = before.get(p)?.name || processName(p);
    byName[name] = (byName[name] || 0) + share;
    total += share;
  }
  return { total, byName };
}

function request(port, method, target, headers = {}, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: target, agent: false, headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        let data = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (data += d));
        res.on('end', () => resolve({ status: res.statusCode, body: data }));
      },
    );
    req.setTimeout(60_000, () => req.destroy(new Error(`no answer to ${method} ${target}`)));
    req.on('error', reject);
    req.end(body);
  });
}

/**
 * Trades the start address's ticket for a session, as the page does, and
 * answers a client with call() and a snapshot stream.
 */
export async function openBridge(startUrl) {
  const url = new URL(startUrl);
  const port = Number(url.port);
  // A browser names the page's origin on this POST; the bridge asks for it.
  const session = await request(port, 'POST', '/bridge/session', {
    Origin: url.origin,
    'X-Quarlo-Ticket': url.searchParams.get('t'),
  });
  if (session.status !== 200) throw new Error(`the bridge refused the start ticket (${session.status})`);
  const token = JSON.parse(session.body).token;
  const auth = { 'X-Quarlo-Token': token };

  const states = [];
  const waiters = new Set();
  let stream = null;

  return {
    async call(method, ...args) {
      const r = await request(port, 'POST', '/bridge/call', { ...auth, 'Content-Type': 'application/json' },
        JSON.stringify({ method, args }));
      const answer = r.status === 200 ? JSON.parse(r.body) : { ok: false, error: `HTTP ${r.status}` };
      if (!answer.ok) throw new Error(`${method}: ${answer.error}`);
      return answer.result;
    },
    /** Opens the event stream; every snapshot's state is noted with its arrival time. */
    async listen() {
      const t = await request(port, 'POST', '/bridge/events/ticket', auth);
      const ticket = JSON.parse(t.body).ticket;
      await new Promise((resolve, reject) => {
        stream = http.get({ host: '127.0.0.1', port, path: `/bridge/events?t=${ticket}`, agent: false }, (res) => {
          if (res.statusCode !== 200) return reject(new Error(`event stream: HTTP ${res.statusCode}`));
          resolve();
          let buf = '';
          res.setEncoding('utf8');
          res.on('data', (d) => {
            buf += d;
            let end;
            while ((end = buf.indexOf('\n\n')) >= 0) {
              const block = buf.slice(0, end);
              buf = buf.slice(end + 2);
              if (!/^event: vpn:snapshot$/m.test(block)) continue;
              const data = block.match(/^data: (.*)$/m);
              if (!data) continue;
              states.push({ state: JSON.parse(data[1]).state, at: nowMs() });
              for (const w of waiters) w();
            }
          });
        });
        stream.on('error', reject);
      });
    },
    /** The time the first snapshot in `state` arrived after `since`. */
    waitState(state, since, timeoutMs = 30_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const hit = states.find((s) => s.state === state && s.at >= since);
          if (!hit) return false;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(hit.at);
          return true;
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no "${state}" snapshot within ${timeoutMs} ms (seen: ${states.map((s) => s.state).join(', ')})`));
        }, timeoutMs);
        if (!check()) waiters.add(check);
      });
    },
    close() {
      stream?.destroy();
    },
  };
}

/** The last "stamp" line of the fake engine with this label: its ms since the engine began. */
export function engineStamp(script, label) {
  let lines = [];
  try {
    lines = fs.readFileSync(`${script}.stamps`, 'utf8').trim().split('\n');
  } catch {}
  for (const line of lines.reverse()) {
    const m = line.match(new RegExp(`^run=\\d+ ${label} ms=([0-9.e+-]+)`));
    if (m) return Number(m[1]);
  }
  return null;
}

/** Median, min and max of each named figure over the runs (a figure missing from a run is skipped). */
export function summarise(runs) {
  const out = {};
  for (const name of new Set(runs.flatMap((r) => Object.keys(r)))) {
    const v = runs.map((r) => r[name]).filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
    if (!v.length) continue;
    const mid = v.length >> 1;
    out[name] = { median: v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2, min: v[0], max: v[v.length - 1], runs: v.length };
  }
  return out;
}
