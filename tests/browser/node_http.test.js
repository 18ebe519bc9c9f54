// Node's own HTTP client, whose parser is strict about framing, sends a series
// of requests over one keep-alive connection: every reply must parse and leave
// the connection usable for the next one.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DirServe, makeTempDir, removeTree } from './lib/dirserve.js';
import { setAge, writeTree } from './lib/fixtures.js';
import { expectedListing } from './lib/listing.js';

const TEN = '0123456789';
const MANY_NAMES = Array.from({ length: 60 }, (_, i) => `entry-${String(i).padStart(3, '0')}-with-a-longer-name.txt`);

// Writes `request` on a fresh connection and returns everything read until the
// server closes it.
function exchangeRaw(port, request) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect(port, 'localhost', () => socket.end(request));
    socket.setTimeout(10_000, () => socket.destroy(new Error('connection not closed within 10 s')));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => resolve(Buffer.concat(chunks)));
    socket.on('error', reject);
  });
}

function send(agent, port, method, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request({ agent, host: 'localhost', port, method, path: target, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () =>
        resolve({
          status: response.statusCode,
          headers: response.headers,
          body: Buffer.concat(chunks),
          socket: request.socket,
          reused: request.reusedSocket,
        }));
      response.on('error', reject);
    });
    request.setTimeout(10_000, () => request.destroy(new Error(`no reply to ${method} ${target} within 10 s`)));
    request.on('error', reject);
    request.end();
  });
}

describe('Node http client on one keep-alive connection', () => {
  let root;
  let server;
  let agent;
  const sockets = new Set();
  let lastModified;

  before(async () => {
    root = makeTempDir('dirserve-nodehttp');
    writeTree(root, {
      'ten.txt': TEN,
      ...Object.fromEntries(MANY_NAMES.map((name) => [path.join('many', name), name])),
    });
    setAge(path.join(root, 'ten.txt'), 3600);
    server = await DirServe.start(root);
    agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  });

  after(() => {
    agent?.destroy();
    server?.kill();
    removeTree(root);
  });

  async function get(method, target, headers) {
    const reply = await send(agent, server.port, method, target, headers);
    sockets.add(reply.socket);
    return reply;
  }

  it('sends a listing larger than the reply buffer in chunks', async () => {
    const expected = expectedListing(MANY_NAMES);
    assert.ok(expected.length > 2048);
    const reply = await get('GET', '/many/');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['transfer-encoding'], 'chunked');
    assert.equal(reply.headers['content-length'], undefined);
    assert.equal(reply.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(reply.body.toString('utf8'), expected);
  });

  it('redirects a directory without its slash', async () => {
    const reply = await get('GET', '/many');
    assert.equal(reply.status, 301);
    assert.equal(reply.headers.location, 'many/');
  });

  it('sends a file with Content-Length', async () => {
    const reply = await get('GET', '/ten.txt');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-length'], '10');
    assert.equal(reply.headers['accept-ranges'], 'bytes');
    assert.equal(reply.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(reply.headers['transfer-encoding'], undefined);
    assert.equal(reply.body.toString(), TEN);
    lastModified = reply.headers['last-modified'];
    assert.match(lastModified, /^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$/);
  });

  it('answers HEAD with the headers of GET and no body', async () => {
    const reply = await get('HEAD', '/ten.txt');
    assert.equal(reply.status, 200);
    assert.equal(reply.headers['content-length'], '10');
    assert.equal(reply.headers['last-modified'], lastModified);
    assert.equal(reply.body.length, 0);
  });

  it('answers an unchanged file with 304 and no body', async () => {
    const reply = await get('GET', '/ten.txt', { 'If-Modified-Since': lastModified });
    assert.equal(reply.status, 304);
    assert.equal(reply.headers['last-modified'], lastModified);
    assert.equal(reply.headers['content-length'], undefined);
    assert.equal(reply.headers['content-type'], undefined);
    assert.equal(reply.body.length, 0);
  });

  it('sends a single range', async () => {
    const reply = await get('GET', '/ten.txt', { Range: 'bytes=2-5' });
    assert.equal(reply.status, 206);
    assert.equal(reply.headers['content-range'], 'bytes 2-5/10');
    assert.equal(reply.headers['content-length'], '4');
    assert.equal(reply.body.toString(), '2345');
  });

  it('sends several ranges as a multipart body', async () => {
    const reply = await get('GET', '/ten.txt', { Range: 'bytes=0-0,5-6' });
    assert.equal(reply.status, 206);
    const match = /^multipart\/byteranges; boundary=([0-9a-f]{60})$/.exec(reply.headers['content-type']);
    assert.ok(match, `Content-Type ${reply.headers['content-type']}`);
    const boundary = match[1];
    const part = (range, bytes) =>
      `--${boundary}\r\nContent-Range: bytes ${range}/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n${bytes}\r\n`;
    const expected = part('0-0', '0') + part('5-6', '56') + `--${boundary}--\r\n`;
    assert.equal(reply.headers['content-length'], String(expected.length));
    assert.equal(reply.body.toString(), expected);
  });

  it('refuses a range beyond the end with 416', async () => {
    const reply = await get('GET', '/ten.txt', { Range: 'bytes=10-' });
    assert.equal(reply.status, 416);
    assert.equal(reply.headers['content-range'], 'bytes */10');
    assert.equal(reply.body.toString(), 'invalid range: failed to overlap\n');
  });

  it('sends the plain-text 404 reply', async () => {
    const reply = await get('GET', '/missing');
    assert.equal(reply.status, 404);
    assert.equal(reply.headers['content-type'], 'text/plain; charset=utf-8');
    assert.equal(reply.headers['x-content-type-options'], 'nosniff');
    assert.equal(reply.body.toString(), '404 page not found\n');
  });

  it('served all of them on one reused connection', () => {
    assert.equal(sockets.size, 1);
  });

  // HEAD of a listing above the reply buffer: no body may follow the head,
  // or the next reply on the connection would be misread. Node's client
  // gives up such a connection (it has no length), so raw bytes are read.
  it('sends no body for HEAD of a large listing', async () => {
    const bytes = await exchangeRaw(server.port, 'HEAD /many/ HTTP/1.1\r\nHost: localhost\r\n\r\nGET /ten.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
    const text = bytes.toString('latin1');
    const firstEnd = text.indexOf('\r\n\r\n');
    assert.ok(text.startsWith('HTTP/1.1 200 OK\r\n'), text);
    assert.match(text.slice(0, firstEnd), /\r\nContent-Type: text\/html; charset=utf-8(\r\n|$)/);
    const second = text.slice(firstEnd + 4);
    assert.ok(second.startsWith('HTTP/1.1 200 OK\r\n'), `bytes after the HEAD reply: ${JSON.stringify(second.slice(0, 200))}`);
    assert.ok(second.endsWith(`\r\n\r\n${TEN}`), second);
  });

  it('shuts down gracefully on SIGINT once the client has gone', async () => {
    agent.destroy();
    await server.stop();
  });
});
