// Starts the real dirserve binary in a directory of its own and stops it the
// way a user does, with Ctrl+C (SIGINT), checking that it shut down cleanly.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const BANNER = /Starting server on http:\/\/localhost:(\d+)\n/;
const STARTUP_TIMEOUT_MS = 10_000;
const EXIT_TIMEOUT_MS = 10_000;

// The dirserve binary the tests drive; CTest passes it in DIRSERVE_BINARY.
export function dirserveBinary() {
  const binary = process.env.DIRSERVE_BINARY;
  if (!binary) throw new Error('DIRSERVE_BINARY is not set: point it at the built dirserve binary');
  fs.accessSync(binary, fs.constants.X_OK);
  return binary;
}

// A fresh temporary directory; removed by the returned cleanup function.
export function makeTempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
}

export function removeTree(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
}

function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Resolves once a TCP connection to localhost:port is accepted; the banner
// is printed before the listening socket is opened, so a client that
// connects right after reading it may find nothing there yet.
async function waitUntilAccepting(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const accepted = await new Promise((resolve) => {
      const probe = net.connect(port, 'localhost');
      probe.once('connect', () => { probe.destroy(); resolve(true); });
      probe.once('error', () => resolve(false));
    });
    if (accepted) return;
    if (Date.now() > deadline) throw new Error(`nothing accepts connections on port ${port} within ${timeoutMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

// A running dirserve serving `root`. Start it with DirServe.start(root).
export class DirServe {
  constructor(child, emptyBin) {
    this.child = child;
    this.emptyBin = emptyBin;
    this.stdout = '';
    this.stderr = '';
    this.port = 0;
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (text) => { this.stdout += text; });
    child.stderr.on('data', (text) => { this.stderr += text; });
    this.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
    });
  }

  // Starts dirserve with `root` as its working directory, waits for the
  // banner naming the port and until that port accepts connections. PATH points at an empty directory, so the
  // program finds no xdg-open and no real browser opens.
  static async start(root) {
    const emptyBin = makeTempDir('dirserve-nobin');
    const child = spawn(dirserveBinary(), [], {
      cwd: root,
      env: { ...process.env, PATH: emptyBin },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const server = new DirServe(child, emptyBin);
    const spawned = new Promise((resolve, reject) => {
      child.once('spawn', resolve);
      child.once('error', reject);
    });
    await withTimeout(spawned, STARTUP_TIMEOUT_MS, 'starting dirserve');
    const banner = new Promise((resolve, reject) => {
      const check = () => {
        const match = BANNER.exec(server.stdout);
        if (match) {
          child.stdout.off('data', check);
          resolve(Number(match[1]));
        }
      };
      child.stdout.on('data', check);
      server.exited.then(({ code, signal }) =>
        reject(new Error(`dirserve ended before its banner (code ${code}, signal ${signal}):\n${server.stdout}${server.stderr}`)));
      check();
    });
    try {
      server.port = await withTimeout(banner, STARTUP_TIMEOUT_MS, `waiting for the banner; stdout so far: ${JSON.stringify(server.stdout)}`);
      await waitUntilAccepting(server.port, STARTUP_TIMEOUT_MS);
    } catch (error) {
      child.kill('SIGKILL');
      removeTree(emptyBin);
      throw error;
    }
    return server;
  }

  get origin() {
    return `http://localhost:${this.port}`;
  }

  url(pathAndQuery = '/') {
    return `${this.origin}${pathAndQuery}`;
  }

  // Sends SIGINT and checks the graceful-shutdown messages and exit status 0.
  // Throws with the program's output when any of that is not so.
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGINT');
    let result;
    try {
      result = await withTimeout(this.exited, EXIT_TIMEOUT_MS, 'waiting for dirserve to exit after SIGINT');
    } catch (error) {
      this.child.kill('SIGKILL');
      throw error;
    } finally {
      removeTree(this.emptyBin);
    }
    const report = `\nstdout: ${JSON.stringify(this.stdout)}\nstderr: ${JSON.stringify(this.stderr)}`;
    const shutdownAt = this.stdout.indexOf('\nShutting down server...\n');
    if (shutdownAt < 0) throw new Error(`no "Shutting down server..." after an empty line${report}`);
    if (this.stdout.indexOf('Server stopped gracefully\n', shutdownAt) < 0) {
      throw new Error(`no "Server stopped gracefully" after the shutdown message${report}`);
    }
    if (result.code !== 0 || result.signal !== null) {
      throw new Error(`exit code ${result.code}, signal ${result.signal}; expected status 0${report}`);
    }
  }

  // Ends the process without checks; for cleanup after a failed test.
  kill() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    removeTree(this.emptyBin);
  }
}
