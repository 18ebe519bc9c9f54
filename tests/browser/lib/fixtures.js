// Builders for the files the tests serve: a WAV tone, a tiny WebAssembly
// module, large random files, and helpers to write trees and set times.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

// A 16-bit PCM WAV file holding a sine tone on every channel.
export function wavTone({ seconds, sampleRate = 48000, channels = 2, frequency = 440 }) {
  const bytesPerSample = 2;
  const sampleCount = Math.round(seconds * sampleRate);
  const dataLength = sampleCount * channels * bytesPerSample;
  const wav = Buffer.alloc(44 + dataLength);
  wav.write('RIFF', 0, 'ascii');
  wav.writeUInt32LE(36 + dataLength, 4);
  wav.write('WAVE', 8, 'ascii');
  wav.write('fmt ', 12, 'ascii');
  wav.writeUInt32LE(16, 16); // size of the fmt chunk
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(channels, 22);
  wav.writeUInt32LE(sampleRate, 24);
  wav.writeUInt32LE(sampleRate * channels * bytesPerSample, 28); // byte rate
  wav.writeUInt16LE(channels * bytesPerSample, 32); // block align
  wav.writeUInt16LE(8 * bytesPerSample, 34);
  wav.write('data', 36, 'ascii');
  wav.writeUInt32LE(dataLength, 40);
  for (let i = 0; i < sampleCount; i++) {
    const sample = Math.round(0.3 * 32767 * Math.sin((2 * Math.PI * frequency * i) / sampleRate));
    for (let c = 0; c < channels; c++) wav.writeInt16LE(sample, 44 + (i * channels + c) * bytesPerSample);
  }
  return wav;
}

// A WebAssembly module exporting one function, answer(), that returns 42.
export function answerWasm() {
  return Buffer.from([
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
    0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7f, // type section: () -> i32
    0x03, 0x02, 0x01, 0x00, // function section: one function of type 0
    0x07, 0x0a, 0x01, 0x06, 0x61, 0x6e, 0x73, 0x77, 0x65, 0x72, 0x00, 0x00, // export "answer" = func 0
    0x0a, 0x06, 0x01, 0x04, 0x00, 0x41, 0x2a, 0x0b, // code: i32.const 42, end
  ]);
}

// Deterministic pseudo-random bytes (fast, and the same on every run).
export function pseudoRandomBytes(length, seed = 'dirserve') {
  const out = Buffer.alloc(length);
  const block = 1 << 20;
  const cipher = crypto.createCipheriv('aes-128-ctr', crypto.createHash('md5').update(seed).digest(), Buffer.alloc(16));
  for (let offset = 0; offset < length; offset += block) {
    const size = Math.min(block, length - offset);
    cipher.update(Buffer.alloc(size)).copy(out, offset);
  }
  return out;
}

export function sha256(bytes) {
  return crypto.createHash('sha256').update(bytes).digest('hex');
}

export function sha256File(file) {
  return sha256(fs.readFileSync(file));
}

// Writes each entry of `files` ({relative path: Buffer or string}) below root,
// creating parent directories.
export function writeTree(root, files) {
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(root, name);
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
}

// Sets access and modification time of a file to `secondsAgo` before now.
export function setAge(file, secondsAgo) {
  const when = new Date(Date.now() - secondsAgo * 1000);
  fs.utimesSync(file, when, when);
}
