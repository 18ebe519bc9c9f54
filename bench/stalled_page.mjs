// Cold loads of a page of pictures in headless Chromium, one of them a file
// whose reads stall: how long the other pictures take to arrive.
//
//   node bench/stalled_page.mjs URL LOADS STALLED_NAME
//
// Each load runs in a fresh browser context (no cache, no connections kept
// from the load before) and waits for the page's load event, the stalled
// picture included. Prints one JSON line per load: the time from the start of
// the navigation to the end of the last other picture's response, to the end
// of the stalled picture's, and how many pictures arrived.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const browserTests = path.join(here, '..', 'tests', 'browser');
// The suite's own launcher, which finds Debian's Chromium and imports
// playwright-core from tests/browser/node_modules (npm ci there).
const { launchChromium } = await import(path.join(browserTests, 'lib', 'chromium.js'));

const [url, loadsText, stalledName] = process.argv.slice(2);
const loads = Number(loadsText);

const browser = await launchChromium();
try {
  for (let i = 0; i < loads; ++i) {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: 120_000 });
    const result = await page.evaluate((stalled) => {
      let others = 0;
      let stalledEnd = null;
      let count = 0;
      for (const entry of performance.getEntriesByType('resource')) {
        if (entry.initiatorType !== 'img') continue;
        ++count;
        if (entry.name.endsWith(stalled)) {
          stalledEnd = entry.responseEnd;
        } else {
          others = Math.max(others, entry.responseEnd);
        }
      }
      const complete = [...document.images].filter((img) => img.complete && img.naturalWidth > 0).length;
      return { others_ms: others, stalled_ms: stalledEnd, resources: count, shown: complete };
    }, stalledName);
    process.stdout.write(`${JSON.stringify(result)}\n`);
    await context.close();
  }
} finally {
  await browser.close();
}
