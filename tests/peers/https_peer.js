#!/usr/bin/node
// A test HTTPS server: HTTP/2 and HTTP/1.1 chosen by ALPN, or plain HTTP/1.1,
// recording every request and misbehaving on demand. The request path picks
// the behaviour; README.md lists the paths, options and log lines.
'use strict';

const fs = require('fs');
const http = require('http');
const http2 = require('http2');
const https = require('https');
const net = require('net');
const readline = require('readline');
const zlib = require('zlib');

const H2 = http2.constants;
const MiB = 1024 * 1024;

function usage(text) {
  process.stderr.write(`https_peer: ${text}\n` +
    'usage: https_peer.js [--mode tls|plain|stall-tls] [--cert FILE --key FILE] [--no-h2]\n' +
    '       [--host ADDR] [--port N] [--default PATH] [--goaway-after N] [--idle-close MS]\n' +
    '       [--max-streams N]\n');
  process.exit(2);
}

function parseArgs(argv) {
  const opts = {mode: 'tls', host: '127.0.0.1', port: 0, h2: true, defaultPath: '/echo',
                goawayAfter: 0, idleCloseMs: 0};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    switch (arg) {
      case '--mode': opts.mode = value(); break;
      case '--cert': opts.cert = value(); break;
      case '--key': opts.key = value(); break;
      case '--no-h2': opts.h2 = false; break;
      case '--host': opts.host = value(); break;
      case '--port': opts.port = Number(value()); break;
      case '--default': opts.defaultPath = value(); break;
      case '--goaway-after': opts.goawayAfter = Number(value()); break;
      case '--idle-close': opts.idleCloseMs = Number(value()); break;
      case '--max-streams': opts.maxStreams = Number(value()); break;
      default: usage(`unknown argument ${arg}`);
    }
  }
  if (!['tls', 'plain', 'stall-tls'].includes(opts.mode)) usage(`unknown mode ${opts.mode}`);
  if (opts.mode === 'tls' && !(opts.cert && opts.key)) usage('--mode tls needs --cert and --key');
  return opts;
}

const opts = parseArgs(process.argv.slice(2));
const log = (text) => process.stderr.write(`https_peer: ${text}\n`);
// A client that goes away mid-answer must not take the peer down with it.
process.on('uncaughtException', (e) => log(`ignored: ${e.stack}`));
const emit = (kind, record) => process.stdout.write(`${kind} ${JSON.stringify(record)}\n`);

// ---- ClientHello reading: what the client offered, before TLS takes over ----

const TLS_VERSIONS = {0x0300: 'SSLv3', 0x0301: 'TLSv1', 0x0302: 'TLSv1.1', 0x0303: 'TLSv1.2',
                      0x0304: 'TLSv1.3'};
const versionName = (v) => TLS_VERSIONS[v] || `0x${v.toString(16).padStart(4, '0')}`;
const isGrease = (v) => (v & 0x0f0f) === 0x0a0a;

// Whether `buf` holds a whole first TLS record (or is clearly not TLS).
function helloComplete(buf) {
  if (buf.length >= 1 && buf[0] !== 0x16) return true;
  return buf.length >= 5 && buf.length >= 5 + buf.readUInt16BE(3);
}

function parseHello(buf) {
  if (buf[0] !== 0x16) return {tls: false};
  const hello = {tls: true, legacy_version: null, versions: [], alpn: null, sni: null};
  try {
    let p = 5;
    if (buf[p] !== 1) return {tls: true, error: 'first handshake message is not a ClientHello'};
    p += 4;
    const legacy = buf.readUInt16BE(p);
    hello.legacy_version = versionName(legacy);
    p += 2 + 32;
    p += 1 + buf[p];                   // session id
    p += 2 + buf.readUInt16BE(p);      // cipher suites
    p += 1 + buf[p];                   // compression methods
    let supported = null;
    if (p + 2 <= buf.length) {
      const end = p + 2 + buf.readUInt16BE(p);
      p += 2;
      while (p + 4 <= end) {
        const type = buf.readUInt16BE(p);
        const len = buf.readUInt16BE(p + 2);
        const data = buf.subarray(p + 4, p + 4 + len);
        p += 4 + len;
        if (type === 0 && data.length >= 5) {
          hello.sni = data.subarray(5, 5 + data.readUInt16BE(3)).toString('latin1');
        } else if (type === 16) {
          hello.alpn = [];
          for (let q = 2; q < data.length; q += 1 + data[q]) {
            hello.alpn.push(data.subarray(q + 1, q + 1 + data[q]).toString('latin1'));
          }
        } else if (type === 43) {
          supported = [];
          for (let q = 1; q + 1 < data.length; q += 2) {
            const v = data.readUInt16BE(q);
            if (!isGrease(v)) supported.push(versionName(v));
          }
        }
      }
    }
    hello.versions = supported || [versionName(legacy)];
  } catch (e) {
    hello.error = `unreadable ClientHello: ${e.message}`;
  }
  return hello;
}

