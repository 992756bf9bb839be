// Example client of the Tamber helper service: Node 18 or later, no packages.
//
//   TAMBER_HELPER_TOKEN_FILE=/path/to/token node tamber-client.mjs PROGRAM [ARG]
//
// Makes sure the service is what listens on the port, pings it, starts PROGRAM (the program
// the service allows, e.g. the demo child /usr/lib/tamber-helper/tamber-demo-child) with ARG
// (default: a marker new to this run), waits until its greeting shows in the logs, and stops
// it: once over HTTP/1.1 with the built-in fetch, once over HTTP/2 with prior knowledge with
// the built-in http2 module. Without TAMBER_HELPER_TOKEN_FILE the token is read from where
// the packages put it. The listener must belong to root, or to the uid in
// TAMBER_HELPER_SERVICE_UID (a service you run as yourself).
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http2 from 'node:http2';
import path from 'node:path';

const ORIGIN = 'http://127.0.0.1:47890';
const DEFAULT_TOKEN_FILE =
  process.platform === 'win32' ? 'C:\\ProgramData\\Tamber\\token' : '/etc/tamber-helper/token';

function readToken(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code === 'EACCES') {
      throw new Error(`cannot read ${file}: on Linux, join the group that may read it ` +
                      '(sudo adduser $USER tamber-helper) and log in again');
    }
    throw e;
  }
  // A leading byte order mark (Windows tools may write one) and surrounding white space are
  // no part of the token.
  return text.replace(/^\uFEFF/, '').trim();
}

// Throws unless the socket listening on 127.0.0.1:47890 is the service's. Anyone may listen
// on the port while the service is not running; the token must never go to such a listener.
// On Linux /proc/net/tcp (and tcp6, for an IPv4-mapped socket) names the owner of every
// listening socket (state 0A). The Windows check is in the client guide.
function checkListener() {
  if (process.platform !== 'linux') {
    throw new Error('no listener check for this system here: see docs/client-guide.md');
  }
  const allowed = new Set([0, Number(process.env.TAMBER_HELPER_SERVICE_UID ?? 0)]);
  const owners = [];
  for (const [table, address] of [['/proc/net/tcp', '0100007F:BB12'],
                                  ['/proc/net/tcp6', '0000000000000000FFFF00000100007F:BB12']]) {
    for (const line of readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields[1] === address && fields[3] === '0A') owners.push(Number(fields[7]));
    }
  }
  if (owners.length === 0) throw new Error(`nothing listens on ${ORIGIN}: is the service running?`);
  const other = owners.find((uid) => !allowed.has(uid));
  if (other !== undefined) {
    throw new Error(`${ORIGIN} is held by uid ${other}, not by the service: the token was not sent`);
  }
}

// HTTP/1.1 with fetch. A string body would go out as text/plain;charset=UTF-8, which the
// service refuses (415): the content type must be set.
function fetchClient(token) {
  return {
    name: 'HTTP/1.1 (fetch)',
    async request(method, urlPath, params) {
      const init = { method, headers: { 'x-tamber-helper-token': token } };
      if (params !== undefined) {
        init.headers['content-type'] = 'application/json';
        init.body = JSON.stringify(params);
      }
      checkListener(); // fetch may open a new connection for any request
      const reply = await fetch(ORIGIN + urlPath, init);
      return { status: reply.status, text: await reply.text() };
    },
    close() {},
  };
}

// HTTP/2 with prior knowledge: http2.connect to an http: origin speaks HTTP/2 at once, with
// no upgrade. One session carries every request; a new one is made when the service has
// closed it (after a while idle, with GOAWAY).
function http2Client(token) {
  let session = null;
  const current = () => {
    if (session === null || session.closed || session.destroyed) {
      checkListener();
      session = http2.connect(ORIGIN);
      session.on('error', () => {}); // a failed request reports it
    }
    return session;
  };
  return {
    name: 'HTTP/2 (http2, prior knowledge)',
    request(method, urlPath, params) {
      return new Promise((resolve, reject) => {
        const headers = {
          ':method': method,
          ':path': urlPath,
          'x-tamber-helper-token': token,
        };
        const body = params === undefined ? undefined : JSON.stringify(params);
        if (body !== undefined) headers['content-type'] = 'application/json';
        const stream = current().request(headers, { endStream: body === undefined });
        let status = 0;
        const chunks = [];
        stream.on('response', (h) => { status = h[':status']; });
        stream.on('data', (chunk) => chunks.push(chunk));
        stream.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString('utf8') }));
        stream.on('error', reject);
        if (body !== undefined) stream.end(body);
      });
    },
    close() {
      if (session !== null) session.close();
    },
  };
}

// The entries of a /logs body: each ends with LF, and one more LF stands between two.
function logEntries(body) {
  return body === '' ? [] : body.slice(0, -1).split('\n\n');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function run(client, program, arg) {
  const ping = await client.request('GET', '/ping');
  if (ping.status === 401) throw new Error('the service refused the token (401)');
  if (ping.status !== 200 || ping.text !== 'ok') throw new Error(`ping: ${ping.status} ${ping.text}`);
  console.log(`${client.name}: ping: ok`);

  // 200 with an empty body is the only sign of a start; any text says why not.
  const start = await client.request('POST', '/start', { path: program, arg });
  if (start.status !== 200 || start.text !== '') {
    throw new Error(`not started: ${start.status} ${start.text}`);
  }
  console.log(`${client.name}: started ${program} ${JSON.stringify(arg)}`);

  const greeting = `Hello from the Tamber demo child, ${arg}!`;
  const deadline = Date.now() + 30000;
  for (;;) {
    const logs = await client.request('GET', '/logs');
    if (logs.status !== 200) throw new Error(`logs: ${logs.status} ${logs.text}`);
    if (logEntries(logs.text).includes(greeting)) break;
    if (Date.now() > deadline) throw new Error(`no greeting within 30 s; logs: ${logs.text}`);
    await sleep(200);
  }
  console.log(`${client.name}: logs: ${greeting}`);

  const stop = await client.request('POST', '/stop');
  if (stop.status !== 200 || stop.text !== '') throw new Error(`stop: ${stop.status} ${stop.text}`);
  console.log(`${client.name}: stopped`);
}

async function main() {
  const [programArg, givenArg] = process.argv.slice(2);
  if (programArg === undefined) {
    console.error('usage: node tamber-client.mjs PROGRAM [ARG]');
    process.exit(2);
  }
  const program = path.resolve(programArg); // the service resolves against its own directory
  const token = readToken(process.env.TAMBER_HELPER_TOKEN_FILE || DEFAULT_TOKEN_FILE);
  for (const client of [fetchClient(token), http2Client(token)]) {
    // The log is never cleared: a marker of this run's own tells its greeting from an earlier one.
    const arg = givenArg ?? `run-${randomBytes(4).toString('hex')}`;
    try {
      await run(client, program, arg);
    } finally {
      client.close();
    }
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
