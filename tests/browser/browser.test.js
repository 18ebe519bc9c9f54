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

// Files whose names need encoding in a link, with the link the listing must
// give them.
const SPECIAL_FILES = [
  { name: 'report 1.txt', href: 'report%201.txt' },
  { name: 'a?b#c', href: 'a%3Fb%23c' },
  { name: "Tom's.txt", href: 'Tom%27s.txt' },
  { name: '100%', href: '100%25' },
  { name: 'é.txt', href: '%C3%A9.txt' },
  { name: 'a:b', href: './a:b' },
];
const contentOf = (name) => `This is the file named ${name}.\n`;

// The root listing, in the order the server sorts it (by the bytes of the names).
const ROOT_ENTRIES = [
  { text: '100%', href: '100%25' },
  { text: "Tom's.txt", href: 'Tom%27s.txt' },
  { text: 'a:b', href: './a:b' },
  { text: 'a?b#c', href: 'a%3Fb%23c' },
  { text: 'app/', href: 'app/' },
  { text: 'big.bin', href: 'big.bin' },
  { text: 'docs/', href: 'docs/' },
  { text: 'latest', href: 'latest' },
  { text: 'media/', href: 'media/' },
  { text: 'report 1.txt', href: 'report%201.txt' },
  { text: 'é.txt', href: '%C3%A9.txt' },
];