// Reads the first TLS record, then hands the socket on with the bytes put back.
function peekHello(raw, done) {
  let buf = Buffer.alloc(0);
  const onData = (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    if (!helloComplete(buf)) return;
    raw.removeListener('data', onData);
    raw.pause();
    raw.unshift(buf);
    done(parseHello(buf));
  };
  raw.on('data', onData);
}

// ---- connections and the request log ----

let nextConn = 0;
const conns = new Map();  // client port -> connection info
const requests = [];      // every recorded request, for GET /__log
const faultCounts = new Map();
let defaultPath = opts.defaultPath;

function track(raw) {
  const info = {id: ++nextConn, raw, tls: null, hello: null, requests: 0, port: raw.remotePort};
  conns.set(raw.remotePort, info);
  raw.on('error', (e) => log(`connection ${info.id}: ${e.message}`));
  raw.on('close', () => conns.delete(info.port));
  return info;
}

function connOf(socket) {
  return conns.get(socket.remotePort) || {id: 0, raw: socket, hello: null, requests: 0};
}

function bodyFields(body) {
  const text = body.toString('utf8');
  const fields = {body_length: body.length, body_b64: body.toString('base64')};
  if (Buffer.from(text, 'utf8').equals(body)) fields.body = text;
  return fields;
}

function record(req, body, info) {
  const rec = {
    seq: requests.length + 1,
    conn: info.id,
    conn_request: ++info.requests,
    method: req.method,
    path: req.url,
    http_version: req.httpVersion,
    headers: [],
    ...bodyFields(body),
  };
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    rec.headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  const tlsSocket = info.tls;
  if (tlsSocket) {
    rec.alpn = tlsSocket.alpnProtocol || null;
    rec.tls_version = tlsSocket.getProtocol();
    rec.sni = tlsSocket.servername || null;
  }
  if (info.hello) rec.offered = info.hello;
  if (req.stream) {
    const session = req.stream.session;
    rec.stream_id = req.stream.id;
    rec.h2_settings = session.remoteSettings;
    // 65535 plus what the client's connection WINDOW_UPDATEs granted, less what
    // this server has sent so far on the connection.
    rec.h2_connection_window = session.state.remoteWindowSize;
  }
  requests.push(rec);
  emit('REQ', rec);
  return rec;
}

// ---- behaviours ----

const isH2 = (req) => Boolean(req.stream);

function sendAnswer(res, status, headers, body, reason) {
  if (!res.headersSent) {
    if (reason !== undefined && !isH2(res.req)) res.statusMessage = reason;
    res.writeHead(status, {'content-length': String(body.length), ...headers});
  }
  res.end(body);
}

function echo(res, rec) {
  sendAnswer(res, 200, {'content-type': 'application/json'}, Buffer.from(JSON.stringify(rec)));
}

function killConnection(info, reset) {
  if (reset && typeof info.raw.resetAndDestroy === 'function') info.raw.resetAndDestroy();
  else info.raw.destroy();
}

function closeAfterFlush(res, info) {
  // Give the written bytes a moment to leave before the connection goes.
  setTimeout(() => killConnection(info, false), 100);
}

function rawAnswer(req, info, bytes) {
  // Bypass the HTTP layer: write straight into the (TLS) connection, then close.
  // An HTTP/2 session owns its TLS socket (writing there past it aborts node),
  // so there the bytes go under TLS, onto the TCP connection itself.
  const socket = isH2(req) ? info.raw : info.tls || info.raw;
  socket.write(bytes, () => socket.end());
}

function fillHeaders(total, lineSize) {
  const headers = {};
  const value = 'v'.repeat(Math.max(1, lineSize - 20));
  for (let i = 0, size = 0; size < total; i++) {
    const name = `x-fill-${i}`;
    headers[name] = value;
    size += name.length + value.length + 4;
  }
  return headers;
}

