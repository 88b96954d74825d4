'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { nodrelle, publisher, signed, offer, withUnreducedScalar } = require('./support.js');

const installed = JSON.stringify({ bundle: 'runner-2024.10', serial: 41, hostRevision: 3, platform: 'linux-x64' });

function refusal(manifest, key, installedText = installed) {
  try {
    nodrelle.bundleEvaluate(typeof manifest === 'string' ? manifest : JSON.stringify(manifest), key, installedText);
  } catch (error) {
    assert.equal(error.code, 'GenericFailure');
    return error.message;
  }
  return assert.fail('the offer was accepted');
}

test('an install, in exact text', () => {
  const pub = publisher();
  const manifest = signed(pub, offer());
  assert.equal(nodrelle.bundleEvaluate(JSON.stringify(manifest), pub.keyHex, installed),
    '{"install":true,"manifest":{"bundle":"runner-2024.11","minHost":3,"platform":"linux-x64","serial":42,' +
    `"sha256":"${'ab'.repeat(32)}","signature":"${manifest.signature}",` +
    '"url":"https://downloads.example.test/runner-2024.11.tar.zst"},' +
    '"reason":"the offered bundle is newer and this host can run it","verdict":{"verdict":"install"}}');
});

test('the other verdicts', () => {
  const pub = publisher();
  const cases = [
    [{ bundle: 'runner-2024.11', serial: 99, hostRevision: 3, platform: 'linux-x64' },
      'already serving the offered bundle', { verdict: 'upToDate' }],
    [{ serial: 1, hostRevision: 2, platform: 'linux-x64' },
      'the offered bundle needs host revision 3 and this host is 2', { host: 2, required: 3, verdict: 'tooNew' }],
    [{ serial: 1, hostRevision: 1, platform: 'linux-arm64' },
      'the offered bundle is for linux-x64 and this host is linux-arm64',
      { host: 'linux-arm64', offered: 'linux-x64', verdict: 'wrongPlatform' }],
  ];
  for (const [record, reason, verdict] of cases) {
    const result = JSON.parse(nodrelle.bundleEvaluate(JSON.stringify(signed(pub, offer())), pub.keyHex,
      JSON.stringify(record)));
    assert.equal(result.install, false);
    assert.equal(result.reason, reason);
    assert.deepEqual(result.verdict, verdict);
  }
  const zero = signed(pub, { ...offer(), serial: 0 });
  const text = nodrelle.bundleEvaluate(JSON.stringify(zero), pub.keyHex,
    JSON.stringify({ bundle: null, serial: 0, hostRevision: 3, platform: 'linux-x64' }));
  assert.ok(text.endsWith('"reason":"the offered bundle is serial 0, older than the installed 0",' +
    '"verdict":{"installed":0,"offered":0,"verdict":"downgrade"}}'), text);
});

test('checks of the offer', () => {
  const pub = publisher();
  const cases = [
    [{ url: 'http://downloads.example.test/x' }, "the manifest's url is not https"],
    [{ url: 'HTTPS://downloads.example.test/x' }, "the manifest's url is not https"],
    [{ bundle: '  \t ' }, 'the manifest has no bundle'],
    [{ platform: 'linux-x64\r' }, "the manifest's platform contains a line break"],
    [{ sha256: 'a'.repeat(63) }, "the manifest's sha256 is not 64 hex characters"],
    [{ sha256: 'a'.repeat(65) }, "the manifest's sha256 is not 64 hex characters"],
  ];
  for (const [change, message] of cases) {
    assert.equal(refusal(signed(pub, { ...offer(), ...change }), pub.keyHex), message, JSON.stringify(change));
  }
  const good = signed(pub, offer());
  assert.equal(refusal({ ...good, sha256: '' }, pub.keyHex), 'the manifest has no sha256');
  assert.equal(refusal({ ...good, signature: '' }, pub.keyHex), "the manifest's signature is not 128 hex characters");
  const { signature, ...unsigned } = good;
  assert.match(refusal(unsigned, pub.keyHex), /^the manifest did not parse: missing field `signature`/);
  assert.match(refusal('{"bundle":', pub.keyHex), /^the manifest did not parse: .* at line 1 column \d+$/);
  assert.equal(refusal(good, pub.keyHex.slice(2)), 'the public key is not 64 hex characters');
  // A bad installed record is reported before a bad manifest.
  assert.match(refusal('not json', pub.keyHex, '{"serial":"1"}'), /^bad installed record: /);
  // Members outside the table change nothing.
  const extra = JSON.parse(nodrelle.bundleEvaluate(JSON.stringify({ ...good, notes: 'ignored' }), pub.keyHex, installed));
  assert.equal(extra.install, true);
  assert.equal(extra.manifest.notes, undefined);
});

test('only a strict signature over the signed members verifies', () => {
  const pub = publisher();
  const good = signed(pub, offer());
  for (const [member, value] of [['bundle', 'runner-2024.12'], ['url', 'https://downloads.example.test/other'],
    ['sha256', 'AB'.repeat(32)], ['minHost', 2], ['serial', 43], ['platform', 'linux-x64 ']]) {
    assert.equal(refusal({ ...good, [member]: value }, pub.keyHex), "the manifest's signature does not match", member);
  }
  assert.equal(refusal({ ...good, signature: withUnreducedScalar(good.signature) }, pub.keyHex),
    "the manifest's signature does not match");
  assert.equal(refusal(good, publisher().keyHex), "the manifest's signature does not match");

  // Small-order keys and R, canonical or not: R the identity and S = 0 would pass a
  // cofactorless check alone for every message.
  const identity = '01' + '00'.repeat(31);
  const smallOrder = [identity, '00'.repeat(32), 'ec' + 'ff'.repeat(30) + '7f', 'ed' + 'ff'.repeat(30) + '7f',
    'ee' + 'ff'.repeat(31), 'c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a',
    '26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85'];
  for (const key of smallOrder) {
    const forged = { ...offer(), signature: identity + '00'.repeat(32) };
    assert.equal(refusal(forged, key), "the manifest's signature does not match", key);
  }
  assert.equal(refusal({ ...good, signature: identity + good.signature.slice(64) }, pub.keyHex),
    "the manifest's signature does not match");
});

test('a key that is no point of the curve is not a valid one', () => {
  const pub = publisher();
  const message = refusal(signed(pub, offer()), '02' + '00'.repeat(31));
  assert.match(message, /^the public key is not a valid one: .+/);
});
