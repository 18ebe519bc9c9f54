// Headless Chromium, driven by playwright-core, uses dirserve the way a person
// does: listings and links, a page made of modules, JSON, CSS and WebAssembly,
// reloads that revalidate, audio that seeks, and a large download.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './lib/chromium.js';
import { DirServe, makeTempDir, removeTree } from './lib/dirserve.js';
import { answerWasm, pseudoRandomBytes, setAge, sha256, sha256File, wavTone, writeTree } from './lib/fixtures.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const ARTIFACTS = path.join(here, 'artifacts');
const BIG_SIZE = 32 * 1024 * 1024;
const TONE_SECONDS = 8;
const TONE = wavTone({ seconds: TONE_SECONDS });
const TONE_BYTES = TONE.length;

// Files whose names need encoding in a link, with the link the listing must
// give them.
const ENCODED_NAMES = [
  { name: 'report 1.txt', href: 'report%201.txt' },
  { name: 'a?b#c', href: 'a%3Fb%23c' },
  { name: "Tom's.txt", href: 'Tom%27s.txt' },
  { name: '100%', href: '100%25' },
  { name: 'é.txt', href: '%C3%A9.txt' },
  { name: 'a:b', href: './a:b' },
  { name: 'a&b', href: 'a&b' },
  { name: '1<2>3', href: '1%3C2%3E3' },
];
const contentOf = (name) => `This is the file named ${name}.\n`;

// The root listing, in the order the server sorts it (by the bytes of the names).
const ROOT_ENTRIES = [
  { text: '*/', href: '%2A/' },
  { text: '100%', href: '100%25' },
  { text: '1<2>3', href: '1%3C2%3E3' },
  { text: "Tom's.txt", href: 'Tom%27s.txt' },
  { text: 'a&b', href: 'a&b' },
  { text: 'a:b', href: './a:b' },
  { text: 'a?b#c', href: 'a%3Fb%23c' },
  { text: 'app/', href: 'app/' },
  { text: 'big.bin', href: 'big.bin' },
  { text: 'c:d/', href: './c:d/' },
  { text: 'docs/', href: 'docs/' },
  { text: 'latest', href: 'latest' },
  { text: 'media/', href: 'media/' },
  { text: 'report 1.txt', href: 'report%201.txt' },
  { text: 'é.txt', href: '%C3%A9.txt' },
];

const APP_FILES = ['index.html', 'main.js', 'helper.js', 'data.json', 'style.css', 'answer.wasm'];
const APP_AGE_SECONDS = 5;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function lowerCaseKeys(headers = {}) {
  return Object.fromEntries(Object.entries(headers).map(([name, value]) => [name.toLowerCase(), value]));
}

// Records each network exchange of the page as Chromium saw it on the wire:
// the request headers it really sent (conditional and range headers are
// added below the page) and the status the server really answered, which
// for a revalidated fetch() is 304 although the page sees 200.
async function recordWire(page) {
  const cdp = await page.context().newCDPSession(page);
  const byId = new Map();
  const entry = (id) => {
    if (!byId.has(id)) byId.set(id, { requestHeaders: {}, responseHeaders: {} });
    return byId.get(id);
  };
  cdp.on('Network.requestWillBeSent', (event) => { entry(event.requestId).url = event.request.url; });
  cdp.on('Network.requestWillBeSentExtraInfo', (event) => { entry(event.requestId).requestHeaders = lowerCaseKeys(event.headers); });
  cdp.on('Network.responseReceivedExtraInfo', (event) => {
    Object.assign(entry(event.requestId), { status: event.statusCode, responseHeaders: lowerCaseKeys(event.headers) });
  });
  await cdp.send('Network.enable');
  return {
    exchanges: () => [...byId.values()].filter((e) => e.url && e.status !== undefined),
    stop: () => cdp.detach(),
  };
}

async function listingEntries(page) {
  return page.$$eval('pre a', (links) => links.map((a) => ({ text: a.textContent, href: a.getAttribute('href') })));
}

// Clicks a link and returns the reply to the navigation it starts.
async function follow(page, locator) {
  const [response] = await Promise.all([page.waitForNavigation(), locator.click()]);
  return response;
}