function headerBlockAnswer(req, res, info, headers) {
  if (isH2(req)) {
    res.writeHead(200, {'content-length': '2', ...headers});
    res.end('ok');
    return;
  }
  const lines = ['HTTP/1.1 200 OK', 'Content-Length: 2'];
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  rawAnswer(req, info, Buffer.from(lines.join('\r\n') + '\r\n\r\nok'));
}

function h2Only(req, res, info, what) {
  if (isH2(req)) return true;
  log(`${what} needs HTTP/2; resetting the HTTP/1.1 connection instead`);
  killConnection(info, true);
  return false;
}

const behaviours = {
  echo: (req, res, rec) => echo(res, rec),

  answer(req, res, rec, info, url) {
    const q = url.searchParams;
    const headers = {};
    for (const item of q.getAll('header')) {
      const colon = item.indexOf(':');
      if (colon > 0) headers[item.slice(0, colon).trim()] = item.slice(colon + 1).trim();
    }
    let body = Buffer.from(q.get('body') || '');
    if (q.has('size')) body = Buffer.alloc(Number(q.get('size')), 'x');
    sendAnswer(res, Number(q.get('status') || 200), headers, body,
               q.has('reason') ? q.get('reason') : undefined);
  },

  gzip(req, res, rec, info, url) {
    const body = zlib.gzipSync(Buffer.from(url.searchParams.get('body') || 'hello, gzip'));
    sendAnswer(res, 200, {'content-encoding': 'gzip', 'content-type': 'text/plain'}, body);
  },

  'gzip-corrupt'(req, res) {
    const good = zlib.gzipSync(Buffer.from('this body will not decode'));
    const bad = Buffer.concat([good.subarray(0, 10), Buffer.from('not deflate data at all')]);
    sendAnswer(res, 200, {'content-encoding': 'gzip', 'content-type': 'text/plain'}, bad);
  },

  redirect(req, res, rec, info, url, arg) {
    const headers = {};
    if (url.searchParams.has('to')) headers.location = url.searchParams.get('to');
    sendAnswer(res, Number(arg || 302), headers, Buffer.from('redirect\n'));
  },

  'redirect-chain'(req, res, rec, info, url, arg) {
    const left = Number(arg || 0);
    if (left <= 0) return echo(res, rec);
    const code = url.searchParams.get('code') || '302';
    sendAnswer(res, Number(code), {location: `/redirect-chain/${left - 1}?code=${code}`},
               Buffer.from('redirect\n'));
  },

  delay(req, res, rec, info, url) {
    setTimeout(() => echo(res, rec), Number(url.searchParams.get('ms') || 1000));
  },

  // A body of `body`, then `text` (or `zeros` zero bytes) `count` times
  // (for ever without count); with gzip=1 each piece is its own gzip member.
  // With end=0 the body never ends after its last piece.
  stream(req, res, rec, info, url) {
    const q = url.searchParams;
    const gz = q.get('gzip') === '1';
    let unit = q.has('zeros') ? Buffer.alloc(Number(q.get('zeros')))
                              : Buffer.from(q.get('text') || 'x');
    let head = Buffer.from(q.get('body') || '');
    if (gz) {
      unit = zlib.gzipSync(unit);
      if (head.length) head = zlib.gzipSync(head);
    }
    const count = q.has('count') ? Number(q.get('count')) : Infinity;
    const headers = {'content-type': 'application/json'};
    if (gz) headers['content-encoding'] = 'gzip';
    res.writeHead(200, headers);
    const per = Math.max(1, Math.floor(65536 / unit.length));
    const batch = Buffer.concat(Array(per).fill(unit));
    let sent = 0;
    let closed = false;
    res.on('close', () => { closed = true; });
    if (head.length) res.write(head);
    const more = () => {
      while (!closed && sent < count) {
        const n = Math.min(per, count - sent);
        sent += n;
        if (!res.write(n === per ? batch : batch.subarray(0, n * unit.length))) {
          res.once('drain', more);
          return;
        }
      }
      if (!closed && q.get('end') !== '0') res.end();
    };
    more();
  },

  // Headers, then nothing more.
  'stall-body'(req, res) {
    res.writeHead(200, {'content-length': '100', 'content-type': 'text/plain'});
    res.write('partial');
  },

  stall() {},

  reset: (req, res, rec, info) => killConnection(info, true),
  close: (req, res, rec, info) => killConnection(info, false),

  'rst-stream'(req, res, rec, info, url) {
    if (h2Only(req, res, info, 'rst-stream')) {
      req.stream.close(Number(url.searchParams.get('code') || H2.NGHTTP2_INTERNAL_ERROR));
    }
  },

  refused(req, res, rec, info) {
    if (h2Only(req, res, info, 'refused')) req.stream.close(H2.NGHTTP2_REFUSED_STREAM);
  },

  'big-headers'(req, res, rec, info, url) {
    const total = Number(url.searchParams.get('total') || 11 * MiB);
    const line = Number(url.searchParams.get('line') || 8192);
    headerBlockAnswer(req, res, info, fillHeaders(total, line));
  },

  'huge-header'(req, res, rec, info, url) {
    const size = Number(url.searchParams.get('size') || 11 * MiB);
    headerBlockAnswer(req, res, info, {'x-huge': 'h'.repeat(size)});
  },

  // HTTP/1.1: the bytes of `text` (latin1) as the whole answer, then the connection
  // closes: a header block cut short, an odd status line. HTTP/2: /reset.
  'raw-answer'(req, res, rec, info, url) {
    if (isH2(req)) {
      log('raw-answer needs HTTP/1.1; resetting the HTTP/2 connection instead');
      killConnection(info, true);
      return;
    }
    rawAnswer(req, info, Buffer.from(url.searchParams.get('text') || '', 'latin1'));
  },

  garbage(req, res, rec, info) {
    rawAnswer(req, info, Buffer.from('SSH-2.0-this is not HTTP\r\n\x00\xff\xfe garbage \r\n\r\n'));
  },

  truncated(req, res, rec, info, url) {
    const length = Number(url.searchParams.get('length') || 100);
    const send = Number(url.searchParams.get('send') || 10);
    res.writeHead(200, {'content-length': String(length), 'content-type': 'text/plain'});
    res.write(Buffer.alloc(send, 't'));
    closeAfterFlush(res, info);
  },

  // GOAWAY naming this stream as the last: it is answered, later ones go elsewhere.
  goaway(req, res, rec, info) {
    if (!h2Only(req, res, info, 'goaway')) return;
    const session = req.stream.session;
    session.goaway(H2.NGHTTP2_NO_ERROR, req.stream.id);
    echo(res, rec);
    session.close();
  },

  // GOAWAY naming an earlier stream: this one was never processed and may be sent again.
  'goaway-unprocessed'(req, res, rec, info) {
    if (!h2Only(req, res, info, 'goaway-unprocessed')) return;
    const session = req.stream.session;
    session.goaway(H2.NGHTTP2_NO_ERROR, Math.max(0, req.stream.id - 2));
    // Closing the TCP connection itself: destroying the session would first
    // send a second GOAWAY naming this stream as processed.
    setTimeout(() => killConnection(info, false), 100);
  },

  // Half an answer, then GOAWAY with an error and the connection gone.
  'goaway-midway'(req, res, rec, info) {
    if (!h2Only(req, res, info, 'goaway-midway')) return;
    const session = req.stream.session;
    res.writeHead(200, {'content-length': '100', 'content-type': 'text/plain'});
    res.write('first half', () => {
      session.goaway(H2.NGHTTP2_INTERNAL_ERROR, req.stream.id);
      setTimeout(() => killConnection(info, false), 100);
    });
  },
};

