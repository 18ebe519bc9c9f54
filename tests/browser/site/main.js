// Reports "success" in #status only when a second module was imported, a JSON
// file fetched, a stylesheet applied and a WebAssembly module compiled from
// its response: each of these fails in a browser when its media type is wrong.
import { greeting } from './helper.js';

async function check() {
  if (greeting !== 'hello from helper.js') throw new Error(`helper.js gave ${greeting}`);

  const response = await fetch('data.json');
  if (!response.ok) throw new Error(`data.json: status ${response.status}`);
  const data = await response.json();
  if (data.answer !== 42) throw new Error(`data.json: answer ${data.answer}`);

  const { instance } = await WebAssembly.instantiateStreaming(fetch('answer.wasm'));
  const answer = instance.exports.answer();
  if (answer !== 42) throw new Error(`answer.wasm returned ${answer}`);

  if (document.readyState !== 'complete') {
    await new Promise((resolve) => addEventListener('load', resolve, { once: true }));
  }
  const color = getComputedStyle(document.getElementById('probe')).color;
  if (color !== 'rgb(1, 2, 3)') throw new Error(`style.css not applied: color is ${color}`);
}

const status = document.getElementById('status');
check().then(
  () => { status.textContent = 'success'; },
  (error) => { status.textContent = `failure: ${error.message}`; },
);
