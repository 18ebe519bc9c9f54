// Runs one test file under node's test runner after checking that what it
// needs is there. A missing browser or client tool is reported and the test
// exits with 77, which CTest counts as skipped, never as passed.
//
// Usage: node run.mjs [--needs chromium|curl]... file.test.js
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findChromium, MISSING_CHROMIUM } from './lib/chromium.js';

const SKIP = 77;
const here = path.dirname(fileURLToPath(import.meta.url));

function onPath(name) {
  return (process.env.PATH ?? '').split(path.delimiter).some((dir) => {
    try {
      fs.accessSync(path.join(dir, name), fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  });
}

const args = process.argv.slice(2);
const needs = [];
while (args[0] === '--needs') {
  needs.push(args[1]);
  args.splice(0, 2);
}
if (args.length !== 1) {
  console.error('usage: node run.mjs [--needs chromium|curl]... file.test.js');
  process.exit(2);
}

for (const need of needs) {
  if (need === 'chromium') {
    if (!findChromium()) {
      console.log(`SKIPPED: ${MISSING_CHROMIUM}`);
      process.exit(SKIP);
    }
    if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
      console.error('playwright-core is not installed: run "npm ci" in tests/browser');
      process.exit(1);
    }
  } else if (need === 'curl') {
    if (!onPath('curl')) {
      console.log('SKIPPED: curl not found: install the Debian package "curl" (scripts/install-deps --test)');
      process.exit(SKIP);
    }
  } else {
    console.error(`unknown requirement ${need}`);
    process.exit(2);
  }
}

const result = spawnSync(process.execPath, ['--test', path.resolve(here, args[0])], {
  cwd: here,
  stdio: 'inherit',
});
if (result.error) throw result.error;
process.exit(result.status ?? 1);