describe('Chromium', () => {
  let root;
  let server;
  let browser;
  let context;
  let page;
  let bigHash;
  const consoleLines = [];

  before(async () => {
    root = makeTempDir('dirserve-browser');
    const big = pseudoRandomBytes(BIG_SIZE);
    bigHash = sha256(big);
    writeTree(root, {
      ...Object.fromEntries(ENCODED_NAMES.map(({ name }) => [name, contentOf(name)])),
      'docs/inside.txt': 'inside docs\n',
      'c:d/inside.txt': 'inside c:d\n',
      '*/inside.txt': 'inside *\n',
      'big.bin': big,
      'media/tone.wav': TONE,
      'media/player.html': '<!doctype html>\n<title>player</title>\n<audio id="player" src="tone.wav" preload="metadata" controls></audio>\n',
      ...Object.fromEntries(APP_FILES.filter((f) => f !== 'answer.wasm').map((f) => [path.join('app', f), fs.readFileSync(path.join(here, 'site', f))])),
      'app/answer.wasm': answerWasm(),
    });
    fs.symlinkSync('docs', path.join(root, 'latest'));

    server = await DirServe.start(root);
    browser = await launchChromium();
    context = await browser.newContext({ acceptDownloads: true });
    page = await context.newPage();
    page.setDefaultTimeout(15_000);
    page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  });

  after(async () => {
    await browser?.close();
    server?.kill();
    removeTree(root);
  });

  it('shows every entry of the root listing, and keeps a screenshot of it', async () => {
    const response = await page.goto(server.url('/'));
    assert.equal(response.status(), 200);
    assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
    assert.deepEqual(await listingEntries(page), ROOT_ENTRIES);
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTIFACTS, 'listing.png'), fullPage: true });
  });

  it('follows directory links, through the redirect of a link without a slash', async () => {
    await page.goto(server.url('/'));
    for (const [name, url] of [['docs/', '/docs/'], ['c:d/', '/c:d/'], ['*/', '/%2A/']]) {
      const response = await follow(page, page.getByRole('link', { name, exact: true }));
      assert.equal(response.status(), 200, name);
      assert.equal(page.url(), server.url(url));
      assert.deepEqual(await listingEntries(page), [{ text: 'inside.txt', href: 'inside.txt' }], name);
      await page.goBack();
      assert.equal(page.url(), server.url('/'));
    }
    // A symbolic link to a directory is listed without "/", so following it
    // goes through the 301 to the name with a slash.
    const response = await follow(page, page.getByRole('link', { name: 'latest', exact: true }));
    const redirect = await response.request().redirectedFrom()?.response();
    assert.ok(redirect, 'no redirect before the listing of latest/');
    assert.equal(redirect.status(), 301);
    assert.equal(redirect.headers().location, 'latest/');
    assert.equal(response.status(), 200);
    assert.equal(page.url(), server.url('/latest/'));
    assert.deepEqual(await listingEntries(page), [{ text: 'inside.txt', href: 'inside.txt' }]);
  });

  it('opens each file whose name needs encoding through its link, and goes back to the listing', async () => {
    const listingUrl = server.url('/');
    await page.goto(listingUrl);
    for (const { name, href } of ENCODED_NAMES) {
      const response = await follow(page, page.getByRole('link', { name, exact: true }));
      assert.equal(page.url(), new URL(href, listingUrl).href, name);
      assert.equal(response.status(), 200, name);
      assert.equal((await response.body()).toString('utf8'), contentOf(name), name);
      assert.equal((await page.locator('body').innerText()).trim(), contentOf(name).trim(), name);
      await page.goBack();
      assert.equal(page.url(), listingUrl, `back from ${name}`);
      assert.deepEqual(await listingEntries(page), ROOT_ENTRIES, `back from ${name}`);
    }
  });

  // Visits /app/ and returns the page's verdict and what went over the wire
  // for each of its files.
  async function loadApp(navigate) {
    const wire = await recordWire(page);
    try {
      consoleLines.length = 0;
      await navigate();
      const status = page.locator('#status');
      await status.filter({ hasNotText: 'pending' }).waitFor({ timeout: 10_000 }).catch(() => {});
      const verdict = await status.textContent();
      await page.waitForLoadState('networkidle');
      const exchanges = wire.exchanges().filter((e) => new URL(e.url).pathname.startsWith('/app/'));
      for (const e of exchanges) e.file = e.url.endsWith('/') ? 'index.html' : path.basename(new URL(e.url).pathname);
      return { verdict, exchanges, byFile: Object.fromEntries(exchanges.map((e) => [e.file, e])) };
    } finally {
      await wire.stop();
    }
  }

  it('runs a page of modules, JSON, CSS and WebAssembly', async () => {
    // Last-Modified a few seconds back, set right before the first visit: old
    // enough for the reload test to see other dates after a touch, recent
    // enough that Chromium's heuristic freshness (a tenth of the age) runs
    // out within a second, so that a reload revalidates every file.
    for (const f of APP_FILES) setAge(path.join(root, 'app', f), APP_AGE_SECONDS);
    const { verdict, exchanges, byFile } = await loadApp(() => page.goto(server.url('/app/')));
    const details = `\nconsole:\n${consoleLines.join('\n')}\nexchanges: ${JSON.stringify(exchanges, null, 1)}`;
    assert.equal(verdict, 'success', `the page says ${verdict}${details}`);
    const types = Object.fromEntries(APP_FILES.map((f) => [f, byFile[f]?.responseHeaders?.['content-type']]));
    assert.deepEqual(types, {
      'index.html': 'text/html; charset=utf-8',
      'main.js': 'text/javascript; charset=utf-8',
      'helper.js': 'text/javascript; charset=utf-8',
      'data.json': 'application/json',
      'style.css': 'text/css; charset=utf-8',
      'answer.wasm': 'application/wasm',
    }, details);
  });

  it('revalidates on reload: 304 while unchanged, 200 after a touch', async () => {
    // Let the heuristic freshness of the first visit run out.
    await sleep(1000);
    let { verdict, exchanges, byFile } = await loadApp(() => page.reload());
    assert.equal(verdict, 'success', `after the reload the page says ${verdict}`);
    for (const f of APP_FILES) {
      const e = byFile[f];
      assert.ok(e, `${f} was not requested on reload: ${JSON.stringify(exchanges)}`);
      assert.ok(e.requestHeaders['if-modified-since'], `${f} was requested without If-Modified-Since`);
      assert.equal(e.status, 304, `${f}: ${JSON.stringify(e)}`);
    }

    // Touch two files: same bytes, a newer modification time.
    const touched = ['index.html', 'style.css'];
    for (const f of touched) setAge(path.join(root, 'app', f), 2);
    await sleep(1000);
    ({ verdict, exchanges, byFile } = await loadApp(() => page.reload()));
    assert.equal(verdict, 'success', `after the touch the page says ${verdict}`);
    for (const f of APP_FILES) {
      const e = byFile[f];
      assert.ok(e, `${f} was not requested on reload: ${JSON.stringify(exchanges)}`);
      assert.ok(e.requestHeaders['if-modified-since'], `${f} was requested without If-Modified-Since`);
      assert.equal(e.status, touched.includes(f) ? 200 : 304, `${f}: ${JSON.stringify(e)}`);
    }
  });

  it('plays a WAV file from a point near its end, with ranged requests', async () => {
    const wire = await recordWire(page);
    const target = TONE_SECONDS - 0.5;
    let state;
    try {
      await page.goto(server.url('/media/player.html'));
      state = await page.evaluate(async (seekTo) => {
        const audio = document.getElementById('player');
        const event = (name) =>
          new Promise((resolve, reject) => {
            audio.addEventListener(name, resolve, { once: true });
            audio.addEventListener('error', () => reject(new Error(`media error ${audio.error?.code}: ${audio.error?.message}`)), { once: true });
          });
        const bounded = (promise, what) =>
          Promise.race([promise, new Promise((_, reject) => setTimeout(() => reject(new Error(`no ${what} within 10 s`)), 10_000))]);
        if (audio.readyState < 1) await bounded(event('loadedmetadata'), 'loadedmetadata');
        const duration = audio.duration;
        const seeked = event('seeked');
        audio.currentTime = seekTo;
        await bounded(seeked, 'seeked');
        if (audio.readyState < 3) await bounded(event('canplay'), 'canplay');
        const readyAtSeek = audio.readyState;
        const timeAtSeek = audio.currentTime;
        await bounded(audio.play(), 'play');
        return { duration, readyAtSeek, timeAtSeek, paused: audio.paused };
      }, target);
    } finally {
      await wire.stop();
    }
    assert.ok(Math.abs(state.duration - TONE_SECONDS) < 0.01, `duration ${state.duration}`);
    assert.ok(state.readyAtSeek >= 3, `readyState ${state.readyAtSeek} at the sought time`);
    assert.ok(Math.abs(state.timeAtSeek - target) < 0.05, `currentTime ${state.timeAtSeek}`);
    assert.equal(state.paused, false);

    const media = wire.exchanges().filter((e) => e.url.endsWith('/tone.wav'));
    const report = JSON.stringify(media.map((e) => ({ range: e.requestHeaders.range, status: e.status, contentRange: e.responseHeaders['content-range'] })));
    assert.ok(media.length > 0, 'no request for tone.wav');
    for (const e of media) {
      const range = /^bytes=(\d+)-(\d*)$/.exec(e.requestHeaders.range ?? '');
      assert.ok(range, `request without a byte range: ${report}`);
      assert.equal(e.status, 206, report);
      assert.match(e.responseHeaders['content-range'] ?? '', new RegExp(`^bytes ${range[1]}-\\d+/${TONE_BYTES}$`), report);
    }
    // With preload="metadata" Chromium does not read the whole file ahead, so
    // the seek near the end is served by a range starting far into it.
    assert.ok(media.some((e) => Number(/^bytes=(\d+)/.exec(e.requestHeaders.range)[1]) > TONE_BYTES / 2), `no range request for the sought part: ${report}`);
  });

  it('downloads a large file through its link intact', async () => {
    await page.goto(server.url('/'));
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 30_000 }),
      page.getByRole('link', { name: 'big.bin', exact: true }).click(),
    ]);
    const file = await download.path();
    assert.equal(await download.failure(), null);
    assert.equal(fs.statSync(file).size, BIG_SIZE);
    assert.equal(sha256File(file), bigHash);
  });

  it('shuts down gracefully on SIGINT once the browser has gone', async () => {
    // The browser goes first, so no connection of its keeps the shutdown waiting.
    await browser.close();
    await server.stop();
  });
});
