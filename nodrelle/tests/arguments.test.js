'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { setTimeout: sleep } = require('node:timers/promises');
const v8 = require('node:v8');
const vm = require('node:vm');
const { nodrelle } = require('./support.js');

v8.setFlagsFromString('--expose-gc');
const collectGarbage = vm.runInNewContext('gc');

// V8 hands the pages of large strings back to the system from a thread of its own, a
// little after a collection: resident memory is read once it has settled.
async function settledResident() {
  let resident = process.memoryUsage().rss;
  for (let round = 0; round < 50; ++round) {
    collectGarbage();
    await sleep(20);
    const now = process.memoryUsage().rss;
    if (round >= 3 && Math.abs(now - resident) < 1024 * 1024) return now;
    resident = now;
  }
  return resident;
}

// The addon reads each text argument into memory of its own; after a call with a very
// long text, that memory goes back rather than staying with the process for good.
test('a long argument is let go once its call returns', async () => {
  const size = 128 * 1024 * 1024;
  const calls = [
    ['isReady', (text) => nodrelle.isReady(text)],
    ['bundleDigestMatches', (text) => nodrelle.bundleDigestMatches('ab', text)],
  ];
  for (const [name, call] of calls) {
    const before = await settledResident();
    let text = 'x'.repeat(size);
    call(text);
    text = null;
    const kept = (await settledResident()) - before;
    assert.ok(kept < size / 4, `${name} kept ${Math.round(kept / 1048576)} MiB`);
  }
  // The addon still reads arguments as before.
  assert.equal(nodrelle.stripAnsi('\u001b[1mbold\u001b[0m'), 'bold');
});