const APP_FILES = ['index.html', 'main.js', 'helper.js', 'data.json', 'style.css', 'answer.wasm'];
const APP_AGE_SECONDS = 5;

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
      ...Object.fromEntries(SPECIAL_FILES.map(({ name }) => [name, contentOf(name)])),
      'docs/inside.txt': 'inside docs\n',
      'big.bin': big,
      'media/tone.wav': wavTone({ seconds: TONE_SECONDS }),
      'media/player.html': '<!doctype html>\n<title>player</title>\n<audio id="player" src="tone.wav" preload="metadata" controls></audio>\n',
      ...Object.fromEntries(APP_FILES.filter((f) => f !== 'answer.wasm').map((f) => [path.join('app', f), fs.readFileSync(path.join(here, 'site', f))])),
      'app/answer.wasm': answerWasm(),
    });
    fs.symlinkSync('docs', path.join(root, 'latest'));
    // Last-Modified a few seconds back: old enough for the reload test to see
    // different dates after a touch, recent enough that Chromium's heuristic
    // freshness (a tenth of the age) runs out within a second.
    for (const f of APP_FILES) setAge(path.join(root, 'app', f), APP_AGE_SECONDS);

    server = await DirServe.start(root);
    browser = await launchChromium();
    context = await browser.newContext({ acceptDownloads: true });
    page = await context.newPage();
    page.setDefaultTimeout(15_000);
    page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  });

  after(async () => {
    // The browser goes first, so no connection of its keeps the shutdown waiting.
    try {
      await browser?.close();
      await server?.stop();
    } finally {
      server?.kill();
      removeTree(root);
    }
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
    let response = await follow(page, page.getByRole('link', { name: 'docs/', exact: true }));
    assert.equal(response.status(), 200);
    assert.equal(page.url(), server.url('/docs/'));
    assert.deepEqual(await listingEntries(page), [{ text: 'inside.txt', href: 'inside.txt' }]);

    await page.goBack();
    assert.equal(page.url(), server.url('/'));
    // A symbolic link to a directory is listed without "/", so following it
    // goes through the 301 to the name with a slash.
    response = await follow(page, page.getByRole('link', { name: 'latest', exact: true }));
    const redirect = await response.request().redirectedFrom()?.response();
    assert.ok(redirect, 'no redirect before the listing of latest/');
    assert.equal(redirect.status(), 301);
    assert.equal(redirect.headers().location, 'latest/');
    assert.equal(response.status(), 200);
    assert.equal(page.url(), server.url('/latest/'));
    assert.deepEqual(await listingEntries(page), [{ text: 'inside.txt', href: 'inside.txt' }]);
  });

  it('opens each file with a special name through its link, and goes back to the listing', async () => {
    const listingUrl = server.url('/');
    await page.goto(listingUrl);
    for (const { name, href } of SPECIAL_FILES) {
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

  // Visits /app/ and returns the page's verdict and the replies it received.
  async function loadApp(navigate) {
    const replies = [];
    const onResponse = async (response) => {
      const request = response.request();
      replies.push({
        file: path.basename(new URL(response.url()).pathname) || 'index.html',
        status: response.status(),
        contentType: response.headers()['content-type'],
        ifModifiedSince: await request.headerValue('if-modified-since'),
      });
    };
    page.on('response', onResponse);
    try {
      consoleLines.length = 0;
      await navigate();
      const status = page.locator('#status');
      await status.filter({ hasNotText: 'pending' }).waitFor({ timeout: 10_000 }).catch(() => {});
      const verdict = await status.textContent();
      await page.waitForLoadState('networkidle');
      return { verdict, replies };
    } finally {
      page.off('response', onResponse);
    }
  }

  it('runs a page of modules, JSON, CSS and WebAssembly', async () => {
    const { verdict, replies } = await loadApp(() => page.goto(server.url('/app/')));
    assert.equal(verdict, 'success', `page says ${verdict}\nconsole:\n${consoleLines.join('\n')}\nreplies: ${JSON.stringify(replies, null, 1)}`);
    const types = Object.fromEntries(replies.map((r) => [r.file, r.contentType]));
    assert.deepEqual(types, {
      'index.html': 'text/html; charset=utf-8',
      'main.js': 'text/javascript; charset=utf-8',
      'helper.js': 'text/javascript; charset=utf-8',
      'data.json': 'application/json',
      'style.css': 'text/css; charset=utf-8',
      'answer.wasm': 'application/wasm',
    });
  });

  it('revalidates on reload: 304 while unchanged, 200 after a touch', async () => {
    // Let the heuristic freshness of the first load run out.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    let { verdict, replies } = await loadApp(() => page.reload());
    assert.equal(verdict, 'success', `after reload the page says ${verdict}`);
    const revalidated = replies.filter((r) => r.ifModifiedSince);
    assert.ok(revalidated.some((r) => r.file === 'index.html'), `the page itself was not revalidated: ${JSON.stringify(replies)}`);
    for (const r of revalidated) assert.equal(r.status, 304, `${r.file}: ${JSON.stringify(replies)}`);

    // Touch two files: same bytes, a newer modification time.
    for (const f of ['index.html', 'style.css']) setAge(path.join(root, 'app', f), APP_AGE_SECONDS - 3);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    ({ verdict, replies } = await loadApp(() => page.reload()));
    assert.equal(verdict, 'success', `after the touch the page says ${verdict}`);
    const byFile = Object.fromEntries(replies.map((r) => [r.file, r]));
    assert.equal(byFile['index.html']?.status, 200, JSON.stringify(replies));
    assert.ok(byFile['index.html'].ifModifiedSince, 'index.html was fetched without If-Modified-Since');
    for (const r of replies.filter((r) => r.ifModifiedSince)) {
      const touched = r.file === 'index.html' || r.file === 'style.css';
      assert.equal(r.status, touched ? 200 : 304, `${r.file}: ${JSON.stringify(replies)}`);
    }
  });

  it('plays a WAV file from a point near its end, with ranged requests', async () => {
    const media = [];
    const onResponse = async (response) => {
      if (!response.url().endsWith('/tone.wav')) return;
      media.push({ range: await response.request().headerValue('range'), status: response.status(), contentRange: response.headers()['content-range'] });
    };
    page.on('response', onResponse);
    try {
      await page.goto(server.url('/media/player.html'));
      const target = TONE_SECONDS - 0.5;
      const state = await page.evaluate(async (seekTo) => {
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
      assert.ok(Math.abs(state.duration - TONE_SECONDS) < 0.01, `duration ${state.duration}`);
      assert.ok(state.readyAtSeek >= 3, `readyState ${state.readyAtSeek} at the sought time`);
      assert.ok(Math.abs(state.timeAtSeek - target) < 0.05, `currentTime ${state.timeAtSeek}`);
      assert.equal(state.paused, false);
    } finally {
      page.off('response', onResponse);
    }
    assert.ok(media.length > 0, 'no request for tone.wav');
    for (const m of media) {
      assert.match(m.range ?? '', /^bytes=\d+-\d*$/, JSON.stringify(media));
      assert.equal(m.status, 206, JSON.stringify(media));
      assert.match(m.contentRange ?? '', /^bytes \d+-\d+\/\d+$/, JSON.stringify(media));
    }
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
});