// "/name/arg?query": the behaviour `name`, or the default one for unknown names.
function choose(url) {
  const parts = url.pathname.split('/');
  const name = parts[1] || '';
  if (Object.hasOwn(behaviours, name)) return {name, arg: parts[2]};
  return null;
}

function dispatch(req, res, rec, info) {
  let url = new URL(req.url, 'http://peer');
  let chosen = choose(url);
  if (!chosen) {
    url = new URL(defaultPath, 'http://peer');
    chosen = choose(url) || {name: 'echo'};
  }
  // With times=N, only the first N requests for this exact URL misbehave.
  const times = url.searchParams.get('times');
  if (times !== null) {
    const key = url.pathname + url.search;
    const count = (faultCounts.get(key) || 0) + 1;
    faultCounts.set(key, count);
    if (count > Number(times)) chosen = {name: 'echo'};
  }
  behaviours[chosen.name](req, res, rec, info, url, chosen.arg);
}

function goawayAfterCount(req, res, info) {
  if (!opts.goawayAfter || info.requests < opts.goawayAfter) return;
  if (isH2(req)) {
    // Announced before the answer, so the client learns of it before it is done.
    const session = req.stream.session;
    session.goaway(H2.NGHTTP2_NO_ERROR, req.stream.id);
    res.on('finish', () => session.close());
  } else {
    res.setHeader('connection', 'close');
  }
}

