// curl as a user runs it: resuming a download that was cut off, and HTTP/1.0
// with and without keep-alive.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { DirServe, makeTempDir, removeTree } from './lib/dirserve.js';
import { pseudoRandomBytes, sha256, sha256File, writeTree } from './lib/fixtures.js';
import { expectedListing } from './lib/listing.js';

const run = promisify(execFile);
const BIG_SIZE = 32 * 1024 * 1024;
const MANY_NAMES = Array.from({ length: 40 }, (_, i) => `file-${String(i).padStart(2, '0')}-of-a-listing-longer-than-2k.txt`);

function curl(args) {
  return run('curl', ['--silent', '--show-error', '--max-time', '30', ...args], { maxBuffer: 64 << 20 });
}

// Splits a file written with --include into its header lines and body.
function splitReply(bytes) {
  const end = bytes.indexOf('\r\n\r\n');
  assert.ok(end >= 0, 'reply without end of head');
  return { head: bytes.subarray(0, end).toString('latin1').split('\r\n'), body: bytes.subarray(end + 4) };
}

function waitForSize(file, size, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const poll = () => {
      let current = 0;
      try {
        current = fs.statSync(file).size;
      } catch {}
      if (current >= size) return resolve(current);
      if (Date.now() > deadline) return reject(new Error(`${file} reached only ${current} bytes in ${timeoutMs} ms`));
      setTimeout(poll, 10);
    };
    poll();
  });
}

describe('curl', () => {
  let root;
  let work;
  let server;
  let bigHash;

  before(async () => {
    root = makeTempDir('dirserve-curl');
    work = makeTempDir('dirserve-curl-out');
    const big = pseudoRandomBytes(BIG_SIZE);
    bigHash = sha256(big);
    writeTree(root, {
      'big.bin': big,
      'one.txt': 'first file\n',
      'two.txt': 'second file\n',
      ...Object.fromEntries(MANY_NAMES.map((name) => [path.join('many', name), 'x'])),
    });
    server = await DirServe.start(root);
  });

  after(() => {
    server?.kill();
    removeTree(root);
    removeTree(work);
  });

  it('resumes a download that was cut off midway (-C -)', async () => {
    const out = path.join(work, 'big.bin');
    // A slow first download, killed once part of the file has arrived.
    const first = spawn('curl', ['--silent', '--limit-rate', '8M', '-o', out, server.url('/big.bin')], { stdio: 'ignore' });
    const firstExit = new Promise((resolve) => first.on('exit', resolve));
    try {
      await waitForSize(out, 4 * 1024 * 1024, 15_000);
    } finally {
      first.kill('SIGKILL');
      await firstExit;
    }
    const partial = fs.statSync(out).size;
    assert.ok(partial > 0 && partial < BIG_SIZE, `first part has ${partial} bytes`);

    const { stdout } = await curl(['-C', '-', '-o', out, '-w', '%{http_code} %{size_download}', server.url('/big.bin')]);
    assert.equal(stdout, `206 ${BIG_SIZE - partial}`);
    assert.equal(fs.statSync(out).size, BIG_SIZE);
    assert.equal(sha256File(out), bigHash);
  });

  it('resumes a download whose first part was a range', async () => {
    const out = path.join(work, 'big-range.bin');
    const { stdout: firstStatus } = await curl(['-r', '0-9999999', '-o', out, '-w', '%{http_code}', server.url('/big.bin')]);
    assert.equal(firstStatus, '206');
    assert.equal(fs.statSync(out).size, 10_000_000);
    const { stdout } = await curl(['-C', '-', '-o', out, '-w', '%{http_code}', server.url('/big.bin')]);
    assert.equal(stdout, '206');
    assert.equal(sha256File(out), bigHash);
  });

  it('leaves a complete download as it is when resumed again', async () => {
    const out = path.join(work, 'big.bin');
    assert.equal(fs.statSync(out).size, BIG_SIZE, 'the first resume test left no complete file');
    // The range starting at the size is refused with 416 and "bytes */size",
    // which curl takes as "already complete".
    const { stdout } = await curl(['-C', '-', '-o', out, '-w', '%{http_code}', server.url('/big.bin')]);
    assert.equal(stdout, '416');
    assert.equal(sha256File(out), bigHash);
  });

  // Two URLs in one curl run: each "-w" line gives the new connections made
  // for that transfer (0 when the connection was reused).
  const http10Cases = [
    { name: 'without keep-alive: one connection per request', keepAlive: false, urls: ['/one.txt', '/two.txt'], connects: ['1', '1'] },
    { name: 'with keep-alive: the connection is reused', keepAlive: true, urls: ['/one.txt', '/two.txt'], connects: ['1', '0'] },
    // A listing above 2 KiB has no length for an HTTP/1.0 client: it ends
    // when the server closes, so the next request needs a new connection.
    { name: 'with keep-alive after a listing without length', keepAlive: true, urls: ['/many/', '/one.txt'], connects: ['1', '1'] },
  ];
  const expectedBodies = {
    '/one.txt': 'first file\n',
    '/two.txt': 'second file\n',
    '/many/': expectedListing(MANY_NAMES),
  };

  for (const { name, keepAlive, urls, connects } of http10Cases) {
    it(`HTTP/1.0 ${name}`, async () => {
      const outs = urls.map((_, i) => path.join(work, `http10-${i}`));
      const args = ['--http1.0', '--include', '-w', '%{num_connects}\n'];
      if (keepAlive) args.push('-H', 'Connection: keep-alive');
      urls.forEach((url, i) => args.push('-o', outs[i], server.url(url)));
      const { stdout } = await curl(args);
      assert.deepEqual(stdout.trim().split('\n'), connects);
      urls.forEach((url, i) => {
        const { head, body } = splitReply(fs.readFileSync(outs[i]));
        assert.equal(head[0], 'HTTP/1.0 200 OK');
        const lower = head.map((line) => line.toLowerCase());
        const hasLength = lower.some((line) => line.startsWith('content-length:'));
        assert.equal(lower.includes('connection: keep-alive'), keepAlive && hasLength, head.join('\n'));
        assert.ok(!lower.some((line) => line.startsWith('transfer-encoding:')), head.join('\n'));
        assert.ok(!lower.includes('connection: close'), head.join('\n'));
        assert.equal(body.toString('utf8'), expectedBodies[url]);
      });
    });
  }

  it('shuts down gracefully on SIGINT', async () => {
    await server.stop();
  });
});
