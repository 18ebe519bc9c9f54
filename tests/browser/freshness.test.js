// Headless Chromium shows what is on disk now, for files last changed long
// ago as real files are: after an edit, a reload or a link shows the new
// file, a listing shows a file added since, and a folder replaced by a file
// of its name opens the file. An edit in the same second as the load (a
// formatter rewriting what an editor just saved) is shown on the next reload.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launchChromium } from './lib/chromium.js';
import { DirServe, makeTempDir, removeTree } from './lib/dirserve.js';
import { setAge, writeTree } from './lib/fixtures.js';

const MONTH_SECONDS = 30 * 24 * 3600;

const page = (title) => `<!doctype html>
<title>${title}</title>
<link rel="stylesheet" href="style.css">
<script src="app.js"></script>
<p><a id="other" href="other.html">other page</a> <a id="docs" href="docs/">docs</a></p>
`;
const style = (n) => `body { color: rgb(${n}, 0, 0); }\n`;
const script = (n) => `document.documentElement.dataset.app = 'version ${n}';\n`;

// Every file and folder under root dated back by seconds.
function ageTree(dir, seconds) {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) ageTree(p, seconds);
    setAge(p, seconds);
  }
  setAge(dir, seconds);
}

describe('Chromium after edits to month-old files', () => {
  let root;
  let server;
  let browser;
  let tab;
  // The validator has whole seconds: each edit gets a second of its own, as
  // a person's edits have.
  let editsLeft = 10;

  // Rewrites style.css and app.js as version n.
  function edit(n) {
    fs.writeFileSync(path.join(root, 'style.css'), style(n));
    fs.writeFileSync(path.join(root, 'app.js'), script(n));
    editsLeft -= 1;
    for (const f of ['style.css', 'app.js']) setAge(path.join(root, f), editsLeft);
  }

  async function shown() {
    return tab.evaluate(() => ({
      color: getComputedStyle(document.body).color,
      app: document.documentElement.dataset.app,
    }));
  }

  before(async () => {
    root = makeTempDir('dirserve-fresh');
    writeTree(root, {
      'index.html': page('home'),
      'other.html': page('other'),
      'style.css': style(1),
      'app.js': script(1),
      'docs/first.txt': 'first\n',
      'swap/inside.txt': 'inside the folder swap\n',
    });
    ageTree(root, MONTH_SECONDS);
    server = await DirServe.start(root);
    browser = await launchChromium();
    const context = await browser.newContext();
    tab = await context.newPage();
    tab.setDefaultTimeout(15_000);
  });

  after(async () => {
    await browser?.close();
    server?.kill();
    removeTree(root);
  });

  it('a reload after editing the style and the script shows the new ones', async () => {
    await tab.goto(server.url('/'));
    assert.deepEqual(await shown(), { color: 'rgb(1, 0, 0)', app: 'version 1' });
    edit(2);
    await tab.reload();
    assert.deepEqual(await shown(), { color: 'rgb(2, 0, 0)', app: 'version 2' });
  });

  it('a link to another page after another edit shows the newer ones', async () => {
    edit(3);
    await Promise.all([tab.waitForURL(server.url('/other.html')), tab.click('#other')]);
    assert.deepEqual(await shown(), { color: 'rgb(3, 0, 0)', app: 'version 3' });
  });

  it('a listing shows a file added since, on coming back by a link', async () => {
    await Promise.all([tab.waitForURL(server.url('/docs/')), tab.click('#docs')]);
    assert.deepEqual(await tab.locator('a').allTextContents(), ['first.txt']);
    await tab.goto(server.url('/other.html'));
    fs.writeFileSync(path.join(root, 'docs', 'second.txt'), 'second\n');
    await Promise.all([tab.waitForURL(server.url('/docs/')), tab.click('#docs')]);
    assert.deepEqual(await tab.locator('a').allTextContents(), ['first.txt', 'second.txt']);
  });

  it('a folder replaced by a file of its name opens the file', async () => {
    await tab.goto(server.url('/swap'));
    assert.equal(tab.url(), server.url('/swap/'));
    assert.deepEqual(await tab.locator('a').allTextContents(), ['inside.txt']);
    fs.rmSync(path.join(root, 'swap'), { recursive: true });
    fs.writeFileSync(path.join(root, 'swap'), 'the file swap\n');
    setAge(path.join(root, 'swap'), 5);
    await tab.goto(server.url('/swap'));
    assert.equal(tab.url(), server.url('/swap'));
    assert.equal((await tab.locator('body').innerText()).trim(), 'the file swap');
  });

  it('an edit in the same second as a load is shown on the next reload', async () => {
    const file = path.join(root, 'same-second.html');
    const version = (text) => `<!doctype html>\n<title>same second</title>\n<p id="v">${text}</p>\n`;
    const shownText = () => tab.locator('#v').innerText();
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    // Load and rewrite early in a second of their own; a slow turn is tried again.
    let changed;
    for (let attempt = 0; attempt < 5 && changed === undefined; attempt += 1) {
      await sleep(1020 - (Date.now() % 1000));
      fs.writeFileSync(file, version('first'));
      const written = Math.floor(fs.statSync(file).mtimeMs / 1000);
      await tab.goto(server.url('/same-second.html'));
      assert.equal(await shownText(), 'first');
      fs.writeFileSync(file, version('second, longer'));
      if (Math.floor(fs.statSync(file).mtimeMs / 1000) === written) changed = written;
    }
    assert.notEqual(changed, undefined, 'no load and rewrite fitted in one second');
    // Reloaded once that second is over, and again later.
    await sleep((changed + 1) * 1000 + 200 - Date.now());
    await tab.reload();
    assert.equal(await shownText(), 'second, longer');
    await sleep(1200);
    await tab.reload();
    assert.equal(await shownText(), 'second, longer');
  });

  it('shuts down gracefully on SIGINT once the browser has gone', async () => {
    await browser.close();
    await server.stop();
  });
});