function onRequest(req, res) {
  const socket = isH2(req) ? req.stream.session.socket : req.socket;
  const info = connOf(socket);
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('error', (e) => log(`request: ${e.message}`));
  res.on('error', (e) => log(`answer: ${e.message}`));
  req.on('end', () => {
    if (req.url === '/__log') {
      sendAnswer(res, 200, {'content-type': 'application/json'},
                 Buffer.from(JSON.stringify(requests)));
      return;
    }
    const rec = record(req, Buffer.concat(chunks), info);
    goawayAfterCount(req, res, info);
    try {
      dispatch(req, res, rec, info);
    } catch (e) {
      log(`behaviour failed: ${e.stack}`);
      killConnection(info, true);
    }
  });
}

// ---- servers ----

function h1Settings(server) {
  server.keepAliveTimeout = opts.idleCloseMs;  // 0: idle connections stay open
  server.headersTimeout = 0;
  server.requestTimeout = 0;
  server.timeout = 0;
  server.maxHeadersCount = 0;
  return server;
}

function makeHandler() {
  if (opts.mode === 'plain') {
    return h1Settings(http.createServer({maxHeaderSize: 16 * MiB}, onRequest));
  }
  if (opts.mode === 'stall-tls') return null;
  const tlsOptions = {
    cert: fs.readFileSync(opts.cert),
    key: fs.readFileSync(opts.key),
    maxHeaderSize: 16 * MiB,
  };
  // Without h2 a plain HTTPS server: it selects "http/1.1" when offered.
  const server = opts.h2 ? http2.createSecureServer({
    ...tlsOptions,
    allowHTTP1: true,
    maxSessionMemory: 1000,
    maxSendHeaderBlockLength: 64 * MiB,
    settings: {
      maxHeaderListSize: 64 * MiB,
      ...(opts.maxStreams !== undefined ? {maxConcurrentStreams: opts.maxStreams} : {}),
    },
  }, onRequest) : https.createServer({...tlsOptions, ALPNProtocols: ['http/1.1']}, onRequest);
  h1Settings(server);
  server.maxHeaderSize = 16 * MiB;  // the HTTP/1.1 fallback reads it from the server
  server.on('secureConnection', (tlsSocket) => {
    const info = conns.get(tlsSocket.remotePort);
    if (info) info.tls = tlsSocket;
  });
  server.on('tlsClientError', (e, tlsSocket) => {
    emit('TLSERROR', {conn: connOf(tlsSocket).id, error: e.message});
  });
  server.on('sessionError', (e) => log(`session: ${e.message}`));
  if (opts.idleCloseMs) server.setTimeout(opts.idleCloseMs);
  return server;
}

const handler = makeHandler();
const listener = net.createServer((raw) => {
  const info = track(raw);
  if (opts.mode === 'plain') {
    emit('CONN', {conn: info.id, client_port: info.port});
    handler.emit('connection', raw);
    return;
  }
  peekHello(raw, (hello) => {
    info.hello = hello;
    emit('CONN', {conn: info.id, client_port: info.port, hello});
    // stall-tls: the TCP connection stays open and the handshake never goes on.
    if (handler) handler.emit('connection', raw);
  });
});

listener.listen(opts.port, opts.host, () => {
  process.stdout.write(`PORT ${listener.address().port}\n`);
  log(`listening on ${opts.host}:${listener.address().port} (${opts.mode}` +
      `${opts.mode === 'tls' && !opts.h2 ? ', no h2' : ''})`);
});

// Control lines on stdin; its end stops the peer.
readline.createInterface({input: process.stdin}).on('line', (line) => {
  if (!line.trim()) return;
  try {
    const control = JSON.parse(line);
    if (typeof control.default === 'string') defaultPath = control.default;
    if (control.clear) {
      requests.length = 0;
      faultCounts.clear();
    }
    emit('OK', control);
  } catch (e) {
    emit('ERROR', {error: `bad control line: ${e.message}`});
  }
}).on('close', () => process.exit(0));
